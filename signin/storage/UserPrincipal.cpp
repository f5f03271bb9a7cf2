/*
 * Moves the signed-in user's principal between JSON text and the single user-profile item of a
 * StorageManager, and passes the profile information through as a string it does not look into.
 * Saving builds a UserPrincipalStoredEntity, serializes it and hands the text to storage. Reading
 * goes the other way and stops at the first failing stage: storage, JSON parsing, completeness,
 * device token. What comes out is a UserPrincipalEntity whose identifier is still encrypted.
 * Storage statuses are translated here, so callers see DAO statuses instead.
 */
#include "signin/storage/UserPrincipal.h"

#include <json/reader.h>
#include <json/writer.h>

#include <sstream>

#include "platform/json/ReadJson.h"
#include "signin/base/DeviceToken.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/ZolTimeUtils.h"
#include "signin/storage/SecureStorageStatus.h"

namespace orvex::zol::internal {
namespace {

template <typename Write>
void Log(const char* component, Write&& write) {
    WithLibraryLogger(component, std::forward<Write>(write));
}

// Call this after success has been ruled out: STORAGE_SUCCESS would come back as a write error.
// Deletion uses it too, so a refused removal is reported as PRINCIPAL_DAO_WRITE_DENIED (7) and any
// other failure as PRINCIPAL_DAO_WRITE_ERROR (1).
UserPrincipalDaoStatus WriteStatus(int32_t storage) {
    return storage == STORAGE_ERROR_ACCESS_DENIED ? PRINCIPAL_DAO_WRITE_DENIED : PRINCIPAL_DAO_WRITE_ERROR;
}

}  // namespace

// Exceptions from JsonCpp stop here and become false. The text is assigned in one step at the end,
// so after a failure it still holds what the caller put there.
bool UserPrincipalStoredEntity::Serialize(std::string& text) const {
    try {
        Json::Value root(Json::objectValue);
        root["creationTimestamp"] = Json::UInt64(creationTimestamp);
        root["creatorId"] = creatorId;
        root["deviceToken"] = deviceToken;
        root["identifierForTAVInteraction"] = identifierForTAVInteraction;
        root["modificationTimestamp"] = Json::UInt64(modificationTimestamp);
        Json::StreamWriterBuilder builder;
        // Bytes as they are: the default writes every byte that is not UTF-8 as U+FFFD.
        builder["emitUTF8"] = true;
        text = Json::writeString(builder, root);
        return true;
    } catch (...) {
        Log("UserPrincipalStoredEntity", [](Logger& log) { log.LogError("", "Exception thrown in %s", "Serialize"); });
        return false;
    }
}

// Missing members become "" or 0, which GetUserPrincipal later treats as incomplete. A member of a
// type that cannot be converted, such as a negative timestamp or an object in place of a string,
// makes JsonCpp throw, so the call belongs inside a try block.
UserPrincipalStoredEntity UserPrincipalStoredEntity::FromJson(const Json::Value& value) {
    UserPrincipalStoredEntity entity;
    entity.creatorId = value.get("creatorId", "").asString();
    entity.creationTimestamp = value.get("creationTimestamp", 0).asUInt64();
    entity.modificationTimestamp = value.get("modificationTimestamp", 0).asUInt64();
    entity.deviceToken = value.get("deviceToken", "").asString();
    entity.identifierForTAVInteraction = value.get("identifierForTAVInteraction", "").asString();
    return entity;
}

UserPrincipalDao::UserPrincipalDao() : storage_(StorageManager::Create(0, 1)) {}

// The group id is ignored, so every group id reads the same item. Since success leaves the status
// alone, the caller has to set it to PRINCIPAL_DAO_SUCCESS beforehand if it wants to test it
// afterwards.
std::unique_ptr<UserPrincipalEntity> UserPrincipalDao::GetUserPrincipal(const std::string&,
                                                                        UserPrincipalDaoStatus& status) {
    std::string text;
    const int32_t read = storage_->GetUserProfile(text, StorageOptions{});
    if (read != STORAGE_SUCCESS) {
        // Denied access (8) and a missing item (9) stay apart from other read errors (2), because
        // the manager reports each of them with its own status.
        status = read == STORAGE_ERROR_ACCESS_DENIED     ? PRINCIPAL_DAO_READ_DENIED
                 : read == STORAGE_ERROR_DATA_NOT_FOUND ? PRINCIPAL_DAO_NOT_FOUND
                                                        : PRINCIPAL_DAO_READ_ERROR;
        Log(name_, [&](Logger& log) {
            log.LogError("", "%s failed in GetUserProfile, status: %d", "GetUserPrincipal", read);
        });
        return nullptr;
    }
    UserPrincipalStoredEntity stored;
    try {
        Json::Value root;
        // Valid JSON that is not an object, for example an array, is refused here, before FromJson
        // looks up members by name.
        if (!lumaris::platform::ReadJson(text, root) || !root.isObject()) {
            status = PRINCIPAL_DAO_PARSE_ERROR;
            Log(name_, [](Logger& log) { log.LogError("", "%s failed in parsing principal", "GetUserPrincipal"); });
            return nullptr;
        }
        stored = UserPrincipalStoredEntity::FromJson(root);
    } catch (...) {
        status = PRINCIPAL_DAO_PARSE_ERROR;
        Log(name_, [](Logger& log) { log.LogError("", "%s : exception in parsing principal", "GetUserPrincipal"); });
        return nullptr;
    }
    // Tests for the defaults that FromJson fills in, so an absent member and an empty or zero one
    // are treated alike. The encrypted identifier is not among the tested members; the manager
    // finds out whether it is usable when it decrypts it.
    if (stored.deviceToken.empty() || stored.creationTimestamp == 0 || stored.modificationTimestamp == 0 ||
        stored.creatorId.empty()) {
        status = PRINCIPAL_DAO_INCOMPLETE;
        Log(name_, [](Logger& log) { log.LogError("", "%s : error invalid stored principal", "GetUserPrincipal"); });
        return nullptr;
    }
    std::string deviceId, userId, id, clientId;
    // The user GUID is not a member of the stored JSON; it is taken from the device token on every
    // read. The other three parsed parts are dropped.
    if (!ParseDeviceToken("DeviceTokenParser", stored.deviceToken, deviceId, userId, id, clientId)) {
        status = PRINCIPAL_DAO_TOKEN_PARSE_ERROR;
        Log(name_, [](Logger& log) { log.LogError("", "%s failed in parsing device token", "GetUserPrincipal"); });
        return nullptr;
    }
    return std::make_unique<UserPrincipalEntity>(stored.creatorId, stored.creationTimestamp,
                                                 stored.modificationTimestamp, userId,
                                                 stored.identifierForTAVInteraction, stored.deviceToken);
}

// Each save writes a whole new record: both timestamps are set to the current time, so saving over
// an existing principal does not keep its earlier creation time. The group id is ignored here as
// well.
UserPrincipalDaoStatus UserPrincipalDao::SaveUserPrincipal(const std::string&, const std::string& creatorId,
                                                           const std::string& deviceToken,
                                                           const std::string& storedIdentifier) {
    UserPrincipalStoredEntity stored;
    stored.creatorId = creatorId;
    stored.creationTimestamp = ZolTimeUtils::GetCurrentTimeMillis();
    stored.modificationTimestamp = ZolTimeUtils::GetCurrentTimeMillis();
    stored.deviceToken = deviceToken;
    stored.identifierForTAVInteraction = storedIdentifier;
    std::string text;
    // A serialization failure returns before storage is touched, so an already stored principal
    // stays as it was.
    if (!stored.Serialize(text)) return PRINCIPAL_DAO_WRITE_ERROR;
    const int32_t saved = storage_->SaveUserProfile(text, StorageOptions{});
    if (saved == STORAGE_SUCCESS) return PRINCIPAL_DAO_SUCCESS;
    Log(name_, [&](Logger& log) {
        log.LogError("", "%s failed in SaveUserProfile, status: %d", "SaveUserPrincipal", saved);
    });
    return WriteStatus(saved);
}

// Neither argument selects what is removed: the one user-profile item goes, whoever created it.
UserPrincipalDaoStatus UserPrincipalDao::DeleteUserPrincipal(const std::string&, const std::string&) {
    const int32_t removed = storage_->RemoveUserProfile(true);
    if (removed == STORAGE_SUCCESS) return PRINCIPAL_DAO_SUCCESS;
    Log(name_, [&](Logger& log) {
        log.LogError("", "%s failed in RemoveUserProfile, status: %d", "DeleteUserPrincipal", removed);
    });
    return WriteStatus(removed);
}

UserProfileDao::UserProfileDao() : storage_(StorageManager::Create(0, 1)) {}

// Stores the string as given; UserPrincipalManager passes Base64 text that it has already
// encrypted.
int32_t UserProfileDao::SaveUserProfileInfo(const std::string& info) {
    if (storage_->SaveProfileInfo(info) == STORAGE_SUCCESS) return 0;
    Log(name_, [](Logger& log) { log.LogError("", "%s failed in SaveUserProfileInfo", "SaveUserProfileInfo"); });
    return 3;
}

// A missing item and a failed read both give 3, so the caller cannot tell them apart by the
// result.
int32_t UserProfileDao::GetUserProfileInfo(std::string& info) {
    if (storage_->GetProfileInfo(info) == STORAGE_SUCCESS) return 0;
    Log(name_, [](Logger& log) { log.LogError("", "%s failed in GetUserProfileInfo", "GetUserProfileInfo"); });
    return 3;
}

int32_t UserProfileDao::RemoveUserProfileInfo() {
    if (storage_->RemoveProfileInfo() == STORAGE_SUCCESS) return 0;
    Log(name_, [](Logger& log) {
        log.LogError("", "%s failed in RemoveUserProfileInfo", "RemoveUserProfileInfo");
    });
    return 3;
}

}  // namespace orvex::zol::internal

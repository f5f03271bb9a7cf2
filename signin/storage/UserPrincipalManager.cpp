/*
 * Saves, reads and removes the principal and the profile information, with two chained encryption
 * steps. The identifier is encrypted under a key taken from the device, and the profile
 * information under the plain identifier, so reading the profile needs a readable principal first.
 * SavePrincipal and RemovePrincipal change the store first and inform the helper application only
 * once that has succeeded. The free functions at the end let ZolLibFactory read the stored
 * identifier back through a manager.
 */
#include "signin/storage/UserPrincipalManager.h"

#include <mutex>

#include "signin/base/ZolLibFactory.h"
#include "signin/platform/DeviceIdentifier.h"
#include "signin/platform/Encoding.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/OSUtils.h"
#include "signin/storage/ZoluHelper.h"

namespace orvex::zol::internal {
namespace {

constexpr const char* kComponent = "UserPrincipalManager";
constexpr int32_t kProfileInfoFailed = 12;
// Passed by address to both the encrypting and the decrypting call. The two must agree: changing
// the value leaves items that are already stored undecryptable.
constexpr int32_t kRc4 = 0;

void LogError(const char* message) {
    WithLibraryLogger(kComponent, [&](Logger& log) { log.LogError("", "%s", message); });
}

void LogInfo(const char* message, const char* component = kComponent) {
    WithLibraryLogger(component, [&](Logger& log) { log.LogInfo("%s", message); });
}

// An empty key fails before any encryption is tried. The result is Base64 because encrypted bytes
// are arbitrary, while the identifier has to fit into a JSON string. On failure the output is not
// written.
bool Encrypt(const std::string& plain, const std::string& key, std::string& base64) {
    std::string encrypted;
    if (key.empty() || OSUtils::EncryptDataWithKey(plain, key, false, encrypted, &kRc4) != 0) return false;
    base64 = Base64Encode(reinterpret_cast<const unsigned char*>(encrypted.data()),
                          static_cast<int32_t>(encrypted.size()));
    return true;
}

// Reverses Encrypt: Base64 first, then the cipher with the same key. Input that decodes to nothing
// counts as a failure, so an absent stored identifier is not taken for an empty plain one.
bool Decrypt(const std::string& base64, const std::string& key, std::string& plain) {
    std::string encrypted;
    Base64DecodeTo(encrypted, base64);
    if (key.empty() || encrypted.empty()) return false;
    return OSUtils::DecryptDataWithKey(encrypted, key, false, plain, &kRc4) == 0;
}

}  // namespace

// The three causes of an unusable stored record (3, 4 and 5 in the DAO's numbering) merge into 3.
PrincipalMgrOperationStatus MapPrincipalDaoStatus(UserPrincipalDaoStatus status) {
    switch (status) {
        case PRINCIPAL_DAO_SUCCESS: return 0;
        case PRINCIPAL_DAO_WRITE_ERROR: return 1;
        case PRINCIPAL_DAO_READ_ERROR: return 2;
        case PRINCIPAL_DAO_PARSE_ERROR:
        case PRINCIPAL_DAO_TOKEN_PARSE_ERROR:
        case PRINCIPAL_DAO_INCOMPLETE: return 3;
        case PRINCIPAL_DAO_WRITE_DENIED: return 5;
        case PRINCIPAL_DAO_READ_DENIED: return 4;
        case PRINCIPAL_DAO_NOT_FOUND: return 6;
    }
    // Reached by a value that is none of the enumerators; it is reported as a read error.
    return 2;
}

// The flag starts as false and the result of the check is not looked at, so kind 0 is used unless
// the check sets the flag. The key is worked out anew on each call: if the device identifier
// changes, a principal stored earlier no longer decrypts and reads as status 6.
std::string GetPrincipalEncryptionKey() {
    bool vdi = false;
    OSUtils::IsVDIEnvironment(vdi);
    std::string key;
    if (DeviceIdentifierFactory::GetIdentifier(vdi ? 2 : 0, key) != 0) return "";
    return key;
}

std::unique_ptr<UserPrincipalManager> UserPrincipalManager::Create() {
    return std::make_unique<UserPrincipalManager>(std::make_unique<UserPrincipalManagerImpl>());
}

// Returns either a principal with its plain identifier set and status 0, or null with a non-zero
// status.
std::unique_ptr<UserPrincipalEntity> UserPrincipalManager::GetUserPrincipal(PrincipalMgrOperationStatus& status) {
    status = 0;
    // Has to start as success, because the DAO leaves it alone when the read works.
    UserPrincipalDaoStatus dao = PRINCIPAL_DAO_SUCCESS;
    auto entity = impl_->principalDao->GetUserPrincipal(impl_->groupId, dao);
    if (dao != PRINCIPAL_DAO_SUCCESS || !entity) {
        // A null entity without an error status is turned into a read error, so that null does not
        // come back with status 0.
        status = MapPrincipalDaoStatus(dao == PRINCIPAL_DAO_SUCCESS ? PRINCIPAL_DAO_READ_ERROR : dao);
        return nullptr;
    }
    // An identifier that does not decrypt into text is no principal: its profile key would be empty.
    std::string identifier;
    if (!Decrypt(entity->GetStoredIdentifierForTavInteraction(), GetPrincipalEncryptionKey(), identifier) ||
        identifier.empty() || !OSUtils::IsValidUtf8(identifier)) {
        status = 6;
        return nullptr;
    }
    entity->SetIdentifierForTavInteraction(identifier);
    return entity;
}

// Encrypts, stores, then notifies. An encryption failure gives 1, the same as a write error, and
// leaves the store untouched. The outcome of the helper call does not affect the result: once the
// principal is stored, the method returns 0.
PrincipalMgrOperationStatus UserPrincipalManager::SavePrincipal(const std::string& deviceToken,
                                                                const std::string& identifier, bool newDeviceToken,
                                                                const std::string& profile) {
    const std::string plain = identifier.empty() ? GetIdentifierForTAVInteraction() : identifier;
    std::string stored;
    if (!Encrypt(plain, GetPrincipalEncryptionKey(), stored)) {
        LogError("Failed to encrypt the identifier of the principal");
        return 1;
    }
    const PrincipalMgrOperationStatus status = MapPrincipalDaoStatus(
        impl_->principalDao->SaveUserPrincipal(impl_->groupId, impl_->creatorId, deviceToken, stored));
    if (status != 0) return status;
    // The profile parameter is const, so the helper call gets a local copy to work on.
    std::string text = profile;
    GetZoluHelper()->UpdateIdentity(deviceToken, GetIdentifierForTAVInteraction(), newDeviceToken, text);
    LogInfo("Successfully saved principal");
    return 0;
}

// The identifier should be non-empty here, because it is also the key of the profile information.
// The two saves are not undone together: a result of 12 means that the principal was stored but
// the profile information was not.
PrincipalMgrOperationStatus UserPrincipalManager::SaveUserPrincipalAndProfile(const std::string& deviceToken,
                                                                              const std::string& profileInfo,
                                                                              const std::string& identifier) {
    const PrincipalMgrOperationStatus status = SavePrincipal(deviceToken, identifier, false, "");
    if (status == 0) return SaveProfileInfo(profileInfo, identifier);
    LogInfo("Failed to save principal in SavePrincipalAndProfile", "UserPrincipalManager SaveUserPrincipalAndProfile");
    return status;
}

// The key has to be the plain identifier of the stored principal, since FetchProfileInfo decrypts
// with that one. Under another key the information cannot be read back properly.
PrincipalMgrOperationStatus UserPrincipalManager::SaveProfileInfo(const std::string& profileInfo,
                                                                  const std::string& key) {
    if (profileInfo.empty() || key.empty()) {
        LogError("Profile or Key is Empty");
        return kProfileInfoFailed;
    }
    std::string stored;
    if (!Encrypt(profileInfo, key, stored)) {
        LogError("Failed to Encrypt the Orvex Profile Info");
        return kProfileInfoFailed;
    }
    if (impl_->profileDao->SaveUserProfileInfo(stored) != 0) {
        LogError("Failed to save Orvex Profile Info");
        return kProfileInfoFailed;
    }
    LogInfo("Successfully saved Orvex Profile Info");
    return 0;
}

// The profile item is read first, and if that fails nothing is removed. After that, a principal
// that cannot be read, whatever its status, or a failed decryption deletes the item. All these
// failures return 12, whether or not the removal worked, and the output is written on success
// alone.
PrincipalMgrOperationStatus UserPrincipalManager::FetchProfileInfo(std::string& profileInfo) {
    std::string stored;
    if (impl_->profileDao->GetUserProfileInfo(stored) != 0) {
        LogError("Failed to Fetch Orvex Profile Info");
        return kProfileInfoFailed;
    }
    PrincipalMgrOperationStatus status = 0;
    auto principal = GetUserPrincipal(status);
    if (status != 0 || !principal) {
        RemoveProfileInfo();
        LogError("Retrieval of Orvex User Info Failed while trying to fetch Orvex Profile Info. Deleting the Orvex "
                 "Profile Info");
        return kProfileInfoFailed;
    }
    std::string plain;
    if (!Decrypt(stored, principal->GetIdentifierForTavInteraction(), plain)) {
        RemoveProfileInfo();
        LogError("Decryption failed for Orvex Profile Info. Deleting the Orvex Profile Info");
        return kProfileInfoFailed;
    }
    profileInfo = plain;
    LogInfo("Successfully fetched Orvex Profile Info");
    return 0;
}

PrincipalMgrOperationStatus UserPrincipalManager::RemoveProfileInfo() {
    if (impl_->profileDao->RemoveUserProfileInfo() != 0) {
        LogError("Failed to remove Orvex Profile Info");
        return kProfileInfoFailed;
    }
    LogInfo("Successfully removed Orvex Profile Info");
    return 0;
}

// The principal is read before it is deleted, because the GUID needed for the sign-out comes from
// the stored device token. A failed read does not prevent the deletion; it merely skips the
// sign-out. The profile-information item is left in place.
PrincipalMgrOperationStatus UserPrincipalManager::RemovePrincipal() {
    PrincipalMgrOperationStatus readStatus = 0;
    auto principal = GetUserPrincipal(readStatus);
    const UserPrincipalDaoStatus dao = impl_->principalDao->DeleteUserPrincipal(impl_->groupId, impl_->creatorId);
    if (dao != PRINCIPAL_DAO_SUCCESS) {
        LogError("Failed to remove principal");
        return MapPrincipalDaoStatus(dao);
    }
    if (readStatus == 0 && principal) GetZoluHelper()->Signout(principal->GetUserGuid());
    LogInfo("Successfully removed principal");
    return 0;
}

// Builds a new manager for each call, so it reads the store afresh. When it returns false the
// output is unchanged.
bool ReadStoredIdentifierForTAVInteraction(std::string& identifier) {
    PrincipalMgrOperationStatus status = 0;
    auto principal = UserPrincipalManager::Create()->GetUserPrincipal(status);
    if (!principal || status != 0) return false;
    identifier = principal->GetIdentifierForTavInteraction();
    return true;
}

std::string GetIdentifierForTAVInteraction(bool cachedOnly) {
    static std::once_flag installed;
    // The reader is installed before the factory instance is used, and once per process; threads
    // that arrive together wait until it is set. The reader goes through GetUserPrincipal, which
    // does not call this function, so the two do not recurse.
    std::call_once(installed, [] { ZolLibFactory::SetStoredIdentifierReader(&ReadStoredIdentifierForTAVInteraction); });
    return ZolLibFactory::GetInstance()->GetIdentifierForTAVInteraction(cachedOnly);
}

}  // namespace orvex::zol::internal

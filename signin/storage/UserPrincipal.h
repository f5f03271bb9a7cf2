/*
 * Declares the principal in its two shapes and the objects that load and save it.
 * UserPrincipalStoredEntity mirrors the stored JSON, while UserPrincipalEntity is what readers
 * receive, with the user GUID added from the device token. UserPrincipalDao converts between the
 * two, and UserPrincipalManager afterwards fills in the decrypted identifier. UserProfileDao
 * handles the separate profile-information item, and each DAO owns its own StorageManager.
 */
#pragma once
// The stored user principal (device token, user GUID, encrypted identifier for the identity
// service) and the data-access objects of the principal and profile-information items.
#include <cstdint>
#include <memory>
#include <string>

#include <json/value.h>

#include "signin/storage/StorageManager.h"

namespace orvex::zol::internal {

// The values are fixed at construction, as there are no setters. UserPrincipalDao refuses a stored
// record with an empty creator or a zero timestamp before it builds an entity.
class PrincipalEntity {
public:
    PrincipalEntity(std::string creatorId, uint64_t created, uint64_t modified)
        : creatorId_(std::move(creatorId)), creationTimestamp_(created), modificationTimestamp_(modified) {}
    virtual ~PrincipalEntity() = default;
    const std::string& GetCreatorId() const { return creatorId_; }
    uint64_t GetCreationTimestamp() const { return creationTimestamp_; }
    uint64_t GetModificationTimestamp() const { return modificationTimestamp_; }

private:
    std::string creatorId_;
    uint64_t creationTimestamp_;
    uint64_t modificationTimestamp_;
};

// Carries the identifier twice: as stored, which is encrypted Base64 text, and in plain form,
// which starts empty and is set after construction.
class UserPrincipalEntity : public PrincipalEntity {
public:
    UserPrincipalEntity(std::string creatorId, uint64_t created, uint64_t modified, std::string userGuid,
                        std::string storedIdentifier, std::string deviceToken)
        : PrincipalEntity(std::move(creatorId), created, modified),
          userGuid_(std::move(userGuid)),
          storedIdentifier_(std::move(storedIdentifier)),
          deviceToken_(std::move(deviceToken)) {}
    // Comes from parsing the device token, not from a stored member of its own.
    const std::string& GetUserGuid() const { return userGuid_; }
    const std::string& GetStoredIdentifierForTavInteraction() const { return storedIdentifier_; }
    // Empty until the manager has decrypted it.
    const std::string& GetIdentifierForTavInteraction() const { return identifier_; }
    const std::string& GetDeviceToken() const { return deviceToken_; }
    // UserPrincipalManager::GetUserPrincipal calls this after checking that the decrypted
    // identifier is non-empty valid UTF-8.
    void SetIdentifierForTavInteraction(const std::string& identifier) { identifier_ = identifier; }

private:
    std::string userGuid_;
    std::string storedIdentifier_;
    std::string identifier_;
    std::string deviceToken_;
};

// The stored JSON: creationTimestamp, creatorId, deviceToken, identifierForTAVInteraction,
// modificationTimestamp.
struct UserPrincipalStoredEntity {
    std::string creatorId;
    // Zero stands for a missing value and makes the record incomplete when it is read back.
    uint64_t creationTimestamp = 0;
    uint64_t modificationTimestamp = 0;
    std::string deviceToken;
    std::string identifierForTAVInteraction;

    // Returns false when building the JSON throws; the text is then unchanged.
    bool Serialize(std::string& text) const;
    // Can throw on members of the wrong type; UserPrincipalDao catches this and reports a parse
    // error.
    static UserPrincipalStoredEntity FromJson(const Json::Value& value);
};

// These numbers differ from the manager's: 7 here becomes 5 there, 8 becomes 4 and 9 becomes 6. A
// new value needs its own case in MapPrincipalDaoStatus, or it is reported as a read error (2).
enum UserPrincipalDaoStatus : int32_t {
    PRINCIPAL_DAO_SUCCESS = 0,
    PRINCIPAL_DAO_WRITE_ERROR = 1,
    PRINCIPAL_DAO_READ_ERROR = 2,
    PRINCIPAL_DAO_PARSE_ERROR = 3,
    PRINCIPAL_DAO_TOKEN_PARSE_ERROR = 4,
    PRINCIPAL_DAO_INCOMPLETE = 5,
    PRINCIPAL_DAO_WRITE_DENIED = 7,
    PRINCIPAL_DAO_READ_DENIED = 8,
    PRINCIPAL_DAO_NOT_FOUND = 9,
};

class UserPrincipalDao {
public:
    UserPrincipalDao();
    // The status is only written on failure.
    std::unique_ptr<UserPrincipalEntity> GetUserPrincipal(const std::string& groupId, UserPrincipalDaoStatus& status);
    // The creator id is written into the record, while the group id has no effect.
    UserPrincipalDaoStatus SaveUserPrincipal(const std::string& groupId, const std::string& creatorId,
                                             const std::string& deviceToken, const std::string& storedIdentifier);
    UserPrincipalDaoStatus DeleteUserPrincipal(const std::string& groupId, const std::string& creatorId);

private:
    // Component name under which this object's log lines are written.
    const char* name_ = "UserPrincipalDao";
    std::unique_ptr<StorageManager> storage_;
};

// 0 success, 3 any failure.
class UserProfileDao {
public:
    UserProfileDao();
    int32_t SaveUserProfileInfo(const std::string& info);
    int32_t GetUserProfileInfo(std::string& info);
    int32_t RemoveUserProfileInfo();

private:
    const char* name_ = "UserProfileDao";
    std::unique_ptr<StorageManager> storage_;
};

}  // namespace orvex::zol::internal

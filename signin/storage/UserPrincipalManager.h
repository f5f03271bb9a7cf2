#pragma once
// The signed-in user's principal and profile information as the library reads, saves and removes
// them. Statuses (PrincipalMgrOperationStatus): 0 success, 1 write error, 2 read error, 3 unusable
// stored principal, 4 read denied, 5 write denied, 6 no principal or an identifier that does not
// decrypt, 12 a profile-information operation failed.
#include <cstdint>
#include <memory>
#include <string>

#include "signin/storage/UserPrincipal.h"

namespace orvex::zol::internal {

using PrincipalMgrOperationStatus = int32_t;

class IUserPrincipalMgr {
public:
    virtual std::unique_ptr<UserPrincipalEntity> GetUserPrincipal(PrincipalMgrOperationStatus& status) = 0;
    virtual PrincipalMgrOperationStatus SavePrincipal(const std::string& deviceToken, const std::string& identifier,
                                                      bool newDeviceToken, const std::string& profile) = 0;
    virtual PrincipalMgrOperationStatus SaveUserPrincipalAndProfile(const std::string& deviceToken,
                                                                    const std::string& profileInfo,
                                                                    const std::string& identifier) = 0;
    virtual PrincipalMgrOperationStatus SaveProfileInfo(const std::string& profileInfo, const std::string& key) = 0;
    virtual PrincipalMgrOperationStatus FetchProfileInfo(std::string& profileInfo) = 0;
    virtual PrincipalMgrOperationStatus RemoveProfileInfo() = 0;
    virtual PrincipalMgrOperationStatus RemovePrincipal() = 0;
    virtual ~IUserPrincipalMgr() = default;
};

struct UserPrincipalManagerImpl {
    std::string creatorId = "ZOL_CREATOR_ID";
    std::string groupId = "ZOL_GROUP_ID";
    std::unique_ptr<UserPrincipalDao> principalDao = std::make_unique<UserPrincipalDao>();
    std::unique_ptr<UserProfileDao> profileDao = std::make_unique<UserProfileDao>();
};

class UserPrincipalManager : public IUserPrincipalMgr {
public:
    explicit UserPrincipalManager(std::unique_ptr<UserPrincipalManagerImpl> impl) : impl_(std::move(impl)) {}
    static std::unique_ptr<UserPrincipalManager> Create();

    std::unique_ptr<UserPrincipalEntity> GetUserPrincipal(PrincipalMgrOperationStatus& status) override;
    // Saves the principal (identifier empty: the library's), then tells the helper application.
    PrincipalMgrOperationStatus SavePrincipal(const std::string& deviceToken, const std::string& identifier,
                                              bool newDeviceToken, const std::string& profile) override;
    PrincipalMgrOperationStatus SaveUserPrincipalAndProfile(const std::string& deviceToken,
                                                            const std::string& profileInfo,
                                                            const std::string& identifier) override;
    PrincipalMgrOperationStatus SaveProfileInfo(const std::string& profileInfo, const std::string& key) override;
    // Removes stored information that can no longer be read.
    PrincipalMgrOperationStatus FetchProfileInfo(std::string& profileInfo) override;
    PrincipalMgrOperationStatus RemoveProfileInfo() override;
    // Removes the principal and, when it could be read, signs its user out at the helper.
    PrincipalMgrOperationStatus RemovePrincipal() override;
    UserPrincipalManagerImpl& GetImpl() { return *impl_; }

private:
    std::unique_ptr<UserPrincipalManagerImpl> impl_;
};

// The DAO status as the manager reports it.
PrincipalMgrOperationStatus MapPrincipalDaoStatus(UserPrincipalDaoStatus status);

// The key of the stored identifier: the device identifier of kind 0 (kind 2 in a virtual desktop);
// "" when it cannot be had.
std::string GetPrincipalEncryptionKey();

// The stored principal's identifier for identity-service interaction; false when none can be read.
bool ReadStoredIdentifierForTAVInteraction(std::string& identifier);
// The factory's device identifier for the identity service (ZolLibFactory::GetIdentifierForTAVInteraction),
// reading the stored principal through ReadStoredIdentifierForTAVInteraction.
std::string GetIdentifierForTAVInteraction(bool cachedOnly = false);

}  // namespace orvex::zol::internal

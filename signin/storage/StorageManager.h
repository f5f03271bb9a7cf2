#pragma once
// The sign-in library's named secure items (proxy credentials, OS user GUID, user principal, profile
// information) over the storage facade, with a process-wide cache of the proxy credentials.
#include <cstdint>
#include <memory>
#include <string>

#include "signin/storage/SecureStorage.h"

namespace orvex::zol::internal {

class StorageManager {
public:
    // The environment is fixed now: the configuration's, else ZOL_ENVIRONMENT's, else 5.
    static std::unique_ptr<StorageManager> Create(uint32_t vdi, int32_t runtimeMode);

    // Sets (or, with an empty user name, empties) the cache; with persist also saves both items (or
    // deletes both for an empty user name), stopping at the first failure, which is returned after
    // the pair that was there has been put back. When the pair there cannot be read, nothing is
    // written and that failure is returned. The two are saved as
    // one pair between processes: a saver killed at any moment leaves the old pair or, once the next
    // reader or saver has completed it, the new one; a save that answers a failure leaves the old
    // pair, for later readers too. 14 when another saver holds the pair too long.
    int32_t SaveProxyCredentials(const std::string& user, const std::string& password, bool persist);
    // From the cache when it holds a user name, else both items (then cached), after completing a
    // pair a killed or failed saver left half written (the recorded pair is the answer while the
    // stores cannot be made to hold it).
    int32_t GetProxyCredentials(std::string& user, std::string& password);
    static bool ClearProxyCache();

    int32_t SaveOSUserGuid(const std::string& guid, const StorageOptions& options);
    int32_t RemoveOSUserGuid();
    // The principal item ("User DT").
    int32_t SaveUserProfile(const std::string& principal, const StorageOptions& options);
    int32_t GetUserProfile(std::string& principal, const StorageOptions& options);
    int32_t RemoveUserProfile(bool deleteFlag);
    // The profile information item ("User Profile").
    int32_t SaveProfileInfo(const std::string& info);
    int32_t GetProfileInfo(std::string& info);
    int32_t RemoveProfileInfo();

    uint32_t Environment() const { return environment_; }

private:
    explicit StorageManager(uint32_t vdi);
    const char* componentName_ = "StorageManager";
    uint32_t vdi_ = 0;
    uint32_t environment_ = 5;
};

}  // namespace orvex::zol::internal

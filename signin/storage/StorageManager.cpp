#include "signin/storage/StorageManager.h"

#include <mutex>

#include "signin/storage/DataStorage.h"
#include "signin/storage/StorageItemNames.h"
#include "signin/storage/StorageLog.h"

namespace orvex::zol::internal {
namespace {

struct ProxyCache {
    std::mutex mutex;
    std::string user;
    std::string password;
};

ProxyCache& Cache() {
    static auto* cache = new ProxyCache;
    return *cache;
}

}  // namespace

StorageManager::StorageManager(uint32_t vdi) : vdi_(vdi), environment_(CurrentStorageEnvironment()) {}

std::unique_ptr<StorageManager> StorageManager::Create(uint32_t vdi, int32_t) {
    return std::unique_ptr<StorageManager>(new StorageManager(vdi));
}

int32_t StorageManager::SaveProxyCredentials(const std::string& user, const std::string& password, bool persist) {
    ProxyCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.user = user;
    cache.password = user.empty() ? std::string() : password;
    if (!persist) return STORAGE_SUCCESS;
    auto storage = DataStorage::Create(vdi_, 0, 0);
    if (!storage) return STORAGE_ERROR_NOT_AVAILABLE;
    SecureStorageStatus status;
    if (user.empty()) {
        status = storage->Delete(kProxyUsernameService, kProxyUsernameAccount, true);
        if (status == STORAGE_SUCCESS) status = storage->Delete(kProxyPasswordService, kProxyPasswordAccount, true);
    } else {
        status = storage->Save(kProxyUsernameService, kProxyUsernameAccount, user, nullptr, {});
        if (status == STORAGE_SUCCESS) {
            status = storage->Save(kProxyPasswordService, kProxyPasswordAccount, password, nullptr, {});
        }
    }
    return status;
}

int32_t StorageManager::GetProxyCredentials(std::string& user, std::string& password) {
    ProxyCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (!cache.user.empty()) {
        user = cache.user;
        password = cache.password;
        return STORAGE_SUCCESS;
    }
    auto storage = DataStorage::Create(vdi_, 0, 0);
    if (!storage) return STORAGE_ERROR_NOT_AVAILABLE;
    SecureStorageStatus status = storage->Get(kProxyUsernameService, kProxyUsernameAccount, user, nullptr, {});
    if (status != STORAGE_SUCCESS) return status;
    status = storage->Get(kProxyPasswordService, kProxyPasswordAccount, password, nullptr, {});
    if (status == STORAGE_SUCCESS) {
        cache.user = user;
        cache.password = password;
    }
    return status;
}

bool StorageManager::ClearProxyCache() {
    ProxyCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.user.clear();
    cache.password.clear();
    return true;
}

int32_t StorageManager::SaveOSUserGuid(const std::string& guid, const StorageOptions& options) {
    SecureStorageStatus status = STORAGE_ERROR_INVALID_PARAM;
    if (!guid.empty()) {
        auto storage = DataStorage::Create(vdi_, options.first, options.second);
        status = storage ? storage->Save(kOsUserGuidService, kOsUserGuidAccount, guid, nullptr, options)
                         : STORAGE_ERROR_NOT_AVAILABLE;
    }
    ZOL_STORAGE_LOG(componentName_, LogDebug("%s: status %d", "SaveOSUserGuid", static_cast<int>(status)));
    return status;
}

int32_t StorageManager::RemoveOSUserGuid() {
    auto storage = DataStorage::Create(vdi_, 0, 0);
    SecureStorageStatus status =
        storage ? storage->Delete(kOsUserGuidService, kOsUserGuidAccount, true) : STORAGE_ERROR_NOT_AVAILABLE;
    ZOL_STORAGE_LOG(componentName_, LogDebug("%s: status %d", "RemoveOSUserGuid", static_cast<int>(status)));
    return status;
}

int32_t StorageManager::SaveUserProfile(const std::string& principal, const StorageOptions& options) {
    SecureStorageStatus status = STORAGE_ERROR_INVALID_PARAM;
    if (!principal.empty()) {
        auto storage = DataStorage::Create(vdi_, options.first, options.second);
        status = storage ? storage->Save(PrincipalService(environment_), kPrincipalAccount, principal, nullptr, options)
                         : STORAGE_ERROR_NOT_AVAILABLE;
    }
    ZOL_STORAGE_LOG(componentName_, LogDebug("%s: status %d", "SaveUserProfile", static_cast<int>(status)));
    return status;
}

int32_t StorageManager::GetUserProfile(std::string& principal, const StorageOptions& options) {
    auto storage = DataStorage::Create(vdi_, options.first, options.second);
    SecureStorageStatus status =
        storage ? storage->Get(PrincipalService(environment_), kPrincipalAccount, principal, nullptr, options)
                : STORAGE_ERROR_NOT_AVAILABLE;
    ZOL_STORAGE_LOG(componentName_, LogDebug("%s: status %d", "GetUserProfile", static_cast<int>(status)));
    return status;
}

int32_t StorageManager::RemoveUserProfile(bool deleteFlag) {
    auto storage = DataStorage::Create(vdi_, 0, 0);
    SecureStorageStatus status = storage ? storage->Delete(PrincipalService(environment_), kPrincipalAccount, deleteFlag)
                                         : STORAGE_ERROR_NOT_AVAILABLE;
    ZOL_STORAGE_LOG(componentName_, LogDebug("%s: status %d", "RemoveUserProfile", static_cast<int>(status)));
    return status;
}

int32_t StorageManager::SaveProfileInfo(const std::string& info) {
    auto storage = DataStorage::Create(vdi_, 0, 0);
    if (!storage) return STORAGE_ERROR_NOT_AVAILABLE;
    return storage->Save(ProfileInfoService(environment_), kProfileInfoAccount, info, nullptr, {});
}

int32_t StorageManager::GetProfileInfo(std::string& info) {
    auto storage = DataStorage::Create(vdi_, 0, 0);
    if (!storage) return STORAGE_ERROR_NOT_AVAILABLE;
    return storage->Get(ProfileInfoService(environment_), kProfileInfoAccount, info, nullptr, {});
}

int32_t StorageManager::RemoveProfileInfo() {
    auto storage = DataStorage::Create(vdi_, 0, 0);
    if (!storage) return STORAGE_ERROR_NOT_AVAILABLE;
    return storage->Delete(ProfileInfoService(environment_), kProfileInfoAccount, true);
}

}  // namespace orvex::zol::internal

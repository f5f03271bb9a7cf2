#include "signin/storage/StorageManager.h"

#include <json/value.h>
#include <json/writer.h>
#include <unistd.h>

#include <mutex>

#include "platform/json/ReadJson.h"
#include "signin/platform/OSUtils.h"
#include "signin/storage/BinaryLock.h"
#include "signin/storage/DataStorage.h"
#include "signin/storage/DataStorageFs.h"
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

// The proxy user name and password are two items (the helper application reads them by name), saved
// as one pair: under a lock between processes, a saver first records the pair it is about to write in
// the file store, then writes both items, then drops the record. Whoever takes the lock next and finds
// a record (its writer died) writes that pair again before going on.
constexpr char kProxyLockFile[] = ".ProxyCredentials.lock";
constexpr char kPendingProxyService[] = ".ProxyCredentials.pending";
constexpr char kPendingProxyAccount[] = "Orvex Proxy Credentials";
constexpr uint64_t kProxyLockAttempts = 10000;  // about ten seconds

class ProxyPairLock {
public:
    ProxyPairLock() {
        folder_ = OSUtils::OpenFsStorageFolder();
        if (folder_ < 0) return;  // no store folder: no other process can share the pair either
        lock_.SetMaxAttempts(kProxyLockAttempts);
        failed_ = !lock_.createAt(folder_, kProxyLockFile);
    }
    ~ProxyPairLock() {
        lock_.Release();
        if (folder_ >= 0) ::close(folder_);
    }
    ProxyPairLock(const ProxyPairLock&) = delete;
    ProxyPairLock& operator=(const ProxyPairLock&) = delete;
    bool Failed() const { return failed_; }

private:
    int folder_ = -1;
    BinaryLock lock_;
    bool failed_ = false;
};

SecureStorageStatus WritePair(SecureStorage& storage, const std::string& user, const std::string& password) {
    SecureStorageStatus status;
    if (user.empty()) {
        status = storage.Delete(kProxyUsernameService, kProxyUsernameAccount, true);
        if (status == STORAGE_SUCCESS) status = storage.Delete(kProxyPasswordService, kProxyPasswordAccount, true);
    } else {
        status = storage.Save(kProxyUsernameService, kProxyUsernameAccount, user, nullptr, {});
        if (status == STORAGE_SUCCESS) status = storage.Save(kProxyPasswordService, kProxyPasswordAccount, password, nullptr, {});
    }
    return status;
}

bool RecordPendingPair(const std::string& user, const std::string& password) {
    Json::Value pair(Json::objectValue);
    pair["user"] = user;
    pair["password"] = password;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return DataStorageFs::GetInstance()->SaveItemToFsStorage(kPendingProxyService, kPendingProxyAccount,
                                                             Json::writeString(builder, pair),
                                                             nullptr) == STORAGE_SUCCESS;
}

void DropPendingPair() {
    DataStorageFs::GetInstance()->DeleteItemFromFsStorage(kPendingProxyService, kPendingProxyAccount);
}

// Completes the pair a dead saver left recorded (lock held).
void CompletePendingPair(SecureStorage& storage) {
    std::string text;
    if (DataStorageFs::GetInstance()->GetItemFromFsStorage(kPendingProxyService, kPendingProxyAccount, text,
                                                           nullptr) != STORAGE_SUCCESS)
        return;
    Json::Value pair;
    if (lumaris::platform::ReadJson(text, pair) && pair.isObject() && pair["user"].isString() &&
        pair["password"].isString()) {
        WritePair(storage, pair["user"].asString(), pair["password"].asString());
    }
    DropPendingPair();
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
    ProxyPairLock pairLock;
    if (pairLock.Failed()) return STORAGE_ERROR_LOCK_TIMEOUT;
    CompletePendingPair(*storage);
    const bool recorded = RecordPendingPair(user, cache.password);
    SecureStorageStatus status = WritePair(*storage, user, cache.password);
    if (recorded) DropPendingPair();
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
    ProxyPairLock pairLock;
    if (pairLock.Failed()) return STORAGE_ERROR_LOCK_TIMEOUT;
    CompletePendingPair(*storage);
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

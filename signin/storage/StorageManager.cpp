#include "signin/storage/StorageManager.h"

#include <json/value.h>
#include <json/writer.h>
#include <unistd.h>

#include <mutex>
#include <optional>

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
// as one pair: under a lock between processes, a saver reads the pair in force (and writes nothing
// when it cannot), records the pair it is about to write where the pair is kept, then writes both
// items, then drops the record. Whoever takes the lock next and finds a record (its writer died)
// writes that pair again before going on. A write that fails records the pair that was there before
// in its place and puts it back; a record that cannot say so is dropped, so that no one completes a
// pair whose save answered a failure. While a recorded pair cannot be written, readers answer it.
constexpr char kProxyLockFile[] = ".ProxyCredentials.lock";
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

// An empty user name: no pair. Without a password: a user name alone (as another writer may leave it).
struct ProxyPair {
    std::string user;
    std::string password;
    bool noPassword = false;
};

bool IsNotThere(SecureStorageStatus status) {
    return status == STORAGE_SUCCESS || status == STORAGE_ERROR_DATA_NOT_FOUND;
}

// The save itself: stops at the first failure.
SecureStorageStatus WritePair(SecureStorage& storage, const ProxyPair& pair) {
    SecureStorageStatus status;
    if (pair.user.empty()) {
        status = storage.Delete(kProxyUsernameService, kProxyUsernameAccount, true);
        if (status == STORAGE_SUCCESS) status = storage.Delete(kProxyPasswordService, kProxyPasswordAccount, true);
    } else {
        status = storage.Save(kProxyUsernameService, kProxyUsernameAccount, pair.user, nullptr, {});
        if (status == STORAGE_SUCCESS)
            status = storage.Save(kProxyPasswordService, kProxyPasswordAccount, pair.password, nullptr, {});
    }
    return status;
}

// Makes the stores hold the pair whatever they hold now: both items are written (or removed) even
// when the first fails. 0 when both are as the pair says.
SecureStorageStatus PutPair(SecureStorage& storage, const ProxyPair& pair) {
    if (pair.user.empty()) {
        const SecureStorageStatus user = storage.Delete(kProxyUsernameService, kProxyUsernameAccount, true);
        const SecureStorageStatus password = storage.Delete(kProxyPasswordService, kProxyPasswordAccount, true);
        if (!IsNotThere(user)) return user;
        return IsNotThere(password) ? STORAGE_SUCCESS : password;
    }
    const SecureStorageStatus user = storage.Save(kProxyUsernameService, kProxyUsernameAccount, pair.user, nullptr, {});
    if (pair.noPassword) {
        const SecureStorageStatus password = storage.Delete(kProxyPasswordService, kProxyPasswordAccount, true);
        return user != STORAGE_SUCCESS ? user : IsNotThere(password) ? STORAGE_SUCCESS : password;
    }
    const SecureStorageStatus password =
        storage.Save(kProxyPasswordService, kProxyPasswordAccount, pair.password, nullptr, {});
    return user != STORAGE_SUCCESS ? user : password;
}

// The pair the stores hold; nothing, and the failure in status, when it cannot be read whole.
std::optional<ProxyPair> ReadPair(SecureStorage& storage, SecureStorageStatus& status) {
    ProxyPair pair;
    status = storage.Get(kProxyUsernameService, kProxyUsernameAccount, pair.user, nullptr, {});
    if (status == STORAGE_ERROR_DATA_NOT_FOUND) return ProxyPair{};
    if (status == STORAGE_SUCCESS && pair.user.empty()) status = STORAGE_ERROR_DATA_RETRIEVAL;
    if (status != STORAGE_SUCCESS) return std::nullopt;
    status = storage.Get(kProxyPasswordService, kProxyPasswordAccount, pair.password, nullptr, {});
    if (status == STORAGE_ERROR_DATA_NOT_FOUND) {
        pair.password.clear();
        pair.noPassword = true;
        status = STORAGE_SUCCESS;
    }
    if (status != STORAGE_SUCCESS) return std::nullopt;
    return pair;
}

// The record of the pair being written, kept where the pair is: in the file store while it is used,
// else in the keychain.
class PendingPair {
public:
    explicit PendingPair(DataStorage& storage)
        : storage_(storage), inFileStore_(DataStorageFs::GetInstance()->IsFeatureSupported()) {}

    // The recorded pair, when there is one that can be read.
    std::optional<ProxyPair> Read() {
        std::string text;
        const SecureStorageStatus status =
            inFileStore_ ? DataStorageFs::GetInstance()->GetItemFromFsStorage(kPendingProxyService,
                                                                              kPendingProxyAccount, text, nullptr)
                         : storage_.GetItemFromKcStorage(kUserDomain, kPendingProxyService, kPendingProxyAccount, text,
                                                         nullptr, nullptr, false);
        if (status != STORAGE_SUCCESS) return std::nullopt;
        Json::Value pair;
        if (lumaris::platform::ReadJson(text, pair) && pair.isObject() && pair["user"].isString() &&
            (pair["password"].isString() || pair["password"].isNull()))
            return ProxyPair{pair["user"].asString(), pair["password"].asString(), pair["password"].isNull()};
        Drop();
        return std::nullopt;
    }
    SecureStorageStatus Write(const ProxyPair& pending) {
        Json::Value pair(Json::objectValue);
        pair["user"] = pending.user;
        pair["password"] = pending.noPassword ? Json::Value() : Json::Value(pending.password);
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        const std::string text = Json::writeString(builder, pair);
        const SecureStorageStatus status =
            inFileStore_ ? DataStorageFs::GetInstance()->SaveItemToFsStorage(kPendingProxyService, kPendingProxyAccount,
                                                                             text, nullptr)
                         : storage_.SaveItemToKcStorage(kUserDomain, kPendingProxyService, kPendingProxyAccount, text,
                                                        nullptr, false);
        return status;
    }
    void Drop() {
        if (inFileStore_)
            DataStorageFs::GetInstance()->DeleteItemFromFsStorage(kPendingProxyService, kPendingProxyAccount);
        else
            storage_.DeleteItemFromKcStorage(kUserDomain, kPendingProxyService, kPendingProxyAccount, false);
    }

private:
    DataStorage& storage_;
    const bool inFileStore_;
};

// Completes the pair a dead saver (or a failed one) left recorded (lock held): the recorded pair, which
// is the pair in force, or nothing without a record. The record is dropped once both items hold it;
// kept tells whether it is still there.
std::optional<ProxyPair> CompletePendingPair(DataStorage& storage, PendingPair& record, bool& kept) {
    std::optional<ProxyPair> pending = record.Read();
    kept = false;
    if (!pending) return pending;
    if (PutPair(storage, *pending) == STORAGE_SUCCESS)
        record.Drop();
    else
        kept = true;
    return pending;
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
    PendingPair record(*storage);
    bool kept = false;
    std::optional<ProxyPair> old = CompletePendingPair(*storage, record, kept);
    SecureStorageStatus status = STORAGE_SUCCESS;
    // A pair that could not be put back is never begun.
    if (!old && !(old = ReadPair(*storage, status))) return status;
    const ProxyPair pair{user, cache.password};
    const bool recorded = record.Write(pair) == STORAGE_SUCCESS;
    status = WritePair(*storage, pair);
    if (status == STORAGE_SUCCESS) {
        // Also a record this saver could not replace: it holds an older pair.
        if (recorded || kept) record.Drop();
        return status;
    }
    // Not stored: the record says the old pair, or goes, before the old pair is put back.
    const bool restoring = record.Write(*old) == STORAGE_SUCCESS;
    if (!restoring) record.Drop();
    if (PutPair(*storage, *old) == STORAGE_SUCCESS && restoring) record.Drop();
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
    PendingPair record(*storage);
    bool kept = false;
    if (std::optional<ProxyPair> pending = CompletePendingPair(*storage, record, kept); kept) {
        // The stores cannot be made to hold the recorded pair yet: it is the answer.
        if (pending->user.empty() || pending->noPassword) return STORAGE_ERROR_DATA_NOT_FOUND;
        user = cache.user = pending->user;
        password = cache.password = pending->password;
        return STORAGE_SUCCESS;
    }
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

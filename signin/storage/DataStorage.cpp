// The storage facade: which store serves each save, read and delete.
#include "signin/platform/ZolTelemetryPort.h"
#include "signin/storage/DataStorage.h"

#include <unistd.h>

#include <chrono>
#include <mutex>

#include "signin/base/ZolOSUtils.h"
#include "signin/platform/ServerConfiguredControlProfile.h"
#include "signin/storage/BinaryLock.h"
#include "signin/storage/DataStorageFs.h"
#include "signin/storage/StorageLog.h"
#include "signin/storage/SyncManager.h"
#include "signin/storage/ZoluStorageRoute.h"

namespace orvex::zol::internal {
namespace {

constexpr char kComponent[] = "DataStorage";

// Saves, reads and deletes have separate switches in the server's profile, so one may be routed
// while another is not.
enum class RoutedOperation { Save, Get, Delete };

// The routing file first; the server's mask only when the file is absent. Asked at every call.
bool IsRoutedToZolu(RoutedOperation operation) {
    // With the routing file present all three operations are routed and the profile is not asked.
    if (ZolOSUtils::IsKeychainRouteConfigPresent()) return true;
    const auto& profile = ServerConfiguredControlProfile::GetInstance();
    switch (operation) {
        case RoutedOperation::Save: return profile.IsKeychainRouteToZoluForSave();
        case RoutedOperation::Get: return profile.IsKeychainRouteToZoluForGet();
        case RoutedOperation::Delete: return profile.IsKeychainRouteToZoluForDelete();
    }
    return false;
}

std::mutex gHookMutex;
std::function<void()> gBetweenStoresHook;

// The hook is copied under the mutex and run outside it, so it may call SetBetweenStoresHook
// itself. The callback runs while LocateAndSaveToStorage holds the service's CopiesLock, so a save
// of the same service made from it would wait for that lock.
void RunBetweenStoresHook() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(gHookMutex);
        hook = gBetweenStoresHook;
    }
    if (hook) hook();
}

// A holder may itself wait for the keychain's lock and then the item file's.
constexpr uint64_t kCopiesLockAttempts = BinaryLock::kFallbackMaxAttempts;

// The lock of a service's two copies (keychain and file store) between processes and threads; the
// synchronisation thread takes it for its copies too. Not taken when the service cannot name a file
// (the file store refuses such a service anyway) or the lock folder cannot be had.
class CopiesLock {
public:
    // When no lock can be had for the first two reasons, TimedOut stays false and the caller goes
    // on without one.
    explicit CopiesLock(const std::string& service) {
        if (!DataStorageFs::IsValidServiceName(service)) return;
        const int folder = DataStorageFs::GetInstance()->OpenStoreSubfolder(kFsSyncLockFolder);
        if (folder < 0) return;
        // 5000 attempts a millisecond apart let a waiter hold out for about five seconds instead
        // of the default one.
        lock_.SetMaxAttempts(kCopiesLockAttempts);
        // The service name is the lock file's name, so different services do not wait for each
        // other. createAt is also false when the lock file cannot be opened, so TimedOut covers
        // that case too. The folder descriptor can be closed right after, because the lock lives
        // on a descriptor of its own.
        timedOut_ = !lock_.createAt(folder, service);
        ::close(folder);
    }
    // Unlocks and closes the lock file but leaves it in its folder for the next taker.
    ~CopiesLock() { lock_.Release(); }
    CopiesLock(const CopiesLock&) = delete;
    CopiesLock& operator=(const CopiesLock&) = delete;
    bool TimedOut() const { return timedOut_; }

private:
    BinaryLock lock_;
    bool timedOut_ = false;
};

// Logs from its destructor, so one local at the top of a method times every return path. It is
// declared before the CopiesLock and so destroyed after it: the time includes waiting for the lock
// and releasing it.
class ElapsedLog {
public:
    ElapsedLog(const char* operation, const std::string& account)
        : operation_(operation), account_(account), start_(std::chrono::steady_clock::now()) {}
    ~ElapsedLog() {
        // Whole microseconds, the rest cut off: 2500 nanoseconds are logged as 2.
        long long micros = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - start_).count() / 1000;
        ZOL_STORAGE_LOG(kComponent, LogDebug("%s: Time taken for pKey %s for sync: %lld microseconds", operation_,
                                             account_.c_str(), micros));
    }

private:
    const char* operation_;
    // A reference, not a copy: the account string must outlive this object, as a parameter of the
    // timed method does.
    const std::string& account_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace

std::unique_ptr<DataStorage> DataStorage::Create(uint32_t vdi, uint32_t firstOption, uint64_t secondOption) {
    return std::unique_ptr<DataStorage>(new DataStorage(vdi, firstOption, secondOption));
}

SecureStorageStatus DataStorage::Save(const std::string& service, const std::string& account, const std::string& data,
                                      const KeyValueList* attributes, const StorageOptions&) {
    // The options are not used. The user and system forms differ only in the domain they pass on.
    return LocateAndSaveToStorage(service, account, data, attributes, kUserDomain);
}

SecureStorageStatus DataStorage::Get(const std::string& service, const std::string& account, std::string& data,
                                     KeyValueList* attributes, const StorageOptions&) {
    return LocateAndGetFromStorage(service, account, data, attributes, kUserDomain);
}

SecureStorageStatus DataStorage::Delete(const std::string& service, const std::string& account, bool deleteFlag) {
    return LocateAndDeleteFromStorage(service, account, deleteFlag, kUserDomain);
}

SecureStorageStatus DataStorage::SaveInSystemDomain(const std::string& service, const std::string& account,
                                                    const std::string& data, const KeyValueList* attributes) {
    // The domain goes on to the keychain calls alone; the file store and ZOLU calls below do not
    // receive it.
    return LocateAndSaveToStorage(service, account, data, attributes, kSystemDomain);
}

SecureStorageStatus DataStorage::GetFromSystemDomain(const std::string& service, const std::string& account,
                                                     std::string& data, KeyValueList* attributes) {
    return LocateAndGetFromStorage(service, account, data, attributes, kSystemDomain);
}

SecureStorageStatus DataStorage::DeleteFromSystemDomain(const std::string& service, const std::string& account,
                                                        bool deleteFlag) {
    return LocateAndDeleteFromStorage(service, account, deleteFlag, kSystemDomain);
}

// Reads exactly the store that is asked for, without looking at sync state or counting the read;
// LocateAndGetFromStorage does both. A kind other than the two stores answers
// STORAGE_ERROR_NOT_AVAILABLE.
SecureStorageStatus DataStorage::GetFromStorage(StorageDomain domain, const std::string& service,
                                                const std::string& account, std::string& data,
                                                KeyValueList* attributes, StorageKind kind) {
    if (kind == kFileStore) return DataStorageFs::GetInstance()->GetItemFromFsStorage(service, account, data, attributes);
    if (kind != kKeychainStore) return STORAGE_ERROR_NOT_AVAILABLE;
    if (IsRoutedToZolu(RoutedOperation::Get)) {
        ZOL_STORAGE_LOG(kComponent, LogInfo("%s: Routed to ZOLU", "GetFromStorage"));
        // The routed answer is final, a failure included: a read does not fall back to the
        // keychain as a routed save does.
        return CurrentZoluStorageRoute()->GetItem(service, account, data, attributes);
    }
    return GetItemFromKcStorage(domain, service, account, data, attributes, nullptr, false);
}

SecureStorageStatus DataStorage::SaveToStorage(StorageDomain domain, const std::string& service,
                                               const std::string& account, const std::string& data,
                                               const KeyValueList* attributes, StorageKind kind, bool allowRouting) {
    if (kind == kFileStore) return DataStorageFs::GetInstance()->SaveItemToFsStorage(service, account, data, attributes);
    if (kind != kKeychainStore) return STORAGE_ERROR_NOT_AVAILABLE;
    // With allowRouting false the save goes straight to the keychain and the routing is not even
    // looked up.
    if (allowRouting && IsRoutedToZolu(RoutedOperation::Save)) {
        ZOL_STORAGE_LOG(kComponent, LogInfo("%s: Routed to ZOLU", "SaveToStorage"));
        SecureStorageStatus routed = CurrentZoluStorageRoute()->SaveItem(service, account, data);
        // Only success ends the save here. After any other status the item is logged and then
        // written to the keychain, whose status is what the caller gets.
        if (routed == STORAGE_SUCCESS) return routed;
        // The tag holds the status as an unsigned number while the message prints it signed: a
        // status of -1 would be tagged 4294967295.
        std::string tag = std::to_string(static_cast<uint32_t>(routed));
        ZOL_STORAGE_LOG(kComponent, LogError(tag.c_str(), "%s: Route to ZOLU not success, SecureStorageStatus: %d, Fallback",
                                             "SaveToStorage", static_cast<int>(routed)));
    }
    return SaveItemToKcStorage(domain, service, account, data, attributes, false);
}

SecureStorageStatus DataStorage::DeleteFromStorage(StorageDomain domain, const std::string& service,
                                                   const std::string& account, bool deleteFlag, StorageKind kind) {
    if (kind == kFileStore) return DataStorageFs::GetInstance()->DeleteItemFromFsStorage(service, account, deleteFlag);
    if (kind != kKeychainStore) return STORAGE_ERROR_NOT_AVAILABLE;
    if (IsRoutedToZolu(RoutedOperation::Delete)) {
        ZOL_STORAGE_LOG(kComponent, LogInfo("%s: Routed to ZOLU", "DeleteFromStorage"));
        // As with reads, the routed status is returned as it is and the keychain is not tried.
        return CurrentZoluStorageRoute()->DeleteItem(service, account);
    }
    return DeleteItemFromKcStorage(domain, service, account, false);
}

// Picks the store in a fixed order: the keychain when the file store is not supported, the file
// store when the legacy storage is not, and when both are in use the file store only for a key
// known to be in sync. A key not yet in sync is read from the keychain, which a save writes first.
// No CopiesLock is taken for a read.
SecureStorageStatus DataStorage::LocateAndGetFromStorage(const std::string& service, const std::string& account,
                                                         std::string& data, KeyValueList* attributes,
                                                         StorageDomain domain) {
    ElapsedLog elapsed("LocateAndGetFromStorage", account);
    DataStorageFs& fs = *DataStorageFs::GetInstance();
    SyncManager& sync = SyncManager::GetInstance();
    SecureStorageStatus status;
    if (!fs.IsFeatureSupported()) {
        status = GetFromStorage(domain, service, account, data, attributes, kKeychainStore);
        // Counted whatever the status, so the counters tell which store was asked, not how many
        // reads succeeded.
        sync.IncrementReadCount(kKeychainStore);
    } else if (!fs.IsLegacyStorageSupported()) {
        status = fs.GetItemFromFsStorage(service, account, data, attributes);
        sync.IncrementReadCount(kFileStore);
    } else if (sync.IsKeyInSync(service, account)) {
        status = fs.GetItemFromFsStorage(service, account, data, attributes);
        sync.IncrementReadCount(kFileStore);
        // For a key in sync, not found is a real answer and is returned. Other failures say
        // nothing about the item, so the keychain is asked instead.
        if (status != STORAGE_SUCCESS && status != STORAGE_ERROR_DATA_NOT_FOUND) {
            ZOL_STORAGE_LOG(kComponent, LogError("", "%s FS item reading failed with lStatusFs: %d, fallback to KC item reading!",
                                                 "LocateAndGetFromStorage", static_cast<int>(status)));
            // Sent before the second read because status still holds the file store's error, which
            // that read overwrites.
            telemetry_port::SubmitZolStorageIngestEventForItem("Fallback", 2, "-1", true,
                                               SecureStorageStatusToString(status) + "|" + "pKey:" + account,
                                               ZolStorageEventDetails(kFileStore), false);
            // This second read is not added to the keychain's count; the call stays counted as one
            // file store read.
            status = GetFromStorage(domain, service, account, data, attributes, kKeychainStore);
        }
    } else {
        status = GetFromStorage(domain, service, account, data, attributes, kKeychainStore);
        sync.IncrementReadCount(kKeychainStore);
    }
    return status;
}

SecureStorageStatus DataStorage::LocateAndSaveToStorage(const std::string& service, const std::string& account,
                                                        const std::string& data, const KeyValueList* attributes,
                                                        StorageDomain domain) {
    ElapsedLog elapsed("LocateAndSaveToStorage", account);
    DataStorageFs& fs = *DataStorageFs::GetInstance();
    // With a single store in use there are no two copies to keep alike, so this return and the
    // next come before the lock.
    if (!fs.IsFeatureSupported()) return SaveToStorage(domain, service, account, data, attributes, kKeychainStore, true);
    if (!fs.IsLegacyStorageSupported()) return fs.SaveItemToFsStorage(service, account, data, attributes);
    // Held until the method returns, so another save or delete of the same service cannot slip
    // between the two writes and leave the stores with different data.
    CopiesLock lock(service);
    // Nothing has been written to either store at this point, so the caller may simply try again.
    if (lock.TimedOut()) return STORAGE_ERROR_LOCK_TIMEOUT;
    SecureStorageStatus status = SaveToStorage(domain, service, account, data, attributes, kKeychainStore, true);
    // The keychain goes first: if it refuses the item, the file store keeps what it had and no
    // copy is queued.
    if (status != STORAGE_SUCCESS) return status;
    SyncManager& sync = SyncManager::GetInstance();
    if (sync.IsThreadRunning()) {
        // The account comes before the service here, the reverse of the other calls. Success then
        // means that the first write is done and the second is queued; a later failure of the copy
        // does not reach this caller.
        sync.postSyncTask(account, service);
        return STORAGE_SUCCESS;
    }
    RunBetweenStoresHook();
    // The caller learns when the copy was not written: the item is then not stored as asked.
    status = fs.SaveItemToFsStorage(service, account, data, attributes);
    // Logged after the write and whatever its status, so this line is no proof that the copy was
    // stored.
    ZOL_STORAGE_LOG(kComponent, LogInfo("%s: Saving to FS syncronously as bg thread isn't running, key: %s",
                                        "LocateAndSaveToStorage", account.c_str()));
    telemetry_port::SubmitZolStorageIngestEvent(482, 503, "-1", "Write to FS is synchronous", -1, ZolStorageEventDetails(kFileStore),
                                false);
    return status;
}

// Deletes from the keychain and then from the file store under the same per-service lock as a
// save, so a save cannot put a copy back between the two steps.
SecureStorageStatus DataStorage::LocateAndDeleteFromStorage(const std::string& service, const std::string& account,
                                                            bool deleteFlag, StorageDomain domain) {
    ElapsedLog elapsed("LocateAndDeleteFromStorage", account);
    DataStorageFs& fs = *DataStorageFs::GetInstance();
    if (!fs.IsFeatureSupported()) return DeleteFromStorage(domain, service, account, deleteFlag, kKeychainStore);
    if (!fs.IsLegacyStorageSupported()) return fs.DeleteItemFromFsStorage(service, account, deleteFlag);
    CopiesLock lock(service);
    if (lock.TimedOut()) return STORAGE_ERROR_LOCK_TIMEOUT;
    SecureStorageStatus status = DeleteFromStorage(domain, service, account, deleteFlag, kKeychainStore);
    // A failed first delete is returned at once and the file store is not asked.
    if (status != STORAGE_SUCCESS) return status;
    status = fs.DeleteItemFromFsStorage(service, account, deleteFlag);
    // The first store has already deleted the item, so a file store without a copy, for instance
    // one still waiting to be synchronised, is as good as deleted. Other file store errors are
    // returned, since a copy may remain.
    return status == STORAGE_ERROR_DATA_NOT_FOUND ? STORAGE_SUCCESS : status;
}

SecureStorageStatus DataStorage::ClearUserStorageHavingInputKey(const std::string& prefix,
                                                                const std::string& account) {
    DataStorageFs& fs = *DataStorageFs::GetInstance();
    if (!fs.IsFeatureSupported()) return ClearKcStorageHavingInputKey(prefix, account);
    if (!fs.IsLegacyStorageSupported()) return fs.ClearUserStorageHavingInputKey(prefix, account);
    SecureStorageStatus status = ClearKcStorageHavingInputKey(prefix, account);
    // Runs even when the keychain's clearing failed, so one failing store does not keep the other
    // from being cleared. The keychain's error wins: if both fail the caller sees that one, and
    // the file store's status shows only after a keychain success.
    const SecureStorageStatus fsStatus = fs.ClearUserStorageHavingInputKey(prefix, account);
    // Copies the file store still holds are answered once the keychain's are gone.
    return status == STORAGE_SUCCESS ? fsStatus : status;
}

namespace testhooks {
// An empty function removes the hook. A save that has already copied the old one may still run it
// after this returns.
void SetBetweenStoresHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(gHookMutex);
    gBetweenStoresHook = std::move(hook);
}
}  // namespace testhooks

}  // namespace orvex::zol::internal

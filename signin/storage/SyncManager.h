#pragma once
// Keeps the encrypted file store a mirror of the keychain while both are in use: one background
// thread ("RecurringSync") copies a posted key's item from the keychain when the keychain's copy is
// newer, or deletes the file-store copy when the keychain has none. Keys are posted after keychain
// writes, at start and on every recurring pass. Process-wide.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "signin/storage/SecureStorageStatus.h"

namespace orvex::zol::internal {

// The store folder's folder of per-service locks over an item's two copies.
inline constexpr char kFsSyncLockFolder[] = ".FsSyncLocks";

enum SyncAction : int32_t { SYNC_NOTHING = 0, SYNC_COPY = 1, SYNC_DELETE = 2 };

// Pass timing: a recurring pass every period plus a jitter drawn from [jitterMinMs, jitterMaxMs].
struct SyncTiming {
    std::chrono::nanoseconds period = std::chrono::seconds(900);
    int32_t jitterMinMs = 1;
    int32_t jitterMaxMs = 10000;
    std::function<std::chrono::steady_clock::time_point()> now;  // steady clock when empty
};

class SyncManager {
public:
    static SyncManager& GetInstance();
    ~SyncManager();
    SyncManager(const SyncManager&) = delete;
    SyncManager& operator=(const SyncManager&) = delete;

    // Starts the thread (when both switches are on), builds the key table and posts every key.
    void StartAndSyncAll();
    // True when a thread runs or was started.
    bool startThread();
    // Stops the thread and waits for it; a later start makes a new one.
    void stop();
    // Posts "User DT" and "User OS Info".
    void PostUserSyncTasks();
    // Posts the key; a non-empty service replaces the key's service name.
    void postSyncTask(const std::string& key, const std::string& service);
    bool IsThreadRunning();
    // True when the file-store copy of the key may be read (both copies compared again first).
    bool IsKeyInSync(const std::string& service, const std::string& key);
    // 1 file store, 2 keychain.
    void IncrementReadCount(int32_t kind);

    // Runs one key's sync (under the service's lock file) and returns its status; 14 when the lock
    // file is not taken.
    SecureStorageStatus SyncRunnable(const std::string& service, const std::string& key);
    SecureStorageStatus SyncCheck(const std::string& service, const std::string& key, SyncAction& action);
    // The lock file of the service under the file store's ".FsSyncLocks" folder (created when missing);
    // empty when the folder cannot be had or the name is not one path component.
    static std::string GetSyncLockFilePath(const std::string& service);

    // Waits until no key is pending or running; false on time-out.
    bool WaitUntilIdle(std::chrono::milliseconds timeout);
    // Records the read distribution event ("KC:<n>|FS:<m>", sub-type 481); done at process exit.
    void SubmitReadDistribution();
    uint32_t KeychainReads();
    uint32_t FileStoreReads();
    // The keys a full pass posts, in order.
    std::vector<std::string> KeyList();
    // Timing of later waits and passes.
    void SetTiming(SyncTiming timing);

private:
    SyncManager();
    friend struct SyncManagerAccess;

    void BuildSyncKeyTable();
    void PostAllSyncTasks(bool leaveAsleep);
    void RecurringSync();
    void SubmitSyncIngestEvent(const std::string& key, SecureStorageStatus status, int32_t operation,
                               const std::string& detail);
    bool SwitchesOn() const;
    std::chrono::steady_clock::time_point Now();

    std::random_device randomDevice_;
    std::mt19937 engine_;
    std::chrono::steady_clock::time_point nextPass_;
    std::mutex stateMutex_;
    std::mutex taskMutex_;
    std::map<std::string, bool> pending_;
    std::map<std::string, bool> inSync_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::atomic<bool> stopFlag_{false};
    std::atomic<bool> running_{false};
    std::map<std::string, std::string> keyTable_;
    std::vector<std::string> keyList_;
    uint32_t environment_ = 5;
    std::mutex counterMutex_;
    uint32_t keychainReads_ = 0;
    uint32_t fileStoreReads_ = 0;
    std::future<void> task_;
    bool syncing_ = false;  // a key's sync runs (task lock)
    SyncTiming timing_;     // task lock
};

namespace testhooks {
// Stops and drops the process-wide instance; the next GetInstance makes a fresh one.
void ResetSyncManager();
}  // namespace testhooks

}  // namespace orvex::zol::internal

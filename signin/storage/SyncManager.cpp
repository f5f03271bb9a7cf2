/*
 * Runs a background thread that brings the file store into line with the keychain, item by item
 * and in that one direction. Posting methods mark a key in pending_ and wake the thread;
 * RecurringSync clears the mark and calls SyncRunnable, which takes the service's lock file, asks
 * SyncCheck for an action and carries it out on the file store. Besides posts, a periodic pass
 * marks the whole key list again. stateMutex_ covers starting and stopping, taskMutex_ the tables,
 * marks and timing; where both are held, stateMutex_ is taken first. BuildSyncKeyTable has to run
 * before PostAllSyncTasks, which walks the list it fills.
 */
#include "signin/storage/SyncManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>

#include "signin/platform/FolderChain.h"
#include "signin/platform/ThreadWrapper.h"
#include "signin/platform/ZolFileUtils.h"
#include "signin/platform/ZolTelemetryPort.h"
#include "signin/storage/BinaryLock.h"
#include "signin/storage/DataStorage.h"
#include "signin/storage/DataStorageFs.h"
#include "signin/storage/StorageItemNames.h"
#include "signin/storage/StorageLog.h"

namespace orvex::zol::internal {
namespace {

constexpr char kComponent[] = "SyncManager";

#define SM_LOG(call) ZOL_STORAGE_LOG(kComponent, call)

// The mutex guards the pointer, not the manager's own state. Members are destroyed in reverse
// order, so the manager, and with it its thread, goes before the mutex.
struct InstanceHolder {
    std::mutex mutex;
    std::unique_ptr<SyncManager> instance;
};

InstanceHolder& Holder() {
    static InstanceHolder holder;  // destroyed at exit: the read distribution is reported, the thread stopped
    return holder;
}

long long MicrosSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() /
           1000;
}

// The file store's item time with its sub-second part: a keychain write in the same second as the
// last copy must still count as newer.
SecureStorageStatus FsModificationTimeMicros(const std::string& service, const std::string& key, uint64_t& time) {
    // Every failure after this first query returns the time it gave, with success: the finer stamp
    // is an improvement, not a requirement.
    DataStorageFs& fs = *DataStorageFs::GetInstance();
    SecureStorageStatus status = fs.GetItemModificationDate(service, key, time);
    if (status != STORAGE_SUCCESS) return status;
    const std::string path = fs.GetItemFilePath(service);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return status;
    const int dir = OpenFolderByPath(slash == 0 ? "/" : path.substr(0, slash));
    if (dir < 0) return status;
    struct stat st {};
    // A link is examined itself rather than followed, so it fails the regular file test below and
    // the coarser time stays.
    const int found = ::fstatat(dir, path.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW);
    ::close(dir);
    if (found == 0 && S_ISREG(st.st_mode)) {
        // Whole microseconds, the rest cut off: 10 s and 250,999 ns give 10,000,250.
        time = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000ULL + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000;
    }
    return status;
}

// Wider than the coarse clock's tick.
constexpr uint64_t kSameTickMicros = 50000;

// An absent item counts as a finished outcome, not a failure. SyncRunnable relies on this when it
// answers "not found" after a delete or when nothing had to be done.
bool IsDone(SecureStorageStatus status) {
    return status == STORAGE_SUCCESS || status == STORAGE_ERROR_DATA_NOT_FOUND;
}

}  // namespace

struct SyncManagerAccess {
    static SyncManager* Make() { return new SyncManager(); }
};

// Created on first use. The reference outlives the lock, so one obtained before ResetSyncManager
// must not be used after it.
SyncManager& SyncManager::GetInstance() {
    InstanceHolder& holder = Holder();
    std::lock_guard<std::mutex> lock(holder.mutex);
    if (!holder.instance) holder.instance.reset(SyncManagerAccess::Make());
    return *holder.instance;
}

// Members are initialised in declaration order, whatever is written here, so randomDevice_ has to
// be declared before engine_.
SyncManager::SyncManager() : engine_(randomDevice_()) {}

// The thread runs on this object's members, so it must have ended before they are destroyed;
// stop() waits for that.
SyncManager::~SyncManager() {
    SubmitReadDistribution();
    stop();
}

// While either switch is off, the posting methods return without marking anything, and such posts
// are not caught up later by themselves.
bool SyncManager::SwitchesOn() const {
    DataStorageFs& fs = *DataStorageFs::GetInstance();
    return fs.IsFeatureSupported() && fs.IsLegacyStorageSupported();
}

// Called with taskMutex_ held throughout, so a replacement clock must not call back into a method
// that locks it.
std::chrono::steady_clock::time_point SyncManager::Now() {
    return timing_.now ? timing_.now() : std::chrono::steady_clock::now();
}

void SyncManager::SetTiming(SyncTiming timing) {
    {
        std::lock_guard<std::mutex> lock(taskMutex_);
        // The jitter distribution needs 0 <= min <= max. A range of -5 to -10 becomes 0 to 0; 300
        // to 100 becomes 300 to 300.
        if (timing.jitterMinMs < 0) timing.jitterMinMs = 0;
        if (timing.jitterMaxMs < timing.jitterMinMs) timing.jitterMaxMs = timing.jitterMinMs;
        timing_ = std::move(timing);
        // Computed after the assignment, so both the clock and the period are the new ones. The
        // wake-up below makes a sleeping thread drop its old wait and work out another.
        nextPass_ = Now() + timing_.period;
    }
    wake_.notify_all();
}

// Returns true when a thread is running afterwards, including one that was there before. Posts
// nothing itself.
bool SyncManager::startThread() {
    DataStorageFs& fs = *DataStorageFs::GetInstance();
    if (!fs.IsFeatureSupported()) {
        SM_LOG(LogInfo("%s: Not starting thread as FS migration feature isn't supported", "startThread"));
        return false;
    }
    if (!fs.IsLegacyStorageSupported()) {
        SM_LOG(LogInfo("%s: Not starting thread as legacy storage isn't supported", "startThread"));
        return false;
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (task_.valid() && running_.load()) {
        SM_LOG(LogInfo("%s: Already running", "startThread"));
        return true;
    }
    // RecurringSync can end on its own when a switch goes off, leaving task_ valid but running_
    // false. Waiting here makes sure the old run has left the members before a second one starts.
    if (task_.valid()) task_.wait();  // a thread that ended by itself
    {
        std::lock_guard<std::mutex> taskLock(taskMutex_);
        stopFlag_.store(false);
    }
    // Set before the launch: a thread that ends at once stores false itself, and setting true
    // afterwards would overwrite that.
    running_.store(true);
    try {
        task_ = threading::ThreadWrapper::RunAsync([this] { RecurringSync(); }, "RecurringSync");
    } catch (...) {
        task_ = {};
    }
    if (task_.valid()) {
        SM_LOG(LogInfo("%s: Started", "startThread"));
        return true;
    }
    running_.store(false);
    SM_LOG(LogError("", "%s: Error starting thread", "startThread"));
    return false;
}

// The thread may start before the table is built; it finds no marks and sleeps until the post
// wakes it.
void SyncManager::StartAndSyncAll() {
    if (!startThread()) return;
    BuildSyncKeyTable();
    PostAllSyncTasks(false);
}

// Holds stateMutex_ until the thread has ended, so it must not be called from the sync thread,
// which would wait for itself. A sync under way is finished first. A second call finds no task and
// returns.
void SyncManager::stop() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!task_.valid()) return;
    SM_LOG(LogInfo("%s: Stopping...", "stop"));
    {
        // The thread tests the flag and goes to sleep under this mutex. Setting the flag outside
        // it could fall between the two, losing the wake-up and leaving stop() waiting for up to a
        // whole period.
        std::lock_guard<std::mutex> taskLock(taskMutex_);
        stopFlag_.store(true);
    }
    wake_.notify_all();
    task_.wait();
    task_ = {};
    running_.store(false);
    SM_LOG(LogInfo("%s: Stopped", "stop"));
}

bool SyncManager::IsThreadRunning() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return running_.load();
}

// Maps each account to its service. The principal and profile information services depend on the
// environment, so a rebuild replaces their entries; keyList_ fixes which keys the periodic pass
// covers.
void SyncManager::BuildSyncKeyTable() {
    uint32_t environment = CurrentStorageEnvironment();
    std::lock_guard<std::mutex> lock(taskMutex_);
    environment_ = environment;
    keyTable_[kPrincipalAccount] = PrincipalService(environment);
    keyTable_[kOsUserGuidAccount] = kOsUserGuidService;
    keyTable_[kProxyUsernameAccount] = kProxyUsernameService;
    keyTable_[kProxyPasswordAccount] = kProxyPasswordService;
    keyTable_[kProfileInfoAccount] = ProfileInfoService(environment);
    keyList_ = {kPrincipalAccount, kOsUserGuidAccount, kProxyUsernameAccount, kProxyPasswordAccount,
                kProfileInfoAccount};
}

// The sync thread itself passes true, being awake already. It must have released taskMutex_ first,
// as this method locks it.
void SyncManager::PostAllSyncTasks(bool leaveAsleep) {
    if (!SwitchesOn()) return;
    {
        std::lock_guard<std::mutex> lock(taskMutex_);
        for (const std::string& key : keyList_) {
            auto it = keyTable_.find(key);
            if (it == keyTable_.end() || it->second.empty()) continue;
            pending_[key] = true;
            // Cleared along with the mark, so IsKeyInSync answers false until the sync has run.
            inSync_[key] = false;
        }
    }
    if (!leaveAsleep) wake_.notify_one();
}

// Posts for one key collapse into a single run while its mark is set. An empty service keeps the
// one in the table, which is how PostUserSyncTasks calls it.
void SyncManager::postSyncTask(const std::string& key, const std::string& service) {
    if (!SwitchesOn()) return;
    {
        std::lock_guard<std::mutex> lock(taskMutex_);
        // Done before the pending test, so a post that is otherwise dropped still gives the
        // waiting run its newer service.
        if (!service.empty()) keyTable_[key] = service;
        bool& pending = pending_[key];
        if (pending) {
            SM_LOG(LogDebug("%s: Already there is a pending sync, not posting for key %s...", "postSyncTask",
                            key.c_str()));
            return;
        }
        pending = true;
        inSync_[key] = false;
    }
    wake_.notify_one();
    SM_LOG(LogDebug("%s: Posted a sync for key %s...", "postSyncTask", key.c_str()));
}

void SyncManager::PostUserSyncTasks() {
    if (!SwitchesOn()) return;
    postSyncTask(kPrincipalAccount, "");
    postSyncTask(kOsUserGuidAccount, "");
}

// The thread body. taskMutex_ is held except during a sync and while posting the periodic pass,
// and wait_for gives it up while sleeping.
void SyncManager::RecurringSync() {
    std::unique_lock<std::mutex> lock(taskMutex_);
    nextPass_ = Now() + timing_.period;
    while (!stopFlag_.load()) {
        auto now = Now();
        bool recurring = false;
        if (now >= nextPass_) {
            recurring = true;
            // Counted from now, not from the missed deadline, so passes do not pile up after a
            // delay: with a 60 s period, a pass due at 100 s but begun at 170 s puts the next at
            // 230 s.
            nextPass_ = now + timing_.period;
            lock.unlock();
            PostAllSyncTasks(true);
            lock.lock();
        }
        // Starts true so that at least one scan is made. Scans repeat because a key posted during
        // a sync may lie behind the iterator.
        bool anyPending = true;
        while (!stopFlag_.load() && anyPending) {
            anyPending = false;
            for (auto it = pending_.begin(); it != pending_.end(); ++it) {
                if (stopFlag_.load()) break;
                if (!it->second) continue;
                // Copies, because the tables may change once the mutex is released. The iterator
                // is kept across that gap, which relies on nobody erasing from pending_.
                const std::string key = it->first;
                const std::string service = keyTable_[key];
                // Cleared before the sync, not after: a post arriving meanwhile sets it again and
                // earns another run instead of being lost.
                it->second = false;
                // The mark is already gone while the work is still going on; this keeps
                // WaitUntilIdle from reporting idle too early.
                syncing_ = true;
                SM_LOG(LogInfo("%s: Executing the pending sync for key %s...", "RecurringSync", key.c_str()));
                lock.unlock();
                // Stays in place if SyncRunnable throws, so the key is not taken for synced.
                // Exceptions are caught here so that one bad item does not end the thread; a
                // failed key waits for the next post or pass.
                SecureStorageStatus status = STORAGE_ERROR_UNEXPECTED;
                try {
                    status = SyncRunnable(service, key);
                } catch (const std::exception& e) {
                    SM_LOG(LogError("", "%s: Sync of key %s failed: %s", "RecurringSync", key.c_str(), e.what()));
                } catch (...) {
                    SM_LOG(LogError("", "%s: Sync of key %s failed", "RecurringSync", key.c_str()));
                }
                lock.lock();
                syncing_ = false;
                // A new mark means the item was posted during this run, so the result may already
                // be out of date.
                if (IsDone(status) && !pending_[key]) inSync_[key] = true;
            }
            for (const auto& entry : pending_) anyPending = anyPending || entry.second;
        }
        idle_.notify_all();
        // The switches are re-read from the configuration after each periodic pass, not after
        // ordinary posts. Turning either off ends the thread, and a later startThread can bring it
        // back if both are on again.
        if (recurring) {
            DataStorageFs& fs = *DataStorageFs::GetInstance();
            fs.SetFsFlagsFromConfigFile();
            if (!fs.IsFeatureSupported()) {
                SM_LOG(LogInfo("%s: Stopping the thread as FeatureSupported is set to false, sync thread is no longer "
                               "required",
                               "RecurringSync"));
                stopFlag_.store(true);
            }
            if (!fs.IsLegacyStorageSupported()) {
                SM_LOG(LogInfo("%s: Stopping the thread as LegacyStorageSupported is set to false, sync thread is no "
                               "longer required",
                               "RecurringSync"));
                stopFlag_.store(true);
            }
        }
        auto left = nextPass_ - Now();
        if (left > std::chrono::nanoseconds::zero() && !stopFlag_.load()) {
            std::uniform_int_distribution<int32_t> jitter(timing_.jitterMinMs, timing_.jitterMaxMs);
            // Jitter lengthens the sleep without moving nextPass_: 60 s left and a draw of 200
            // give 60.2 s. The time left comes from the replaceable clock, but the sleep is in
            // real time.
            auto wait = left + std::chrono::milliseconds(jitter(engine_));
            bool posted = false;
            for (const auto& entry : pending_) posted = posted || entry.second;
            // A post, SetTiming, stop or a spurious wake-up ends this early; the loop then simply
            // tests everything again.
            if (!posted) wake_.wait_for(lock, wait);
        }
    }
    running_.store(false);
    idle_.notify_all();
}

std::vector<std::string> SyncManager::KeyList() {
    std::lock_guard<std::mutex> lock(taskMutex_);
    return keyList_;
}

// Returns false when the timeout passes with work left. With no thread running, marked keys stay
// marked and the full timeout is spent.
bool SyncManager::WaitUntilIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(taskMutex_);
    return idle_.wait_for(lock, timeout, [this] {
        if (syncing_) return false;
        for (const auto& entry : pending_)
            if (entry.second) return false;
        return true;
    });
}

// Chooses the action without changing either store. Item in both: copy if the keychain's is newer;
// in the keychain alone: copy; in the file store alone: delete; in neither: nothing. An error
// leaves the action at SYNC_NOTHING.
SecureStorageStatus SyncManager::SyncCheck(const std::string& service, const std::string& key, SyncAction& action) {
    auto start = std::chrono::steady_clock::now();
    action = SYNC_NOTHING;
    SecureStorageStatus status = STORAGE_ERROR_NOT_AVAILABLE;
    // Captures by reference, so it logs and returns the status and action as they stand when it is
    // called.
    auto report = [&]() {
        SM_LOG(LogDebug("%s: returnStatus: %d, syncAction: %d", "SyncCheck", static_cast<int>(status),
                        static_cast<int>(action)));
        SM_LOG(LogDebug("%s: Time taken for pKey %s for sync: %lld microseconds", "SyncCheck", key.c_str(),
                        MicrosSince(start)));
        SubmitSyncIngestEvent(key, status, 7, "");
        return status;
    };
    std::unique_ptr<DataStorage> storage = DataStorage::Create(0, 0, 0);
    uint64_t keychainTime = 0;
    SecureStorageStatus keychainStatus =
        storage ? storage->GetItemModificationDate(service, key, keychainTime) : STORAGE_ERROR_NOT_AVAILABLE;
    // An unreadable keychain must not pass for an empty one: that would choose SYNC_DELETE and
    // drop a file item whose original may still exist.
    if (!IsDone(keychainStatus)) {
        SM_LOG(LogError("", "%s: Error getting last modified timestamp from KC: key: %s; statusKeychain: %d;",
                        "SyncCheck", key.c_str(), static_cast<int>(keychainStatus)));
        status = keychainStatus;
        return report();
    }
    uint64_t fsTime = 0;
    SecureStorageStatus fsStatus = FsModificationTimeMicros(service, key, fsTime);
    if (!IsDone(fsStatus)) {
        SM_LOG(LogError("", "%s: Error getting last modified timestamp from FS: key: %s; statusFs: %d;", "SyncCheck",
                        key.c_str(), static_cast<int>(fsStatus)));
        status = fsStatus;
        return report();
    }
    status = STORAGE_SUCCESS;
    if (keychainStatus == STORAGE_SUCCESS && fsStatus == STORAGE_SUCCESS) {
        action = static_cast<int64_t>(fsTime) < static_cast<int64_t>(keychainTime) ? SYNC_COPY : SYNC_NOTHING;
        const uint64_t apart = fsTime > keychainTime ? fsTime - keychainTime : keychainTime - fsTime;
        // File at 5,030,000 and keychain at 5,000,000: the times alone say nothing to do, but
        // 30,000 apart is under the limit, so differing contents turn it into a copy. Equal or
        // unreadable contents leave the choice made from the times. A gap of exactly 50,000 is
        // settled by the times.
        if (apart < kSameTickMicros) {
            // File times may come from a finer clock than the keychain's coarse stamps, so times this
            // close cannot order a write and the last copy: the contents decide.
            std::string keychainData, fsData;
            if (storage->GetFromStorage(kUserDomain, service, key, keychainData, nullptr, kKeychainStore) ==
                    STORAGE_SUCCESS &&
                DataStorageFs::GetInstance()->GetItemFromFsStorage(service, key, fsData, nullptr) == STORAGE_SUCCESS &&
                keychainData != fsData)
                action = SYNC_COPY;
        }
    } else if (keychainStatus == STORAGE_SUCCESS) {
        action = SYNC_COPY;
    } else if (fsStatus == STORAGE_SUCCESS) {
        action = SYNC_DELETE;
    }
    return report();
}

// Creates the lock folder if it can and returns the service's lock path, or an empty string on any
// failure. SyncRunnable uses the result just as a yes or no.
std::string SyncManager::GetSyncLockFilePath(const std::string& service) {
    std::string folder = DataStorageFs::GetInstance()->GetFsStorageFolderLocation();
    if (folder.empty() || !ZolFileUtils::AppendPathComponent(folder, kFsSyncLockFolder)) return "";
    // Made below the store folder held by the walk, never through a link.
    const int made = DataStorageFs::GetInstance()->OpenStoreSubfolder(kFsSyncLockFolder);
    if (made < 0) return "";
    ::close(made);
    // The service becomes a file name in the lock folder, so it must be a single plain component:
    // "a/b" or ".." would name something outside it.
    if (service.empty() || service == "." || service == ".." || service.find('/') != std::string::npos) return "";
    // Read as unsigned, so bytes of non-ASCII text pass: 0xC3 is 195 here, but would be negative
    // as a signed char and be refused as a control character.
    for (unsigned char c : service)
        if (c < 0x20) return "";
    if (!ZolFileUtils::AppendPathComponent(folder, service)) return "";
    return folder;
}

// Must be called without taskMutex_, which the delete branch locks. Check and action happen under
// one hold of the lock file, so another holder of it cannot slip in between. Success means a copy
// was made or its source had vanished; "not found" means a delete or nothing to do.
SecureStorageStatus SyncManager::SyncRunnable(const std::string& service, const std::string& key) {
    auto start = std::chrono::steady_clock::now();
    SecureStorageStatus status = STORAGE_ERROR_NOT_AVAILABLE;
    std::string detail;
    SyncAction action = SYNC_NOTHING;
    BinaryLock lock;
    // The lock file is reached through the lock folder's descriptor, never through a link.
    const int lockFolder =
        GetSyncLockFilePath(service).empty() ? -1 : DataStorageFs::GetInstance()->OpenStoreSubfolder(kFsSyncLockFolder);
    bool locked = lockFolder >= 0 && lock.createAt(lockFolder, service);
    if (lockFolder >= 0) ::close(lockFolder);
    if (!locked) {
        // Also the answer when the service name is unusable or the lock folder cannot be opened,
        // not just when the lock is busy.
        status = STORAGE_ERROR_LOCK_TIMEOUT;
    } else {
        status = SyncCheck(service, key, action);
        if (status != STORAGE_SUCCESS) {
            detail = "Sync check failed;";
        } else {
            detail = "lSyncAction:" + std::to_string(static_cast<int>(action)) + ";";
            std::unique_ptr<DataStorage> storage = DataStorage::Create(0, 0, 0);
            if (!storage) {
                detail += "DataStorage object is null;";
                status = STORAGE_ERROR_NOT_AVAILABLE;
            } else if (action == SYNC_NOTHING) {
                status = STORAGE_ERROR_DATA_NOT_FOUND;
            } else if (action == SYNC_COPY) {
                std::string data;
                status = storage->GetFromStorage(kUserDomain, service, key, data, nullptr, kKeychainStore);
                if (status == STORAGE_ERROR_DATA_NOT_FOUND) {
                    SM_LOG(LogDebug("%s: Action is COPY but entry not found in KC, might be KC entry deleted inbetween "
                                    "sync check and copying",
                                    "SyncRunnable"));
                    // The file copy is left as it is; the next check finds the item in the file
                    // store alone and chooses the delete.
                    status = STORAGE_SUCCESS;
                } else if (status != STORAGE_SUCCESS) {
                    SM_LOG(LogError("", "%s: Error reading from KC: key: %s; statusKeychain: %d;", "SyncRunnable",
                                    key.c_str(), static_cast<int>(status)));
                    detail += "Read from KC failed;";
                } else {
                    status = storage->SaveToStorage(kUserDomain, service, key, data, nullptr, kFileStore, true);
                    SM_LOG(LogDebug("%s: Copy from KC to FS during sync: status: %d", "SyncRunnable",
                                    static_cast<int>(status)));
                    if (status != STORAGE_SUCCESS) detail += "Write to FS failed;";
                }
            } else {
                status = storage->DeleteFromStorage(kUserDomain, service, key, true, kFileStore);
                if (!IsDone(status)) detail += "Delete from FS failed;";
                // Removing the principal takes the OS user GUID's file entry with it. This happens
                // only when a principal entry was really deleted, and its own result does not
                // affect the status.
                if (key == kPrincipalAccount && status == STORAGE_SUCCESS) {
                    std::string osService;
                    {
                        std::lock_guard<std::mutex> taskLock(taskMutex_);
                        auto it = keyTable_.find(kOsUserGuidAccount);
                        // The table may not have been built yet, hence the fallback to the fixed
                        // service name.
                        osService = it != keyTable_.end() ? it->second : kOsUserGuidService;
                    }
                    DataStorageFs::GetInstance()->DeleteItemFromFsStorage(osService, kOsUserGuidAccount, true);
                }
                SM_LOG(LogInfo("%s: Delete FS entry during sync: status: %d", "SyncRunnable", static_cast<int>(status)));
                if (status == STORAGE_SUCCESS) status = STORAGE_ERROR_DATA_NOT_FOUND;
            }
        }
    }
    if (locked) lock.Release();
    SM_LOG(LogInfo("%s: returnStatus: %d, lSyncAction: %d", "SyncRunnable", static_cast<int>(status),
                   static_cast<int>(action)));
    SubmitSyncIngestEvent(key, status, 8, detail);
    SM_LOG(LogDebug("%s: Time taken for pKey %s for sync: %lld microseconds", "SyncRunnable", key.c_str(),
                    MicrosSince(start)));
    return status;
}

// Finished outcomes send nothing. A failure gives the status text, then "|" and any detail, such
// as "Sync check failed;". A failed check inside SyncRunnable is therefore submitted twice, once
// by each method.
void SyncManager::SubmitSyncIngestEvent(const std::string& key, SecureStorageStatus status, int32_t operation,
                                        const std::string& detail) {
    if (IsDone(status)) return;
    std::string message = SecureStorageStatusToString(status);
    if (!detail.empty()) message += "|" + detail;
    telemetry_port::SubmitZolStorageIngestEventForItem(key, operation, "-1", true, message, ZolStorageEventDetails(kFileStore), false);
}

// The remembered flag can only rule a key out; a true flag is confirmed by a fresh check of both
// stores, since either may have changed since the last sync. A mismatch clears the flag but posts
// no sync. taskMutex_ is held throughout, so posts and the thread wait, and SyncCheck must not
// lock it.
bool SyncManager::IsKeyInSync(const std::string& service, const std::string& key) {
    std::lock_guard<std::mutex> lock(taskMutex_);
    auto it = inSync_.find(key);
    if (it == inSync_.end() || !it->second) return false;
    SyncAction action = SYNC_NOTHING;
    if (SyncCheck(service, key, action) == STORAGE_SUCCESS && action == SYNC_NOTHING) return true;
    it->second = false;
    return false;
}

// Kinds other than the two stores are ignored.
void SyncManager::IncrementReadCount(int32_t kind) {
    std::lock_guard<std::mutex> lock(counterMutex_);
    if (kind == kFileStore) ++fileStoreReads_;
    if (kind == kKeychainStore) ++keychainReads_;
}

uint32_t SyncManager::KeychainReads() {
    std::lock_guard<std::mutex> lock(counterMutex_);
    return keychainReads_;
}

uint32_t SyncManager::FileStoreReads() {
    std::lock_guard<std::mutex> lock(counterMutex_);
    return fileStoreReads_;
}

// Three keychain and twelve file reads give "KC:3|FS:12". Each count is read under its own lock,
// so reads going on meanwhile may fall between them. The counters are not reset.
void SyncManager::SubmitReadDistribution() {
    std::string message = "KC:" + std::to_string(KeychainReads()) + "|" + "FS:" + std::to_string(FileStoreReads());
    telemetry_port::SubmitZolStorageIngestEvent(481, 0, "-1", message, 0, ZolStorageEventDetails(kFileStore), true);
}

namespace testhooks {
void ResetSyncManager() {
    std::unique_ptr<SyncManager> old;
    {
        InstanceHolder& holder = Holder();
        std::lock_guard<std::mutex> lock(holder.mutex);
        // Taken out under the lock but stopped outside it, so a caller of GetInstance is not held
        // up until the thread ends; it gets a new manager instead. The old one is destroyed on
        // return, when its destructor submits the read counts.
        old = std::move(holder.instance);
    }
    if (old) old->stop();
}
}  // namespace testhooks

}  // namespace orvex::zol::internal

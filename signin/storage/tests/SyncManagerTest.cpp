/*
 * These tests drive the thread that keeps the file store a copy of the keychain. A test usually
 * starts the thread, changes the keychain or the store, posts a key and waits until the manager is
 * idle before it looks at the result; others call SyncRunnable directly on the test's own thread.
 * When a key is in sync, DataStorage reads it from the file store, so several tests also check
 * which store answered. Recurring passes follow a clock owned by the fixture, and real time is
 * used only for guards against hanging.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "signin/storage/StorageItemNames.h"
#include "testing/support/LockHolder.h"
#include "signin/storage/tests/StorageTestSupport.h"

namespace orvex::zol::internal {
namespace {

using namespace std::chrono_literals;
using testsupport::kc::KeychainCall;

class SyncManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Fetched here and not earlier, because the constructor of scope_ has just reset the
        // manager.
        sync_ = &SyncManager::GetInstance();
        // Passes keep the test's clock, which moves only when the test says: a recurring pass never
        // comes in the middle of a test that does not ask for one, however slow the machine.
        SyncTiming timing;
        timing.period = kPeriod;
        // Equal bounds leave nothing to chance: the jitter is 1 ms every time.
        timing.jitterMinMs = timing.jitterMaxMs = 1;
        // The lambda holds its own share of the clock, because the manager may call it after the
        // fixture's pointer has gone.
        timing.now = [clock = clock_] { return std::chrono::steady_clock::time_point(clock->load()); };
        sync_->SetTiming(timing);
    }
    // The clock moved past the next recurring pass (the thread looks at it every period).
    void PassTheNextPass() { clock_->store(clock_->load() + 2 * kPeriod); }
    // The assertions here end only this helper, not the calling test, as is usual for fatal
    // assertions in GoogleTest.
    void StartAndWait() {
        sync_->StartAndSyncAll();
        ASSERT_TRUE(sync_->IsThreadRunning());
        ASSERT_TRUE(sync_->WaitUntilIdle(kHang));
    }
    // Polls for a condition the thread brings about; gives up after the hang guard.
    template <typename Condition>
    bool Eventually(Condition condition) {
        // Uses the real clock: the test's clock stands still, so a deadline on it would never
        // come.
        auto deadline = std::chrono::steady_clock::now() + kHang;
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(5ms);
        }
        // One last look, for a condition that came true during the final sleep.
        return condition();
    }
    // Writes the keychain item alone, through the keychain-level save, so that a test can set up a
    // difference between the stores and then start the comparison itself.
    SecureStorageStatus KcSave(const std::string& service, const std::string& account, const std::string& value) {
        return DataStorage::Create(0, 0, 0)->SaveItemToKcStorage(kUserDomain, service, account, value, nullptr, false);
    }

    // Hang guard only.
    static constexpr std::chrono::milliseconds kHang = 60s;
    static constexpr std::chrono::milliseconds kPeriod = 100ms;
    testsupport::StorageScope scope_{true, true};
    // Atomic because the test moves the clock while the thread reads it. Members are destroyed in
    // reverse order, so this pointer goes before scope_ resets the manager; shared ownership keeps
    // the value alive until then.
    std::shared_ptr<std::atomic<std::chrono::steady_clock::duration>> clock_ =
        std::make_shared<std::atomic<std::chrono::steady_clock::duration>>(std::chrono::steady_clock::duration::zero());
    SyncManager* sync_ = nullptr;
};

TEST_F(SyncManagerTest, EitherSwitchOffStartsNothingAndPostsNothing) {
    // Each round turns off just one of the switches, which shows that both are needed.
    for (auto [feature, legacy] : {std::pair{false, true}, std::pair{true, false}}) {
        scope_.fs->SetFeatureSupported(feature);
        scope_.fs->SetLegacyStorageSupported(legacy);
        EXPECT_FALSE(sync_->startThread());
        sync_->StartAndSyncAll();
        EXPECT_FALSE(sync_->IsThreadRunning());
        sync_->postSyncTask("User DT", "svc");
        // A zero wait gives no time for work to drain, so true means that the post above queued
        // nothing.
        EXPECT_TRUE(sync_->WaitUntilIdle(0ms));  // nothing pending
    }
}

TEST_F(SyncManagerTest, PostedKeychainWriteIsCopiedToTheStore) {
    // The first pass is over before the save, so the copy checked below comes from the task that
    // Save posts.
    StartAndWait();
    auto storage = DataStorage::Create(0, 0, 0);
    ASSERT_EQ(storage->Save(kProxyUsernameService, kProxyUsernameAccount, "alice", nullptr, {}), STORAGE_SUCCESS);
    ASSERT_TRUE(sync_->WaitUntilIdle(kHang));
    std::string data;
    EXPECT_TRUE(scope_.FsHas(kProxyUsernameService, kProxyUsernameAccount, &data));
    EXPECT_EQ(data, "alice");
    EXPECT_TRUE(scope_.EventsOf(482).empty());  // the thread wrote it
    // An update in the same second as the copy is still newer than the copy.
    ASSERT_EQ(storage->Save(kProxyUsernameService, kProxyUsernameAccount, "bob", nullptr, {}), STORAGE_SUCCESS);
    ASSERT_TRUE(sync_->WaitUntilIdle(kHang));
    EXPECT_TRUE(scope_.FsHas(kProxyUsernameService, kProxyUsernameAccount, &data));
    EXPECT_EQ(data, "bob");
    // Reads are now served by the store.
    EXPECT_TRUE(sync_->IsKeyInSync(kProxyUsernameService, kProxyUsernameAccount));
    std::string read;
    EXPECT_EQ(storage->Get(kProxyUsernameService, kProxyUsernameAccount, read, nullptr, {}), STORAGE_SUCCESS);
    EXPECT_EQ(read, "bob");
    // Only reads through DataStorage count. The two FsHas calls above went straight to the store,
    // which leaves the single Get.
    EXPECT_EQ(sync_->FileStoreReads(), 1u);
}

TEST_F(SyncManagerTest, KeychainItemNewerThanItsCopyIsCopiedByTheNextPost) {
    StartAndWait();
    // The order matters: the store's copy is written first, so the keychain item is the later of
    // the two and has to win.
    ASSERT_EQ(scope_.fs->SaveItemToFsStorage(kOsUserGuidService, kOsUserGuidAccount, "old", nullptr), STORAGE_SUCCESS);
    ASSERT_EQ(KcSave(kOsUserGuidService, kOsUserGuidAccount, "new"), STORAGE_SUCCESS);
    // The service may be left empty for this account; the item under kOsUserGuidService is updated
    // all the same.
    sync_->postSyncTask(kOsUserGuidAccount, "");
    ASSERT_TRUE(sync_->WaitUntilIdle(kHang));
    std::string data;
    EXPECT_TRUE(scope_.FsHas(kOsUserGuidService, kOsUserGuidAccount, &data));
    EXPECT_EQ(data, "new");
}

TEST_F(SyncManagerTest, EqualCopiesNeedNothingAndCountAsInSync) {
    StartAndWait();
    ASSERT_EQ(KcSave("svc", "key", "v"), STORAGE_SUCCESS);
    ASSERT_EQ(scope_.fs->SaveItemToFsStorage("svc", "key", "v", nullptr), STORAGE_SUCCESS);
    // Not found here means that there was nothing to copy, although both stores hold the item.
    EXPECT_EQ(sync_->SyncRunnable("svc", "key"), STORAGE_ERROR_DATA_NOT_FOUND);
    // Starts as SYNC_COPY, so SYNC_NOTHING below must have been written by the check.
    SyncAction action = SYNC_COPY;
    EXPECT_EQ(sync_->SyncCheck("svc", "key", action), STORAGE_SUCCESS);
    EXPECT_EQ(action, SYNC_NOTHING);
    sync_->postSyncTask("key", "svc");
    ASSERT_TRUE(sync_->WaitUntilIdle(kHang));
    EXPECT_TRUE(sync_->IsKeyInSync("svc", "key"));
    // Both missing: nothing to do, 8 as well.
    EXPECT_EQ(sync_->SyncRunnable("svc", "none"), STORAGE_ERROR_DATA_NOT_FOUND);
}

TEST_F(SyncManagerTest, KeychainItemGoneTakesItsCopyAndThePrincipalTakesTheOsUserItem) {
    StartAndWait();
    const std::string principalService = PrincipalService(5);
    // The three items are put into the store only. With no keychain item behind them they look
    // like copies whose originals were deleted.
    ASSERT_EQ(scope_.fs->SaveItemToFsStorage(principalService, kPrincipalAccount, "dt", nullptr), STORAGE_SUCCESS);
    ASSERT_EQ(scope_.fs->SaveItemToFsStorage(kOsUserGuidService, kOsUserGuidAccount, "guid", nullptr), STORAGE_SUCCESS);
    ASSERT_EQ(scope_.fs->SaveItemToFsStorage(kProxyPasswordService, kProxyPasswordAccount, "pw", nullptr),
              STORAGE_SUCCESS);
    // Covers the principal and, with it, the OS user item, so neither has to be posted by name.
    // The proxy password is unrelated and is posted separately.
    sync_->PostUserSyncTasks();
    sync_->postSyncTask(kProxyPasswordAccount, "");
    ASSERT_TRUE(sync_->WaitUntilIdle(kHang));
    EXPECT_FALSE(scope_.FsHas(principalService, kPrincipalAccount));
    EXPECT_FALSE(scope_.FsHas(kOsUserGuidService, kOsUserGuidAccount));
    EXPECT_FALSE(scope_.FsHas(kProxyPasswordService, kProxyPasswordAccount));
    EXPECT_TRUE(scope_.EventsOf(474).empty());  // 8 is success: no sync event
}

TEST_F(SyncManagerTest, PendingKeysRunInByteOrder) {
    // Every keychain time read fails, so each key's check reports its own event, in walk order.
    scope_.fake->Script(KeychainCall::CopyMatching, {{testsupport::kc::errSecAuthFailed, {}},
                                                     {testsupport::kc::errSecAuthFailed, {}},
                                                     {testsupport::kc::errSecAuthFailed, {}},
                                                     {testsupport::kc::errSecAuthFailed, {}},
                                                     {testsupport::kc::errSecAuthFailed, {}}});
    StartAndWait();
    std::vector<int32_t> checks;
    for (const auto& event : RecordedStorageEvents())
        if (event.subType >= 467 && event.subType <= 473) checks.push_back(event.subType);
    // "Password", "User DT", "User OS Info", "User Profile", "Username".
    EXPECT_EQ(checks, (std::vector<int32_t>{469, 467, 473, 472, 468}));
    // The key list has an order of its own, which differs from the order in which the pending keys
    // were walked.
    EXPECT_EQ(sync_->KeyList(), (std::vector<std::string>{"User DT", "User OS Info", "Username", "Password",
                                                          "User Profile"}));
}

TEST_F(SyncManagerTest, AnExceptionInOneKeyIsLoggedAndTheThreadGoesOn) {
    // Saved before the script is set, so the scripted exception is left for the synchronisation
    // pass.
    ASSERT_EQ(KcSave(kProxyUsernameService, kProxyUsernameAccount, "alice"), STORAGE_SUCCESS);
    scope_.fake->Script(KeychainCall::CopyMatching, {{0, {}, true}});  // the first key's check throws
    StartAndWait();
    EXPECT_TRUE(sync_->IsThreadRunning());
    // "Username" is the last of the five keys in walk order and the exception hits the first, so
    // this copy shows that the pass went on to its end.
    EXPECT_TRUE(scope_.FsHas(kProxyUsernameService, kProxyUsernameAccount));
}

TEST_F(SyncManagerTest, SyncRunsUnderTheServiceLockFile) {
    std::string path = SyncManager::GetSyncLockFilePath("svc");
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path, scope_.fs->GetFsStorageFolderLocation() + "/.FsSyncLocks/svc");
    // A service name with a slash gets no lock path; the empty string is the sign of that.
    EXPECT_EQ(SyncManager::GetSyncLockFilePath("a/b"), "");
    lumaris::testing::WriteFile(path, "");
    lumaris::testing::LockHolder holder("folder:" + path);
    // If the lock were not really held, the timeout expected below would prove nothing.
    ASSERT_TRUE(holder.Held());
    ASSERT_EQ(KcSave("svc", "key", "v"), STORAGE_SUCCESS);
    // The thread was never started; this call runs on the test's thread. It gives up when it
    // cannot get the lock, and nothing is copied.
    EXPECT_EQ(sync_->SyncRunnable("svc", "key"), STORAGE_ERROR_LOCK_TIMEOUT);
    EXPECT_FALSE(scope_.FsHas("svc", "key"));
    // Ending the holder releases the lock, and the same call then succeeds.
    holder.Kill();
    EXPECT_EQ(sync_->SyncRunnable("svc", "key"), STORAGE_SUCCESS);
    EXPECT_TRUE(scope_.FsHas("svc", "key"));
}

TEST_F(SyncManagerTest, RecurringPassRereadsTheFlagsAndStopsWhenASwitchIsOff) {
    StartAndWait();
    scope_.fs->ProcessFsFlags(R"({"MAC_FS_OVERRIDE":"1x35x0x19"})");
    // Moves the clock by 2 x 100 ms, which is beyond the period and the 1 ms jitter together.
    PassTheNextPass();
    // Polled because the thread ends by itself on that pass; the test never calls stop().
    EXPECT_TRUE(Eventually([&] { return !sync_->IsThreadRunning(); }));
    EXPECT_FALSE(scope_.fs->IsFeatureSupported());
}

TEST_F(SyncManagerTest, StopThenStartRunsANewThreadWithoutDuplicatingKeys) {
    StartAndWait();
    sync_->stop();
    EXPECT_FALSE(sync_->IsThreadRunning());
    StartAndWait();
    StartAndWait();  // already running
    // Three starts in all still leave the same five keys that a single start adds.
    EXPECT_EQ(sync_->KeyList().size(), 5u);
    auto storage = DataStorage::Create(0, 0, 0);
    // A key outside the initial five, so its copy shows that the new thread takes posted tasks.
    ASSERT_EQ(storage->Save("svc", "key", "v", nullptr, {}), STORAGE_SUCCESS);
    ASSERT_TRUE(sync_->WaitUntilIdle(kHang));
    EXPECT_TRUE(scope_.FsHas("svc", "key"));
    EXPECT_TRUE(scope_.EventsOf(482).empty());
}

TEST_F(SyncManagerTest, StopOnAManagerThatNeverStartedDoesNothing) {
    sync_->stop();
    EXPECT_FALSE(sync_->IsThreadRunning());
}

TEST_F(SyncManagerTest, StoreReadFailureOfAKeyInSyncFallsBackToTheKeychain) {
    StartAndWait();
    auto storage = DataStorage::Create(0, 0, 0);
    ASSERT_EQ(storage->Save("svc", "acct", "value", nullptr, {}), STORAGE_SUCCESS);
    ASSERT_TRUE(sync_->WaitUntilIdle(kHang));
    // A key not in sync would be read from the keychain straight away, and the fallback would not
    // be tested.
    ASSERT_TRUE(sync_->IsKeyInSync("svc", "acct"));
    // Written to disk behind the manager's back, so the key still counts as in sync while its
    // entry can no longer be read.
    lumaris::testing::WriteFile(scope_.fs->GetItemFilePath("svc"), "damaged, not an entry");
    ClearRecordedStorageEvents();
    std::string data;
    EXPECT_EQ(storage->Get("svc", "acct", data, nullptr, {}), STORAGE_SUCCESS);
    EXPECT_EQ(data, "value");
    auto fallback = scope_.EventsOf(465);
    ASSERT_EQ(fallback.size(), 1u);
    // rfind with position 0 can match only at the start, so this checks the prefix of the
    // description.
    EXPECT_EQ(fallback[0].errorDescription.rfind("SecureStorageStatus:", 0), 0u);
    EXPECT_NE(fallback[0].errorDescription.find("|pKey:acct"), std::string::npos);
}

TEST_F(SyncManagerTest, StoreAnsweringNotFoundForAKeyInSyncStaysNotFound) {
    StartAndWait();
    auto storage = DataStorage::Create(0, 0, 0);
    ASSERT_EQ(storage->Save("svc", "acct", "value", nullptr, {}), STORAGE_SUCCESS);
    ASSERT_TRUE(sync_->WaitUntilIdle(kHang));
    ASSERT_TRUE(sync_->IsKeyInSync("svc", "acct"));
    // Unlike damaged content, an empty file is a valid store without items, so the read gives a
    // plain not found.
    lumaris::testing::WriteFile(scope_.fs->GetItemFilePath("svc"), "");  // the store holds no item now
    ClearRecordedStorageEvents();
    std::string data = "untouched";
    // The keychain still holds "value", but not found from the store is final for a key in sync:
    // no fallback, no event, and the caller's data is not touched.
    EXPECT_EQ(storage->Get("svc", "acct", data, nullptr, {}), STORAGE_ERROR_DATA_NOT_FOUND);
    EXPECT_EQ(data, "untouched");
    EXPECT_TRUE(scope_.EventsOf(465).empty());
}

TEST_F(SyncManagerTest, ReadDistributionEventCountsReadsPerStore) {
    sync_->IncrementReadCount(2);
    sync_->IncrementReadCount(2);
    sync_->IncrementReadCount(1);
    // 3 belongs to neither store. The calls with 2 make KC:2, the one with 1 makes FS:1, and this
    // one appears nowhere.
    sync_->IncrementReadCount(3);
    ClearRecordedStorageEvents();
    sync_->SubmitReadDistribution();
    auto events = scope_.EventsOf(481);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].errorDescription, "KC:2|FS:1");
    EXPECT_EQ(events[0].status, 0);
    EXPECT_TRUE(events[0].special);
}

}  // namespace
}  // namespace orvex::zol::internal

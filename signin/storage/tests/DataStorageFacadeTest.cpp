/*
 * Drives DataStorage over a fake keychain, a file store and a recording helper route, and checks
 * which of them each operation reaches and which status comes back. The storage tests first build
 * a StorageScope, whose two flags switch the file store and the keychain on, and then set the
 * routing or seed data before they exercise the storage. Results are read past the facade: from
 * the raw keychain, the file store, the route's call list, logged events and the read counters of
 * SyncManager. The route in force, the server mask and the between-stores hook are reached through
 * globals, so a test that changes them affects later DataStorage calls too.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "signin/storage/BinaryLock.h"
#include "signin/storage/tests/StorageTestSupport.h"
#include "testing/support/Wait.h"

namespace orvex::zol::internal {
namespace {

using testsupport::kc::KeychainCall;
using testsupport::StorageScope;

// Pins the text form, a fixed prefix and the decimal status, and with it the numeric values 0 and
// 8.
TEST(SecureStorageStatusTextTest, StatusText) {
    EXPECT_EQ(SecureStorageStatusToString(STORAGE_SUCCESS), "SecureStorageStatus:0");
    EXPECT_EQ(SecureStorageStatusToString(STORAGE_ERROR_DATA_NOT_FOUND), "SecureStorageStatus:8");
}

// Keychain only (file store off): which operations the route file and the server mask send to the helper.
TEST(DataStorageRoutingTest, RouteFileThenServerMask) {
    struct Case {
        bool routeFile;
        uint32_t mask;
        bool saveRouted, getRouted, deleteRouted;
    };
    // In the mask, 1 routes saves, 2 routes gets and 4 routes deletes, so 7 routes all three. The
    // route file alone routes everything, and a narrower mask beside it takes nothing away: the
    // last case has mask 2 and still routes saves and deletes.
    const Case cases[] = {
        {false, 0, false, false, false}, {true, 0, true, true, true},    {false, 2, false, true, false},
        {false, 1, true, false, false},  {false, 4, false, false, true}, {false, 7, true, true, true},
        {true, 2, true, true, true},
    };
    for (const Case& c : cases) {
        StorageScope scope(false, true);
        if (c.routeFile) scope.WriteRouteFile();
        ServerConfiguredControlProfile::GetInstance().SetKeychainRouteToZOLU(c.mask);
        auto storage = DataStorage::Create(0, 0, 0);
        std::string data;
        SCOPED_TRACE(testing::Message() << "file " << c.routeFile << " mask " << c.mask);
        EXPECT_EQ(storage->Save("svc", "acct", "value", nullptr, {}), STORAGE_SUCCESS);
        // A routed save leaves the keychain without the item, so a get that is not routed finds
        // nothing. With mask 1 the save goes to the helper and the get answers
        // STORAGE_ERROR_DATA_NOT_FOUND; with mask 2 the value is in the keychain, yet the get
        // returns the helper's answer.
        EXPECT_EQ(storage->Get("svc", "acct", data, nullptr, {}), c.getRouted || !c.saveRouted ? STORAGE_SUCCESS
                                                                                                 : STORAGE_ERROR_DATA_NOT_FOUND);
        EXPECT_EQ(data, c.getRouted ? "from helper" : (c.saveRouted ? "" : "value"));
        // Same reasoning as for the get: a delete that stays with the keychain succeeds only if
        // the save went there too. With mask 4 the helper answers the delete.
        EXPECT_EQ(storage->Delete("svc", "acct", true),
                  c.deleteRouted || !c.saveRouted ? STORAGE_SUCCESS : STORAGE_ERROR_DATA_NOT_FOUND);
        std::vector<std::string> expected;
        if (c.saveRouted) expected.push_back("save svc/acct");
        if (c.getRouted) expected.push_back("get svc/acct");
        if (c.deleteRouted) expected.push_back("delete svc/acct");
        EXPECT_EQ(scope.route->Calls(), expected);
        // A direct save of a new item creates it exactly once; a routed save that the helper
        // accepts must not touch the keychain as well.
        EXPECT_EQ(scope.fake->Calls(KeychainCall::Create), c.saveRouted ? 0 : 1);
    }
}

// Only saves fall back. The refused save ends in the keychain and reports success, while the get
// that follows passes on the helper's refusal although the keychain now holds the value.
TEST(DataStorageRoutingTest, RoutedSaveRefusedByTheHelperIsWrittenToTheKeychain) {
    StorageScope scope(false, true);
    ServerConfiguredControlProfile::GetInstance().SetKeychainRouteToZOLU(1 | 2);
    scope.route->answer = STORAGE_ERROR_ACCESS_DENIED;
    auto storage = DataStorage::Create(0, 0, 0);
    EXPECT_EQ(storage->Save("svc", "acct", "value", nullptr, {}), STORAGE_SUCCESS);
    testsupport::kc::Match match;
    ASSERT_TRUE(scope.Raw("svc", "acct", match));
    EXPECT_EQ(*match.data, "value");
    std::string data;
    EXPECT_EQ(storage->Get("svc", "acct", data, nullptr, {}), STORAGE_ERROR_ACCESS_DENIED);  // no fallback on reads
}

TEST(DataStorageRoutingTest, WithoutAHelperTheRouteAnswersNotAvailable) {
    StorageScope scope(false, true);
    // Drops the recording route, so the next routed call builds the real helper bridge, which has
    // no helper to start here.
    SetZoluStorageRoute(nullptr);
    ServerConfiguredControlProfile::GetInstance().SetKeychainRouteToZOLU(2 | 4);
    auto storage = DataStorage::Create(0, 0, 0);
    std::string data;
    EXPECT_EQ(storage->Get("svc", "acct", data, nullptr, {}), STORAGE_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(storage->Delete("svc", "acct", true), STORAGE_ERROR_NOT_AVAILABLE);
}

// Routing applies to keychain work only: the route file is present, yet with the keychain off the
// save, get and delete stay in the file store.
TEST(DataStorageFacadeTest, FileStoreAloneNeverTouchesKeychainOrHelper) {
    StorageScope scope(true, false);
    scope.WriteRouteFile();
    auto storage = DataStorage::Create(0, 0, 0);
    std::string data;
    EXPECT_EQ(storage->Save("svc", "acct", "value", nullptr, {}), STORAGE_SUCCESS);
    EXPECT_EQ(storage->Get("svc", "acct", data, nullptr, {}), STORAGE_SUCCESS);
    EXPECT_EQ(data, "value");
    EXPECT_EQ(storage->Delete("svc", "acct", true), STORAGE_SUCCESS);
    EXPECT_TRUE(scope.route->Calls().empty());
    EXPECT_EQ(scope.fake->Calls(KeychainCall::CopyMatching), 0);
    EXPECT_EQ(scope.fake->Calls(KeychainCall::Create), 0);
    EXPECT_EQ(scope.fake->Calls(KeychainCall::Delete), 0);
    EXPECT_EQ(SyncManager::GetInstance().FileStoreReads(), 1u);
}

// A kind that names neither store is refused even with both stores on, and the get does not fall
// through to a keychain lookup.
TEST(DataStorageFacadeTest, UnknownStorageKindIsNotAvailable) {
    StorageScope scope(true, true);
    auto storage = DataStorage::Create(0, 0, 0);
    std::string data;
    EXPECT_EQ(storage->GetFromStorage(kUserDomain, "svc", "acct", data, nullptr, 3), STORAGE_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(storage->SaveToStorage(kUserDomain, "svc", "acct", "v", nullptr, 3, true), STORAGE_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(storage->DeleteFromStorage(kUserDomain, "svc", "acct", true, 3), STORAGE_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(scope.fake->Calls(KeychainCall::CopyMatching), 0);
}

TEST(DataStorageFacadeTest, BothStoresWithoutSyncThreadWriteTheStoreCopyThemselves) {
    StorageScope scope(true, true);
    auto storage = DataStorage::Create(0, 0, 0);
    EXPECT_EQ(storage->Save("svc", "acct", "value", nullptr, {}), STORAGE_SUCCESS);
    std::string data;
    EXPECT_TRUE(scope.FsHas("svc", "acct", &data));
    EXPECT_EQ(data, "value");
    // The synchronous write is reported as an event of its own even when it succeeds, so the
    // failing save below raises the count from one to two.
    auto events = scope.EventsOf(482);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].status, 503);
    EXPECT_EQ(events[0].errorDescription, "Write to FS is synchronous");
    EXPECT_EQ(events[0].details.storageKind, 1);
    // A store write that fails is answered: the item is not stored as asked.
    EXPECT_EQ(storage->Save("a/b", "acct", "value", nullptr, {}), STORAGE_ERROR_INVALID_PARAM);
    EXPECT_EQ(scope.EventsOf(482).size(), 2u);
}

// With both stores in use, a delete or a clear whose file-store copy cannot go (its file is held
// locked by another writer) is answered with that failure.
TEST(DataStorageFacadeTest, BothStoresACopyLeftInTheFileStoreIsAnswered) {
    for (const bool clear : {false, true}) {
        SCOPED_TRACE(clear ? "clear" : "delete");
        StorageScope scope(true, true);
        auto storage = DataStorage::Create(0, 0, 0);
        ASSERT_EQ(storage->Save("svc", "acct", "value", nullptr, {}), STORAGE_SUCCESS);
        ASSERT_TRUE(scope.FsHas("svc", "acct"));
        BinaryLock other;
        // Holds the lock of the item's own file, whose path depends on the service alone, so the
        // facade cannot take it and gives up with STORAGE_ERROR_LOCK_TIMEOUT.
        ASSERT_TRUE(other.create(scope.fs->GetItemFilePath("svc")));
        // The clear is given "sv", which matches the service "svc", so both variants aim at the
        // same item.
        const SecureStorageStatus status =
            clear ? storage->ClearUserStorageHavingInputKey("sv", "acct") : storage->Delete("svc", "acct", true);
        EXPECT_EQ(status, STORAGE_ERROR_LOCK_TIMEOUT);
        // Released before the check, so that the held lock cannot influence whether the copy is
        // seen.
        other.Release();
        EXPECT_TRUE(scope.FsHas("svc", "acct"));
    }
}

// Two writers of one item, the first held between its keychain write and its file-store write while
// the second saves or deletes: both stores end with the same value (or both without the item).
TEST(DataStorageFacadeTest, OverlappingWritersLeaveBothStoresAgreeing) {
    for (const bool secondDeletes : {false, true}) {
        SCOPED_TRACE(secondDeletes ? "second deletes" : "second saves");
        StorageScope scope(true, true);
        ASSERT_EQ(DataStorage::Create(0, 0, 0)->Save("svc", "acct", "old", nullptr, {}), STORAGE_SUCCESS);
        std::atomic<bool> held{false};
        // Declared outside the hook because the destructor of a future from std::async blocks
        // until its task ends. Inside the hook, it would make the first writer wait for a second
        // writer that may itself be waiting for the first.
        std::future<SecureStorageStatus> second;
        testhooks::SetBetweenStoresHook([&] {
            // The second writer can reach this hook too; the exchange lets only the first arrival
            // start a writer, so the test does not launch writers without end.
            if (held.exchange(true)) return;
            second = std::async(std::launch::async, [secondDeletes] {
                auto storage = DataStorage::Create(0, 0, 0);
                return secondDeletes ? storage->Delete("svc", "acct", true)
                                     : storage->Save("svc", "acct", "B1", nullptr, {});
            });
            // Room for the second writer to run (it waits for the first when the stores are locked).
            second.wait_for(std::chrono::milliseconds(500));
        });
        const SecureStorageStatus first = DataStorage::Create(0, 0, 0)->Save("svc", "acct", "A1", nullptr, {});
        testhooks::SetBetweenStoresHook(nullptr);
        // The future is valid only if the hook ran, so this must be asserted before it is waited
        // on.
        ASSERT_TRUE(held.load());
        lumaris::testing::WaitReady(second, "the second writer");
        EXPECT_EQ(first, STORAGE_SUCCESS);
        EXPECT_EQ(second.get(), STORAGE_SUCCESS);
        testsupport::kc::Match match;
        const bool inKeychain = scope.Raw("svc", "acct", match);
        std::string fromFs;
        EXPECT_EQ(scope.FsHas("svc", "acct", &fromFs), inKeychain);
        EXPECT_EQ(fromFs, inKeychain ? match.data.value_or("") : "");
        // The second writer starts after the first one's keychain write, so its operation must be
        // the one that lasts: its delete leaves the item in neither store, and its save leaves it
        // in both.
        EXPECT_EQ(inKeychain, !secondDeletes);
    }
}

// The keychain comes first: when it refuses the save, the file store is not written and no event
// for a synchronous write is logged.
TEST(DataStorageFacadeTest, BothStoresKeychainFailureLeavesTheStoreAlone) {
    StorageScope scope(true, true);
    auto storage = DataStorage::Create(0, 0, 0);
    EXPECT_EQ(storage->Save("svc", "acct", "", nullptr, {}), STORAGE_ERROR_INVALID_PARAM);
    EXPECT_FALSE(scope.FsHas("svc", "acct"));
    EXPECT_TRUE(scope.EventsOf(482).empty());
}

TEST(DataStorageFacadeTest, KeychainDeleteAnsweringNotFoundKeepsTheStoreCopy) {
    StorageScope scope(true, true);
    // Seeds the file store directly, so the item exists there but not in the keychain, a state
    // that a save through the facade would not leave.
    ASSERT_EQ(scope.fs->SaveItemToFsStorage("svc", "acct", "copy", nullptr), STORAGE_SUCCESS);
    auto storage = DataStorage::Create(0, 0, 0);
    EXPECT_EQ(storage->Delete("svc", "acct", true), STORAGE_ERROR_DATA_NOT_FOUND);
    EXPECT_TRUE(scope.FsHas("svc", "acct"));
    // A keychain delete that succeeds takes the store copy with it.
    ASSERT_EQ(storage->Save("svc", "acct", "value", nullptr, {}), STORAGE_SUCCESS);
    EXPECT_EQ(storage->Delete("svc", "acct", true), STORAGE_SUCCESS);
    EXPECT_FALSE(scope.FsHas("svc", "acct"));
}

// A plain save leaves the value in both stores, so the data alone cannot show where the get went;
// the read counters can, with one keychain read and no file-store read.
TEST(DataStorageFacadeTest, KeyNotInSyncIsReadFromTheKeychain) {
    StorageScope scope(true, true);
    auto storage = DataStorage::Create(0, 0, 0);
    ASSERT_EQ(storage->Save("svc", "acct", "value", nullptr, {}), STORAGE_SUCCESS);
    std::string data;
    EXPECT_EQ(storage->Get("svc", "acct", data, nullptr, {}), STORAGE_SUCCESS);
    EXPECT_EQ(data, "value");
    EXPECT_EQ(SyncManager::GetInstance().KeychainReads(), 1u);
    EXPECT_EQ(SyncManager::GetInstance().FileStoreReads(), 0u);
}

TEST(DataStorageFacadeTest, ClearingByPrefixWithTheFileStoreOff) {
    StorageScope scope(false, true);
    auto storage = DataStorage::Create(0, 0, 0);
    for (const char* service : {"AX1", "BX2", "C3"}) ASSERT_EQ(storage->Save(service, "acct", "v", nullptr, {}), 0u);
    ASSERT_EQ(storage->Save("AX9", "other", "v", nullptr, {}), 0u);
    // The key matches inside the service name, not just at its start: "X" takes AX1 and BX2 but
    // leaves C3. The account must match as well, so AX9 under "other" stays.
    EXPECT_EQ(storage->ClearUserStorageHavingInputKey("X", "acct"), STORAGE_SUCCESS);
    testsupport::kc::Match match;
    EXPECT_FALSE(scope.Raw("AX1", "acct", match));
    EXPECT_FALSE(scope.Raw("BX2", "acct", match));
    EXPECT_TRUE(scope.Raw("C3", "acct", match));
    EXPECT_TRUE(scope.Raw("AX9", "other", match));
    // Repeating the clear finds no matching service left for this account, and that is answered
    // with an error, not with success.
    EXPECT_EQ(storage->ClearUserStorageHavingInputKey("X", "acct"), STORAGE_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(storage->ClearUserStorageHavingInputKey("", "acct"), STORAGE_SUCCESS);
    EXPECT_FALSE(scope.Raw("C3", "acct", match));
}

}  // namespace
}  // namespace orvex::zol::internal

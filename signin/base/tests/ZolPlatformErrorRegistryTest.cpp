/*
 * Exercises the per-thread store of platform errors and the list type it holds. The list tests
 * check which statuses become entries and how a library error is chosen from status and category.
 * The registry tests store lists under the current thread's handle and read them back by peeking
 * or taking, where a take also clears the thread's other lists. The thread tests check that
 * threads do not see each other's lists and that a thread's lists vanish when it ends.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <thread>

#include "signin/base/ZolPlatformErrorRegistry.h"

using orvex::zol::internal::GetCurrentThreadId;
using orvex::zol::internal::ZolPlatformError;
using orvex::zol::internal::ZolPlatformErrorList;
using orvex::zol::internal::ZolPlatformErrorRegistry;
using orvex::zol::internal::ZolThreadId;

namespace {

constexpr int64_t kUnmapped = 987654;  // a status MapOSErrorToZolError has no code for

ZolPlatformErrorList ListOf(int32_t category, int64_t status, const std::string& message = {}) {
    ZolPlatformErrorList list;
    list.Add(category, status, message);
    return list;
}

// The registry is one shared instance, so lists left on the runner's thread would leak into the
// next test. Forgetting the thread both before and after each test keeps the order of tests
// irrelevant.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { registry->ForgetThread(self); }
    void TearDown() override { registry->ForgetThread(self); }
    ZolPlatformErrorRegistry* registry = ZolPlatformErrorRegistry::GetInstance();
    ZolThreadId self = GetCurrentThreadId();
};

}  // namespace

TEST(ZolPlatformErrorList, AddKeepsFailuresWithTheirLibraryError) {
    struct Case {
        int32_t category;
        int64_t status;
        bool added;
        int32_t libraryError;
    };
    // Statuses 0, -25300 and -25299 add no entry. The mapped -1001 gives 15 under either category,
    // while an unmapped status falls back by category: 1 gives 0, 2 gives 1, 4 gives 2, and 3 or 0
    // give -1.
    const Case cases[] = {
        {2, 0, false, 0},          {2, -25300, false, 0},      {2, -25299, false, 0},
        {1, -1001, true, 15},      {2, -1001, true, 15},       {1, kUnmapped, true, 0},
        {2, kUnmapped, true, 1},   {4, kUnmapped, true, 2},    {3, kUnmapped, true, -1},
        {0, kUnmapped, true, -1},
    };
    for (const auto& c : cases) {
        ZolPlatformErrorList list;
        list.Add(c.category, c.status);
        ASSERT_EQ(list.Entries().size(), c.added ? 1u : 0u) << c.category << " " << c.status;
        if (!c.added) continue;
        EXPECT_EQ(list.First(), (ZolPlatformError{c.category, c.libraryError, c.status, ""}));
        // Only -1 means no library error. Category 1 with an unmapped status carries 0 and still
        // counts as an error.
        EXPECT_EQ(list.HasError(), c.libraryError != -1);
    }
    auto withMessage = ListOf(1, -1009, "The Internet connection appears to be offline.");
    EXPECT_EQ(withMessage.First().message, "The Internet connection appears to be offline.");
}

TEST(ZolPlatformErrorList, FirstOfAnEmptyListAndErrorsAfterNonErrors) {
    ZolPlatformErrorList list;
    // An empty list answers with a placeholder entry, so First() may be called without checking
    // for entries first.
    EXPECT_EQ(list.First(), (ZolPlatformError{0, -1, 4294967295LL, ""}));
    EXPECT_FALSE(list.HasError());
    list.Add(3, kUnmapped);
    EXPECT_FALSE(list.HasError());
    // HasError looks past the first entry: the list now holds one entry with -1 and one with a
    // real library error.
    list.Add(2, -25308);
    EXPECT_TRUE(list.HasError());
    EXPECT_EQ(list.First().category, 3);  // the first entry, whatever it carries
}

TEST_F(RegistryTest, KeyIsTheHashOfHandleAndCategory) {
    char handle[32];
    // The text of %p depends on the platform, so the expected key is built from the same format
    // instead of a fixed string.
    std::snprintf(handle, sizeof handle, "%p", reinterpret_cast<void*>(self));
    EXPECT_EQ(ZolPlatformErrorRegistry::Key(self, 2),
              std::to_string(std::hash<std::string>{}(std::string(handle) + "|2")));
    EXPECT_NE(ZolPlatformErrorRegistry::Key(self, 1), ZolPlatformErrorRegistry::Key(self, 2));
}

TEST_F(RegistryTest, ListsWithoutErrorsAreNotStoredAndLeaveEarlierOnes) {
    registry->SetNetworkErrors(self, ListOf(1, -1004));
    registry->SetNetworkErrors(self, ZolPlatformErrorList());
    registry->SetNetworkErrors(self, ListOf(3, kUnmapped));  // an entry without a library error
    EXPECT_EQ(registry->GetNetworkErrors(self, true), ListOf(1, -1004));
    // A list that has an error replaces the stored one; it is not appended to it.
    registry->SetNetworkErrors(self, ListOf(1, -1001));
    EXPECT_EQ(registry->GetNetworkErrors(self, true), ListOf(1, -1001));
}

TEST_F(RegistryTest, KeepFlagPeeksWithoutItTakes) {
    registry->SetNetworkErrors(self, ListOf(1, -1001, "timed out"));
    registry->SetStorageErrors(self, ListOf(2, -25308));
    ZolPlatformErrorList peeked;
    // The overload with an output list also leaves the stored list in place, as the next read
    // proves.
    registry->GetNetworkErrors(self, peeked);
    EXPECT_EQ(registry->GetNetworkErrors(self, true), peeked);
    EXPECT_EQ(registry->GetNetworkErrors(self, false), peeked);
    EXPECT_TRUE(registry->GetNetworkErrors(self, false).Empty());
    // Taking the network list cleared the storage list of the thread too.
    EXPECT_TRUE(registry->GetFirstErrors(self, true).Empty());
}

TEST_F(RegistryTest, FirstErrorsTakesTheFirstCategoryAndClearsAllFive) {
    registry->SetStorageErrors(self, ListOf(2, -25308));
    EXPECT_EQ(registry->GetFirstErrors(self, true), ListOf(2, -25308));
    // Stored after the storage list, yet found first: the category decides, not the order of
    // storing.
    registry->SetNetworkErrors(self, ListOf(1, -1009));
    EXPECT_EQ(registry->GetFirstErrors(self, true), ListOf(1, -1009));
    EXPECT_EQ(registry->GetFirstErrors(self, false), ListOf(1, -1009));
    EXPECT_TRUE(registry->GetFirstErrors(self, true).Empty());
    EXPECT_TRUE(registry->GetNetworkErrors(self, true).Empty());
    // Nothing with an error: an empty list and nothing removed.
    EXPECT_TRUE(registry->GetFirstErrors(self, false).Empty());
}

TEST_F(RegistryTest, ThreadsReadOnlyTheirOwnLists) {
    std::barrier stored(2), checked(2);
    ZolPlatformErrorList seenByOther, seenByOtherFirst;
    ZolThreadId otherId{};
    std::thread other([&] {
        otherId = GetCurrentThreadId();
        registry->SetNetworkErrors(otherId, ListOf(1, -1003, "other"));
        // Neither thread reads before both have stored, so each read happens while the other
        // thread's list exists.
        stored.arrive_and_wait();
        seenByOther = registry->GetNetworkErrors(otherId, true);
        seenByOtherFirst = registry->GetFirstErrors(otherId, false);
        checked.arrive_and_wait();
    });
    registry->SetNetworkErrors(self, ListOf(1, -1001, "self"));
    stored.arrive_and_wait();
    EXPECT_EQ(registry->GetNetworkErrors(self, true), ListOf(1, -1001, "self"));
    // Keeps the other thread alive until this one has peeked, so that thread's end cannot affect
    // the reads. What it captured is examined only after join.
    checked.arrive_and_wait();
    other.join();
    EXPECT_EQ(seenByOther, ListOf(1, -1003, "other"));
    EXPECT_EQ(seenByOtherFirst, ListOf(1, -1003, "other"));
    // The other thread's take did not touch this thread's list.
    EXPECT_EQ(registry->GetNetworkErrors(self, false), ListOf(1, -1001, "self"));
}

TEST_F(RegistryTest, ListsOfAnEndedThreadAreGone) {
    // A baseline rather than zero, as other threads of the process may hold lists of their own.
    const size_t before = registry->StoredListCount();
    ZolThreadId endedId{};
    for (int round = 0; round < 20; ++round) {
        std::thread worker([&] {
            endedId = GetCurrentThreadId();
            registry->SetNetworkErrors(endedId, ListOf(1, -1001));
            registry->SetStorageErrors(endedId, ListOf(2, -25308));
        });
        worker.join();
        // Both lists must be gone by the time join returns, so the cleanup belongs to the thread's
        // end and not to a later call.
        EXPECT_EQ(registry->StoredListCount(), before) << round;
    }
    EXPECT_TRUE(registry->GetFirstErrors(endedId, true).Empty());
    // A new thread, which may well get the same handle, starts with nothing.
    ZolPlatformErrorList seen = ListOf(1, -1);
    // The result is preset above, so an empty list afterwards is the new thread's answer and not
    // just an untouched default.
    std::thread fresh([&] { seen = registry->GetFirstErrors(GetCurrentThreadId(), true); });
    fresh.join();
    EXPECT_TRUE(seen.Empty());
}

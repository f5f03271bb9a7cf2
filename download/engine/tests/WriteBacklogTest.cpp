/*
 * Exercises WriteBacklog's byte counting and its blocking wait. The table runs on one thread and
 * ends in a wait that is already cancelled, so it cannot block. The other tests run waitForRoom on
 * a second thread through Waiter and poll waiting() until it reports that thread, so the release,
 * cancel or limit change that follows meets a wait in progress.
 */
#include "download/engine/WriteBacklog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "download/engine/tests/RunHarness.h"
#include "testing/support/Wait.h"

namespace gde {
namespace {

using namespace std::chrono_literals;

struct Step {
    const char* name;
    uint64_t limit;
    std::vector<int64_t> changes;  // > 0 added, < 0 released
    uint64_t bytes;
    // Highest total reached along the way; releasing does not lower it, so 60 + 60 - 60 ends at 60
    // bytes with a peak of 120.
    uint64_t peak;
    // Room means strictly below the limit: 99 of 100 has room, 100 of 100 has none. A limit of 0
    // means no limit.
    bool room;
};

void PrintTo(const Step& s, std::ostream* os) {
    *os << s.name;
}

class Counting : public ::testing::TestWithParam<Step> {};

TEST_P(Counting, BytesPeakAndRoom) {
    const Step& s = GetParam();
    WriteBacklog backlog;
    backlog.setLimit(s.limit);
    for (int64_t change : s.changes) {
        if (change > 0) {
            backlog.add(static_cast<uint64_t>(change));
        } else {
            // Negated while still signed, so -60 becomes 60; casting first would give a huge
            // unsigned count.
            backlog.release(static_cast<uint64_t>(-change));
        }
    }
    EXPECT_EQ(backlog.bytes(), s.bytes);
    EXPECT_EQ(backlog.peak(), s.peak);
    // A cancelled wait answers at once: true only when there is room.
    EXPECT_EQ(backlog.waitForRoom([] { return true; }), s.room);
    EXPECT_EQ(backlog.waiting(), 0u);
}

// In the last row 10 - 50 stops at 0, so adding 5 gives 5, not -35.
INSTANTIATE_TEST_SUITE_P(Table, Counting,
                         ::testing::Values(Step{"empty", 100, {}, 0, 0, true},
                                           Step{"belowLimit", 100, {60, 39}, 99, 99, true},
                                           Step{"atLimit", 100, {60, 40}, 100, 100, false},
                                           Step{"overLimit", 100, {60, 60}, 120, 120, false},
                                           Step{"releasedBelow", 100, {60, 60, -60}, 60, 120, true},
                                           Step{"noLimit", 0, {500, 500}, 1000, 1000, true},
                                           Step{"releaseNeverBelowZero", 100, {10, -50, 5}, 5, 10, true}),
                         [](const ::testing::TestParamInfo<Step>& info) {
                             return std::string(info.param.name);
                         });

// A waiter on its own thread; a failed test lets it go instead of leaving it waiting.
class Waiter {
public:
    // The backlog and a passed flag are not copied, so both must outlive the waiter; tests declare
    // them before it.
    explicit Waiter(WriteBacklog& backlog, std::atomic<bool>* cancelled = nullptr)
        : cancelled_(cancelled != nullptr ? cancelled : &own_) {
        result_ = std::async(std::launch::async, [this, &backlog] {
            return backlog.waitForRoom([this] { return cancelled_->load(); });
        });
    }
    // The flag is set first because a future from std::async blocks in its destructor until the
    // thread ends. After get() the future is no longer valid and the check is skipped.
    ~Waiter() {
        *cancelled_ = true;
        if (result_.valid() && result_.wait_for(lumaris::testing::kWaitBound) != std::future_status::ready)
            ADD_FAILURE() << "gave up waiting for the cancelled waiter to leave the backlog";
    }
    std::future_status waitFor(std::chrono::milliseconds limit) { return result_.wait_for(limit); }
    bool get() { return result_.get(); }

private:
    std::atomic<bool> own_{false};
    std::atomic<bool>* cancelled_;
    // Declared last so it is destroyed first, joining the thread while own_ and cancelled_ still
    // exist.
    std::future<bool> result_;
};

TEST(WriteBacklog, WaiterIsWokenByARelease) {
    WriteBacklog backlog;
    backlog.setLimit(100);
    backlog.add(150);
    Waiter waiter(backlog);
    ASSERT_TRUE(testing::waitFor([&] { return backlog.waiting() == 1u; }));
    backlog.release(50);  // at the limit: the waiter goes on waiting
    EXPECT_EQ(waiter.waitFor(100ms), std::future_status::timeout);
    // 150 - 50 - 1 = 99, the first total below the limit.
    backlog.release(1);
    ASSERT_EQ(waiter.waitFor(30s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(backlog.waiting(), 0u);
    // Unlike waiting(), this count keeps a wait that has ended.
    EXPECT_EQ(backlog.waits(), 1u);
}

TEST(WriteBacklog, WaiterLeavesWhenCancelled) {
    WriteBacklog backlog;
    backlog.setLimit(100);
    backlog.add(100);
    std::atomic<bool> cancelled{false};
    Waiter waiter(backlog, &cancelled);
    ASSERT_TRUE(testing::waitFor([&] { return backlog.waiting() == 1u; }));
    cancelled = true;  // nobody releases anything: the slice ends the wait
    ASSERT_EQ(waiter.waitFor(30s), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
    EXPECT_EQ(backlog.bytes(), 100u);
}

TEST(WriteBacklog, RemovingTheLimitLetsWaitersGo) {
    WriteBacklog backlog;
    backlog.setLimit(100);
    backlog.add(100);
    Waiter waiter(backlog);
    ASSERT_TRUE(testing::waitFor([&] { return backlog.waiting() == 1u; }));
    backlog.setLimit(0);
    ASSERT_EQ(waiter.waitFor(30s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

}  // namespace
}  // namespace gde

/*
 * Checks an event that one thread sets and another waits for, where a successful wait uses up the
 * signal. The fixture creates an event for each of its tests and destroys it afterwards, so
 * threads that touch it must be joined before the test body ends. Timing checks pair a tight lower
 * bound with a loose upper one, which keeps them steady on a busy machine. The last two tests do
 * without the fixture: one passes null events, the other drives the inner operations on a record
 * of its own.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/Events.h"
#include "foundation/tests/UtilLogCapture.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

long long ElapsedMs(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

class EventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        event_ = OOBEEvents::CreateEvnt();
        ASSERT_NE(event_, nullptr);
    }
    // GoogleTest runs this even after a fatal failure in SetUp, when the event may still be null.
    void TearDown() override {
        if (event_ != nullptr) {
            EXPECT_EQ(OOBEEvents::DestroyEvent(event_), 0);
        }
    }
    OOBE_Event_t* event_ = nullptr;
};

TEST_F(EventsTest, NewEventIsNotSignalled) {
    const auto start = Clock::now();
    // A timeout of 0 polls: the call reports the state without waiting.
    EXPECT_EQ(OOBEEvents::WaitforEvent(event_, 0), OOBEEvents::kWaitTimedOut);
    EXPECT_LT(ElapsedMs(start), 1000);
}

TEST_F(EventsTest, SignalledBeforeWaitReturnsAtOnceAndResets) {
    OOBEEvents::SetEvnt(event_);
    EXPECT_EQ(OOBEEvents::WaitforEvent(event_, 0), OOBEEvents::kWaitSignalled);
    EXPECT_EQ(OOBEEvents::WaitforEvent(event_, 0), OOBEEvents::kWaitTimedOut);
}

// The signal is a flag and not a count: the second set adds nothing, so the first wait takes the
// signal and the second runs out its 50 ms.
TEST_F(EventsTest, SetTwiceReleasesOneWait) {
    OOBEEvents::SetEvnt(event_);
    OOBEEvents::SetEvnt(event_);
    EXPECT_EQ(OOBEEvents::WaitforEvent(event_, 10000), OOBEEvents::kWaitSignalled);
    EXPECT_EQ(OOBEEvents::WaitforEvent(event_, 50), OOBEEvents::kWaitTimedOut);
}

TEST_F(EventsTest, TimedOutWaitLastsAtLeastItsTimeout) {
    const auto start = Clock::now();
    EXPECT_EQ(OOBEEvents::WaitforEvent(event_, 200), OOBEEvents::kWaitTimedOut);
    const long long elapsed = ElapsedMs(start);
    // The bound leaves 5 ms of slack below the 200 ms asked for, since ElapsedMs cuts fractions
    // off.
    EXPECT_GE(elapsed, 195);
    EXPECT_LT(elapsed, 5000);
}

TEST_F(EventsTest, SetFromAnotherThreadReleasesTimedAndEndlessWaits) {
    // The last value is a huge timeout close to the 64-bit limit: a deadline made by simply adding
    // it to the current time would wrap round and expire at once.
    for (uint64_t timeout : {uint64_t{30000}, OOBEEvents::kWaitForever, UINT64_MAX - 1}) {
        std::thread setter([this] {
            // The pause normally lets the wait begin first. If the set came earlier, the signal
            // would stay until the wait takes it, so the result does not depend on the order.
            std::this_thread::sleep_for(milliseconds(50));
            OOBEEvents::SetEvnt(event_);
        });
        const auto start = Clock::now();
        EXPECT_EQ(OOBEEvents::WaitforEvent(event_, timeout), OOBEEvents::kWaitSignalled) << timeout;
        EXPECT_LT(ElapsedMs(start), 10000) << timeout;
        setter.join();
        EXPECT_EQ(OOBEEvents::WaitforEvent(event_, 0), OOBEEvents::kWaitTimedOut) << timeout;
    }
}

TEST_F(EventsTest, TwoWaitersOneSetExactlyOneWakes) {
    std::atomic<int> results[2] = {-1, -1};
    std::thread a([&] { results[0] = OOBEEvents::WaitforEvent(event_, 1500); });
    std::thread b([&] { results[1] = OOBEEvents::WaitforEvent(event_, 1500); });
    // Gives both threads time to block. A late one does not change the counts, because the single
    // signal can still be taken only once.
    std::this_thread::sleep_for(milliseconds(100));
    OOBEEvents::SetEvnt(event_);
    a.join();
    b.join();
    // Either thread may win, so outcomes are counted rather than tied to a thread. A set that
    // released both would give 2 and 0 instead of 1 and 1.
    const int signalled =
        (results[0] == OOBEEvents::kWaitSignalled) + (results[1] == OOBEEvents::kWaitSignalled);
    const int timedOut =
        (results[0] == OOBEEvents::kWaitTimedOut) + (results[1] == OOBEEvents::kWaitTimedOut);
    EXPECT_EQ(signalled, 1);
    EXPECT_EQ(timedOut, 1);
}

TEST_F(EventsTest, WakeUpsWithoutSetDoNotStretchTheTimeout) {
    std::atomic<bool> stop{false};
    // Wakes every waiter again and again without signalling the event.
    std::thread waker([&] {
        // The waker also stops by itself, as stop is set only after the wait returns. A wait that
        // restarted its 200 ms at each wake-up, 5 ms apart, would last until the broadcasts end
        // after 4 seconds and so break the 2000 ms limit below.
        const auto end = Clock::now() + std::chrono::seconds(4);
        while (!stop.load() && Clock::now() < end) {
            pthread_cond_broadcast(&event_->condition);
            std::this_thread::sleep_for(milliseconds(5));
        }
    });
    const auto start = Clock::now();
    const int result = OOBEEvents::WaitforEvent(event_, 200);
    const long long elapsed = ElapsedMs(start);
    // The waker must be joined before TearDown destroys the condition it broadcasts on.
    stop.store(true);
    waker.join();

    EXPECT_EQ(result, OOBEEvents::kWaitTimedOut);
    EXPECT_GE(elapsed, 195);
    EXPECT_LT(elapsed, 2000);
}

TEST(EventsNullTest, NullEventsAreReported) {
    lumaris::testing::UtilLogCapture log;
    OOBEEvents::SetEvnt(nullptr);
    EXPECT_EQ(OOBEEvents::WaitforEvent(nullptr, 10), OOBEEvents::kWaitError);
    EXPECT_EQ(OOBEEvents::DestroyEvent(nullptr), -1);

    const auto lines = log.Take();
    // One line per call, in call order. The check is fatal because the loop below indexes three
    // entries.
    ASSERT_EQ(lines.size(), 3u);
    const char* texts[] = {"NULL OOBE_Event_t object passed in SetEvnt ",
                           "NULL OOBE_Event_t object passed in WaitforEvent ",
                           "NULL OOBE_Event_t object passed in DestroyEvent "};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i].text, texts[i]);
        EXPECT_EQ(lines[i].level, 50);
        EXPECT_EQ(lines[i].module, "OOBEUtils");
        EXPECT_EQ(lines[i].className, "OOBEEvents");
    }
}

TEST(EventsIntlTest, InnerOperationsOnARecord) {
    OOBE_Event_t event{};
    // Init has to run first: in the zeroed record notSignalled is 0, which is the signalled state.
    ASSERT_EQ(OOBEEventsIntl::Init(&event), 0);
    OOBEEventsIntl::Reset(&event);
    EXPECT_EQ(OOBEEventsIntl::Wait(&event, 0), OOBEEvents::kWaitTimedOut);
    OOBEEventsIntl::Set(&event);
    EXPECT_EQ(event.notSignalled, 0);
    EXPECT_EQ(OOBEEventsIntl::Wait(&event, 0), OOBEEvents::kWaitSignalled);
    EXPECT_EQ(event.notSignalled, 1);
    // The record lives on the stack, so this must release what Init set up without freeing the
    // record itself.
    OOBEEventsIntl::Destroy(&event);
}

}  // namespace

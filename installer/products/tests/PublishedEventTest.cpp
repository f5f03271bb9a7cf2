/*
 * Checks how a waiting thread and signalling threads share an event that is published for one wait
 * and withdrawn afterwards. signal() reports whether it found a published event, and close() ends
 * the running wait as well as later ones. The clocks decide when a wait ends, so no test sits
 * through its timeout.
 */
#include "installer/products/PublishedEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/Events.h"
#include "installer/products/tests/FakeWaitClock.h"

namespace {

// Ends every wait at once as timed out, without looking at the event.
class ImmediateClock : public WaitClock {
public:
    int waitForEvent(OOBE_Event_t*, uint64_t) override { return OOBEEvents::kWaitTimedOut; }
};

TEST(PublishedEventTest, SignalRestartsTheWaitAndReachesOnlyAPublishedEvent) {
    PublishedEvent event;
    FakeWaitClock clock;
    EXPECT_FALSE(event.signal());
    int result = -1;
    std::thread waiter([&] { result = event.waitOnce(clock, 5000); });
    // The waiter must have published its event by now: a signal() before that returns false, as
    // above, and is lost.
    ASSERT_TRUE(clock.awaitStarted(1));
    EXPECT_TRUE(event.isPublished());
    EXPECT_TRUE(event.signal());
    waiter.join();
    EXPECT_EQ(result, OOBEEvents::kWaitSignalled);
    EXPECT_FALSE(event.isPublished());
    EXPECT_FALSE(event.signal());
}

TEST(PublishedEventTest, SignalBetweenPublicationAndWaitIsKept) {
    PublishedEvent event;
    FakeWaitClock clock;
    PublishedEvent::Publication publication(event);
    EXPECT_TRUE(event.signal());
    EXPECT_EQ(publication.wait(clock, 20000), OOBEEvents::kWaitSignalled);
}

TEST(PublishedEventTest, SignalsRacingWithReplacementNeverReachADestroyedEvent) {
    // Under AddressSanitizer a signal that reached a destroyed event would end the test.
    PublishedEvent event;
    ImmediateClock clock;
    std::atomic<bool> done{false};
    std::thread signaller([&] {
        while (!done) event.signal();
    });
    // Each round publishes an event and drops it at once, which gives the signaller 20000 chances
    // to meet the change-over.
    for (int i = 0; i < 20000; ++i) EXPECT_EQ(event.waitOnce(clock, 1), OOBEEvents::kWaitTimedOut);
    done = true;
    signaller.join();
}

TEST(PublishedEventTest, CloseEndsTheWaitAndEveryLaterOne) {
    PublishedEvent event;
    FakeWaitClock clock;
    int result = -1;
    std::thread waiter([&] { result = event.waitOnce(clock, 120000); });
    ASSERT_TRUE(clock.awaitStarted(1));
    event.close();
    waiter.join();
    EXPECT_EQ(result, OOBEEvents::kWaitSignalled);
    EXPECT_TRUE(event.isClosed());
    EXPECT_EQ(event.waitOnce(clock, 120000), OOBEEvents::kWaitSignalled);
    // Still one: the wait after close() returned without reaching the clock.
    EXPECT_EQ(clock.started(), 1u);
}

}  // namespace

/*
 * Checks which events the filter lets through, how the success counter keeps a kind and a count
 * for each subtype, and what the ingest context accepts as runtime mode and auth id. The counter
 * is filled through RecordSuccessfulEvent, which counts only while the ingest service runs, so the
 * counter tests need a started service. Counter and context are single shared instances that
 * outlive a test, so leftovers are cleared by the fixture or by the test's last steps.
 */
#include "signin/telemetry/ZolIngestEventFilter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "signin/telemetry/ZolIngestContext.h"
#include "signin/telemetry/ZolIngestManager.h"

namespace orvex::zol::internal {
namespace {

TEST(EventFilter, KeysOfTheFourForms) {
    struct Case {
        int32_t subType, status;
        const char* osError;
        bool allowed;
    };
    // Near pairs show which part decides. Subtype 1 is refused with status 0 and allowed with 5;
    // subtype 3 is allowed with status 0 and refused with 110. Subtype 415 with status 239 is
    // refused for "-25300" and allowed for "-34018".
    const Case cases[] = {
        {400, 503, "-25299", false}, {1, 0, "0", false},         {1, 5, "0", true},
        {1, 110, "7", false},        {2, 0, "0", false},         {3, 110, "0", false},
        {3, 0, "0", true},           {11, 0, "0", false},        {52, 0, "0", false},
        {437, 0, "0", false},        {455, 0, "0", false},       {455, 1, "0", true},
        {410, 239, "-25300", false}, {415, 239, "-25300", false}, {418, 239, "-25300", false},
        {415, 239, "-34018", true},  {419, 240, "-25300", true},  {100, 0, "0", true},
        {410, 0, "-25300|x", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZolIngestEventFilter::GetInstance()->IsEventAllowed(c.subType, c.status, c.osError), c.allowed)
            << c.subType << " " << c.status << " " << c.osError;
}

TEST(EventFilter, ValidateEventForms) {
    EXPECT_FALSE(ValidateEvent(400, 3, int64_t(-25299)));
    EXPECT_TRUE(ValidateEvent(100, 0, int64_t(0)));
    // The form without an OS error answers like the table's rows with "0": (1, 0) is refused, (1,
    // 5) allowed.
    EXPECT_FALSE(ValidateEvent(1, 0));
    EXPECT_TRUE(ValidateEvent(1, 5));
    EXPECT_FALSE(ValidateEvent(8, 0, std::string("-25299")));
    EXPECT_TRUE(ValidateEvent(8, 0, std::string("0")));
}

class SuccessCounterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZolIngestManager::StartIngest(1);
        // Cleared after the start, so the test begins with no keys whatever ran before it.
        testhooks::ResetSuccessCounter();
    }
    void TearDown() override {
        // Stopped before the clearing: a stopped service records nothing, so the counter stays
        // empty for the next test.
        ZolIngestManager::Shutdown();
        testhooks::ResetSuccessCounter();
    }
};

TEST_F(SuccessCounterTest, CountsTakesAndKeepsTheKey) {
    auto* counter = ZolIngestSuccessCounter::GetInstance();
    for (int i = 0; i < 4; ++i) RecordSuccessfulEvent(447, 4);
    EXPECT_TRUE(counter->Contains(447));
    EXPECT_EQ(counter->GetKind(447), 4);
    EXPECT_EQ(counter->TakeCount(447), 4u);
    // Taking resets the count to 0 but leaves key and kind in place, so the same subtype goes on
    // counting under its first kind.
    EXPECT_EQ(counter->TakeCount(447), 0u);
    EXPECT_EQ(counter->GetKeys(), std::set<int32_t>{447});
    // Asking for a subtype that was never recorded must not create it.
    EXPECT_EQ(counter->TakeCount(448), 0u);
    EXPECT_FALSE(counter->Contains(448));
}

TEST_F(SuccessCounterTest, TheFirstKindStays) {
    auto* counter = ZolIngestSuccessCounter::GetInstance();
    RecordSuccessfulEvent(101, 2);
    RecordSuccessfulEvent(101, 4);
    EXPECT_EQ(counter->GetKind(101), 2);
    // The second success arrives with kind 4 and is still added to the count; only its kind is
    // ignored.
    EXPECT_EQ(counter->TakeCount(101), 2u);
}

TEST_F(SuccessCounterTest, ASuccessWhileStoppedIsLost) {
    ZolIngestManager::Shutdown();
    RecordSuccessfulEvent(447, 4);
    EXPECT_FALSE(ZolIngestSuccessCounter::GetInstance()->Contains(447));
    ZolIngestManager::StartIngest(3);  // runtime mode 3 does not start the service
    RecordSuccessfulEvent(447, 4);
    EXPECT_FALSE(ZolIngestSuccessCounter::GetInstance()->Contains(447));
    ZolIngestManager::StartIngest(5);
    RecordSuccessfulEvent(447, 4);
    // The result is 1 and not 3: the two successes recorded while stopped are not kept for the
    // next start.
    EXPECT_EQ(ZolIngestSuccessCounter::GetInstance()->TakeCount(447), 1u);
}

TEST_F(SuccessCounterTest, NoSuccessIsLostWhileAMonitorTakesCounts) {
    constexpr int kThreads = 4;
    constexpr int kEach = 5000;
    auto* counter = ZolIngestSuccessCounter::GetInstance();
    std::atomic<int> done{0};
    std::atomic<uint64_t> taken{0};
    // Takes counts while the writers add to them. A take that read and then cleared in two
    // separate steps would lose what is added in between, and the sum below would fall short.
    std::thread monitor([&] {
        while (done.load() < kThreads)
            for (int32_t key : counter->GetKeys())
                if (counter->Contains(key)) taken += counter->TakeCount(key);
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            // All writers share the keys 440, 441 and 442, and odd and even threads pass different
            // kinds, so the same entry is created and raised from several threads at once.
            for (int i = 0; i < kEach; ++i) RecordSuccessfulEvent(440 + (i % 3), t % 2 ? 3 : 4);
            ++done;
        });
    for (auto& w : writers) w.join();
    monitor.join();
    // The monitor can leave its loop with counts still unread, so the rest is collected once both
    // sides have ended. The total must be 4 * 5000 = 20000.
    for (int32_t key : counter->GetKeys()) taken += counter->TakeCount(key);
    EXPECT_EQ(taken.load(), uint64_t(kThreads) * kEach);
    EXPECT_EQ(counter->GetKeys().size(), 3u);
}

TEST(IngestContext, RuntimeModesOneAndFive) {
    auto* context = ZolIngestContext::GetInstance();
    const std::pair<int32_t, bool> cases[] = {{0, false}, {1, true}, {2, false}, {3, false},
                                              {4, false}, {5, true}, {6, false}};
    for (auto [mode, enabled] : cases) {
        context->SetRuntimeMode(mode);
        EXPECT_EQ(context->GetRuntimeMode(), mode);
        EXPECT_EQ(context->IsRuntimeModeEnabled(), enabled) << mode;
    }
    context->SetRuntimeMode(0);
}

TEST(IngestContext, AuthIdFromUserProfileJson) {
    auto* context = ZolIngestContext::GetInstance();
    context->SetAuthIdFromUserProfileJson(R"({"authId":"U9"})");
    EXPECT_EQ(context->GetAuthId(), "U9");
    context->SetAuthIdFromUserProfileJson("[1,2]");
    EXPECT_EQ(context->GetAuthId(), "U9");
    context->SetAuthIdFromUserProfileJson("not json");
    EXPECT_EQ(context->GetAuthId(), "U9");
    // An authId that is not a string is ignored like text that does not parse: the earlier id
    // stays.
    context->SetAuthIdFromUserProfileJson(R"({"authId":5})");
    EXPECT_EQ(context->GetAuthId(), "U9");
    context->SetAuthIdFromUserProfileJson("");
    EXPECT_EQ(context->GetAuthId(), "U9");
    // A valid object without authId is an answer, not an error, and clears the id.
    context->SetAuthIdFromUserProfileJson("{}");
    EXPECT_EQ(context->GetAuthId(), "");
}

}  // namespace
}  // namespace orvex::zol::internal

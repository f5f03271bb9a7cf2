/*
 * Checks the request throttle and the configuration it works from. A ThrottledRequestState counts
 * requests in a time window, refuses them once the threshold is used up, and adapts the next block
 * to how the last window went. The tests give it a clock they set themselves, so hours of blocking
 * pass at once and the results are exact. The configuration tests feed JSON documents to the
 * shared ThrottlingConfig, and the last test pins the debug lines that narrate one whole sequence
 * of windows and blocks.
 */
#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "signin/platform/ThrottledRequestState.h"
#include "signin/platform/ThrottlingConfig.h"
#include "signin/platform/tests/LogScope.h"

using orvex::zol::internal::ThrottledRequestState;
using orvex::zol::internal::ThrottleRequestConfig;
using orvex::zol::internal::ThrottlingConfig;
using signin_tests::LinesWith;
using signin_tests::LogScope;

namespace {

// The clock counts in nanoseconds, while the durations in a configuration are in seconds.
constexpr int64_t kSecond = 1000000000;

struct Step {
    int64_t atMillis;  // since the state was made
    bool allowed;
    uint64_t retryAfter;
    uint32_t blockAfter;
    int repeat = 1;  // the same step this many times, one millisecond apart
};

// Runs the steps on a state made at time 0 of a test clock.
void RunSteps(const ThrottleRequestConfig& config, const std::vector<Step>& steps) {
    // Shared with the state's clock function, so assigning to it moves the time the state sees. It
    // starts at five seconds, which keeps step times relative to a start other than zero.
    auto now = std::make_shared<int64_t>(5 * kSecond);
    const int64_t start = *now;
    // Making the state opens the first window and counts as its first request, so a threshold of
    // ten leaves nine more.
    ThrottledRequestState state("profile:alice", 0, config, [now] { return *now; });
    for (size_t i = 0; i < steps.size(); ++i) {
        for (int r = 0; r < steps[i].repeat; ++r) {
            *now = start + (steps[i].atMillis + r) * 1000000;
            // A value no step expects, which shows that an allowed request sets it to 0 rather
            // than leaving it alone.
            uint64_t retryAfter = 12345;
            EXPECT_EQ(state.ValidateNextRequest(retryAfter), steps[i].allowed) << "step " << i << " #" << r;
            EXPECT_EQ(retryAfter, steps[i].retryAfter) << "step " << i << " #" << r;
            EXPECT_EQ(state.CurrentBlockDuration(), steps[i].blockAfter) << "step " << i << " #" << r;
        }
    }
}

// Compares field by field; a field added to the configuration has to be added here too, or
// differences in it go unnoticed.
bool SameRecord(const ThrottleRequestConfig& a, const ThrottleRequestConfig& b) {
    return a.windowDuration == b.windowDuration && a.blockDuration == b.blockDuration &&
           a.thresholdCount == b.thresholdCount && a.maxBlockDuration == b.maxBlockDuration;
}

}  // namespace

TEST(ThrottledRequestState, BlocksAfterTheThresholdAndAdaptsTheBlock) {
    LogScope scope;
    // The default window is 120 s, so the first block ends at 120 + 30 = 150 s, and at 2 s the
    // answer is 150 - 2 + 1 = 149. The extra second keeps the wait above zero while blocked. A
    // block that was reached doubles the next one, from 30 to 60 to 120. A window that ends below
    // the threshold halves it, but not below the configured 30.
    RunSteps(ThrottleRequestConfig{}, {
                                          {200, true, 0, 30, 9},   // with the first, ten requests
                                          {2000, false, 149, 30},  // window end + 30 s - now, + 1
                                          {149500, false, 1, 30},  // half a second left
                                          {150000, true, 0, 60},   // block over: doubled
                                          {151000, true, 0, 60, 9},
                                          {160000, false, 171, 60},  // 150 + 120 + 60 - 160, + 1
                                          {330000, true, 0, 120},
                                          {451000, true, 0, 60},  // quiet window: halved
                                          {572000, true, 0, 30},
                                          {693000, true, 0, 30},  // not below the minimum
                                      });
}

TEST(ThrottledRequestState, BlockStopsAtTheMaximum) {
    LogScope scope;
    // Fields are window, block, threshold and maximum. The first window ends at 10 s and its block
    // at 40010 s. Doubling 40000 would give 80000, so the maximum of 61400 applies. The next
    // window ends at 40020 s, and the block until 101420 s makes the wait at 40012 s equal 61409.
    const ThrottleRequestConfig config{10, 40000, 2, 61400};
    RunSteps(config, {
                         {1000, true, 0, 40000},
                         {2000, false, 40009, 40000},
                         {40010000, true, 0, 61400},
                         {40011000, true, 0, 61400},
                         {40012000, false, 61409, 61400},
                         {101420000, true, 0, 61400},
                     });
}

TEST(ThrottledRequestState, ConcurrentRequestsAreCountedExactly) {
    LogScope scope;
    // Construction uses one of the 801 requests, which leaves exactly 800 for eight threads of
    // 100. The clock stands still, so the window never ends; a lost update would let the extra
    // request below through.
    const ThrottleRequestConfig config{1000, 30, 801, 61400};
    ThrottledRequestState state("key", 1, config, [] { return int64_t(0); });
    std::atomic<int> allowed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                uint64_t retryAfter = 0;
                if (state.ValidateNextRequest(retryAfter)) ++allowed;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(allowed.load(), 800);
    uint64_t retryAfter = 0;
    EXPECT_FALSE(state.ValidateNextRequest(retryAfter));
}

TEST(ThrottlingConfig, ServerDocuments) {
    const ThrottleRequestConfig defaults{};
    struct Case {
        std::string what;
        Json::Value doc;
        ThrottleRequestConfig profile;
        ThrottleRequestConfig accessToken;
        ThrottleRequestConfig continueToken;
    };
    Json::Value profileThreshold(Json::objectValue);
    profileThreshold["tavProfileThresholdCount"] = 3;
    Json::Value all(Json::objectValue);
    all["tavProfileWindowDuration"] = 1;
    all["tavProfileThresholdCount"] = 2;
    all["tavProfileBlockDuration"] = 3;
    all["tavAccessTokenWindowDuration"] = 4;
    all["tavAccessTokenThresholdCount"] = 5;
    all["tavAccessTokenBlockDuration"] = 6;
    all["tavContinueTokenWindowDuration"] = 7;
    all["tavContinueTokenThresholdCount"] = 8;
    all["tavContinueTokenBlockDuration"] = 9;
    // A copy, so the broken entry does not change "all", which is loaded again before each case.
    Json::Value stringValue = all;
    stringValue["tavAccessTokenWindowDuration"] = "x";
    Json::Value negative = all;
    negative["tavContinueTokenBlockDuration"] = -1;
    // Missing keys take defaults, as the first case shows. One bad value rejects the whole
    // document: the string sits in the access token group and the negative number in the continue
    // token group, yet all three groups return to defaults. No key here sets the maximum, so it
    // stays 61400.
    const Case cases[] = {
        {"threshold only", profileThreshold, {120, 30, 3, 61400}, defaults, defaults},
        {"every key", all, {1, 3, 2, 61400}, {4, 6, 5, 61400}, {7, 9, 8, 61400}},
        {"a string", stringValue, defaults, defaults, defaults},
        {"a negative number", negative, defaults, defaults, defaults},
    };
    LogScope scope;
    auto& config = ThrottlingConfig::GetInstance();
    for (const auto& c : cases) {
        // Without this, a load that left old values in place could pass, as they might already
        // equal the defaults.
        config.DeserialiseAndReset(all);  // something other than the defaults first
        config.DeserialiseAndReset(c.doc);
        EXPECT_TRUE(SameRecord(config.GetProfileConfig(), c.profile)) << c.what;
        EXPECT_TRUE(SameRecord(config.GetAccessTokenConfig(), c.accessToken)) << c.what;
        EXPECT_TRUE(SameRecord(config.GetContinueTokenConfig(), c.continueToken)) << c.what;
        EXPECT_TRUE(SameRecord(config.GetDefaultConfig(), defaults)) << c.what;
        // A type number without a configuration of its own gets the default one.
        EXPECT_TRUE(SameRecord(config.GetConfigFor(7), defaults)) << c.what;
    }
    // The instance is shared by the whole process, so it is put back for the tests that follow.
    config.ResetToDefaults();
    EXPECT_TRUE(SameRecord(config.GetProfileConfig(), defaults));
    auto errors = LinesWith(scope.DefaultLog(), "Failed in parsing");
    // One line for each of the two bad documents and none for valid ones; the scope spans all the
    // cases, so its log holds them together.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(
        errors[0].ends_with("Component=zol-lib_TavThrottlingConfig Description=\"Failed in parsing Tav "
                            "Throttling data DeserialiseAndReset\""))
        << errors[0];
}

TEST(ThrottledRequestState, DebugLines) {
    LogScope scope;
    scope.Profile().MakeHomeDirs(scope.LogFolder());
    // The marker file goes in before the state is made, because construction already writes the
    // first expected line.
    lumaris::testing::WriteFile(scope.LogFolder() + "/kzu.debug", "");
    auto now = std::make_shared<int64_t>(5 * kSecond);
    ThrottledRequestState state("k", 0, ThrottleRequestConfig{10, 5, 3, 61400}, [now] { return *now; });
    // With a threshold of 3, the requests at 6 and 7 s use up the window from 5 to 15 s. Those at
    // 8 and 16 s are refused, as the block runs to 15 + 5 = 20 s. At 20 s a new window opens and
    // the block grows to 10 s. At 31 s that window has ended with a single request, so the block
    // returns to 5 s.
    for (int64_t at : {6, 7, 8, 16, 20, 31}) {
        *now = at * kSecond;
        uint64_t retryAfter = 0;
        state.ValidateNextRequest(retryAfter);
    }
    // Shared by the lines from the second to the last but one. The last is spelled out because it
    // has a comma after the key.
    const std::string p = "ValidateNextRequest: Throttle Request: k Type: 0, ";
    const std::vector<std::string> expected = {
        "InitState: Throttle Request: k Type: 0, Req count: 1, Max Threshold: 3, Current time: 5000000000; "
        "new valid "
        "window started; 2 requests remaining to hit the threshold, current valid window ends in 10 secs;",
        p + "Req count: 2, Max Threshold: 3, Current time: 6000000000; 1 requests remaining to hit the "
            "threshold, "
            "current valid window ends in 9 secs",
        p + "Req count: 3, Max Threshold: 3, Current time: 7000000000; Max Threshold hit; subsequent "
            "requests will be "
            "blocked for a total of 13 sec (remaining valid window: 8 secs, block window: 5 secs)",
        p + "request blocked; requests of this type will be blocked till: 20000000000, Current time: "
            "8000000000; "
            "requests will be blocked for a total of 12 sec (remaining valid window: 7 secs, block window: 5 "
            "secs)",
        p + "request blocked; requests of this type will be blocked till: 20000000000, Current time: "
            "16000000000; "
            "current block window ends in 4 secs",
        p + "BlockDuration value increased to 10 secs (for next time use) as a penalty for threshold hit in "
            "previous "
            "valid window",
        p + "Req count: 1, Max Threshold: 3, Current time: 20000000000; new valid window started; 2 requests "
            "remaining to hit the threshold, current valid window ends in 10 secs",
        p + "BlockDuration value decreased to/remained at 5 secs(Min Block Duration) (for next time use) as "
            "a reward "
            "for threshold not hit in previous valid window",
        "ValidateNextRequest: Throttle Request: k, Type: 0, Req count: 1, Max Threshold: 3, Current time: "
        "31000000000; new valid window started; 2 requests remaining to hit the threshold, current valid "
        "window "
        "ends in 10 secs",
    };
    // The requests at 20 and 31 s write two lines each, one for the changed block and one for the
    // new window, so six requests and the construction give nine.
    auto lines = LinesWith(scope.DefaultLog(), "Component=zol-lib_ThrottledRequestState ");
    ASSERT_EQ(lines.size(), expected.size());
    // Just the end of a line is compared, so what the log puts before the description does not
    // matter.
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(lines[i].ends_with(" Description=\"" + expected[i] + "\"")) << lines[i];
}

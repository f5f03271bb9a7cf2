/*
 * Checks the sampler's rings, windows and timers, and the JSON built from a snapshot. Scripted
 * probes give known readings and a test clock releases the timers, so the expected samples can be
 * worked out by hand; tick() waits until both chains have sampled and armed again. A small text
 * writer stands in for the SDK's and drops whatever is closed with attach false. The last test
 * reads the real process and checks just the sign of the values.
 */
#include "vantrel/core/profiler/Sampler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/dispatch/Timers.h"
#include "testing/support/Wait.h"
#include "testing/vantrel/CaptureLogger.h"

namespace vantrel {
namespace {

using lumaris::testing::ScopedCaptureLogger;

// A writer with the SDK writer's calls that keeps members in call order, as compact JSON text.
class TextWriter {
public:
    // Text gathers in a frame of its own and reaches the parent on closing, so a dropped object or
    // array leaves neither its key nor a comma behind.
    void startObject(const std::string& key) { frames_.push_back({key, "{", false}); }
    void startArray(const std::string& key) { frames_.push_back({key, "[", false}); }
    void endObject(bool attach) { end(attach, "}"); }
    void endArray(bool attach) { end(attach, "]"); }
    void write(const std::string& key, const std::string& value) { add(quote(key) + ":" + quote(value)); }
    void write(const std::string& key, uint64_t value) { add(quote(key) + ":" + std::to_string(value)); }
    void append(double value) {
        std::ostringstream text;
        // Default stream formatting drops trailing zeros, so 3600.0 is written as 3600 and 3600.5
        // stays as it is.
        text << value;
        add(text.str());
    }
    std::string text() const { return "{" + root_ + "}"; }

private:
    struct Frame {
        std::string key;
        std::string text;
        bool hasItems;
    };
    static std::string quote(const std::string& s) { return "\"" + s + "\""; }
    void add(const std::string& item) {
        std::string& target = frames_.empty() ? root_ : frames_.back().text;
        // Each level has its own flag, so a comma is written from the second item of that level
        // on.
        bool& hasItems = frames_.empty() ? rootHasItems_ : frames_.back().hasItems;
        if (hasItems) target += ",";
        target += item;
        hasItems = true;
    }
    void end(bool attach, const char* close) {
        // Copied and popped before add(), so that the finished text lands in the parent frame, or
        // in the root when none is left.
        Frame frame = frames_.back();
        frames_.pop_back();
        if (attach) add((frame.key.empty() ? "" : quote(frame.key) + ":") + frame.text + close);
    }
    std::vector<Frame> frames_;
    std::string root_;
    bool rootHasItems_ = false;
};

std::string build(Sampler::Snapshot snapshot) {
    auto writer = std::make_shared<TextWriter>();
    Sampler::buildEvent(writer, std::move(snapshot));
    return writer->text();
}

utils::TimePoint at(int64_t micros) {
    return utils::TimePoint(std::chrono::microseconds(1704277530000000 + micros));  // 2024-01-03T10:25:30Z
}

TEST(SamplerJson, SectionsTable) {
    Sampler::Section cpu{3600000, at(123456), at(223456), {{0.5, 3600.0}, {0.25, 3600.5}}};
    Sampler::Section memory{60000, at(0), at(1), {{2048, 60}}};
    // Has an interval and window but no samples, so the whole section must vanish, whichever side
    // of the other it stands on.
    Sampler::Section none{1000, at(0), at(0), {}};
    const std::string cpuText =
        "\"cpu_sampling\":{\"interval\":3600000,\"dts_start\":\"2024-01-03T10:25:30.123456Z\","
        "\"dts_end\":\"2024-01-03T10:25:30.223456Z\",\"usage\":[0.5,0.25],\"duration\":[3600,3600.5]}";
    const std::string memoryText =
        "\"memory_sampling\":{\"interval\":60000,\"dts_start\":\"2024-01-03T10:25:30.000000Z\","
        "\"dts_end\":\"2024-01-03T10:25:30.000001Z\",\"usage\":[2048],\"duration\":[60]}";
    const struct {
        Sampler::Section cpu;
        Sampler::Section memory;
        std::string expected;
    } cases[] = {
        {cpu, memory, "{\"entity.perf\":{" + cpuText + "," + memoryText + "}}"},
        {none, memory, "{\"entity.perf\":{" + memoryText + "}}"},
        {cpu, none, "{\"entity.perf\":{" + cpuText + "}}"},
        {none, none, "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(build({c.cpu, c.memory}), c.expected);
}

// Probes with scripted values; each read is counted.
struct ScriptedProbes {
    // Atomic because the probes may run in a timer task on another thread.
    std::atomic<int> cpuReads{0};
    std::atomic<int> memoryReads{0};
    std::vector<double> cpuValues;  // read in turn; the last repeats

    Sampler::Probes probes() {
        return {[this] {
                    int i = cpuReads++;
                    // The first read is the baseline taken by start(), so n values give n - 1
                    // scripted differences; after that the repeated last value gives a usage of 0.
                    return cpuValues.empty() ? 0.0 : cpuValues[std::min<size_t>(i, cpuValues.size() - 1)];
                },
                [this] { return 100.0 * ++memoryReads; }};
    }
};

// Advances the test clock by one interval and waits until both timers are armed again.
void tick(lumaris::platform::dispatch::TestClock& clock, std::chrono::milliseconds interval) {
    // Both kinds must use this same interval. A task arms its successor after storing its sample,
    // so two armed timers mean that both samples are in.
    clock.advance(interval);
    lumaris::testing::WaitUntil([&] { return clock.pending() >= 2; }, "the sampler to arm both its timers again");
}

TEST(Sampler, ThirteenthSampleDropsTheFirstAndTheWindowStartStays) {
    lumaris::platform::dispatch::TestClock clock;
    ScriptedProbes scripted;
    scripted.cpuValues = {0, 1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 66, 78, 91, 105};  // usage 1, 2, ..., 14
    // An hour for each interval, which costs nothing on the test clock; both rings hold 12.
    Sampler sampler({3600000, 12, 3600000, 12}, scripted.probes());
    sampler.start();
    ASSERT_EQ(clock.pending(), 2u);

    tick(clock, std::chrono::milliseconds(3600000));
    // Takes the sample with CPU usage 1 and memory 100 and empties the rings, so the next window
    // starts afresh.
    const Sampler::Snapshot first = sampler.snapshot();
    ASSERT_EQ(first.cpu.samples.size(), 1u);
    ASSERT_EQ(first.memory.samples.size(), 1u);
    // These 13 ticks bring CPU usage 2 to 14 and memory 200 to 1400. Rings of 12 lose the oldest
    // of each, leaving 3 to 14 and 300 to 1400.
    for (int i = 0; i < 13; ++i) tick(clock, std::chrono::milliseconds(3600000));

    const Sampler::Snapshot snap = sampler.snapshot();
    ASSERT_EQ(snap.cpu.samples.size(), 12u);
    EXPECT_EQ(snap.cpu.samples.front().first, 3.0);  // the sample with usage 2 was dropped
    EXPECT_EQ(snap.cpu.samples.back().first, 14.0);
    ASSERT_EQ(snap.memory.samples.size(), 12u);
    EXPECT_EQ(snap.memory.samples.front().first, 300.0);
    EXPECT_EQ(snap.memory.samples.back().first, 1400.0);
    EXPECT_EQ(snap.cpu.interval, 3600000u);
    // The new window opens with a sample taken after the first snapshot, even though that sample
    // has since been dropped.
    EXPECT_GE(snap.cpu.windowStart, first.cpu.windowEnd);
    EXPECT_LE(snap.cpu.windowStart, snap.cpu.windowEnd);

    // Emptied: the next snapshot builds nothing.
    EXPECT_EQ(build(sampler.snapshot()), "{}");
}

TEST(Sampler, StopRightAfterStartGivesOneSampleOfEachAndLogs) {
    ScopedCaptureLogger logger;
    lumaris::platform::dispatch::TestClock clock;
    ScriptedProbes scripted;
    scripted.cpuValues = {5.0, 4.0};  // the clock reads less after a failure: usage is 0, not negative
    Sampler sampler({1000, 12, 2000, 12}, scripted.probes());
    sampler.start();
    sampler.stop();
    // Stopping does not remove the timers from the test clock; they stay pending until their time
    // comes.
    EXPECT_EQ(clock.pending(), 2u);
    // 5000 ms passes both the 1000 and the 2000 ms timer; a task that still sampled would show as
    // a second entry below.
    clock.advance(std::chrono::milliseconds(5000));  // the dropped timers do nothing
    const Sampler::Snapshot snap = sampler.snapshot();
    ASSERT_EQ(snap.cpu.samples.size(), 1u);
    ASSERT_EQ(snap.memory.samples.size(), 1u);
    EXPECT_EQ(snap.cpu.samples[0].first, 0.0);
    EXPECT_GE(snap.cpu.samples[0].second, 0.0);
    EXPECT_EQ(snap.memory.samples[0].first, 100.0);
    EXPECT_EQ(snap.memory.interval, 2000u);
    EXPECT_EQ(logger->messagesStartingWith("Initializing Sampler").size(), 1u);
    EXPECT_TRUE(logger->has("Started Sampler"));
    EXPECT_TRUE(logger->has("Stopped Sampler"));
}

TEST(Sampler, ACountOfZeroKeepsNoSamplesButMovesTheWindow) {
    lumaris::platform::dispatch::TestClock clock;
    ScriptedProbes scripted;
    // CPU count 0, memory count 3, with equal intervals as tick() needs.
    Sampler sampler({1000, 0, 1000, 3}, scripted.probes());
    sampler.start();
    tick(clock, std::chrono::milliseconds(1000));
    sampler.stop();
    const Sampler::Snapshot snap = sampler.snapshot();
    EXPECT_TRUE(snap.cpu.samples.empty());
    EXPECT_NE(snap.cpu.windowStart, utils::TimePoint{});
    // The ring stays empty, so each sample sets the start as well as the end of the window.
    EXPECT_EQ(snap.cpu.windowStart, snap.cpu.windowEnd);
    // One sample from the tick and one from stop().
    EXPECT_EQ(snap.memory.samples.size(), 2u);
    // Searching backwards from position 0 can match just at the start, which makes this a prefix
    // test: the memory section comes first because the CPU section is left out.
    EXPECT_EQ(build(Sampler::Snapshot{snap.cpu, snap.memory}).rfind("{\"entity.perf\":{\"memory_sampling\":", 0), 0u);
}

TEST(Sampler, SystemProbesMeasureThisProcess) {
    // With intervals of an hour no timer fires during the test, so the single samples are those
    // taken by stop().
    Sampler sampler({3600000, 12, 3600000, 12});
    sampler.start();
    sampler.stop();
    const Sampler::Snapshot snap = sampler.snapshot();
    ASSERT_EQ(snap.memory.samples.size(), 1u);
    EXPECT_GT(snap.memory.samples[0].first, 0.0);
    ASSERT_EQ(snap.cpu.samples.size(), 1u);
    // Zero is allowed, as the process may use no measurable CPU time between start() and stop().
    EXPECT_GE(snap.cpu.samples[0].first, 0.0);
}

}  // namespace
}  // namespace vantrel

/*
 * Exercises the process-wide logger slot, the logging macros and the scoped stream, using loggers
 * that keep what they receive. The slot outlives a single test, so tests that call setLogger or
 * startLogger themselves empty it again before they return; the formatting test needs it empty
 * when it starts. Expected lines are compared as whole lists, so an extra or misplaced line fails
 * as well.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/vantrel/CaptureLogger.h"
#include "testing/support/Wait.h"
#include "vantrel/core/types/Log.h"
#include "vantrel/core/types/LogStream.h"

using lumaris::testing::CaptureLogger;
using lumaris::testing::ScopedCaptureLogger;
using vantrel::LogLevel;
using vantrel::LogStream;

namespace {

// Records its own stop and destruction in the test's list.
class RecordingLogger : public CaptureLogger {
public:
    RecordingLogger(LogLevel level, std::string name, std::vector<std::string>& events)
        : CaptureLogger(level), name_(std::move(name)), events_(events) {}
    ~RecordingLogger() override { events_.push_back(name_ + " destroyed"); }
    void stop() override { events_.push_back(name_ + " stopped"); }

private:
    std::string name_;
    // Held by reference: the list must outlive the logger, whose destructor still writes to it.
    std::vector<std::string>& events_;
};

// Counts evaluations of a log argument, which shows whether a macro formatted its text.
int gFormatted = 0;
int Formatted() {
    return ++gFormatted;
}

LogStream ApiTrace(const char* name) {
    // The << chain returns an lvalue reference and copying is deleted, so std::move is needed to
    // build the result. The temporary writes the Begin line and is left inactive by the move, so
    // the End line comes only from the returned object.
    return std::move(LogStream("api", LogLevel::info, "vantrel_online", "Api.cpp", 7) << name << LogStream::safeLogBegin);
}

}  // namespace

TEST(LoggerSlot, InstallsLogsAndRemoves) {
    std::vector<std::string> events;
    auto first = std::make_unique<RecordingLogger>(LogLevel::info, "first", events);
    RecordingLogger* firstRaw = first.get();
    vantrel::startLogger(std::move(first));
    ASSERT_EQ(vantrel::Logger::current().get(), firstRaw);
    // setLogger fills the slot before it logs, so the new logger receives its own start line.
    EXPECT_EQ(firstRaw->messages(), std::vector<std::string>{"start logger"});
    EXPECT_NE(firstRaw->lines()[0].line.find(": info: log: start logger (setLogger."), std::string::npos);

    // A second logger offered while one is installed stays with the caller.
    auto second = std::make_unique<RecordingLogger>(LogLevel::info, "second", events);
    vantrel::startLogger(std::move(second));
    // startLogger takes an rvalue reference and moves from it only when the slot is empty, so the
    // pointer still owns its logger here.
    ASSERT_TRUE(second);
    EXPECT_EQ(vantrel::Logger::current().get(), firstRaw);
    second.reset();

    vantrel::startCurrentLogger();
    // The slot and setLogger's local reference hold the last counts, so the logger is destroyed
    // before this returns and firstRaw must not be used afterwards.
    vantrel::stopLogger();
    EXPECT_FALSE(vantrel::Logger::current());
    EXPECT_EQ(events, (std::vector<std::string>{"second destroyed", "first stopped", "first destroyed"}));
    vantrel::stopLogger();  // nothing installed: nothing happens
    EXPECT_EQ(events.size(), 3u);
}

TEST(LoggerSlot, ReplacingDestroysThePreviousLoggerWithoutStoppingIt) {
    std::vector<std::string> events;
    vantrel::setLogger(std::make_unique<RecordingLogger>(LogLevel::info, "first", events));
    vantrel::setLogger(std::make_unique<RecordingLogger>(LogLevel::warn, "second", events));
    // The exchange hands back the old logger and drops it at once, without calling its stop().
    EXPECT_EQ(events, std::vector<std::string>{"first destroyed"});
    // Below info the new logger is not told "start logger".
    EXPECT_TRUE(static_cast<CaptureLogger*>(vantrel::Logger::current().get())->lines().empty());
    vantrel::stopLogger();
    EXPECT_EQ(events, (std::vector<std::string>{"first destroyed", "second stopped", "second destroyed"}));
}

// Loggers are swapped and stopped while other threads log through the slot: every line goes to a
// logger that is still alive (a freed one would be reported by the sanitizers).
TEST(LoggerSlot, ChangesWhileOtherThreadsLog) {
    std::atomic<bool> done{false};
    std::atomic<int> lines{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            while (!done.load()) {
                VANTREL_LOG(info, "race", "writer " << w);
                lines.fetch_add(1);
            }
        });
    }
    // Even rounds install a logger and remove it; odd rounds leave theirs for the next round to
    // replace. Both ways of losing a logger are thus run against the writers.
    for (int round = 0; round < 200; ++round) {
        vantrel::setLogger(std::make_unique<CaptureLogger>(LogLevel::info));
        if (round % 2 == 0) vantrel::stopLogger();
    }
    // The counter rises on each pass of a writer's loop, whether or not a logger was installed at
    // that moment.
    const bool logged = lumaris::testing::WaitUntilQuietly([&] { return lines.load() >= 1000; });
    done = true;  // the writers end before the test can fail
    if (!logged) ADD_FAILURE() << "gave up waiting for the other threads to log 1000 lines";
    // The writers use this function's locals by reference, and destroying a thread that is still
    // joinable would terminate the process.
    for (std::thread& t : writers)
        t.join();
    // The last round, 199, is odd and leaves its logger installed.
    vantrel::stopLogger();
    EXPECT_FALSE(vantrel::Logger::current());
}

TEST(LogCalls, FormatNothingUnlessALoggerAdmitsTheLevel) {
    // The counter is global, so it is reset to keep the expected "n=1" independent of earlier use.
    gFormatted = 0;
    VANTREL_LOG(error, "types", "n=" << Formatted());
    EXPECT_EQ(gFormatted, 0);
    ScopedCaptureLogger logger(LogLevel::warn);
    // info is 4 and the logger stands at warn, 3, so the line is refused and Formatted() is not
    // called.
    VANTREL_LOG(info, "types", "n=" << Formatted());
    EXPECT_EQ(gFormatted, 0);
    VANTREL_LOG(warn, "types", "n=" << Formatted());
    VANTREL_LOGF(error, "types", "printf %d %s", 5, "x");
    EXPECT_EQ(gFormatted, 1);
    EXPECT_EQ(logger->messages(), (std::vector<std::string>{"n=1", "printf 5 x"}));
    // The location names the function that GoogleTest generates for a test body and the file
    // without its folders.
    EXPECT_NE(logger->lines()[0].line.find("(TestBody.LoggerSlotTest.cpp."), std::string::npos) << logger->lines()[0].line;
}

TEST(LogStream, WritesBeginAndEndAroundTheScope) {
    ScopedCaptureLogger logger(LogLevel::info);
    {
        LogStream trace = ApiTrace("vantrel_online");
        // Text added after the Begin line is kept for the End line; the null pointer adds nothing.
        trace << " n=" << 42 << " " << std::string("s") << static_cast<const char*>(nullptr);
        EXPECT_EQ(logger->messages(), std::vector<std::string>{"Begin vantrel_online"});
    }
    EXPECT_EQ(logger->messages(), (std::vector<std::string>{"Begin vantrel_online", "End vantrel_online n=42 s"}));
    // Function, file and line are the ones ApiTrace passed in, not those of this scope.
    EXPECT_NE(logger->lines()[1].line.find(": info: api: End vantrel_online n=42 s (vantrel_online.Api.cpp.7)"),
              std::string::npos)
        << logger->lines()[1].line;
}

TEST(LogStream, AppendsHandlesAsAddresses) {
    int object = 0;
    LogStream stream("api", LogLevel::trace, "f", "F.cpp", 1);
    // An int pointer does not match the const char* overload, so the template writes it as an
    // address.
    stream << &object;
    EXPECT_EQ(stream.text().rfind("0x", 0), 0u) << stream.text();
}

TEST(LogStream, LogsNothingAboveTheLoggersLevelOrWhenMovedFrom) {
    ScopedCaptureLogger logger(LogLevel::info);
    {
        // debug is 5 and the logger admits up to info, 4, so neither the Begin nor the End line is
        // written.
        LogStream verbose(std::move(LogStream("api", LogLevel::debug, "f", "F.cpp", 1) << "quiet"
                                                                                        << LogStream::safeLogBegin));
    }
    EXPECT_TRUE(logger->lines().empty());
    {
        LogStream source("api", LogLevel::info, "f", "F.cpp", 1);
        source << "moved";
        // target is destroyed before source and writes the one End line; source then ends
        // silently. There is no Begin line because the marker was not used.
        LogStream target(std::move(source));
    }
    EXPECT_EQ(logger->messages(), std::vector<std::string>{"End moved"});
}

// Whole downloads through the file download manager against servers that misbehave: a file that
// changes during the run, malformed lengths, bodies always cut short, connections that drip, and a
// size request that is never answered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <ostream>

#include "download/EngineLog.h"
#include "download/FileDownloadManager.h"
#include "download/HttpCommunicatorFactory.h"
#include "download/tests/FakeCommunicator.h"
#include "download/tests/RunHarness.h"
#include "download/tests/TestSupport.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

namespace gde {
namespace {

using lumaris::testing::Answer;
using lumaris::testing::FileAnswer;
using lumaris::testing::FileOptions;
using lumaris::testing::FixtureServer;
using lumaris::testing::LoggedRequest;
using testing::readWholeFile;
using testing::RecordingIntercept;
using testing::waitFor;
using namespace std::chrono_literals;

constexpr uint64_t kSegment = 0x10000;
constexpr const char* kPath = "/files/pkg.bin";

// Runs a FileDownloadManager against a local FixtureServer. A test sets a route on kPath, calls
// make(), then init and start on the result, and waits with ended(). Both ended() and error()
// dereference manager_, so make() must come first.
class HostileServer : public ::testing::Test {
protected:
    void TearDown() override {
        manager_.reset();
        closeEngineLog();
    }

    FileDownloadManager& make(const DLEHTTPCommunicator::CommunicatorTimings& timings = testing::fastTimings()) {
        manager_ = std::make_unique<FileDownloadManager>(std::make_shared<HttpCommunicatorFactory>(timings));
        // Sleeps return at once and the tick is 1 ms, so tests that use up the retry limit finish
        // quickly. events_ records the errors and completions that the tests look at.
        manager_->globalData().setSleeper([](std::chrono::milliseconds) {});
        manager_->setTickLength(1ms);
        manager_->addIntercept(NOTIFY_ERROR, &events_);
        manager_->addIntercept(NOTIFY_FILE_COMPLETE, &events_);
        return *manager_;
    }

    DownloadInput input(uint64_t segment, uint64_t connections) const {
        DownloadInput in;
        in.serverfullpath = server_.Url(kPath);
        in.targetDirectory = out();
        in.preference.segmentSize = segment;
        in.preference.connectionCount = connections;
        in.adaptiveThreadActivation = 0;
        return in;
    }

    std::string out() const { return dir_ / "out"; }
    std::string target() const { return out() + "/pkg.bin"; }

    // Complete, failed, or paused with an error for the user.
    bool ended(int seconds = 120) {
        return waitFor(
            [&] {
                // The state is read once, so the comparisons judge the same value. A pause counts
                // as the end only when an error has been notified as well.
                const uint32_t s = manager_->state();
                return s == DLE_COMPLETE || s == DLE_FAILED || s == DLE_RENAME_FAILED ||
                       (s == DLE_PAUSED && !events_.callsOf(NOTIFY_ERROR).empty());
            },
            seconds);
    }

    DownloadErrorInfo error() const {
        DownloadErrorInfo info;
        manager_->getErrorInfo(info);
        return info;
    }

    // The probe asks for the last two bytes: for a size of 1048576 it is "bytes=1048574-1048575".
    // The exact text is compared, so size must be the full content size.
    static bool isProbe(const LoggedRequest& r, uint64_t size) {
        return r.range == "bytes=" + std::to_string(size - 2) + "-" + std::to_string(size - 1);
    }

    // The GETs of the file other than the byte-range probe.
    std::vector<LoggedRequest> fileGets(uint64_t size) const {
        std::vector<LoggedRequest> out;
        for (const LoggedRequest& r : server_.RequestsFor(kPath))
            if (r.method == "GET" && !isProbe(r, size)) out.push_back(r);
        return out;
    }

    // Members are destroyed in reverse order: manager_ goes before events_, which it was given a
    // pointer to, and before server_; profile_ outlasts them.
    lumaris::testing::ProfileScope profile_{lumaris::testing::HttpProfileKeys()};
    lumaris::testing::TempDir dir_;
    FixtureServer server_;
    RecordingIntercept events_;
    std::unique_ptr<FileDownloadManager> manager_;
};

// --- a file that changes on the server during the run ---

class ChangedFile : public HostileServer, public ::testing::WithParamInterface<bool> {};

TEST_P(ChangedFile, EndsTheRunAndTheNextRunStartsClean) {
    // With If-Range honoured, a stale ETag gets the whole new file instead of a range. When it is
    // ignored, the range is cut from the new file and the ETag of the answer shows the change.
    // Both must end the run in the same way.
    const bool honourIfRange = GetParam();
    // Both versions are 1 MiB long and differ in content, so the size cannot give the change away.
    const std::string before = testing::patternBytes(16 * kSegment, 1);
    const std::string after = testing::patternBytes(16 * kSegment, 2);
    // Shared between the test body and the route's copy of the pointer, and atomic because the
    // server answers while the test thread sets it.
    auto changed = std::make_shared<std::atomic<bool>>(false);
    server_.Route(kPath, [=](const LoggedRequest& r) {
        FileOptions options;
        options.honourIfRange = honourIfRange;
        options.etag = *changed ? "\"e2\"" : "\"e1\"";
        Answer a = FileAnswer(*changed ? after : before, r, options);
        // Slows the transfer so that the change lands in mid-run: a 64 KiB segment takes 16 chunks
        // of 4096 bytes, about 80 ms.
        a.chunkDelay = 5ms;
        a.chunkSize = 4096;
        return a;
    });
    auto& m = make();
    ASSERT_EQ(m.init(input(kSegment, 2)), 0);
    ASSERT_EQ(m.start(), 0);
    ASSERT_TRUE(waitFor([&] { return m.globalData().downloadedBytes.load() >= 2 * kSegment; }));
    *changed = true;
    ASSERT_TRUE(ended());
    EXPECT_EQ(m.state(), DLE_FAILED);
    EXPECT_TRUE(events_.callsOf(NOTIFY_FILE_COMPLETE).empty());
    EXPECT_EQ(error().errorType, ERROR_BITS_SWAPPED_ON_SERVER);
    EXPECT_EQ(error().action, static_cast<uint32_t>(kActionFileChanged));
    EXPECT_EQ(error().isRetryable, 0);
    // Neither the target nor the partial file may stay, or the next run could build on bytes of
    // the old version.
    EXPECT_FALSE(std::filesystem::exists(target()));
    EXPECT_FALSE(std::filesystem::exists(target() + ".okmdownload.okmd"));
    // Every segment request was tied to the run's ETag; the probe asks only about ranges.
    for (const LoggedRequest& r : server_.RequestsFor(kPath)) {
        if (r.method != "GET") continue;
        if (isProbe(r, before.size())) {
            EXPECT_FALSE(r.HasHeader("If-Range"));
        } else {
            EXPECT_EQ(r.Header("If-Range"), "\"e1\"") << r.range;
        }
    }

    EXPECT_EQ(m.stop(), 0);
    ASSERT_EQ(m.init(input(kSegment, 2)), 0);
    ASSERT_EQ(m.start(), 0);
    ASSERT_TRUE(ended());
    ASSERT_EQ(m.state(), DLE_COMPLETE);
    // Compared inside EXPECT_TRUE, so a mismatch does not print 1 MiB of binary data.
    EXPECT_TRUE(readWholeFile(target()) == after);
}

INSTANTIATE_TEST_SUITE_P(IfRange, ChangedFile, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Honoured") : std::string("Ignored");
                         });

// --- malformed Content-Length ---

struct LengthCase {
    const char* field;
    bool onHead;  // else on the whole-file GET
};

void PrintTo(const LengthCase& c, std::ostream* os) {
    *os << "\"" << c.field << "\" on " << (c.onHead ? "HEAD" : "GET");
}

class MalformedLength : public HostileServer, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(MalformedLength, IsAProtocolErrorNeverAnUnknownLength) {
    const LengthCase c = GetParam();
    const std::string content = testing::patternBytes(3 * kSegment + 5);
    server_.Route(kPath, [c, content](const LoggedRequest& r) {
        FileOptions options;
        options.etag = "\"e1\"";
        options.honourRanges = false;  // the whole-file GET of the single-stream fallback
        options.advertiseRanges = false;
        Answer a = FileAnswer(content, r, options);
        // One kind of answer is damaged per case: HEAD when onHead is set, otherwise a GET without
        // a Range header. The ranged probe keeps its correct length, so it cannot be the cause of
        // the failure.
        if (r.method == "HEAD" ? c.onHead : (!c.onHead && r.range.empty())) a.lengthField = c.field;
        return a;
    });
    auto& m = make();
    ASSERT_EQ(m.init(input(kSegment, 2)), 0);
    // The size request is tested on its own, without start(): the call returns -2 and no GET
    // follows the bad HEAD answers.
    if (c.onHead) {
        uint64_t size = 0;
        uint8_t ranges = 0;
        EXPECT_EQ(m.getRemoteFileSize(size, ranges), -2);
        EXPECT_EQ(error().errorType, ERROR_HTTP_FAILURE);
        size_t heads = 0;
        for (const LoggedRequest& r : server_.RequestsFor(kPath)) {
            heads += r.method == "HEAD" ? 1 : 0;
            EXPECT_EQ(r.method, "HEAD");
        }
        EXPECT_EQ(heads, 5u);  // retried
        return;
    }
    // Here HEAD gives the right size, so the run gets as far as the file GET. When the retries run
    // out, the download pauses with an error instead of ending as failed.
    ASSERT_EQ(m.start(), 0);
    ASSERT_TRUE(ended());
    EXPECT_EQ(m.state(), DLE_PAUSED);
    EXPECT_EQ(error().errorType, ERROR_HTTP_FAILURE);
    EXPECT_EQ(error().action, static_cast<uint32_t>(kActionPause));
    EXPECT_FALSE(std::filesystem::exists(target()));
    EXPECT_GE(fileGets(content.size()).size(), static_cast<size_t>(RetryCounter::kIntermittentLimit));
}

// A parser that stops at the first non-digit would take "12abc" as 12, an unsigned one could wrap
// "-5" to a huge number, and 9223372036854775808 is 2^63, one above the signed 64-bit maximum.
INSTANTIATE_TEST_SUITE_P(Table, MalformedLength,
                         ::testing::Values(LengthCase{"12abc", true}, LengthCase{"-5", true},
                                           LengthCase{"9223372036854775808", true},
                                           LengthCase{"12abc", false}, LengthCase{"-5", false},
                                           LengthCase{"9223372036854775808", false}));

// --- bodies always cut short ---

struct CutCase {
    const char* name;
    bool ranges;       // false: the single-stream fallback
    uint64_t segment;  // above the serializer's piece size, data is handed on before the cut
    uint64_t fileSize;
    size_t sent;  // bytes of each answer before the connection closes
};

void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.name;
}

class CutShort : public HostileServer, public ::testing::WithParamInterface<CutCase> {};

// The answers bring some data before they break off, and that progress must not keep the retries
// going for ever. The lower bound on the GET count shows that retries took place, the upper one
// that they stopped.
TEST_P(CutShort, RetryLimitHoldsInEveryMode) {
    const CutCase c = GetParam();
    const std::string content = testing::patternBytes(c.fileSize);
    server_.Route(kPath, [c, content](const LoggedRequest& r) {
        FileOptions options;
        options.etag = "\"e1\"";
        options.honourRanges = c.ranges;
        options.advertiseRanges = c.ranges;
        Answer a = FileAnswer(content, r, options);
        // HEAD and the probe are answered in full, so the cuts hit nothing but the file data.
        if (r.method == "GET" && !isProbe(r, content.size())) a.sendBytes = c.sent;
        return a;
    });
    auto& m = make();
    ASSERT_EQ(m.init(input(c.segment, 2)), 0);
    ASSERT_EQ(m.start(), 0);
    ASSERT_TRUE(ended());
    EXPECT_EQ(m.state(), DLE_PAUSED);
    EXPECT_EQ(error().errorType, ERROR_SERVER_UNRESPONSIVE);
    EXPECT_EQ(error().action, static_cast<uint32_t>(kActionPause));
    EXPECT_FALSE(std::filesystem::exists(target()));
    const size_t gets = fileGets(content.size()).size();
    EXPECT_GE(gets, static_cast<size_t>(RetryCounter::kIntermittentLimit));
    EXPECT_LT(gets, 3 * static_cast<size_t>(RetryCounter::kIntermittentLimit));
}

// The single stream breaks off at 163840 of 327680 bytes. In the other case a 2 MiB file makes two
// segments of 1 MiB, with answers cut after 614400 bytes.
INSTANTIATE_TEST_SUITE_P(Modes, CutShort,
                         ::testing::Values(CutCase{"SingleStreamFallback", false, kSegment, 5 * kSegment,
                                                   5 * kSegment / 2},
                                           CutCase{"Segments", true, 0x100000, 0x200000, 600 * 1024}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; });

// --- a connection that drips ---

TEST_F(HostileServer, ConnectionBelowTheMinimumSpeedIsDropped) {
    const std::string content = testing::patternBytes(4 * kSegment);
    server_.Route(kPath, [content](const LoggedRequest& r) {
        FileOptions options;
        options.etag = "\"e1\"";
        Answer a = FileAnswer(content, r, options);
        if (r.method == "GET" && !isProbe(r, content.size())) {
            // One byte every 100 ms is about 10 bytes a second, so a 64 KiB segment would need
            // close to two hours. Data keeps trickling in, so a time-out on silence would not end
            // it; the speed check has to.
            a.chunkSize = 1;
            a.chunkDelay = 100ms;
        }
        return a;
    });
    DLEHTTPCommunicator::CommunicatorTimings timings = testing::fastTimings();
    // A window of 1 s lets the repeated drops fit into the time that ended() waits.
    timings.lowSpeedTime = 1s;
    auto& m = make(timings);
    ASSERT_EQ(m.init(input(kSegment, 4)), 0);
    ASSERT_EQ(m.start(), 0);
    ASSERT_TRUE(ended());
    EXPECT_EQ(m.state(), DLE_PAUSED);
    EXPECT_EQ(error().errorType, ERROR_SERVER_UNRESPONSIVE);
    EXPECT_FALSE(std::filesystem::exists(target()));
    EXPECT_GE(fileGets(content.size()).size(), static_cast<size_t>(RetryCounter::kIntermittentLimit));
}

// --- a size request that is never answered ---

TEST_F(HostileServer, StopEndsASizeRequestThatIsNeverAnswered) {
    server_.Route(kPath, [](const LoggedRequest&) {
        Answer a = Answer::Status(200, "late");
        a.delay = 1h;
        return a;
    });
    auto& m = make();
    ASSERT_EQ(m.init(input(kSegment, 2)), 0);
    auto sized = std::async(std::launch::async, [&m] {
        uint64_t size = 0;
        uint8_t ranges = 0;
        return m.getRemoteFileSize(size, ranges);
    });
    // Stop must meet a request that is already in flight; without this wait it could run before
    // the request was sent.
    ASSERT_TRUE(server_.WaitForRequests(1, 30s));
    // stop() gets a thread of its own, so a hang shows as a missed 10 s limit. A future from
    // std::async waits in its destructor, so both calls must return before the test can end.
    auto stopped = std::async(std::launch::async, [&m] { return m.stop(); });
    // The request's own time-outs are a minute and more; stop does not wait for them.
    const bool prompt = stopped.wait_for(10s) == std::future_status::ready;
    server_.Stop();  // lets the old behaviour end instead of hanging here
    EXPECT_TRUE(prompt);
    EXPECT_EQ(stopped.get(), 0);
    EXPECT_EQ(sized.get(), -2);
    // One request in total: the stopped size request was not retried.
    EXPECT_EQ(server_.RequestCount(), 1u);
}

}  // namespace
}  // namespace gde

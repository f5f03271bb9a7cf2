// Whole downloads through the file download manager and the flat interface, against a local HTTPS
// file server: also one that misbehaves (a file that changes during the run, malformed lengths,
// bodies always cut short, connections that drip, a size request that is never answered).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <ostream>
#include <set>
#include <thread>

#include "download/engine/EngineLog.h"
#include "download/engine/FileDownloadManager.h"
#include "download/GdeLib.h"
#include "download/engine/HttpCommunicatorFactory.h"
#include "download/engine/tests/FakeCommunicator.h"
#include "download/engine/tests/RunHarness.h"
#include "download/engine/tests/TestSupport.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/PackageFixture.h"
#include "testing/support/GzipBomb.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/support/Wait.h"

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

constexpr uint64_t kSmallSegment = 0x10000;
constexpr const char* kPath = "/files/pkg.bin";

// Both ends are inclusive, as in the HTTP header: range(0, 65535) asks for one small segment of
// 65536 bytes. The text is compared with the logged header as it stands, so its form must match
// exactly.
std::string range(uint64_t first, uint64_t last) {
    return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

// Holds what a whole download needs: a server, a directory, a recorder of events and the manager
// under test. The manager is declared last and so is destroyed before the server, the directory
// and the recorder it was given. A test serves a file, calls make(), then init() and start() with
// input(), and waits for an end state.
class FileDownloadManagerTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The manager goes first, so whatever it does while it is torn down happens before the log
        // is closed.
        manager_.reset();
        closeEngineLog();
    }

    void serve(const std::string& content, const std::string& etag = "\"e1\"") {
        content_ = content;
        FileOptions options;
        options.etag = etag;
        server_.ServeFile(kPath, content, options);
    }

    FileDownloadManager& make(
        const DLEHTTPCommunicator::CommunicatorTimings& timings = testing::fastTimings()) {
        // The new manager is built before the old one is destroyed, so tests that loop reset the
        // old one themselves at the end of a pass where the two must not overlap. The reference
        // returned lasts until the next make() or reset.
        manager_ = std::make_unique<FileDownloadManager>(std::make_shared<HttpCommunicatorFactory>(timings));
        // Waits that go through the sleeper take no time, which keeps tests with many retries
        // short.
        manager_->globalData().setSleeper([](std::chrono::milliseconds) {});
        // The recorder belongs to the fixture and is not emptied between managers. A test that
        // makes several must compare counts, not ask whether an event was seen at all.
        manager_->addIntercept(NOTIFY_ERROR, &events_);
        manager_->addIntercept(NOTIFY_FILE_COMPLETE, &events_);
        manager_->addIntercept(NOTIFY_DOWNLOAD_STARTED, &events_);
        return *manager_;
    }

    DownloadInput input(uint64_t segment, uint64_t connections, uint8_t tailFirst = 0) const {
        DownloadInput in;
        in.serverfullpath = server_.Url(kPath);
        in.targetDirectory = out();
        in.preference.segmentSize = segment;
        in.preference.connectionCount = connections;
        in.preference.tailSegmentsFirst = tailFirst;
        in.adaptiveThreadActivation = 0;
        return in;
    }

    std::string out() const { return dir_ / "out"; }
    std::string target() const { return out() + "/pkg.bin"; }

    bool finished(int seconds = 120) {
        // A pause is no end here: a run that pauses instead of finishing makes this wait until its
        // time is up and return false. A failed rename does count, so that it shows at once as a
        // wrong state.
        return waitFor(
            [&] {
                const uint32_t s = manager_->state();
                return s == DLE_COMPLETE || s == DLE_FAILED || s == DLE_RENAME_FAILED;
            },
            seconds);
    }

    std::vector<std::string> getRanges() const {
        std::vector<std::string> ranges;
        // The list is in the order of the server's log and leaves out HEAD requests, but it keeps
        // the probe for the last two bytes, which tests have to allow for.
        for (const LoggedRequest& r : server_.RequestsFor(kPath))
            if (r.method == "GET") ranges.push_back(r.range);
        return ranges;
    }

    lumaris::testing::ProfileScope profile_{lumaris::testing::HttpProfileKeys()};
    lumaris::testing::TempDir dir_;
    FixtureServer server_;
    std::string content_;
    RecordingIntercept events_;
    std::unique_ptr<FileDownloadManager> manager_;
};

TEST_F(FileDownloadManagerTest, ManyConnectionsDeliverTheWholeFile) {
    serve(testing::patternBytes(25 * 0x200000));  // 50 MiB
    auto& m = make();
    ASSERT_EQ(m.init(input(0x200000, 12)), 0);
    ASSERT_EQ(m.start(), 0);
    ASSERT_TRUE(finished());
    ASSERT_EQ(m.state(), DLE_COMPLETE);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 50 MiB.
    EXPECT_TRUE(readWholeFile(target()) == content_);
    EXPECT_FALSE(std::filesystem::exists(target() + ".okmdownload"));
    EXPECT_FALSE(std::filesystem::exists(target() + ".okmdownload.okmd"));
    ASSERT_EQ(events_.callsOf(NOTIFY_FILE_COMPLETE).size(), 1u);
    EXPECT_EQ(events_.callsOf(NOTIFY_FILE_COMPLETE)[0].text, target());
    EXPECT_EQ(events_.callsOf(NOTIFY_DOWNLOAD_STARTED).size(), 1u);
    // Each connection has its own client port, so more than two different ports show that the work
    // was spread over several connections. The 12 asked for is not expected exactly.
    std::set<int> ports;
    for (const LoggedRequest& r : server_.RequestsFor(kPath))
        ports.insert(r.remotePort);
    EXPECT_GT(ports.size(), 2u);
    EXPECT_EQ(m.stop(), 0);
    EXPECT_FALSE(m.isInitialised());
}

// A gzip answer is inflated whether the request asked for it or not.
TEST_F(FileDownloadManagerTest, ASingleStreamInflatesAGzipBodyAskedForOrNot) {
    const std::string plain = testing::patternBytes(300000);
    const std::string packed = lumaris::testing::GzipOf(plain);
    for (const uint8_t ask : {1, 0}) {
        SCOPED_TRACE(ask ? "asked" : "not asked");
        // The check below looks at the last request in the log, which must come from this pass.
        server_.ClearLog();
        server_.Route(kPath, [&packed](const LoggedRequest&) {
            return Answer::Status(200, packed).With("Content-Encoding", "gzip");
        });
        // The file from the pass before would otherwise hold the target name, and start() refuses
        // to run when the target exists.
        std::filesystem::remove_all(out());
        auto& m = make();
        DownloadInput in = input(kSmallSegment, 1);
        in.preference.isSingleStreamFileDownload = 1;
        in.preference.addCompressionHeader = ask;
        ASSERT_EQ(m.init(in), 0);
        ASSERT_EQ(m.start(), 0);
        ASSERT_TRUE(finished());
        ASSERT_EQ(m.state(), DLE_COMPLETE);
        EXPECT_TRUE(readWholeFile(target()) == plain);
        const std::vector<LoggedRequest> requests = server_.RequestsFor(kPath);
        ASSERT_FALSE(requests.empty());
        // The last request is the one that fetched the body; the header is empty when it was not
        // sent. Both passes must end with the same plain bytes, so inflation has to follow the
        // answer's Content-Encoding and not the request.
        EXPECT_EQ(requests.back().Header("Accept-Encoding"), ask ? "gzip" : "");
        manager_.reset();
    }
}

// A single-stream file may not come out longer than the size it may have, inflated or not, and a
// gzip answer counts every member of its stream.
TEST_F(FileDownloadManagerTest, ASingleStreamFileIsBoundedAfterInflationAndTakesEveryMember) {
    const std::string a = testing::patternBytes(1001);
    const std::string b(1001, 'b');
    // 1 MiB, or 1048576 bytes; the two cases that go past it do so by a single byte.
    const uint64_t kMost = 1u << 20;
    struct Case {
        const char* name;
        std::string body;
        bool gzip;
        uint64_t maxFileSize;
        uint32_t state;
        std::string file;  // when complete
    };
    // The zeros pack into far fewer bytes than the limit, so a check of the bytes received would
    // let them through: the limit has to hold for the inflated output. The two members come to
    // 1001 + 1001 = 2002 bytes, exactly the size allowed, which shows that the limit itself is
    // still accepted and that reading does not end after the first member. Garbage behind a member
    // fails the run instead of being dropped.
    const Case cases[] = {
        {"gzip past the size", lumaris::testing::GzipOfZeros(kMost + 1), true, kMost, DLE_FAILED, ""},
        {"plain past the size", std::string(kMost + 1, 'p'), false, kMost, DLE_FAILED, ""},
        {"two members, just the size they may have", lumaris::testing::GzipOf(a) + lumaris::testing::GzipOf(b), true,
         a.size() + b.size(), DLE_COMPLETE, a + b},
        {"a member and garbage", lumaris::testing::GzipOf(a) + "garbage!", true, 0, DLE_FAILED, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.Route(kPath, [&c](const LoggedRequest&) {
            Answer answer = Answer::Status(200, c.body);
            return c.gzip ? answer.With("Content-Encoding", "gzip") : answer;
        });
        std::filesystem::remove_all(out());
        // The recorder keeps the errors of earlier cases, so a failure is proved by the count
        // growing in this pass.
        const size_t errorsBefore = events_.callsOf(NOTIFY_ERROR).size();
        auto& m = make();
        DownloadInput in = input(kSmallSegment, 1);
        in.preference.isSingleStreamFileDownload = 1;
        in.preference.maxFileSize = c.maxFileSize;
        ASSERT_EQ(m.init(in), 0);
        ASSERT_EQ(m.start(), 0);
        ASSERT_TRUE(finished());
        ASSERT_EQ(m.state(), c.state);
        if (c.state == DLE_COMPLETE) {
            EXPECT_TRUE(readWholeFile(target()) == c.file);
        } else {
            EXPECT_FALSE(std::filesystem::exists(target()));
            EXPECT_GT(events_.callsOf(NOTIFY_ERROR).size(), errorsBefore);
        }
        manager_.reset();
    }
}

TEST_F(FileDownloadManagerTest, RequestsFollowTheSegmentPlan) {
    serve(testing::patternBytes(3 * 0x200000 + 1000));
    auto& m = make();
    ASSERT_EQ(m.init(input(0x200000, 1)), 0);
    ASSERT_EQ(m.start(), 0);
    ASSERT_TRUE(finished());
    ASSERT_EQ(m.state(), DLE_COMPLETE);
    EXPECT_TRUE(readWholeFile(target()) == content_);

    const auto requests = server_.RequestsFor(kPath);
    // The file has 3 * 2097152 + 1000 = 6292456 bytes and so four segments, but they are fetched
    // with three GETs because the first request covers two of them.
    ASSERT_EQ(requests.size(), 5u);  // HEAD, probe, three GETs
    EXPECT_EQ(requests[0].method, "HEAD");
    for (const LoggedRequest& r : requests)
        EXPECT_EQ(r.Header("User-Agent"), "Lumaris");
    // One thread takes along half of what waits behind the segment it takes, as long as the ranges
    // follow on: the first request brings two segments, the others one each.
    const uint64_t size = content_.size();
    // Three segments wait behind segment 0, and half of that rounds down to one: the request runs
    // to 4194303. Behind segment 2 one waits, and half of one is none, so segments 2 and 3 go out
    // alone. The last has just 1000 bytes, 6291456 to 6292455.
    const std::vector<std::string> expected = {range(size - 2, size - 1), "bytes=0-4194303",
                                               "bytes=4194304-6291455", range(6291456, size - 1)};
    EXPECT_EQ(getRanges(), expected);
}

TEST_F(FileDownloadManagerTest, TailSegmentsComeFirst) {
    serve(testing::patternBytes(8 * kSmallSegment + 500));
    auto& m = make();
    ASSERT_EQ(m.init(input(kSmallSegment, 1, 1)), 0);
    ASSERT_EQ(m.start(), 0);
    ASSERT_TRUE(finished());
    ASSERT_EQ(m.state(), DLE_COMPLETE);
    // In this mode the client reads the file under its temporary name; completion keeps that name.
    EXPECT_TRUE(readWholeFile(target() + ".okmdownload") == content_);
    auto ranges = getRanges();
    // The probe, six requests for segments 8 down to 3, one for segments 0 and 1 together and one
    // for segment 2.
    ASSERT_EQ(ranges.size(), 9u);
    ranges.erase(ranges.begin());  // the probe
    // Backwards no two follow on; segment 0 takes segment 1 along.
    std::vector<std::string> expected;
    // Segment 8 holds the 500 bytes left over, 524288 to 524787; the minimum cuts its end to the
    // file. The first three segments are left out here because they come last and in forward
    // order.
    for (uint64_t i : {8, 7, 6, 5, 4, 3}) {
        const uint64_t first = i * kSmallSegment;
        expected.push_back(range(first, std::min<uint64_t>(first + kSmallSegment, content_.size()) - 1));
    }
    // Segments 1 and 2 wait behind segment 0 and half of them is one, so this request spans two
    // segments and the next one a single segment.
    expected.push_back(range(0, 2 * kSmallSegment - 1));
    expected.push_back(range(2 * kSmallSegment, 3 * kSmallSegment - 1));
    EXPECT_EQ(ranges, expected);
}

TEST_F(FileDownloadManagerTest, ExactSegmentsAndShortFiles) {
    for (uint64_t length : {4 * kSmallSegment, uint64_t{1000}}) {
        serve(testing::patternBytes(length));
        // The target of the first pass would make start() refuse the second. When there is nothing
        // to remove, the call just returns false.
        std::filesystem::remove(target());
        auto& m = make();
        ASSERT_EQ(m.init(input(kSmallSegment, 3)), 0);
        server_.ClearLog();
        ASSERT_EQ(m.start(), 0);
        ASSERT_TRUE(finished());
        ASSERT_EQ(m.state(), DLE_COMPLETE);
        EXPECT_TRUE(readWholeFile(target()) == content_);
        // One probe plus the segment count rounded up. A length of 262144 gives 1 + 4, with no
        // empty fifth segment behind an exact multiple; a length of 1000 gives 1 + 1.
        EXPECT_EQ(getRanges().size(), 1 + (length + kSmallSegment - 1) / kSmallSegment);
    }
}

TEST_F(FileDownloadManagerTest, ExistingTargetIsRefusedBeforeAnyRequest) {
    serve(testing::patternBytes(2 * kSmallSegment + 7));
    std::filesystem::create_directories(out());
    testing::writeWholeFile(target(), "mine");
    // Tail-first runs keep the temporary name when they complete, yet an existing target must stop
    // them just the same.
    for (uint8_t tailFirst : {0, 1}) {
        auto& m = make();
        ASSERT_EQ(m.init(input(kSmallSegment, 2, tailFirst)), 0);
        // The refusal leaves the state idle and is reported as a retryable rename error, since the
        // user can move the other file away.
        EXPECT_EQ(m.start(), -1);
        EXPECT_EQ(m.state(), DLE_IDLE);
        DownloadErrorInfo error;
        m.getErrorInfo(error);
        EXPECT_EQ(error.errorType, ERROR_RENAME_FAILED);
        EXPECT_EQ(error.isRetryable, 1);
        // No HEAD either: the name is checked before the server is asked for anything, and the
        // other file and the directory stay as they were.
        EXPECT_EQ(server_.RequestCount(), 0u);
        EXPECT_EQ(readWholeFile(target()), "mine");
        EXPECT_FALSE(std::filesystem::exists(target() + ".okmdownload"));
        EXPECT_FALSE(std::filesystem::exists(target() + ".okmdownload.okmd"));
        EXPECT_EQ(m.stop(), 0);
    }
}

TEST_F(FileDownloadManagerTest, MisuseIsAnsweredByStatus) {
    serve(testing::patternBytes(kSmallSegment));
    auto& m = make();
    // Before a successful init the calls that need a configured download return -4, and the failed
    // start also leaves an error to be read.
    EXPECT_EQ(m.start(), -4);
    DownloadErrorInfo error;
    m.getErrorInfo(error);
    EXPECT_EQ(error.errorType, ERROR_INVALID_CONFIGURATION);
    EXPECT_EQ(m.pause(), -4);
    EXPECT_EQ(m.resume(), -4);
    EXPECT_EQ(m.setPreference(DownloadPreference{}), -4);
    DownloadInput bad;
    // An input without its fields is refused with -1 and leaves the manager uninitialised, which
    // is why the init after it succeeds. A further init on top of that one returns 30.
    EXPECT_EQ(m.init(bad), -1);
    ASSERT_EQ(m.init(input(kSmallSegment, 1)), 0);
    EXPECT_EQ(m.init(input(kSmallSegment, 1)), 30);
    // Initialised but not started: there is nothing to pause, which gives 10, while resume is
    // accepted with 0. The size can already be asked for at this point.
    EXPECT_EQ(m.pause(), 10);
    EXPECT_EQ(m.resume(), 0);
    uint64_t size = 0;
    uint8_t ranges = 0;
    EXPECT_EQ(m.getRemoteFileSize(size, ranges), 0);
    EXPECT_EQ(size, content_.size());
    EXPECT_EQ(ranges, 1);
    EXPECT_EQ(m.stop(), 0);
    // Stopping undoes the init, so the manager must be given its input again before it can start.
    EXPECT_EQ(m.start(), -4);
}

// The server sends slowly so that the run can be paused in the middle.
class SlowServer : public FileDownloadManagerTest {
protected:
    void serveSlowly(const std::string& content, const std::string& etag) {
        content_ = content;
        // Calling this again replaces the answer for the path, which is how a test changes the
        // ETag in the middle of a run. With 4096 bytes every 20 ms, a segment of 65536 bytes takes
        // 16 chunks or about a third of a second.
        server_.Route(kPath, [content, etag](const LoggedRequest& r) {
            FileOptions options;
            options.etag = etag;
            Answer a = FileAnswer(content, r, options);
            a.chunkDelay = 20ms;
            a.chunkSize = 4096;
            return a;
        });
    }
};

TEST_F(SlowServer, PauseResumeAndChangedETag) {
    serveSlowly(testing::patternBytes(16 * kSmallSegment), "\"e1\"");
    auto& m = make();
    ASSERT_EQ(m.init(input(kSmallSegment, 2)), 0);
    ASSERT_EQ(m.start(), 0);
    EXPECT_EQ(m.start(), 30);
    // Waiting for the first bytes puts the pause inside the transfer and not before it.
    ASSERT_TRUE(waitFor([&] { return m.globalData().downloadedBytes.load() > 0; }));
    // Preferences are refused with 20 while the download runs, and a second start gives 30 both
    // while it runs and while it is paused.
    EXPECT_EQ(m.setPreference(DownloadPreference{}), 20);
    ASSERT_EQ(m.pause(), 0);
    EXPECT_EQ(m.state(), DLE_PAUSED);
    EXPECT_EQ(m.start(), 30);

    serveSlowly(content_, "\"e2\"");
    // The new ETag makes resume fail with -999 but leaves the run paused and its data usable: once
    // the server names the old version again, the same call succeeds.
    EXPECT_EQ(m.resume(), -999);
    EXPECT_EQ(m.state(), DLE_PAUSED);
    DownloadErrorInfo error;
    m.getErrorInfo(error);
    EXPECT_EQ(error.errorType, ERROR_BITS_SWAPPED_ON_SERVER);
    EXPECT_EQ(error.action, static_cast<uint32_t>(kActionFileChanged));

    serveSlowly(content_, "\"e1\"");
    EXPECT_EQ(m.resume(), 0);
    EXPECT_EQ(m.state(), DLE_RUNNING);
    EXPECT_EQ(m.stop(), 0);
    EXPECT_EQ(m.state(), DLE_IDLE);
}

// A resume is refused only when the server's answer names another version: the weak form of the
// ETag, or none, lets the run go on (its requests stay tied to the version).
TEST_F(SlowServer, AResumeIsRefusedOnlyForAnotherVersion) {
    // 64 segments at this speed keep two connections busy for about ten seconds, long enough to
    // pause and resume several times before the file is complete.
    serveSlowly(testing::patternBytes(64 * kSmallSegment), "\"e1\"");
    auto& m = make();
    ASSERT_EQ(m.init(input(kSmallSegment, 2)), 0);
    ASSERT_EQ(m.start(), 0);
    ASSERT_TRUE(waitFor([&] { return m.globalData().downloadedBytes.load() > 0; }));
    struct Row {
        const char* etag;
        int32_t resumed;
    };
    // The refused row has to stay last for the sequence to cover all three from a running
    // download, since a refusal leaves the run paused. The weak tag counts as the same version
    // because it differs from the strong one just by its prefix.
    const Row rows[] = {{"W/\"e1\"", 0}, {"", 0}, {"\"e2\"", -999}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.etag);
        // A resume that worked in the row before has set the download running again, so it needs a
        // new pause before the next row.
        if (m.state() != DLE_PAUSED) {
            ASSERT_EQ(m.pause(), 0);
        }
        serveSlowly(content_, row.etag);
        EXPECT_EQ(m.resume(), row.resumed);
    }
    EXPECT_EQ(m.stop(), 0);
}

TEST_F(FileDownloadManagerTest, FailedRenameKeepsTheResumeFileForTheNextRun) {
    content_ = testing::patternBytes(6 * kSmallSegment);
    // A request takes along at most half of the segments that wait behind it, so it cannot reach
    // the last one: segment 5 is asked for alone, and its range marks the end of the download
    // reliably.
    const std::string last = range(5 * kSmallSegment, 6 * kSmallSegment - 1);
    const std::string name = target();
    // The target is free when start() checks it and is taken just before the last segment is
    // answered, so the conflict first shows at the rename.
    server_.Route(kPath, [content = content_, last, name](const LoggedRequest& r) {
        // Another file takes the name while the download runs.
        if (r.range == last) testing::writeWholeFile(name, "mine");
        FileOptions options;
        options.etag = "\"e1\"";
        return FileAnswer(content, r, options);
    });
    auto& m = make();
    ASSERT_EQ(m.init(input(kSmallSegment, 1)), 0);
    ASSERT_EQ(m.start(), 0);
    ASSERT_TRUE(finished());
    EXPECT_EQ(m.state(), DLE_RENAME_FAILED);
    DownloadErrorInfo error;
    m.getErrorInfo(error);
    EXPECT_EQ(error.errorType, ERROR_RENAME_FAILED);
    EXPECT_EQ(readWholeFile(target()), "mine");
    // The data is complete under the temporary name and the resume file stays beside it; the
    // second half of the test depends on both.
    EXPECT_TRUE(readWholeFile(target() + ".okmdownload") == content_);
    EXPECT_TRUE(std::filesystem::exists(target() + ".okmdownload.okmd"));

    // Once the name is free, the next run only renames: every segment was kept.
    std::filesystem::remove(target());
    EXPECT_EQ(m.stop(), 0);
    server_.ClearLog();
    ASSERT_EQ(m.init(input(kSmallSegment, 2)), 0);
    ASSERT_EQ(m.start(), 0);
    ASSERT_TRUE(finished());
    ASSERT_EQ(m.state(), DLE_COMPLETE);
    EXPECT_TRUE(readWholeFile(target()) == content_);
    EXPECT_FALSE(std::filesystem::exists(target() + ".okmdownload.okmd"));
    const uint64_t size = content_.size();
    // The probe for the last two bytes is the one GET of the second run: no segment is fetched
    // again.
    EXPECT_EQ(getRanges(), std::vector<std::string>{range(size - 2, size - 1)});
}

TEST_F(FileDownloadManagerTest, ServiceUnavailableStormPauses) {
    content_ = testing::patternBytes(4 * kSmallSegment);
    const uint64_t size = content_.size();
    server_.Route(kPath, [this, size](const LoggedRequest& r) {
        FileOptions options;
        options.etag = "\"e1\"";
        // The size request and the probe get proper answers so that start() succeeds; the 503
        // answers then meet the segment requests alone.
        if (r.method == "HEAD" || r.range == range(size - 2, size - 1))
            return FileAnswer(content_, r, options);
        return Answer::Status(503).With("Retry-After", "1");
    });
    auto& m = make();
    ASSERT_EQ(m.init(input(kSmallSegment, 2)), 0);
    ASSERT_EQ(m.start(), 0);
    // The error event and the paused state are waited for separately, as seeing one does not prove
    // that the other can be seen already.
    ASSERT_TRUE(waitFor([&] { return !events_.callsOf(NOTIFY_ERROR).empty(); }, 120));
    ASSERT_TRUE(waitFor([&] { return m.state() == DLE_PAUSED; }));
    DownloadErrorInfo error;
    m.getErrorInfo(error);
    EXPECT_EQ(error.action, static_cast<uint32_t>(kActionPause));
    EXPECT_NE(error.errorType, ERROR_NONE);
    EXPECT_EQ(m.stop(), 0);
}

TEST_F(FileDownloadManagerTest, SilentConnectionsAreCancelledUntilTheDownloadPauses) {
    content_ = testing::patternBytes(4 * kSmallSegment);
    const uint64_t size = content_.size();
    std::atomic<int> held{0};
    server_.Route(kPath, [this, size, &held](const LoggedRequest& r) {
        FileOptions options;
        options.etag = "\"e1\"";
        Answer a = FileAnswer(content_, r, options);
        // Segment requests are never answered (until the server stops): however slowly the watchdog
        // comes round, no segment can arrive before it has cancelled its limit of connections.
        if (r.method == "GET" && r.range != range(size - 2, size - 1)) {
            a.delay = 1h;
            ++held;
        }
        return a;
    });
    auto& m = make();
    // Every reading of the clock is far later than the one before: each job looks hung.
    auto seconds = std::make_shared<std::atomic<uint64_t>>(1000);
    // The counter is held by a shared pointer because the manager keeps the clock until TearDown,
    // after the test's local variables are gone. Readings go 1000, 2000, 3000 and so on, so any
    // two of them lie at least 1000 apart.
    m.globalData().setClock([seconds] { return seconds->fetch_add(1000); });
    m.setTickLength(1ms);
    ASSERT_EQ(m.init(input(kSmallSegment, 4)), 0);
    ASSERT_EQ(m.start(), 0);
    ASSERT_TRUE(waitFor([&] { return !events_.callsOf(NOTIFY_ERROR).empty(); }, 120));
    ASSERT_TRUE(waitFor([&] { return m.state() == DLE_PAUSED; }));
    DownloadErrorInfo error;
    m.getErrorInfo(error);
    EXPECT_EQ(error.errorType, ERROR_SERVER_UNRESPONSIVE);
    EXPECT_EQ(error.action, static_cast<uint32_t>(kActionPause));
    // Four connections would account for four held requests; more than that means segments were
    // asked for again after their connections had been cancelled.
    EXPECT_GT(held.load(), 4);
    EXPECT_EQ(m.stop(), 0);
    server_.Stop();  // ends the held answers
}

// Servers that misbehave. Runs are driven with short ticks; each ends complete, failed, or paused
// with an error for the user.
class HostileServer : public FileDownloadManagerTest {
protected:
    FileDownloadManager& makeFast(
        const DLEHTTPCommunicator::CommunicatorTimings& timings = testing::fastTimings()) {
        // Adds a tick of 1 ms to make(), so that what the manager does once per tick, such as
        // dealing with errors, comes round quickly.
        FileDownloadManager& m = make(timings);
        m.setTickLength(1ms);
        return m;
    }

    bool ended(int seconds = 120) {
        // Unlike finished(), this also accepts a pause, but only with an error recorded. The
        // recorder is kept for the whole test, so after a first run that failed, a pause in the
        // second counts as an end too.
        return waitFor(
            [&] {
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

    // The probe is known by its range, the last two bytes of the size that the HEAD announced.
    // Tests whose file changes length must pass the announced size and not the new one.
    static bool isProbe(const LoggedRequest& r, uint64_t size) {
        return r.range == range(size - 2, size - 1);
    }

    // The GETs of the file other than the byte-range probe.
    std::vector<LoggedRequest> fileGets(uint64_t size) const {
        std::vector<LoggedRequest> out;
        for (const LoggedRequest& r : server_.RequestsFor(kPath))
            if (r.method == "GET" && !isProbe(r, size)) out.push_back(r);
        return out;
    }
};

// --- a file that changes on the server during the run ---

class ChangedFile : public HostileServer, public ::testing::WithParamInterface<bool> {};

TEST_P(ChangedFile, EndsTheRunAndTheNextRunStartsClean) {
    // When If-Range is honoured and no longer matches, the server ignores the range and sends the
    // whole new file with status 200; when it is ignored, the new version's bytes arrive as an
    // ordinary partial answer. The client has to notice the change in both forms.
    const bool honourIfRange = GetParam();
    const std::string before = testing::patternBytes(16 * kSmallSegment, 1);
    const std::string after = testing::patternBytes(16 * kSmallSegment, 2);
    // The file changes once four segments have been served.
    auto served = std::make_shared<std::atomic<int>>(0);
    server_.Route(kPath, [=](const LoggedRequest& r) {
        const bool segment = r.method == "GET" && !isProbe(r, before.size());
        // The counter returns its old value, so segment requests 0 to 3 get the first version and
        // the fifth is the first to see the second. HEAD and probe read the counter without moving
        // it. The count is not reset, so the next run sees the new version from its first request.
        const bool changed = (segment ? served->fetch_add(1) : served->load()) >= 4;
        FileOptions options;
        options.honourIfRange = honourIfRange;
        options.etag = changed ? "\"e2\"" : "\"e1\"";
        return FileAnswer(changed ? after : before, r, options);
    });
    auto& m = makeFast();
    ASSERT_EQ(m.init(input(kSmallSegment, 2)), 0);
    ASSERT_EQ(m.start(), 0);
    ASSERT_TRUE(ended());
    EXPECT_EQ(m.state(), DLE_FAILED);
    EXPECT_TRUE(events_.callsOf(NOTIFY_FILE_COMPLETE).empty());
    EXPECT_EQ(error().errorType, ERROR_BITS_SWAPPED_ON_SERVER);
    EXPECT_EQ(error().action, static_cast<uint32_t>(kActionFileChanged));
    EXPECT_EQ(error().isRetryable, 0);
    EXPECT_FALSE(std::filesystem::exists(target()));
    // Without the resume file the next run cannot mix segments of the old version with those of
    // the new one.
    EXPECT_FALSE(std::filesystem::exists(target() + ".okmdownload.okmd"));
    // Every segment request was tied to the run's ETag; the probe asks only about ranges.
    for (const LoggedRequest& r : server_.RequestsFor(kPath)) {
        if (r.method != "GET") continue;
        if (isProbe(r, before.size())) {
            // This loop looks at the first run alone, before the second adds requests that are
            // tied to the new ETag.
            EXPECT_FALSE(r.HasHeader("If-Range"));
        } else {
            EXPECT_EQ(r.Header("If-Range"), "\"e1\"") << r.range;
        }
    }

    EXPECT_EQ(m.stop(), 0);
    // The same manager is used again after stop(). The run has to end with exactly the second
    // version, which would fail if anything of the first were kept.
    ASSERT_EQ(m.init(input(kSmallSegment, 2)), 0);
    ASSERT_EQ(m.start(), 0);
    ASSERT_TRUE(ended());
    ASSERT_EQ(m.state(), DLE_COMPLETE);
    EXPECT_TRUE(readWholeFile(target()) == after);
}

INSTANTIATE_TEST_SUITE_P(IfRange, ChangedFile, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Honoured") : std::string("Ignored");
                         });

// --- a server without ranges whose whole-file answer is not the file the size request announced ---

struct WholeFileCase {
    const char* name;
    int64_t lengthChange;  // of the GET's body against the HEAD's length
    const char* getETag;   // "": none
    // Another ETag, or another length with nothing that agrees, is proof that the file changed;
    // another length under the run's own ETag contradicts it and proves nothing.
    bool proven;
};

// GoogleTest finds this function through the type's namespace and uses it to print the parameter;
// without it a failed case would be shown as the raw bytes of the struct.
void PrintTo(const WholeFileCase& c, std::ostream* os) {
    *os << c.name;
}

class WholeFileAnswer : public HostileServer, public ::testing::WithParamInterface<WholeFileCase> {};

TEST_P(WholeFileAnswer, OtherThanAnnouncedIsNeverAComplete) {
    const WholeFileCase c = GetParam();
    const std::string announced = testing::patternBytes(5 * kSmallSegment + 3000, 1);
    // The negative change is converted to an unsigned number and the sum wraps back to the right
    // value: 330680 - 1000 gives 329680. The other seed makes the bytes differ even where the
    // length is the same.
    const std::string sent = testing::patternBytes(announced.size() + c.lengthChange, 2);
    server_.Route(kPath, [=](const LoggedRequest& r) {
        FileOptions options;
        options.honourRanges = false;
        options.advertiseRanges = false;
        // The probe is also a GET but still gets the announced file, so that the contradiction
        // first appears in the answer that carries the download.
        const bool fileGet = r.method == "GET" && !isProbe(r, announced.size());
        options.etag = fileGet ? c.getETag : "\"e1\"";
        return FileAnswer(fileGet ? sent : announced, r, options);
    });
    auto& m = makeFast();
    ASSERT_EQ(m.init(input(kSmallSegment, 2)), 0);
    ASSERT_EQ(m.start(), 0);
    ASSERT_TRUE(ended());
    EXPECT_EQ(m.state(), DLE_FAILED);
    EXPECT_TRUE(events_.callsOf(NOTIFY_FILE_COMPLETE).empty());
    EXPECT_FALSE(std::filesystem::exists(target()));
    // Every case must fail and leave no target. They differ in the reason given: with proof the
    // file is reported as changed and the temporary file is removed, without it a different error
    // has to be reported.
    if (c.proven) {
        EXPECT_EQ(error().errorType, ERROR_BITS_SWAPPED_ON_SERVER);
        EXPECT_EQ(error().action, static_cast<uint32_t>(kActionFileChanged));
        EXPECT_FALSE(std::filesystem::exists(target() + ".okmdownload"));
    } else {
        EXPECT_NE(error().errorType, ERROR_BITS_SWAPPED_ON_SERVER) << error().message;
        EXPECT_NE(error().action, static_cast<uint32_t>(kActionFileChanged));
    }
    EXPECT_EQ(m.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, WholeFileAnswer,
                         ::testing::Values(WholeFileCase{"Shorter", -1000, "\"e1\"", false},
                                           WholeFileCase{"Longer", 1000, "\"e1\"", false},
                                           WholeFileCase{"ShorterWithoutETag", -1000, "", true},
                                           WholeFileCase{"LongerWithoutETag", 1000, "", true},
                                           WholeFileCase{"OtherETag", 0, "\"e2\"", true}),
                         [](const ::testing::TestParamInfo<WholeFileCase>& info) { return info.param.name; });

// --- a file that changes during the run on a server without a strong ETag ---

struct ValidatorCase {
    const char* name;
    const char* etag;  // "": none
    bool lastModified;
    int64_t lengthChange;  // of the new version
};

void PrintTo(const ValidatorCase& c, std::ostream* os) {
    *os << c.name;
}

class ChangedFileWithoutETag : public HostileServer, public ::testing::WithParamInterface<ValidatorCase> {};

TEST_P(ChangedFileWithoutETag, IsDetectedAndTheNextRunStartsClean) {
    const ValidatorCase c = GetParam();
    // The two dates differ by seven seconds; HTTP dates have a resolution of one second, so
    // versions made within the same second could not be told apart here.
    const char* d1 = "Tue, 01 Dec 2026 10:00:00 GMT";
    const char* d2 = "Tue, 01 Dec 2026 10:00:07 GMT";
    const std::string before = testing::patternBytes(16 * kSmallSegment, 1);
    const std::string after = testing::patternBytes(before.size() + c.lengthChange, 2);
    auto served = std::make_shared<std::atomic<int>>(0);
    server_.Route(kPath, [=](const LoggedRequest& r) {
        const bool segment = r.method == "GET" && !isProbe(r, before.size());
        const bool changed = (segment ? served->fetch_add(1) : served->load()) >= 4;
        FileOptions options;
        // The ETag stays the same across the change. In the weak case it therefore hides the new
        // version, and the date alone gives it away; in the case with neither, what remains is the
        // length, 1048576 against 1052897.
        options.etag = c.etag;
        if (c.lastModified) options.lastModified = changed ? d2 : d1;
        return FileAnswer(changed ? after : before, r, options);
    });
    auto& m = makeFast();
    ASSERT_EQ(m.init(input(kSmallSegment, 2)), 0);
    ASSERT_EQ(m.start(), 0);
    ASSERT_TRUE(ended());
    EXPECT_EQ(m.state(), DLE_FAILED);
    EXPECT_TRUE(events_.callsOf(NOTIFY_FILE_COMPLETE).empty());
    EXPECT_EQ(error().errorType, ERROR_BITS_SWAPPED_ON_SERVER);
    EXPECT_FALSE(std::filesystem::exists(target()));
    // A weak ETag may not be used in If-Range, so the requests carry the date of the first version
    // if there is one and no such header otherwise.
    for (const LoggedRequest& r : fileGets(before.size()))
        EXPECT_EQ(r.Header("If-Range"), c.lastModified ? d1 : "") << r.range;

    EXPECT_EQ(m.stop(), 0);
    ASSERT_EQ(m.init(input(kSmallSegment, 2)), 0);
    ASSERT_EQ(m.start(), 0);
    ASSERT_TRUE(ended());
    ASSERT_EQ(m.state(), DLE_COMPLETE);
    EXPECT_TRUE(readWholeFile(target()) == after);
}

INSTANTIATE_TEST_SUITE_P(Servers, ChangedFileWithoutETag,
                         ::testing::Values(ValidatorCase{"LastModifiedOnly", "", true, 0},
                                           ValidatorCase{"WeakETagAndLastModified", "W/\"w1\"", true, 0},
                                           ValidatorCase{"NeitherNewLength", "", false, 4321}),
                         [](const ::testing::TestParamInfo<ValidatorCase>& info) { return info.param.name; });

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
    const std::string content = testing::patternBytes(3 * kSmallSegment + 5);
    server_.Route(kPath, [c, content](const LoggedRequest& r) {
        FileOptions options;
        options.etag = "\"e1\"";
        options.honourRanges = false;  // the whole-file GET of the single-stream fallback
        options.advertiseRanges = false;
        Answer a = FileAnswer(content, r, options);
        // For a HEAD case the HEAD alone is spoilt. For a GET case it is the request without a
        // Range header, so the size and the probe are still answered correctly and the run gets as
        // far as the download.
        if (r.method == "HEAD" ? c.onHead : (!c.onHead && r.range.empty())) a.lengthField = c.field;
        return a;
    });
    auto& m = makeFast();
    ASSERT_EQ(m.init(input(kSmallSegment, 2)), 0);
    if (c.onHead) {
        uint64_t size = 0;
        uint8_t ranges = 0;
        // The size request fails with -2 after five tries, and the log holds HEAD requests alone:
        // the manager does not go on to a GET when the length cannot be understood.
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
    ASSERT_EQ(m.start(), 0);
    ASSERT_TRUE(ended());
    // The bad length is treated as a failure worth repeating. The run pauses for the user once the
    // limit is reached, and a body that arrives with such a length is not accepted as a file of
    // unknown size.
    EXPECT_EQ(m.state(), DLE_PAUSED);
    EXPECT_EQ(error().errorType, ERROR_HTTP_FAILURE);
    EXPECT_EQ(error().action, static_cast<uint32_t>(kActionPause));
    EXPECT_FALSE(std::filesystem::exists(target()));
    EXPECT_GE(fileGets(content.size()).size(), static_cast<size_t>(RetryCounter::kIntermittentLimit));
}

// Digits followed by letters, a negative number, and 2^63, which is one more than a signed 64-bit
// integer can hold.
INSTANTIATE_TEST_SUITE_P(Table, MalformedLength,
                         ::testing::Values(LengthCase{"12abc", true}, LengthCase{"-5", true},
                                           LengthCase{"9223372036854775808", true},
                                           LengthCase{"12abc", false}, LengthCase{"-5", false},
                                           LengthCase{"9223372036854775808", false}),
                         [](const ::testing::TestParamInfo<LengthCase>& info) {
                             // The three fields repeat for the two methods, so indexes 0 to 2
                             // become Head0 to Head2 and 3 to 5 become Get0 to Get2. A fourth
                             // field needs another divisor here, or two cases get the same name
                             // and GoogleTest refuses them.
                             return (info.param.onHead ? "Head" : "Get") + std::to_string(info.index % 3);
                         });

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

TEST_P(CutShort, RetryLimitHoldsInEveryMode) {
    const CutCase c = GetParam();
    const std::string content = testing::patternBytes(c.fileSize);
    server_.Route(kPath, [c, content](const LoggedRequest& r) {
        FileOptions options;
        options.etag = "\"e1\"";
        options.honourRanges = c.ranges;
        options.advertiseRanges = c.ranges;
        Answer a = FileAnswer(content, r, options);
        // The headers still announce the full length; the connection closes early, so the client
        // sees a body that ends before its time. The probe is spared, as its answer decides which
        // mode the run takes.
        if (r.method == "GET" && !isProbe(r, content.size())) a.sendBytes = c.sent;
        return a;
    });
    auto& m = makeFast();
    ASSERT_EQ(m.init(input(c.segment, 2)), 0);
    ASSERT_EQ(m.start(), 0);
    ASSERT_TRUE(ended());
    EXPECT_EQ(m.state(), DLE_PAUSED);
    EXPECT_EQ(error().errorType, ERROR_SERVER_UNRESPONSIVE);
    EXPECT_EQ(error().action, static_cast<uint32_t>(kActionPause));
    EXPECT_FALSE(std::filesystem::exists(target()));
    const size_t gets = fileGets(content.size()).size();
    // Each try brings some data before it breaks off. If such data counted as success and reset
    // the counter, the run would go on asking without an end; the upper bound leaves room for two
    // connections that fail side by side.
    EXPECT_GE(gets, static_cast<size_t>(RetryCounter::kIntermittentLimit));
    EXPECT_LT(gets, 3 * static_cast<size_t>(RetryCounter::kIntermittentLimit));
}

// In the fallback each answer stops at 163840 of 327680 bytes, in the middle of the third chunk.
// With ranges, 614400 bytes of a 1 MiB segment arrive before the cut.
INSTANTIATE_TEST_SUITE_P(Modes, CutShort,
                         ::testing::Values(CutCase{"SingleStreamFallback", false, kSmallSegment,
                                                   5 * kSmallSegment, 5 * kSmallSegment / 2},
                                           CutCase{"Segments", true, 0x100000, 0x200000, 600 * 1024}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; });

// --- progress across single-stream tries that fail ---

TEST_F(HostileServer, ProgressNeverExceedsTheFileNorGoesBack) {
    const std::string content = testing::patternBytes(6 * kSmallSegment + 17);
    auto gets = std::make_shared<std::atomic<int>>(0);
    server_.Route(kPath, [content, gets](const LoggedRequest& r) {
        FileOptions options;
        options.etag = "\"e1\"";
        options.honourRanges = false;
        options.advertiseRanges = false;
        Answer a = FileAnswer(content, r, options);
        // The first three whole-file answers break off late in the file.
        if (r.method == "GET" && !isProbe(r, content.size()) && gets->fetch_add(1) < 3)
            a.sendBytes = content.size() - 1000;
        return a;
    });
    std::mutex lock;
    std::vector<uint64_t> reported;
    RecordingIntercept progress([&](uint32_t kind, void* data, uint32_t size) {
        // The size is checked before the cast, so the payload is read only when it has the
        // expected shape.
        if (kind == NOTIFY_PROGRESS && size == sizeof(ProgressPayload)) {
            std::lock_guard<std::mutex> guard(lock);
            reported.push_back(static_cast<const ProgressPayload*>(data)->downloadedBytes);
        }
        return 0;
    });
    auto& m = makeFast();
    m.addIntercept(NOTIFY_PROGRESS, &progress);
    ASSERT_EQ(m.init(input(kSmallSegment, 2)), 0);
    ASSERT_EQ(m.start(), 0);
    ASSERT_TRUE(ended());
    ASSERT_EQ(m.state(), DLE_COMPLETE);
    EXPECT_TRUE(readWholeFile(target()) == content);
    // Three answers broke off at 392233 of 393233 bytes, so the file can be complete with the
    // fourth at the earliest.
    EXPECT_GE(gets->load(), 4);
    EXPECT_EQ(m.stop(), 0);
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.back(), content.size());
    // Each new try begins again at the first byte. Reports that followed the try would fall back
    // from near the end to zero, and reports that added the tries up would pass the size of the
    // file; neither may be seen.
    for (size_t i = 0; i < reported.size(); ++i) {
        EXPECT_LE(reported[i], content.size()) << i;
        if (i > 0) EXPECT_GE(reported[i], reported[i - 1]) << i;
    }
}

// --- a connection that drips ---

TEST_F(HostileServer, ConnectionBelowTheMinimumSpeedIsDropped) {
    const std::string content = testing::patternBytes(4 * kSmallSegment);
    server_.Route(kPath, [content](const LoggedRequest& r) {
        FileOptions options;
        options.etag = "\"e1\"";
        Answer a = FileAnswer(content, r, options);
        if (r.method == "GET" && !isProbe(r, content.size())) {
            // Ten bytes a second: one segment would take 6553 seconds, although the connection is
            // never silent for long. A check for silence alone would not catch it.
            a.chunkSize = 1;
            a.chunkDelay = 100ms;
        }
        return a;
    });
    DLEHTTPCommunicator::CommunicatorTimings timings = testing::fastTimings();
    // One second below the minimum speed is enough to drop the connection, so the retry limit is
    // reached within the time the test allows.
    timings.lowSpeedTime = 1s;
    auto& m = makeFast(timings);
    ASSERT_EQ(m.init(input(kSmallSegment, 4)), 0);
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
    auto& m = makeFast();
    ASSERT_EQ(m.init(input(kSmallSegment, 2)), 0);
    auto sized = std::async(std::launch::async, [&m] {
        uint64_t size = 0;
        uint8_t ranges = 0;
        return m.getRemoteFileSize(size, ranges);
    });
    // The stop has to meet a request that is already under way, so the test waits until the server
    // has seen it.
    ASSERT_TRUE(server_.WaitForRequests(1, 30s));
    // The stop runs on a thread of its own so that the test can put a time limit on it. A future
    // from std::async waits for its thread when it is destroyed, so both calls must be able to end
    // before the test returns.
    auto stopped = std::async(std::launch::async, [&m] { return m.stop(); });
    // The request's own time-outs are a minute and more; stop does not wait for them.
    const bool prompt = stopped.wait_for(10s) == std::future_status::ready;
    server_.Stop();  // lets the old behaviour end instead of hanging here
    EXPECT_TRUE(prompt);
    EXPECT_EQ(lumaris::testing::GetWithin(stopped, "the manager's stop to return"), 0);
    // The cancelled request returns -2, the same status as a size request that fails, and the
    // count below shows that it was not tried again after the stop.
    EXPECT_EQ(lumaris::testing::GetWithin(sized, "the size request to end after the stop"), -2);
    EXPECT_EQ(server_.RequestCount(), 1u);
}

// --- a failed job runs again only after its error has been counted ---

struct NeverValidCase {
    const char* name;
    bool singleStream;
};

void PrintTo(const NeverValidCase& c, std::ostream* os) {
    *os << c.name;
}

class NeverValid : public HostileServer, public ::testing::WithParamInterface<NeverValidCase> {};

// Segment (or single-stream chunk) 1 is rejected every time: fetched once and again up to the
// limit, then the run ends.
TEST_P(NeverValid, SegmentIsFetchedNoMoreThanTheRetryLimit) {
    const NeverValidCase c = GetParam();
    serve(testing::patternBytes(4 * kSmallSegment));
    std::atomic<uint64_t> rejections{0};
    // Rejects segment 1 by returning a value other than 0 and accepts the others, so the run can
    // fail through this one segment alone.
    RecordingIntercept checker([&](uint32_t, void* data, uint32_t) {
        if (static_cast<const SegmentRecord*>(data)->index != 1) return 0;
        ++rejections;
        return 1;
    });
    auto& m = makeFast();
    m.addIntercept(NOTIFY_SEGMENT_DOWNLOADED, &checker);
    DownloadInput in = input(kSmallSegment, 2);
    in.preference.isSingleStreamFileDownload = c.singleStream ? 1 : 0;
    ASSERT_EQ(m.init(in), 0);
    ASSERT_EQ(m.start(), 0);
    ASSERT_TRUE(finished());
    EXPECT_EQ(m.state(), DLE_FAILED);
    EXPECT_EQ(error().errorType, ERROR_DOWNLOAD_FILE_INVALID);
    EXPECT_EQ(error().extendedErrorCode, static_cast<uint64_t>(kSegmentContentMismatchCode));
    // The first fetch counts towards the limit: with a limit of N the segment is checked N times,
    // not N + 1. A retry that began before the error was counted would show up here as an extra
    // rejection.
    EXPECT_EQ(rejections.load(), RetryCounter::kSegmentValidationLimit);
    if (!c.singleStream) {
        size_t fetches = 0;
        // Counts the requests that start at this segment. The dash in the prefix keeps 65536 from
        // matching a longer number such as 655360. It is an upper bound because the segment may
        // also have come along in a request that starts at segment 0.
        for (const LoggedRequest& r : fileGets(content_.size()))
            if (r.range.rfind("bytes=" + std::to_string(kSmallSegment) + "-", 0) == 0) ++fetches;
        EXPECT_LE(fetches, static_cast<size_t>(RetryCounter::kSegmentValidationLimit));
    }
    EXPECT_EQ(m.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, NeverValid,
                         ::testing::Values(NeverValidCase{"Segments", false},
                                           NeverValidCase{"SingleStream", true}),
                         [](const ::testing::TestParamInfo<NeverValidCase>& info) { return info.param.name; });

struct RefusingProxyCase {
    const char* name;
    bool singleStream;  // false: the size request meets the proxy first
    const char* user;
};

void PrintTo(const RefusingProxyCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusingProxy : public FileDownloadManagerTest,
                      public ::testing::WithParamInterface<RefusingProxyCase> {};

// A proxy that refuses every tunnel: one request and at most two credential passes, then the
// download pauses for the user.
TEST_P(RefusingProxy, SendsAtMostThreeRequestsThenPauses) {
    const RefusingProxyCase c = GetParam();
    serve(testing::patternBytes(4 * kSmallSegment));
    lumaris::testing::AlwaysAuthProxy proxy;
    // The proxy is written into the profile before the manager is made, so the whole run,
    // including its first request, goes through it.
    Json::Value keys = lumaris::testing::HttpProfileKeys();
    lumaris::testing::SetProxy(keys, proxy.Url());
    profile_.Update(keys);
    auto& m = make();
    DownloadInput in = input(kSmallSegment, 2);
    in.preference.isSingleStreamFileDownload = c.singleStream ? 1 : 0;
    in.preference.proxyUserName = c.user;
    in.preference.proxyPassword = "wrongpw";
    ASSERT_EQ(m.init(in), 0);
    // A single stream starts without a size request, so start() succeeds and the refusal arrives
    // later as an event. With segments the size request comes first and its failure is the result
    // of start() itself.
    if (c.singleStream) {
        ASSERT_EQ(m.start(), 0);
        ASSERT_TRUE(waitFor([&] { return !events_.callsOf(NOTIFY_ERROR).empty(); }, 120));
        ASSERT_TRUE(waitFor([&] { return m.state() == DLE_PAUSED; }));
    } else {
        EXPECT_EQ(m.start(), -1);
    }
    DownloadErrorInfo error;
    m.getErrorInfo(error);
    // The error is read before the stop, which resets the download, and the requests are counted
    // after it, when no more can be on their way.
    EXPECT_EQ(m.stop(), 0);
    EXPECT_EQ(error.errorType, ERROR_PROXY_AUTHENTICATION_REQUIRED);
    // 407 is the HTTP status with which a proxy asks for credentials.
    EXPECT_EQ(error.extendedErrorCode, 407u);
    EXPECT_EQ(error.action, static_cast<uint32_t>(kActionPause));
    const size_t requests = proxy.RequestLines().size();
    EXPECT_GE(requests, 1u);
    EXPECT_LE(requests, 3u);
    EXPECT_LE(proxy.AuthorizedRequests(), 2u);
    // No tunnel was opened, and the client did not go round the proxy and ask the server directly.
    EXPECT_EQ(server_.RequestCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, RefusingProxy,
                         ::testing::Values(RefusingProxyCase{"SingleStreamWithUser", true, "alice"},
                                           RefusingProxyCase{"SingleStreamWithoutUser", true, ""},
                                           RefusingProxyCase{"SizeRequestWithUser", false, "alice"},
                                           RefusingProxyCase{"SizeRequestWithoutUser", false, ""}),
                         [](const ::testing::TestParamInfo<RefusingProxyCase>& info) {
                             return info.param.name;
                         });

TEST(GdeFlatInterface, HandleLifecycle) {
    FileDownloaderRef handle = nullptr;
    // A missing library handle gives -3 and leaves the output untouched at null.
    EXPECT_EQ(createFileDownloader(nullptr, &handle), -3);
    EXPECT_EQ(handle, nullptr);
    GdeLibRef lib = nullptr;
    ASSERT_EQ(initGdeLib(&lib), 0);
    ASSERT_EQ(createFileDownloader(lib, &handle), 0);
    ASSERT_NE(handle, nullptr);
    // The variable already holds a downloader, so the call is refused with 30 and the first handle
    // stays usable, as the calls after it show.
    EXPECT_EQ(createFileDownloader(lib, &handle), 30);
    EXPECT_EQ(startFileDownload(handle), -4);
    EXPECT_EQ(pauseFileDownload(handle), -4);
    // Stopping a downloader that was not initialised is no error, and it does not clear the error
    // left by the refused start, which is read next.
    EXPECT_EQ(stopFileDownload(handle), 0);
    DownloadErrorInfo error;
    EXPECT_EQ(getFileDownloadError(handle, &error), 0);
    EXPECT_EQ(error.errorType, ERROR_INVALID_CONFIGURATION);
    // Closing sets the caller's variable to null, so a second close finds no handle and returns
    // -3. The downloader is closed before the library it was created from, which follows the same
    // rule.
    EXPECT_EQ(closeFileDownloader(&handle), 0);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(closeFileDownloader(&handle), -3);
    EXPECT_EQ(closeGdeLib(&lib), 0);
    EXPECT_EQ(closeGdeLib(&lib), -3);
}

}  // namespace
}  // namespace gde

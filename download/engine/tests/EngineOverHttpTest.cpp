// Preparation and whole runs against a local HTTPS file server, through the real HTTP transport.
#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "download/engine/DownloadGlobalData.h"
#include "download/engine/EngineLog.h"
#include "download/engine/HttpCommunicatorFactory.h"
#include "download/engine/tests/FakeCommunicator.h"
#include "download/engine/tests/RunHarness.h"
#include "download/engine/tests/TestSupport.h"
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
using testing::RunThreads;
using namespace std::chrono_literals;

// 65536 bytes is the smallest segment size the engine accepts, so files of a few hundred kilobytes
// already split into several segments. A lower value would be raised to it and upset the range
// arithmetic below.
constexpr uint64_t kSegment = 0x10000;
constexpr const char* kPath = "/files/pkg.bin";

// A test calls serve, then fresh, then prepare: prepare uses data_, which is null until fresh has
// run. After that the segments are planned and run, either by downloadAll or step by step.
class EngineOverHttp : public ::testing::Test {
protected:
    // TearDown runs before the members are destroyed, so the log is closed while the profile it
    // was opened under still exists.
    void TearDown() override { closeEngineLog(); }

    void serve(const std::string& content, const std::string& etag = "\"e1\"", bool ranges = true) {
        // Kept so that the finished file can be compared with what was served last. With ranges
        // false the server neither honours nor advertises them.
        content_ = content;
        FileOptions options;
        options.etag = etag;
        options.honourRanges = ranges;
        options.advertiseRanges = ranges;
        server_.ServeFile(kPath, content, options);
    }

    DownloadGlobalData& fresh() {
        // The new object is built before the old one is destroyed, and a reference returned by an
        // earlier call is dead afterwards.
        data_ = std::make_unique<DownloadGlobalData>(
            std::make_shared<HttpCommunicatorFactory>(testing::fastTimings()));
        return *data_;
    }

    bool prepare(uint8_t singleStream = 0) {
        DownloadInput in;
        in.serverfullpath = server_.Url(kPath);
        // The folder stays the same for the whole test, so a second prepare finds the temporary
        // and resume files of the first.
        in.targetDirectory = dir_ / "out";
        in.preference.segmentSize = kSegment;
        in.preference.isSingleStreamFileDownload = singleStream;
        return data_->init(in) && data_->initializeFileDownload();
    }

    // Plans every segment, runs them on that many threads to the end and checks the file.
    void downloadAll(uint32_t threads) {
        testing::planFresh(*data_);
        RunThreads run(*data_);
        // A failed ASSERT leaves only this helper; the test that called it goes on with its next
        // line.
        ASSERT_TRUE(run.start(threads));
        ASSERT_TRUE(run.waitUntilDone());
        run.stop();
        EXPECT_EQ(readWholeFile(data_->temporaryFilePath()), content_);
    }

    std::vector<LoggedRequest> gets() const {
        std::vector<LoggedRequest> out;
        // Leaves out the HEAD request of the preparation. The probe is a GET and is included
        // unless the log was cleared after prepare.
        for (const LoggedRequest& r : server_.RequestsFor(kPath)) {
            if (r.method == "GET") out.push_back(r);
        }
        return out;
    }

    // Members are destroyed in reverse order, so data_ goes first, while the server, the folder
    // and the profile are still there.
    lumaris::testing::ProfileScope profile_{lumaris::testing::HttpProfileKeys()};
    lumaris::testing::TempDir dir_;
    FixtureServer server_;
    std::string content_;
    std::unique_ptr<DownloadGlobalData> data_;
};

TEST_F(EngineOverHttp, PreparationAsksForSizeETagAndRanges) {
    serve(testing::patternBytes(5 * kSegment + 321));
    fresh();
    testing::RecordingIntercept etag;
    // The intercept has to be registered before prepare, since the ETag is reported during the
    // preparation.
    data_->addDLEIntercept(NOTIFY_ETAG, &etag);
    ASSERT_TRUE(prepare());
    EXPECT_EQ(data_->remoteFileSize, content_.size());
    EXPECT_EQ(data_->responseHeader("ETag"), "\"e1\"");
    EXPECT_EQ(data_->getPreference().singleStream, 0);
    ASSERT_EQ(etag.callsOf(NOTIFY_ETAG).size(), 1u);
    EXPECT_EQ(etag.callsOf(NOTIFY_ETAG)[0].text, "The value of ETAG for the file is \"e1\"");

    auto requests = server_.RequestsFor(kPath);
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(requests[0].Header("User-Agent"), "Lumaris");
    // The probe asks for the last two bytes. The file has 5 * 65536 + 321 = 328001 bytes, so the
    // range is bytes=327999-328000.
    EXPECT_EQ(gets().at(0).range,
              "bytes=" + std::to_string(content_.size() - 2) + "-" + std::to_string(content_.size() - 1));
    // The temporary file has its full length before a segment has been fetched, so its size says
    // nothing about progress.
    EXPECT_EQ(std::filesystem::file_size(data_->temporaryFilePath()), content_.size());
}

TEST_F(EngineOverHttp, SegmentsArriveOverSeveralConnections) {
    serve(testing::patternBytes(6 * kSegment + 4321));
    fresh();
    ASSERT_TRUE(prepare());
    EXPECT_LE(server_.ConnectionCount(), 2u);  // the size request and the probe
    server_.ClearLog();
    // Six full segments and a seventh of 4321 bytes.
    EXPECT_EQ(testing::planFresh(*data_), 7u);
    RunThreads run(*data_);
    ASSERT_TRUE(run.start(3));
    ASSERT_TRUE(run.waitUntilDone());
    run.stop();
    EXPECT_EQ(readWholeFile(data_->temporaryFilePath()), content_);
    // Every request starts at a segment's first byte and ends at a segment's last one; together they
    // cover the file once. The first thread takes the second segment along (one request for both).
    std::map<uint64_t, uint64_t> ranges;
    for (const LoggedRequest& r : gets()) {
        uint64_t first = 0;
        uint64_t last = 0;
        ASSERT_EQ(std::sscanf(r.range.c_str(), "bytes=%" SCNu64 "-%" SCNu64, &first, &last), 2) << r.range;
        EXPECT_EQ(first % kSegment, 0u) << r.range;
        EXPECT_TRUE((last + 1) % kSegment == 0 || last + 1 == content_.size()) << r.range;
        // A second request with the same first byte fails here, because emplace does not replace
        // an existing key.
        EXPECT_TRUE(ranges.emplace(first, last).second) << r.range;
    }
    EXPECT_LT(ranges.size(), 7u);
    EXPECT_EQ(ranges.count(0), 1u);
    EXPECT_EQ(ranges[0], 2 * kSegment - 1);
    uint64_t next = 0;
    // The map is ordered by first byte, so walking it once finds gaps and overlaps alike: each
    // range must begin right after the one before it.
    for (const auto& [first, last] : ranges) {
        EXPECT_EQ(first, next);
        next = last + 1;
    }
    EXPECT_EQ(next, content_.size());
    // Each thread keeps its one connection for all its segments.
    EXPECT_LE(server_.ConnectionCount(), 3u);
}

TEST_F(EngineOverHttp, DroppedConnectionIsFetchedAgain) {
    serve(testing::patternBytes(3 * kSegment));
    fresh();
    ASSERT_TRUE(prepare());
    // Queued after the preparation, so the dropped answer meets the first segment request and not
    // the probe.
    server_.Enqueue(kPath, Answer::Dropped());
    downloadAll(1);
    // The probe, the first two segments in one request (its answer dropped), then the first again
    // once its error has been let through: alone when the others went on meanwhile, else with the second.
    const std::vector<LoggedRequest> all = gets();
    EXPECT_GE(all.size(), 1u + 2u + 1u);
    EXPECT_LE(all.size(), 1u + 1u + 2u + 1u);
    size_t fromStart = 0;
    // A test for the prefix "bytes=0-". The probe starts near the end of the file and does not
    // match, which leaves the dropped request and its repeat.
    for (const LoggedRequest& r : all)
        if (r.range.rfind("bytes=0-", 0) == 0) ++fromStart;
    EXPECT_EQ(fromStart, 2u);
    DownloadErrorInfo error;
    uint32_t errorClass = 0;
    // Here the drop was queued as an error whose action is a retry, unlike the closed kept-alive
    // connection in the next test.
    EXPECT_EQ(data_->getNextError(error, errorClass), static_cast<uint32_t>(kActionRetry));
}

// The server ends a kept-alive connection when the second request arrives on it, without an answer:
// the request goes out again on a new connection and no error is counted.
TEST_F(EngineOverHttp, KeptConnectionClosedByTheServerIsOpenedAgainWithoutAnError) {
    serve(testing::patternBytes(8 * kSegment + 5));
    fresh();
    ASSERT_TRUE(prepare());
    server_.ClearLog();
    std::mutex lock;
    // Counts per client port, which tells the connections apart.
    std::map<int, int> requestsOnConnection;
    bool dropped = false;
    server_.Route(kPath, [&](const LoggedRequest& r) {
        std::lock_guard<std::mutex> guard(lock);
        // The counter goes up on every request, but only one drop is made. Without the flag the
        // replacement connection would lose its second request too.
        if (++requestsOnConnection[r.remotePort] == 2 && !dropped) {
            dropped = true;
            return Answer::Dropped();
        }
        return FileAnswer(content_, r, FileOptions{"\"e1\"", true, true, {}});
    });
    downloadAll(1);
    // The handler changes these variables under the same lock, so they are read under it as well.
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_TRUE(dropped);
    // One thread: segments 0-4 in one request, 5-6 in one (dropped, then sent again), 7, 8.
    EXPECT_EQ(gets().size(), 4u + 1u);
    EXPECT_EQ(server_.ConnectionCount(), 2u);
    EXPECT_EQ(data_->queuedErrorCount(), 0u);
}

TEST_F(EngineOverHttp, ServerWithoutRangesIsReadInOneStream) {
    serve(testing::patternBytes(2 * kSegment + 777), "\"e1\"", false);
    fresh();
    ASSERT_TRUE(prepare());
    // prepare passed 0 for the single stream, so the engine switched to it by itself after finding
    // no range support.
    ASSERT_EQ(data_->getPreference().singleStream, 1);
    EXPECT_FALSE(std::filesystem::exists(data_->resumeFilePath()));
    testing::planSingleStream(*data_);
    RunThreads run(*data_);
    ASSERT_TRUE(run.start(1));
    ASSERT_TRUE(run.waitUntilDone());
    run.stop();
    EXPECT_EQ(readWholeFile(data_->temporaryFilePath()), content_);
    EXPECT_EQ(data_->responseHeader("ETag"), "\"e1\"");
}

TEST_F(EngineOverHttp, ResumeFetchesOnlyWhatIsMissing) {
    serve(testing::patternBytes(12 * kSegment + 99));
    fresh();
    ASSERT_TRUE(prepare());
    testing::planFresh(*data_);
    {
        RunThreads run(*data_);
        ASSERT_TRUE(run.start(1));
        ASSERT_TRUE(testing::waitFor([&] { return data_->downloadedBytes.load() >= 3 * kSegment; }));
        run.pauseDownloads();
    }

    fresh();
    ASSERT_TRUE(prepare());
    ASSERT_EQ(data_->getPreference().freshDownload, 0);
    // Summed from the resume file as it was read back, not from the first run's downloadedBytes,
    // because the second run can skip only what was saved.
    uint64_t claimed = 0;
    for (uint64_t saved : data_->resumeImage().slots)
        claimed += saved;
    server_.ClearLog();
    testing::planFromResume(*data_);
    RunThreads run(*data_);
    ASSERT_TRUE(run.start(2));
    ASSERT_TRUE(run.waitUntilDone());
    run.stop();
    EXPECT_EQ(readWholeFile(data_->temporaryFilePath()), content_);
    // If three segments had been saved, 196608 of the 786531 bytes, the second run would have to
    // fetch exactly 589923.
    EXPECT_EQ(data_->networkBytes.load(), content_.size() - claimed);
}

TEST_F(EngineOverHttp, ChangedFileOnTheServerStartsAgain) {
    serve(testing::patternBytes(4 * kSegment), "\"e1\"");
    fresh();
    ASSERT_TRUE(prepare());
    // Marks the first segment as complete without fetching it. If this claim survived the change
    // of the file, those bytes would stay missing and the comparison in downloadAll would fail.
    ASSERT_TRUE(data_->getResumeFile().writeField(0, kSegment));
    data_->close();

    // The length stays the same, so comparing sizes could not reveal the change; the ETag does.
    serve(testing::patternBytes(4 * kSegment, 2), "\"e2\"");
    fresh();
    ASSERT_TRUE(prepare());
    EXPECT_EQ(data_->getPreference().freshDownload, 1);
    downloadAll(2);
}

}  // namespace
}  // namespace gde

// Whole downloads against a local HTTPS file server whose answers disagree with what the caller
// knows: a size past the file's bound, content codings in any spelling or that cannot be undone, and
// segment checks of a gzip answer; and what is left on disk when a run that cannot be resumed fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "download/engine/EngineLog.h"
#include "download/engine/FileDownloadManager.h"
#include "download/engine/HttpCommunicatorFactory.h"
#include "download/engine/ResumeFileFormat.h"
#include "download/engine/RetryCounter.h"
#include "download/engine/tests/FakeCommunicator.h"
#include "download/engine/tests/RunHarness.h"
#include "download/engine/tests/TestSupport.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/support/GzipBomb.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/support/Wait.h"

namespace gde {
namespace {

using lumaris::testing::Answer;
using lumaris::testing::FileOptions;
using lumaris::testing::FixtureServer;
using lumaris::testing::LoggedRequest;
using testing::readWholeFile;
using testing::RecordingIntercept;
using testing::waitFor;

constexpr uint64_t kSegment = 0x10000;
constexpr const char* kPath = "/files/asset.bin";

class KnownSizeAndCoding : public ::testing::Test {
protected:
    void TearDown() override {
        manager_.reset();
        closeEngineLog();
    }

    FileDownloadManager& make() {
        manager_ = std::make_unique<FileDownloadManager>(
            std::make_shared<HttpCommunicatorFactory>(testing::fastTimings()));
        manager_->globalData().setSleeper([](std::chrono::milliseconds) {});
        manager_->addIntercept(NOTIFY_ERROR, &events_);
        return *manager_;
    }

    DownloadInput input(bool singleStream) const {
        DownloadInput in;
        in.serverfullpath = server_.Url(kPath);
        in.targetDirectory = out();
        in.preference.segmentSize = kSegment;
        in.preference.connectionCount = 2;
        in.preference.isSingleStreamFileDownload = singleStream ? 1 : 0;
        in.adaptiveThreadActivation = 0;
        return in;
    }

    std::string out() const { return dir_ / "out"; }
    std::string target() const { return out() + "/asset.bin"; }
    std::string partial() const { return target() + ".okmdownload"; }

    bool finished() {
        return waitFor(
            [&] {
                const uint32_t s = manager_->state();
                return s == DLE_COMPLETE || s == DLE_FAILED || s == DLE_RENAME_FAILED;
            },
            120);
    }

    size_t gets() const {
        size_t n = 0;
        for (const LoggedRequest& r : server_.RequestsFor(kPath))
            n += r.method == "GET" ? 1 : 0;
        return n;
    }

    std::string resume() const { return partial() + ".okmd"; }

    // A new manager's run of the input, to its end.
    void runToEnd(const DownloadInput& in) {
        auto& m = make();
        ASSERT_EQ(m.init(in), 0);
        ASSERT_EQ(m.start(), 0);
        ASSERT_TRUE(finished());
    }

    // A ranged run stopped with at least 4 segments saved, its partial and resume files left for a
    // later run: answers stop where segment 8 begins and close their connection.
    void stoppedRun(const std::string& content) {
        server_.Route(kPath, [&content](const LoggedRequest& r) {
            FileOptions options;
            options.etag = "\"e1\"";
            Answer a = lumaris::testing::FileAnswer(content, r, options);
            uint64_t first = 0, last = 0;
            if (std::sscanf(r.range.c_str(), "bytes=%lu-%lu", &first, &last) == 2 && first < content.size() - 2 &&
                last >= 8 * kSegment) {
                a.sendBytes = first >= 8 * kSegment ? 0 : 8 * kSegment - first;
                a.ending = Answer::Ending::Close;
            }
            return a;
        });
        auto& m = make();
        const size_t writtenBefore = written_.callsOf(NOTIFY_SEGMENT_WRITTEN).size();
        m.addIntercept(NOTIFY_SEGMENT_WRITTEN, &written_);
        ASSERT_EQ(m.init(input(false)), 0);
        ASSERT_EQ(m.start(), 0);
        // A written segment's slot is on disk at the latest when the run's files close.
        ASSERT_TRUE(waitFor([&] { return written_.callsOf(NOTIFY_SEGMENT_WRITTEN).size() >= writtenBefore + 4; }, 120));
        m.stop();
        manager_.reset();
        ResumeImage image;
        std::string reason;
        ASSERT_TRUE(readResumeImage(readWholeFile(resume()), image, reason)) << reason;
        size_t full = 0;
        for (uint64_t saved : image.slots)
            full += saved == kSegment ? 1 : 0;
        ASSERT_GE(full, 4u);
        ASSERT_EQ(std::filesystem::file_size(partial()), content.size());
    }

    lumaris::testing::ProfileScope profile_{lumaris::testing::HttpProfileKeys()};
    lumaris::testing::TempDir dir_;
    FixtureServer server_;
    RecordingIntercept events_;
    RecordingIntercept written_;
    std::unique_ptr<FileDownloadManager> manager_;
};

// A file longer than the caller allows fails when it is announced: not retryable, no byte of it
// fetched (the range probe aside), nothing written.
TEST_F(KnownSizeAndCoding, AnAnnouncedSizePastTheBoundFailsBeforeAnyWrite) {
    struct Case {
        const char* name;
        uint64_t served;
        uint64_t maxFileSize;
        uint64_t startAddress;
        uint64_t bytesToDownload;
    };
    const Case cases[] = {
        {"whole file", 40 * kSegment, 5 * kSegment, 0, 0},
        {"whole file, one byte more", 5 * kSegment + 1, 5 * kSegment, 0, 0},
        {"part of the file", 40 * kSegment, 5 * kSegment, kSegment, 20 * kSegment},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(out());
        FileOptions options;
        options.etag = "\"e1\"";
        server_.ServeFile(kPath, testing::patternBytes(c.served), options);
        server_.ClearLog();
        auto& m = make();
        DownloadInput in = input(false);
        in.preference.maxFileSize = c.maxFileSize;
        in.preference.startAddress = c.startAddress;
        in.preference.bytesToDownload = c.bytesToDownload;
        ASSERT_EQ(m.init(in), 0);
        const int32_t started = m.start();
        if (started == 0) ASSERT_TRUE(finished());
        EXPECT_NE(m.state(), static_cast<uint32_t>(DLE_COMPLETE));
        DownloadErrorInfo error;
        m.getErrorInfo(error);
        EXPECT_EQ(error.errorType, ERROR_DOWNLOAD_FILE_INVALID);
        EXPECT_EQ(error.extendedErrorCode, kFileTooLargeCode);
        EXPECT_EQ(error.isRetryable, 0);
        EXPECT_LE(gets(), 1u);  // the range probe
        EXPECT_FALSE(std::filesystem::exists(target()));
        EXPECT_FALSE(std::filesystem::exists(partial()));
        manager_.reset();
    }
}

// Content codings as RFC 9110 names them: without regard to case, x-gzip as gzip, identity as none,
// a list (or several fields) as the codings applied in order. A single-stream answer the request
// asked gzip for is inflated; one in a coding the engine cannot undo fails the download and leaves no
// file, also when it was not asked for.
TEST_F(KnownSizeAndCoding, ContentCodingsAreReadAsTheProtocolDefinesThem) {
    const std::string plain = testing::patternBytes(3 * kSegment + 123);
    const std::string packed = lumaris::testing::GzipOf(plain);
    struct Case {
        const char* name;
        bool singleStream;
        std::vector<std::string> encodings;  // one field each
        std::string body;
        bool complete;
    };
    const Case cases[] = {
        {"GZIP", true, {"GZIP"}, packed, true},
        {"x-gzip", true, {"x-gzip"}, packed, true},
        {"gzip, identity", true, {"gzip, identity"}, packed, true},
        {"identity then gzip in two fields", true, {"identity", "gzip"}, packed, true},
        {"deflate", true, {"deflate"}, packed, false},
        {"br", true, {"br"}, packed, false},
        {"zstd", true, {"zstd"}, packed, false},
        {"gzip, gzip", true, {"gzip, gzip"}, lumaris::testing::GzipOf(packed), false},
        {"deflate from a file server that takes ranges", false, {"deflate"}, plain, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(out());
        FileOptions options;
        options.etag = "\"e1\"";
        for (const std::string& e : c.encodings)
            options.headers.emplace_back("Content-Encoding", e);
        if (c.singleStream) {
            server_.Route(kPath, [&c, &options](const LoggedRequest&) {
                Answer answer = Answer::Status(200, c.body);
                for (const auto& field : options.headers)
                    answer.With(field.first, field.second);
                return answer;
            });
        } else {
            server_.ServeFile(kPath, c.body, options);
        }
        const size_t errorsBefore = events_.callsOf(NOTIFY_ERROR).size();
        auto& m = make();
        ASSERT_EQ(m.init(input(c.singleStream)), 0);
        const int32_t started = m.start();
        if (started == 0) ASSERT_TRUE(finished());
        if (c.complete) {
            ASSERT_EQ(m.state(), static_cast<uint32_t>(DLE_COMPLETE));
            EXPECT_TRUE(readWholeFile(target()) == plain);
        } else {
            EXPECT_NE(m.state(), static_cast<uint32_t>(DLE_COMPLETE));
            EXPECT_GT(events_.callsOf(NOTIFY_ERROR).size(), errorsBefore);
            DownloadErrorInfo error;
            m.getErrorInfo(error);
            EXPECT_EQ(error.extendedErrorCode, kUnsupportedCodingCode);
            EXPECT_EQ(error.isRetryable, 0);
            EXPECT_FALSE(std::filesystem::exists(target()));
            if (c.singleStream) EXPECT_FALSE(std::filesystem::exists(partial()));
        }
        manager_.reset();
    }
}

// A server that takes no ranges gets one request for the whole file, which asks for no coding: a gzip
// answer is still inflated, and the file must come out as long as the size request announced.
TEST_F(KnownSizeAndCoding, AGzipAnswerNobodyAskedForIsInflatedToTheAnnouncedSize) {
    const std::string plain = testing::patternBytes(3 * kSegment + 321);
    struct Case {
        const char* name;
        std::string served;  // what the size request announces
        bool chunked;        // else with the Content-Length of the gzip bytes
        uint64_t code;       // 0: complete
    };
    const Case cases[] = {
        {"chunked", plain, true, 0},
        {"with its own length", plain, false, 0},
        {"inflates to less than announced", plain + "tail", true, kSegmentSizeMismatchCode},
        {"inflates to more than announced", plain.substr(0, plain.size() - 1), true, kFileTooLargeCode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(out());
        const std::string packed = lumaris::testing::GzipOf(plain);
        server_.Route(kPath, [&](const LoggedRequest& r) {
            FileOptions options;
            options.etag = "\"e1\"";
            options.honourRanges = false;
            if (r.method == "HEAD") return lumaris::testing::FileAnswer(c.served, r, options);
            Answer answer = Answer::Status(200, packed).With("Content-Encoding", "gzip").With("ETag", options.etag);
            answer.chunked = c.chunked;
            return answer;
        });
        server_.ClearLog();
        runToEnd(input(false));
        auto& m = *manager_;
        EXPECT_EQ(m.globalData().getPreference().singleStream, 1);
        for (const LoggedRequest& r : server_.RequestsFor(kPath))
            EXPECT_EQ(r.Header("Accept-Encoding"), "");
        if (c.code == 0) {
            ASSERT_EQ(m.state(), static_cast<uint32_t>(DLE_COMPLETE));
            EXPECT_TRUE(readWholeFile(target()) == plain);
        } else {
            EXPECT_NE(m.state(), static_cast<uint32_t>(DLE_COMPLETE));
            DownloadErrorInfo error;
            m.getErrorInfo(error);
            EXPECT_EQ(error.errorType, ERROR_DOWNLOAD_FILE_INVALID);
            EXPECT_EQ(error.extendedErrorCode, c.code);
            EXPECT_EQ(error.isRetryable, 0);
            EXPECT_FALSE(std::filesystem::exists(target()));
        }
        manager_.reset();
    }
}

// A single-stream answer in gzip has its segments checked on the file's bytes, not on the
// compressed ones: a check that compares with the file passes, one that fails still fails the run.
TEST_F(KnownSizeAndCoding, AGzipAnswerIsCheckedOnTheInflatedFile) {
    const std::string plain = testing::patternBytes(3 * kSegment + 77);
    struct Case {
        const char* name;
        bool damaged;  // the check expects other bytes in the last segment
        bool complete;
    };
    const Case cases[] = {{"the file's own segments", false, true}, {"a segment the check refuses", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(out());
        std::string expected = plain;
        if (c.damaged) expected.back() ^= 0x5a;
        server_.Route(kPath, [&plain](const LoggedRequest&) {
            return Answer::Status(200, lumaris::testing::GzipOf(plain)).With("Content-Encoding", "gzip");
        });
        RecordingIntercept checks([&expected](uint32_t, void* data, uint32_t size) -> int32_t {
            const auto* segment = static_cast<const SegmentRecord*>(data);
            const uint64_t offset = segment->index * kSegment;
            if (offset > expected.size() || size != std::min<uint64_t>(kSegment, expected.size() - offset))
                return kInterceptSizeMismatch;
            return std::memcmp(segment->buffer, expected.data() + offset, size) == 0 ? 0 : -5;
        });
        auto& m = make();
        m.addIntercept(NOTIFY_SEGMENT_DOWNLOADED, &checks);
        ASSERT_EQ(m.init(input(true)), 0);
        ASSERT_EQ(m.start(), 0);
        ASSERT_TRUE(finished());
        if (c.complete) {
            ASSERT_EQ(m.state(), static_cast<uint32_t>(DLE_COMPLETE));
            EXPECT_TRUE(readWholeFile(target()) == plain);
            EXPECT_EQ(checks.callsOf(NOTIFY_SEGMENT_DOWNLOADED).size(), 4u);
        } else {
            EXPECT_EQ(m.state(), static_cast<uint32_t>(DLE_FAILED));
            DownloadErrorInfo error;
            m.getErrorInfo(error);
            EXPECT_EQ(error.errorType, ERROR_DOWNLOAD_FILE_INVALID);
            EXPECT_EQ(error.isRetryable, 0);
            EXPECT_FALSE(std::filesystem::exists(target()));
        }
        manager_.reset();
    }
}

// A failed run that nothing can continue leaves no partial file: a single stream, or a ranged run
// without a resume file.
TEST_F(KnownSizeAndCoding, APartialThatCannotBeResumedGoesWhenTheRunFails) {
    struct Case {
        const char* name;
        bool singleStream;
        uint8_t keepResumeFile;
    };
    const Case cases[] = {
        {"single stream", true, 1},
        {"ranges without a resume file", false, 0},
    };
    const uint64_t size = 8 * kSegment;
    const std::string content = testing::patternBytes(size);
    const std::string probe = "bytes=" + std::to_string(size - 2) + "-" + std::to_string(size - 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(out());
        // The size request and the range probe are answered; the file itself is not there (fatal).
        server_.Route(kPath, [&](const LoggedRequest& r) {
            if (r.method == "HEAD" || r.range == probe) {
                FileOptions options;
                options.etag = "\"e1\"";
                return lumaris::testing::FileAnswer(content, r, options);
            }
            return Answer::Status(404);
        });
        auto& m = make();
        DownloadInput in = input(c.singleStream);
        in.keepResumeFile = c.keepResumeFile;
        ASSERT_EQ(m.init(in), 0);
        ASSERT_EQ(m.start(), 0);
        ASSERT_TRUE(finished());
        EXPECT_EQ(m.state(), static_cast<uint32_t>(DLE_FAILED));
        m.stop();
        EXPECT_FALSE(std::filesystem::exists(target()));
        EXPECT_FALSE(std::filesystem::exists(partial()));
        manager_.reset();
    }
}

// A partial file that a stopped run left for a later one outlives a run that can neither continue it
// nor tell that it is stale (another ETag, Last-Modified or size): a server that for a while sends no
// length, takes no ranges or sends no ETag, and answers every GET with 503. The next run continues it.
TEST_F(KnownSizeAndCoding, APartialOutlivesARunThatCannotTellItStale) {
    const std::string content = testing::patternBytes(24 * kSegment + 5);
    const std::string probe =
        "bytes=" + std::to_string(content.size() - 2) + "-" + std::to_string(content.size() - 1);
    struct Case {
        const char* name;
        bool length;  // the size request's answer has a Content-Length
        bool etag;
        bool probe;  // the range probe is answered (every other GET gets 503)
    };
    const Case cases[] = {
        {"no length", false, true, false},
        {"the range probe refused", true, true, false},
        {"no ETag", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(out());
        stoppedRun(content);
        const std::string keptPartial = readWholeFile(partial());
        const std::string keptResume = readWholeFile(resume());

        server_.Route(kPath, [&](const LoggedRequest& r) {
            FileOptions options;
            if (c.etag) options.etag = "\"e1\"";
            if (r.method == "HEAD") {
                Answer a = lumaris::testing::FileAnswer(content, r, options);
                a.chunked = !c.length;
                if (!c.length) a.body.clear();
                return a;
            }
            if (c.probe && r.range == probe) return lumaris::testing::FileAnswer(content, r, options);
            return Answer::Status(503);
        });
        {
            auto& m = make();
            ASSERT_EQ(m.init(input(false)), 0);
            const size_t errorsBefore = events_.callsOf(NOTIFY_ERROR).size();
            if (m.start() == 0) {
                ASSERT_TRUE(waitFor(
                    [&] { return events_.callsOf(NOTIFY_ERROR).size() > errorsBefore || m.state() == DLE_FAILED; },
                    120));
            }
            EXPECT_NE(m.state(), static_cast<uint32_t>(DLE_COMPLETE));
            m.stop();
            manager_.reset();
        }
        EXPECT_TRUE(readWholeFile(partial()) == keptPartial);
        EXPECT_TRUE(readWholeFile(resume()) == keptResume);

        // The server is sound again: the partial is continued.
        FileOptions options;
        options.etag = "\"e1\"";
        server_.ServeFile(kPath, content, options);
        runToEnd(input(false));
        auto& m = *manager_;
        ASSERT_EQ(m.state(), static_cast<uint32_t>(DLE_COMPLETE));
        EXPECT_TRUE(readWholeFile(target()) == content);
        EXPECT_LT(m.globalData().networkBytes.load(), content.size() - 4 * kSegment + 1);
        EXPECT_FALSE(std::filesystem::exists(resume()));
        EXPECT_FALSE(std::filesystem::exists(partial() + kOwnPartialSuffix));
        manager_.reset();
    }
}

// A run that could neither continue an earlier partial nor tell it stale writes a file of its own;
// once complete, the earlier partial and resume files go. Tail first (read by an extraction as it is
// written), the run writes under the usual name, which the file keeps.
TEST_F(KnownSizeAndCoding, ACompleteRunReplacesAPartialItCouldNotUse) {
    const std::string content = testing::patternBytes(12 * kSegment + 9);
    for (const bool tailFirst : {false, true}) {
        SCOPED_TRACE(tailFirst ? "tail first" : "renamed");
        std::filesystem::remove_all(out());
        stoppedRun(content);
        // The server no longer takes ranges.
        server_.Route(kPath, [&content](const LoggedRequest& r) {
            FileOptions options;
            options.etag = "\"e1\"";
            options.honourRanges = false;
            return lumaris::testing::FileAnswer(content, r, options);
        });
        DownloadInput in = input(false);
        in.preference.tailSegmentsFirst = tailFirst ? 1 : 0;
        runToEnd(in);
        ASSERT_EQ(manager_->state(), static_cast<uint32_t>(DLE_COMPLETE));
        EXPECT_TRUE(readWholeFile(tailFirst ? partial() : target()) == content);
        EXPECT_FALSE(std::filesystem::exists(resume()));
        EXPECT_FALSE(std::filesystem::exists(partial() + kOwnPartialSuffix));
        if (!tailFirst) {
            EXPECT_FALSE(std::filesystem::exists(partial()));
        }
        manager_.reset();
    }
}

// The range unit of Content-Range is read in any letter case: such a server's ranges are used.
TEST_F(KnownSizeAndCoding, ARangeUnitInAnyCaseIsARange) {
    const std::string content = testing::patternBytes(6 * kSegment + 5);
    for (const char* unit : {"Bytes", "BYTES"}) {
        SCOPED_TRACE(unit);
        std::filesystem::remove_all(out());
        server_.Route(kPath, [&content, unit](const LoggedRequest& r) {
            FileOptions options;
            options.etag = "\"e1\"";
            Answer answer = lumaris::testing::FileAnswer(content, r, options);
            for (auto& field : answer.headers)
                if (field.first == "Content-Range" && field.second.rfind("bytes", 0) == 0)
                    field.second = unit + field.second.substr(5);
            return answer;
        });
        server_.ClearLog();
        auto& m = make();
        ASSERT_EQ(m.init(input(false)), 0);
        ASSERT_EQ(m.start(), 0);
        ASSERT_TRUE(finished());
        ASSERT_EQ(m.state(), static_cast<uint32_t>(DLE_COMPLETE));
        EXPECT_TRUE(readWholeFile(target()) == content);
        size_t ranged = 0;
        for (const LoggedRequest& r : server_.RequestsFor(kPath))
            ranged += r.method == "GET" && !r.range.empty() ? 1 : 0;
        EXPECT_GT(ranged, 1u);  // more than the probe
        EXPECT_EQ(m.globalData().getPreference().singleStream, 0);
        manager_.reset();
    }
}

}  // namespace
}  // namespace gde

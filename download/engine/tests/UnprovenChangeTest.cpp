// A partial file and its resume file that a stopped run left are lost only when an answer of the
// server names another version of the file: a request that fails or is not answered, or an answer
// whose validator cannot tell (a weak ETag, as compressing proxies send, or none), leaves them, and
// the run ends with its own error.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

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
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

namespace gde {
namespace {

namespace fs = std::filesystem;
using lumaris::testing::Answer;
using lumaris::testing::FileAnswer;
using lumaris::testing::FileOptions;
using lumaris::testing::FixtureServer;
using lumaris::testing::LoggedRequest;
using testing::readWholeFile;
using testing::RecordingIntercept;
using testing::waitFor;

constexpr uint64_t kSegment = 0x10000;
constexpr const char* kPath = "/files/kept.bin";
constexpr const char* kETag = "\"e1\"";

class UnprovenChange : public ::testing::Test {
protected:
    void TearDown() override {
        manager_.reset();
        closeEngineLog();
    }

    FileDownloadManager& make() {
        manager_ = std::make_unique<FileDownloadManager>(
            std::make_shared<HttpCommunicatorFactory>(testing::fastTimings()));
        manager_->globalData().setSleeper([](std::chrono::milliseconds) {});
        manager_->setTickLength(std::chrono::milliseconds(1));
        manager_->addIntercept(NOTIFY_SEGMENT_WRITTEN, &written_);
        return *manager_;
    }

    DownloadInput input() const {
        DownloadInput in;
        in.serverfullpath = server_.Url(kPath);
        in.targetDirectory = out();
        in.preference.segmentSize = kSegment;
        in.preference.connectionCount = 2;
        in.adaptiveThreadActivation = 0;
        return in;
    }

    std::string out() const { return dir_.Path() + "/out"; }
    std::string target() const { return out() + "/kept.bin"; }
    std::string partial() const { return target() + ".okmdownload"; }
    std::string resume() const { return partial() + ".okmd"; }
    std::string date() const { return resume() + ".date"; }

    bool finished() {
        return waitFor(
            [&] {
                const uint32_t s = manager_->state();
                return s == DLE_COMPLETE || s == DLE_FAILED || s == DLE_RENAME_FAILED;
            },
            120);
    }

    DownloadErrorInfo error() const {
        DownloadErrorInfo info;
        manager_->getErrorInfo(info);
        return info;
    }

    // Segments the resume file at its name marks full.
    size_t fullSegments() const {
        ResumeImage image;
        std::string reason;
        if (!readResumeImage(readWholeFile(resume()), image, reason)) return 0;
        size_t full = 0;
        for (uint64_t saved : image.slots)
            full += saved == kSegment ? 1 : 0;
        return full;
    }

    // A ranged run stopped with at least 4 segments saved: answers stop where segment 8 begins.
    void stoppedRun() {
        const std::string& content = content_;
        const std::string date = lastModified_;
        server_.Route(kPath, [&content, date](const LoggedRequest& r) {
            FileOptions options;
            options.etag = kETag;
            options.lastModified = date;
            Answer a = FileAnswer(content, r, options);
            uint64_t first = 0, last = 0;
            if (std::sscanf(r.range.c_str(), "bytes=%lu-%lu", &first, &last) == 2 && first < content.size() - 2 &&
                last >= 8 * kSegment) {
                a.sendBytes = first >= 8 * kSegment ? 0 : 8 * kSegment - first;
                a.ending = Answer::Ending::Close;
            }
            return a;
        });
        const size_t before = written_.callsOf(NOTIFY_SEGMENT_WRITTEN).size();
        auto& m = make();
        ASSERT_EQ(m.init(input()), 0);
        ASSERT_EQ(m.start(), 0);
        ASSERT_TRUE(waitFor([&] { return written_.callsOf(NOTIFY_SEGMENT_WRITTEN).size() >= before + 4; }, 120));
        m.stop();
        manager_.reset();
        ASSERT_GE(fullSegments(), 4u);
        ASSERT_EQ(fs::file_size(partial()), content_.size());
    }

    // With the server sound again, a new run finishes the download; the bytes it fetched.
    uint64_t soundRun() {
        FileOptions options;
        options.etag = kETag;
        options.lastModified = lastModified_;
        server_.ServeFile(kPath, content_, options);
        auto& m = make();
        EXPECT_EQ(m.init(input()), 0);
        EXPECT_EQ(m.start(), 0);
        EXPECT_TRUE(finished());
        EXPECT_EQ(m.state(), static_cast<uint32_t>(DLE_COMPLETE));
        const uint64_t fetched = m.globalData().networkBytes.load();
        m.stop();
        manager_.reset();
        EXPECT_TRUE(readWholeFile(target()) == content_);
        return fetched;
    }

    std::string probe() const {
        return "bytes=" + std::to_string(content_.size() - 2) + "-" + std::to_string(content_.size() - 1);
    }

    const std::string content_ = testing::patternBytes(24 * kSegment + 5);
    std::string lastModified_;  // the file's Last-Modified date; empty: none is sent
    lumaris::testing::ProfileScope profile_{lumaris::testing::HttpProfileKeys()};
    lumaris::testing::TempDir dir_;
    FixtureServer server_;
    RecordingIntercept written_;
    std::unique_ptr<FileDownloadManager> manager_;
};

struct MidRunCase {
    const char* name;
    // The answer to every HEAD after the run's first (the one that lets it resume).
    std::function<Answer(const std::string& content, const LoggedRequest& r)> head;
    bool proven;  // the answer names another version
};

// The run resumes the pair; then every GET of a segment is answered 404 (fatal), and the engine asks
// the server whether the file changed.
TEST_F(UnprovenChange, AnErrorMidRunLeavesThePairUnlessAnAnswerNamesAnotherVersion) {
    const auto withETag = [](const char* etag) {
        return [etag](const std::string& content, const LoggedRequest& r) {
            FileOptions options;
            options.etag = etag;
            return FileAnswer(content, r, options);
        };
    };
    const MidRunCase cases[] = {
        {"HEAD answered 404", [](const std::string&, const LoggedRequest&) { return Answer::Status(404); }, false},
        {"HEAD answered 500", [](const std::string&, const LoggedRequest&) { return Answer::Status(500); }, false},
        {"HEAD with the weak form of the ETag", withETag("W/\"e1\""), false},
        {"HEAD without an ETag", withETag(""), false},
        // Guard: an answer that names another version still ends the run as a changed file.
        {"HEAD with another strong ETag", withETag("\"e2\""), true},
    };
    for (const MidRunCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out());
        stoppedRun();
        const size_t savedBefore = fullSegments();

        auto heads = std::make_shared<std::atomic<int>>(0);
        const std::string probeRange = probe();
        const std::string& content = content_;
        server_.Route(kPath, [&c, heads, probeRange, &content](const LoggedRequest& r) {
            FileOptions options;
            options.etag = kETag;
            if (r.method == "HEAD") return heads->fetch_add(1) == 0 ? FileAnswer(content, r, options) : c.head(content, r);
            if (r.range == probeRange) return FileAnswer(content, r, options);
            return Answer::Status(404);
        });
        auto& m = make();
        ASSERT_EQ(m.init(input()), 0);
        ASSERT_EQ(m.start(), 0);
        ASSERT_TRUE(finished());
        EXPECT_EQ(m.state(), static_cast<uint32_t>(DLE_FAILED));
        EXPECT_GE(heads->load(), 2) << "the engine did not ask the server";
        const DownloadErrorInfo e = error();
        m.stop();
        manager_.reset();
        if (c.proven) {
            EXPECT_EQ(e.errorType, ERROR_BITS_SWAPPED_ON_SERVER);
            EXPECT_FALSE(fs::exists(resume()));
            EXPECT_EQ(soundRun(), content_.size());
            continue;
        }
        // The run's own error, and the pair as it was: the next run continues it.
        EXPECT_NE(e.errorType, ERROR_BITS_SWAPPED_ON_SERVER) << e.message;
        EXPECT_TRUE(fs::exists(resume())) << "the resume file was deleted";
        if (!fs::exists(resume())) continue;
        EXPECT_GE(fullSegments(), savedBefore);
        EXPECT_EQ(fs::file_size(partial()), content_.size());
        EXPECT_LE(soundRun(), content_.size() - savedBefore * kSegment);
    }
}

// At the start of a run, an answer whose ETag is the weak form of the pair's tells neither that the
// pair is stale nor that it can be continued: it is left for a later run (every GET here fails).
TEST_F(UnprovenChange, TheWeakFormOfTheETagAtTheStartLeavesThePair) {
    fs::remove_all(out());
    stoppedRun();
    const std::string keptPartial = readWholeFile(partial());
    const std::string keptResume = readWholeFile(resume());
    const size_t saved = fullSegments();
    const std::string probeRange = probe();
    const std::string& content = content_;
    server_.Route(kPath, [probeRange, &content](const LoggedRequest& r) {
        FileOptions options;
        options.etag = "W/\"e1\"";
        if (r.method == "HEAD" || r.range == probeRange) return FileAnswer(content, r, options);
        return Answer::Status(503);
    });
    {
        auto& m = make();
        ASSERT_EQ(m.init(input()), 0);
        if (m.start() == 0) {
            ASSERT_TRUE(waitFor([&] { return m.state() != DLE_RUNNING; }, 120));
        }
        EXPECT_NE(m.state(), static_cast<uint32_t>(DLE_COMPLETE));
        m.stop();
        manager_.reset();
    }
    EXPECT_TRUE(readWholeFile(partial()) == keptPartial);
    EXPECT_TRUE(readWholeFile(resume()) == keptResume);
    EXPECT_LE(soundRun(), content_.size() - saved * kSegment);
}


enum class Validators { None, ETagAndDate, ETag, Date };

struct NotAnAnswerCase {
    const char* name;
    int headStatus;  // 0: every HEAD is answered with the file
    Validators validators;  // another version's, on each answer with the row's status
    int getStatus;   // 0: every GET is answered with the file
    // The run's first HEAD and the size probe are answered with the file and every GET of a segment
    // with 404 (fatal); headStatus answers the HEADs that follow.
    bool midRun;
};

// The engine never makes a request conditional: "not modified" or "precondition failed" (with a
// Content-Length of 0, with or without another version's validators) answers none of its HEADs or
// GETs. Each is a failed request: the pair a stopped run left and its date stay byte for byte, no file
// gets the final name, and the next sound run continues the pair.
TEST_F(UnprovenChange, NotModifiedOrPreconditionFailedAnswersNoRequest) {
    const NotAnAnswerCase cases[] = {
        {"HEAD 304", 304, Validators::None, 0, false},
        {"HEAD 304 with another ETag and date", 304, Validators::ETagAndDate, 0, false},
        {"HEAD 412", 412, Validators::None, 0, false},
        {"HEAD 412 with another ETag and date", 412, Validators::ETagAndDate, 0, false},
        {"HEAD and GETs 304", 304, Validators::None, 304, false},
        {"HEAD and GETs 412 with another ETag and date", 412, Validators::ETagAndDate, 412, false},
        {"GETs 304 after a sound HEAD", 0, Validators::None, 304, false},
        {"GETs 412 with another ETag and date after a sound HEAD", 0, Validators::ETagAndDate, 412, false},
        {"mid-run error, then HEAD 304", 304, Validators::None, 0, true},
        {"mid-run error, then HEAD 304 with another strong ETag", 304, Validators::ETag, 0, true},
        {"mid-run error, then HEAD 304 with another date", 304, Validators::Date, 0, true},
        {"mid-run error, then HEAD 412 with another ETag and date", 412, Validators::ETagAndDate, 0, true},
    };
    lastModified_ = "Mon, 02 Jun 2025 10:00:00 GMT";
    for (const NotAnAnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out());
        stoppedRun();
        ASSERT_TRUE(fs::exists(date()));
        const std::string keptPartial = readWholeFile(partial());
        const std::string keptResume = readWholeFile(resume());
        const std::string keptDate = readWholeFile(date());
        const size_t saved = fullSegments();

        auto heads = std::make_shared<std::atomic<int>>(0);
        auto gets = std::make_shared<std::atomic<int>>(0);
        const std::string probeRange = probe();
        const std::string& content = content_;
        const std::string keptDateLine = lastModified_;
        server_.Route(kPath, [&c, heads, gets, probeRange, &content, keptDateLine](const LoggedRequest& r) {
            FileOptions sound;
            sound.etag = kETag;
            sound.lastModified = keptDateLine;
            const auto failed = [&c](int status) {
                Answer a = Answer::Status(status);
                a.contentLength = 0;
                if (c.validators == Validators::ETagAndDate || c.validators == Validators::ETag)
                    a.With("ETag", "\"e2\"");
                if (c.validators == Validators::ETagAndDate || c.validators == Validators::Date)
                    a.With("Last-Modified", "Tue, 03 Jun 2025 10:00:00 GMT");
                return a;
            };
            if (r.method == "HEAD") {
                const int n = heads->fetch_add(1);
                if (c.headStatus == 0 || (c.midRun && n == 0)) return FileAnswer(content, r, sound);
                return failed(c.headStatus);
            }
            gets->fetch_add(1);
            if (c.midRun) return r.range == probeRange ? FileAnswer(content, r, sound) : Answer::Status(404);
            return c.getStatus == 0 ? FileAnswer(content, r, sound) : failed(c.getStatus);
        });
        DownloadErrorInfo e;
        {
            auto& m = make();
            ASSERT_EQ(m.init(input()), 0);
            if (m.start() == 0) {
                ASSERT_TRUE(finished());
            }
            EXPECT_NE(m.state(), static_cast<uint32_t>(DLE_COMPLETE));
            e = error();
            m.stop();
            manager_.reset();
        }
        // The row's requests were made.
        EXPECT_GE(heads->load(), c.midRun ? 2 : 1);
        if (c.headStatus == 0 || c.midRun) EXPECT_GE(gets->load(), 1);
        EXPECT_NE(e.errorType, ERROR_BITS_SWAPPED_ON_SERVER) << e.message;
        if (!c.midRun)
            EXPECT_EQ(e.extendedErrorCode, static_cast<uint64_t>(c.headStatus != 0 ? c.headStatus : c.getStatus))
                << e.message;

        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(out()))
            names.insert(entry.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"kept.bin.okmdownload", "kept.bin.okmdownload.okmd",
                                                "kept.bin.okmdownload.okmd.date"}));
        EXPECT_FALSE(fs::exists(target()));
        EXPECT_TRUE(readWholeFile(partial()) == keptPartial) << "the partial file changed";
        EXPECT_TRUE(readWholeFile(resume()) == keptResume) << "the resume file changed";
        EXPECT_EQ(readWholeFile(date()), keptDate);
        if (!fs::exists(resume())) continue;
        EXPECT_LE(soundRun(), content_.size() - saved * kSegment);
    }
}

}  // namespace
}  // namespace gde

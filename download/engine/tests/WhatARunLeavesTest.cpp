// What a run leaves on disk and how it ends when an answer cannot become the file: a gzip answer that
// does not inflate, a size request in a content coding, the folders a failed run made, and the
// Last-Modified date of a resume file's run, which is kept beside the resume file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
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
constexpr const char* kPath = "/files/left.bin";

class WhatARunLeaves : public ::testing::Test {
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

    DownloadInput input(const std::string& folder, bool singleStream = false) const {
        DownloadInput in;
        in.serverfullpath = server_.Url(kPath);
        in.targetDirectory = folder;
        in.preference.segmentSize = kSegment;
        in.preference.connectionCount = 2;
        in.preference.isSingleStreamFileDownload = singleStream ? 1 : 0;
        in.adaptiveThreadActivation = 0;
        return in;
    }

    std::string base() const { return dir_.Path() + "/base"; }
    std::string out() const { return base() + "/out"; }

    // Runs the input to its end with a new manager; the state it ended in.
    uint32_t runToEnd(const DownloadInput& in) {
        auto& m = make();
        EXPECT_EQ(m.init(in), 0);
        if (m.start() != 0) return m.state();
        EXPECT_TRUE(waitFor(
            [&] {
                const uint32_t s = m.state();
                return s == DLE_COMPLETE || s == DLE_FAILED || s == DLE_RENAME_FAILED;
            },
            120));
        return m.state();
    }

    DownloadErrorInfo error() const {
        DownloadErrorInfo info;
        manager_->getErrorInfo(info);
        return info;
    }

    lumaris::testing::ProfileScope profile_{lumaris::testing::HttpProfileKeys()};
    lumaris::testing::TempDir dir_;
    FixtureServer server_;
    RecordingIntercept written_;
    std::unique_ptr<FileDownloadManager> manager_;
};

// A gzip answer that does not inflate fails the run with an error of its own (not a failed rename,
// which a later run could finish), and leaves neither the compressed partial nor a file.
TEST_F(WhatARunLeaves, AGzipAnswerThatDoesNotInflateFailsAndLeavesNothing) {
    const std::string content = testing::patternBytes(5 * kSegment + 77);
    const std::string gzip = lumaris::testing::GzipOf(content);
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {
        {"cut inside its member", gzip.substr(0, gzip.size() - 8)},
        {"bytes after its member", gzip + "not a gzip member"},
        {"not gzip at all", content},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base());
        fs::create_directories(out());
        const std::string body = c.body;
        server_.Route(kPath, [body](const LoggedRequest&) {
            return Answer::Status(200, body).With("Content-Encoding", "gzip").With("ETag", "\"g1\"");
        });
        EXPECT_EQ(runToEnd(input(out(), true)), static_cast<uint32_t>(DLE_FAILED));
        const DownloadErrorInfo e = error();
        EXPECT_EQ(e.errorType, ERROR_DOWNLOAD_FILE_INVALID) << e.message;
        EXPECT_EQ(e.extendedErrorCode, kDamagedCodingCode);
        EXPECT_EQ(e.isRetryable, 0);
        manager_.reset();
        EXPECT_TRUE(fs::is_empty(out())) << "something was left in " << out();
    }
}

// The length of a size request's answer in a content coding is the coded bytes', not the file's: the
// download takes the file whatever its inflated length.
TEST_F(WhatARunLeaves, ASizeRequestInAContentCodingGivesNoLength) {
    const std::string content = testing::patternBytes(7 * kSegment + 5);
    const std::string gzip = lumaris::testing::GzipOf(content);
    // The Content-Encoding fields of every answer, the HEAD's included.
    const std::vector<std::vector<std::string>> codings = {{"gzip"}, {"x-gzip"}, {"identity", "gzip"}};
    for (const std::vector<std::string>& fields : codings) {
        SCOPED_TRACE(fields.back() + " in " + std::to_string(fields.size()) + " field(s)");
        fs::remove_all(base());
        server_.Route(kPath, [&gzip, fields](const LoggedRequest& r) {
            Answer a = Answer::Status(200, r.method == "HEAD" ? std::string() : gzip);
            a.contentLength = gzip.size();  // the HEAD too: the length of what a GET sends
            for (const std::string& field : fields)
                a.With("Content-Encoding", field);
            return a.With("ETag", "\"g1\"");
        });
        ASSERT_EQ(runToEnd(input(out())), static_cast<uint32_t>(DLE_COMPLETE)) << error().message;
        EXPECT_TRUE(readWholeFile(out() + "/left.bin") == content);
        manager_.reset();
    }
}

// A run killed while it inflated the file left the inflated copy beside the final name: a later run
// of the same download removes it. Copies of running processes, and what is not this user's regular
// file, stay.
TEST_F(WhatARunLeaves, ALaterRunRemovesTheInflatedCopyOfAKilledRun) {
    const std::string content = testing::patternBytes(3 * kSegment + 9);
    FileOptions options;
    options.etag = "\"k1\"";
    server_.ServeFile(kPath, content, options);
    fs::create_directories(out());
    const pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) _exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(dead, &status, 0), dead);
    const std::string final = out() + "/left.bin";
    const std::string deadCopy = final + ".tmp." + std::to_string(dead) + ".8123456789";
    const std::string liveCopy = final + ".tmp." + std::to_string(::getppid()) + ".3";
    const std::string deadLink = final + ".tmp." + std::to_string(dead) + ".4";
    const std::string victim = base() + "/victim";
    testing::writeWholeFile(deadCopy, content);
    testing::writeWholeFile(liveCopy, "live");
    testing::writeWholeFile(victim, "keep");
    ASSERT_EQ(::symlink(victim.c_str(), deadLink.c_str()), 0);

    ASSERT_EQ(runToEnd(input(out())), static_cast<uint32_t>(DLE_COMPLETE)) << error().message;
    EXPECT_TRUE(readWholeFile(final) == content);
    EXPECT_FALSE(fs::exists(fs::symlink_status(deadCopy))) << "the killed run's copy is still there";
    EXPECT_EQ(readWholeFile(liveCopy), "live");
    EXPECT_TRUE(fs::is_symlink(deadLink));
    EXPECT_EQ(readWholeFile(victim), "keep");
}

// A failed run removes the folders it made for the target, the deepest first, each only when it is
// still the folder made and empty; nothing else.
TEST_F(WhatARunLeaves, AFailedRunRemovesTheFoldersItMadeAndNothingElse) {
    const std::string content = testing::patternBytes(12 * kSegment + 3);
    struct Case {
        const char* name;
        bool fileChanges;  // else every GET but the range probe is answered 404 (one stream: none)
        bool singleStream;
        // Done at the first GET of the file: what another process puts into the made folders.
        std::function<void(const std::string& base)> meanwhile;
        std::vector<std::string> stay;  // below base, besides base itself
        std::vector<std::string> gone;
    };
    const auto theirsIn = [](const std::string& folder) {
        return [folder](const std::string& b) { std::ofstream(b + folder + "/theirs.txt") << "theirs"; };
    };
    const Case cases[] = {
        {"one stream, the file not found", false, true, nullptr, {}, {"/a"}},
        {"the file changed on the server", true, false, nullptr, {}, {"/a"}},
        {"another file in the outermost folder made", false, true, theirsIn("/a"), {"/a/theirs.txt"}, {"/a/b"}},
        {"the file changed, the target folder replaced by another", true, false,
         [](const std::string& b) {
             fs::rename(b + "/a/b/c", b + "/moved");
             fs::create_directories(b + "/a/b/c");
             std::ofstream(b + "/a/b/c/theirs.txt") << "theirs";
         },
         {"/a/b/c/theirs.txt"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base());
        fs::create_directories(base());
        auto gets = std::make_shared<std::atomic<int>>(0);
        const std::string probe =
            "bytes=" + std::to_string(content.size() - 2) + "-" + std::to_string(content.size() - 1);
        const std::string b = base();
        server_.Route(kPath, [&c, &content, gets, probe, b](const LoggedRequest& r) {
            FileOptions options;
            options.etag = "\"f1\"";
            if (r.method == "HEAD" || r.range == probe) return FileAnswer(content, r, options);
            const int n = gets->fetch_add(1);
            if (n == 0 && c.meanwhile) c.meanwhile(b);
            if (!c.fileChanges) return Answer::Status(404);
            options.etag = n >= 2 ? "\"f2\"" : "\"f1\"";
            return FileAnswer(content, r, options);
        });
        EXPECT_EQ(runToEnd(input(base() + "/a/b/c", c.singleStream)), static_cast<uint32_t>(DLE_FAILED));
        if (c.fileChanges) {
            EXPECT_EQ(error().errorType, ERROR_BITS_SWAPPED_ON_SERVER);
        }
        manager_.reset();
        EXPECT_TRUE(fs::is_directory(base()));
        for (const std::string& path : c.stay)
            EXPECT_TRUE(fs::exists(base() + path)) << path << " was removed";
        for (const std::string& path : c.gone)
            EXPECT_FALSE(fs::exists(base() + path)) << path << " was left";
    }
}

// The resume file holds its six entries; the Last-Modified date the proof of a stale pair needs lies
// beside it. Resume files of earlier versions, with the date as a seventh entry, are still read.
TEST_F(WhatARunLeaves, TheResumeFileKeepsSixEntriesAndTheDateLiesBesideIt) {
    const std::string content = testing::patternBytes(24 * kSegment + 5);
    const char* d1 = "Tue, 01 Dec 2026 10:00:00 GMT";
    const char* d2 = "Tue, 01 Dec 2026 10:00:07 GMT";
    const std::string partial = out() + "/left.bin.okmdownload";
    const std::string resume = partial + ".okmd";
    const std::string probe =
        "bytes=" + std::to_string(content.size() - 2) + "-" + std::to_string(content.size() - 1);

    // A ranged run stopped with segments saved, from a server that sends ETag and Last-Modified.
    const auto stoppedRun = [&] {
        fs::remove_all(base());
        server_.Route(kPath, [&content, d1](const LoggedRequest& r) {
            FileOptions options;
            options.etag = "\"e1\"";
            options.lastModified = d1;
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
        ASSERT_EQ(m.init(input(out())), 0);
        ASSERT_EQ(m.start(), 0);
        ASSERT_TRUE(waitFor([&] { return written_.callsOf(NOTIFY_SEGMENT_WRITTEN).size() >= before + 4; }, 120));
        m.stop();
        manager_.reset();
    };
    // The next run's server sends no ETag and the given date, and fails every GET: a stale pair goes,
    // one it cannot tell stale stays.
    const auto nextRun = [&](const char* date) {
        server_.Route(kPath, [&content, &probe, date](const LoggedRequest& r) {
            FileOptions options;
            options.lastModified = date;
            if (r.method == "HEAD" || r.range == probe) return FileAnswer(content, r, options);
            return Answer::Status(503);
        });
        auto& m = make();
        ASSERT_EQ(m.init(input(out())), 0);
        if (m.start() == 0) {
            ASSERT_TRUE(waitFor([&] { return m.state() != DLE_RUNNING; }, 120));
        }
        m.stop();
        manager_.reset();
    };

    stoppedRun();
    ResumeImage image;
    std::string reason;
    ASSERT_TRUE(readResumeImage(readWholeFile(resume), image, reason)) << reason;
    EXPECT_EQ(image.headers.size(), 6u);
    EXPECT_EQ(image.headers.count(kResumeKeyLastModified), 0u);
    EXPECT_EQ(readWholeFile(resume + kResumeDateSuffix), std::string(d1) + "\n");

    struct Case {
        const char* name;
        bool seventhEntry;  // the date in the resume file, as earlier versions kept it, and none beside
        const char* nextDate;
        bool stale;
    };
    const Case cases[] = {
        {"the date beside the file, another date now", false, d2, true},
        {"the date beside the file, the same date now", false, d1, false},
        {"a seventh entry, another date now", true, d2, true},
        {"a seventh entry, the same date now", true, d1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stoppedRun();
        if (c.seventhEntry) {
            ResumeImage saved;
            ASSERT_TRUE(readResumeImage(readWholeFile(resume), saved, reason)) << reason;
            std::map<std::string, std::string> headers = saved.headers;
            headers[kResumeKeyLastModified] = d1;
            const std::string bytes = readWholeFile(resume);
            const uint64_t at = resumeHeaderOffset(saved.bytesToDownload / saved.segmentSize);
            std::ofstream(resume, std::ios::binary | std::ios::trunc) << bytes.substr(0, at) + buildHeaderBlock(headers);
            fs::remove(resume + kResumeDateSuffix);
            ASSERT_TRUE(readResumeImage(readWholeFile(resume), saved, reason)) << reason;
            ASSERT_EQ(saved.headers.size(), 7u);
        }
        const std::string keptResume = readWholeFile(resume);
        nextRun(c.nextDate);
        if (c.stale) {
            EXPECT_FALSE(readWholeFile(resume) == keptResume);
        } else {
            EXPECT_TRUE(readWholeFile(resume) == keptResume);
        }
    }
}

// A file of the user's own at the partial's name that no resume file names was not made by the run:
// written into as an earlier run's partial, it is never removed, and the failure says so. The file a
// run made goes with its failure.
TEST_F(WhatARunLeaves, AFailedRunRemovesOnlyThePartialItMade) {
    const std::string content = testing::patternBytes(5000);
    struct Case {
        const char* name;
        bool chunked;       // the length comes only with the bytes
        bool fileThere;     // the user's own file at the partial's name before the run
    };
    const Case cases[] = {
        {"announced too long, her file there", false, true},
        {"too long as it comes, her file there", true, true},
        {"too long as it comes, nothing there", true, false},
    };
    const std::string partial = out() + "/left.bin.okmdownload";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base());
        fs::create_directories(out());
        if (c.fileThere) std::ofstream(partial) << "her own bytes";
        server_.Route(kPath, [&c, &content](const LoggedRequest& r) {
            if (!c.chunked) return FileAnswer(content, r);
            Answer a;
            a.body = r.method == "HEAD" ? std::string() : content;
            a.chunked = true;
            return a;
        });
        DownloadInput in = input(out(), true);
        in.preference.maxFileSize = 1000;
        EXPECT_EQ(runToEnd(in), static_cast<uint32_t>(DLE_FAILED));
        const std::string message = error().message;
        manager_.reset();
        EXPECT_EQ(fs::exists(partial), c.fileThere);
        if (c.fileThere) {
            const std::string note = "; " + partial + " was there before the run, which did not make it: it is not removed";
            EXPECT_NE(message.find(note), std::string::npos) << message;
        }
    }
}

}  // namespace
}  // namespace gde

// A partial file and its resume file that a stopped run left are lost only when an answer of the
// server names another version of the file: a request that fails or is not answered, or an answer
// whose validator cannot tell (the weak form of the ETag, as compressing proxies send, or none), leaves them, and
// the run ends with its own error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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

    // A ranged run stopped with at least 4 segments saved: answers stop where segment 8 begins. The
    // server names etag.
    void stoppedRun(const std::string& etag = kETag) {
        const std::string& content = content_;
        const std::string date = lastModified_;
        server_.Route(kPath, [&content, date, etag](const LoggedRequest& r) {
            FileOptions options;
            options.etag = etag;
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
    // Another server, which names another version: a HEAD sent on to it tells nothing of the file's URL.
    FixtureServer elsewhere;
    elsewhere.Route(kPath, [this](const LoggedRequest& r) {
        FileOptions options;
        options.etag = "\"e2\"";
        return FileAnswer(content_, r, options);
    });
    const std::string location = elsewhere.Url(kPath);
    const MidRunCase cases[] = {
        {"HEAD answered 404", [](const std::string&, const LoggedRequest&) { return Answer::Status(404); }, false},
        {"HEAD sent elsewhere, where another strong ETag is named",
         [location](const std::string&, const LoggedRequest&) {
             return Answer::Status(307).With("Location", location);
         },
         false},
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

// A tail-first run cannot write beside a pair it can neither continue nor show stale (what reads the
// file as it is written knows only the usual name): it fails and leaves the pair as it was.
TEST_F(UnprovenChange, ATailFirstRunLeavesAPairItCannotShowStale) {
    fs::remove_all(out());
    stoppedRun();
    const std::string keptPartial = readWholeFile(partial());
    const std::string keptResume = readWholeFile(resume());
    const size_t saved = fullSegments();
    const std::string& content = content_;
    server_.Route(kPath, [&content](const LoggedRequest& r) {
        FileOptions options;
        options.etag = "W/\"e1\"";
        return FileAnswer(content, r, options);
    });
    {
        auto& m = make();
        DownloadInput in = input();
        in.preference.tailSegmentsFirst = 1;
        if (m.init(in) == 0 && m.start() == 0) {
            ASSERT_TRUE(waitFor([&] { return m.state() != DLE_RUNNING; }, 120));
        }
        EXPECT_NE(m.state(), static_cast<uint32_t>(DLE_COMPLETE));
        EXPECT_EQ(error().errorType, ERROR_WRITE_PERMISSION);
        m.stop();
        manager_.reset();
    }
    EXPECT_TRUE(readWholeFile(partial()) == keptPartial);
    EXPECT_TRUE(readWholeFile(resume()) == keptResume);
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_LE(soundRun(), content_.size() - saved * kSegment);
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


struct RedirectedHeadCase {
    const char* name;
    bool redirected;       // every HEAD of the file's URL is sent on (307) to another server
    const char* headETag;  // the ETag the HEAD's answer names
    bool changed;          // the file's URL serves another version (other bytes, ETag "e2") to GETs
    bool continued;        // the run continues the pair
};

// A HEAD's validators prove a change only for the URL the file's GETs are answered from: one a
// redirect led elsewhere leaves the pair, and the GETs' own answers (If-Range) decide.
TEST_F(UnprovenChange, AHeadAnsweredElsewhereDoesNotProveTheFileChanged) {
    FixtureServer elsewhere;
    const std::string changedContent = testing::patternBytes(content_.size(), 7);
    const RedirectedHeadCase cases[] = {
        {"HEAD of the file's URL with another ETag", false, "\"e2\"", true, false},
        {"HEAD sent elsewhere with another ETag, the file's URL serves the pair's version", true, "\"e2\"", false,
         true},
        {"HEAD sent elsewhere with the pair's ETag", true, kETag, false, true},
    };
    for (const RedirectedHeadCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out());
        stoppedRun();
        ASSERT_FALSE(HasFatalFailure());
        const size_t saved = fullSegments();
        const std::string& served = c.changed ? changedContent : content_;
        const std::string servedETag = c.changed ? "\"e2\"" : kETag;
        const std::string location = elsewhere.Url(kPath);
        server_.ClearLog();
        elsewhere.ClearLog();
        server_.Route(kPath, [&c, &served, servedETag, location](const LoggedRequest& r) {
            FileOptions options;
            options.etag = r.method == "HEAD" ? c.headETag : servedETag;
            if (r.method == "HEAD" && c.redirected) return Answer::Status(307).With("Location", location);
            return FileAnswer(served, r, options);
        });
        elsewhere.Route(kPath, [&c, &served](const LoggedRequest& r) {
            FileOptions options;
            options.etag = c.headETag;
            return FileAnswer(served, r, options);
        });

        auto& m = make();
        ASSERT_EQ(m.init(input()), 0);
        ASSERT_EQ(m.start(), 0);
        ASSERT_TRUE(finished());
        const DownloadErrorInfo e = error();
        EXPECT_EQ(m.state(), static_cast<uint32_t>(DLE_COMPLETE)) << e.errorType << " " << e.message;
        const uint64_t fetched = m.globalData().networkBytes.load();
        m.stop();
        manager_.reset();
        EXPECT_TRUE(readWholeFile(target()) == served) << "the file is not the served version";
        EXPECT_EQ(elsewhere.RequestsFor(kPath).size(), c.redirected ? 1u : 0u);
        if (c.continued) {
            EXPECT_LE(fetched, content_.size() - saved * kSegment) << "the pair was not continued";
        } else {
            EXPECT_GE(fetched, content_.size()) << "the stale pair was continued";
        }
        // Every GET of a segment is tied to the version the run continues (the probe, of the last two
        // bytes or, after a HEAD answered elsewhere, the first two, is not).
        const std::string probeRange = c.redirected ? "bytes=0-1" : probe();
        for (const LoggedRequest& r : server_.RequestsFor(kPath)) {
            if (r.method == "GET" && r.range != probeRange) EXPECT_EQ(r.Header("If-Range"), servedETag) << r.range;
        }
        EXPECT_FALSE(fs::exists(resume()));
        EXPECT_FALSE(fs::exists(partial()));
    }
}

struct OtherVersionCase {
    const char* name;
    const char* etag;  // the ETag named for the other version (empty: none)
    const char* date;  // its Last-Modified (empty: none)
    bool honourIfRange;  // false: a ranged GET gets the other version's bytes (206) whatever its If-Range
    bool headElsewhere = true;  // false: the file's URL answers HEADs itself, naming the pair's ETag
};

// The HEAD is sent on (307) to another server, which names the version the file's URL now serves:
// another one, of the pair's length. No run names a file made of bytes of both, and within two runs
// the file named is the other version.
TEST_F(UnprovenChange, AHeadAnsweredElsewhereNeverJoinsTwoVersions) {
    FixtureServer elsewhere;
    const std::string other = testing::patternBytes(content_.size(), 7);
    const char* otherDate = "Tue, 03 Jun 2025 10:00:00 GMT";
    const OtherVersionCase cases[] = {
        {"another strong ETag, If-Range honoured", "\"e2\"", "", true},
        {"another strong ETag, If-Range ignored", "\"e2\"", "", false},
        {"another weak ETag, If-Range honoured", "W/\"e2\"", "", true},
        {"no ETag and another date, If-Range ignored", "", otherDate, false},
        {"the weak form of the pair's ETag and another date, If-Range ignored", "W/\"e1\"", otherDate, false},
        {"another weak ETag, If-Range ignored", "W/\"e2\"", "", false},
        // The GETs' answers alone name the other version: no run may take their bytes for the pair's.
        {"HEAD of the file's URL with the pair's ETag, GETs another weak ETag, If-Range ignored", "W/\"e2\"", "",
         false, false},
    };
    lastModified_ = "Mon, 02 Jun 2025 10:00:00 GMT";
    for (const OtherVersionCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out());
        stoppedRun();
        ASSERT_FALSE(HasFatalFailure());
        const std::string location = elsewhere.Url(kPath);
        server_.ClearLog();
        server_.Route(kPath, [&c, &other, location](const LoggedRequest& r) {
            FileOptions options;
            if (r.method == "HEAD" && c.headElsewhere) return Answer::Status(307).With("Location", location);
            if (r.method == "HEAD") {
                options.etag = kETag;
                return FileAnswer(other, r, options);
            }
            options.etag = c.etag;
            options.lastModified = c.date;
            options.honourIfRange = c.honourIfRange;
            return FileAnswer(other, r, options);
        });
        elsewhere.Route(kPath, [&c, &other](const LoggedRequest& r) {
            FileOptions options;
            options.etag = c.etag;
            options.lastModified = c.date;
            return FileAnswer(other, r, options);
        });
        bool complete = false;
        for (int run = 1; run <= 2 && !complete; ++run) {
            SCOPED_TRACE(run);
            auto& m = make();
            ASSERT_EQ(m.init(input()), 0);
            const bool ended = m.start() != 0 || finished();
            EXPECT_TRUE(ended) << "the run did not end: " << server_.RequestsFor(kPath).size() << " requests";
            complete = m.state() == DLE_COMPLETE;
            const DownloadErrorInfo e = error();
            m.stop();
            manager_.reset();
            if (fs::exists(target())) {
                const std::string named = readWholeFile(target());
                EXPECT_TRUE(named == other) << "the named file is not the served version: its first "
                                            << kSegment << " bytes are "
                                            << (named.compare(0, kSegment, content_, 0, kSegment) == 0 ? "the pair's"
                                                                                                      : "others");
            }
            if (!complete) EXPECT_EQ(e.errorType, ERROR_BITS_SWAPPED_ON_SERVER) << e.message;
            server_.ClearLog();
            if (!ended) break;
        }
        // A HEAD of the file's URL that names the pair's version keeps the run from the other one.
        if (c.headElsewhere) EXPECT_TRUE(complete) << "no run completed the other version";
    }
}

struct RedirectShapeCase {
    const char* name;
    // Where the file's URL sends its HEADs; given the URL of the file.
    std::function<std::string(const std::string& url)> location;
    bool loop;  // every HEAD is sent on: the size is never told
};

// A HEAD sent on to the file's URL with a query is answered elsewhere: the file's URL serving the
// pair's version ends with that version named. A HEAD sent on in a loop is never answered: the pair
// stays byte for byte.
TEST_F(UnprovenChange, AHeadSentOnInAnyShapeKeepsThePairsVersion) {
    const RedirectShapeCase cases[] = {
        {"in a loop", [](const std::string& url) { return url; }, true},
        {"to the file's URL with a query", [](const std::string& url) { return url + "?v=2"; }, false},
    };
    for (const RedirectShapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out());
        stoppedRun();
        ASSERT_FALSE(HasFatalFailure());
        const std::string keptPartial = readWholeFile(partial());
        const std::string keptResume = readWholeFile(resume());
        const size_t saved = fullSegments();
        const std::string location = c.location(server_.Url(kPath));
        auto heads = std::make_shared<std::atomic<int>>(0);
        const std::string& content = content_;
        server_.Route(kPath, [&c, heads, location, &content](const LoggedRequest& r) {
            FileOptions options;
            options.etag = kETag;
            // The first HEAD goes on; the one it leads to names another version, unless it goes on too.
            if (r.method == "HEAD" && (c.loop || heads->fetch_add(1) % 2 == 0))
                return Answer::Status(307).With("Location", location);
            if (r.method == "HEAD") options.etag = "\"e2\"";
            return FileAnswer(content, r, options);
        });
        auto& m = make();
        ASSERT_EQ(m.init(input()), 0);
        if (m.start() == 0) {
            ASSERT_TRUE(finished());
        }
        const uint32_t state = m.state();
        const DownloadErrorInfo e = error();
        const uint64_t fetched = m.globalData().networkBytes.load();
        m.stop();
        manager_.reset();
        EXPECT_NE(e.errorType, ERROR_BITS_SWAPPED_ON_SERVER) << e.message;
        if (c.loop) {
            EXPECT_NE(state, static_cast<uint32_t>(DLE_COMPLETE));
            EXPECT_TRUE(readWholeFile(partial()) == keptPartial) << "the partial file changed";
            EXPECT_TRUE(readWholeFile(resume()) == keptResume) << "the resume file changed";
            EXPECT_LE(soundRun(), content_.size() - saved * kSegment);
            continue;
        }
        EXPECT_TRUE(readWholeFile(target()) == content_);
        EXPECT_EQ(state, static_cast<uint32_t>(DLE_COMPLETE)) << e.errorType << " " << e.message;
        EXPECT_LE(fetched, content_.size() - saved * kSegment) << "the pair was not continued";
    }
}

enum class Validators { None, ETagAndDate, ETag, Date };

// An answer with a status of its own and no bytes of the file.
struct Shape {
    int status = 0;                 // 0: the file, as a sound server sends it
    Validators validators = Validators::None;  // another version's
    std::optional<uint64_t> length = 0;  // the declared length; none: as the fixture sends it
    std::string body;
};

struct NotAnAnswerCase {
    const char* name;
    Shape head;   // every HEAD (after the first with midRun)
    Shape probe;  // the size probe, a GET of the last two bytes; status 0: as every other GET
    Shape get;    // every other GET; status 200 with an empty body: the whole file, ranges ignored
    // The run's first HEAD and the size probe are answered with the file and every GET of a segment
    // with 404 (fatal); head answers the HEADs that follow.
    bool midRun = false;
    // The status the run ends with; 0: not checked (the run's own version may be shown to differ
    // from the GETs' when the HEAD told nothing of the file).
    int64_t code = -1;
};

// The engine makes no request conditional and asks for a range only with a Range field: a HEAD or a
// GET without a range is answered by 200 only, a ranged GET by its 206 or a 200 that ignores the range.
// Any other answer ("not modified", "precondition failed", created, accepted, a transformed 200, no or
// reset content, partial content to a request without a range), with a Content-Length of 0 or a body
// of its own, with or without another version's validators, answers none of its requests; nor does a
// 200 whose length contradicts the file's own ETag, nor a bare 200 of length 0 prove the pair stale.
// Each is a failed request: the pair a stopped run left and its date stay byte for byte, no file gets
// the final name, and the next sound run continues the pair.
TEST_F(UnprovenChange, OnlyTheSuccessForTheRequestMadeAnswersIt) {
    const Shape sound;
    const auto status = [](int s, Validators v = Validators::None, std::optional<uint64_t> length = 0,
                           std::string body = {}) { return Shape{s, v, length, std::move(body)}; };
    const uint64_t size = content_.size();
    const NotAnAnswerCase cases[] = {
        {"HEAD 304", status(304), sound, sound, false, 304},
        {"HEAD 304 with another ETag and date", status(304, Validators::ETagAndDate), sound, sound, false, 304},
        {"HEAD 412", status(412), sound, sound, false, 412},
        {"HEAD 412 with another ETag and date", status(412, Validators::ETagAndDate), sound, sound, false, 412},
        {"HEAD and GETs 304", status(304), sound, status(304), false, 304},
        {"HEAD and GETs 412 with another ETag and date", status(412, Validators::ETagAndDate), sound,
         status(412, Validators::ETagAndDate), false, 412},
        {"GETs 304 after a sound HEAD", sound, sound, status(304), false, 304},
        {"GETs 412 with another ETag and date after a sound HEAD", sound, sound,
         status(412, Validators::ETagAndDate), false, 412},
        {"HEAD 201", status(201), sound, sound, false, 201},
        {"HEAD 202", status(202), sound, sound, false, 202},
        {"HEAD 203", status(203), sound, sound, false, 203},
        {"HEAD 204", status(204, Validators::None, std::nullopt), sound, sound, false, 204},
        {"HEAD 205", status(205), sound, sound, false, 205},
        {"HEAD 206 to a request without a range", status(206), sound, sound, false, 206},
        {"HEAD 206 with another ETag and date", status(206, Validators::ETagAndDate), sound, sound, false, 206},
        {"HEAD and GETs 204", status(204, Validators::None, std::nullopt), sound,
         status(204, Validators::None, std::nullopt), false, 204},
        {"HEAD and GETs 205", status(205), sound, status(205), false, 205},
        {"HEAD 202 of length 5, GETs 202 hello", status(202, Validators::None, 5), sound,
         status(202, Validators::None, 5, "hello"), false, 202},
        {"the probe and the GETs 201 hello", sound, sound, status(201, Validators::None, 5, "hello"), false, 201},
        {"the probe and the GETs 203 with the file", sound, sound,
         status(203, Validators::None, size, content_), false, 203},
        {"ranges ignored, then the GET without a range 206 hello", sound, status(200),
         status(206, Validators::None, 5, "hello"), false, 206},
        // A length under the file's own ETag that is not the file's: the validators and the length
        // contradict each other, which proves nothing.
        {"ranges ignored, then the file with its ETag and a longer Content-Length", sound, status(200),
         status(200, Validators::None, size + size / 2), false, 200},
        // A bare length of 0 tells nothing of the file.
        {"HEAD 200 of length 0 without validators", status(200), sound, sound, false, 0},
        {"mid-run error, then HEAD 304", status(304), sound, sound, true},
        {"mid-run error, then HEAD 304 with another strong ETag", status(304, Validators::ETag), sound, sound, true},
        {"mid-run error, then HEAD 304 with another date", status(304, Validators::Date), sound, sound, true},
        {"mid-run error, then HEAD 412 with another ETag and date", status(412, Validators::ETagAndDate), sound,
         sound, true},
        {"mid-run error, then HEAD 202 with another strong ETag", status(202, Validators::ETag), sound, sound, true},
        {"mid-run error, then HEAD 206 with another ETag and date", status(206, Validators::ETagAndDate), sound,
         sound, true},
        {"mid-run error, then HEAD 204 with another date", status(204, Validators::Date, std::nullopt), sound, sound,
         true},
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
            FileOptions options;
            options.etag = kETag;
            options.lastModified = keptDateLine;
            const auto answer = [&](const Shape& shape) {
                if (shape.status == 0) return FileAnswer(content, r, options);
                if (shape.status == 200 && shape.body.empty() && r.method == "GET") {
                    // The whole file for any GET, its ETag and date, under the row's length.
                    FileOptions whole = options;
                    whole.honourRanges = false;
                    Answer a = FileAnswer(content, r, whole);
                    if (shape.length && *shape.length != 0) {
                        a.contentLength = shape.length;
                        a.sendBytes = content.size();
                    }
                    return a;
                }
                Answer a = Answer::Status(shape.status, shape.body);
                if (shape.length) a.contentLength = shape.length;
                if (shape.validators == Validators::ETagAndDate || shape.validators == Validators::ETag)
                    a.With("ETag", "\"e2\"");
                if (shape.validators == Validators::ETagAndDate || shape.validators == Validators::Date)
                    a.With("Last-Modified", "Tue, 03 Jun 2025 10:00:00 GMT");
                return a;
            };
            if (r.method == "HEAD") {
                const int n = heads->fetch_add(1);
                if (c.midRun && n == 0) return FileAnswer(content, r, options);
                return answer(c.head);
            }
            gets->fetch_add(1);
            if (c.midRun) return r.range == probeRange ? FileAnswer(content, r, options) : Answer::Status(404);
            if (r.range == probeRange && c.probe.status != 0) return answer(c.probe);
            return answer(c.get);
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
        if (c.head.status == 0 || c.midRun) EXPECT_GE(gets->load(), 1);
        if (c.code != 0) EXPECT_NE(e.errorType, ERROR_BITS_SWAPPED_ON_SERVER) << e.message;
        if (c.code > 0) EXPECT_EQ(e.extendedErrorCode, static_cast<uint64_t>(c.code)) << e.message;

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

struct WholeForRangeCase {
    const char* name;
    const char* storedETag;  // the ETag of the stopped run's pair (null: no pair)
    bool headElsewhere;      // every HEAD is sent on (307) to a server that names the weak tag
};

// Every GET of a segment is answered 200 with the whole file under the weak form of the tag (a server
// that ignores ranges, or whose If-Range never matches a weak tag). The run asks a bounded number of
// times and ends, no file gets the final name, and a pair whose tag is weak is never continued.
TEST_F(UnprovenChange, AWholeFileForEveryRangeUnderTheWeakTagEndsTheRun) {
    const char* weak = "W/\"e1\"";
    const WholeForRangeCase cases[] = {
        {"no pair", nullptr, false},
        {"a pair with the weak tag", weak, false},
        // The run continues the pair as its strong tag and sends it as If-Range.
        {"a pair with the strong tag, HEAD answered elsewhere", kETag, true},
    };
    FixtureServer elsewhere;
    elsewhere.Route(kPath, [this, weak](const LoggedRequest& r) {
        FileOptions options;
        options.etag = weak;
        return FileAnswer(content_, r, options);
    });
    const std::string location = elsewhere.Url(kPath);
    lastModified_ = "Mon, 02 Jun 2025 10:00:00 GMT";
    for (const WholeForRangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out());
        if (c.storedETag != nullptr) {
            stoppedRun(c.storedETag);
            ASSERT_FALSE(HasFatalFailure());
        }
        // After a HEAD answered elsewhere the probe asks for the first two bytes.
        const std::string probeRange = c.headElsewhere ? "bytes=0-1" : probe();
        const std::string& content = content_;
        const std::string date = lastModified_;
        server_.ClearLog();
        server_.Route(kPath, [&c, &content, probeRange, date, location, weak](const LoggedRequest& r) {
            FileOptions options;
            options.etag = weak;
            options.lastModified = date;
            if (r.method == "HEAD" && c.headElsewhere) return Answer::Status(307).With("Location", location);
            options.honourRanges = r.method == "HEAD" || r.range == probeRange;
            return FileAnswer(content, r, options);
        });
        auto& m = make();
        ASSERT_EQ(m.init(input()), 0);
        ASSERT_EQ(m.start(), 0);
        const bool ended = waitFor(
            [&] {
                const uint32_t s = m.state();
                return s == DLE_COMPLETE || s == DLE_FAILED || s == DLE_RENAME_FAILED || s == DLE_PAUSED;
            },
            120);
        const uint32_t state = m.state();
        const DownloadErrorInfo e = error();
        m.stop();
        manager_.reset();
        size_t segmentGets = 0;
        bool fromTheStart = false;
        for (const LoggedRequest& r : server_.RequestsFor(kPath)) {
            if (r.method != "GET" || r.range == probeRange) continue;
            ++segmentGets;
            fromTheStart = fromTheStart || r.range.rfind("bytes=0-", 0) == 0;
            // A weak tag ties no range to a version.
            EXPECT_EQ(r.Header("If-Range").rfind("W/", 0), std::string::npos) << r.Header("If-Range");
        }
        ASSERT_TRUE(ended) << "the run did not end: " << segmentGets << " GETs of segments";
        // The intermittent bound, once per connection and a few in flight, generously.
        EXPECT_LE(segmentGets, 4 * RetryCounter::kIntermittentLimit);
        EXPECT_TRUE(state == DLE_PAUSED || state == DLE_FAILED) << state;
        EXPECT_NE(e.message.find("partial content"), std::string::npos) << e.message;
        EXPECT_FALSE(fs::exists(target()));
        // A pair under a weak tag is not shown to be the run's version: its bytes are asked for again.
        if (c.storedETag != nullptr && std::string(c.storedETag) == weak) EXPECT_TRUE(fromTheStart) << "the pair under the weak tag was continued";
    }
}

struct LinkedPartialCase {
    const char* name;
    bool pair;       // a stopped run left a pair; the link replaces its partial
    bool besidePair; // the pair is kept (weak tag answered) and the link is at the name the run writes beside it
    bool oneStream;  // the caller asks for one stream
};

// A second name of another file at the name of the partial file the run would write: the run never
// writes, cuts or removes it, and every run says which file it refuses and why.
TEST_F(UnprovenChange, APartialFileWithMoreThanOneLinkIsRefusedWithItsReason) {
    const LinkedPartialCase cases[] = {
        {"a second name at the partial's name", false, false, false},
        {"a second name at the partial's name, one stream", false, false, true},
        {"a second name in place of a stopped run's partial", true, false, false},
        {"a second name where the run writes beside a kept pair", true, true, false},
    };
    const std::string precious = "another file's bytes";
    for (const LinkedPartialCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out());
        if (c.pair) {
            stoppedRun();
            ASSERT_FALSE(HasFatalFailure());
        }
        fs::create_directories(out());
        const std::string other = dir_.Path() + "/other.bin";
        fs::remove(other);
        testing::writeWholeFile(other, precious);
        const std::string linked = c.besidePair ? partial() + ".next" : partial();
        if (!c.besidePair) fs::remove(linked);
        ASSERT_EQ(::link(other.c_str(), linked.c_str()), 0);
        const std::string& content = content_;
        server_.Route(kPath, [&c, &content](const LoggedRequest& r) {
            FileOptions options;
            options.etag = c.besidePair ? "W/\"e1\"" : kETag;
            return FileAnswer(content, r, options);
        });
        // The refusal is the same for every later run.
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE(run);
            auto& m = make();
            DownloadInput in = input();
            in.preference.isSingleStreamFileDownload = c.oneStream ? 1 : 0;
            ASSERT_EQ(m.init(in), 0);
            if (m.start() == 0) {
                ASSERT_TRUE(finished());
            }
            EXPECT_NE(m.state(), static_cast<uint32_t>(DLE_COMPLETE));
            const DownloadErrorInfo e = error();
            m.stop();
            manager_.reset();
            EXPECT_EQ(e.errorType, ERROR_FILE_HANDLING);
            EXPECT_EQ(e.isRetryable, 0);
            EXPECT_NE(e.message.find("The partial file " + linked + " has more than one link: it is left as it is"),
                      std::string::npos)
                << e.message;
            EXPECT_FALSE(fs::exists(target()));
            EXPECT_EQ(readWholeFile(other), precious);
            EXPECT_EQ(fs::hard_link_count(other), 2u);
            EXPECT_TRUE(fs::equivalent(other, linked));
        }
    }
}

}  // namespace
}  // namespace gde

// A size request (HEAD) that a redirect led to another URL names that URL's validators, not the
// file's: the run's version is taken from the first answer of the URL the file's GETs go to, every
// ranged GET and the resume file are tied to it, and no request carries another URL's validator. The
// server honours If-Range as RFC 9110 says: a validator that is not the file's gets the whole file. A
// fatal error mid-run asks the file's URL for its version again, and only an answer of the URL that
// named the run's version may show a change.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "download/engine/EngineLog.h"
#include "download/engine/FileDownloadManager.h"
#include "download/engine/HttpCommunicatorFactory.h"
#include "download/engine/ResumeFileFormat.h"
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
constexpr int kWaitSeconds = 30;
constexpr const char* kFile = "/rh.bin";      // the URL the run is given
constexpr const char* kOther = "/other.bin";  // another file of the same length
constexpr const char* kMirror = "/mirror/rh.bin";  // the file's bytes at another URL

// A URL's validators; empty: none sent.
struct Validators {
    std::string etag;
    std::string date;
};

const Validators kFileVersion{"\"v1\"", "Tue, 01 Dec 2026 10:00:00 GMT"};
const Validators kMirrorVersion{"\"m1\"", "Wed, 02 Dec 2026 10:00:00 GMT"};
const Validators kChangedVersion{"\"v2\"", "Fri, 04 Dec 2026 10:00:00 GMT"};

// A file server that evaluates If-Range as RFC 9110 (13.1.5) says: an entity tag matches only when
// both it and the file's ETag are strong and equal, a date only when it is the file's Last-Modified;
// a range whose If-Range does not match gets the whole file (200).
Answer rfcFileAnswer(const std::string& content, const Validators& version, const LoggedRequest& r) {
    FileOptions options;
    options.etag = version.etag;
    options.lastModified = version.date;
    options.honourIfRange = false;
    if (!r.range.empty() && r.HasHeader("If-Range")) {
        const std::string condition = r.Header("If-Range");
        const bool tag = !condition.empty() && (condition[0] == '"' || condition.rfind("W/", 0) == 0);
        const bool matches = tag ? isStrongETag(condition) && isStrongETag(version.etag) && condition == version.etag
                                 : !version.date.empty() && condition == version.date;
        if (!matches) options.honourRanges = false;
    }
    return FileAnswer(content, r, options);
}

struct RedirectCase {
    const char* name;
    const char* headTo;  // where HEADs of the file's URL are sent on (302); nullptr: answered there
    const char* getTo;   // where its GETs are sent on; nullptr: answered there
    Validators other;    // the validators of the other file (kOther)
    long long otherBytes = -1;  // the other file's length; -1: the file's
};

void PrintTo(const RedirectCase& c, std::ostream* os) {
    *os << c.name;
}

// The file's routes and a run of the engine against them.
class RedirectServer : public ::testing::Test {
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
        in.serverfullpath = server_.Url(kFile);
        in.targetDirectory = out();
        in.preference.segmentSize = kSegment;
        in.preference.connectionCount = 2;
        in.adaptiveThreadActivation = 0;
        return in;
    }

    std::string out() const { return dir_.Path() + "/out"; }
    std::string target() const { return out() + "/rh.bin"; }
    std::string partial() const { return target() + ".okmdownload"; }
    std::string resume() const { return partial() + ".okmd"; }
    // The byte-range probe: the file's last two bytes, or its first two when the size request was
    // answered elsewhere (the length it names is another URL's).
    std::string probe() const {
        if (headRedirected_) return "bytes=0-1";
        return "bytes=" + std::to_string(content_.size() - 2) + "-" + std::to_string(content_.size() - 1);
    }

    bool ended() const {
        const uint32_t s = manager_->state();
        return s == DLE_COMPLETE || s == DLE_FAILED || s == DLE_RENAME_FAILED || s == DLE_PAUSED;
    }

    std::string failure() const {
        DownloadErrorInfo info;
        manager_->getErrorInfo(info);
        return "state " + std::to_string(manager_->state()) + ", error " + std::to_string(info.errorType) + " " +
               info.message;
    }

    // Routes of the case. The URL that answers the GETs sends its bytes of ranges beyond segment 8 cut
    // short while cut_ is set (an interrupted run), and with gone_ answers 404 to the ranges from
    // segment 8 on (a fatal error mid-run); once it did, with headChanges_, HEADs answered by the file's
    // routes name version "v2". With probeBare_ its probe names no validator; after changeAfter_ ranged
    // GETs besides the probe it serves the other file's bytes as version "v2".
    void route(const RedirectCase& c) {
        headRedirected_ = c.headTo != nullptr;
        if (c.otherBytes >= 0) otherContent_ = testing::patternBytes(static_cast<size_t>(c.otherBytes), 7);
        const std::string& content = content_;
        const std::string& otherContent = otherContent_;
        const std::atomic<bool>& cut = cut_;
        const auto file = [&content, &otherContent, &cut, this](const Validators& version, const LoggedRequest& r) {
            // The probe, of the file's first two bytes or its last two, is never tied.
            const std::string tail =
                "bytes=" + std::to_string(content.size() - 2) + "-" + std::to_string(content.size() - 1);
            const bool probing = (r.range == "bytes=0-1" || r.range == tail) && !r.HasHeader("If-Range");
            uint64_t first = 0, last = 0;
            const bool ranged = std::sscanf(r.range.c_str(), "bytes=%lu-%lu", &first, &last) == 2;
            if (gone_ && r.method == "GET" && !probing && ranged && first >= 8 * kSegment) {
                goneServed_ = true;
                return Answer::Status(404);
            }
            const bool changed = (changeAfter_ >= 0 && !probing && !r.range.empty() && ranged_++ >= changeAfter_) ||
                                 (headChanges_ && goneServed_.load() && r.method == "HEAD");
            Answer a = changed ? rfcFileAnswer(otherContent, changedVersion_, r) : rfcFileAnswer(content, version, r);
            if (probing && probeBare_) {
                std::erase_if(a.headers, [this](const auto& field) {
                    return (field.first == "ETag" || field.first == "Last-Modified") && field.first != probeKeeps_;
                });
            }
            if (cut.load() && a.status == 206 && r.range != probe() && ranged && last >= 8 * kSegment) {
                a.sendBytes = first >= 8 * kSegment ? 0 : 8 * kSegment - first;
                a.ending = Answer::Ending::Close;
            }
            return a;
        };
        const std::string headTo = c.headTo != nullptr ? server_.Url(c.headTo) : std::string();
        const std::string getTo = c.getTo != nullptr ? server_.Url(c.getTo) : std::string();
        server_.Route(kFile, [file, headTo, getTo](const LoggedRequest& r) {
            const std::string& to = r.method == "HEAD" ? headTo : getTo;
            if (!to.empty()) return Answer::Status(302).With("Location", to);
            return file(kFileVersion, r);
        });
        server_.Route(kMirror, [file](const LoggedRequest& r) { return file(kMirrorVersion, r); });
        const Validators other = c.other;
        server_.Route(kOther, [&otherContent, other](const LoggedRequest& r) {
            return rfcFileAnswer(otherContent, other, r);
        });
    }

    // Segments the resume file marks full, and its ETag.
    size_t fullSegments(std::string* etag = nullptr) const {
        ResumeImage image;
        std::string reason;
        if (!readResumeImage(readWholeFile(resume()), image, reason)) return 0;
        if (etag != nullptr) *etag = image.headers[kResumeKeyETag];
        size_t full = 0;
        for (uint64_t saved : image.slots)
            full += saved == kSegment ? 1 : 0;
        return full;
    }

    const std::string content_ = testing::patternBytes(24 * kSegment + 5);
    std::string otherContent_ = testing::patternBytes(24 * kSegment + 5, 7);
    std::atomic<bool> cut_{false};
    bool gone_ = false;
    bool headChanges_ = false;
    std::atomic<bool> goneServed_{false};
    bool headRedirected_ = false;
    bool probeBare_ = false;
    std::string probeKeeps_;  // the one validator a bare probe still names, if any
    Validators changedVersion_ = kChangedVersion;
    int changeAfter_ = -1;
    std::atomic<int> ranged_{0};
    lumaris::testing::ProfileScope profile_{lumaris::testing::HttpProfileKeys()};
    lumaris::testing::TempDir dir_;
    FixtureServer server_;
    RecordingIntercept written_;
    std::unique_ptr<FileDownloadManager> manager_;
};

class RedirectedSizeRequest : public RedirectServer, public ::testing::WithParamInterface<RedirectCase> {};

const RedirectCase kCases[] = {
    {"nothing redirected", nullptr, nullptr, {"\"o1\"", "Thu, 03 Dec 2026 10:00:00 GMT"}},
    {"HEAD alone redirected to another ETag", kOther, nullptr, {"\"o1\"", "Thu, 03 Dec 2026 10:00:00 GMT"}},
    {"HEAD alone redirected to the same ETag and another date", kOther, nullptr,
     {kFileVersion.etag, "Thu, 03 Dec 2026 10:00:00 GMT"}},
    {"HEAD alone redirected to a target with no ETag, a date of its own", kOther, nullptr,
     {"", "Thu, 03 Dec 2026 10:00:00 GMT"}},
    {"HEAD alone redirected to a target with neither ETag nor date", kOther, nullptr, {"", ""}},
    {"HEAD and GET redirected to the same URL", kMirror, kMirror, {"", ""}},
    {"HEAD and GET redirected to different URLs", kOther, kMirror, {"\"o1\"", "Thu, 03 Dec 2026 10:00:00 GMT"}},
    {"GET alone redirected to a URL of another ETag", nullptr, kMirror, {"\"o1\"", "Thu, 03 Dec 2026 10:00:00 GMT"}},
    {"HEAD alone redirected to a longer file", kOther, nullptr, {"\"o1\"", ""}, 30 * kSegment + 9},
    {"HEAD alone redirected to a shorter file", kOther, nullptr, {"\"o1\"", ""}, 10 * kSegment + 3},
    {"HEAD alone redirected to an empty file", kOther, nullptr, {"\"o1\"", ""}, 0},
    {"HEAD alone redirected to a file of one byte", kOther, nullptr, {"", ""}, 1},
};

// Every shape of redirect, each an interrupted run and the run that resumes it: both complete with
// the file's bytes, the second continuing the first's partial; every ranged GET is tied to the
// validator of the URL that answers the GETs, the resume file keeps that URL's version, and no
// request carries a validator of another URL.
TEST_P(RedirectedSizeRequest, TheRunsVersionIsTheOneOfTheUrlTheGetsGoTo) {
    const RedirectCase& c = GetParam();
    route(c);
    const Validators& answerer = c.getTo != nullptr ? kMirrorVersion : kFileVersion;

    // An interrupted run: stopped with at least 4 segments saved.
    cut_ = true;
    const size_t before = written_.callsOf(NOTIFY_SEGMENT_WRITTEN).size();
    {
        auto& m = make();
        ASSERT_EQ(m.init(input()), 0);
        ASSERT_EQ(m.start(), 0);
        const bool saved = waitFor(
            [&] { return written_.callsOf(NOTIFY_SEGMENT_WRITTEN).size() >= before + 4 || ended(); },
            kWaitSeconds);
        EXPECT_TRUE(saved) << "waited " << kWaitSeconds << " s for 4 segments written";
        EXPECT_FALSE(ended()) << "the interrupted run ended: " << failure();
        m.stop();
        manager_.reset();
    }
    std::string storedETag;
    EXPECT_GE(fullSegments(&storedETag), 4u) << "no resume file with 4 segments saved";
    EXPECT_EQ(storedETag, answerer.etag) << "the resume file keeps another URL's ETag";
    const std::string date = fs::exists(resume() + ".date") ? readWholeFile(resume() + ".date") : "";
    EXPECT_EQ(date, answerer.date + "\n") << "the resume file keeps another URL's date";

    // The run that resumes it.
    cut_ = false;
    {
        auto& m = make();
        ASSERT_EQ(m.init(input()), 0);
        ASSERT_EQ(m.start(), 0);
        EXPECT_TRUE(waitFor([&] { return ended(); }, kWaitSeconds))
            << "waited " << kWaitSeconds << " s for the resumed run to end";
        EXPECT_EQ(m.state(), static_cast<uint32_t>(DLE_COMPLETE)) << failure();
        const uint64_t fetched = m.globalData().networkBytes.load();
        EXPECT_LE(fetched, content_.size() - 4 * kSegment) << "the partial was not continued";
        m.stop();
        manager_.reset();
    }
    EXPECT_TRUE(fs::exists(target()) && readWholeFile(target()) == content_) << "not the file's bytes";
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(resume()));

    // Validators only of the URL that answers the GETs, on every ranged GET but the probe.
    size_t tied = 0;
    for (const LoggedRequest& r : server_.Requests()) {
        const bool getOfFile = r.method == "GET" && r.path != kOther;
        if (!getOfFile || r.range.empty()) {
            EXPECT_FALSE(r.HasHeader("If-Range")) << r.method << " " << r.path << " " << r.Header("If-Range");
            continue;
        }
        if (r.range == probe()) {
            EXPECT_FALSE(r.HasHeader("If-Range")) << "the probe is tied: " << r.Header("If-Range");
            continue;
        }
        EXPECT_EQ(r.Header("If-Range"), answerer.etag) << r.method << " " << r.path << " " << r.range;
        ++tied;
    }
    EXPECT_GT(tied, 0u) << "no ranged GET of the file";
}

// The size request answered elsewhere and a probe that names no validator: the first answer that names
// one names the run's version, and a file that changes after it ends the run as changed (-55); bytes
// of two versions are never put together into the file.
class ChangedAfterABareProbe : public RedirectServer {
protected:
    void expectEndedAsChanged();
};

TEST_F(ChangedAfterABareProbe, EndsTheRunAsChanged) {
    probeBare_ = true;
    changeAfter_ = 3;
    route({"HEAD alone redirected, the file changed after three answers", kOther, nullptr, {"\"o1\"", ""}});
    expectEndedAsChanged();
}

// The same when the probe names only its date and the change shows only in the ETag of later answers
// (the date, which ties the requests, stays).
TEST_F(ChangedAfterABareProbe, OfItsDateOnlyEndsTheRunAsChanged) {
    probeBare_ = true;
    probeKeeps_ = "Last-Modified";
    changedVersion_ = {"\"v2\"", kFileVersion.date};
    changeAfter_ = 3;
    route({"HEAD alone redirected, the file changed after three answers", kOther, nullptr, {"\"o1\"", ""}});
    expectEndedAsChanged();
}

void ChangedAfterABareProbe::expectEndedAsChanged() {
    DownloadInput in = input();
    in.preference.connectionCount = 4;
    auto& m = make();
    ASSERT_EQ(m.init(in), 0);
    ASSERT_EQ(m.start(), 0);
    ASSERT_TRUE(waitFor([&] { return ended(); }, kWaitSeconds))
        << "waited " << kWaitSeconds << " s for the run to end";
    DownloadErrorInfo info;
    m.getErrorInfo(info);
    EXPECT_EQ(m.state(), static_cast<uint32_t>(DLE_FAILED)) << failure();
    EXPECT_EQ(info.errorType, ERROR_BITS_SWAPPED_ON_SERVER) << failure();
    EXPECT_FALSE(fs::exists(target())) << "a file of two versions was completed";
    m.stop();
    size_t changed = 0;
    for (const LoggedRequest& r : server_.Requests())
        changed += r.method == "GET" && r.path == kFile && r.range != probe() ? 1 : 0;
    EXPECT_GT(changed, 3u) << "no GET answered by the changed file";
}

std::string caseName(const char* text) {
    std::string name;
    for (const char* p = text; *p != '\0'; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
    return name;
}

INSTANTIATE_TEST_SUITE_P(Table, RedirectedSizeRequest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RedirectCase>& info) { return caseName(info.param.name); });

// A fatal error mid-run (a 404 from the URL that answers the GETs) asks the file's URL for its
// version: only an answer of the URL that named the run's version may show a change (-55, the partial
// and resume files deleted); another URL's validators prove nothing, and the run ends with its own
// error (-4), the partial and resume files kept for the next run.
struct FatalCase {
    const char* name;
    const char* headTo;  // as in RedirectCase
    const char* getTo;
    bool headChanges;  // after the 404 the file's HEAD answers name "v2"
    int32_t error;
};

void PrintTo(const FatalCase& c, std::ostream* os) {
    *os << c.name;
}

class FatalErrorMidRun : public RedirectServer, public ::testing::WithParamInterface<FatalCase> {};

const FatalCase kFatalCases[] = {
    {"GETs alone redirected to a mirror of its own tag", nullptr, kMirror, false, ERROR_HTTP_INVALID_URL},
    {"GETs alone redirected, the origin's HEAD names another version", nullptr, kMirror, true,
     ERROR_HTTP_INVALID_URL},
    {"nothing redirected", nullptr, nullptr, false, ERROR_HTTP_INVALID_URL},
    {"nothing redirected, the file changed", nullptr, nullptr, true, ERROR_BITS_SWAPPED_ON_SERVER},
    {"HEAD and GETs redirected to one mirror, the file changed", kMirror, kMirror, true,
     ERROR_BITS_SWAPPED_ON_SERVER},
};

TEST_P(FatalErrorMidRun, OnlyTheUrlThatNamedTheVersionShowsAChange) {
    const FatalCase& c = GetParam();
    gone_ = true;
    cut_ = true;
    headChanges_ = c.headChanges;
    route({c.name, c.headTo, c.getTo, {"\"o1\"", ""}});
    auto& m = make();
    ASSERT_EQ(m.init(input()), 0);
    ASSERT_EQ(m.start(), 0);
    ASSERT_TRUE(waitFor([&] { return ended(); }, kWaitSeconds))
        << "waited " << kWaitSeconds << " s for the run to end";
    DownloadErrorInfo info;
    m.getErrorInfo(info);
    EXPECT_EQ(m.state(), static_cast<uint32_t>(DLE_FAILED)) << failure();
    EXPECT_EQ(info.errorType, c.error) << failure();
    m.stop();
    manager_.reset();
    EXPECT_TRUE(goneServed_.load()) << "no GET was answered 404";
    EXPECT_FALSE(fs::exists(target()));
    if (c.error == ERROR_BITS_SWAPPED_ON_SERVER) {
        EXPECT_FALSE(fs::exists(partial())) << "the partial of a changed file was kept";
        EXPECT_FALSE(fs::exists(resume())) << "the resume file of a changed file was kept";
        return;
    }
    std::string storedETag;
    EXPECT_TRUE(fs::exists(partial())) << "the partial was deleted";
    EXPECT_GE(fullSegments(&storedETag), 1u) << "no resume file with a segment saved";
    EXPECT_EQ(storedETag, (c.getTo != nullptr ? kMirrorVersion : kFileVersion).etag);
}

// The same question before a paused run resumes: the origin's HEAD, of a tag of its own while a mirror
// answers the GETs, refuses no resume, and the run completes with the mirror's bytes.
TEST_F(RedirectServer, APausedRunWhoseGetsAMirrorAnswersResumes) {
    cut_ = true;
    route({"GETs alone redirected to a mirror of its own tag", nullptr, kMirror, {"\"o1\"", ""}});
    auto& m = make();
    ASSERT_EQ(m.init(input()), 0);
    ASSERT_EQ(m.start(), 0);
    EXPECT_TRUE(waitFor([&] { return written_.callsOf(NOTIFY_SEGMENT_WRITTEN).size() >= 4 || ended(); },
                        kWaitSeconds))
        << "waited " << kWaitSeconds << " s for 4 segments written";
    ASSERT_FALSE(ended()) << failure();
    ASSERT_EQ(m.pause(), 0);
    cut_ = false;
    EXPECT_EQ(m.resume(), 0) << failure();
    EXPECT_TRUE(waitFor([&] { return ended(); }, kWaitSeconds))
        << "waited " << kWaitSeconds << " s for the resumed run to end";
    EXPECT_EQ(m.state(), static_cast<uint32_t>(DLE_COMPLETE)) << failure();
    m.stop();
    manager_.reset();
    EXPECT_TRUE(fs::exists(target()) && readWholeFile(target()) == content_) << "not the file's bytes";
}

INSTANTIATE_TEST_SUITE_P(Table, FatalErrorMidRun, ::testing::ValuesIn(kFatalCases),
                         [](const ::testing::TestParamInfo<FatalCase>& info) { return caseName(info.param.name); });

}  // namespace
}  // namespace gde

// The file downloader over the engine's flat interface, against a local HTTPS file server.
#include "download/pdm/FileDownloader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "download/engine/RetryCounter.h"
#include "download/pdm/tests/PdmTestSupport.h"
#include "download/validation/ValidatorBase.h"
#include "download/validation/ValidatorFactory.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/PackageFixture.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

namespace orvex::PackageDownloadManager {
namespace {

using lumaris::testing::Answer;
using lumaris::testing::FileAnswer;
using lumaris::testing::FileOptions;
using lumaris::testing::FixtureServer;
using lumaris::testing::LoggedRequest;
using lumaris::testing::PackageFixture;
using lumaris::testing::ReadFile;
using testing::RecordingLogger;
using testing::WaitFor;
using namespace std::chrono_literals;

// Drives a FileDownloader in two ways: through real downloads from a local server, and by calling
// its notify method by hand with made-up events. A download test registers content with serve,
// calls init, setPreference, prepare and start, then polls the state until it settles and compares
// the file, the error fields and the server's request log. The notify tests read return codes,
// state and log lines directly after each call. A validator given to setValidator judges segments
// and can also fix the segment size. The count of engine library users is shared by the downloader
// objects.
constexpr uint64_t kSegment = 0x10000;
constexpr const char* kPath = "/files/pkg.bin";

// A validator whose answers the test decides, counting the questions.
class ScriptedValidator : public ValidatorBase {
public:
    ScriptedValidator() : ValidatorBase(2, "TYPE2") {}
    bool isSegmentSizeValid(uint64_t size, uint32_t index) const override {
        ++sizeChecks;
        lastSize = size;
        return sizeValid;
    }
    bool isSegmentValid(const uint8_t*, uint32_t length, uint32_t index) const override {
        ++contentChecks;
        lastLength = length;
        return contentValid;
    }
    uint32_t getSegmentSize() const override { return segmentSize; }
    // Both signature getters report failure and leave the output argument untouched, so the
    // verdict of this validator rests on the two flags below alone.
    bool getSignatureStringOfData(const uint8_t*, uint32_t, std::string&) const override { return false; }
    bool getSignatureOfData(const uint8_t*, uint32_t, std::vector<uint8_t>&) const override { return false; }

    bool sizeValid = true;
    bool contentValid = true;
    uint32_t segmentSize = 0x100000;
    // The checks are const in the base class, so what they record has to be mutable. There is no
    // lock either: the tests ask this validator only through notify calls on their own thread, and
    // use from a running download would need atomics.
    mutable int sizeChecks = 0;
    mutable int contentChecks = 0;
    mutable uint64_t lastSize = 0;
    mutable uint32_t lastLength = 0;
};

class FileDownloaderTest : public ::testing::Test {
protected:
    // Calling this again for the same path is how a test changes the file on the server in
    // mid-test. The handler captures the content and tag by value, so it depends neither on the
    // caller's string nor on content_, which the next call overwrites and which is destroyed
    // before server_.
    void serve(const std::string& content, const std::string& etag = "\"e1\"",
               std::chrono::milliseconds chunkDelay = 0ms) {
        content_ = content;
        server_.Route(kPath, [content, etag, chunkDelay](const LoggedRequest& r) {
            FileOptions options;
            options.etag = etag;
            Answer a = FileAnswer(content, r, options);
            a.chunkDelay = chunkDelay;
            // With 4096-byte chunks a segment of kSegment (65536 bytes) goes out in 16 pieces, so
            // a chunk delay leaves time to pause a download before it ends.
            a.chunkSize = 4096;
            return a;
        });
    }

    gde::DownloadPreference preference(uint64_t segment = kSegment, uint64_t connections = 4) const {
        gde::DownloadPreference p;
        p.segmentSize = segment;
        p.connectionCount = connections;
        return p;
    }

    std::string out() const { return dir_ / "out"; }

    // Counts only GET requests, so a size query by another method does not show up as a fetched
    // range. Repeated fetches of one range stay in the list, which the test of the retry limit
    // depends on.
    std::vector<std::string> getRanges() const {
        std::vector<std::string> ranges;
        for (const LoggedRequest& r : server_.RequestsFor(kPath))
            if (r.method == "GET") ranges.push_back(r.range);
        return ranges;
    }

    // Members are destroyed in reverse order, so the server goes before the folder and the profile
    // scope. Keep these two ahead of it.
    lumaris::testing::ProfileScope profile_{lumaris::testing::HttpProfileKeys()};
    lumaris::testing::TempDir dir_;
    FixtureServer server_;
    std::string content_;
};

TEST_F(FileDownloaderTest, WholeDownloadFromPrepareToClose) {
    // 328457 bytes make five full segments and a sixth of 777 bytes, so the short last segment is
    // covered as well.
    serve(PackageFixture::PatternBytes(5 * kSegment + 777));
    FileDownloader fd;
    // Before init there is nothing to close or start, and the percentage is zero although no size
    // is known to divide by.
    EXPECT_FALSE(fd.close());
    EXPECT_FALSE(fd.start());
    EXPECT_EQ(fd.getProgressPercent(), 0.0f);
    ASSERT_TRUE(fd.init(server_.Url(kPath), out(), "pkg.bin", ""));
    fd.setPreference(preference());
    // init is not enough for isInitialised: it turns true only once prepare has succeeded, and
    // close turns it off again.
    EXPECT_FALSE(fd.isInitialised());
    ASSERT_TRUE(fd.prepare());
    EXPECT_EQ(fd.getState(), FD_READY);
    EXPECT_TRUE(fd.isInitialised());
    EXPECT_EQ(fd.getTotalSize(), content_.size());
    EXPECT_TRUE(fd.isRangeSupported());
    ASSERT_TRUE(fd.start());
    ASSERT_TRUE(WaitFor([&] { return fd.getState() == FD_COMPLETE; }));
    EXPECT_EQ(fd.getProgressPercent(), 100.0f);
    EXPECT_TRUE(ReadFile(out() + "/pkg.bin") == content_);
    // The first close resets state, size and byte count and reports true; the second finds nothing
    // open and reports false.
    EXPECT_TRUE(fd.close());
    EXPECT_EQ(fd.getState(), FD_IDLE);
    EXPECT_FALSE(fd.isInitialised());
    EXPECT_EQ(fd.getTotalSize(), 0u);
    EXPECT_EQ(fd.getDownloadedBytes(), 0u);
    EXPECT_FALSE(fd.close());
}

TEST_F(FileDownloaderTest, EngineLibraryIsSharedAndClosedByTheLastUser) {
    // The count belongs to the class, not to an object, so a downloader still alive from an
    // earlier test in this process would already show here.
    ASSERT_EQ(FileDownloader::libraryUseCount(), 0u);
    ASSERT_FALSE(FileDownloader::libraryOpen());
    auto first = std::make_unique<FileDownloader>();
    auto second = std::make_unique<FileDownloader>();
    EXPECT_EQ(FileDownloader::libraryUseCount(), 0u);
    // Constructing a downloader takes no reference to the library; init does. Nothing here calls
    // prepare, so the addresses need not answer.
    ASSERT_TRUE(first->init("https://127.0.0.1:1/a", out(), "a", ""));
    EXPECT_TRUE(FileDownloader::libraryOpen());
    EXPECT_EQ(FileDownloader::libraryUseCount(), 1u);
    ASSERT_TRUE(second->init("https://127.0.0.1:1/b", out(), "b", ""));
    EXPECT_EQ(FileDownloader::libraryUseCount(), 2u);
    // A downloader that fetches several files holds one reference.
    ASSERT_TRUE(first->init("https://127.0.0.1:1/c", out(), "c", ""));
    ASSERT_TRUE(first->init("https://127.0.0.1:1/d", out(), "d", ""));
    EXPECT_EQ(FileDownloader::libraryUseCount(), 2u);
    // Two users go down to one and the library stays open; only the step from one to zero closes
    // it.
    first.reset();
    EXPECT_TRUE(FileDownloader::libraryOpen());
    EXPECT_EQ(FileDownloader::libraryUseCount(), 1u);
    second.reset();
    EXPECT_FALSE(FileDownloader::libraryOpen());
    EXPECT_EQ(FileDownloader::libraryUseCount(), 0u);
    // A downloader that never took a reference gives none back.
    { FileDownloader unused; }
    EXPECT_EQ(FileDownloader::libraryUseCount(), 0u);
}

TEST_F(FileDownloaderTest, ValidatorSegmentSizeIsTheEngineSegmentSize) {
    const uint64_t mib = 0x100000;
    // 3670016 bytes at 1 MiB per segment give three full segments and one of 524288 bytes, the
    // four ranges expected below. The preference asks for 2 MiB on purpose, which would give only
    // two ranges if the validator did not override it.
    serve(PackageFixture::PatternBytes(3 * mib + mib / 2));
    std::unique_ptr<ValidatorBase> validator =
        ValidatorFactory().createFromString(PackageFixture::ValidationDocument(content_, mib, "TYPE2"));
    ASSERT_TRUE(validator);
    FileDownloader fd;
    ASSERT_TRUE(fd.init(server_.Url(kPath), out(), "pkg.bin", ""));
    fd.setPreference(preference(2 * mib));
    EXPECT_EQ(fd.setValidator(validator.get()), nullptr);
    EXPECT_EQ(fd.getPreference().segmentSize, mib);
    // A preference given afterwards does not undo it when the validator is given again.
    fd.setPreference(preference(2 * mib));
    // Giving the validator that is already in place returns null, not the validator itself. A
    // caller that deletes whatever it gets back therefore does not delete the one still in use.
    EXPECT_EQ(fd.setValidator(validator.get()), nullptr);
    EXPECT_EQ(fd.getPreference().segmentSize, mib);
    ASSERT_TRUE(fd.prepare());
    ASSERT_TRUE(fd.start());
    ASSERT_TRUE(WaitFor([&] { return fd.getState() == FD_COMPLETE; }));
    EXPECT_TRUE(ReadFile(out() + "/pkg.bin") == content_);
    // A set, because parallel connections fetch in no fixed order and a repeated range does not
    // matter here.
    std::set<std::string> ranges;
    for (const std::string& r : getRanges())
        ranges.insert(r);
    // The last two bytes of the file, here 3670014-3670015, are asked for as a probe and not as a
    // segment, so the range is taken out before the comparison.
    const std::string probe =
        "bytes=" + std::to_string(content_.size() - 2) + "-" + std::to_string(content_.size() - 1);
    ranges.erase(probe);
    EXPECT_EQ(ranges, (std::set<std::string>{"bytes=0-1048575", "bytes=1048576-2097151",
                                             "bytes=2097152-3145727", "bytes=3145728-3670015"}));
    // Giving another validator returns the earlier one.
    ScriptedValidator other;
    EXPECT_EQ(fd.setValidator(&other), validator.get());
    // The downloader holds a plain pointer, and this validator was declared after it and so is
    // destroyed first. Clearing it here leaves no pointer to a dead object.
    EXPECT_EQ(fd.setValidator(nullptr), &other);
}

TEST_F(FileDownloaderTest, CorruptedSegmentIsFetchedAgainUntilTheLimit) {
    std::string content = PackageFixture::PatternBytes(4 * kSegment);
    // The document has to be made before the next line flips a bit, so that it describes the
    // intact content. Byte 2 * 65536 + 100 = 131172 lies in segment 2, counted from zero, which
    // spans 131072 to 196607.
    const std::string document = PackageFixture::ValidationDocument(content, kSegment, "TYPE2");
    content[2 * kSegment + 100] ^= 0x01;
    serve(content);
    std::unique_ptr<ValidatorBase> validator = ValidatorFactory().createFromString(document);
    ASSERT_TRUE(validator);
    RecordingLogger log;
    FileDownloader fd;
    ASSERT_TRUE(fd.init(server_.Url(kPath), out(), "pkg.bin", ""));
    fd.setPreference(preference(kSegment, 2));
    fd.setValidator(validator.get());
    ASSERT_TRUE(fd.prepare());
    ASSERT_TRUE(fd.start());
    ASSERT_TRUE(WaitFor([&] { return fd.getState() == FD_RETRYABLE_ERROR; }, 120s));
    EXPECT_EQ(fd.getErrorType(), gde::ERROR_DOWNLOAD_FILE_INVALID);
    EXPECT_EQ(fd.getExtendedErrorCode(), gde::kSegmentContentMismatchCode);
    EXPECT_TRUE(fd.isRetryable());
    // Counts fetches of the damaged segment alone, matching its exact range. It reads the server's
    // log anew at each call, so the two calls below can be compared.
    auto fetches = [&] {
        size_t n = 0;
        for (const std::string& r : getRanges())
            if (r == "bytes=131072-196607") ++n;
        return n;
    };
    // The download job fetches a rejected segment again at once, while the engine counts the failures
    // in batches twice a second: it gives up when the limit's failure of the segment is counted, so
    // the segment is fetched at least that often, and then no more.
    const size_t atError = fetches();
    EXPECT_GE(atError, static_cast<size_t>(gde::RetryCounter::kSegmentValidationLimit));
    std::this_thread::sleep_for(1s);
    // One more fetch is allowed because a request may already have been on its way when the error
    // state was read.
    EXPECT_LE(fetches(), atError + 1);
    EXPECT_TRUE(log.Has("ERROR", "Segment 2 of size 65536 is Invalid"));
    EXPECT_TRUE(log.HasPart(
        "WARN", "A user retryable error has occured while downloading the file. errotType = -60"));
    EXPECT_TRUE(fd.close());
}

TEST_F(FileDownloaderTest, NonHttpsUrlsAreRefusedWithoutARequest) {
    serve(PackageFixture::PatternBytes(1000));
    struct Case {
        std::string url;
        std::string probe;
        bool accepted;
    };
    const std::string https = server_.Url(kPath);
    std::string upper = https;
    upper.replace(0, 5, "HTTPS");
    // The rows cover other schemes, an https URL without a host, an empty URL, a plain http probe
    // beside a good main URL, and an upper-case scheme, which is refused too. Only the last row,
    // with https for both, may reach the server.
    const Case cases[] = {
        {"http://127.0.0.1:" + std::to_string(server_.Port()) + kPath, "", false},
        {"ftp://127.0.0.1/pkg.bin", "", false},
        {"file:///etc/hostname", "", false},
        {"https://", "", false},
        {"", "", false},
        {https, "http://127.0.0.1:1/probe", false},
        {upper, "", false},
        {https, https, true},
    };
    for (const Case& c : cases) {
        // The request log is cleared and a new logger made for each case, so a request or message
        // from one row cannot satisfy the checks of the next.
        server_.ClearLog();
        RecordingLogger log;
        FileDownloader fd;
        // init accepts even the empty URL; the refusal comes from prepare. A caller that checks
        // only the result of init would not notice a bad scheme.
        ASSERT_TRUE(fd.init(c.url, out(), "pkg.bin", c.probe));
        fd.setPreference(preference());
        EXPECT_EQ(fd.prepare(), c.accepted) << c.url << " " << c.probe;
        if (c.accepted) {
            EXPECT_GT(server_.RequestCount(), 0u);
            continue;
        }
        EXPECT_EQ(server_.RequestCount(), 0u) << c.url;
        EXPECT_EQ(fd.getErrorType(), gde::ERROR_HTTP_INVALID_URL);
        EXPECT_EQ(fd.getExtendedErrorCode(), 0u);
        EXPECT_FALSE(fd.isRetryable());
        EXPECT_EQ(fd.getState(), FD_IDLE);
        EXPECT_TRUE(log.HasPart("ERROR", "only https URLs are allowed"));
    }
}

TEST_F(FileDownloaderTest, RedirectToPlainHttpIsRefused) {
    // A second server that speaks plain HTTP and does have the file: if the redirect were
    // followed, the request would be counted there. The first server must see a request and this
    // one none, which shows that the target is checked before it is contacted.
    FixtureServer plain(FixtureServer::Scheme::Http);
    plain.ServeFile(kPath, PackageFixture::PatternBytes(1000));
    server_.Route(
        kPath, [&](const LoggedRequest&) { return Answer::Status(302).With("Location", plain.Url(kPath)); });
    FileDownloader fd;
    ASSERT_TRUE(fd.init(server_.Url(kPath), out(), "pkg.bin", ""));
    fd.setPreference(preference());
    EXPECT_FALSE(fd.prepare());
    EXPECT_EQ(fd.getErrorType(), gde::ERROR_HTTP_INVALID_URL);
    EXPECT_FALSE(fd.isRetryable());
    EXPECT_GT(server_.RequestCount(), 0u);
    EXPECT_EQ(plain.RequestCount(), 0u);
}

TEST_F(FileDownloaderTest, MissingFileFailsPreparationAsInvalidUrl) {
    server_.Route(kPath, [](const LoggedRequest&) { return Answer::Status(404); });
    FileDownloader fd;
    ASSERT_TRUE(fd.init(server_.Url(kPath), out(), "pkg.bin", ""));
    fd.setPreference(preference());
    EXPECT_FALSE(fd.prepare());
    EXPECT_EQ(fd.getErrorType(), gde::ERROR_HTTP_INVALID_URL);
    // The error type is the same as for a refused scheme. The extended code tells them apart: the
    // HTTP status here, zero when no request was made.
    EXPECT_EQ(fd.getExtendedErrorCode(), 404u);
    EXPECT_FALSE(fd.isRetryable());
    // A failed preparation keeps the state it reached; a later one continues from there.
    EXPECT_EQ(fd.getState(), FD_INITIALISED);
    EXPECT_FALSE(fd.isInitialised());
    // The same object prepares again without another init, and the size it then reports comes from
    // the new answer.
    serve(PackageFixture::PatternBytes(3000));
    EXPECT_TRUE(fd.prepare());
    EXPECT_EQ(fd.getTotalSize(), 3000u);
}

TEST_F(FileDownloaderTest, SingleStreamAsksNoSizeAndUsesTheSetSize) {
    serve(PackageFixture::PatternBytes(70000));
    FileDownloader fd;
    ASSERT_TRUE(fd.init(server_.Url(kPath), out(), "pkg.bin", ""));
    gde::DownloadPreference p = preference();
    p.isSingleStreamFileDownload = 1;
    fd.setPreference(p);
    // Twice the real length, so the checks can tell the set size from the served one: 70000 of
    // 140000 bytes gives 50 percent although the download is complete. Completion therefore does
    // not depend on the percentage reaching 100.
    fd.setTotalSize(140000);
    ASSERT_TRUE(fd.prepare());
    EXPECT_EQ(server_.RequestCount(), 0u);
    EXPECT_EQ(fd.getTotalSize(), 140000u);
    ASSERT_TRUE(fd.start());
    ASSERT_TRUE(WaitFor([&] { return fd.getState() == FD_COMPLETE; }));
    for (const LoggedRequest& r : server_.RequestsFor(kPath))
        EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(fd.getDownloadedBytes(), 70000u);
    EXPECT_FLOAT_EQ(fd.getProgressPercent(), 50.0f);
    EXPECT_TRUE(ReadFile(out() + "/pkg.bin") == content_);
}

TEST_F(FileDownloaderTest, ResumeAfterAChangedFileEndsByTheRecordedFlag) {
    serve(PackageFixture::PatternBytes(16 * kSegment), "\"e1\"", 20ms);
    FileDownloader fd;
    ASSERT_TRUE(fd.init(server_.Url(kPath), out(), "pkg.bin", ""));
    fd.setPreference(preference(kSegment, 2));
    EXPECT_FALSE(fd.resume());
    ASSERT_TRUE(fd.prepare());
    ASSERT_TRUE(fd.start());
    // Pausing only after some bytes have arrived makes sure that there is a partial download to
    // resume.
    ASSERT_TRUE(WaitFor([&] { return fd.getDownloadedBytes() > 0; }));
    ASSERT_TRUE(fd.pause());
    EXPECT_EQ(fd.getState(), FD_PAUSED);
    // The bytes stay the same and only the entity tag changes from e1 to e2, so the refusal to
    // resume rests on the tag, not on the content.
    serve(content_, "\"e2\"", 20ms);
    EXPECT_FALSE(fd.resume());
    EXPECT_EQ(fd.getErrorType(), gde::ERROR_BITS_SWAPPED_ON_SERVER);
    EXPECT_FALSE(fd.isRetryable());
    EXPECT_EQ(fd.getState(), FD_FATAL_ERROR);
    EXPECT_TRUE(fd.close());
}

TEST_F(FileDownloaderTest, PauseAndResumeContinueTheDownload) {
    serve(PackageFixture::PatternBytes(16 * kSegment), "\"e1\"", 5ms);
    FileDownloader fd;
    EXPECT_FALSE(fd.pause());
    ASSERT_TRUE(fd.init(server_.Url(kPath), out(), "pkg.bin", ""));
    fd.setPreference(preference(kSegment, 2));
    ASSERT_TRUE(fd.prepare());
    ASSERT_TRUE(fd.start());
    ASSERT_TRUE(WaitFor([&] { return fd.getDownloadedBytes() > 0; }));
    ASSERT_TRUE(fd.pause());
    EXPECT_EQ(fd.getState(), FD_PAUSED);
    // Credentials can be set while the download is paused, and the preference shows them before it
    // is resumed.
    fd.setProxyCredentials("user", "secret");
    EXPECT_EQ(fd.getPreference().proxyUserName, "user");
    ASSERT_TRUE(fd.resume());
    EXPECT_EQ(fd.getState(), FD_DOWNLOADING);
    ASSERT_TRUE(WaitFor([&] { return fd.getState() == FD_COMPLETE; }));
    EXPECT_TRUE(ReadFile(out() + "/pkg.bin") == content_);
}

TEST(FileDownloaderNotify, EdgeCases) {
    RecordingLogger log;
    FileDownloader fd;
    ScriptedValidator validator;
    uint8_t bytes[16] = {};
    // The record names 16 bytes and index 1; the index is what the log lines below print as the
    // segment number.
    gde::SegmentRecord segment{16, 1, bytes};

    // No data, no size, unknown kinds.
    EXPECT_EQ(fd.notify(gde::NOTIFY_SEGMENT_DOWNLOADED, nullptr, 16), -7);
    EXPECT_EQ(fd.notify(gde::NOTIFY_PROGRESS, &segment, 0), -7);
    for (uint32_t kind : {1u, 4u, 6u, 9u, 10u, 11u, 12u})
        EXPECT_EQ(fd.notify(kind, &segment, sizeof segment), 0) << kind;
    // Segment checks without a validator pass, an empty file's empty segment too.
    EXPECT_EQ(fd.notify(gde::NOTIFY_SEGMENT_DOWNLOADED, &segment, 16), 0);
    // A zero size is refused for progress above but not for a downloaded segment, since an empty
    // file has one segment of no bytes.
    EXPECT_EQ(fd.notify(gde::NOTIFY_SEGMENT_DOWNLOADED, &segment, 0), 0);

    // With one, an empty segment is the validator's to judge, as any other.
    fd.setValidator(&validator);
    EXPECT_EQ(fd.notify(gde::NOTIFY_SEGMENT_DOWNLOADED, &segment, 0), 0);
    EXPECT_EQ(validator.sizeChecks, 1);
    EXPECT_EQ(validator.lastSize, 0u);
    EXPECT_EQ(fd.notify(gde::NOTIFY_SEGMENT_DOWNLOADED, &segment, 16), 0);
    EXPECT_EQ(validator.sizeChecks, 2);
    EXPECT_EQ(validator.lastSize, 16u);
    // Both calls reached the content check, so the empty segment was not waved through after its
    // size was accepted.
    EXPECT_EQ(validator.contentChecks, 2);
    validator.contentValid = false;
    EXPECT_EQ(fd.notify(gde::NOTIFY_SEGMENT_DOWNLOADED, &segment, 16), -5);
    EXPECT_TRUE(log.Has("ERROR", "Segment 1 of size 16 is Invalid"));
    validator.sizeValid = false;
    // The size is checked first and a failure ends the matter: contentChecks stays at 3. The
    // judged size is the argument 12, not the 16 in the record.
    EXPECT_EQ(fd.notify(gde::NOTIFY_SEGMENT_DOWNLOADED, &segment, 12), gde::kInterceptSizeMismatch);
    EXPECT_TRUE(log.Has("ERROR", "Segment 1 of size 12 does not match requiredSize"));
    EXPECT_EQ(validator.contentChecks, 3);
    for (const testing::LogLine& line : log.Lines()) {
        if (line.level == "ERROR" || line.level == "WARN") {
            EXPECT_EQ(line.function, "PDMWorkflowManager");
        }
    }

    // Written segments without an extract manager.
    EXPECT_EQ(fd.notify(gde::NOTIFY_SEGMENT_WRITTEN, &segment, sizeof segment), 0);

    // Progress: running keeps the state, complete completes.
    gde::ProgressPayload progress{500, 0, gde::kStatusRunning};
    EXPECT_EQ(fd.notify(gde::NOTIFY_PROGRESS, &progress, sizeof progress), 0);
    EXPECT_EQ(fd.getDownloadedBytes(), 500u);
    // Bytes are recorded whatever the state is; a running report does not move an idle downloader
    // to downloading.
    EXPECT_EQ(fd.getState(), FD_IDLE);
    progress = {900, 0, gde::kStatusComplete};
    EXPECT_EQ(fd.notify(gde::NOTIFY_PROGRESS, &progress, sizeof progress), 0);
    EXPECT_EQ(fd.getDownloadedBytes(), 900u);
    EXPECT_EQ(fd.getState(), FD_COMPLETE);

    // Errors by their retryable flag.
    gde::DownloadErrorInfo error;
    error.errorType = gde::ERROR_PROXY_AUTHENTICATION_REQUIRED;
    error.extendedErrorCode = 407;
    error.isRetryable = 1;
    EXPECT_EQ(fd.notify(gde::NOTIFY_ERROR, &error, sizeof error), 0);
    EXPECT_EQ(fd.getState(), FD_RETRYABLE_ERROR);
    EXPECT_EQ(fd.getErrorType(), -8);
    EXPECT_EQ(fd.getExtendedErrorCode(), 407u);
    EXPECT_TRUE(fd.isRetryable());
    EXPECT_TRUE(log.Has("WARN",
                        "A user retryable error has occured while downloading the file. errotType = -8 "
                        "extendedErrorCode = 407"));
    error.errorType = gde::ERROR_HTTP_INVALID_URL;
    error.extendedErrorCode = 404;
    error.isRetryable = 0;
    EXPECT_EQ(fd.notify(gde::NOTIFY_ERROR, &error, sizeof error), 0);
    EXPECT_EQ(fd.getState(), FD_FATAL_ERROR);
    EXPECT_FALSE(fd.isRetryable());
    EXPECT_TRUE(log.Has("ERROR", "Fatal error has occured. errotType = -4 extendedErrorCode = 404"));

    // The percentage needs a prepared download and a size.
    fd.setTotalSize(100);
    // 900 bytes are recorded against a size of 100, yet the result is zero, because this
    // downloader was never prepared.
    EXPECT_EQ(fd.getProgressPercent(), 0.0f);
}

TEST(FileDownloaderNotify, PercentIsCutAtOneHundred) {
    lumaris::testing::ProfileScope profile{lumaris::testing::HttpProfileKeys()};
    lumaris::testing::TempDir dir;
    FileDownloader fd;
    ASSERT_TRUE(fd.init("https://127.0.0.1:1/pkg.bin", dir.Path(), "pkg.bin", ""));
    gde::DownloadPreference p;
    p.isSingleStreamFileDownload = 1;
    fd.setPreference(p);
    ASSERT_TRUE(fd.prepare());  // single stream: no request
    fd.setTotalSize(200);
    gde::ProgressPayload progress{50, 0, gde::kStatusRunning};
    fd.notify(gde::NOTIFY_PROGRESS, &progress, sizeof progress);
    EXPECT_FLOAT_EQ(fd.getProgressPercent(), 25.0f);
    // 500 of 200 bytes would be 250 percent. A set size can be smaller than what arrives, so the
    // result is held at 100.
    progress.downloadedBytes = 500;
    fd.notify(gde::NOTIFY_PROGRESS, &progress, sizeof progress);
    EXPECT_FLOAT_EQ(fd.getProgressPercent(), 100.0f);
}

}  // namespace
}  // namespace orvex::PackageDownloadManager

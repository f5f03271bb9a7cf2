/*
 * Checks how a download is prepared before its body is fetched: the requested part, the size and
 * ETag request with its retries, the files made on disk, and the choice between resuming and
 * starting again. A test builds a harness around a fake server, adjusts the server or the input,
 * runs the preparation, and then reads the engine's state, the files and often the captured log
 * lines. The resume tests prepare twice on one harness: the first run is closed with its files
 * left behind, something may be changed, and a fresh engine state then meets those files.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>

#include "download/engine/DownloadGlobalData.h"
#include "download/engine/EngineLog.h"
#include "download/engine/tests/EngineHarness.h"
#include "download/engine/tests/TestSupport.h"
#include "testing/support/ProfileScope.h"

namespace gde {
namespace {

using std::chrono::milliseconds;
using testing::EngineHarness;
using testing::EngineLogLines;
using testing::readWholeFile;
using testing::transferError;
using testing::writeWholeFile;
namespace fs = std::filesystem;

// A parse failure is recorded with the parser's reason but does not stop the test, so the caller
// then works with whatever the parser left in the image.
ResumeImage readImage(const std::string& path) {
    ResumeImage image;
    std::string reason;
    EXPECT_TRUE(readResumeImage(readWholeFile(path), image, reason)) << reason;
    return image;
}

// --- the file part ---

struct PartCase {
    const char* name;
    // Whether the fake server accepts range requests.
    bool ranges;
    uint64_t start;
    // Zero means up to the end of the file: start 100 with length 0 on 1000 bytes gives 900.
    uint64_t length;
    bool ok;
    // This and the byte count are compared for accepted parts, while the error type and message
    // are compared for refused ones. The rows fill the unused pair with zeros or an empty text.
    uint64_t base;
    uint64_t bytes;
    int32_t errorType;
    const char* message;
};

// googletest finds this overload by argument-dependent lookup and prints the case's name in
// failures instead of a dump of its bytes.
void PrintTo(const PartCase& c, std::ostream* os) {
    *os << c.name;
}

class FilePart : public ::testing::TestWithParam<PartCase> {};

TEST_P(FilePart, IsCheckedAgainstTheRemoteSize) {
    const PartCase& c = GetParam();
    EngineHarness h(testing::patternBytes(1000));
    h.server.acceptsRanges = c.ranges;
    DownloadInput in = h.input();
    in.preference.startAddress = c.start;
    in.preference.bytesToDownload = c.length;
    // Fatal on a mismatch, because the branches below read results that exist for just one of the
    // two outcomes.
    ASSERT_EQ(h.prepare(in), c.ok);
    if (c.ok) {
        EXPECT_EQ(h.data->downloadStartAddress, c.base);
        EXPECT_EQ(h.data->downloadLength, c.bytes);
        // The temporary file already has its final size after preparation, and that is the size of
        // the part, not of the remote file: 200 bytes for "middle".
        EXPECT_EQ(fs::file_size(h.data->temporaryFilePath()), c.bytes);
    } else {
        EXPECT_EQ(h.data->errorInfo().errorType, c.errorType);
        EXPECT_EQ(h.data->errorInfo().message, c.message);
        EXPECT_EQ(h.data->errorInfo().isRetryable, 1);
        // A part is refused before anything is created under the temporary name.
        EXPECT_FALSE(fs::exists(h.data->temporaryFilePath()));
    }
}

// Both texts are compared literally with the engine's message, so their wording, grammar included,
// has to stay as the engine has it.
constexpr const char* kOutside = "File Part to be downloaded doesn't falls in the range of File size";
constexpr const char* kNoRanges = "File part download is not supported by the server";

// The rows sit on the edges of a 1000-byte file. 900 + 100 ends exactly at the size and passes,
// 900 + 200 = 1100 does not, and start 1000 is already one past the last byte. In "hugeLength", 1
// + UINT64_MAX wraps to 0 in 64 bits, so a check that simply adds the two would accept it. Without
// ranges, a length of 1000 from 0 still passes since it is the whole file. The names become test
// name suffixes and must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Table, FilePart,
    ::testing::Values(
        PartCase{"whole", true, 0, 0, true, 0, 1000, 0, ""},
        PartCase{"fromStart100", true, 100, 0, true, 100, 900, 0, ""},
        PartCase{"middle", true, 100, 200, true, 100, 200, 0, ""},
        PartCase{"tailExact", true, 900, 100, true, 900, 100, 0, ""},
        PartCase{"startAtSize", true, 1000, 0, false, 0, 0, ERROR_INVALID_CONFIGURATION, kOutside},
        PartCase{"pastEnd", true, 900, 200, false, 0, 0, ERROR_INVALID_CONFIGURATION, kOutside},
        PartCase{"hugeLength", true, 1, UINT64_MAX, false, 0, 0, ERROR_INVALID_CONFIGURATION, kOutside},
        PartCase{"singleWhole", false, 0, 0, true, 0, 1000, 0, ""},
        PartCase{"singleExplicitWhole", false, 0, 1000, true, 0, 1000, 0, ""},
        PartCase{"singlePart", false, 100, 0, false, 0, 0, ERROR_HTTP_BYTE_RANGE_NOT_SUPPORTED, kNoRanges}),
    [](const ::testing::TestParamInfo<PartCase>& info) { return std::string(info.param.name); });

// --- the size and ETag request ---

TEST(RemoteSize, ServerWithoutRangesSwitchesToSingleStream) {
    EngineHarness h(testing::patternBytes(5000));
    h.server.acceptsRanges = false;
    ASSERT_TRUE(h.prepare());
    EXPECT_EQ(h.data->getPreference().singleStream, 1);
    // The switch shows up in the working preference; this flag stays 0 because the caller did not
    // ask for a single stream.
    EXPECT_EQ(h.data->singleStreamRequested, 0);
    EXPECT_EQ(h.data->remoteFileSize, 5000u);
    // Single stream keeps no resume file.
    EXPECT_FALSE(fs::exists(h.data->resumeFilePath()));
}

TEST(RemoteSize, ZeroSizeSwitchesToSingleStream) {
    EngineLogLines lines;
    // A harness built without content serves an empty file. Preparation must still succeed, since
    // a size of zero changes the mode and is not an error.
    EngineHarness h;
    ASSERT_TRUE(h.prepare());
    EXPECT_EQ(h.data->getPreference().singleStream, 1);
    EXPECT_TRUE(lines.has(kEngineTrace, "Zero file size obtained from server. Changing to single stream"));
}

TEST(RemoteSize, IntermittentErrorsAreRetried) {
    EngineLogLines lines;
    EngineHarness h(testing::patternBytes(3000));
    // Three failures and then a success: four requests, with one pause of 100 ms after each
    // failure. The 7 given here is the error code that the log line repeats.
    h.server.failHeads(transferError(ERROR_HTTP_CONNECTION_ERR, 7), 3);
    ASSERT_TRUE(h.prepare());
    EXPECT_EQ(h.server.headCount(), 4);
    EXPECT_EQ(h.data->remoteFileSize, 3000u);
    EXPECT_EQ(h.sleeps(),
              (std::vector<milliseconds>{milliseconds(100), milliseconds(100), milliseconds(100)}));
    EXPECT_EQ(lines.countOf(
                  kEngineInfo,
                  "some intermittent error while fetching remote file size. Retrying now. Error code is 7 "
                  "and error type is 8"),
              3u);
}

TEST(RemoteSize, GivesUpAfterFiveAttempts) {
    EngineLogLines lines;
    EngineHarness h(testing::patternBytes(3000));
    // Ten failures are queued, more than the five attempts, so it is the attempt limit that ends
    // the loop and not a late success.
    h.server.failHeads(transferError(ERROR_HTTP_CONNECTION_ERR, 7, "no connection"), 10);
    EXPECT_FALSE(h.prepare());
    EXPECT_EQ(h.server.headCount(), 5);
    EXPECT_TRUE(lines.has(
        kEngineInfo, "Retry Count: 5 reached for retriving file size and total time taken in seconds is 0"));
    EXPECT_TRUE(lines.has(kEngineTrace, "failed to retrieve the server file Size"));
    DownloadErrorInfo error = h.data->errorInfo();
    // The type is replaced by one that describes the whole retry loop, while the code and message
    // of the failed transfer are kept for the caller.
    EXPECT_EQ(error.errorType, ERROR_SERVER_UNRESPONSIVE);
    EXPECT_EQ(error.extendedErrorCode, 7u);
    EXPECT_EQ(error.message, "no connection");
}

TEST(RemoteSize, GivesUpOnceTheTimeRanOut) {
    EngineHarness h(testing::patternBytes(3000));
    // The pause after the first failure moves the harness clock by 130 instead of waiting. That
    // uses up the time allowed, so no second request follows although attempts are left.
    h.data->setSleeper([&](milliseconds) { h.advance(130); });
    h.server.failHeads(transferError(ERROR_HTTP_CONNECTION_ERR), 10);
    EXPECT_FALSE(h.prepare());
    EXPECT_EQ(h.server.headCount(), 1);
}

TEST(RemoteSize, FatalErrorEndsAtOnce) {
    EngineHarness h(testing::patternBytes(3000));
    // The same queue of ten failures as for the retried errors, but this type ends the loop at the
    // first one. It reaches the caller as an invalid URL that is not worth retrying.
    h.server.failHeads(transferError(ERROR_HTTP_NOT_FOUND, 404), 10);
    EXPECT_FALSE(h.prepare());
    EXPECT_EQ(h.server.headCount(), 1);
    EXPECT_EQ(h.data->errorInfo().errorType, ERROR_HTTP_INVALID_URL);
    EXPECT_EQ(h.data->errorInfo().isRetryable, 0);
}

TEST(RemoteSize, IsAskedOncePerInitialisation) {
    EngineHarness h(testing::patternBytes(3000));
    ASSERT_TRUE(h.prepare());
    // A repeated call succeeds from what the first one learned, which is why the count stays at 1.
    // Closing drops that state, so the next preparation has to ask again.
    ASSERT_TRUE(h.data->initializeFileDownload());
    EXPECT_EQ(h.server.headCount(), 1);
    h.data->close();
    EXPECT_FALSE(h.data->initializeFileDownload());  // not initialised after close
    ASSERT_TRUE(h.prepare());
    EXPECT_EQ(h.server.headCount(), 2);
}

TEST(RemoteSize, ReportsTheETag) {
    EngineHarness h(testing::patternBytes(3000));
    testing::RecordingIntercept intercept;
    h.data->addDLEIntercept(NOTIFY_ETAG, &intercept);
    // The quotes belong to the ETag's value and must survive unchanged in both the notification
    // text and the stored header.
    h.server.etag = "\"abc-1\"";
    ASSERT_TRUE(h.prepare());
    auto calls = intercept.callsOf(NOTIFY_ETAG);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, "The value of ETAG for the file is \"abc-1\"");
    EXPECT_EQ(h.data->responseHeader("ETag"), "\"abc-1\"");
}

// --- preparation of the files ---

TEST(Preparation, NotInitialised) {
    EngineLogLines lines;
    EngineHarness h(testing::patternBytes(3000));
    // Called without a preceding init, so it must refuse with a warning before it contacts the
    // server.
    EXPECT_FALSE(h.data->initializeFileDownload());
    EXPECT_TRUE(lines.has(kEngineWarn, "DownloadGlobalData::initializeFileDownload : not initialized"));
    EXPECT_EQ(h.server.headCount(), 0);
}

TEST(Preparation, InvalidInputIsRefused) {
    EngineLogLines lines;
    EngineHarness h(testing::patternBytes(3000));
    DownloadInput in = h.input();
    in.serverfullpath.clear();
    // Calls init directly, not through the harness's prepare, so that the refusal is known to come
    // from checking the input.
    EXPECT_FALSE(h.data->init(in));
    EXPECT_FALSE(h.data->isInitialised());
    EXPECT_EQ(h.data->errorInfo().errorType, ERROR_INVALID_CONFIGURATION);
    // The message, then why.
    EXPECT_EQ(h.data->errorInfo().message,
              "Input parameter structure contains invalid values as preference: no URL is given");
    EXPECT_TRUE(lines.has(kEngineWarn, "failed to init the pref of GDE"));
}

TEST(Preparation, FreshRunCreatesFolderTemporaryFileAndResumeFile) {
    EngineHarness h(testing::patternBytes(200000));
    ASSERT_TRUE(h.prepare());
    DownloadGlobalData& d = *h.data;
    EXPECT_EQ(d.getPreference().freshDownload, 1);
    EXPECT_EQ(d.createdDirectory, 1);
    EXPECT_EQ(d.createdFile, 1);
    EXPECT_EQ(d.temporaryFilePath(), h.outDir() + "/file.bin.okmdownload");
    EXPECT_EQ(d.resumeFilePath(), h.outDir() + "/file.bin.okmdownload.okmd");
    EXPECT_EQ(fs::file_size(d.temporaryFilePath()), 200000u);
    EXPECT_TRUE(d.getOutputFile().isOpen());
    EXPECT_EQ(d.downloadStatus.load(), static_cast<uint32_t>(kStatusIdle));

    // Nothing durable before the first bytes: the signature and headers wait for the first slots.
    EXPECT_EQ(readWholeFile(d.resumeFilePath()), "");
    // Flushing by hand forces out the signature and headers that would otherwise wait for the
    // first slots, so the file can be parsed here.
    ASSERT_TRUE(d.getResumeFile().flush());
    ResumeImage image = readImage(d.resumeFilePath());
    // These keys are the on-disk names, mixed case included. Changing one would make resume files
    // from earlier runs unreadable by that key.
    EXPECT_EQ(image.headers.at("ETAG"), "\"v1\"");
    EXPECT_EQ(image.headers.at("SERVER_PATH"), "http://fake.test/files/file.bin");
    EXPECT_EQ(image.headers.at("FILE_SIZE"), "200000");
    EXPECT_EQ(image.headers.at("SEGMENT_SIZE"), "65536");
    EXPECT_EQ(image.headers.at("NO_Of_BYTES_TO_DOWNLOAD"), "200000");
    EXPECT_EQ(image.headers.at("DOWNLOAD_START_ADDRESS"), "0");
    // One slot per segment, with the last one partial: 200000 / 65536 is 3, plus 1 gives 4, and
    // the fourth covers the remaining 3392 bytes. The formula fits because the size is not a
    // multiple of the segment size.
    EXPECT_EQ(image.slots.size(), 200000u / 65536u + 1);
}

// A target folder the caller holds is worked in as it is: whatever is put at its path after it was
// held is never reached, and nothing is made for it.
TEST(Preparation, AHandedTargetFolderIsTheOneWorkedIn) {
    EngineHarness h(testing::patternBytes(200000));
    fs::create_directories(h.outDir());
    // The order matters: the folder is opened first, then renamed away, and then a new one is made
    // at the old path. The handle and the path now lead to different folders, so the checks can
    // tell which one was used.
    HeldFolder held = HeldFolder::Open(h.outDir(), HeldFolder::Options{});
    ASSERT_TRUE(held.ok());
    const std::string away = h.dir.Path() + "/away";
    fs::rename(h.outDir(), away);
    fs::create_directories(h.outDir());
    DownloadInput in = h.input();
    in.heldTargetFolder = std::make_shared<const HeldFolder>(std::move(held));
    ASSERT_TRUE(h.prepare(in));
    DownloadGlobalData& d = *h.data;
    // Zero because the caller supplied the folder.
    EXPECT_EQ(d.createdDirectory, 0);
    EXPECT_EQ(d.getPreference().freshDownload, 1);
    EXPECT_EQ(fs::file_size(away + "/file.bin.okmdownload"), 200000u);
    EXPECT_TRUE(fs::is_empty(h.outDir())) << "the folder put at the path was used";
    ASSERT_TRUE(d.close());
}

// Turning the resume file off must not make preparation fail; there is just no file on disk and no
// open handle.
TEST(Preparation, WithoutKeepingResumeFileNoneIsWritten) {
    EngineHarness h(testing::patternBytes(200000));
    DownloadInput in = h.input();
    in.keepResumeFile = 0;
    ASSERT_TRUE(h.prepare(in));
    EXPECT_FALSE(fs::exists(h.data->resumeFilePath()));
    EXPECT_FALSE(h.data->getResumeFile().isOpen());
}

TEST(Preparation, SingleStreamRequestedAsksNothing) {
    EngineLogLines lines;
    EngineHarness h(testing::patternBytes(200000));
    DownloadInput in = h.input();
    in.preference.isSingleStreamFileDownload = 1;
    in.preference.extraHeaders["X-Extra"] = "1";
    ASSERT_TRUE(h.prepare(in));
    // A second initialisation is made on purpose, to show that it does not ask the server either.
    ASSERT_TRUE(h.data->initializeFileDownload());
    EXPECT_EQ(h.server.headCount(), 0);
    EXPECT_EQ(h.data->singleStreamRequested, 1);
    // With no request made, the size is unknown and stays 0, and so does the length derived from
    // it.
    EXPECT_EQ(h.data->remoteFileSize, 0u);
    EXPECT_EQ(h.data->downloadLength, 0u);
    EXPECT_FALSE(fs::exists(h.data->resumeFilePath()));
    // The lists are compared in order: the caller's own header comes first and the compression
    // header is added after it.
    EXPECT_EQ(h.data->getPreference().requestHeaders,
              (std::vector<HTTPHeader>{{"X-Extra", "1"}, {"Accept-Encoding", "gzip"}}));
    EXPECT_TRUE(
        lines.has(kEngineInfo, "Preference: Client has set the preference for single stream download"));
    EXPECT_TRUE(lines.has(kEngineInfo, "Preference: Preference is set for adding compression header"));
}

TEST(Preparation, WorkingFlagsFollowThePreference) {
    EngineHarness h(testing::patternBytes(1000));
    DownloadInput in = h.input();
    // Zero stands for "not set" and becomes 60 in the working preference, while the 90 used
    // further down is taken as it is.
    in.preference.maxRetryAfterValue = 0;
    ASSERT_TRUE(h.prepare(in));
    EXPECT_EQ(h.data->getPreference().maxRetryAfterValue, 60u);
    EXPECT_EQ(h.data->getPreference().noRetryOnSpecificHttpErrors, 0);

    EngineHarness h2(testing::patternBytes(1000));
    in = h2.input();
    in.preference.maxRetryAfterValue = 90;
    in.preference.noRetryOnSpecificHttpErrors = 1;
    ASSERT_TRUE(h2.prepare(in));
    EXPECT_EQ(h2.data->getPreference().maxRetryAfterValue, 90u);
    EXPECT_EQ(h2.data->getPreference().noRetryOnSpecificHttpErrors, 1);
}

TEST(Preparation, FolderThatCannotBeCreated) {
    EngineLogLines lines;
    EngineHarness h(testing::patternBytes(1000));
    // A regular file where a parent folder is needed makes creating "plain/sub" fail with ENOTDIR,
    // whatever rights the test runs with.
    writeWholeFile(h.dir / "plain", "x");
    DownloadInput in = h.input();
    in.targetDirectory = h.dir / "plain/sub";
    EXPECT_FALSE(h.prepare(in));
    EXPECT_EQ(h.data->errorInfo().errorType, ERROR_BAD_PATH_NAME);
    EXPECT_EQ(h.data->errorInfo().extendedErrorCode, static_cast<uint64_t>(ENOTDIR));
    // The logged path ends in a slash that the input did not have.
    EXPECT_TRUE(
        lines.has(kEngineError, "failed to create a dir - " + in.targetDirectory + "/ on local disk."));
}

TEST(Preparation, TemporaryFileThatCannotBeCreatedIsTriedThreeTimes) {
    EngineLogLines lines;
    EngineHarness h(testing::patternBytes(1000));
    // The folder must exist beforehand, since the link is placed inside it.
    fs::create_directories(h.outDir());
    // A link at the temporary name is never followed, so the file cannot be created there.
    ASSERT_EQ(::symlink((h.dir / "nowhere").c_str(), (h.outDir() + "/file.bin.okmdownload").c_str()), 0);
    EXPECT_FALSE(h.prepare());
    // Three tries have two pauses between them, the second twice as long as the first, and none
    // after the last try.
    EXPECT_EQ(h.sleeps(), (std::vector<milliseconds>{milliseconds(500), milliseconds(1000)}));
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_TRUE(
            lines.has(kEngineWarn, "Failed to create a file on local disk at " + h.outDir() +
                                       "/file.bin.okmdownload. Try count: " + std::to_string(attempt) + "."));
    }
    EXPECT_EQ(h.data->errorInfo().errorType, ERROR_FILE_HANDLING);
    // The link's target must not have come into being, which would show that the link was
    // followed.
    EXPECT_FALSE(fs::exists(h.dir / "nowhere"));
}

TEST(Preparation, ProxySettingsAreReadAgainOnRenewal) {
    Json::Value keys(Json::objectValue);
    keys["proxy"]["http"] = "http://127.0.0.1:3128";
    // The profile has to be in place before the preparation that reads the proxy settings.
    lumaris::testing::ProfileScope profile(keys);
    EngineHarness h(testing::patternBytes(1000));
    ASSERT_TRUE(h.prepare());
    std::shared_ptr<ProxyManager> manager = h.data->getProxyHolder().manager;
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->gProxyDict()->httpProxy, "http://127.0.0.1:3128");
    keys["proxy"]["http"] = "http://127.0.0.1:8080";
    profile.Update(keys);
    h.data->renewProxyManager();
    // Goes through the holder again, because the pointer copied above belongs to the time before
    // the renewal.
    EXPECT_EQ(h.data->getProxyHolder().manager->gProxyDict()->httpProxy, "http://127.0.0.1:8080");
    EXPECT_EQ(h.data->getProxyHolder().preference, &h.data->getPreference());
}

// --- the resume decision ---

// A first run that leaves its files behind, as a pause or a stop does.
void leaveFirstRun(EngineHarness& h, const DownloadInput& in) {
    // In a helper, a failed ASSERT leaves just the helper and the calling test carries on, so a
    // failure here can bring further ones after it.
    ASSERT_TRUE(h.prepare(in));
    // Records the first segment as saved without transferring anything. The value is capped by the
    // part's length: 65536 for the whole 200000 bytes, but 500 when 500 bytes were asked for.
    ASSERT_TRUE(h.data->getResumeFile().writeField(0, std::min<uint64_t>(65536, h.data->downloadLength)));
    h.data->close();
}

TEST(ResumeDecision, MatchingResumeFileIsUsed) {
    EngineHarness h(testing::patternBytes(200000));
    DownloadInput in = h.input();
    leaveFirstRun(h, in);
    // A byte the second run must keep.
    {
        FileHandler temp;
        ASSERT_TRUE(temp.open(*testing::heldFolderOf(h.outDir() + "/file.bin.okmdownload"), "file.bin.okmdownload"));
        // Offset 5 lies in the segment that the resume file lists as saved. If the second run
        // recreated the temporary file, this byte would be lost.
        ASSERT_TRUE(temp.write(5, "K", 1));
    }
    h.fresh();
    ASSERT_TRUE(h.prepare(in));
    DownloadGlobalData& d = *h.data;
    EXPECT_EQ(d.getPreference().freshDownload, 0);
    EXPECT_EQ(d.createdDirectory, 0);
    EXPECT_EQ(d.createdFile, 0);
    EXPECT_EQ(readWholeFile(d.temporaryFilePath())[5], 'K');
    // Four slots for 200000 bytes in segments of 65536, the first still holding what the first run
    // recorded.
    ASSERT_EQ(d.resumeImage().slots.size(), 4u);
    EXPECT_EQ(d.resumeImage().slots[0], 65536u);
    EXPECT_TRUE(d.getResumeFile().isOpen());
}

struct RejectCase {
    const char* name;
    // Applied between the two runs. It may alter the server or the files through the harness, or
    // the input of the second run.
    std::function<void(EngineHarness&, DownloadInput&)> change;
    int32_t level;
    // An empty line means that just the outcome is checked, and the level is then ignored.
    const char* line;
};

void PrintTo(const RejectCase& c, std::ostream* os) {
    *os << c.name;
}

class ResumeRejected : public ::testing::TestWithParam<RejectCase> {};

TEST_P(ResumeRejected, StartsFreshWithANewResumeFile) {
    const RejectCase& c = GetParam();
    EngineHarness h(testing::patternBytes(200000));
    DownloadInput in = h.input();
    leaveFirstRun(h, in);
    c.change(h, in);

    // Capturing starts after the first run, so a matching line must come from the second run's
    // decision.
    EngineLogLines lines;
    h.fresh();
    ASSERT_TRUE(h.prepare(in));
    EXPECT_EQ(h.data->getPreference().freshDownload, 1);
    if (c.line[0] != '\0') {
        EXPECT_TRUE(lines.has(c.level, c.line)) << c.line;
    }

    // The new file's headers are not yet on disk at this point, so it must be flushed before it is
    // read.
    ASSERT_TRUE(h.data->getResumeFile().flush());
    ResumeImage image = readImage(h.data->resumeFilePath());
    // Compared with the preference now in force, so the "segmentSize" row expects 131072 here and
    // not the first run's 65536.
    EXPECT_EQ(image.headers.at("SEGMENT_SIZE"),
              std::to_string(h.data->getPreference().preference.segmentSize));
    EXPECT_EQ(image.headers.at("ETAG"), h.server.etag);
    // The first run left 65536 in slot 0. Zeros everywhere prove that no progress was carried over
    // into the new file.
    for (uint64_t slot : image.slots)
        EXPECT_EQ(slot, 0u);
}

constexpr const char* kHeadersInvalid =
    "Headers are invalid in OKMD file. The download would resume from start now.";

// Each row changes one thing against a first run that would otherwise be resumed. In "fileSize"
// the ETag stays the same, so the size alone must be noticed. In "serverPath" just the host
// differs, and the file name, and with it the files found on disk, stays the same.
INSTANTIATE_TEST_SUITE_P(
    Table, ResumeRejected,
    ::testing::Values(
        RejectCase{"segmentSize",
                   [](EngineHarness&, DownloadInput& in) { in.preference.segmentSize = 0x20000; },
                   kEngineTrace, "segment size has changed. Restarting the download"},
        RejectCase{
            "etagChanged", [](EngineHarness& h, DownloadInput&) { h.server.etag = "\"v2\""; }, kEngineTrace,
            "Either ETAG value or server URL is changed from the last download. Hence download will resume "
            "from start again"},
        RejectCase{
            "serverPath",
            [](EngineHarness&, DownloadInput& in) { in.serverfullpath = "http://other.test/files/file.bin"; },
            kEngineWarn, kHeadersInvalid},
        RejectCase{"fileSize", [](EngineHarness& h, DownloadInput&) { h.server.content.resize(190000); },
                   kEngineTrace, "File size has changed. Restarting the download"},
        RejectCase{"bytesToDownload",
                   [](EngineHarness&, DownloadInput& in) { in.preference.bytesToDownload = 500; },
                   kEngineTrace, "NoOfBytesToDownload has changed. Restarting the download"},
        RejectCase{"damaged",
                   [](EngineHarness& h, DownloadInput&) {
                       writeWholeFile(h.outDir() + "/file.bin.okmdownload.okmd",
                                      "Orvex_Download_001\nrubbish");
                   },
                   kEngineWarn, "okmd file is not valid. And download should begin from beginning."},
        RejectCase{"foreign",
                   [](EngineHarness& h, DownloadInput&) {
                       // Unlike the row above, this has no signature-like first line, yet both
                       // kinds of content end in the same warning. In the last row the resume file
                       // is intact but the bytes it lists are gone.
                       writeWholeFile(h.outDir() + "/file.bin.okmdownload.okmd", "something else entirely");
                   },
                   kEngineWarn, "okmd file is not valid. And download should begin from beginning."},
        RejectCase{"noTemporaryFile",
                   [](EngineHarness& h, DownloadInput&) { fs::remove(h.outDir() + "/file.bin.okmdownload"); },
                   kEngineTrace, ""}),
    [](const ::testing::TestParamInfo<RejectCase>& info) { return std::string(info.param.name); });

TEST(ResumeDecision, StartAddressChangeIsNoticed) {
    EngineHarness h(testing::patternBytes(200000));
    DownloadInput in = h.input();
    // The length is fixed in both runs so that the start alone differs. With an open length,
    // moving the start from 0 to 100 would also change the length, from 200000 to 199900.
    in.preference.bytesToDownload = 500;
    leaveFirstRun(h, in);
    in.preference.startAddress = 100;
    EngineLogLines lines;
    h.fresh();
    ASSERT_TRUE(h.prepare(in));
    EXPECT_EQ(h.data->getPreference().freshDownload, 1);
    EXPECT_TRUE(
        lines.has(kEngineTrace, "start address of downloading has changed now. Restarting the download"));
}

TEST(ResumeDecision, NoValidatorMeansNoResume) {
    EngineHarness h(testing::patternBytes(200000));
    // Cleared before the first run, so both runs see the same empty ETag. Two empty values must
    // not count as a match, since they say nothing about whether the content changed.
    h.server.etag.clear();
    DownloadInput in = h.input();
    leaveFirstRun(h, in);
    EngineLogLines lines;
    h.fresh();
    ASSERT_TRUE(h.prepare(in));
    EXPECT_EQ(h.data->getPreference().freshDownload, 1);
    EXPECT_TRUE(lines.has(kEngineTrace,
                          "No ETAG was received for the file. Hence download will resume from start again"));
    EXPECT_TRUE(lines.has(kEngineWarn, kHeadersInvalid));
}

TEST(ResumeDecision, NotUsedWithoutKeepingResumeFile) {
    EngineHarness h(testing::patternBytes(200000));
    DownloadInput in = h.input();
    leaveFirstRun(h, in);
    // The first run left a resume file that would match; the second run must disregard it because
    // of this setting alone.
    in.keepResumeFile = 0;
    h.fresh();
    ASSERT_TRUE(h.prepare(in));
    EXPECT_EQ(h.data->getPreference().freshDownload, 1);
}

}  // namespace
}  // namespace gde

// Manifest-driven runs in this process against the package fixture: the temporary work folder, a
// new start after a failure, single-segment packages and the User-Agent of the validation request.
#include <dirent.h>
#include <sys/inotify.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "download/pdm/PDMInstance.h"
#include "download/pdm/tests/PdmTestSupport.h"
#include "foundation/XmlDocument.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/PackageFixture.h"
#include "testing/support/GzipBomb.h"
#include "testing/support/NameWatch.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/zip/ZipWriter.h"

namespace orvex::PackageDownloadManager {
namespace {

using lumaris::testing::Answer;
using lumaris::testing::LoggedRequest;
using lumaris::testing::NameWatch;
using lumaris::testing::PackageAsset;
using lumaris::testing::PackageFixture;
using lumaris::testing::ReadFile;
using lumaris::testing::TempDir;
using testing::RecordingClient;
using testing::WaitFor;
using namespace std::chrono_literals;

// 0x10000 is 65,536 bytes. The tests build their packages as multiples or fractions of it, and
// some also pass it as the engine's segment size, so that a body can be cut exactly on a segment
// boundary.
constexpr uint32_t kSegment = 0x10000;

// Counts the direct entries of a folder, hidden ones included; a subfolder counts as one, whatever
// it holds. A folder that can't be opened gives 0, so a missing folder and an empty one look the
// same to the callers.
size_t EntryCount(const std::string& folder) {
    size_t n = 0;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") ++n;
        }
        ::closedir(dir);
    }
    return n;
}

// Packs the data as the one entry payload.bin and returns the archive's bytes, read before the
// temporary folder goes out of scope. The check is an EXPECT because a fatal ASSERT can't be used
// in a function that returns a value.
std::string Zip(const std::string& data) {
    TempDir dir;
    auto entry = lumaris::testing::FileEntry("payload.bin", data);
    // Method 0 stores the entry without compression, so the archive is a little longer than its
    // data. The tests rely on this: 4 segments of payload give a package of just over 4 segments.
    entry.method = 0;
    EXPECT_TRUE(lumaris::testing::WriteZip(dir / "p.zip", {entry}));
    return ReadFile(dir / "p.zip");
}

// Gives each test its own profile, output folder and package server. Members are destroyed in
// reverse order, so the profile declared first outlives both the folder and the fixture.
class ManifestRun : public ::testing::Test {
protected:
    void SetUp() override {
        Json::Value keys = lumaris::testing::HttpProfileKeys();
        // The version has three parts on purpose: the User-Agent test expects "Mac-13.4" from it,
        // so the last part must be dropped on the way.
        keys["osVersion"] = "13.4.1";
        // Must come before the next line, since tmpFolder() reads the root through profile_.
        profile_ = std::make_unique<lumaris::testing::ProfileScope>(keys);
        lumaris::testing::MakeDirs(tmpFolder());
    }

    // Fills in a start record for one kind of run, with the signature check off. A manifest URL
    // run writes to "out" below the test folder; any other kind gets the manifest text and the
    // test folder itself, and single-file tests then set their own URL and size. Publish the asset
    // first, because the manifest text is asked for during this call.
    PdmInitRecord record(uint32_t kind) const {
        PdmInitRecord r;
        r.initiator.kind = kind;
        r.initiator.checkSignature = false;
        if (kind == kInitiatorManifestUrl) {
            r.initiator.initiatorUrl = fixture_.ManifestUrl();
            r.initiator.operationLocation = dir_ / "out";
        } else {
            r.initiator.initiatorData = fixture_.ManifestText();
            r.initiator.operationLocation = dir_.Path();
        }
        return r;
    }

    std::string tmpFolder() const { return profile_->Root() + "/tmp"; }

    // Held by pointer because the scope needs keys that are put together in SetUp.
    std::unique_ptr<lumaris::testing::ProfileScope> profile_;
    TempDir dir_;
    PackageFixture fixture_;
};

// Destroying a handle in mid-download must end the run promptly and clear its folder under tmp,
// with nothing put in the output folder.
TEST_F(ManifestRun, DestroyDuringTheAssetDownloadRemovesTheWorkFolder) {
    PackageAsset asset;
    // 40 segments make 2,621,440 bytes of payload; together with the delay per chunk, this keeps
    // the download going while the checks below look at the work folder.
    asset.content = Zip(PackageFixture::PatternBytes(40 * kSegment));
    fixture_.Publish(asset);
    fixture_.SetAssetChunkDelay(20ms);
    PdmHandle handle = nullptr;
    create(&handle);
    ASSERT_EQ(init(&handle, record(kInitiatorManifestUrl)), 0);
    ASSERT_EQ(start(&handle), 0);
    // Waits for a second GET, so that the asset transfer is under way and the work folder exists
    // before its entries are counted.
    ASSERT_TRUE(WaitFor([&] { return fixture_.AssetGets().size() > 1; }));
    EXPECT_EQ(EntryCount(tmpFolder()), 1u);
    const std::string work = handle->workFolder;
    // rfind with start position 0 can match only at the very beginning, which makes this a prefix
    // test: the work folder must lie below tmp.
    EXPECT_EQ(work.rfind(tmpFolder() + "/", 0), 0u) << work;
    const auto before = std::chrono::steady_clock::now();
    destroy(&handle);
    // Guards against a destroy that waits for the slowed transfer instead of stopping it.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_EQ(EntryCount(tmpFolder()), 0u);
    EXPECT_EQ(EntryCount(dir_ / "out"), 0u);
}

// A 404 on the asset stops the first run; once it is lifted, a second start on the same handle
// must finish in the same work folder, without asking for the manifest again and without progress
// going backwards.
TEST_F(ManifestRun, StartAfterAFailedAssetDownloadContinuesInTheSameFolder) {
    PackageAsset asset;
    asset.content = Zip(PackageFixture::PatternBytes(3 * kSegment));
    fixture_.Publish(asset);
    fixture_.SetStatus(fixture_.AssetPath(), 404);
    // Declared ahead of the handle and alive past destroy(), because the record holds a plain
    // pointer to it.
    RecordingClient client;
    PdmInitRecord r = record(kInitiatorManifestUrl);
    r.initiator.client = &client;
    PdmHandle handle = nullptr;
    create(&handle);
    ASSERT_EQ(init(&handle, r), 0);
    ASSERT_EQ(start(&handle), 0);
    Progress p;
    // Each poll refreshes p, so after the wait it holds the final state and percentage for the
    // checks below.
    ASSERT_TRUE(WaitFor([&] {
        getProgress(&handle, p);
        return testing::IsFinalState(p.state);
    }));
    PdmError error;
    getError(&handle, error);
    ASSERT_EQ(p.state, static_cast<uint32_t>(PDM_STOPPED_WITH_ERROR));
    EXPECT_EQ(error.message, "P:-4,PS:404,G:-4");
    EXPECT_EQ(p.percent, 10);
    // A copy of the path, to compare with what the handle holds after the second start.
    const std::string work = handle->workFolder;

    // Status 0 takes the forced 404 away, and the asset is served normally again.
    fixture_.SetStatus(fixture_.AssetPath(), 0);
    ASSERT_EQ(start(&handle), 0);
    ASSERT_TRUE(WaitFor([&] {
        getProgress(&handle, p);
        return testing::IsFinalState(p.state);
    }));
    EXPECT_EQ(p.state, static_cast<uint32_t>(PDM_COMPLETED));
    EXPECT_EQ(p.percent, 100);
    EXPECT_EQ(handle->workFolder, work);
    // The log was not cleared between the starts, so a count of 1 covers both: the second start
    // works from the manifest already fetched.
    EXPECT_EQ(fixture_.Server().RequestsFor(PackageFixture::ManifestPath()).size(), 1u);
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print 196,608 bytes of payload twice.
    EXPECT_TRUE(ReadFile(dir_ / "out/payload.bin") == PackageFixture::PatternBytes(3 * kSegment));
    // Covers the reports of both runs. Equal neighbours pass; a fall, such as 10 back to 0 at the
    // second start, would fail.
    const std::vector<int32_t> percents = client.Percents();
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    destroy(&handle);
    EXPECT_EQ(EntryCount(tmpFolder()), 0u);
}

// Between a failed run and the next start the folder made is moved aside and another folder is put
// at its name: the new start makes a fresh folder, and the folder at the old name is left as it is.
TEST_F(ManifestRun, StartAfterAFailureTakesTheFolderMadeOnlyWhileItIsAtItsName) {
    PackageAsset asset;
    asset.content = Zip(PackageFixture::PatternBytes(3 * kSegment));
    fixture_.Publish(asset);
    fixture_.SetStatus(fixture_.AssetPath(), 404);
    // Created before the handle so that it is already there when the second start logs its
    // warning.
    testing::RecordingLogger log;
    PdmHandle handle = nullptr;
    create(&handle);
    ASSERT_EQ(init(&handle, record(kInitiatorManifestUrl)), 0);
    ASSERT_EQ(start(&handle), 0);
    Progress p;
    // Shared by both waits; it refreshes p on each poll, so p is current when the wait returns.
    const auto ended = [&] {
        getProgress(&handle, p);
        return testing::IsFinalState(p.state);
    };
    ASSERT_TRUE(WaitFor(ended));
    ASSERT_EQ(p.state, static_cast<uint32_t>(PDM_STOPPED_WITH_ERROR));
    const std::string work = handle->workFolder;
    // Done after the run has reached a final state, so the folder is moved between two runs and
    // not under a working one.
    ASSERT_EQ(std::rename(work.c_str(), (work + ".aside").c_str()), 0);
    lumaris::testing::MakeDirs(work);
    // A marker for the folder that took the old name: the text must survive, and it must remain
    // the one entry there.
    lumaris::testing::WriteFile(work + "/keep.txt", "kept");

    fixture_.SetStatus(fixture_.AssetPath(), 0);
    ASSERT_EQ(start(&handle), 0);
    ASSERT_TRUE(WaitFor(ended));
    EXPECT_EQ(p.state, static_cast<uint32_t>(PDM_COMPLETED));
    EXPECT_NE(handle->workFolder, work);
    EXPECT_TRUE(ReadFile(dir_ / "out/payload.bin") == PackageFixture::PatternBytes(3 * kSegment));
    destroy(&handle);
    EXPECT_EQ(ReadFile(work + "/keep.txt"), "kept");
    EXPECT_EQ(EntryCount(work), 1u) << "the run worked in the folder put at its folder's name";
    // The first run's folder is still known under its new name: its contents are cleared, while
    // the folder itself remains.
    EXPECT_EQ(EntryCount(work + ".aside"), 0u) << "what the first run fetched stays";
    // The two entries are the replacement folder and the one moved aside; a third would be the
    // folder of the second run.
    EXPECT_EQ(EntryCount(tmpFolder()), 2u) << "the second run's folder stays";
    EXPECT_TRUE(log.HasPart("WARN", "is no longer at its name"));
}

// A package smaller than one segment is fetched with plain GETs, without a Range header or a HEAD
// request, and its content is still verified.
TEST_F(ManifestRun, OneSegmentPackageComesInOneStreamAndIsStillChecked) {
    PackageAsset asset;
    asset.content = Zip("small package");
    // Guards the premise: if the archive grew to a full segment, the test would no longer exercise
    // the one-segment path.
    ASSERT_LT(asset.content.size(), kSegment);
    fixture_.Publish(asset);
    testing::RunResult run = testing::RunToEnd(record(kInitiatorManifestUrl));
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.progress.state, static_cast<uint32_t>(PDM_COMPLETED));
    EXPECT_EQ(ReadFile(dir_ / "out/payload.bin"), "small package");
    for (const LoggedRequest& q : fixture_.Server().RequestsFor(fixture_.AssetPath())) {
        EXPECT_EQ(q.method, "GET");
        EXPECT_TRUE(q.range.empty()) << q.range;
    }

    // A damaged byte is found in the one stream too.
    fixture_.Publish(asset);
    // Byte 5 lies in the ZIP's first local file header, right after the four-byte signature and
    // one more byte, so the payload itself stays intact. The damage is made after publishing
    // again, so the manifest describes the good package.
    fixture_.CorruptAssetByte(5);
    run = testing::RunToEnd(record(kInitiatorManifestUrl));
    ASSERT_TRUE(run.finished);
    // Judged by state and error code alone, because payload.bin from the first run is still in the
    // output folder.
    EXPECT_NE(run.progress.state, static_cast<uint32_t>(PDM_COMPLETED));
    EXPECT_EQ(run.error.code, -60);
}

// The sendUserAgent flag changes the header of the validation request alone; the asset requests
// say "Lumaris" with either setting.
TEST_F(ManifestRun, ValidationRequestCarriesTheUserAgentWhenAskedFor) {
    PackageAsset asset;
    asset.content = Zip(PackageFixture::PatternBytes(2 * kSegment));
    fixture_.Publish(asset);
    for (bool send : {false, true}) {
        // Without this, requests[0] in the second pass would be the request logged in the first.
        fixture_.Server().ClearLog();
        // A new folder for each pass, so the second run can't find the files of the first and skip
        // work.
        TempDir work;
        PdmInitRecord r = record(kInitiatorManifestData);
        r.initiator.operationLocation = work.Path();
        r.initiator.sendUserAgent = send;
        const testing::RunResult run = testing::RunToEnd(r);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.progress.state, static_cast<uint32_t>(PDM_COMPLETED)) << run.error.message;
        const auto requests = fixture_.Server().RequestsFor(fixture_.ValidationPath());
        ASSERT_FALSE(requests.empty());
        // From osVersion 13.4.1 the header keeps the first two parts, giving "Mac-13.4".
        EXPECT_EQ(requests[0].Header("User-Agent"), send ? "Lumaris/6.0.0.571/Mac-13.4" : "Lumaris");
        for (const LoggedRequest& q : fixture_.Server().RequestsFor(fixture_.AssetPath()))
            EXPECT_EQ(q.Header("User-Agent"), "Lumaris");
    }
}

// A gzip answer is bounded after inflation: the documents read into memory by the document cap,
// a file of known size by that size. Each such download fails as an invalid file, and nothing of it
// is kept.
TEST_F(ManifestRun, GzipAnswersAreBoundedAfterInflation) {
    PackageAsset asset;
    asset.content = Zip(PackageFixture::PatternBytes(2 * kSegment));
    struct Case {
        const char* name;
        uint32_t kind;
        std::string path;  // where the bomb is served, once
        uint64_t inflated;
    };
    fixture_.Publish(asset);
    // The limit the engine's own XML reader uses; the cases go one byte past it, the smallest
    // excess that must be refused.
    const uint64_t cap = XmlDocument::kMaxFileBytes;
    const Case cases[] = {
        {"manifest past the document cap", kInitiatorManifestUrl, PackageFixture::ManifestPath(), cap + 1},
        {"validation document past the document cap", kInitiatorManifestData, fixture_.ValidationPath(), cap + 1},
        {"single file past its expected size", kInitiatorSingleFile, fixture_.AssetPath(), asset.content.size() + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture_.Publish(asset);
        // Zeros compress to a tiny body, so the bytes on the wire stay far below the limit and the
        // excess shows only when the inflated bytes are counted. It is queued after Publish, for
        // one request.
        fixture_.Server().Enqueue(c.path, Answer::Status(200, lumaris::testing::GzipOfZeros(c.inflated))
                                              .With("Content-Encoding", "gzip"));
        TempDir work;
        PdmInitRecord r = record(c.kind);
        r.initiator.operationLocation = work / "out";
        if (c.kind == kInitiatorManifestData) r.initiator.operationLocation = work.Path();
        if (c.kind == kInitiatorSingleFile) {
            r.initiator.initiatorUrl = fixture_.AssetUrl();
            r.initiator.expectedSize = asset.content.size();
            // In one stream the file comes by a single request, so that request is the one that
            // meets the queued answer.
            r.preference.isSingleStreamFileDownload = 1;
        }
        const testing::RunResult run = testing::RunToEnd(r);
        ASSERT_TRUE(run.finished);
        EXPECT_NE(run.progress.state, static_cast<uint32_t>(PDM_COMPLETED));
        EXPECT_EQ(run.error.code, -60) << run.error.message;
        EXPECT_FALSE(run.error.recoverable);
        // The bomb is served once, so a retry would get the normal answer and could succeed.
        // Exactly one request shows that the failure ended the download.
        EXPECT_EQ(fixture_.Server().RequestsFor(c.path).size(), 1u);
        // Nothing inflated is left behind.
        EXPECT_FALSE(std::filesystem::exists(work / "validation.xml"));
        EXPECT_FALSE(std::filesystem::exists(work / ("out/" + asset.name)));
        fixture_.Server().ClearLog();
    }
}


// A file that is not as long as the caller or the manifest says, or fails its segment checks once
// inflated, never has its name, not even for a moment: the size request gives no length, so the engine
// learns the size only from the package manager, and must hold the file to it before naming it. The
// work folder is watched for the name.
TEST_F(ManifestRun, AnAssetThatFailsACheckNeverGetsItsName) {
    PackageAsset asset;
    asset.content = Zip(PackageFixture::PatternBytes(4 * kSegment));
    const uint64_t size = asset.content.size();
    // Makes sure a partial fifth segment exists; without it, the short body below would be the
    // whole file.
    ASSERT_GT(size, 4u * kSegment);
    // Whole segments only: every segment sent passes its check, the last one is missing.
    const std::string shortBody = asset.content.substr(0, 4 * kSegment);
    // One byte too many: each byte of the real file is right, and the length alone gives it away.
    const std::string longBody = asset.content + "x";
    std::string wrongLast = asset.content;
    // XOR with a non-zero value always changes the byte. The length stays right, so this case can
    // fail only on content.
    wrongLast.back() ^= 0x5a;
    // The body is held by reference, so the strings above must outlive the table and the routes
    // that send them.
    struct Case {
        const char* name;
        uint32_t kind;
        const std::string& sent;
        bool gzip;
        bool complete;
    };
    const Case cases[] = {
        {"single file, short", kInitiatorSingleFile, shortBody, false, false},
        {"single file, short in gzip", kInitiatorSingleFile, shortBody, true, false},
        {"single file, long", kInitiatorSingleFile, longBody, false, false},
        {"single file, long in gzip", kInitiatorSingleFile, longBody, true, false},
        {"manifest asset, short", kInitiatorManifestData, shortBody, false, false},
        {"manifest asset, short in gzip", kInitiatorManifestData, shortBody, true, false},
        {"overlapped manifest asset, short", kInitiatorOverlapped, shortBody, false, false},
        {"manifest asset in gzip, wrong last byte", kInitiatorManifestData, wrongLast, true, false},
        {"single file, the file", kInitiatorSingleFile, asset.content, false, true},
        {"manifest asset, the file in gzip", kInitiatorManifestData, asset.content, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture_.Publish(asset);
        fixture_.Server().Route(fixture_.AssetPath(), [&c](const LoggedRequest& q) {
            // A chunked answer carries no Content-Length, so the size request succeeds without
            // telling the engine a size.
            if (q.method == "HEAD") {
                Answer a = Answer::Status(200);
                a.chunked = true;
                return a;
            }
            // A Content-Length here could give only the compressed size, which says nothing of the
            // file's length once inflated.
            if (c.gzip) return Answer::Status(200, lumaris::testing::GzipOf(c.sent)).With("Content-Encoding", "gzip");
            return Answer::Status(200, c.sent);
        });
        TempDir work;
        PdmInitRecord r = record(c.kind);
        // Matches the cut of the short body: 262,144 bytes are exactly four segments of this size.
        r.preference.segmentSize = kSegment;
        std::string folder = work.Path();
        if (c.kind == kInitiatorSingleFile) {
            folder = work / "out";
            r.initiator.initiatorUrl = fixture_.AssetUrl();
            r.initiator.expectedSize = size;
        } else {
            r.initiator.initiatorData = fixture_.ManifestText();
            // Extraction gets a folder of its own, apart from where the asset lands, so the watch
            // on the download folder deals with the asset's name alone.
            if (c.kind == kInitiatorOverlapped) r.initiator.extractionFolder = work / "extracted";
        }
        r.initiator.operationLocation = folder;
        // inotify can watch only a path that exists, so the folder is made here instead of being
        // left to the run.
        lumaris::testing::MakeDirs(folder);
        NameWatch watch(folder);
        ASSERT_TRUE(watch.Complete());
        const testing::RunResult run = testing::RunToEnd(r);
        ASSERT_TRUE(run.finished);
        const std::vector<NameWatch::Event> named = watch.About(asset.name);
        // An empty list proves nothing if events were lost, and inotify drops events when its
        // queue is full. The watch must therefore still be complete before the list is judged.
        ASSERT_TRUE(watch.Complete());
        if (c.complete) {
            EXPECT_EQ(run.error.code, 0) << run.error.message;
            EXPECT_TRUE(ReadFile(folder + "/" + asset.name) == asset.content);
            // Named by one rename, never written under the name.
            ASSERT_EQ(named.size(), 1u);
            // A rename, or a link of the very file written (which says nothing of its content).
            EXPECT_TRUE(named[0].mask == IN_MOVED_TO || named[0].mask == IN_CREATE) << named[0].mask;
        } else {
            EXPECT_NE(run.progress.state, static_cast<uint32_t>(PDM_COMPLETED));
            EXPECT_EQ(run.error.code, -60) << run.error.message;
            EXPECT_FALSE(run.error.recoverable);
            EXPECT_TRUE(named.empty()) << "the asset's name appeared " << named.size() << " times";
            // Looks at the end state as well; the watch above covers a name that appeared for a
            // moment and was removed.
            EXPECT_FALSE(std::filesystem::exists(folder + "/" + asset.name));
        }
    }
}
}  // namespace
}  // namespace orvex::PackageDownloadManager

namespace orvex::PackageDownloadManager {
namespace {

// A size the caller knows (the manifest's asset size, a single file's expected size) and a server
// that announces or sends another: the download fails as an invalid file, not retryable, before any
// byte of the file is fetched when the size is announced, and nothing is left under the file's names.
TEST_F(ManifestRun, AFileOfAnotherSizeThanTheCallerKnowsFails) {
    PackageAsset asset;
    asset.content = Zip(PackageFixture::PatternBytes(4 * kSegment));
    const uint64_t size = asset.content.size();
    // Four times the true size, just over a mebibyte, so a run that ignored the announced size
    // would have plenty to fetch.
    const std::string longer = PackageFixture::PatternBytes(4 * size);
    const std::string shorter = asset.content.substr(0, size / 2);
    struct Case {
        const char* name;
        uint32_t kind;
        bool singleStream;
        const std::string& served;
        size_t mostGets;  // the range probe; a single stream's one answer
    };
    // The first two cases and the last learn the wrong size from the server's announcement. The
    // single-stream case sees it in its one answer, where the body ends at half the expected
    // length.
    const Case cases[] = {
        {"single file, longer announced", kInitiatorSingleFile, false, longer, 1},
        {"single file, shorter announced", kInitiatorSingleFile, false, shorter, 1},
        {"single file in one stream, shorter sent", kInitiatorSingleFile, true, shorter, 1},
        {"manifest asset, longer announced", kInitiatorManifestData, false, longer, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture_.Publish(asset);
        // Replaces what Publish serves at the asset's path, while the manifest goes on stating the
        // true size.
        fixture_.Server().ServeFile(fixture_.AssetPath(), c.served);
        TempDir work;
        PdmInitRecord r = record(c.kind);
        r.preference.segmentSize = kSegment;
        r.preference.isSingleStreamFileDownload = c.singleStream ? 1 : 0;
        if (c.kind == kInitiatorSingleFile) {
            r.initiator.initiatorUrl = fixture_.AssetUrl();
            r.initiator.expectedSize = size;
            r.initiator.operationLocation = work / "out";
        } else {
            r.initiator.initiatorData = fixture_.ManifestText();
            r.initiator.operationLocation = work.Path();
        }
        // Cleared just before the run, so the GETs counted below belong to this case.
        fixture_.Server().ClearLog();
        const testing::RunResult run = testing::RunToEnd(r);
        ASSERT_TRUE(run.finished);
        EXPECT_NE(run.progress.state, static_cast<uint32_t>(PDM_COMPLETED));
        EXPECT_EQ(run.error.code, -60) << run.error.message;
        EXPECT_FALSE(run.error.recoverable);
        // HEAD requests are left out of the count, since asking for the size is allowed; what is
        // limited is fetching the file.
        size_t gets = 0;
        for (const LoggedRequest& q : fixture_.Server().RequestsFor(fixture_.AssetPath()))
            gets += q.method == "GET" ? 1 : 0;
        EXPECT_LE(gets, c.mostGets);
        const std::string folder = c.kind == kInitiatorSingleFile ? work / "out" : work.Path();
        EXPECT_FALSE(std::filesystem::exists(folder + "/" + asset.name));
        // The partial file's name is checked too, so a refused download leaves nothing for a later
        // run to pick up.
        EXPECT_FALSE(std::filesystem::exists(folder + "/" + asset.name + ".okmdownload"));
    }
}

}  // namespace
}  // namespace orvex::PackageDownloadManager

namespace orvex::PackageDownloadManager {
namespace {

// A package that comes in one stream and is answered in gzip (the stream asks for it) is checked on
// the file's bytes: it completes, and a damaged package still fails its check.
TEST_F(ManifestRun, AOneStreamPackageInGzipIsCheckedOnTheFilesBytes) {
    PackageAsset asset;
    asset.content = Zip(PackageFixture::PatternBytes(kSegment / 2));
    // Half a segment of payload plus the ZIP's headers must still be below one segment, or the
    // package would not come in one stream.
    ASSERT_LT(asset.content.size(), kSegment);
    struct Case {
        const char* name;
        bool damaged;
    };
    for (const Case& c : {Case{"the package as published", false}, Case{"a damaged package", true}}) {
        SCOPED_TRACE(c.name);
        fixture_.Publish(asset);
        std::string served = asset.content;
        // One changed byte at the same length: a size check can't notice it, so the failure has to
        // come from the check on content.
        if (c.damaged) served[5] ^= 0x5a;
        // Captured by value because the route stays installed after this pass, when the local
        // string is gone.
        fixture_.Server().Route(fixture_.AssetPath(), [served](const LoggedRequest&) {
            // The gzip data is made from the bytes as served, damaged or not, so its own checksum
            // matches and inflation succeeds. The error in the damaged case therefore comes from
            // checking the inflated file.
            return Answer::Status(200, lumaris::testing::GzipOf(served)).With("Content-Encoding", "gzip");
        });
        TempDir work;
        PdmInitRecord r = record(kInitiatorManifestUrl);
        r.initiator.operationLocation = work / "out";
        const testing::RunResult run = testing::RunToEnd(r);
        ASSERT_TRUE(run.finished);
        if (c.damaged) {
            EXPECT_NE(run.progress.state, static_cast<uint32_t>(PDM_COMPLETED));
            EXPECT_EQ(run.error.code, -60) << run.error.message;
        } else {
            EXPECT_EQ(run.progress.state, static_cast<uint32_t>(PDM_COMPLETED)) << run.error.message;
            EXPECT_TRUE(ReadFile(work / "out/payload.bin") == PackageFixture::PatternBytes(kSegment / 2));
        }
        const auto requests = fixture_.Server().RequestsFor(fixture_.AssetPath());
        ASSERT_FALSE(requests.empty());
        // Confirms that the request offered gzip, so the compressed answer is one the client asked
        // for.
        EXPECT_EQ(requests[0].Header("Accept-Encoding"), "gzip");
    }
}

}  // namespace
}  // namespace orvex::PackageDownloadManager

// Whole package downloads through the command-line driver (a real process) against the package
// fixture server: every initiator kind, the progress it prints, and the error records of failures.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "download/engine/RetryCounter.h"
#include "platform/codesign/CodeSignature.h"
#include "platform/diskimage/ImageRegistry.h"
#include "platform/diskimage/MountInfo.h"
#include "platform/process/Spawn.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/PackageFixture.h"
#include "testing/support/GzipBomb.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestCa.h"
#include "testing/support/ToolPaths.h"
#include "testing/zip/ZipWriter.h"

namespace orvex::PackageDownloadManager {
namespace {

using lumaris::testing::AlwaysAuthProxy;
using lumaris::testing::PackageAsset;
using lumaris::testing::PackageFixture;
using lumaris::testing::ProcessResult;
using lumaris::testing::ReadFile;
using lumaris::testing::TempDir;

// Starts the command-line driver as its own process, lets it download from a local fixture server
// and judges the run by its exit code, its printed lines, the files it leaves and the requests the
// server logged. A test usually publishes a package, may then alter the served documents or bytes,
// and calls RunDriver, which turns the output into a DriverRun. The exit codes expected here are 0
// for success, 1 for a start that is refused, 2 for a run that stops or pauses, and 3 for a
// finished download whose extraction failed. PdmEndToEnd holds the profile, the scratch folder and
// the server that one test's runs share.
constexpr uint32_t kSegment = 0x10000;

// What one run printed, sorted by kind of line. percents is empty when no progress line was
// recognised, so front and back may be used only after a run that is known to have printed some.
struct DriverRun {
    ProcessResult process;
    std::vector<int32_t> percents;  // every progress line, in order
    uint64_t lastExtracted = 0;     // of the last progress line
    std::string result;             // the "result ..." line
    std::vector<std::string> errors;
};

DriverRun RunDriver(const std::vector<std::string>& arguments,
                    const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv = {LUMARIS_PDM_DOWNLOAD_TOOL};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Passes the driver a timeout on every run. It goes last, so an option in the arguments that
    // lacks its value would take "--timeout" as that value.
    argv.push_back("--timeout");
    argv.push_back("240");
    DriverRun run;
    run.process = lumaris::testing::RunProcess(argv, env);
    std::istringstream lines(run.process.out);
    std::string line;
    // Compiled once for all runs. The percent may be negative, because a run begins with -1. A
    // progress line of any other form is dropped without a failure, so a change to the driver's
    // format shows up as missing percents.
    static const std::regex progress(
        "^progress percent=(-?[0-9]+) state=([0-9]+) asset-size=[0-9]+ extracted=([0-9]+)$");
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_match(line, m, progress)) {
            run.percents.push_back(std::stoi(m[1].str()));
            run.lastExtracted = std::stoull(m[3].str());
        } else if (line.rfind("result ", 0) == 0) {
            // If several result lines were printed, the last one is kept.
            run.result = line;
        } else if (line.rfind("error ", 0) == 0) {
            // Drops the six characters of "error ", so the tests compare just the record.
            run.errors.push_back(line.substr(6));
        }
    }
    return run;
}

// How often the downloader rejected the segment's content (logged with --verbose).
uint64_t Rejections(const DriverRun& run, uint64_t segment) {
    // The words after the number keep segment 1 from matching a line about segment 12.
    const std::string text = "Segment " + std::to_string(segment) + " of size ";
    uint64_t n = 0;
    std::istringstream lines(run.process.err);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find(text);
        // Both parts have to be in the same line and in this order. The lines come from the error
        // output, so a run without --verbose counts 0.
        if (at != std::string::npos && line.find(" is Invalid", at) != std::string::npos) ++n;
    }
    return n;
}

// Equal neighbours are allowed, and a list of no or one value passes. That is why the tests also
// look at the last percent.
bool NeverDecreases(const std::vector<int32_t>& values) {
    for (size_t i = 1; i < values.size(); ++i)
        if (values[i] < values[i - 1]) return false;
    return true;
}

// Names come in the order the system lists them, not sorted. A folder that cannot be opened gives
// an empty list, just like an empty folder.
std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

// A ZIP package of a few files, stored so that it spans several segments.
std::string ZipPackage() {
    TempDir dir;
    const std::vector<lumaris::testing::ZipEntrySpec> entries = {
        lumaris::testing::FolderEntry("app/"),
        lumaris::testing::FileEntry("app/readme.txt", "the package\n"),
        [] {
            // Stored rather than deflated, so the archive is larger than these 200000 bytes and
            // needs at least four segments of 65536. The tests that damage segment 2 or renumber
            // it depend on this.
            auto e = lumaris::testing::FileEntry("app/data.bin", PackageFixture::PatternBytes(200000, 7));
            e.method = 0;
            return e;
        }(),
        lumaris::testing::FileEntry("app/bin/tool", "#!/bin/sh\necho tool\n", 0100755),
    };
    // A failed write is recorded but does not stop the calling test, since ASSERT cannot be used
    // in a function that returns a value.
    EXPECT_TRUE(lumaris::testing::WriteZip(dir / "p.zip", entries));
    return ReadFile(dir / "p.zip");
}

class PdmEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        Json::Value keys = lumaris::testing::HttpProfileKeys();
        // Tests that build the profile keys anew have to add this entry again if their run may
        // need the disk image tool.
        keys["tools"]["hdiutil"] = lumaris::testing::HdiutilTool();
        profile_ = std::make_unique<lumaris::testing::ProfileScope>(keys);
        // The system's temporary folder exists, as on a real system.
        lumaris::testing::MakeDirs(tmpFolder());
    }

    // A small package cut into 65536-byte segments. Tests change fields of the returned copy
    // before they publish it.
    PackageAsset zipAsset() const {
        PackageAsset asset;
        asset.name = "package.zip";
        asset.content = ZipPackage();
        asset.segmentSize = kSegment;
        return asset;
    }

    void expectExtracted(const std::string& folder) const {
        EXPECT_EQ(ReadFile(folder + "/app/readme.txt"), "the package\n");
        // Compared inside EXPECT_TRUE so that a mismatch does not print 200000 bytes of binary
        // data, as EXPECT_EQ would try to do.
        EXPECT_TRUE(ReadFile(folder + "/app/data.bin") == PackageFixture::PatternBytes(200000, 7));
        EXPECT_EQ(ReadFile(folder + "/app/bin/tool"), "#!/bin/sh\necho tool\n");
    }

    std::string tmpFolder() const { return profile_->Root() + "/tmp"; }

    // A pointer because the keys are put together in SetUp. As the first member it is destroyed
    // last, after the server and the scratch folder.
    std::unique_ptr<lumaris::testing::ProfileScope> profile_;
    TempDir dir_;
    PackageFixture fixture_;
};

TEST_F(PdmEndToEnd, Kind0DownloadsAndExtractsAZipPackage) {
    fixture_.Publish(zipAsset());
    const std::string out = dir_ / "out";
    const DriverRun run = RunDriver(
        {"--kind", "0", "--url", fixture_.ManifestUrl(), "--location", out, "--no-signature-check"});
    ASSERT_EQ(run.process.exitCode, 0) << run.process.out << run.process.err;
    EXPECT_EQ(run.result, "result state=32 code=0 recoverable=1 message= detail=");
    // Stops the test here if there are too few values for the front and back calls below.
    ASSERT_GE(run.percents.size(), 3u);
    EXPECT_EQ(run.percents.front(), -1);
    EXPECT_EQ(run.percents.back(), 100);
    EXPECT_TRUE(NeverDecreases(run.percents));
    expectExtracted(out);
    // Segments of the validation document's size, each fetched once.
    EXPECT_EQ(fixture_.RangeRequestsFrom(kSegment), 1u);
    // The temporary work folder is gone with the instance.
    EXPECT_TRUE(Entries(tmpFolder()).empty()) << Entries(tmpFolder()).front();
}

TEST_F(PdmEndToEnd, Kind0WithValidationInsideTheManifestEndsAt95) {
    PackageAsset asset = zipAsset();
    // The validation data travels in the manifest, so its own path must see no request. The last
    // percent is then 95 instead of 100, which means that the percent alone does not show whether
    // a run succeeded.
    asset.inlineValidation = true;
    fixture_.Publish(asset);
    const std::string out = dir_ / "out";
    const DriverRun run = RunDriver(
        {"--kind", "0", "--url", fixture_.ManifestUrl(), "--location", out, "--no-signature-check"});
    ASSERT_EQ(run.process.exitCode, 0) << run.process.out << run.process.err;
    EXPECT_EQ(run.percents.back(), 95);
    EXPECT_TRUE(NeverDecreases(run.percents));
    EXPECT_TRUE(fixture_.Server().RequestsFor(fixture_.ValidationPath()).empty());
    expectExtracted(out);
}

TEST_F(PdmEndToEnd, Kind0WithRelativePathsUsesTheBaseUrl) {
    PackageAsset asset = zipAsset();
    // The manifest then carries paths without a host, and the run needs --base-url to turn them
    // into addresses.
    asset.relativePaths = true;
    fixture_.Publish(asset);
    const std::string out = dir_ / "out";
    const DriverRun run = RunDriver({"--kind", "0", "--url", fixture_.ManifestUrl(), "--base-url",
                                     fixture_.BaseUrl(), "--location", out, "--no-signature-check"});
    ASSERT_EQ(run.process.exitCode, 0) << run.process.out << run.process.err;
    expectExtracted(out);
}

TEST_F(PdmEndToEnd, Kind1DownloadsOneFile) {
    // 5 * 65536 + 3 = 327683 bytes: five full segments and a last one of 3 bytes, so a short final
    // segment is covered too.
    const std::string content = PackageFixture::PatternBytes(5 * kSegment + 3);
    fixture_.Server().ServeFile("/files/tool.bin", content);
    const std::string out = dir_ / "downloads";
    const DriverRun run =
        RunDriver({"--kind", "1", "--url", fixture_.Server().Url("/files/tool.bin"), "--location", out,
                   "--no-signature-check", "--segment-size", std::to_string(kSegment)});
    ASSERT_EQ(run.process.exitCode, 0) << run.process.out << run.process.err;
    EXPECT_EQ(run.percents.back(), 100);
    EXPECT_TRUE(NeverDecreases(run.percents));
    EXPECT_TRUE(ReadFile(out + "/tool.bin") == content);
    // The missing location is made with the mode of every folder a run makes.
    struct stat st {};
    ASSERT_EQ(::lstat(out.c_str(), &st), 0);
    // The mask removes the file type and keeps the permission bits along with setuid, setgid and
    // sticky, so an unexpected special bit would fail the test as well.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// A server that takes no ranges answers the one request for the whole file in gzip, unasked and
// chunked: the file is what it inflates to, with or without the size the caller expects.
TEST_F(PdmEndToEnd, Kind1InflatesAGzipAnswerNobodyAskedFor) {
    const std::string content = PackageFixture::PatternBytes(5 * kSegment + 3);
    const std::string packed = lumaris::testing::GzipOf(content);
    // Copies: the fixture's server outlives this body, and a late request may still come.
    fixture_.Server().Route("/files/tool.bin", [content, packed](const lumaris::testing::LoggedRequest& r) {
        lumaris::testing::FileOptions options;
        options.honourRanges = false;
        // The size request is answered from the plain content, while the download itself gets the
        // packed bytes. A client that compared the received byte count with the announced size
        // before inflating would go wrong here.
        if (r.method == "HEAD") return lumaris::testing::FileAnswer(content, r, options);
        lumaris::testing::Answer answer =
            lumaris::testing::Answer::Status(200, packed).With("Content-Encoding", "gzip");
        // A chunked answer carries no Content-Length, so the length of the packed body is not
        // known in advance.
        answer.chunked = true;
        return answer;
    });
    // The first round passes no size and the second passes 327683. Each writes to its own folder,
    // "downloads" and "downloads327683", so the second cannot pass on the file left by the first.
    for (const std::string& expected : {std::string(), std::to_string(content.size())}) {
        SCOPED_TRACE(expected.empty() ? "no size expected" : "the size expected");
        const std::string out = dir_ / ("downloads" + expected);
        std::vector<std::string> arguments = {"--kind", "1", "--url", fixture_.Server().Url("/files/tool.bin"),
                                              "--location", out, "--no-signature-check"};
        if (!expected.empty()) arguments.insert(arguments.end(), {"--expected-size", expected});
        const DriverRun run = RunDriver(arguments);
        // EXPECT rather than ASSERT, so a failure without the size does not keep the other round
        // from running.
        EXPECT_EQ(run.process.exitCode, 0) << run.process.out << run.process.err;
        EXPECT_TRUE(ReadFile(out + "/tool.bin") == content);
    }
}

// An empty file is fetched as an empty file (the size request announces 0 bytes).
TEST_F(PdmEndToEnd, Kind1OfAnEmptyFileCompletes) {
    fixture_.Server().ServeFile("/files/empty.bin", "");
    const std::string out = dir_ / "downloads";
    const DriverRun run = RunDriver({"--kind", "1", "--url", fixture_.Server().Url("/files/empty.bin"),
                                     "--location", out, "--no-signature-check"});
    ASSERT_EQ(run.process.exitCode, 0) << run.process.out << run.process.err;
    EXPECT_EQ(run.result, "result state=32 code=0 recoverable=1 message= detail=");
    struct stat st {};
    // Checks that the file itself exists, as an empty read could not tell an empty file from a
    // missing one with certainty.
    ASSERT_EQ(::lstat((out + "/empty.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    // The file is the sole entry, so no temporary name was left beside it.
    EXPECT_EQ(Entries(out), std::vector<std::string>{"empty.bin"});
}

TEST_F(PdmEndToEnd, Kind1WithoutATrustedSignatureStops) {
    // The run leaves out --no-signature-check and no signature is provided. It has to end in state
    // 4 with recoverable=0, unlike the pauses further down, which report state 2 and
    // recoverable=1.
    fixture_.Server().ServeFile("/files/tool.bin", PackageFixture::PatternBytes(1000));
    const DriverRun run = RunDriver(
        {"--kind", "1", "--url", fixture_.Server().Url("/files/tool.bin"), "--location", dir_ / "d"});
    EXPECT_EQ(run.process.exitCode, 2);
    EXPECT_EQ(run.result, "result state=4 code=-220 recoverable=0 message=P:-220 detail=");
}

TEST_F(PdmEndToEnd, Kind1WithTheMakersSignaturePasses) {
    // One trust store for the server's certificate and the maker's code-signing anchor.
    lumaris::testing::TestCa maker(profile_->Dir(), "Orvex Test Root", "maker-ca");
    const std::string store = profile_->Dir() + "/trust.pem";
    // The run needs both authorities: one for the HTTPS connection to the fixture server and one
    // for the signature. A store with just one of them would fail at the other step.
    lumaris::testing::ConcatenateFiles(
        store, {lumaris::testing::TestPki::Shared().CaFile(), maker.Root().certificateFile});
    Json::Value keys = lumaris::testing::HttpProfileKeys();
    keys["trustedCaFile"] = store;
    keys["codeSigningAnchorSha256"] = maker.RootSha256();
    keys["tools"]["codesign"] = lumaris::testing::CodesignTool();
    profile_->Update(keys);

    const std::string content = PackageFixture::PatternBytes(2 * kSegment + 9);
    fixture_.Server().ServeFile("/files/tool.bin", content);
    // The detached signature lies beside where the file will be.
    const lumaris::testing::TestCertificate leaf = maker.IssueLeaf("Orvex Systems Incorporated");
    // Signing happens in a separate folder and only the signature is copied to the target. The
    // tool.bin found there afterwards must therefore have come from the download.
    TempDir signing;
    lumaris::testing::WriteFile(signing / "tool.bin", content);
    std::string error;
    ASSERT_TRUE(lumaris::platform::codesign::Sign(signing / "tool.bin", leaf.certificateFile, leaf.keyFile,
                                                  "", error))
        << error;
    const std::string out = dir_ / "signed";
    // The folder and the signature have to be in place before the driver starts, because the check
    // is part of its run.
    lumaris::testing::MakeDirs(out);
    ::chmod(out.c_str(), 0700);
    lumaris::testing::WriteFile(out + "/tool.bin.sig", ReadFile(signing / "tool.bin.sig"));

    const DriverRun run = RunDriver(
        {"--kind", "1", "--url", fixture_.Server().Url("/files/tool.bin"), "--location", out, "--verbose"});
    ASSERT_EQ(run.process.exitCode, 0) << run.process.out << run.process.err;
    EXPECT_EQ(run.result, "result state=32 code=0 recoverable=1 message= detail=");
    EXPECT_TRUE(ReadFile(out + "/tool.bin") == content);
}

TEST_F(PdmEndToEnd, Kind2DiskImage) {
    if (::geteuid() != 0 && ::access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "mounting an image's volume needs root or a /dev/fuse this user may open";
    // The image carries a volume made from a folder.
    const std::string volume = dir_ / "volume";
    lumaris::testing::MakeDirs(volume + "/App.app/Contents");
    // 3 * 65536 + 11 = 196619 bytes, so the copied file is large enough for a cut or shifted copy
    // to be noticed.
    const std::string big = PackageFixture::PatternBytes(3 * kSegment + 11);
    lumaris::testing::WriteFile(volume + "/App.app/Contents/payload.bin", big);
    lumaris::testing::WriteFile(volume + "/tool", "#!/bin/sh\n");
    ::chmod((volume + "/tool").c_str(), 0750);
    const std::string image = dir_ / "made.dmg";
    const auto made = lumaris::platform::RunTool(
        {lumaris::testing::HdiutilTool(), "create", "-srcfolder", volume, image});
    ASSERT_TRUE(made.started && made.exitStatus == 0) << made.output;
    PackageAsset asset;
    asset.name = "package.dmg";
    asset.type = "DMG";
    asset.content = ReadFile(image);
    fixture_.Publish(asset);
    // The work folder is the operation location: the caller's own file there stays.
    const std::string work = dir_ / "work";
    lumaris::testing::MakeDirs(work);
    lumaris::testing::WriteFile(work + "/keep.txt", "keep");
    // The manifest is handed over as a local file here, where kind 0 fetches it from a URL.
    lumaris::testing::WriteFile(dir_ / "manifest.xml", fixture_.ManifestText());
    const DriverRun run = RunDriver({"--kind", "2", "--manifest-file", dir_ / "manifest.xml", "--location",
                                     work, "--no-signature-check", "--verbose"});
    ASSERT_EQ(run.process.exitCode, 0) << run.process.out << run.process.err;
    EXPECT_EQ(run.percents.back(), 100);
    EXPECT_TRUE(NeverDecreases(run.percents));
    EXPECT_EQ(fixture_.RangeRequestsFrom(0), 1u);
    EXPECT_TRUE(ReadFile(work + "/App.app/Contents/payload.bin") == big) << "the volume's file differs";
    EXPECT_EQ(ReadFile(work + "/tool"), "#!/bin/sh\n");
    struct stat st {};
    ASSERT_EQ(::stat((work + "/tool").c_str(), &st), 0);
    // The tool was given 0750, which differs from the usual 0644 and 0755, so a copy that applied
    // a default mode would be caught.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(ReadFile(work + "/keep.txt"), "keep");
    // The downloaded image stays in the work folder next to the files copied from it.
    EXPECT_TRUE(ReadFile(work + "/package.dmg") == asset.content);
    // The image was attached for the copy and is detached again: nothing stays mounted.
    EXPECT_NE(run.process.err.find("Detached the disk image from"), std::string::npos) << run.process.err;
    std::vector<lumaris::platform::diskimage::AttachedImage> attached;
    std::string error;
    // Asks the image registry first; the mount table is checked separately below, because an image
    // could be gone from one and still show in the other.
    ASSERT_TRUE(lumaris::platform::diskimage::ListAttachedImages(attached, error)) << error;
    EXPECT_TRUE(attached.empty());
    const std::string said = "Detached the disk image from ";
    const size_t at = run.process.err.find(said);
    ASSERT_NE(at, std::string::npos);
    const size_t end = run.process.err.find('\n', at);
    // Takes the rest of the log line as the mount point: after "Detached the disk image from /a/b"
    // and a newline, this yields "/a/b". Without a newline, the text runs to the end of the
    // output.
    const std::string mountPoint = run.process.err.substr(at + said.size(), end == std::string::npos ? end : end - at - said.size());
    EXPECT_FALSE(lumaris::platform::diskimage::MountAt(
                     lumaris::platform::diskimage::ParseMountInfo(lumaris::platform::diskimage::ReadMountInfo()), mountPoint))
        << mountPoint;
}

TEST_F(PdmEndToEnd, Kind2ZipAndAnAlreadyDownloadedPackage) {
    PackageAsset asset = zipAsset();
    fixture_.Publish(asset);
    const std::string work = dir_ / "work";
    lumaris::testing::MakeDirs(work);
    // The same arguments serve three runs on one work folder, and each run relies on the
    // package.zip that the one before it left there.
    lumaris::testing::WriteFile(dir_ / "manifest.xml", fixture_.ManifestText());
    const std::vector<std::string> args = {"--kind",     "2",  "--manifest-file",     dir_ / "manifest.xml",
                                           "--location", work, "--no-signature-check"};
    DriverRun run = RunDriver(args);
    ASSERT_EQ(run.process.exitCode, 0) << run.process.out << run.process.err;
    EXPECT_EQ(run.percents.back(), 100);
    expectExtracted(work);
    EXPECT_TRUE(ReadFile(work + "/package.zip") == asset.content);

    // The complete, valid file is kept: no download, the download share is credited at once.
    fixture_.Server().ClearLog();
    run = RunDriver(args);
    ASSERT_EQ(run.process.exitCode, 0) << run.process.out << run.process.err;
    EXPECT_TRUE(fixture_.AssetGets().empty());
    EXPECT_EQ(run.percents.back(), 100);
    EXPECT_TRUE(NeverDecreases(run.percents));

    // A damaged file there is replaced by a fresh download.
    std::string damaged = asset.content;
    // Flips one bit and leaves the size as it was, so comparing sizes is not enough to find the
    // damage. Only a check of the content can lead to the new download expected below.
    damaged[100] ^= 1;
    lumaris::testing::WriteFile(work + "/package.zip", damaged);
    fixture_.Server().ClearLog();
    run = RunDriver(args);
    ASSERT_EQ(run.process.exitCode, 0) << run.process.out << run.process.err;
    EXPECT_FALSE(fixture_.AssetGets().empty());
    EXPECT_TRUE(ReadFile(work + "/package.zip") == asset.content);
}

TEST_F(PdmEndToEnd, Kind3ExtractsIntoTheExtractionFolder) {
    PackageAsset asset = zipAsset();
    // The extraction is asked for on the command line with --extraction-folder, into a folder
    // apart from the work folder that holds the package.
    asset.extractAction = false;
    fixture_.Publish(asset);
    const std::string work = dir_ / "work";
    const std::string target = dir_ / "extracted";
    lumaris::testing::MakeDirs(work);
    lumaris::testing::WriteFile(dir_ / "manifest.xml", fixture_.ManifestText());
    const DriverRun run =
        RunDriver({"--kind", "3", "--manifest-file", dir_ / "manifest.xml", "--location", work,
                   "--extraction-folder", target, "--tail-first", "--no-signature-check", "--verbose"});
    ASSERT_EQ(run.process.exitCode, 0) << run.process.out << run.process.err;
    // A successful run of this kind ends in state 128, where kinds 0 and 1 report 32.
    EXPECT_EQ(run.result, "result state=128 code=0 recoverable=1 message= detail=");
    EXPECT_EQ(run.percents.back(), 100);
    expectExtracted(target);
    // Extracted while downloading, not afterwards.
    EXPECT_NE(run.process.err.find("Starting the overlapped extraction."), std::string::npos);
    // The files alone would not show which way was taken, since a later extraction gives the same
    // result. The log has to contain the first message and lack this one.
    EXPECT_EQ(run.process.err.find("The overlapped extraction did not run"), std::string::npos);
    // Left under the temporary name by the tail-first download.
    EXPECT_TRUE(ReadFile(work + "/package.zip.okmdownload") == fixture_.Asset().content);
}

TEST_F(PdmEndToEnd, Kind3WithTheFinishedFileAlreadyThereExtractsItWithoutWaiting) {
    PackageAsset asset = zipAsset();
    asset.extractAction = false;
    fixture_.Publish(asset);
    const std::string work = dir_ / "work";
    const std::string target = dir_ / "extracted";
    lumaris::testing::MakeDirs(work);
    // Put under its final name before the run. The manifest still describes the same bytes, so the
    // file passes validation and there is nothing to fetch.
    lumaris::testing::WriteFile(work + "/package.zip", asset.content);
    lumaris::testing::WriteFile(dir_ / "manifest.xml", fixture_.ManifestText());
    const DriverRun run =
        RunDriver({"--kind", "3", "--manifest-file", dir_ / "manifest.xml", "--location", work,
                   "--extraction-folder", target, "--tail-first", "--no-signature-check", "--verbose"});
    ASSERT_EQ(run.process.exitCode, 0) << run.process.out << run.process.err;
    EXPECT_EQ(run.result, "result state=128 code=0 recoverable=1 message= detail=");
    // Without a download no segments are written that could drive the overlapped extraction, so
    // the whole file is extracted afterwards, as the log must say.
    EXPECT_TRUE(fixture_.AssetGets().empty());
    EXPECT_NE(run.process.err.find("Asset is already downloaded and validated at"), std::string::npos);
    EXPECT_NE(run.process.err.find("The overlapped extraction did not run; extracting " + work +
                                   "/package.zip to " + target),
              std::string::npos);
    expectExtracted(target);
}

TEST_F(PdmEndToEnd, Kind3WithLzma2EntriesCountsTheExtractedBytes) {
    const std::string big = PackageFixture::PatternBytes(300000, 3);
    TempDir zip;
    ASSERT_TRUE(
        lumaris::testing::WriteZip(zip / "p.zip", {lumaris::testing::Lzma2Entry("big.bin", big),
                                                   lumaris::testing::Lzma2Entry("small.txt", "small\n")}));
    PackageAsset asset;
    // The asset keeps its default name and segment size; the test depends on neither.
    asset.content = ReadFile(zip / "p.zip");
    asset.extractAction = false;
    fixture_.Publish(asset);
    const std::string work = dir_ / "work";
    const std::string target = dir_ / "extracted";
    lumaris::testing::MakeDirs(work);
    lumaris::testing::WriteFile(dir_ / "manifest.xml", fixture_.ManifestText());
    const DriverRun run = RunDriver({"--kind", "3", "--manifest-file", dir_ / "manifest.xml", "--location",
                                     work, "--extraction-folder", target, "--tail-first", "--entry-mode", "1",
                                     "--no-signature-check"});
    ASSERT_EQ(run.process.exitCode, 0) << run.process.out << run.process.err;
    EXPECT_EQ(run.result, "result state=128 code=0 recoverable=1 message= detail=");
    EXPECT_TRUE(ReadFile(target + "/big.bin") == big);
    EXPECT_EQ(ReadFile(target + "/small.txt"), "small\n");
    // The count is of unpacked bytes: 300000 for the first file and 6 for "small" with its
    // newline, 300006 together. The compressed size would give another number.
    EXPECT_EQ(run.lastExtracted, big.size() + 6);
}

TEST_F(PdmEndToEnd, Kind3WithAPackageThatIsNoZipCompletesWithFailedExtraction) {
    PackageAsset asset;
    asset.name = "package.zip";
    // The bytes match their validation data, so the download succeeds and only the extraction
    // fails. This ends with exit code 3, state 64 and code=0, where the same kind of content stops
    // a kind 0 run with code -230.
    asset.content = PackageFixture::PatternBytes(2 * kSegment + 5);
    asset.extractAction = false;
    fixture_.Publish(asset);
    const std::string work = dir_ / "work";
    lumaris::testing::MakeDirs(work);
    lumaris::testing::WriteFile(dir_ / "manifest.xml", fixture_.ManifestText());
    const DriverRun run =
        RunDriver({"--kind", "3", "--manifest-file", dir_ / "manifest.xml", "--location", work,
                   "--extraction-folder", dir_ / "extracted", "--tail-first", "--no-signature-check"});
    EXPECT_EQ(run.process.exitCode, 3) << run.process.out << run.process.err;
    EXPECT_EQ(run.result, "result state=64 code=0 recoverable=1 message= detail=");
    // Why, on standard error without --verbose.
    EXPECT_EQ(run.process.err,
              "pdm_download: " + work + "/package.zip.okmdownload is not a readable zip archive\n");
}

// Refused at the start, each kind says why on standard error in one line, without --verbose.
TEST_F(PdmEndToEnd, ARefusedStartSaysWhy) {
    lumaris::testing::WriteFile(dir_ / "manifest.xml", "<manifest/>");
    lumaris::testing::WriteFile(dir_ / "file", "a file");
    struct Row {
        const char* kind;
        std::string location;
        std::string reason;
    };
    // Each location fails in its own way: one lies below a regular file and cannot be made, one
    // does not exist, and one is a regular file. Kind 1 tries to make a missing folder, while kind
    // 2 refuses it.
    const Row rows[] = {
        {"1", dir_ / "file/sub", "the operation location " + dir_ / "file/sub" + " cannot be made: "},
        {"2", dir_ / "missing", "the operation location " + dir_ / "missing" + " cannot be reached: "},
        {"3", dir_ / "file", "the operation location " + dir_ / "file" + " is not a folder"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        const DriverRun run = RunDriver({"--kind", row.kind, "--url", "https://127.0.0.1:1/x.bin",
                                         "--manifest-file", dir_ / "manifest.xml", "--location", row.location,
                                         "--extraction-folder", dir_ / "ex"});
        EXPECT_EQ(run.process.exitCode, 1);
        EXPECT_NE(run.process.out.find("start failed -1 code="), std::string::npos) << run.process.out;
        // Searching backwards from position 0 finds the text only at the very start. Reasons that
        // end in a colon are followed by wording that is not compared.
        EXPECT_EQ(run.process.err.rfind("pdm_download: " + row.reason, 0), 0u) << run.process.err;
        // One newline in total means that the reason is the only line.
        EXPECT_EQ(std::count(run.process.err.begin(), run.process.err.end(), '\n'), 1) << run.process.err;
    }
}

// A manifest file that is no document is refused by where parsing stopped; its text is written
// nowhere, not even with --verbose. One reached through a link is not read at all.
TEST_F(PdmEndToEnd, AManifestFilesTextIsNeverEchoed) {
    const std::string secret = "SECRET-7f3a";
    lumaris::testing::WriteFile(dir_ / "broken.xml", "<manifest>\n<version>" + secret);
    ::symlink((dir_ / "broken.xml").c_str(), (dir_ / "linked.xml").c_str());
    const std::string work = dir_ / "work";
    lumaris::testing::MakeDirs(work);
    struct Row {
        std::string file;
        int exitCode;
        std::string reason;
    };
    const Row rows[] = {
        {dir_ / "broken.xml", 2,
         "pdm_download: Could not init xml parser with download manifest XML: Start-end tags mismatch at "
         "line 2, "
         "column 20\n"},
        {dir_ / "linked.xml", 1,
         "pdm_download: the manifest file " + dir_ / "linked.xml" +
             " cannot be read: a link, which is never followed\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        const DriverRun run =
            RunDriver({"--kind", "2", "--manifest-file", row.file, "--location", work, "--verbose"});
        EXPECT_EQ(run.process.exitCode, row.exitCode) << run.process.out << run.process.err;
        EXPECT_EQ(run.process.out.find(secret), std::string::npos) << run.process.out;
        EXPECT_EQ(run.process.err.find(secret), std::string::npos) << run.process.err;
        // The added newline lets the search below find the message at the start of any line, the
        // first one included. With --verbose, log lines may come before it.
        const std::string err = "\n" + run.process.err;
        const size_t at = err.find("\npdm_download: ");
        ASSERT_NE(at, std::string::npos) << run.process.err;
        // Starts after the newline at position at and runs through the newline that ends the line.
        // The difference of the two positions is exactly that length, so the expected reasons end
        // in a newline too.
        EXPECT_EQ(err.substr(at + 1, err.find('\n', at + 1) - at), row.reason);
    }
}

TEST_F(PdmEndToEnd, ManifestNotFound) {
    fixture_.Publish(zipAsset());
    // The status is set after publishing, so everything else the run could ask for is available
    // and the missing manifest is the sole cause.
    fixture_.SetStatus(PackageFixture::ManifestPath(), 404);
    const DriverRun run = RunDriver(
        {"--kind", "0", "--url", fixture_.ManifestUrl(), "--location", dir_ / "out", "--no-signature-check"});
    EXPECT_EQ(run.process.exitCode, 2);
    EXPECT_EQ(run.result, "result state=4 code=-4 recoverable=0 message=P:-4,PS:404,G:-4 detail=" +
                              fixture_.ManifestUrl());
    ASSERT_EQ(run.errors.size(), 1u);
    // The error record is the same text as the message in the result line, with the server's 404
    // in the middle.
    EXPECT_EQ(run.errors[0], "P:-4,PS:404,G:-4");
    // The temporary work folder has to be removed after a failed run as well.
    EXPECT_TRUE(Entries(tmpFolder()).empty());
}

TEST_F(PdmEndToEnd, DocumentsThatCannotBeUsedStopWithMinusThree) {
    struct Case {
        const char* what;
        std::function<void(PackageFixture&)> change;
        std::string logText;
    };
    const Case cases[] = {
        {"manifest without version",
         [](PackageFixture& f) {
             std::string text = f.ManifestText();
             // The 10 is the length of "</version>", so the erased part runs from the opening tag
             // through the end of the closing one.
             text.erase(text.find("<version>"), text.find("</version>") + 10 - text.find("<version>"));
             f.SetManifestText(text);
         },
         "Could not find manifest version"},
        {"validation size differs",
         [](PackageFixture& f) {
             // Describes a content that is one byte longer than the one served, so digests and
             // sizes agree within the document but not with the manifest.
             f.SetValidationText(
                 PackageFixture::ValidationDocument(f.Asset().content + "x", kSegment, "TYPE2"));
         },
         "The size of asset does not match with the size in the validator"},
        {"validation segments too small for the engine",
         [](PackageFixture& f) {
             // 0x8000 is 32768, half of the smallest size the engine accepts. The next case uses
             // 0x800000, or 8388608, twice the largest.
             f.SetValidationText(PackageFixture::ValidationDocument(f.Asset().content, 0x8000, "TYPE2"));
         },
         "The segment size 32768 of the validation data is outside the download range 65536 to 4194304"},
        {"validation segments too large for the engine",
         [](PackageFixture& f) {
             f.SetValidationText(PackageFixture::ValidationDocument(f.Asset().content, 0x800000, "TYPE2"));
         },
         "The segment size 8388608 of the validation data is outside the download range 65536 to 4194304"},
        {"asset URL without a file name",
         [](PackageFixture& f) {
             std::string text = f.ManifestText();
             const std::string url = "<asset_path>" + f.AssetUrl() + "</asset_path>";
             // The last part of the address becomes "..", which would name the parent folder if it
             // were used as a file name.
             text.replace(text.find(url), url.size(), "<asset_path>" + f.BaseUrl() + "..</asset_path>");
             f.SetManifestText(text);
         },
         "The asset file name '..' cannot be used"},
        {"validation with a missing segment",
         [](PackageFixture& f) {
             std::string text = f.ValidationText();
             const size_t at = text.find("segmentNumber=\"2\"");
             // Both texts are 17 characters long, so the document keeps its shape. The package has
             // far fewer than nine segments, so this leaves a gap at 2 rather than a duplicate.
             text.replace(at, 17, "segmentNumber=\"9\"");
             f.SetValidationText(text);
         },
         "Validation data for asset sequence number 1 could not be initialized"},
    };
    for (const Case& c : cases) {
        // Publishing again for each case replaces the documents changed by the one before, so
        // every case has a single defect.
        fixture_.Publish(zipAsset());
        c.change(fixture_);
        const DriverRun run = RunDriver({"--kind", "0", "--url", fixture_.ManifestUrl(), "--location",
                                         dir_ / "out", "--no-signature-check", "--verbose"});
        EXPECT_EQ(run.process.exitCode, 2) << c.what;
        EXPECT_EQ(run.result, "result state=4 code=-3 recoverable=0 message=P:-3 detail=") << c.what;
        EXPECT_NE(run.process.err.find(c.logText), std::string::npos) << c.what << "\n" << run.process.err;
        EXPECT_TRUE(fixture_.AssetGets().empty()) << c.what;
        // The total equals the manifest and validation requests added together, so nothing else
        // was asked for. This holds only because the log is cleared after each case.
        EXPECT_EQ(fixture_.Server().RequestCount(),
                  fixture_.Server().RequestsFor(PackageFixture::ManifestPath()).size() +
                      fixture_.Server().RequestsFor(fixture_.ValidationPath()).size())
            << c.what;
        fixture_.Server().ClearLog();
    }
}

TEST_F(PdmEndToEnd, PlainHttpAssetIsRefusedWithoutARequest) {
    PackageAsset asset = zipAsset();
    fixture_.Publish(asset);
    const std::string https = "<asset_path>" + fixture_.AssetUrl() + "</asset_path>";
    // Replaces the five characters of "https" with "http" and leaves host, port and path as they
    // were.
    const std::string http = fixture_.AssetUrl().replace(0, 5, "http");
    std::string manifest = fixture_.ManifestText();
    manifest.replace(manifest.find(https), https.size(), "<asset_path>" + http + "</asset_path>");
    fixture_.SetManifestText(manifest);
    const DriverRun run = RunDriver(
        {"--kind", "0", "--url", fixture_.ManifestUrl(), "--location", dir_ / "out", "--no-signature-check"});
    EXPECT_EQ(run.process.exitCode, 2);
    // PS:0 stands where other failures carry the server's status: no request was made, so there is
    // no status to report.
    EXPECT_EQ(run.result, "result state=4 code=-4 recoverable=0 message=P:-4,PS:0,G:-4 detail=" + http);
    EXPECT_TRUE(fixture_.Server().RequestsFor(fixture_.AssetPath()).empty());
}

// One request and at most two credential passes, then a pause for the user: never a storm of
// sign-ins that could lock the account.
TEST_F(PdmEndToEnd, ProxyThatAlwaysAsksForAuthentication) {
    struct Case {
        const char* kind;
        const char* user;
    };
    fixture_.Publish(zipAsset());
    fixture_.Server().ServeFile("/files/tool.bin", PackageFixture::PatternBytes(3 * kSegment));
    const std::string fileUrl = fixture_.Server().Url("/files/tool.bin");
    for (const Case& c : {Case{"0", "alice"}, Case{"0", ""}, Case{"1", "alice"}, Case{"1", ""}}) {
        const std::string what = std::string("kind ") + c.kind + " user '" + c.user + "'";
        // A new proxy for each case, so its counters start at zero and the limits below apply to
        // one run.
        AlwaysAuthProxy proxy;
        Json::Value keys = lumaris::testing::HttpProfileKeys();
        keys["tools"]["hdiutil"] = lumaris::testing::HdiutilTool();
        lumaris::testing::SetProxy(keys, proxy.Url());
        profile_->Update(keys);
        const std::string url = std::string(c.kind) == "0" ? fixture_.ManifestUrl() : fileUrl;
        std::vector<std::string> arguments = {"--kind", c.kind, "--url", url, "--location", dir_ / "out",
                                              "--no-signature-check"};
        // An empty user leaves the option out altogether. The password is in the environment in
        // all four cases, so it is also there when no user is named.
        if (*c.user != '\0') {
            arguments.push_back("--proxy-user");
            arguments.push_back(c.user);
        }
        const DriverRun run = RunDriver(arguments, {{"PDM_PROXY_PASSWORD", "wrongpw"}});
        EXPECT_EQ(run.process.exitCode, 2) << what;
        EXPECT_EQ(run.result, "result state=2 code=-8 recoverable=1 message=P:-8,PS:407,G:-8 detail=" + url)
            << what;
        EXPECT_EQ(fixture_.Server().RequestCount(), 0u) << what;
        // Shows that the run did go through the proxy; otherwise the upper limits below would hold
        // without meaning anything.
        EXPECT_FALSE(proxy.RequestLines().empty()) << what;
        // One first request and two passes with credentials make at most 3.
        EXPECT_LE(proxy.RequestLines().size(), 3u) << what;
        EXPECT_LE(proxy.AuthorizedRequests(), 2u) << what;
    }
}

TEST_F(PdmEndToEnd, CorruptedSegmentIsFetchedAgainThenTheRunPauses) {
    PackageAsset asset = zipAsset();
    fixture_.Publish(asset);
    // Byte 2 * 65536 + 1234 = 132306 lies in segment 2. The validation document still describes
    // the original content, so this segment fails each time it is fetched.
    fixture_.CorruptAssetByte(2 * kSegment + 1234);
    const DriverRun run = RunDriver({"--kind", "0", "--url", fixture_.ManifestUrl(), "--location",
                                     dir_ / "out", "--no-signature-check", "--connections", "2", "--verbose"});
    EXPECT_EQ(run.process.exitCode, 2);
    // State 2 with recoverable=1 is a pause that can be resumed, unlike state 4 with
    // recoverable=0.
    EXPECT_EQ(run.result, "result state=2 code=-60 recoverable=1 message=P:-60,PS:417,G:-60 detail=" +
                              fixture_.AssetUrl());
    // Fetched again up to the engine's limit of failures for one segment, and not once more.
    EXPECT_EQ(Rejections(run, 2), gde::RetryCounter::kSegmentValidationLimit) << run.process.err;
    EXPECT_LE(fixture_.RangeRequestsFrom(2 * kSegment),
              static_cast<size_t>(gde::RetryCounter::kSegmentValidationLimit));
    EXPECT_LT(run.percents.back(), 100);
    EXPECT_TRUE(NeverDecreases(run.percents));
}

// A document whose digests are written in upper case matches no segment (they are compared as
// written): every segment is rejected, none fetched more often than the limit allows.
TEST_F(PdmEndToEnd, UpperCaseDigestsEndTheRunWithinTheRetryLimit) {
    PackageAsset asset = zipAsset();
    fixture_.Publish(asset);
    std::string document = fixture_.ValidationText();
    const std::string open = "\">";
    // Steps from one opening tag to the next. The closing tag has a slash after its bracket and so
    // does not match the search text.
    for (size_t at = document.find("<segment "); at != std::string::npos; at = document.find("<segment ", at)) {
        // Moves past the end of the opening tag to the digest, so ab12 between the tags becomes
        // AB12 while the attributes keep their case. The inner loop stops at the bracket of the
        // closing tag.
        at = document.find(open, at) + open.size();
        for (; document[at] != '<'; ++at)
            document[at] = static_cast<char>(std::toupper(static_cast<unsigned char>(document[at])));
    }
    // If no digest contained a letter, the document would be unchanged and the run would simply
    // succeed.
    ASSERT_NE(document, fixture_.ValidationText());
    fixture_.SetValidationText(document);
    const DriverRun run = RunDriver({"--kind", "0", "--url", fixture_.ManifestUrl(), "--location",
                                     dir_ / "out", "--no-signature-check", "--connections", "2", "--verbose"});
    EXPECT_EQ(run.process.exitCode, 2);
    EXPECT_EQ(run.result, "result state=2 code=-60 recoverable=1 message=P:-60,PS:417,G:-60 detail=" +
                              fixture_.AssetUrl());
    // Rounds up so that a partial last segment counts: 200500 bytes give (200500 + 65535) / 65536
    // = 4.
    const uint64_t segments = (asset.content.size() + kSegment - 1) / kSegment;
    uint64_t most = 0;
    for (uint64_t i = 0; i < segments; ++i) {
        EXPECT_LE(Rejections(run, i), gde::RetryCounter::kSegmentValidationLimit) << i;
        EXPECT_LE(fixture_.RangeRequestsFrom(i * kSegment),
                  static_cast<size_t>(gde::RetryCounter::kSegmentValidationLimit))
            << i;
        // The run ends once a segment reaches the limit, and others may have been rejected less
        // often by then. So each one is checked against the limit, and just the highest count has
        // to equal it.
        most = std::max(most, Rejections(run, i));
    }
    EXPECT_EQ(most, gde::RetryCounter::kSegmentValidationLimit) << run.process.err;
}

TEST_F(PdmEndToEnd, ActionFailureStopsTheRun) {
    PackageAsset asset;
    asset.name = "package.zip";
    // The 65635 bytes pass validation, so the run gets as far as the extraction and fails there.
    // The last percent stays at 80.
    asset.content = PackageFixture::PatternBytes(kSegment + 99);  // no ZIP archive
    fixture_.Publish(asset);
    const DriverRun run = RunDriver(
        {"--kind", "0", "--url", fixture_.ManifestUrl(), "--location", dir_ / "out", "--no-signature-check"});
    EXPECT_EQ(run.process.exitCode, 2);
    EXPECT_EQ(run.result, "result state=4 code=-230 recoverable=0 message=P:-230 detail=");
    EXPECT_EQ(run.percents.back(), 80);
}

TEST(PdmDriver, UsageErrors) {
    // In order: no arguments at all, a kind beyond 3, an unknown option, and an option without its
    // value.
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {"--kind", "4", "--location", "/tmp/x"},
                                                 {"--kind", "0", "--bogus"},
                                                 {"--kind", "1", "--url"}}) {
        // Started directly instead of through RunDriver, whose added --timeout would follow the
        // bare --url and be read as its value.
        std::vector<std::string> argv = {LUMARIS_PDM_DOWNLOAD_TOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        const ProcessResult r = lumaris::testing::RunProcess(argv);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("usage: pdm_download"), std::string::npos);
    }
    // A refused initiator.
    const ProcessResult r =
        lumaris::testing::RunProcess({LUMARIS_PDM_DOWNLOAD_TOOL, "--kind", "0", "--location", "/tmp/x"});
    // These arguments are well formed, so there is no usage text. Kind 0 lacks its URL, which is
    // noticed at initialisation and gives the same exit code with another message.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("init failed -10"), std::string::npos);
}

}  // namespace
}  // namespace orvex::PackageDownloadManager

// Runs as root with a console user: kinds 2 and 3 work in the work folder the run held at its start,
// also in their last step. The person moves the work folder away and moves another folder to its path
// (outside the home root's closed folder beside it, in the home a third user's open folder) at the
// download's start, at its end or just before the action: the extract action unpacks the archive,
// or copies the image's volume, into the folder the run held, and the folder now at the path gets
// nothing.
#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "download/engine/EnginePreference.h"
#include "download/pdm/PdmWorkflow.h"
#include "download/pdm/tests/PdmTestSupport.h"
#include "platform/process/Spawn.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/PackageFixture.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/support/ToolPaths.h"
#include "testing/zip/ZipWriter.h"

namespace orvex::PackageDownloadManager {
namespace {

namespace fs = std::filesystem;
using lumaris::testing::PackageAsset;
using lumaris::testing::PackageFixture;
using lumaris::testing::ReadFile;
using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;

constexpr uid_t kPerson = 1000;  // the profile's console user when root runs the tests
constexpr uid_t kThird = 3003;   // another local user

enum class Place { OutsideTheHome, InTheHome };
enum class Moment { DownloadStart, DownloadEnd, BeforeTheAction };

struct Row {
    Place place;
    uint32_t kind;
    bool image;
    Moment moment;
};

std::string RowName(const ::testing::TestParamInfo<Row>& info) {
    const Row& row = info.param;
    std::string name = row.place == Place::InTheHome ? "Home" : "Outside";
    name += row.kind == kInitiatorManifestData ? "Kind2" : "Kind3";
    name += row.image ? "Image" : "Zip";
    name += row.moment == Moment::DownloadStart ? "AtTheDownloadsStart"
            : row.moment == Moment::DownloadEnd ? "AtTheDownloadsEnd"
                                                : "BeforeTheAction";
    return name;
}

void PrintTo(const Row& row, std::ostream* out) {
    *out << (row.place == Place::InTheHome ? "in the home" : "outside the home") << ", kind " << row.kind
         << ", " << (row.image ? "disk image" : "ZIP") << ", moved "
         << (row.moment == Moment::DownloadStart ? "at the download's start"
             : row.moment == Moment::DownloadEnd ? "at the download's end"
                                                 : "before the action");
}

std::vector<Row> Rows() {
    std::vector<Row> rows;
    for (const Place place : {Place::OutsideTheHome, Place::InTheHome})
        for (const uint32_t kind : {kInitiatorManifestData, kInitiatorOverlapped})
            for (const bool image : {false, true})
                for (const Moment moment :
                     {Moment::DownloadStart, Moment::DownloadEnd, Moment::BeforeTheAction})
                    rows.push_back({place, kind, image, moment});
    return rows;
}

struct HookScope {
    explicit HookScope(std::function<void(uint32_t)> hook) { testhooks::SetBeforeState(std::move(hook)); }
    ~HookScope() { testhooks::SetBeforeState(nullptr); }
};

std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.insert(entry.path().filename());
    return names;
}

struct stat Stat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

class HeldOperationFolderAsRoot : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: a console user's home and other users' folders";
        const Row& row = GetParam();
        if (row.image &&
            (::access("/usr/bin/squashfuse", X_OK) != 0 || ::access("/usr/bin/mksquashfs", X_OK) != 0))
            GTEST_SKIP() << "needs squashfuse and squashfs-tools (scripts/install-deps.sh)";
        Json::Value keys = lumaris::testing::HttpProfileKeys();
        keys["tools"]["hdiutil"] = lumaris::testing::HdiutilTool();
        profile_ = std::make_unique<lumaris::testing::ProfileScope>(keys);
        lumaris::testing::MakeDirs(profile_->Root() + "/tmp");
        ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);

        // The package: the name of root's file among its entries, and a file of several segments.
        big_ = PackageFixture::PatternBytes(300000, 7);
        asset_.segmentSize = gde::kMinSegmentSize;
        asset_.extractAction = true;
        if (row.image) {
            const std::string volume = dir_ / "volume";
            lumaris::testing::MakeDirs(volume);
            WriteFile(volume + "/f003.txt", "package's\n");
            WriteFile(volume + "/readme.txt", "ours\n");
            WriteFile(volume + "/data.bin", big_);
            const std::string image = dir_ / "made.dmg";
            const auto made = lumaris::platform::RunTool(
                {lumaris::testing::HdiutilTool(), "create", "-srcfolder", volume, image});
            ASSERT_TRUE(made.started && made.exitStatus == 0) << made.output;
            asset_.name = "package.dmg";
            asset_.type = "DMG";
            asset_.content = ReadFile(image);
        } else {
            auto data = lumaris::testing::FileEntry("data.bin", big_);
            data.method = 0;  // stored: the archive spans several segments
            ASSERT_TRUE(lumaris::testing::WriteZip(
                dir_ / "p.zip", {lumaris::testing::FileEntry("f003.txt", "package's\n"),
                                 lumaris::testing::FileEntry("readme.txt", "ours\n"), data}));
            asset_.name = "package.zip";
            asset_.content = ReadFile(dir_ / "p.zip");
        }
        fixture_.Publish(asset_);
    }

    std::unique_ptr<lumaris::testing::ProfileScope> profile_;
    TempDir dir_;
    PackageFixture fixture_;
    PackageAsset asset_;
    std::string big_;
};

TEST_P(HeldOperationFolderAsRoot, TheActionFillsTheHeldWorkFolderNotTheFolderMovedToItsPath) {
    const Row& row = GetParam();
    const bool home = row.place == Place::InTheHome;
    // The person's folder that holds the work folder and the folder they move to its path.
    std::string base;
    std::string other;
    if (home) {
        base = profile_->Home() + "/project";
        profile_->MakeHomeDirs(base + "/work");
        // A third user's open folder in the person's folder.
        other = base + "/drop";
        fs::create_directories(other);
        WriteFile(other + "/theirs.txt", "theirs\n");
        ASSERT_EQ(::lchown((other + "/theirs.txt").c_str(), kThird, kThird), 0);
        ASSERT_EQ(::chown(other.c_str(), kThird, kThird), 0);
        ASSERT_EQ(::chmod(other.c_str(), 0777), 0);
    } else {
        // The person's work folder and root's closed folder, both in the person's own folder.
        base = dir_ / "area";
        fs::create_directories(base + "/work");
        ASSERT_EQ(::chmod((base + "/work").c_str(), 0755), 0);
        ASSERT_EQ(::chown((base + "/work").c_str(), kPerson, kPerson), 0);
        ASSERT_EQ(::chown(base.c_str(), kPerson, kPerson), 0);
        ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
        other = base + "/rootsecret";
        fs::create_directories(other);
        ASSERT_EQ(::chmod(other.c_str(), 0700), 0);
        WriteFile(other + "/f003.txt", "root's\n");
        ASSERT_EQ(::chmod((other + "/f003.txt").c_str(), 0600), 0);
    }
    const std::string work = base + "/work";
    const std::string away = base + "/work.away";
    const std::string extracted = base + "/extracted";
    const std::set<std::string> otherNames = Names(other);

    // The person's two renames, at the row's moment (each a rename of an entry of their own folder).
    bool moved = false;
    HookScope hook([&](uint32_t state) {
        if (moved) return;
        const bool now = row.moment == Moment::DownloadStart ? state == DOWNLOAD_ASSET
                         : row.moment == Moment::DownloadEnd
                             ? state == DOWNLOAD_ASSET && fs::exists(work + "/" + asset_.name)
                             : state == EXECUTE_ASSET;
        if (!now) return;
        moved = true;
        ASSERT_EQ(std::rename(work.c_str(), away.c_str()), 0);
        ASSERT_EQ(std::rename(other.c_str(), work.c_str()), 0);
    });
    PdmInitRecord r;
    r.initiator.kind = row.kind;
    r.initiator.checkSignature = false;
    r.initiator.initiatorData = fixture_.ManifestText();
    r.initiator.operationLocation = work;
    if (row.kind == kInitiatorOverlapped) r.initiator.extractionFolder = extracted;
    testing::RecordingLogger log;
    const testing::RunResult result = testing::RunToEnd(r, std::chrono::seconds(60));

    ASSERT_TRUE(result.finished) << "the run did not end within 60 s";
    ASSERT_TRUE(moved) << "the folders were never moved";
    // Kind 3 unpacks an archive while it downloads; an image is no archive, and that extraction fails.
    const uint32_t expected = row.kind == kInitiatorManifestData ? PDM_COMPLETED
                              : row.image                        ? PDM_COMPLETED_EXTRACTION_FAILED
                                                                 : PDM_COMPLETED_EXTRACTION_SUCCEEDED;
    EXPECT_EQ(result.progress.state, expected)
        << result.error.code << " " << result.error.message << " " << result.error.reason;
    EXPECT_EQ(result.error.code, 0);

    // The action's entries are in the folder the run held, made as whom that folder is worked in as.
    EXPECT_EQ(ReadFile(away + "/f003.txt"), "package's\n");
    EXPECT_EQ(ReadFile(away + "/readme.txt"), "ours\n");
    EXPECT_TRUE(ReadFile(away + "/data.bin") == big_) << "data.bin differs";
    // The person's folder is worked in as the person, in the home or not.
    if (fs::exists(away + "/readme.txt")) EXPECT_EQ(Stat(away + "/readme.txt").st_uid, kPerson);

    // The folder now at the work folder's path is as it was.
    EXPECT_EQ(Names(work), otherNames);
    if (home) {
        EXPECT_EQ(ReadFile(work + "/theirs.txt"), "theirs\n");
    } else {
        EXPECT_EQ(ReadFile(work + "/f003.txt"), "root's\n");
        EXPECT_EQ(Stat(work + "/f003.txt").st_mode & 07777, 0600u);
        EXPECT_EQ(Stat(work).st_mode & 07777, 0700u);
    }
}

INSTANTIATE_TEST_SUITE_P(Moves, HeldOperationFolderAsRoot, ::testing::ValuesIn(Rows()), RowName);

}  // namespace
}  // namespace orvex::PackageDownloadManager

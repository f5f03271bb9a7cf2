// Runs as root with a console user: a name with a folder part below root's location leads into the
// person's folder there (root's 0755 folder holding her folder sub). A kind-1 download named sub/x.bin
// makes x.bin as hers, as everything else made in her folder is; a ZIP whose entry is sub/x.bin is
// extracted there as hers, or refused with one line saying what and why (the folder and both owners).
#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "download/pdm/tests/PdmTestSupport.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/PackageFixture.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/zip/ZipWriter.h"

namespace orvex::PackageDownloadManager {
namespace {

namespace fs = std::filesystem;
using lumaris::testing::PackageAsset;
using lumaris::testing::PackageFixture;
using lumaris::testing::ReadFile;
using lumaris::testing::TempDir;

constexpr uid_t kPerson = 1000;  // the profile's console user when root runs the tests

struct Row {
    const char* name;
    uint32_t kind;
    bool zip;
};

std::string RowName(const ::testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

class NameIntoAPersonsFolderAsRoot : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: a console user and her folder";
        profile_ = std::make_unique<lumaris::testing::ProfileScope>(lumaris::testing::HttpProfileKeys());
        lumaris::testing::MakeDirs(profile_->Root() + "/tmp");
        ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
    }

    std::unique_ptr<lumaris::testing::ProfileScope> profile_;
    TempDir dir_;
    PackageFixture fixture_;
};

TEST_P(NameIntoAPersonsFolderAsRoot, IsMadeAsTheFoldersOwnerOrRefusedWithAReason) {
    const Row& row = GetParam();
    const std::string location = dir_ / "location";
    fs::create_directories(location + "/sub");
    ASSERT_EQ(::chmod(location.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((location + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(::chown((location + "/sub").c_str(), kPerson, kPerson), 0);

    const std::string content = PackageFixture::PatternBytes(70000, 5);
    PackageAsset asset;
    PdmInitRecord r;
    r.initiator.kind = row.kind;
    r.initiator.checkSignature = false;
    r.initiator.operationLocation = location;
    if (row.zip) {
        ASSERT_TRUE(
            lumaris::testing::WriteZip(dir_ / "p.zip", {lumaris::testing::FileEntry("sub/x.bin", content)}));
        asset.content = ReadFile(dir_ / "p.zip");
        fixture_.Publish(asset);
        r.initiator.initiatorUrl = fixture_.ManifestUrl();
    } else {
        asset.name = "x.bin";
        asset.type = "BINARY";
        asset.content = content;
        fixture_.Publish(asset);
        r.initiator.initiatorUrl = fixture_.AssetUrl();
        r.initiator.fileName = "sub/x.bin";
    }
    testing::RecordingLogger log;
    const testing::RunResult result = testing::RunToEnd(r, std::chrono::seconds(60));
    ASSERT_TRUE(result.finished) << "the run did not end within 60 s";
    const std::string made = location + "/sub/x.bin";
    struct stat st {};
    if (result.progress.state == PDM_COMPLETED) {
        ASSERT_EQ(::lstat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kPerson) << "made in her folder as root";
        EXPECT_EQ(ReadFile(made), content);
    } else {
        // Refused: one line says what and why.
        EXPECT_TRUE(row.zip) << "state " << result.progress.state << " " << result.error.message;
        EXPECT_NE(::lstat(made.c_str(), &st), 0);
        EXPECT_TRUE(log.HasPart("ERROR", "into " + location + ": ")) << "no line names what was refused";
        EXPECT_TRUE(log.HasPart("ERROR", "not this run's own folder")) << "no line says why";
        EXPECT_TRUE(log.HasPart("ERROR", location + "/sub: a folder of uid 1000's, not of root's"))
            << "no line names the folder and both owners";
    }
    EXPECT_EQ(fs::directory_iterator(location + "/sub") == fs::directory_iterator(), !fs::exists(made));
    if (HasFailure())
        for (const testing::LogLine& line : log.Lines())
            if (line.level == "ERROR" || line.level == "WARN")
                std::printf("  %s %s\n", line.level.c_str(), line.message.c_str());
}

INSTANTIATE_TEST_SUITE_P(Names, NameIntoAPersonsFolderAsRoot,
                         ::testing::Values(Row{"Kind1FileNameWithAFolderPart", kInitiatorSingleFile, false},
                                           Row{"Kind0ZipEntryWithAFolderPart", kInitiatorManifestUrl, true}),
                         RowName);

}  // namespace
}  // namespace orvex::PackageDownloadManager

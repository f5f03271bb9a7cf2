// The work folder is reached once, when the run starts: the engine, the extraction while downloading
// and the workflow all work in that very folder. A folder put at its path later is never used.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "download/engine/EnginePreference.h"
#include "download/pdm/PdmWorkflow.h"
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

// Clears the hook however the test ends.
struct HookScope {
    explicit HookScope(std::function<void(uint32_t)> hook) { testhooks::SetBeforeState(std::move(hook)); }
    ~HookScope() { testhooks::SetBeforeState(nullptr); }
};

bool IsEmptyFolder(const std::string& path) {
    std::error_code error;
    return fs::is_directory(path, error) && fs::is_empty(path, error);
}

TEST(WorkFolderHeldOnce, Kind3WorksInTheFolderItStartedWithAfterItsPathIsGivenAnotherFolder) {
    lumaris::testing::ProfileScope profile(lumaris::testing::HttpProfileKeys());
    lumaris::testing::MakeDirs(profile.Root() + "/tmp");
    TempDir dir;
    const std::string big = PackageFixture::PatternBytes(300000, 5);
    ASSERT_TRUE(lumaris::testing::WriteZip(
        dir / "p.zip", {lumaris::testing::FileEntry("readme.txt", "ours\n"), [&] {
                            auto e = lumaris::testing::FileEntry("data.bin", big);
                            e.method = 0;  // stored: the archive spans several segments
                            return e;
                        }()}));
    PackageFixture fixture;
    PackageAsset asset;
    asset.name = "package.zip";
    asset.content = ReadFile(dir / "p.zip");
    asset.segmentSize = gde::kMinSegmentSize;
    asset.extractAction = false;
    fixture.Publish(asset);

    // The moment the work folder's path is given another folder: right after the start, once the
    // workflow looked at the folder, and just before the download.
    const uint32_t moments[] = {PARSE_ASSET_MANIFEST, START_OVERLAPPED_EXTRACTION, DOWNLOAD_ASSET};
    for (const uint32_t moment : moments) {
        SCOPED_TRACE("exchanged before state " + std::to_string(moment));
        const std::string work = dir / "work";
        const std::string away = dir / "away";
        const std::string extracted = dir / "extracted";
        for (const std::string& path : {work, away, extracted})
            fs::remove_all(path);
        lumaris::testing::MakeDirs(work);

        bool exchanged = false;
        HookScope hook([&](uint32_t state) {
            if (state != moment || exchanged) return;
            exchanged = true;
            ASSERT_EQ(std::rename(work.c_str(), away.c_str()), 0);
            ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
        });
        PdmInitRecord r;
        r.initiator.kind = kInitiatorOverlapped;
        r.initiator.checkSignature = false;
        r.initiator.initiatorData = fixture.ManifestText();
        r.initiator.operationLocation = work;
        r.initiator.extractionFolder = extracted;
        r.preference.tailSegmentsFirst = 1;
        testing::RecordingLogger log;
        const testing::RunResult result = testing::RunToEnd(r);

        ASSERT_TRUE(result.finished);
        EXPECT_FALSE(log.HasPart("TRACE", "The overlapped extraction did not run"));
        EXPECT_TRUE(exchanged);
        EXPECT_EQ(result.progress.state, static_cast<uint32_t>(PDM_COMPLETED_EXTRACTION_SUCCEEDED))
            << result.error.code << " " << result.error.message;
        // Downloaded into the folder the run started with, and extracted from that very file.
        EXPECT_TRUE(ReadFile(away + "/package.zip.okmdownload") == asset.content);
        EXPECT_EQ(ReadFile(extracted + "/readme.txt"), "ours\n");
        EXPECT_TRUE(ReadFile(extracted + "/data.bin") == big);
        EXPECT_TRUE(IsEmptyFolder(work)) << "the folder put at the path was used";
    }
}

}  // namespace
}  // namespace orvex::PackageDownloadManager

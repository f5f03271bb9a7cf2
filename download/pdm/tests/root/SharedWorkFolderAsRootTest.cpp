// A manifest run as root whose work folder is the client's and every user may write (mode 1777):
// what another user put at the run's names there is neither taken as the asset, checked through,
// nor removed; the run is refused with the engine's error for another user's file.
#include <gtest/gtest.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "download/pdm/PdmWorkflow.h"
#include "download/pdm/tests/PdmTestSupport.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/PackageFixture.h"
#include "testing/support/FifoGuard.h"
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

constexpr uid_t kOther = 3002;  // a second local user
constexpr int32_t kAnotherUsersFile = -20;

void WriteAs(const std::string& path, const std::string& bytes, uid_t uid) {
    lumaris::testing::WriteFile(path, bytes);
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
}

class SharedWorkFolderAsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of other users";
        profile_ = std::make_unique<lumaris::testing::ProfileScope>(lumaris::testing::HttpProfileKeys());
        lumaris::testing::MakeDirs(profile_->Root() + "/tmp");
        ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
        fs::create_directories(shared());
        ASSERT_EQ(::chmod(shared().c_str(), 01777), 0);
        asset_.content = PackageFixture::PatternBytes(3 * asset_.segmentSize + 17);
        asset_.type = "BINARY";
        asset_.extractAction = false;
        fixture_.Publish(asset_);
    }

    std::string shared() const { return dir_ / "shared"; }
    std::string assetPath() const { return shared() + "/" + asset_.name; }

    testing::RunResult run() const {
        PdmInitRecord r;
        r.initiator.kind = kInitiatorManifestData;
        r.initiator.checkSignature = false;
        r.initiator.initiatorData = fixture_.ManifestText();
        r.initiator.operationLocation = shared();
        return testing::RunToEnd(r);
    }

    // Kind 3 in the shared folder, tail first, extracting into extracted.
    PdmInitRecord kind3(const std::string& extracted) const {
        PdmInitRecord r;
        r.initiator.kind = kInitiatorOverlapped;
        r.initiator.checkSignature = false;
        r.initiator.initiatorData = fixture_.ManifestText();
        r.initiator.operationLocation = shared();
        r.initiator.extractionFolder = extracted;
        r.preference.tailSegmentsFirst = 1;
        return r;
    }

    std::unique_ptr<lumaris::testing::ProfileScope> profile_;
    TempDir dir_;
    PackageFixture fixture_;
    PackageAsset asset_;
};

TEST_F(SharedWorkFolderAsRoot, AnotherUsersEntryAtTheRunsNamesIsLeftAndTheRunRefused) {
    struct Case {
        const char* name;
        std::string entry;  // the name in the work folder
        std::function<void(const std::string& path)> plant;
    };
    const std::string right = asset_.content;
    const std::string copy = dir_ / "copy.bin";  // root's copy of the right content, outside the folder
    lumaris::testing::WriteFile(copy, right);
    const Case cases[] = {
        {"a copy of the asset", asset_.name, [&](const std::string& p) { WriteAs(p, right, kOther); }},
        {"a link to a copy of the asset", asset_.name,
         [&](const std::string& p) {
             ASSERT_EQ(::symlink(copy.c_str(), p.c_str()), 0);
             ASSERT_EQ(::lchown(p.c_str(), kOther, kOther), 0);
         }},
        {"a file of other content", asset_.name, [&](const std::string& p) { WriteAs(p, "theirs", kOther); }},
        {"an empty folder", asset_.name,
         [&](const std::string& p) {
             ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
             ASSERT_EQ(::lchown(p.c_str(), kOther, kOther), 0);
         }},
        {"a file at the validation document's name", "validation.xml",
         [&](const std::string& p) { WriteAs(p, "theirs", kOther); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(shared());
        fs::create_directories(shared());
        ASSERT_EQ(::chmod(shared().c_str(), 01777), 0);
        const std::string path = shared() + "/" + c.entry;
        c.plant(path);
        struct stat before {};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        const std::string content = S_ISREG(before.st_mode) ? ReadFile(path) : "";

        const testing::RunResult result = run();
        ASSERT_TRUE(result.finished);
        EXPECT_NE(result.progress.state, static_cast<uint32_t>(PDM_COMPLETED));
        EXPECT_EQ(result.error.code, kAnotherUsersFile) << result.error.message;
        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0) << "their entry was removed";
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, kOther);
        if (S_ISREG(before.st_mode)) {
            EXPECT_TRUE(ReadFile(path) == content) << "their file was changed";
        }
        EXPECT_TRUE(ReadFile(copy) == right);
    }
}

// This user's own entries are still handled as before: a stale file of its own goes and the asset
// comes again; its own complete file is taken without a download.
TEST_F(SharedWorkFolderAsRoot, OwnFilesAtTheAssetsNameAreCheckedAndReplaced) {
    lumaris::testing::WriteFile(assetPath(), "stale");
    testing::RunResult result = run();
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.progress.state, static_cast<uint32_t>(PDM_COMPLETED)) << result.error.message;
    EXPECT_TRUE(ReadFile(assetPath()) == asset_.content);

    fixture_.Server().ClearLog();
    result = run();
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.progress.state, static_cast<uint32_t>(PDM_COMPLETED)) << result.error.message;
    EXPECT_TRUE(fixture_.AssetGets().empty());
}

// Kind 3 with an extract action in the shared folder: the action extracts the run's own download,
// which a tail-first download leaves under its temporary name, through the descriptor it was checked
// by; another user's archive put at the asset's name once the download is over is never extracted.
TEST_F(SharedWorkFolderAsRoot, Kind3sActionExtractsTheRunsOwnDownloadOnly) {
    TempDir zips;
    ASSERT_TRUE(lumaris::testing::WriteZip(zips / "ours.zip", {lumaris::testing::FileEntry("ours.txt", "ours\n")}));
    ASSERT_TRUE(lumaris::testing::WriteZip(zips / "theirs.zip", {lumaris::testing::FileEntry("theirs.txt", "theirs\n")}));
    PackageAsset asset;
    asset.content = ReadFile(zips / "ours.zip");
    asset.extractAction = true;
    fixture_.Publish(asset);
    const std::string theirs = ReadFile(zips / "theirs.zip");

    struct Case {
        const char* name;
        bool plantTheirs;  // their archive at the asset's name once the resume file goes
    };
    const Case cases[] = {
        {"nobody else in the folder", false},
        {"another user's archive put at the asset's name after the download", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(shared());
        fs::create_directories(shared());
        ASSERT_EQ(::chmod(shared().c_str(), 01777), 0);
        const std::string extracted = dir_ / "extracted";
        fs::remove_all(extracted);

        // Their archive appears at the asset's name as soon as the run's resume file is removed.
        const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, shared().c_str(), IN_DELETE), 0);
        std::atomic<bool> stop{false};
        std::atomic<bool> planted{false};
        const std::string resume = asset.name + ".okmdownload.okmd";
        std::thread planter([&] {
            alignas(struct inotify_event) char buffer[4096];
            while (!stop && c.plantTheirs && !planted) {
                struct pollfd p {watch, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const ssize_t n = ::read(watch, buffer, sizeof buffer);
                for (ssize_t at = 0; at < n;) {
                    const auto* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
                    if (e->len > 0 && resume == e->name) {
                        WriteAs(shared() + "/" + asset.name, theirs, kOther);
                        planted = true;
                    }
                    at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
                }
            }
        });
        const testing::RunResult result = testing::RunToEnd(kind3(extracted));
        stop = true;
        planter.join();
        ::close(watch);

        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.progress.state, static_cast<uint32_t>(PDM_COMPLETED_EXTRACTION_SUCCEEDED))
            << result.error.code << " " << result.error.message;
        EXPECT_EQ(result.error.code, 0);
        EXPECT_EQ(c.plantTheirs, planted.load());
        // Extracted while downloading and by the action, both from the run's own file.
        EXPECT_EQ(ReadFile(extracted + "/ours.txt"), "ours\n");
        EXPECT_EQ(ReadFile(shared() + "/ours.txt"), "ours\n");
        EXPECT_FALSE(fs::exists(shared() + "/theirs.txt")) << "their archive was extracted";
        EXPECT_FALSE(fs::exists(extracted + "/theirs.txt")) << "their archive was extracted";
    }
}

// Kind 3 whose asset is already downloaded: the extraction after the download and the action reach
// the asset through the held work folder only. A FIFO, a link or another user's copy put at the
// asset's name once the run checked its own file is neither opened, waited on, nor extracted: the run
// fails at once and leaves the entry as it is.
TEST_F(SharedWorkFolderAsRoot, Kind3AlreadyDownloadedTakesNothingPutAtTheAssetsNameAfterTheCheck) {
    TempDir zips;
    ASSERT_TRUE(lumaris::testing::WriteZip(zips / "ours.zip", {lumaris::testing::FileEntry("ours.txt", "ours\n")}));
    PackageAsset asset;
    asset.content = ReadFile(zips / "ours.zip");
    asset.extractAction = true;
    fixture_.Publish(asset);
    const std::string right = asset.content;
    const std::string copy = dir_ / "copy.zip";  // root's copy of the right content, outside the folder
    lumaris::testing::WriteFile(copy, right);

    struct Entry {
        const char* name;
        std::function<void(const std::string& path)> plant;
    };
    const Entry entries[] = {
        {"a FIFO",
         [&](const std::string& p) {
             ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0);
             ASSERT_EQ(::lchown(p.c_str(), kOther, kOther), 0);
         }},
        {"a link to a copy of the asset",
         [&](const std::string& p) {
             ASSERT_EQ(::symlink(copy.c_str(), p.c_str()), 0);
             ASSERT_EQ(::lchown(p.c_str(), kOther, kOther), 0);
         }},
        {"another user's copy of the asset", [&](const std::string& p) { WriteAs(p, right, kOther); }},
    };
    // Before the extraction of the finished file (the overlapped one never started) and before the
    // action.
    const uint32_t moments[] = {WAIT_OVERLAPPED_EXTRACTION, EXECUTE_ASSET};
    for (const uint32_t moment : moments) {
        for (const Entry& e : entries) {
            SCOPED_TRACE(std::string(e.name) + " before state " + std::to_string(moment));
            fs::remove_all(shared());
            fs::create_directories(shared());
            ASSERT_EQ(::chmod(shared().c_str(), 01777), 0);
            const std::string path = shared() + "/" + asset.name;
            const std::string extracted = dir_ / "extracted";
            const std::string aside = dir_ / "aside.zip";
            fs::remove_all(extracted);
            fs::remove(aside);
            lumaris::testing::WriteFile(path, right);  // the run's own, already downloaded

            bool planted = false;
            struct stat before {};
            testhooks::SetBeforeState([&](uint32_t state) {
                if (state != moment || planted) return;
                ASSERT_EQ(::rename(path.c_str(), aside.c_str()), 0);
                e.plant(path);
                planted = ::lstat(path.c_str(), &before) == 0;
            });
            // A run that opened the FIFO waits for a writer: it is let go, and that is told.
            lumaris::testing::FifoGuard fifo(path);
            PdmHandle handle = nullptr;
            create(&handle);
            EXPECT_EQ(init(&handle, kind3(extracted)), kPdmOk);
            EXPECT_EQ(start(&handle), kPdmOk);
            Progress progress;
            const bool finished = testing::WaitFor([&] {
                getProgress(&handle, progress);
                return testing::IsFinalState(progress.state);
            });
            PdmError error;
            getError(&handle, error);
            destroy(&handle);
            fifo.Stop();
            testhooks::SetBeforeState(nullptr);

            ASSERT_TRUE(finished);
            EXPECT_FALSE(fifo.Waited()) << "the run waited on the FIFO at the asset's name";
            ASSERT_TRUE(planted);
            EXPECT_EQ(progress.state, static_cast<uint32_t>(PDM_STOPPED_WITH_ERROR));
            EXPECT_EQ(error.code, PDM_ERROR_ACTION) << error.message;
            struct stat after {};
            ASSERT_EQ(::lstat(path.c_str(), &after), 0) << "their entry was removed";
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_uid, kOther);
            EXPECT_EQ(after.st_mode, before.st_mode);
            if (S_ISREG(after.st_mode)) EXPECT_TRUE(ReadFile(path) == right) << "their file was changed";
            EXPECT_TRUE(ReadFile(copy) == right);
            EXPECT_FALSE(fs::exists(shared() + "/ours.txt")) << "the action extracted their entry";
            if (moment == WAIT_OVERLAPPED_EXTRACTION) {
                EXPECT_FALSE(fs::exists(extracted + "/ours.txt")) << "their entry was extracted";
            }
        }
    }
}

}  // namespace
}  // namespace orvex::PackageDownloadManager

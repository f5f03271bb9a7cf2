// Runs as root with a console user: a package downloaded into the person's home is the person's file
// (they can rewrite it at any moment), so whatever is extracted from it is made as that person,
// wherever the extraction goes. A destination the person cannot write gets nothing and the run fails;
// a work folder that is not in a home (root's own, a shared 1777 folder) extracts as root as before.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "download/pdm/Assets.h"
#include "download/pdm/tests/PdmTestSupport.h"
#include "platform/homefiles/HomeFiles.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/PackageFixture.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/zip/ZipWriter.h"

namespace orvex::PackageDownloadManager {
namespace {

namespace fs = std::filesystem;
using lumaris::platform::homefiles::Owner;
using lumaris::testing::PackageAsset;
using lumaris::testing::PackageFixture;
using lumaris::testing::ReadFile;
using lumaris::testing::TempDir;

constexpr uid_t kPerson = 1000;  // the profile's console user
constexpr size_t kEntryBytes = 200 * 1024;

uid_t OwnerOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

bool IsEmptyFolder(const std::string& path) {
    std::error_code error;
    return fs::is_directory(path, error) && fs::is_empty(path, error);
}

// Stored archives of one entry each, of the same size: the person's can stand in for the package.
std::string Archive(const std::string& path, const std::string& entry, uint32_t seed) {
    lumaris::testing::ZipEntrySpec stored =
        lumaris::testing::FileEntry(entry, PackageFixture::PatternBytes(kEntryBytes, seed));
    stored.method = 0;
    EXPECT_TRUE(lumaris::testing::WriteZip(path, {stored}));
    return ReadFile(path);
}

class PersonsFileExtractionAsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: a console user's home";
        profile_ = std::make_unique<lumaris::testing::ProfileScope>(lumaris::testing::HttpProfileKeys());
        lumaris::testing::MakeDirs(profile_->Root() + "/tmp");
        ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
        ours_ = Archive(dir_ / "ours.zip", "ours.bin", 1);
        theirs_ = Archive(dir_ / "theirs.zip", "evil.bin", 2);
        ASSERT_EQ(ours_.size(), theirs_.size());
        asset_.content = ours_;
        asset_.extractAction = true;
        fixture_.Publish(asset_);
    }

    // A fresh folder: in the home (the person's), root's own 0755 (the person may look, not write),
    // or shared (root's, 1777).
    enum class Place { Home, RootOnly, Shared };
    std::string freshFolder(Place place, const std::string& name) const {
        const std::string path = place == Place::Home ? profile_->Home() + "/" + name : dir_ / name;
        fs::remove_all(path);
        if (place == Place::Home) {
            profile_->MakeHomeDirs(path);
        } else {
            fs::create_directories(path);
            EXPECT_EQ(::chmod(path.c_str(), place == Place::Shared ? 01777 : 0755), 0);
        }
        return path;
    }

    std::unique_ptr<lumaris::testing::ProfileScope> profile_;
    TempDir dir_;
    PackageFixture fixture_;
    PackageAsset asset_;
    std::string ours_;
    std::string theirs_;
};

// The person moves the run's partial file aside once the download engine writes into it (through the
// descriptor it holds: the file has data blocks) and puts their own archive at its name, owned by
// them, as they can in their own folder.
class PartialSwapper {
public:
    PartialSwapper(const std::string& folder, const std::string& name, const std::string& bytes)
        : folder_(folder), name_(name), bytes_(bytes) {
        watch_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        EXPECT_GE(watch_, 0);
        EXPECT_GE(::inotify_add_watch(watch_, folder.c_str(), IN_MODIFY), 0);
        thread_ = std::thread([this] { run(); });
    }
    ~PartialSwapper() {
        stop_ = true;
        thread_.join();
        ::close(watch_);
    }
    bool swapped() const { return swapped_; }

private:
    void run() {
        alignas(struct inotify_event) char buffer[4096];
        while (!stop_ && !swapped_) {
            struct pollfd p {watch_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::read(watch_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n && !swapped_;) {
                const auto* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
                if (e->len > 0 && name_ == e->name) swap();
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
            }
        }
    }
    void swap() {
        const std::string path = folder_ + "/" + name_;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || st.st_blocks == 0) return;  // only made as long as it is
        if (::rename(path.c_str(), (folder_ + "/roots-partial").c_str()) != 0) return;
        lumaris::testing::WriteFile(path, bytes_);
        swapped_ = ::lchown(path.c_str(), kPerson, kPerson) == 0;
    }

    std::string folder_;
    std::string name_;
    std::string bytes_;
    int watch_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> swapped_{false};
    std::thread thread_;
};

TEST_F(PersonsFileExtractionAsRoot, WhatIsMadeFromThePersonsFileIsMadeAsThePerson) {
    struct Case {
        const char* name;
        uint32_t kind;
        Place work;
        Place extraction;     // kind 3: the folder extracted into while downloading
        bool swapPartial;     // the person's archive stands in for root's partial file
        bool alreadyThere;    // the person's copy of the package is in the work folder before the run
        bool succeeds;
        uid_t madeBy;         // whose the extracted files are, when the run succeeds
    };
    const Case cases[] = {
        {"kind 3, work folder in the home, root-only extraction folder, the person's archive at the partial's name",
         kInitiatorOverlapped, Place::Home, Place::RootOnly, true, false, false, 0},
        {"kind 3, work folder in the home, root-only extraction folder, extracted after the download",
         kInitiatorOverlapped, Place::Home, Place::RootOnly, false, true, false, 0},
        {"kind 3, work folder and extraction folder in the home", kInitiatorOverlapped, Place::Home, Place::Home,
         false, false, true, kPerson},
        {"kind 2, work folder in the home", kInitiatorManifestData, Place::Home, Place::Home, false, false, true,
         kPerson},
        {"kind 3, shared work folder, root-only extraction folder", kInitiatorOverlapped, Place::Shared,
         Place::RootOnly, false, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string work = freshFolder(c.work, "work");
        const std::string extracted = freshFolder(c.extraction, "extracted");
        if (c.alreadyThere) {
            lumaris::testing::WriteFile(work + "/" + asset_.name, ours_);
            ASSERT_EQ(::lchown((work + "/" + asset_.name).c_str(), kPerson, kPerson), 0);
        }
        // Slow enough that the person's swap is done long before the archive's end is written.
        fixture_.SetAssetChunkDelay(c.swapPartial ? std::chrono::milliseconds(100) : std::chrono::milliseconds(0));

        PdmInitRecord r;
        r.initiator.kind = c.kind;
        r.initiator.checkSignature = false;
        r.initiator.initiatorData = fixture_.ManifestText();
        r.initiator.operationLocation = work;
        if (c.kind == kInitiatorOverlapped) r.initiator.extractionFolder = extracted;
        r.preference.tailSegmentsFirst = c.kind == kInitiatorOverlapped ? 1 : 0;
        std::optional<PartialSwapper> swapper;
        if (c.swapPartial) swapper.emplace(work, asset_.name + ".okmdownload", theirs_);
        const testing::RunResult result = testing::RunToEnd(r);
        const bool swapped = swapper && swapper->swapped();
        swapper.reset();

        ASSERT_TRUE(result.finished);
        EXPECT_EQ(c.swapPartial, swapped);
        // The engine wrote on into the file moved aside: the person's archive stayed at the name.
        if (swapped) EXPECT_TRUE(ReadFile(work + "/" + asset_.name + ".okmdownload") == theirs_);
        // Nothing of the person's archive is ever made where the person could not write.
        EXPECT_FALSE(fs::exists(extracted + "/evil.bin")) << "the person's archive was extracted by root";
        EXPECT_FALSE(fs::exists(work + "/evil.bin"));
        const uint32_t success =
            c.kind == kInitiatorOverlapped ? PDM_COMPLETED_EXTRACTION_SUCCEEDED : PDM_COMPLETED;
        if (!c.succeeds) {
            EXPECT_NE(result.progress.state, success) << "a run that could not extract reports success";
            EXPECT_TRUE(IsEmptyFolder(extracted)) << "root made something in a folder the person cannot write";
            continue;
        }
        EXPECT_EQ(result.progress.state, success) << result.error.code << " " << result.error.message;
        EXPECT_EQ(result.error.code, 0);
        // Extracted while downloading (kind 3) and by the action into the work folder.
        if (c.kind == kInitiatorOverlapped) {
            EXPECT_TRUE(ReadFile(extracted + "/ours.bin") == PackageFixture::PatternBytes(kEntryBytes, 1));
            EXPECT_EQ(OwnerOf(extracted + "/ours.bin"), c.madeBy);
        }
        EXPECT_TRUE(ReadFile(work + "/ours.bin") == PackageFixture::PatternBytes(kEntryBytes, 1));
        EXPECT_EQ(OwnerOf(work + "/ours.bin"), c.madeBy);
    }
}

// The extract action on the file handed over to it: made as whom that file was read as.
TEST_F(PersonsFileExtractionAsRoot, TheActionExtractsAsWhomItsFileWasReadAs) {
    struct Case {
        const char* name;
        std::optional<Owner> readAs;  // whom the file's folder was worked in as
        Place destination;
        bool succeeds;
        uid_t madeBy;
    };
    const Case cases[] = {
        {"the person's file into a root-only folder", Owner{kPerson, kPerson}, Place::RootOnly, false, 0},
        {"the person's file into their home", Owner{kPerson, kPerson}, Place::Home, true, kPerson},
        {"root's own file into a root-only folder", std::nullopt, Place::RootOnly, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string destination = freshFolder(c.destination, "destination");
        ZIPAsset asset;
        asset.setLocations(dir_ / "ours.zip", destination);
        const int fd = ::open((dir_ / "ours.zip").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        asset.setLocalFile(fd, c.readAs);
        const int32_t result = asset.extract();
        if (!c.succeeds) {
            EXPECT_EQ(result, kActionFailed);
            EXPECT_TRUE(IsEmptyFolder(destination)) << "root made something in a folder the person cannot write";
            continue;
        }
        EXPECT_EQ(result, kActionDone);
        EXPECT_TRUE(ReadFile(destination + "/ours.bin") == PackageFixture::PatternBytes(kEntryBytes, 1));
        EXPECT_EQ(OwnerOf(destination + "/ours.bin"), c.madeBy);
    }
}

}  // namespace
}  // namespace orvex::PackageDownloadManager

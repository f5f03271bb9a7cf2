// A download as root into the console user's home works in the target folder it reached at its start,
// as that person: when the person moves the folder away and puts a link at its name, or exchanges the
// folder with a link again and again, nothing is made, changed or removed where the link leads, and a
// run that reports its file complete has it in the folder it reached. What the run makes in the home
// is the person's, and a folder the person cannot write is refused by the kernel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "download/engine/EngineFileUtils.h"
#include "download/engine/EngineLog.h"
#include "download/engine/FileDownloadManager.h"
#include "download/engine/HttpCommunicatorFactory.h"
#include "download/engine/tests/TestSupport.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/support/Wait.h"

namespace gde {
namespace {

namespace fs = std::filesystem;
using lumaris::testing::FileOptions;
using lumaris::testing::FixtureServer;

constexpr uid_t kUser = 1000;   // the console user of the profile
constexpr uid_t kThird = 3002;  // a third local user
constexpr uint64_t kSegment = 0x10000;
constexpr const char* kPath = "/files/held.bin";
constexpr const char* kFile = "held.bin";

std::string pattern(size_t length, uint32_t seed) {
    std::string bytes(length, '\0');
    uint32_t x = 2463534242u ^ seed;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

// Every entry below a folder (not followed) with what identifies it and its bytes.
struct Entry {
    ino_t inode;
    uid_t uid;
    mode_t mode;
    off_t size;
    std::string bytes;
    bool operator==(const Entry& o) const {
        return inode == o.inode && uid == o.uid && mode == o.mode && size == o.size && bytes == o.bytes;
    }
};

std::map<std::string, Entry> snapshot(const std::string& folder) {
    std::map<std::string, Entry> entries;
    for (const auto& item : fs::directory_iterator(folder)) {
        struct stat st {};
        if (::lstat(item.path().c_str(), &st) != 0) continue;
        Entry e{st.st_ino, st.st_uid, st.st_mode, st.st_size, {}};
        if (S_ISREG(st.st_mode)) e.bytes = lumaris::testing::ReadFile(item.path().string());
        entries[item.path().filename().string()] = e;
    }
    return entries;
}

// A file of uid's with the given bytes and mode, made by root and given away.
void ownedFile(const std::string& path, const std::string& bytes, mode_t mode, uid_t uid) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
}

class HeldTargetAsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: a console user's home and files of other users";
        FileOptions options;
        options.etag = "\"h1\"";
        server_.ServeFile(kPath, content_, options);
    }

    void TearDown() override {
        manager_.reset();
        closeEngineLog();
    }

    std::string home() const { return profile_.Home(); }
    std::string target() const { return home() + "/dl"; }
    std::string away() const { return home() + "/dl.away"; }
    std::string link() const { return home() + "/dl.link"; }
    // Root's folder the person can read but not write; it holds a third user's private files.
    std::string x() const { return profile_.Dir() + "/x"; }
    // Root's folder only root may enter.
    std::string rootOnly() const { return profile_.Dir() + "/rootonly"; }

    DownloadInput input() const {
        DownloadInput in;
        in.serverfullpath = server_.Url(kPath);
        in.targetDirectory = target();
        in.preference.segmentSize = kSegment;
        in.preference.connectionCount = 2;
        in.adaptiveThreadActivation = 0;
        return in;
    }

    FileDownloadManager& make() {
        manager_ = std::make_unique<FileDownloadManager>(
            std::make_shared<HttpCommunicatorFactory>(testing::fastTimings()));
        manager_->globalData().setSleeper([](std::chrono::milliseconds) {});
        // Every slot goes on disk at once: each write of the run is followed by a commit of the resume
        // file, the step a run repeats most often in its folder.
        manager_->globalData().getResumeFile().setCommitInterval(std::chrono::milliseconds(0));
        return *manager_;
    }

    // Until the run ends (complete, failed, paused or its rename failed).
    static void waitForTheEnd(const FileDownloadManager& m) {
        lumaris::testing::WaitUntil(
            [&] {
                const uint32_t state = m.state();
                return state == DLE_COMPLETE || state == DLE_FAILED || state == DLE_PAUSED ||
                       state == DLE_RENAME_FAILED;
            },
            "the end of the run");
    }

    // A link of the person's at path to folder.
    void personsLink(const std::string& folder, const std::string& path) {
        ASSERT_EQ(::symlink(folder.c_str(), path.c_str()), 0);
        ASSERT_EQ(::lchown(path.c_str(), kUser, kUser), 0);
    }

    const std::string content_ = pattern(12 * kSegment + 17, 3);
    lumaris::testing::ProfileScope profile_{lumaris::testing::HttpProfileKeys()};
    FixtureServer server_;
    std::unique_ptr<FileDownloadManager> manager_;
};

TEST_F(HeldTargetAsRoot, TheRunStaysInTheFolderItReached) {
    enum class Swap {
        OnceAtTheFirstWrite,  // the person moves the folder away and puts a link at its name
        ExchangedInALoop,     // renameat2(RENAME_EXCHANGE) with a link until the partial appears
        None,
    };
    struct Row {
        const char* name;
        Swap swap;
        std::function<std::string()> linkTo;  // where the link put at the target's name leads
        bool targetIsRoots;    // the target is a folder of root's in the home (one an earlier run left)
        bool completes;        // the run must complete (else: completes in its folder or fails)
        bool thirdUsersFiles;  // X holds a third user's private files at the resume file's and date's names
    };
    const Row rows[] = {
        {"(a) the folder moved away, a link to root's folder holding a third user's files put in its place",
         Swap::OnceAtTheFirstWrite, [this] { return x(); }, false, true, true},
        {"(b) the folder and a link to root's empty folder exchanged in a loop until the partial appears",
         Swap::ExchangedInALoop, [this] { return x(); }, false, false, false},
        {"(c) the folder moved away, a link to a folder only root may enter put in its place",
         Swap::OnceAtTheFirstWrite, [this] { return rootOnly(); }, false, true, false},
        {"(c) the target is root's folder in the home: the person cannot write in it", Swap::None,
         [this] { return x(); }, true, false, true},
    };
    const std::string partialName = std::string(kFile) + kTemporaryFileSuffix;
    const std::string resumeName = partialName + kResumeFileSuffix;
    // One run of a row; appeared tells whether its partial appeared (in the folder given or where the
    // link leads).
    const auto runOnce = [&](const Row& row, bool& appeared) {
        appeared = false;
        for (const std::string& p : {target(), away(), link(), x(), rootOnly()})
            fs::remove_all(p);
        fs::create_directories(x());
        ASSERT_EQ(::chmod(x().c_str(), 0755), 0);
        if (row.thirdUsersFiles) {
            ownedFile(x() + "/" + resumeName, "a third user's private resume file\n", 0600, kThird);
            ownedFile(x() + "/" + resumeName + kResumeDateSuffix, "a third user's private date\n", 0600, kThird);
        }
        fs::create_directories(rootOnly());
        ASSERT_EQ(::chmod(rootOnly().c_str(), 0700), 0);
        fs::create_directories(target());
        if (!row.targetIsRoots) profile_.MakeHomeDirs(target());
        const auto xBefore = snapshot(x());
        // The folder the run is given, whatever name it has later.
        const int original = ::open(target().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(original, 0);

        std::once_flag swapped;
        std::atomic<bool> stop{false};
        std::atomic<bool> partialSeen{row.swap != Swap::ExchangedInALoop};
        std::thread exchanger;
        auto& m = make();
        if (row.swap == Swap::OnceAtTheFirstWrite) {
            // The serializer's first write: the partial and the resume file are there by now.
            m.globalData().setWriteHook([&](uint64_t, uint32_t) {
                std::call_once(swapped, [&] {
                    ASSERT_EQ(::rename(target().c_str(), away().c_str()), 0);
                    personsLink(row.linkTo(), target());
                });
            });
        } else if (row.swap == Swap::ExchangedInALoop) {
            personsLink(row.linkTo(), link());
            exchanger = std::thread([&] {
                struct stat st {};
                // Until the partial appears in the folder given or where the link leads.
                const std::string elsewhere = row.linkTo() + "/" + partialName;
                while (!stop.load()) {
                    if (::fstatat(original, partialName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
                        ::lstat(elsewhere.c_str(), &st) == 0) {
                        partialSeen = true;
                        break;
                    }
                    ::renameat2(AT_FDCWD, target().c_str(), AT_FDCWD, link().c_str(), RENAME_EXCHANGE);
                }
            });
        }

        ASSERT_EQ(m.init(input()), 0);
        const int32_t started = m.start();
        if (started == 0) waitForTheEnd(m);
        const uint32_t state = started == 0 ? m.state() : static_cast<uint32_t>(DLE_FAILED);
        m.stop();
        manager_.reset();
        stop = true;
        if (exchanger.joinable()) exchanger.join();

        // Nothing was made, changed or removed where the link leads.
        EXPECT_TRUE(snapshot(x()) == xBefore) << "root's folder X changed";
        EXPECT_TRUE(fs::is_empty(rootOnly())) << "something was made in the folder only root may enter";
        // A complete file is in the folder the run was given, and only there.
        struct stat st {};
        const bool inOriginal = ::fstatat(original, kFile, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (row.completes) EXPECT_EQ(state, static_cast<uint32_t>(DLE_COMPLETE));
        if (state == DLE_COMPLETE) {
            EXPECT_TRUE(inOriginal) << "reported complete, with the file elsewhere";
            const std::string named = "/proc/self/fd/" + std::to_string(original) + "/" + kFile;
            if (inOriginal) EXPECT_TRUE(lumaris::testing::ReadFile(named) == content_);
        }
        if (row.targetIsRoots) {
            EXPECT_NE(state, static_cast<uint32_t>(DLE_COMPLETE));
            EXPECT_TRUE(fs::is_empty(target())) << "root's folder in the home was written in";
        }
        // Whatever the run made in the home is the person's.
        for (const auto& [name, entry] : snapshot("/proc/self/fd/" + std::to_string(original))) {
            EXPECT_EQ(entry.uid, kUser) << name;
        }
        appeared = partialSeen.load();
        ::close(original);
    };
    // A run whose walk met the link is refused at its start: the exchange is raced again until that
    // many runs got as far as their partial.
    constexpr int kRacedRuns = 8;
    constexpr int kMostAttempts = 200;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        bool appeared = false;
        if (row.swap != Swap::ExchangedInALoop) {
            runOnce(row, appeared);
            continue;
        }
        // The failures recorded so far: a run that adds one ends the row.
        const auto failures = [] {
            return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        };
        int raced = 0;
        for (int attempt = 0; attempt < kMostAttempts && raced < kRacedRuns; ++attempt) {
            SCOPED_TRACE("attempt " + std::to_string(attempt));
            const int before = failures();
            runOnce(row, appeared);
            raced += appeared ? 1 : 0;
            if (failures() != before) break;
        }
        if (!HasFailure()) EXPECT_EQ(raced, kRacedRuns) << "too few runs got as far as their partial";
    }
}

// A folder the person closes for a moment (her own chmod loop) ends the run with the walk's line:
// whose folder, its mode, whom it stops. The partial out of reach at the end is a refused access a
// later try may pass (retryable), and the partial stays for it.
TEST_F(HeldTargetAsRoot, AFolderClosedForAMomentIsSaidAsTheWalkSaysIt) {
    const std::string closed = home() + "/closed";
    struct Row {
        const char* name;
        std::string folder;               // the run's target folder
        std::string closes;               // the folder closed (mode 0000)
        bool atTheFirstWrite;             // closed once the first bytes are written, else before the run
        std::string said;                 // the start of the error's message
        bool retryable;
    };
    const std::string passage = " (uid 1000's, 0000) cannot be passed through by uid 1000";
    const Row rows[] = {
        {"the way to a folder still to be made is closed", closed + "/sub", closed, false,
         "Access is denied to read or write the file (or directory) at the given location: " + closed + passage,
         true},
        {"the target folder is closed when the run takes its partial", target(), target(), true,
         "The partial file " + target() + "/" + kFile + kTemporaryFileSuffix + " cannot be reached: " + target() +
             passage,
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(closed);
        fs::remove_all(target());
        profile_.MakeHomeDirs(target());
        profile_.MakeHomeDirs(closed);
        if (!row.atTheFirstWrite) ASSERT_EQ(::chmod(row.closes.c_str(), 0), 0);
        auto& m = make();
        std::once_flag closing;
        if (row.atTheFirstWrite)
            m.globalData().setWriteHook([&](uint64_t, uint32_t) {
                std::call_once(closing, [&] { ASSERT_EQ(::chmod(row.closes.c_str(), 0), 0); });
            });
        DownloadInput in = input();
        in.targetDirectory = row.folder;
        ASSERT_EQ(m.init(in), 0);
        if (m.start() == 0) waitForTheEnd(m);
        const DownloadErrorInfo error = m.globalData().errorInfo();
        m.stop();
        manager_.reset();
        ASSERT_EQ(::chmod(row.closes.c_str(), 0755), 0);
        EXPECT_EQ(error.message, row.said);
        EXPECT_EQ(error.errorType, ERROR_WRITE_PERMISSION);
        EXPECT_EQ(error.isRetryable, row.retryable ? 1 : 0);
        if (row.atTheFirstWrite)
            EXPECT_TRUE(fs::exists(target() + "/" + kFile + kTemporaryFileSuffix)) << "the partial went";
    }
}

// A write whose folder its owner closes for a moment removes the temporary file it made once the
// folder opens again: nothing of the failed write stays beside the name.
TEST_F(HeldTargetAsRoot, AFailedWriteRemovesItsTemporaryFileThroughAFolderClosedForAMoment) {
    profile_.MakeHomeDirs(target());
    const HeldFolder folder = HeldFolder::Open(target(), HeldFolder::Options{});
    ASSERT_TRUE(folder.ok());
    int tries = 0;
    testhooks::SetBeforeRemovingTemporary([&](int attempt) {
        ++tries;
        ASSERT_EQ(::chmod(target().c_str(), attempt == 0 ? 0 : 0755), 0);
    });
    int error = 0;
    const bool written = writeFileInPieces(
        folder, std::string(kFile) + kResumeFileSuffix, [](const PieceWriter& write) { return write("x", 1) && false; },
        error);
    testhooks::SetBeforeRemovingTemporary(nullptr);
    ASSERT_EQ(::chmod(target().c_str(), 0755), 0);
    EXPECT_FALSE(written);
    EXPECT_GE(tries, 1);
    for (const auto& entry : fs::directory_iterator(target()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace gde

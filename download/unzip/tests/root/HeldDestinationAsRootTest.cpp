// Root extracts into a destination where others have put things: the destination is held from the
// first open, and nothing at an entry's name is taken unless it is root's own regular file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "download/unzip/UnzipHandler.h"
#include "testing/support/LogCapture.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/zip/ZipWriter.h"

namespace {

namespace fs = std::filesystem;
using lumaris::testing::FileEntry;
using lumaris::testing::FolderEntry;
using lumaris::testing::ReadFile;
using lumaris::testing::WriteFile;
using lumaris::testing::ZipEntrySpec;

constexpr uid_t kThird = 3003;  // a third local user

// A snapshot of one path, taken before and after a run and compared field by field. The link count
// matters for the hard link row: x/secret has 2 links once planted, and would drop to 1 if the run
// replaced hard.txt.
struct Facts {
    bool exists = false;
    uid_t uid = 0;
    mode_t mode = 0;  // type and permission bits
    nlink_t links = 0;
    std::string content;  // of a regular file
};

// Uses lstat, so a link is described itself and not its target. A missing path gives the default
// Facts, so two looks at a missing path compare equal.
Facts Look(const std::string& path) {
    Facts f;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return f;
    f.exists = true;
    f.uid = st.st_uid;
    f.mode = st.st_mode;
    f.links = st.st_nlink;
    // Only a regular file is read: opening a FIFO here would block the test, and a link would
    // yield its target's bytes.
    if (S_ISREG(st.st_mode)) f.content = ReadFile(path);
    return f;
}

bool operator==(const Facts& a, const Facts& b) {
    return a.exists == b.exists && a.uid == b.uid && a.mode == b.mode && a.links == b.links &&
           a.content == b.content;
}

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted to make two listings
    // comparable.
    std::sort(names.begin(), names.end());
    return names;
}

void PlantAs(const std::string& path, const std::string& bytes, uid_t uid, mode_t mode) {
    WriteFile(path, bytes);
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
    // Set explicitly, so the mode does not depend on the umask under which the file was written.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The extraction in a child process: whether it ended by itself within a minute (a run that blocks
// is ended then), and whether it succeeded.
struct Bounded {
    bool ended = false;
    bool ok = false;
};

Bounded RunBounded(const std::function<bool()>& extract) {
    const pid_t child = ::fork();
    // _exit ends the child without running destructors or exit handlers, so the copied fixture and
    // test runner do not clean up or report a second time.
    if (child == 0) ::_exit(extract() ? 0 : 1);
    Bounded result;
    int status = 0;
    // 600 tries with a pause of 100 ms make the minute.
    for (int i = 0; i < 600; ++i) {
        // With WNOHANG, waitpid returns 0 while the child still runs, and its pid once it has
        // ended and been reaped.
        if (::waitpid(child, &status, WNOHANG) == child) {
            result.ended = true;
            // A child that died from a signal counts as ended but not as ok.
            result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    // Here the child was killed and reaped, and both fields are still false.
    return result;
}

class HeldDestinationAsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so nothing is planted without the
        // rights to chown.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of other users";
        ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
        fs::create_directories(x_);
        fs::create_directories(dest_);
    }

    void Write(const std::vector<ZipEntrySpec>& entries) {
        ASSERT_TRUE(lumaris::testing::WriteZip(zip_, entries));
    }

    lumaris::testing::ProfileScope profile_;
    lumaris::testing::LogCapture log_;
    lumaris::testing::TempDir dir_;
    // The three paths are built from dir_ by their initializers, so dir_ must stay declared above
    // them.
    std::string zip_ = dir_.Path() + "/pkg.zip";
    std::string x_ = dir_.Path() + "/X";  // root's folder outside the destination
    std::string dest_ = dir_.Path() + "/ex";
};

// Each row plants its case, extracts (in a child process, so that a run that blocks shows) and checks
// that what was planted is as it was and nothing was made outside the destination.
TEST_F(HeldDestinationAsRoot, WhatOthersPutAtTheDestinationOrItsEntriesStaysAsItWas) {
    struct Case {
        const char* name;
        std::vector<ZipEntrySpec> entries;
        std::string watched;  // the planted entry that must stay as it was
        std::function<void(const std::string& x, const std::string& dest)> plant;
        // Runs when an entry is done (the progress callback), in the extracting process.
        std::function<void(const std::string& entry)> onEntryDone;
    };
    // Local copies, which the hook in the first row can capture by value; it needs both paths when
    // it runs inside the extraction.
    const std::string x = x_;
    const std::string dest = dest_;
    std::vector<ZipEntrySpec> many;
    // The names run from f001.txt to f300.txt. The exchange comes after the first, and the watched
    // file in X bears the last name, so a run that went back to the destination's path would write
    // over it.
    for (int i = 1; i <= 300; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03d.txt", i);
        many.push_back(FileEntry(name, std::string("archive ") + name));
    }
    const Case cases[] = {
        {"the destination exchanged with a link to a root folder once f001.txt is made", many, x + "/f300.txt",
         [](const std::string& x, const std::string& dest) { PlantAs(x + "/f300.txt", "third user's", kThird, 0600); },
         [x, dest](const std::string& entry) {
             if (entry != "f001.txt") return;
             // The opened folder lives on under the new name, while the old path now leads to X.
             fs::rename(dest, dest + ".moved");
             fs::create_directory_symlink(x, dest);
         }},
        {"a folder entry over a third user's 0700 folder", {FolderEntry("bobs_private/"), FileEntry("a.txt", "a")},
         dest + "/bobs_private",
         [](const std::string& x, const std::string& dest) {
             const std::string folder = dest + "/bobs_private";
             ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
             ASSERT_EQ(::chown(folder.c_str(), kThird, kThird), 0);
             ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
         },
         nullptr},
        {"a FIFO at an entry's name, nobody reading", {FileEntry("pipe.txt", "data")}, dest + "/pipe.txt",
         [](const std::string& x, const std::string& dest) {
             const std::string fifo = dest + "/pipe.txt";
             // Opening a FIFO for writing blocks until someone reads it, which is the case the
             // time limit of RunBounded catches.
             ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
             ASSERT_EQ(::chown(fifo.c_str(), kThird, kThird), 0);
         },
         nullptr},
        {"another user's file at an entry's name", {FileEntry("theirs.txt", "archive")}, dest + "/theirs.txt",
         [](const std::string& x, const std::string& dest) { PlantAs(dest + "/theirs.txt", "third user's", kThird, 0600); },
         nullptr},
        {"a hard link to a root file outside at an entry's name", {FileEntry("hard.txt", "archive")},
         x + "/secret",
         [](const std::string& x, const std::string& dest) {
             PlantAs(x + "/secret", "root's secret", 0, 0600);
             // Both names share one inode, so a write through hard.txt would show in x/secret, the
             // path that is watched.
             ASSERT_EQ(::link((x + "/secret").c_str(), (dest + "/hard.txt").c_str()), 0);
         },
         nullptr},
        {"a link at an entry's name", {FileEntry("link.txt", "archive")}, dest + "/link.txt",
         [](const std::string& x, const std::string& dest) {
             PlantAs(x + "/target", "root's target", 0, 0600);
             ASSERT_EQ(::symlink((x + "/target").c_str(), (dest + "/link.txt").c_str()), 0);
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from empty folders. After the first row dest_ is a link to X, and
        // remove_all removes the link without following it.
        fs::remove_all(x_);
        fs::remove_all(dest_);
        fs::remove_all(dest_ + ".moved");
        fs::create_directories(x_);
        fs::create_directories(dest_);
        Write(c.entries);
        c.plant(x_, dest_);
        // Taken after planting and before the run, so any difference later comes from the
        // extraction.
        const std::vector<std::string> xBefore = Names(x_);
        const Facts before = Look(c.watched);
        const Facts xTarget = Look(x_ + "/target");

        // The cases are const, but the callback argument is cast back to a pointer to a non-const
        // function, hence this copy.
        std::function<void(const std::string&)> onEntryDone = c.onEntryDone;
        const Bounded run = RunBounded([&] {
            orvex::UnzipHandler handler;
            handler.setRetryInterval(std::chrono::milliseconds(1));
            auto* hook = &onEntryDone;
            handler.setProgressCallback(
                [](orvex::UnzipProgressInfo* info) {
                    auto* fn = static_cast<std::function<void(const std::string&)>*>(info->callbackArgument);
                    // Rows without a hook hold an empty function, and calling that would throw.
                    if (info->phase == orvex::kUnzipPhaseEntryDone && *fn) (*fn)(info->entryName);
                    return static_cast<int32_t>(orvex::kUnzipContinue);
                },
                hook);
            return handler.extractAll(zip_, dest_, false, -1);
        });
        EXPECT_TRUE(run.ended) << "the extraction blocked";
        EXPECT_TRUE(Look(c.watched) == before) << c.watched << " was changed";
        EXPECT_EQ(Names(x_), xBefore) << "something was made or removed in X";
        // Only the link row plants a target; in the others both looks find nothing and are equal.
        EXPECT_TRUE(Look(x_ + "/target") == xTarget);
        // Only the row with the hook must succeed; the others may refuse the entry, provided they
        // end and leave things alone.
        if (c.onEntryDone) {
            // The run went on in the folder it opened, now under its new name.
            EXPECT_TRUE(run.ok);
            // f300.txt was extracted long after the exchange, so its content here shows that the
            // run kept to the folder and not to the path.
            EXPECT_EQ(ReadFile(dest_ + ".moved/f300.txt"), "archive f300.txt");
        }
    }
}

}  // namespace

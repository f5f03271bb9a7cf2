// A program to start, opened once: what is taken at the name (the very file, or a bundle folder to open
// below) and what is refused with its reason, without blocking on anything found there.
#include "platform/homefiles/ProgramAtPath.h"
#include "platform/homefiles/HeldFolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "testing/support/TempDir.h"

namespace home = lumaris::platform::homefiles;
using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;

namespace {

// Files, links and folders are planted once and shared by the rows; each row opens its name, may
// go on to open a path below the folder it got, and then either compares the descriptor with the
// expected file or compares errno and the whole reason.
TEST(OpenProgramAtPath, TakesTheVeryFileOrFolderAndRefusesWithWhy) {
    TempDir dir;
    const bool root = ::geteuid() == 0;
    WriteFile(dir / "prog", "#!/bin/sh\n");
    ASSERT_EQ(::symlink("prog", (dir / "own-link").c_str()), 0);
    // Nothing ever opens the other end of this FIFO, so an open that waited for a writer would
    // hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directories(dir / "App.app/Contents/MacOS");
    WriteFile(dir / "App.app/Contents/MacOS/App", "#!/bin/sh\n");
    std::filesystem::create_directories(dir / "Linked.app");
    // Only the middle component is a link; the bundle folder itself is real, so this row's refusal
    // has to come from OpenProgramBelow and not from the first open.
    ASSERT_EQ(::symlink((dir / "App.app/Contents").c_str(), (dir / "Linked.app/Contents").c_str()), 0);
    // Giving files to another user takes root, so the rows that name these entries are marked
    // rootOnly and skipped otherwise.
    if (root) {
        ASSERT_EQ(::symlink("prog", (dir / "their-link").c_str()), 0);
        // lchown changes the link itself; chown would follow it and give prog away, which the
        // first rows need to be this process's user's.
        ASSERT_EQ(::lchown((dir / "their-link").c_str(), 3001, 3001), 0);
        WriteFile(dir / "theirs", "#!/bin/sh\n");
        ASSERT_EQ(::chown((dir / "theirs").c_str(), 3001, 3001), 0);
        std::filesystem::create_directories(dir / "their-folder");
        WriteFile(dir / "their-folder/prog", "#!/bin/sh\n");
        // Folder and program both go to uid 3001, so this row shows that a matching owner of the
        // folder does not make the program acceptable to root.
        ASSERT_EQ(::chown((dir / "their-folder").c_str(), 3001, 3001), 0);
        ASSERT_EQ(::chown((dir / "their-folder/prog").c_str(), 3001, 3001), 0);
    }
    WriteFile(dir / "open-prog", "#!/bin/sh\n");
    // On a folder the sticky bit limits who may remove entries, but on a file it keeps no one from
    // writing, so the row still expects a refusal.
    ASSERT_EQ(::chmod((dir / "open-prog").c_str(), 01777), 0);
    struct Row {
        const char* name;
        std::string path;
        std::string below;  // opened below the folder found there, when not empty
        bool rootOnly;
        // Also picks the branch below: when empty, error and why must match exactly; when set,
        // neither of them is compared.
        std::string same;  // the file taken, or empty when refused
        int error;
        std::string why;
    };
    const Row rows[] = {
        {"the program", dir / "prog", "", false, dir / "prog", 0, ""},
        {"through its owner's link", dir / "own-link", "", false, dir / "prog", 0, ""},
        {"a bundle's executable below it", dir / "App.app", "Contents/MacOS/App", false,
         dir / "App.app/Contents/MacOS/App", 0, ""},
        {"nothing there", dir / "missing", "", false, "", ENOENT, dir / "missing: No such file or directory"},
        {"a FIFO, not waited on", dir / "fifo", "", false, "", EACCES, dir / "fifo: not a regular file"},
        {"a link on the way below a bundle", dir / "Linked.app", "Contents/MacOS/App", false, "", ENOTDIR,
         dir / "Linked.app/Contents: a link or not a folder"},
        {"another user's link at the name", dir / "their-link", "", true, "", EPERM,
         dir / "their-link: a link of uid 3001's in a folder of root's: only root's or this process's "
                "user's links are followed"},
        {"another user's program in root's folder", dir / "theirs", "", true, "", EPERM,
         dir / "theirs: a program of uid 3001's in a folder of root's, started as root: only root's, this "
                "process's user's or the running user's are started"},
        {"another user's program in their own folder, started as root", dir / "their-folder/prog", "", true, "",
         EPERM,
         dir / "their-folder/prog: a program of uid 3001's in a folder of uid 3001's, started as root: only "
                "root's, this process's user's or the running user's are started"},
        {"a program every user may write", dir / "open-prog", "", false, "", EPERM,
         dir / "open-prog: a program of " + std::string(root ? "root's" : "uid " + std::to_string(::geteuid()) + "'s") +
             " that every user (mode 0777, not sticky) may change: it is started only when no one else may "
             "write it"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.rootOnly && !root) continue;
        std::string why;
        // Cleared so that a value left by the planting or by an earlier row cannot pass for this
        // row's error.
        errno = 0;
        // Filled by the first open and handed on to OpenProgramBelow; declared inside the loop so
        // that no row sees another's value.
        std::optional<home::Owner> walkedAs;
        int fd = home::OpenProgramAtPath(row.path, std::nullopt, &why, &walkedAs);
        // When the first open is refused, fd stays negative and its own errno and reason are the
        // ones checked.
        if (fd >= 0 && !row.below.empty()) {
            const int folder = fd;
            fd = home::OpenProgramBelow(folder, row.path, row.below, std::nullopt, walkedAs, &why);
            ::close(folder);
        }
        // Kept before the checks, since they may make calls that change errno.
        const int error = errno;
        if (row.same.empty()) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(error, row.error);
            EXPECT_EQ(why, row.why);
        } else {
            ASSERT_GE(fd, 0) << why;
            struct stat opened {};
            struct stat expected {};
            ASSERT_EQ(::fstat(fd, &opened), 0);
            // stat follows links, and the own-link row names prog here, so a descriptor on the
            // link itself would not match.
            ASSERT_EQ(::stat(row.same.c_str(), &expected), 0);
            EXPECT_TRUE(S_ISREG(opened.st_mode));
            EXPECT_EQ(opened.st_ino, expected.st_ino);
            // An inode number is unique only within its device, so both must agree to prove it is
            // the same file.
            EXPECT_EQ(opened.st_dev, expected.st_dev);
        }
        // A refusal row that wrongly got a descriptor also reaches this, as its EXPECT checks do
        // not end the test.
        if (fd >= 0) ::close(fd);
    }
}

}  // namespace

namespace {

// Root's walks for a person ask of each folder on the way only what exec would: that she may pass
// through it. A folder of root's she may pass but not list (0711, or 0710 with her group) is walked as
// one she may list (0755); one she may not pass (0700) is refused, naming it with its owner and mode.
TEST(OpenProgramAtPath, ForAPersonAFolderSheMayOnlyPassIsPassed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: acts as another user";
    constexpr uid_t kPerson = 2001;
    const home::Owner person{kPerson, kPerson};
    TempDir dir;
    // The person has to pass this folder too; opening it to everyone leaves run as the folder made
    // here whose mode decides the outcome.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const std::string run = dir / "run";
    const struct {
        const char* what;
        mode_t mode;
        gid_t group;
        bool passed;
    } rows[] = {
        {"0755", 0755, 0, true},
        {"0711", 0711, 0, true},
        {"0710 with her group", 0710, kPerson, true},
        {"0700", 0700, 0, false},
    };
    // The folder on the way is named, not the program asked for, so the same text is expected from
    // both OpenProgramAtPath and HeldFolder::Open.
    const std::string refusal = run + " (root's, 0700) cannot be passed through by uid 2001";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Built anew for each row, so owner, group and mode come from that row alone.
        std::filesystem::remove_all(run);
        std::filesystem::create_directories(run + "/App.app/Contents/MacOS");
        WriteFile(run + "/App.app/Contents/MacOS/App", "#!/bin/sh\n");
        ASSERT_EQ(::chmod((run + "/App.app/Contents/MacOS/App").c_str(), 0755), 0);
        WriteFile(run + "/note", "");
        ASSERT_EQ(::chown((run + "/note").c_str(), kPerson, kPerson), 0);
        // Root owns the folder in each row, so the owner bits never apply to her: with 0710 and
        // group 2001 the group's 1 lets her pass, with 0711 and group 0 the last 1 does, and with
        // 0700 nothing does.
        ASSERT_EQ(::chown(run.c_str(), 0, row.group), 0);
        ASSERT_EQ(::chmod(run.c_str(), row.mode), 0);
        // The program by its path, the bundle and its program below it, and a file of hers in the folder.
        std::string why;
        const int program = home::OpenProgramAtPath(run + "/App.app/Contents/MacOS/App", person, &why);
        EXPECT_EQ(program >= 0, row.passed) << why;
        if (!row.passed) EXPECT_EQ(why, refusal);
        std::string bundleWhy;
        std::optional<home::Owner> walkedAs;
        const int bundle = home::OpenProgramAtPath(run + "/App.app", person, &bundleWhy, &walkedAs);
        EXPECT_EQ(bundle >= 0, row.passed) << bundleWhy;
        if (bundle >= 0) {
            // The same person and the walkedAs from the bundle's open go along; why may be reused,
            // as the program's reason has been checked by now.
            const int below =
                home::OpenProgramBelow(bundle, run + "/App.app", "Contents/MacOS/App", person, walkedAs, &why);
            EXPECT_GE(below, 0) << why;
            if (below >= 0) ::close(below);
            ::close(bundle);
        }
        home::HeldFolder::Options options;
        // Without a person to act as, root's own access would not be stopped by the 0700 row.
        options.actAs = person;
        std::string heldWhy;
        const home::HeldFolder held = home::HeldFolder::Open(run, options, &heldWhy);
        // Opening an existing file for writing needs only passage through its folder, so 0711 is
        // enough, and the file is hers; a folder that was not held counts as a failed open.
        const int note = held.ok() ? held.OpenFile("note", O_WRONLY | O_APPEND) : -1;
        // Either step may have failed, so both reasons are printed.
        EXPECT_EQ(note >= 0, row.passed) << heldWhy << home::HeldFolder::LastRefusal();
        if (!row.passed) EXPECT_EQ(heldWhy, refusal);
        if (note >= 0) ::close(note);
        if (program >= 0) ::close(program);
    }
}

}  // namespace

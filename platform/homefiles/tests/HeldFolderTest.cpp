// A folder reached once and then held: every later step works in the folder opened, whatever is put
// at its name since; names below it never go through a link or out of it; only the run's own files
// are taken, and in the console user's home everything is done as that person.
#include "platform/homefiles/HeldFolder.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/support/FifoGuard.h"
#include "testing/support/OthersWriters.h"

namespace home = lumaris::platform::homefiles;
using lumaris::testing::ProfileScope;
using lumaris::testing::ReadFile;
using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;

namespace {

constexpr uid_t kUser = 1000;   // the profile's console user when root runs the tests
constexpr uid_t kOther = 3001;  // a second local user

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

struct stat LStat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

long Count(const std::string& folder) {
    return std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator());
}

int Write(const home::HeldFolder& held, const std::string& name, const std::string& text) {
    const int fd = held.OpenFile(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok ? 0 : -1;
}

// The identity of the run's own file at name below held (unknown when it cannot be opened).
home::FileIdentity IdentityAt(const home::HeldFolder& held, const std::string& name) {
    const int fd = held.OpenFile(name, O_RDONLY);
    const home::FileIdentity identity = home::IdentityOf(fd);
    if (fd >= 0) ::close(fd);
    return identity;
}

}  // namespace

// Once held, the folder moved away and a link to another folder put at its name: every step still
// works in the folder opened and nothing reaches the other folder.
TEST(HeldFolder, EveryStepWorksInTheFolderOpenedWhateverIsPutAtItsName) {
    const struct {
        const char* what;
        std::function<int(const home::HeldFolder&)> step;
        const char* madeName;  // what the step leaves in the folder opened
    } rows[] = {
        {"a file made", [](const home::HeldFolder& h) { return Write(h, "partial", "bytes"); }, "partial"},
        {"a file renamed without replacing",
         [](const home::HeldFolder& h) { return Write(h, "a", "x") == 0 ? h.Rename("a", "final", false) : -1; },
         "final"},
        {"a file renamed over the run's own",
         [](const home::HeldFolder& h) {
             return Write(h, "a", "x") == 0 && Write(h, "resume", "old") == 0 ? h.Rename("a", "resume", true) : -1;
         },
         "resume"},
        {"a folder made", [](const home::HeldFolder& h) {
             const int fd = h.OpenFolder("sub/deeper", true, 0755);
             if (fd >= 0) ::close(fd);
             return fd < 0 ? -1 : 0;
         },
         "sub/deeper"},
        {"a link made", [](const home::HeldFolder& h) { return h.MakeLink("target", "link"); }, "link"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        const std::string folder = dir.Path() + "/dl";
        const std::string other = dir.Path() + "/other";
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(other);
        WriteFile(other + "/resume", "NOT YOURS");
        home::HeldFolder held = home::HeldFolder::Open(folder, {});
        ASSERT_TRUE(held.ok());
        ASSERT_EQ(::rename(folder.c_str(), (dir.Path() + "/away").c_str()), 0);
        ASSERT_EQ(::symlink(other.c_str(), folder.c_str()), 0);

        EXPECT_EQ(row.step(held), 0) << std::strerror(errno);
        EXPECT_TRUE(Exists(dir.Path() + "/away/" + row.madeName));
        EXPECT_EQ(Count(other), 1);
        EXPECT_EQ(ReadFile(other + "/resume"), "NOT YOURS");
        // And the clean-up of the step's file happens there too.
        if (std::string(row.madeName).find('/') == std::string::npos && !S_ISLNK(LStat(dir.Path() + "/away/" + row.madeName).st_mode)) {
            EXPECT_EQ(held.RemoveFile(row.madeName), 0);
            EXPECT_FALSE(Exists(dir.Path() + "/away/" + row.madeName));
        }
        EXPECT_EQ(ReadFile(other + "/resume"), "NOT YOURS");
    }
}

// A name below the held folder is resolved beneath it without a link, and only the run's own file
// is taken: anything else at the name is refused without blocking and left as it is.
// A path is looked at below its folder held by the walk, its last name not followed; a path that
// names a folder itself ("/", "a/..") is that folder; a folder the walk refuses on the way says why.
TEST(HeldFolder, LookAtPathSeesTheEntryItselfBelowTheFolderHeld) {
    TempDir dir;
    WriteFile(dir / "file", "x");
    ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "open").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((dir / "open/x").c_str(), 0755), 0);
    struct Row {
        const char* name;
        std::string path;
        int error;  // 0: found
        mode_t kind;
        ino_t inode;
        const char* refusal;  // in why
    };
    const Row rows[] = {
        {"a file", dir / "file", 0, S_IFREG, LStat(dir / "file").st_ino, ""},
        {"a link, not followed", dir / "link", 0, S_IFLNK, LStat(dir / "link").st_ino, ""},
        {"a folder, a slash after it", dir / "sub/", 0, S_IFDIR, LStat(dir / "sub").st_ino, ""},
        {"a folder named through \"..\"", dir / "sub/..", 0, S_IFDIR, LStat(dir.Path()).st_ino, ""},
        {"the root folder", "/", 0, S_IFDIR, LStat("/").st_ino, ""},
        {"nothing there", dir / "missing", ENOENT, 0, 0, ""},
        {"below a folder others may change", dir / "open/x/y", EPERM, 0, 0, "may change"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        struct stat st {};
        std::string why;
        errno = 0;
        const bool found = home::LookAtPath(row.path, st, &why);
        EXPECT_EQ(found ? 0 : errno, row.error);
        if (found) {
            EXPECT_EQ(st.st_mode & S_IFMT, row.kind);
            EXPECT_EQ(st.st_ino, row.inode);
        }
        EXPECT_NE(why.find(row.refusal), std::string::npos) << why;
    }
}

TEST(HeldFolder, NamesGoThroughNoLinkAndTakeOnlyTheRunsOwnFile) {
    TempDir dir;
    const std::string folder = dir.Path() + "/held";
    const std::string outside = dir.Path() + "/outside";
    std::filesystem::create_directories(folder + "/sub/inner");
    ASSERT_EQ(::symlink("sub", (folder + "/alias").c_str()), 0);
    std::filesystem::create_directories(outside);
    WriteFile(outside + "/f", "OUTSIDE");
    WriteFile(folder + "/own", "own");
    ASSERT_EQ(::symlink(outside.c_str(), (folder + "/linked").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/f").c_str(), (folder + "/filelink").c_str()), 0);
    ASSERT_EQ(::mkfifo((folder + "/fifo").c_str(), 0666), 0);
    WriteFile(folder + "/twice", "TWO NAMES");
    ASSERT_EQ(::link((folder + "/twice").c_str(), (outside + "/twice").c_str()), 0);
    home::HeldFolder held = home::HeldFolder::Open(folder, {});
    ASSERT_TRUE(held.ok());

    const struct {
        const char* name;
        int flags;
        int error;  // 0: taken
    } rows[] = {
        {"own", O_RDWR, 0},
        {"own", O_WRONLY | O_CREAT | O_EXCL, EEXIST},
        {"../outside/f", O_RDONLY, EINVAL},
        {"/etc/passwd", O_RDONLY, EINVAL},
        {"linked/f", O_RDONLY, ELOOP},
        {"linked/new", O_WRONLY | O_CREAT, ELOOP},
        {"alias/inner/new", O_WRONLY | O_CREAT, ELOOP},
        {"filelink", O_RDONLY, ELOOP},
        {"filelink", O_WRONLY | O_CREAT | O_TRUNC, ELOOP},
        {"fifo", O_RDONLY, EPERM},
        {"fifo", O_WRONLY | O_CREAT, ENXIO},  // no reader: refused at once
        {"twice", O_WRONLY | O_TRUNC, EPERM},
        {"sub", O_RDONLY, EPERM},
        {"missing", O_RDONLY, ENOENT},
    };
    lumaris::testing::FifoGuard fifo(folder + "/fifo");
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " flags " + std::to_string(row.flags));
        errno = 0;
        const int fd = held.OpenFile(row.name, row.flags);
        if (row.error == 0) {
            EXPECT_GE(fd, 0) << std::strerror(errno);
        } else {
            EXPECT_LT(fd, 0);
            // A link on the way is refused as a link or as no folder.
            const int error = row.error == ELOOP && errno == ENOTDIR ? ELOOP : errno;
            EXPECT_EQ(error, row.error) << std::strerror(errno);
        }
        if (fd >= 0) ::close(fd);
    }
    fifo.Stop();
    EXPECT_FALSE(fifo.Waited()) << "an open waited on the FIFO";
    EXPECT_EQ(ReadFile(outside + "/f"), "OUTSIDE");
    EXPECT_EQ(ReadFile(folder + "/twice"), "TWO NAMES");
    EXPECT_FALSE(Exists(outside + "/new"));
    EXPECT_FALSE(Exists(folder + "/sub/inner/new"));
    // Renames and removals refuse what is not the run's own, and leave it.
    EXPECT_NE(held.RemoveFile("twice"), 0);
    EXPECT_NE(held.RemoveFile("filelink"), 0);
    EXPECT_NE(held.RemoveFile("fifo"), 0);
    EXPECT_NE(held.Rename("twice", "moved", false), 0);
    EXPECT_NE(held.Rename("own", "filelink", true), 0);
    EXPECT_NE(held.Rename("own", "linked/own", false), 0);
    EXPECT_TRUE(Exists(folder + "/twice") && Exists(folder + "/filelink") && Exists(folder + "/fifo"));
    EXPECT_EQ(held.Rename("own", "sub", false), -1);
    EXPECT_EQ(errno, EEXIST);
    const home::FileIdentity stale{1, 1, true};
    EXPECT_NE(held.RemoveFile("own", &stale), 0);
    EXPECT_EQ(ReadFile(folder + "/own"), "own");
    EXPECT_EQ(held.RemoveFile("missing"), 0);
}

// A rename that names the file it was given by identity names that very file, whatever another user
// puts at its old name between the check and the naming; a file that is not it is never named.
TEST(HeldFolder, ARenameByIdentityNamesTheVeryFileChecked) {
    TempDir dir;
    const std::string folder = dir.Path() + "/held";
    std::filesystem::create_directories(folder);
    home::HeldFolder held = home::HeldFolder::Open(folder, {});
    ASSERT_TRUE(held.ok());
    ASSERT_EQ(Write(held, "partial", "OURS"), 0);
    const home::FileIdentity ours = IdentityAt(held, "partial");
    ASSERT_TRUE(ours.known);
    struct Restore {
        ~Restore() { home::testhooks::SetBeforeNamingTheVeryFile({}); }
    } restore;
    // Ours moved aside and another file put at its name once it was checked.
    home::testhooks::SetBeforeNamingTheVeryFile([&] {
        ASSERT_EQ(::rename((folder + "/partial").c_str(), (folder + "/moved").c_str()), 0);
        WriteFile(folder + "/partial", "THEIRS");
    });
    EXPECT_EQ(held.Rename("partial", "final", false, &ours), 0) << std::strerror(errno);
    EXPECT_EQ(ReadFile(folder + "/final"), "OURS");
    EXPECT_EQ(ReadFile(folder + "/partial"), "THEIRS");
    home::testhooks::SetBeforeNamingTheVeryFile({});
    // Another file at the name from the start: refused, nothing named.
    EXPECT_NE(held.Rename("partial", "final2", false, &ours), 0);
    EXPECT_EQ(errno, EPERM);
    EXPECT_FALSE(Exists(folder + "/final2"));
    // A taken name is never replaced.
    ASSERT_EQ(Write(held, "fresh", "FRESH"), 0);
    const home::FileIdentity fresh = IdentityAt(held, "fresh");
    ASSERT_TRUE(fresh.known);
    EXPECT_NE(held.Rename("fresh", "partial", false, &fresh), 0);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadFile(folder + "/fresh"), "FRESH");
    EXPECT_EQ(ReadFile(folder + "/partial"), "THEIRS");
}

// What the held folder makes gets exactly its mode whatever the umask, and only what it made: a
// folder found is never given one. The folders an open made go on failure, and only those.
TEST(HeldFolder, WhatItMakesHasItsModeAndOnlyItsMadeFoldersGo) {
    TempDir dir;
    const mode_t previous = ::umask(0);
    std::filesystem::create_directories(dir.Path() + "/found");
    ::chmod((dir.Path() + "/found").c_str(), 0711);
    home::HeldFolder::Options options;
    options.create = true;
    options.mode = 0750;
    home::HeldFolder held = home::HeldFolder::Open(dir.Path() + "/found/a/b", options);
    ::umask(previous);
    ASSERT_TRUE(held.ok());
    EXPECT_TRUE(held.made());
    EXPECT_EQ(LStat(dir.Path() + "/found").st_mode & 07777, 0711u);
    EXPECT_EQ(LStat(dir.Path() + "/found/a").st_mode & 07777, 0750u);
    EXPECT_EQ(LStat(dir.Path() + "/found/a/b").st_mode & 07777, 0750u);
    const int fd = held.OpenFile("f", O_WRONLY | O_CREAT, 0640);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(LStat(dir.Path() + "/found/a/b/f").st_mode & 07777, 0640u);
    int sub = held.OpenFolder("x/y", true, 0700);
    ASSERT_GE(sub, 0);
    ::close(sub);
    EXPECT_EQ(LStat(dir.Path() + "/found/a/b/x/y").st_mode & 07777, 0700u);
    // A folder found below is opened, never given a mode.
    ::chmod((dir.Path() + "/found/a/b/x").c_str(), 0711);
    sub = held.OpenFolder("x", true, 0700);
    ASSERT_GE(sub, 0);
    ::close(sub);
    EXPECT_EQ(LStat(dir.Path() + "/found/a/b/x").st_mode & 07777, 0711u);

    // Not empty: nothing goes.
    EXPECT_EQ(held.RemoveMadeFolders(), 0u);
    std::filesystem::remove_all(dir.Path() + "/found/a/b/x");
    ASSERT_EQ(held.RemoveFile("f"), 0);
    EXPECT_EQ(held.RemoveMadeFolders(), 2u);
    EXPECT_FALSE(Exists(dir.Path() + "/found/a"));
    EXPECT_TRUE(Exists(dir.Path() + "/found"));

    // A made folder exchanged for another at its name stays, and so does everything above it.
    home::HeldFolder again = home::HeldFolder::Open(dir.Path() + "/found/c/d", options);
    ASSERT_TRUE(again.ok());
    ASSERT_EQ(::rename((dir.Path() + "/found/c/d").c_str(), (dir.Path() + "/found/d-away").c_str()), 0);
    std::filesystem::create_directories(dir.Path() + "/found/c/d");
    EXPECT_EQ(again.RemoveMadeFolders(), 0u);
    EXPECT_TRUE(Exists(dir.Path() + "/found/c/d"));
}

namespace {

#define REQUIRE_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: folders and files of other users"

void Own(const std::string& path, uid_t uid, mode_t mode) {
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
    if (mode != 0) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }
}

// A folder every user may write in (sticky, as /tmp), with the folder below made in it; its path.
std::string SharedFolder(const ProfileScope& profile, const std::string& below) {
    const std::string shared = profile.Dir() + "/shared";
    std::filesystem::create_directories(shared + "/" + below);
    ::chmod(shared.c_str(), 01777);
    return shared;
}

}  // namespace

// Root's run outside a home: a link of another user's on the way is refused (root's own is
// followed), and a file another user (the console user too) put at a name is never the run's own.
TEST(HeldFolderAsRoot, OutsideAHomeOnlyRootsLinksAndRootsFiles) {
    REQUIRE_ROOT();
    ProfileScope profile;
    const std::string shared = SharedFolder(profile, "real");
    ASSERT_EQ(::symlink((shared + "/real").c_str(), (shared + "/theirs").c_str()), 0);
    Own(shared + "/theirs", kOther, 0);
    ASSERT_EQ(::symlink((shared + "/real").c_str(), (shared + "/roots").c_str()), 0);
    std::string why;
    home::HeldFolder refused = home::HeldFolder::Open(shared + "/theirs/dl", {true, 0755}, &why);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(why.find("link of another user's"), std::string::npos) << why;
    EXPECT_FALSE(Exists(shared + "/real/dl"));

    home::HeldFolder held = home::HeldFolder::Open(shared + "/roots", {});
    ASSERT_TRUE(held.ok());
    EXPECT_FALSE(held.person());
    for (const uid_t owner : {kOther, kUser}) {
        SCOPED_TRACE(owner);
        WriteFile(shared + "/real/f", "THEIRS");
        Own(shared + "/real/f", owner, 0644);
        EXPECT_LT(held.OpenFile("f", O_RDONLY), 0);
        EXPECT_EQ(errno, EPERM);
        EXPECT_LT(held.OpenFile("f", O_WRONLY | O_CREAT | O_TRUNC), 0);
        EXPECT_NE(held.RemoveFile("f"), 0);
        EXPECT_EQ(ReadFile(shared + "/real/f"), "THEIRS");
        ASSERT_EQ(::unlink((shared + "/real/f").c_str()), 0);
    }
}

// Root's run in the console user's home works as the person: what it makes is theirs, a root-only
// folder linked or left in the home is refused by the kernel, and a link below the home is never
// followed, at the open or later.
TEST(HeldFolderAsRoot, InAHomeEverythingIsDoneAsThePerson) {
    REQUIRE_ROOT();
    ProfileScope profile;
    const std::string homeDir = profile.Home();
    profile.MakeHomeDirs(homeDir + "/dl");
    const std::string rootOnly = profile.Dir() + "/root-only";
    std::filesystem::create_directories(rootOnly);
    ::chmod(rootOnly.c_str(), 0700);
    WriteFile(rootOnly + "/secret", "SECRET");
    ::chmod((rootOnly + "/secret").c_str(), 0600);

    home::HeldFolder held = home::HeldFolder::Open(homeDir + "/dl", {});
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE(held.person());
    EXPECT_EQ(held.user(), kUser);
    ASSERT_EQ(Write(held, "made", "x"), 0);
    EXPECT_EQ(LStat(homeDir + "/dl/made").st_uid, kUser);
    int sub = held.OpenFolder("sub", true, 0755);
    ASSERT_GE(sub, 0);
    ::close(sub);
    EXPECT_EQ(LStat(homeDir + "/dl/sub").st_uid, kUser);

    // A root file left in the person's folder is not theirs: refused, left.
    WriteFile(homeDir + "/dl/rootfile", "ROOT");
    EXPECT_LT(held.OpenFile("rootfile", O_WRONLY | O_TRUNC), 0);
    EXPECT_NE(held.RemoveFile("rootfile"), 0);
    EXPECT_EQ(ReadFile(homeDir + "/dl/rootfile"), "ROOT");

    // A root-only folder below the held one (left, or made by exchange) cannot be entered as the person.
    std::filesystem::create_directories(homeDir + "/dl/rootdir");
    ::chmod((homeDir + "/dl/rootdir").c_str(), 0700);
    EXPECT_LT(held.OpenFile("rootdir/f", O_WRONLY | O_CREAT), 0);
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(Exists(homeDir + "/dl/rootdir/f"));

    // Links below the home: refused at the open and below the held folder.
    ASSERT_EQ(::symlink(rootOnly.c_str(), (homeDir + "/link").c_str()), 0);
    Own(homeDir + "/link", kUser, 0);
    EXPECT_FALSE(home::HeldFolder::Open(homeDir + "/link", {}).ok());
    EXPECT_FALSE(home::HeldFolder::Open(homeDir + "/link/deeper", {true, 0755}).ok());
    ASSERT_EQ(::symlink(rootOnly.c_str(), (homeDir + "/dl/in").c_str()), 0);
    EXPECT_LT(held.OpenFile("in/secret", O_RDONLY), 0);
    EXPECT_LT(held.OpenFile("in/new", O_WRONLY | O_CREAT), 0);
    // The held folder moved away by the person and a link to the root-only folder put at its name.
    ASSERT_EQ(::rename((homeDir + "/dl").c_str(), (homeDir + "/away").c_str()), 0);
    ASSERT_EQ(::symlink(rootOnly.c_str(), (homeDir + "/dl").c_str()), 0);
    ASSERT_EQ(Write(held, "after", "y"), 0);
    EXPECT_TRUE(Exists(homeDir + "/away/after"));
    EXPECT_EQ(held.Rename("after", "secret", false), 0);
    EXPECT_TRUE(Exists(homeDir + "/away/secret"));
    EXPECT_EQ(ReadFile(rootOnly + "/secret"), "SECRET");
    EXPECT_EQ(Count(rootOnly), 1);
}

// Work done with a person's data acts as that person wherever its folder is: a folder outside the
// home the person cannot write is refused by the kernel, and what is made is theirs.
TEST(HeldFolderAsRoot, AFolderWorkedInAsAPersonReachesOnlyWhatThePersonCould) {
    REQUIRE_ROOT();
    ProfileScope profile;
    const std::string rootOnly = profile.Dir() + "/root-only";
    const std::string open = profile.Dir() + "/open";
    std::filesystem::create_directories(rootOnly + "/inner");
    std::filesystem::create_directories(open);
    ::chmod(profile.Dir().c_str(), 0755);
    ::chmod(rootOnly.c_str(), 0755);
    ::chmod(open.c_str(), 01777);
    home::HeldFolder::Options options;
    options.create = true;
    options.actAs = home::Owner{kUser, kUser};

    home::HeldFolder refused = home::HeldFolder::Open(rootOnly + "/inner", options);
    ASSERT_TRUE(refused.ok());
    EXPECT_LT(refused.OpenFile("f", O_WRONLY | O_CREAT), 0);
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(home::HeldFolder::Open(rootOnly + "/new", options).ok());
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(Exists(rootOnly + "/new") || Exists(rootOnly + "/inner/f"));

    home::HeldFolder held = home::HeldFolder::Open(open + "/made", options);
    ASSERT_TRUE(held.ok());
    ASSERT_EQ(Write(held, "f", "x"), 0);
    EXPECT_EQ(LStat(open + "/made").st_uid, kUser);
    EXPECT_EQ(LStat(open + "/made/f").st_uid, kUser);
}

// A link of root's on the way is followed by the rules of the way to it: its target is walked one
// folder at a time, and a link of another user's in it is refused as it would be in the path itself;
// root's links (in a chain too) still lead on, and a loop of them ends with an error.
TEST(HeldFolderAsRoot, ALinksTargetIsWalkedByTheRulesOfTheWayToIt) {
    REQUIRE_ROOT();
    ProfileScope profile;
    const std::string shared = SharedFolder(profile, "real");
    const std::string rootOnly = profile.Dir() + "/root-only";
    std::filesystem::create_directories(shared + "/theirs");
    std::filesystem::create_directories(rootOnly);
    ::chmod(rootOnly.c_str(), 0700);
    Own(shared + "/theirs", kOther, 0755);
    // Links other users put in their own folder, to the root-only folder.
    ASSERT_EQ(::symlink(rootOnly.c_str(), (shared + "/theirs/door").c_str()), 0);
    Own(shared + "/theirs/door", kOther, 0);
    ASSERT_EQ(::symlink(rootOnly.c_str(), (shared + "/theirs/persons-door").c_str()), 0);
    Own(shared + "/theirs/persons-door", kUser, 0);

    const struct {
        const char* link;    // root's, in the shared folder
        std::string target;  // its text
        int error;           // 0: leads to the shared folder's "real"
    } rows[] = {
        {"through-theirs", shared + "/theirs/door", EPERM},
        {"through-theirs-relative", "theirs/door", EPERM},
        {"through-the-persons", "./theirs/persons-door", EPERM},
        {"through-theirs-and-back", shared + "/theirs/door/../shared/real", EPERM},
        {"plain", shared + "/real", 0},
        {"relative", "real", 0},
        {"up-and-down", "../shared/real/", 0},
        {"chain", "plain", 0},
        {"loop-a", "loop-b", ELOOP},
        {"loop-b", "loop-a", ELOOP},
        {"self", "self/deeper", ELOOP},
    };
    for (const auto& row : rows) ASSERT_EQ(::symlink(row.target.c_str(), (shared + "/" + row.link).c_str()), 0);
    home::HeldFolder::Options create;
    create.create = true;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.link);
        std::string why;
        errno = 0;
        home::HeldFolder held = home::HeldFolder::Open(shared + "/" + row.link + "/dl", create, &why);
        if (row.error == 0) {
            ASSERT_TRUE(held.ok()) << why;
            EXPECT_TRUE(Exists(shared + "/real/dl"));
            EXPECT_EQ(held.RemoveMadeFolders(), 1u);
        } else {
            EXPECT_FALSE(held.ok());
            EXPECT_EQ(errno, row.error) << std::strerror(errno) << " " << why;
            // A link of another user's is refused; so is one of the person's in a third user's folder.
            if (row.error == EPERM)
                EXPECT_TRUE(why.find("link of another user's") != std::string::npos ||
                            why.find("a link of uid 1000's in a folder of uid 3001's") != std::string::npos)
                    << why;
        }
        EXPECT_EQ(Count(rootOnly), 0);
        EXPECT_FALSE(Exists(shared + "/real/dl"));
    }
}

namespace {

constexpr uint16_t kListUser = 0x02;
constexpr uint16_t kListGroup = 0x08;

// Gives the user (or, with kListGroup, the group) id write to the folder through its access list
// (user::rwx, user:id:rwx, group::r-x, mask::rwx, other::r-x), written as the kernel's extended
// attribute.
bool GrantWrite(const std::string& folder, uint32_t id, uint16_t tag = kListUser) {
    struct Entry {
        uint16_t tag;
        uint16_t perm;
        uint32_t id;
    };
    const uint32_t version = 2;
    // In the kernel's order: owner, named users, owning group, named groups, mask, others.
    std::vector<Entry> entries{{0x01, 7, 0xFFFFFFFF}};
    if (tag == kListUser) entries.push_back({kListUser, 7, id});
    entries.push_back({0x04, 5, 0xFFFFFFFF});
    if (tag == kListGroup) entries.push_back({kListGroup, 7, id});
    entries.push_back({0x10, 7, 0xFFFFFFFF});
    entries.push_back({0x20, 5, 0xFFFFFFFF});
    std::string value(reinterpret_cast<const char*>(&version), sizeof version);
    value.append(reinterpret_cast<const char*>(entries.data()), entries.size() * sizeof(Entry));
    return ::setxattr(folder.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0;
}

}  // namespace

// Root's run outside a home goes from a folder of another user's only into what that user owns: root's
// folder or link found in a person's folder (she may have moved it there), or a third user's folder,
// is refused, naming both owners, and nothing is made in it; ".." out of her folder likewise. A folder
// made in her folder is made as hers, so a later walk takes it as it took the first. Her own folders
// reached through hers, and anything reached from root's folders (a sticky one too), are taken.
TEST(HeldFolderAsRoot, FromAnotherUsersFolderOnlyIntoWhatThatUserOwns) {
    REQUIRE_ROOT();
    ProfileScope profile;
    const std::string shared = SharedFolder(profile, "area/own");
    const std::string area = shared + "/area";
    Own(area, kUser, 0755);
    Own(area + "/own", kUser, 0755);
    std::filesystem::create_directories(area + "/rootsecret");
    ::chmod((area + "/rootsecret").c_str(), 0700);
    std::filesystem::create_directories(area + "/rootopen");
    ::chmod((area + "/rootopen").c_str(), 0777);
    ASSERT_EQ(::symlink((area + "/rootsecret").c_str(), (area + "/rootlink").c_str()), 0);
    std::filesystem::create_directories(area + "/third");
    Own(area + "/third", kOther, 0777);
    std::filesystem::create_directories(shared + "/roots/deeper");
    std::filesystem::create_directories(shared + "/others");
    Own(shared + "/others", kOther, 0755);
    // Root's folders that others may change: anyone may have put root's closed folder at a name there.
    std::filesystem::create_directories(shared + "/open/deeper");
    ::chmod((shared + "/open").c_str(), 0777);
    std::filesystem::create_directories(shared + "/grouped/deeper");
    ::chmod((shared + "/grouped").c_str(), 0775);
    ASSERT_EQ(::chown((shared + "/grouped").c_str(), 0, kUser), 0);
    std::filesystem::create_directories(shared + "/rootgroup/deeper");
    ::chmod((shared + "/rootgroup").c_str(), 0775);
    // Root's folder whose access list lets the person write: its group bits show only the list's mask.
    std::filesystem::create_directories(shared + "/listed/deeper");
    ::chmod((shared + "/listed").c_str(), 0755);
    ASSERT_TRUE(GrantWrite(shared + "/listed", kUser)) << std::strerror(errno);

    // Whoever owns it, a folder a user other than its owner may write: the third user's opened to the
    // person (she may move his folders in it about), the person's opened to the third user; each holds
    // its owner's "work". The controls: the person's folder of her own private group, sticky folders.
    struct Opened {
        std::string name;
        uid_t owner;
        gid_t group;
        mode_t mode;
        uint16_t list;  // 0: no access list; else the other user (or their group) named with write
        uint32_t named;
        std::string refusal;  // empty: taken
    };
    std::vector<Opened> opened;
    for (const auto& [owner, other] : {std::pair{kOther, kUser}, std::pair{kUser, kOther}}) {
        const std::string whose = "uid " + std::to_string(owner) + "'s";
        const std::string id = std::to_string(other);
        const std::string in = "a folder of " + whose + " in a folder of " + whose + " that ";
        for (const mode_t mode : {0775, 0770, 02775}) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
            opened.push_back({whose + "-" + octal, owner, other, mode, 0, 0,
                              in + "group " + id + " (mode " + octal + ", not sticky) may change"});
        }
        opened.push_back(
            {whose + "-list-user", owner, owner, 0755, kListUser, other,
             in + "uid " + id + " (named by its access list; mode 0775, not sticky) may change"});
        opened.push_back(
            {whose + "-list-group", owner, owner, 0755, kListGroup, other,
             in + "group " + id + " (named by its access list; mode 0775, not sticky) may change"});
        opened.push_back({whose + "-sticky", owner, other, 01777, 0, 0, ""});
    }
    opened.push_back({"private-group", kUser, kUser, 0775, 0, 0, ""});
    for (const Opened& folder : opened) {
        const std::string path = shared + "/" + folder.name;
        std::filesystem::create_directories(path + "/work");
        Own(path + "/work", folder.owner, 0755);
        ASSERT_EQ(::chown(path.c_str(), folder.owner, folder.group), 0);
        ASSERT_EQ(::chmod(path.c_str(), folder.mode), 0);
        if (folder.list != 0)
            ASSERT_TRUE(GrantWrite(path, folder.named, folder.list)) << std::strerror(errno);
    }

    struct Row {
        std::string path;
        const char* refusal;  // nullptr: taken
        bool heldOnly =
            false;  // refused as held only: a walk acting as root takes it (and makes nothing there)
    };
    std::vector<Row> rows = {
        {area + "/rootsecret", "a folder of root's in a folder of uid 1000's"},
        {area + "/rootopen", "a folder of root's in a folder of uid 1000's"},
        {area + "/rootlink", "a link of root's in a folder of uid 1000's"},
        {area + "/third", "a folder of uid 3001's in a folder of uid 1000's"},
        {area + "/own/../rootsecret", "a folder of root's in a folder of uid 1000's"},
        {area + "/own/../..", "\"..\" leads out of a folder of uid 1000's into a folder of root's"},
        {area + "/own", nullptr},
        {area + "/own/..", nullptr},
        {shared + "/roots/deeper", nullptr},
        {shared + "/others", nullptr},
        {shared + "/area", nullptr},
        {shared + "/open/deeper",
         "a folder of root's in a folder of root's that every user (mode 0777, not sticky) may change"},
        {shared + "/grouped/deeper",
         "a folder of root's in a folder of root's that group 1000 (mode 0775, not sticky) may change"},
        {shared + "/rootgroup/deeper", nullptr},
        {shared + "/listed/deeper",
         "a folder of root's in a folder of root's that uid 1000 (named by its access list; mode 0775, not "
         "sticky) may change"},
    };
    for (const Opened& folder : opened) {
        const std::string path = shared + "/" + folder.name;
        if (folder.refusal.empty()) {
            rows.push_back({path + "/work", nullptr});
            rows.push_back({path, nullptr});
            continue;
        }
        rows.push_back({path + "/work", folder.refusal.c_str()});
        // Held itself it would be worked in as its owner: refused (its "that ..." part).
        rows.push_back({path, folder.refusal.c_str() + folder.refusal.find(" that "), true});
    }
    home::HeldFolder::Options create;
    create.create = true;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        for (const bool make : {false, true}) {
            std::string why;
            errno = 0;
            home::HeldFolder held = home::HeldFolder::Open(row.path + (make ? "/dl" : ""), make ? create : home::HeldFolder::Options{}, &why);
            if (row.refusal == nullptr) {
                EXPECT_TRUE(held.ok()) << why;
                if (make) EXPECT_EQ(held.RemoveMadeFolders(), 1u);
                continue;
            }
            EXPECT_FALSE(held.ok());
            EXPECT_EQ(errno, EPERM) << std::strerror(errno);
            EXPECT_NE(why.find(row.refusal), std::string::npos) << why;
        }
        // The walk of root's own folders (logs, the lock-key folder) acts as root throughout.
        std::string why;
        errno = 0;
        home::FolderAccess walk;
        walk.checkOwner = false;
        const int fd = home::OpenFolderPathAt(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC), row.path, 1,
                                              walk, false, &why);
        if (fd >= 0) ::close(fd);
        if (row.refusal == nullptr || row.heldOnly) {
            EXPECT_GE(fd, 0) << "walked as root: " << why;
            continue;
        }
        EXPECT_LT(fd, 0) << "walked as root";
        EXPECT_EQ(errno, EPERM) << std::strerror(errno);
        EXPECT_NE(why.find(row.refusal), std::string::npos) << "walked as root: " << why;
    }
    for (const Opened& folder : opened) {
        SCOPED_TRACE(folder.name);
        EXPECT_EQ(Count(shared + "/" + folder.name), 1);
        EXPECT_EQ(Count(shared + "/" + folder.name + "/work"), 0);
    }
    EXPECT_EQ(Count(area + "/rootsecret"), 0);
    EXPECT_EQ(Count(area + "/rootopen"), 0);
    EXPECT_EQ(Count(area + "/third"), 0);
    EXPECT_EQ(Count(shared + "/open"), 1);

    // A folder others may change is not held, root's own either; one held by its descriptor all the
    // same: nothing is made in it or reached below it by a name with a folder part (anyone may have
    // put root's closed folder at that name).
    {
        std::string why;
        EXPECT_FALSE(home::HeldFolder::Open(shared + "/open", {}, &why).ok());
        EXPECT_NE(why.find("a folder of root's that every user (mode 0777, not sticky) may change"),
                  std::string::npos)
            << why;
        home::HeldFolder open =
            home::HeldFolder::Adopt(::open((shared + "/open").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                                    std::nullopt, shared + "/open");
        ASSERT_TRUE(open.ok());
        std::filesystem::create_directories(shared + "/open/rsub");
        ::chmod((shared + "/open/rsub").c_str(), 0700);
        EXPECT_LT(open.OpenFile("rsub/x.zip", O_WRONLY | O_CREAT, 0644), 0);
        EXPECT_EQ(errno, EPERM);
        EXPECT_LT(open.OpenFolder("rsub", false, 0755), 0);
        EXPECT_LT(open.OpenFolder("fresh", true, 0755), 0);
        EXPECT_EQ(Count(shared + "/open/rsub"), 0);
        EXPECT_FALSE(Exists(shared + "/open/fresh"));
        std::filesystem::remove(shared + "/open/rsub");
    }

    // Her folder is worked in as her: a folder made there is hers, and taken again by a later walk;
    // what is made in the folder held is hers, and root's folder moved below it is out of reach.
    std::string why;
    home::HeldFolder made = home::HeldFolder::Open(area + "/new/deeper", create, &why);
    ASSERT_TRUE(made.ok()) << why;
    EXPECT_EQ(LStat(area + "/new").st_uid, kUser);
    EXPECT_EQ(LStat(area + "/new/deeper").st_uid, kUser);
    home::HeldFolder again = home::HeldFolder::Open(area + "/new/deeper", {}, &why);
    ASSERT_TRUE(again.ok()) << why;
    ASSERT_TRUE(again.person());
    EXPECT_EQ(again.person()->uid, kUser);
    EXPECT_EQ(Write(again, "f", "hers"), 0);
    EXPECT_EQ(LStat(area + "/new/deeper/f").st_uid, kUser);
    ASSERT_EQ(::rename((area + "/rootsecret").c_str(), (area + "/new/deeper/sub").c_str()), 0);
    EXPECT_LT(again.OpenFolder("sub", true, 0755), 0);
    EXPECT_LT(again.OpenFile("sub/f", O_WRONLY | O_CREAT, 0644), 0);
    EXPECT_EQ(Count(area + "/new/deeper/sub"), 0);

    // A file read by its path: root's file in her folder is not taken for the one meant; hers is read.
    WriteFile(area + "/own/payload", "root's key");
    ::chmod((area + "/own/payload").c_str(), 0600);
    WriteFile(area + "/own/hers", "hers");
    Own(area + "/own/hers", kUser, 0644);
    std::string text;
    errno = 0;
    EXPECT_FALSE(home::ReadFileAtPath(area + "/own/payload", 1024, text));
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(text, "");
    EXPECT_TRUE(home::ReadFileAtPath(area + "/own/hers", 1024, text));
    EXPECT_EQ(text, "hers");
}

// Root's link put at a name in her folder between the walk's look at the name (her own link then) and
// the link's own open: the very link opened is checked again, and root's is not followed from her
// folder (she may have put it there), with or without a folder to make beyond it.
// A folder held as its owner outside a home (the third user's, reached by root): a folder below it that
// another user may change is followed nowhere and nothing is made in it, whatever its owner moved there
// (the person may have swapped his closed folder into its place); the controls: his own 0755 folder
// and a sticky one.
TEST(HeldFolderAsRoot, BelowAFolderHeldAsItsOwnerNothingIsFollowedThroughAFolderOthersMayChange) {
    REQUIRE_ROOT();
    ProfileScope profile;
    const std::string shared = SharedFolder(profile, "his");
    const std::string his = shared + "/his";
    Own(his, kOther, 0755);
    struct Row {
        const char* name;
        gid_t group;
        mode_t mode;
        bool refused;
    };
    const Row rows[] = {
        {"every-user", kOther, 0777, true},
        {"her-group", kUser, 0775, true},
        {"his-own", kOther, 0755, false},
        {"sticky", kUser, 01777, false},
    };
    for (const Row& row : rows) {
        const std::string sub = his + "/" + row.name;
        std::filesystem::create_directories(sub + "/box");
        Own(sub + "/box", kOther, 0700);
        ASSERT_EQ(::chown(sub.c_str(), kOther, row.group), 0);
        ASSERT_EQ(::chmod(sub.c_str(), row.mode), 0);
    }
    const home::HeldFolder held = home::HeldFolder::Open(his, {});
    ASSERT_TRUE(held.ok()) << std::strerror(errno);
    ASSERT_TRUE(held.person().has_value()) << "his folder is not worked in as his";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string box = std::string(row.name) + "/box";
        errno = 0;
        const int folder = held.OpenFolder(box, false, 0755);
        const int file = held.OpenFile(box + "/made.txt", O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (row.refused) {
            EXPECT_LT(folder, 0) << "followed through a folder others may change";
            EXPECT_LT(file, 0) << "made a file through a folder others may change";
            EXPECT_FALSE(Exists(his + "/" + box + "/made.txt"));
        } else {
            EXPECT_GE(folder, 0) << std::strerror(errno);
            EXPECT_GE(file, 0) << std::strerror(errno);
        }
        if (folder >= 0) ::close(folder);
        if (file >= 0) ::close(file);
    }
}

// In the console user's home, a folder of hers that another user may change (every user, a group that
// holds another user, an access list naming another user or such a group) and that is not sticky is
// followed nowhere either: the third user may have swapped her destination S/work with her closed
// S/private, and root's run acting as her would write into it. Reached by the walk, below the held
// home and by a file read; the controls (her private group, a sticky folder, an access list naming
// only her own group) are taken.
TEST(HeldFolderAsRoot, InAHomeAFolderOfHersOthersMayChangeIsFollowedNowhere) {
    REQUIRE_ROOT();
    ProfileScope profile;
    const std::string homeDir = profile.Home();
    profile.MakeHomeDirs(homeDir);
    Own(homeDir, kUser, 0700);
    const std::optional<gid_t> withMember = lumaris::testing::GroupWithAMember();
    ASSERT_TRUE(withMember && *withMember != kUser) << "no group holding another user on this machine";
    enum class List { None, User, Group };
    const struct {
        const char* name;
        gid_t group;
        mode_t mode;
        List list;
        uint32_t listed;      // the user or group the access list names
        const char* refusal;  // empty: taken
    } rows[] = {
        {"every-user", kUser, 0777, List::None, 0, "every user (mode 0777, not sticky)"},
        {"group-holding-another", *withMember, 0775, List::None, 0, "group "},
        {"list-names-a-user", kUser, 0755, List::User, kOther, "uid 3001 (named by its access list"},
        {"list-names-a-shared-group", kUser, 0755, List::Group, *withMember, "(named by its access list"},
        {"her-private-group", kUser, 0775, List::None, 0, ""},
        {"sticky", kUser, 01777, List::None, 0, ""},
        {"list-names-her-own-group", kUser, 0755, List::Group, kUser, ""},
    };
    const home::HeldFolder held = home::HeldFolder::Open(homeDir, {});
    ASSERT_TRUE(held.ok()) << std::strerror(errno);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string s = homeDir + "/" + row.name;
        profile.MakeHomeDirs(s + "/work");
        profile.MakeHomeDirs(s + "/private");
        Own(s + "/private", kUser, 0700);
        WriteFile(s + "/private/ReadMe.txt", "HERS");
        Own(s + "/private/ReadMe.txt", kUser, 0600);
        WriteFile(s + "/f", "F");
        Own(s + "/f", kUser, 0644);
        ASSERT_EQ(::chown(s.c_str(), kUser, row.group), 0);
        ASSERT_EQ(::chmod(s.c_str(), row.mode), 0);
        if (row.list == List::User) ASSERT_TRUE(lumaris::testing::GrantWriteToUser(s, row.listed));
        if (row.list == List::Group) ASSERT_TRUE(lumaris::testing::GrantWriteToGroup(s, row.listed));
        const bool refused = *row.refusal != '\0';
        // What another user who may change S may do: her closed folder at the destination's name.
        if (refused)
            ASSERT_EQ(::renameat2(AT_FDCWD, (s + "/work").c_str(), AT_FDCWD, (s + "/private").c_str(),
                                  RENAME_EXCHANGE),
                      0);

        std::string why;
        errno = 0;
        const home::HeldFolder work = home::HeldFolder::Open(s + "/work", {}, &why);
        if (work.ok()) (void)Write(work, "ReadMe.txt", "THE PACKAGE'S");
        const int below = held.OpenFile(std::string(row.name) + "/work/made.txt", O_WRONLY | O_CREAT, 0644);
        if (below >= 0) ::close(below);
        std::string text;
        const bool read = home::ReadFileAtPath(s + "/f", 16, text);
        if (!refused) {
            EXPECT_TRUE(work.ok()) << why;
            EXPECT_GE(below, 0) << home::HeldFolder::LastRefusal();
            EXPECT_TRUE(read);
            continue;
        }
        EXPECT_FALSE(work.ok()) << "her folder others may change was followed";
        EXPECT_EQ(errno, EPERM) << std::strerror(errno);
        EXPECT_NE(why.find(s + ": a folder of uid 1000's that "), std::string::npos) << why;
        EXPECT_NE(why.find(row.refusal), std::string::npos) << why;
        EXPECT_NE(why.find("may change"), std::string::npos) << why;
        EXPECT_LT(below, 0) << "made a file through her folder others may change";
        EXPECT_NE(home::HeldFolder::LastRefusal().find("may change"), std::string::npos)
            << home::HeldFolder::LastRefusal();
        EXPECT_FALSE(read) << "read a file from her folder others may change";
        EXPECT_EQ(ReadFile(s + "/work/ReadMe.txt"), "HERS");
        EXPECT_EQ(Count(s + "/work"), 1);
        EXPECT_FALSE(home::HeldFolder::Open(s + "/new", {true, 0755}).ok());
        EXPECT_FALSE(Exists(s + "/new"));
    }
}

TEST(HeldFolderAsRoot, RootsLinkPutInHerFolderAsTheWalkFollowsTheLinkThereIsRefused) {
    REQUIRE_ROOT();
    ProfileScope profile;
    const std::string shared = SharedFolder(profile, "area/hers");
    const std::string area = shared + "/area";
    Own(area, kUser, 0755);
    Own(area + "/hers", kUser, 0755);
    std::filesystem::create_directories(shared + "/roots");
    ::chmod((shared + "/roots").c_str(), 0755);
    home::HeldFolder::Options create;
    create.create = true;
    for (const bool make : {false, true}) {
        SCOPED_TRACE(make ? "making a folder beyond it" : "the folder itself");
        ASSERT_EQ(::symlink((area + "/hers").c_str(), (area + "/door").c_str()), 0);
        Own(area + "/door", kUser, 0);
        ASSERT_EQ(::symlink((shared + "/roots").c_str(), (area + "/rootlink").c_str()), 0);
        int swaps = 0;
        home::testhooks::SetBeforeFollowingALink([&](int dirFd, const std::string& name) {
            if (name == "door" && swaps++ == 0) ::renameat(dirFd, "rootlink", dirFd, "door");
        });
        std::string why;
        errno = 0;
        home::HeldFolder held = home::HeldFolder::Open(area + "/door" + (make ? "/dl" : ""),
                                                       make ? create : home::HeldFolder::Options{}, &why);
        home::testhooks::SetBeforeFollowingALink(nullptr);
        EXPECT_EQ(swaps, 1);
        EXPECT_FALSE(held.ok());
        EXPECT_EQ(errno, EPERM) << std::strerror(errno);
        EXPECT_NE(why.find("a link of root's in a folder of uid 1000's"), std::string::npos) << why;
        EXPECT_EQ(Count(shared + "/roots"), 0);
        std::filesystem::remove(area + "/door");
    }
}

namespace {

// Makes an archive's entry below held as an extraction does: each folder of it opened (made when
// missing) one at a time, then a file entry written. 0, or -1 with errno.
int Extract(const home::HeldFolder& held, const std::string& entry) {
    std::vector<std::string> names;
    for (size_t at = 0, slash; at < entry.size(); at = slash + 1) {
        slash = entry.find('/', at);
        if (slash == std::string::npos) slash = entry.size();
        names.push_back(entry.substr(at, slash - at));
    }
    const bool file = entry.back() != '/';
    home::HeldFolder current = home::HeldFolder::Adopt(::openat(held.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                                                       held.person(), held.path());
    for (size_t i = 0; i + (file ? 1 : 0) < names.size(); ++i) {
        const int next = current.OpenFolder(names[i], true, 0755);
        if (next < 0) return -1;
        current = home::HeldFolder::Adopt(next, held.person(), current.path() + "/" + names[i]);
    }
    return file ? Write(current, names.back(), "FROM THE ARCHIVE") : 0;
}

}  // namespace

// A folder found below the held one is taken only as the run's own (or, when asked, root's): an
// archive's folder entry over another user's private folder is refused and nothing is made in it.
TEST(HeldFolderAsRoot, AFolderFoundIsTakenOnlyAsTheRunsOwn) {
    REQUIRE_ROOT();
    ProfileScope profile;
    const std::string shared = SharedFolder(profile, "dest/bobs_private");
    WriteFile(shared + "/dest/bobs_private/a.txt", "BOB'S");
    Own(shared + "/dest/bobs_private/a.txt", kOther, 0600);
    Own(shared + "/dest/bobs_private", kOther, 0700);
    home::HeldFolder dest = home::HeldFolder::Open(shared + "/dest", {});
    ASSERT_TRUE(dest.ok());
    ASSERT_FALSE(dest.person());
    for (const char* entry : {"bobs_private/", "bobs_private/a.txt", "bobs_private/b.txt", "bobs_private/sub/c.txt"}) {
        SCOPED_TRACE(entry);
        errno = 0;
        EXPECT_EQ(Extract(dest, entry), -1);
        EXPECT_EQ(errno, EPERM) << std::strerror(errno);
    }
    EXPECT_EQ(ReadFile(shared + "/dest/bobs_private/a.txt"), "BOB'S");
    EXPECT_EQ(Count(shared + "/dest/bobs_private"), 1);

    // Root's run and the person's run, each with folders of root's, the person's and another user's.
    const std::string homeDir = profile.Home();
    profile.MakeHomeDirs(homeDir + "/dl");
    home::HeldFolder inHome = home::HeldFolder::Open(homeDir + "/dl", {});
    ASSERT_TRUE(inHome.ok());
    ASSERT_TRUE(inHome.person());
    for (const auto* held : {&dest, &inHome}) {
        for (const uid_t owner : {uid_t{0}, kUser, kOther}) {
            const std::string name = "of-" + std::to_string(owner);
            std::filesystem::create_directories(held->path() + "/" + name);
            Own(held->path() + "/" + name, owner, 0755);
        }
    }
    const struct {
        const home::HeldFolder& held;
        uid_t owner;
        bool ownOnly;
        int error;  // 0: taken
    } rows[] = {
        {dest, 0, true, 0},
        {dest, kUser, false, EPERM},
        {dest, kOther, true, EPERM},
        {dest, kOther, false, EPERM},
        {inHome, kUser, true, 0},
        {inHome, 0, true, EPERM},
        {inHome, 0, false, 0},
        {inHome, kOther, false, EPERM},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.held.path() + " of " + std::to_string(row.owner) + (row.ownOnly ? " own only" : ""));
        errno = 0;
        const int fd = row.held.OpenFolder("of-" + std::to_string(row.owner), true, 0755, nullptr, row.ownOnly);
        if (row.error == 0) {
            EXPECT_GE(fd, 0) << std::strerror(errno);
        } else {
            EXPECT_LT(fd, 0);
            EXPECT_EQ(errno, row.error) << std::strerror(errno);
        }
        if (fd >= 0) ::close(fd);
    }
}

namespace {

// The person's home with their folder dl, holding rootdir, a root-only folder with a file "there"; the
// home's path.
std::string HomeWithRootOnlyFolder(const ProfileScope& profile) {
    const std::string homeDir = profile.Home();
    profile.MakeHomeDirs(homeDir + "/dl");
    std::filesystem::create_directories(homeDir + "/dl/rootdir");
    ::chmod((homeDir + "/dl/rootdir").c_str(), 0700);
    WriteFile(homeDir + "/dl/rootdir/there", "ROOT");
    return homeDir;
}

}  // namespace

// Renames and stats in a folder held for the person are the person's: a root-only folder below the
// home is closed to them.
TEST(HeldFolderAsRoot, RenamesAndStatsInAHomeAreThePersons) {
    REQUIRE_ROOT();
    ProfileScope profile;
    const std::string homeDir = HomeWithRootOnlyFolder(profile);
    home::HeldFolder held = home::HeldFolder::Open(homeDir + "/dl", {});
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE(held.person());
    ASSERT_EQ(Write(held, "f", "x"), 0);
    const home::FileIdentity identity = IdentityAt(held, "f");
    ASSERT_TRUE(identity.known);

    const struct {
        const char* what;
        std::function<bool()> step;  // true: done
    } rows[] = {
        {"a rename into", [&] { return held.Rename("f", "rootdir/g", false) == 0; }},
        {"a rename over", [&] { return held.Rename("f", "rootdir/g", true) == 0; }},
        {"a rename of the very file into", [&] { return held.Rename("f", "rootdir/g", false, &identity) == 0; }},
        {"a stat inside", [&] {
             struct stat st {};
             return held.Stat("rootdir/there", st);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        errno = 0;
        EXPECT_FALSE(row.step());
        EXPECT_EQ(errno, EACCES) << std::strerror(errno);
    }
    EXPECT_EQ(Count(homeDir + "/dl/rootdir"), 1);
    EXPECT_EQ(ReadFile(homeDir + "/dl/f"), "x");
    struct stat st {};
    EXPECT_TRUE(held.Stat("f", st));
}

// A folder below the home is the person's however the way to it is written: with a doubled slash or
// "." in the home's path, through root's link to a folder of the home, or through an administrator's
// bind mount of a folder of the home (or of the home) elsewhere. Each is worked in as the person: a
// root-only folder there stays closed, and a folder made there is the person's.
TEST(HeldFolderAsRoot, AFolderBelowTheHomeIsThePersonsHoweverItIsReached) {
    REQUIRE_ROOT();
    ProfileScope profile;
    const std::string homeDir = HomeWithRootOnlyFolder(profile);
    const std::string shared = SharedFolder(profile, "");
    ASSERT_EQ(::symlink((homeDir + "/dl").c_str(), (shared + "/to-dl").c_str()), 0);
    ASSERT_EQ(::symlink(homeDir.c_str(), (shared + "/to-home").c_str()), 0);
    struct Unmount {
        std::vector<std::string> at;
        ~Unmount() {
            for (const std::string& mounted : at) ::umount2(mounted.c_str(), MNT_DETACH);
        }
    } unmount;
    for (const auto& [from, at] : {std::pair{homeDir + "/dl", shared + "/bound-dl"},
                                   std::pair{homeDir, shared + "/bound-home"}}) {
        std::filesystem::create_directories(at);
        ASSERT_EQ(::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0) << at << ": " << std::strerror(errno);
        unmount.at.push_back(at);
    }
    const size_t slash = homeDir.rfind('/');
    const std::string above = homeDir.substr(0, slash), name = homeDir.substr(slash + 1);

    home::HeldFolder::Options create;
    create.create = true;
    for (const std::string& dl : {homeDir + "/dl", above + "//" + name + "/dl", above + "/./" + name + "/dl",
                                  "/" + homeDir + "/dl", shared + "/to-dl", shared + "/to-home/dl",
                                  shared + "/bound-dl", shared + "/bound-home/dl"}) {
        SCOPED_TRACE(dl);
        errno = 0;
        home::HeldFolder rootdir = home::HeldFolder::Open(dl + "/rootdir", {});
        EXPECT_FALSE(rootdir.ok());
        EXPECT_TRUE(errno == EACCES || errno == EPERM) << std::strerror(errno);
        struct stat st {};
        EXPECT_FALSE(rootdir.ok() && rootdir.Stat("there", st));

        home::HeldFolder made = home::HeldFolder::Open(dl + "/made", create);
        if (made.ok()) {
            EXPECT_TRUE(made.person() && made.person()->uid == kUser);
            EXPECT_EQ(LStat(homeDir + "/dl/made").st_uid, kUser);
            EXPECT_EQ(made.RemoveMadeFolders(), 1u);
        }
        EXPECT_FALSE(Exists(homeDir + "/dl/made"));
    }
}

namespace {

// Writes text to the file at path (a /proc control file); false when it cannot.
bool Put(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

}  // namespace

// The links of another user's process below /proc (its working folder) are that user's, though the
// kernel shows them as root's once the process made itself undumpable: their text is that user's
// choice, and in a mount namespace of their own any path at all. Following one is refused.
TEST(HeldFolderAsRoot, AnotherUsersProcessLinksAreNotRoots) {
    REQUIRE_ROOT();
    ProfileScope profile;
    const std::string rootOnly = profile.Dir() + "/root-only";
    const std::string theirs = SharedFolder(profile, "theirs") + "/theirs";
    std::filesystem::create_directories(rootOnly + "/sub");
    ::chmod(rootOnly.c_str(), 0700);
    Own(theirs, kOther, 0755);
    const home::FileIdentity rootOnlySub = home::IdentityOf(LStat(rootOnly + "/sub"));
    for (const bool ownNamespace : {false, true}) {
        SCOPED_TRACE(ownNamespace ? "in a namespace of its own" : "in its own folder");
        int ready[2], done[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
                ::setresuid(kOther, kOther, kOther) != 0)
                ::_exit(1);
            std::string at = theirs;
            if (ownNamespace) {
                // A tmpfs of theirs over the root-only folder's path, seen only in their namespace.
                ::prctl(PR_SET_DUMPABLE, 1);
                if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !Put("/proc/self/setgroups", "deny") ||
                    !Put("/proc/self/uid_map", "0 " + std::to_string(kOther) + " 1") ||
                    !Put("/proc/self/gid_map", "0 " + std::to_string(kOther) + " 1") ||
                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    ::mount("none", rootOnly.c_str(), "tmpfs", 0, nullptr) != 0 ||
                    ::mkdir((rootOnly + "/sub").c_str(), 0755) != 0)
                    ::_exit(2);
                at = rootOnly + "/sub";
            }
            if (::chdir(at.c_str()) != 0 || ::prctl(PR_SET_DUMPABLE, 0) != 0) ::_exit(1);
            char c = 'r';
            if (::write(ready[1], &c, 1) != 1) ::_exit(1);
            (void)!::read(done[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        char c = 0;
        const bool started = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
        if (started) {
            const std::string cwd = "/proc/" + std::to_string(child) + "/cwd";
            std::string why;
            errno = 0;
            home::HeldFolder held = home::HeldFolder::Open(cwd, {}, &why);
            EXPECT_FALSE(held.ok()) << why;
            const home::FileIdentity reached = home::IdentityOf(held.fd());
            EXPECT_FALSE(reached.known && reached.inode == rootOnlySub.inode && reached.device == rootOnlySub.device);
            home::HeldFolder::Options create;
            create.create = true;
            home::HeldFolder below = home::HeldFolder::Open(cwd + "/made", create);
            EXPECT_FALSE(below.ok());
            EXPECT_FALSE(Exists(rootOnly + "/sub/made"));
            (void)!::write(done[1], &c, 1);
        }
        ::close(done[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Without user namespaces for others on this system, the namespace case cannot be made.
        if (!started && ownNamespace && WIFEXITED(status) && WEXITSTATUS(status) == 2) continue;
        EXPECT_TRUE(started) << status;
    }
}

// Root's own folder that a user other than root may write (every user, a group that holds another
// user as a member or as their primary group, an access list naming one) and that is not sticky is
// not held, and nothing is made in it: the line names the folder, root, and who may change it. Root's
// folders only root may change (its own group, a group that holds no one), and sticky ones, are held.
TEST(HeldFolderAsRoot, RootsOwnFolderOthersMayChangeIsNotHeld) {
    REQUIRE_ROOT();
    ProfileScope profile;
    TempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const struct passwd* user = ::getpwuid(kUser);
    const std::optional<gid_t> hers = user != nullptr ? std::optional<gid_t>(user->pw_gid) : std::nullopt;
    const std::optional<gid_t> withMember = lumaris::testing::GroupWithAMember();
    const std::optional<gid_t> empty = lumaris::testing::GroupHoldingNoUser();
    const auto group = [](const std::optional<gid_t>& gid) { return "group " + std::to_string(gid.value_or(0)); };
    struct Row {
        const char* name;
        mode_t mode;
        std::optional<gid_t> group;  // none: the row cannot be made on this machine
        bool listed;                 // an access list lets kUser write
        std::string refusal;         // empty: held
        std::optional<gid_t> listedGroup = std::nullopt;  // an access list lets this group write
        bool listsGroup = false;                          // (none: the row cannot be made)
    };
    const Row rows[] = {
        {"every user", 0777, 0, false, "that every user (mode 0777, not sticky) may change"},
        {"the group that is the person's primary one", 0775, hers, false,
         "that " + group(hers) + " (mode 0775, not sticky) may change"},
        {"a group with a member, set-group-id", 02775, withMember, false,
         "that " + group(withMember) + " (mode 2775, not sticky) may change"},
        {"an access list naming the person", 0755, 0, true,
         "that uid 1000 (named by its access list; mode 0775, not sticky) may change"},
        {"closed", 0755, 0, false, ""},
        {"sticky, every user", 01777, 0, false, ""},
        {"root's own group", 0775, 0, false, ""},
        {"a group that holds no user", 02775, empty, false, ""},
        // An access list's group follows the owning group's test.
        {"an access list naming a group that holds no user", 0755, 0, false, "", empty, true},
        {"an access list naming the person's group", 0755, 0, false,
         "that " + group(hers) + " (named by its access list; mode 0775, not sticky) may change", hers, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.group || (row.listsGroup && !row.listedGroup)) {
            ADD_FAILURE() << "no such group on this machine";
            continue;
        }
        const std::string folder = dir.Path() + "/" + std::to_string(&row - rows);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chown(folder.c_str(), 0, *row.group), 0);
        ASSERT_EQ(::chmod(folder.c_str(), row.mode), 0);
        if (row.listed) ASSERT_TRUE(lumaris::testing::GrantWriteToUser(folder, kUser)) << std::strerror(errno);
        if (row.listedGroup)
            ASSERT_TRUE(lumaris::testing::GrantWriteToGroup(folder, *row.listedGroup)) << std::strerror(errno);
        WriteFile(folder + "/admin.txt", "admin\n");
        home::HeldFolder::Options create;
        create.create = true;
        for (const std::string& path : {folder, folder + "/dl"}) {
            std::string why;
            errno = 0;
            home::HeldFolder held = home::HeldFolder::Open(path, create, &why);
            if (row.refusal.empty()) {
                EXPECT_TRUE(held.ok()) << why;
                continue;
            }
            EXPECT_FALSE(held.ok()) << path;
            EXPECT_EQ(errno, EPERM) << std::strerror(errno);
            EXPECT_NE(why.find(row.refusal), std::string::npos) << why;
            // The folder others may change is the one named, also when the walk was going below it.
            EXPECT_EQ(why.rfind(folder + ": a folder of root's that ", 0), 0u) << why;
        }
        EXPECT_EQ(Count(folder), row.refusal.empty() ? 2 : 1) << "made in the folder";
        EXPECT_EQ(ReadFile(folder + "/admin.txt"), "admin\n");
    }
}

// A rename by identity in her folder that she closes for a moment once the file has its new name drops
// the old name when the folder opens again: the file does not keep two names.
TEST(HeldFolderAsRoot, ARenameByIdentityDropsTheOldNameThroughAFolderClosedForAMoment) {
    REQUIRE_ROOT();
    ProfileScope profile;
    const std::string folder = profile.Home() + "/dl";
    profile.MakeHomeDirs(folder);
    const home::HeldFolder held = home::HeldFolder::Open(folder, {});
    ASSERT_TRUE(held.ok());
    ASSERT_EQ(Write(held, "partial", "OURS"), 0);
    const home::FileIdentity ours = IdentityAt(held, "partial");
    ASSERT_TRUE(ours.known);
    struct Restore {
        ~Restore() { home::testhooks::SetBeforeDroppingTheOldName({}); }
    } restore;
    home::testhooks::SetBeforeDroppingTheOldName(
        [&](int attempt) { ASSERT_EQ(::chmod(folder.c_str(), attempt == 0 ? 0 : 0755), 0); });
    EXPECT_EQ(held.Rename("partial", "final", false, &ours), 0) << std::strerror(errno);
    home::testhooks::SetBeforeDroppingTheOldName({});
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(ReadFile(folder + "/final"), "OURS");
    EXPECT_FALSE(Exists(folder + "/partial")) << "the file kept its old name too";
}

// A folder the walk was refused to pass and that its owner opens again before the line is worded is
// said as the refused look found it: the folder at a name, and the folder itself (".").
TEST(HeldFolderAsRoot, APassageRefusedAMomentAgoIsSaidAsItWas) {
    REQUIRE_ROOT();
    ProfileScope profile;
    const std::string closed = profile.Home() + "/closed";
    profile.MakeHomeDirs(closed);
    const std::string line = closed + " (uid 1000's, 0000) cannot be passed through by uid 1000";
    const int homeFd = ::open(profile.Home().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int closedFd = ::open(closed.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(homeFd, 0);
    ASSERT_GE(closedFd, 0);
    const struct {
        int dirFd;
        std::string shown;
        std::string name;
    } rows[] = {{homeFd, profile.Home(), "closed"}, {closedFd, closed, "."}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
        std::string said;
        {
            const home::ActAs as(home::Owner{1000, 1000});
            ASSERT_TRUE(as.ok());
            errno = 0;
            EXPECT_EQ(home::OpenFolderToPass(row.dirFd, row.name.c_str()), -1);
            EXPECT_EQ(errno, EACCES);
            // Her chmod loop opens it again at that moment.
            ASSERT_EQ(::chmod(closed.c_str(), 0755), 0);
            said = home::NoPassageRefusal(row.dirFd, row.shown, row.name);
        }
        EXPECT_EQ(said, line);
    }
    ::close(homeFd);
    ::close(closedFd);
}

// A walk that cannot go on says why after the folder it stopped at: what is not there, or whose folder
// of what mode the person may not pass (in her home the walk is hers: her own folder of mode 0000 stops
// her, not root).
TEST(HeldFolderAsRoot, AWalkThatStopsSaysWhy) {
    REQUIRE_ROOT();
    ProfileScope profile;
    const std::string closed = profile.Home() + "/closed";
    profile.MakeHomeDirs(closed + "/inner");
    ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
    const struct {
        std::string path;
        std::string why;
    } rows[] = {
        {profile.Dir() + "/gone/dl", profile.Dir() + "/gone: no such folder"},
        {profile.Home() + "/gone/dl", profile.Home() + "/gone: no such folder"},
        {closed + "/inner", closed + " (uid 1000's, 0000) cannot be passed through by uid 1000"},
    };
    for (const auto& row : rows) {
        std::string why;
        EXPECT_FALSE(home::HeldFolder::Open(row.path, {}, &why).ok()) << row.path;
        EXPECT_EQ(why, row.why);
    }
}

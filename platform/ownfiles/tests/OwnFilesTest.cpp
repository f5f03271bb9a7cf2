/*
 * Plants files, links, FIFOs and folders in temporary directories and checks what the own-file
 * functions open, make, rename or refuse, down to errno and message. The larger tests are tables:
 * a row's plant function prepares a new directory, one call is made, and the outcome is compared
 * with the row. Rows that need to give files away are skipped unless the process is root. Umask
 * changes are restored right after the call under test, and steps that could hang or kill the
 * process run in a forked child whose exit status carries the result.
 */
#include "platform/ownfiles/OwnFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "platform/homefiles/OwnerWord.h"
#include "platform/ownfiles/ProgramStart.h"
#include "testing/support/OthersWriters.h"
#include "testing/support/ChildWait.h"
#include "testing/support/TempDir.h"

namespace own = lumaris::platform::ownfiles;
using lumaris::testing::MakeDirs;
using lumaris::testing::ReadFile;
using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;

namespace {

// The failure value 01000000 lies outside the 07777 mask, so a missing path can never compare
// equal to a real mode. lstat reports on the name itself, so a link there would not pass for its
// target.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000;
}

bool Root() {
    return ::geteuid() == 0;
}

// A link another user put at `at` (as root: given to nobody, as that user's would be).
void PlantLink(const std::string& target, const std::string& at) {
    // ASSERT in a void helper returns from the helper only; the calling test goes on, with the
    // failure recorded.
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
    // lchown changes the link, not its target. Without root the link stays this user's, which the
    // walk refuses just the same, since it follows only links owned by uid 0.
    if (Root()) ASSERT_EQ(::lchown(at.c_str(), 65534, 65534), 0);
}

}  // namespace

// A refused name is worded from the one look that found it: what is put there between that look and
// the wording changes nothing in the line.
TEST(OwnFolder, ARefusedNameIsSaidAsTheLookFoundIt) {
    const std::string mine = lumaris::platform::homefiles::OwnerWord(::geteuid());
    struct Row {
        const char* what;
        // Run by the hook after OpenStep has done its fstatat and before it builds the message,
        // with the full path of the refused name.
        std::function<void(const std::string& path)> meanwhile;
    };
    const Row rows[] = {
        {"a folder meanwhile",
         [](const std::string& path) {
             ASSERT_EQ(::unlink(path.c_str()), 0);
             MakeDirs(path);
         }},
        {"gone meanwhile", [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }},
        {"a link meanwhile",
         [](const std::string& path) {
             // The new link points at a real folder, so a second look at the name would report a
             // link, or follow it, instead of the file first seen.
             ASSERT_EQ(::unlink(path.c_str()), 0);
             PlantLink("/", path);
         }},
        {"left as it is", [](const std::string&) {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        MakeDirs(dir / "a/b");
        const std::string path = dir / "a/b/c";
        // A regular file as the last name makes the O_DIRECTORY open fail with ENOTDIR, which
        // leads OpenStep into the branch that looks and calls the hook.
        WriteFile(path, "");
        int ran = 0;
        // The hook is a process-wide static and this lambda holds references to locals of the loop
        // body, so it must be removed before they go out of scope.
        own::testhooks::SetBetweenLookAndWording([&](const std::string& name) {
            ++ran;
            EXPECT_EQ(name, "c");
            row.meanwhile(path);
        });
        std::string why;
        const int fd = own::OpenOwnFolder(path, 0750, false, &why);
        // Saved at once: removing the hook and closing a descriptor may both change errno.
        const int error = errno;
        own::testhooks::SetBetweenLookAndWording(nullptr);
        EXPECT_EQ(fd, -1);
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(error, ENOTDIR);
        // Exactly one run shows that a and b opened without reaching the refusal branch and that c
        // was looked at once.
        EXPECT_EQ(ran, 1);
        // The same line is expected for all four rows, although by now the name may be a folder, a
        // link or nothing, because the wording uses the stat taken before the hook.
        EXPECT_EQ(why, path + ": a file of " + mine + " in a folder of " + mine + ", not a folder");
    }
}

// What a folder walk takes, makes and refuses. Each row opens <dir>/a/b/c. A refusal for what is
// there says where, what and whose it is, and whose its folder is.
TEST(OwnFolder, TakesOnlyFoldersNobodyElseMayChange) {
    const std::string mine = lumaris::platform::homefiles::OwnerWord(::geteuid());
    // PlantLink gives the link to 65534 only when run as root; otherwise the link belongs to the
    // test's own user, and the message names that user.
    const std::string others = lumaris::platform::homefiles::OwnerWord(Root() ? 65534 : ::geteuid());
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<void(const std::string&)> plant;
        bool create;
        int error;  // 0: opened
        // Rows without a path check errno alone; both parts are joined to the temporary
        // directory's path to form the full expected message.
        std::string at = {};    // the line's path below <dir> (none: not checked)
        std::string said = {};  // the line after it
    } cases[] = {
        {"all missing, made", false, [](const std::string&) {}, true, 0},
        {"all there", false, [](const std::string& d) { MakeDirs(d + "/a/b/c"); }, false, 0},
        {"missing and not to be made", false, [](const std::string&) {}, false, ENOENT},
        {"a link on the way", false,
         [](const std::string& d) {
             // The target holds b/c, so a walk that followed the link would succeed. ELOOP
             // therefore shows that the link itself was refused, not that something behind it was
             // missing.
             MakeDirs(d + "/elsewhere/b/c");
             PlantLink(d + "/elsewhere", d + "/a");
         },
         true, ELOOP, "/a", ": a link of " + others + " in a folder of " + mine + ": only a link of root's is followed"},
        {"a link at the end", false,
         [](const std::string& d) {
             MakeDirs(d + "/a/b");
             MakeDirs(d + "/elsewhere");
             PlantLink(d + "/elsewhere", d + "/a/b/c");
         },
         true, ELOOP, "/a/b/c",
         ": a link of " + others + " in a folder of " + mine + ": only a link of root's is followed"},
        {"a file at the end", false, [](const std::string& d) { WriteFile(d + "/a/b/c", ""); }, true,
         ENOTDIR, "/a/b/c", ": a file of " + mine + " in a folder of " + mine + ", not a folder"},
        {"a folder on the way others may write", false,
         [](const std::string& d) {
             MakeDirs(d + "/a/b/c");
             // 0777 has no sticky bit, so this folder is refused even though it is only passed
             // through; compare the 01777 row below.
             ASSERT_EQ(::chmod((d + "/a").c_str(), 0777), 0);
         },
         false, EPERM},
        {"a folder at the end a group holding another user may write", true,
         [](const std::string& d) {
             MakeDirs(d + "/a/b/c");
             const auto group = lumaris::testing::GroupWithAMember();
             ASSERT_TRUE(group.has_value());
             // An owner of -1 leaves the owner unchanged, so only the group differs and the
             // refusal must come from the group's write permission.
             ASSERT_EQ(::chown((d + "/a/b/c").c_str(), static_cast<uid_t>(-1), *group), 0);
             ASSERT_EQ(::chmod((d + "/a/b/c").c_str(), 0770), 0);
         },
         false, EPERM},
        {"a folder on the way and at the end only its owner's own group may write", false,
         [](const std::string& d) {
             MakeDirs(d + "/a/b/c");
             // The same 0770 as in the row before, but with the group left as made: group write
             // alone is no reason to refuse.
             ASSERT_EQ(::chmod((d + "/a/b").c_str(), 0770), 0);
             ASSERT_EQ(::chmod((d + "/a/b/c").c_str(), 0770), 0);
         },
         false, 0},
        {"another user's folder", true,
         [](const std::string& d) {
             MakeDirs(d + "/a/b/c");
             // Only b changes hands. The walk takes a first, then refuses b, so the message names
             // /a/b and calls its holding folder root's.
             ASSERT_EQ(::chown((d + "/a/b").c_str(), 65534, 65534), 0);
         },
         true, EPERM, "/a/b",
         ": a folder of uid 65534's in a folder of root's: only a folder of this process's user's or root's is "
         "taken"},
        {"a sticky shared folder of root's on the way", true,
         [](const std::string& d) {
             MakeDirs(d + "/a");
             // b and c are missing, so they are made inside the sticky folder; the ban on
             // world-writable folders applies to the last name only.
             ASSERT_EQ(::chmod((d + "/a").c_str(), 01777), 0);
         },
         true, 0},
        {"a sticky shared folder of root's at the end", true,
         [](const std::string& d) {
             MakeDirs(d + "/a/b/c");
             ASSERT_EQ(::chmod((d + "/a/b/c").c_str(), 01777), 0);
         },
         false, EPERM},
        {"a sticky shared folder of root's at the end, to be made below", true,
         [](const std::string& d) {
             MakeDirs(d + "/a/b/c");
             // Setting create makes no difference here: c exists, so it is not counted as made and
             // still goes through TakenAsFound, where the last folder's S_IWOTH bit refuses it.
             ASSERT_EQ(::chmod((d + "/a/b/c").c_str(), 01777), 0);
         },
         true, EPERM},
        {"a link of root's on the way", true,
         [](const std::string& d) {
             MakeDirs(d + "/a");
             MakeDirs(d + "/real/c");
             // Made by root and not given away, so its uid is 0 and the walk follows it: a/b
             // becomes real, and c is then opened below that.
             ASSERT_EQ(::symlink((d + "/real").c_str(), (d + "/a/b").c_str()), 0);
         },
         false, 0},
        {"a link of root's whose text passes another user's folder and link", true,
         [](const std::string& d) {
             MakeDirs(d + "/a");
             MakeDirs(d + "/real/c");
             MakeDirs(d + "/hers");
             ASSERT_EQ(::chown((d + "/hers").c_str(), 65534, 65534), 0);
             PlantLink(d + "/real", d + "/hers/v");
             // The first link is root's and may be followed, but its text leads through hers,
             // which belongs to 65534. The refusal from FollowLinkAt is returned as ELOOP, not as
             // the EPERM a directly named folder would give.
             ASSERT_EQ(::symlink((d + "/hers/v").c_str(), (d + "/a/b").c_str()), 0);
         },
         false, ELOOP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !Root()) continue;
        TempDir dir;
        c.plant(dir.Path());
        std::string why;
        errno = 0;
        const int fd = own::OpenOwnFolder(dir / "a/b/c", 0750, c.create, &why);
        // errno is read before anything else can change it, and counts only when the open failed;
        // a successful walk may leave a stale value.
        EXPECT_EQ(fd < 0 ? errno : 0, c.error) << why;
        if (!c.at.empty()) EXPECT_EQ(why, dir.Path() + c.at + c.said);
        if (fd >= 0) ::close(fd);
    }
}

// Folders made under umask 000 get exactly the mode asked for; what was found keeps its own.
TEST(OwnFolder, GivesWhatItMadeItsModeWhateverTheUmask) {
    TempDir dir;
    MakeDirs(dir / "a");
    ::chmod((dir / "a").c_str(), 0711);
    // With no mask, a mode passed straight to mkdir would be kept whole; restoring comes before
    // the assertions so that a failed one cannot leave the process with umask 0.
    const mode_t previous = ::umask(0);
    bool made = false;
    const int fd = own::OpenOwnFolder(dir / "a/b/c", 0755, true, nullptr, &made);
    ::umask(previous);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // made speaks for the last folder only; that b was made too is seen from its mode.
    EXPECT_TRUE(made);
    EXPECT_EQ(ModeOf(dir / "a"), 0711u);
    EXPECT_EQ(ModeOf(dir / "a/b"), 0755u);
    EXPECT_EQ(ModeOf(dir / "a/b/c"), 0755u);
}

// What a file opening takes, in a child so that a wait ends the child, not the test.
TEST(OwnFile, TakesOnlyARegularFileWithOneLinkOfItsOwnAndNeverWaits) {
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<void(const std::string&)> plant;
        int flags;
        int error;  // 0: opened
    } cases[] = {
        {"a file of its own", false, [](const std::string& d) { WriteFile(d + "/f", "x"); }, O_RDONLY, 0},
        {"missing, made", false, [](const std::string&) {}, O_WRONLY | O_CREAT, 0},
        {"there, O_EXCL", false, [](const std::string& d) { WriteFile(d + "/f", "x"); }, O_WRONLY | O_CREAT | O_EXCL,
         EEXIST},
        {"a link", false,
         [](const std::string& d) {
             WriteFile(d + "/target", "x");
             // The exclusive create fails with EEXIST because a link occupies the name. The second
             // open, without O_CREAT but with O_NOFOLLOW, then gives the ELOOP expected here.
             PlantLink(d + "/target", d + "/f");
         },
         O_WRONLY | O_CREAT, ELOOP},
        {"a FIFO", false, [](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/f").c_str(), 0600), 0); }, O_RDONLY,
         EPERM},
        {"a FIFO, to write", false, [](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/f").c_str(), 0600), 0); },
         O_RDWR | O_CREAT, EPERM},
        {"a hard link", false,
         [](const std::string& d) {
             WriteFile(d + "/target", "x");
             // Both names now share an inode with st_nlink 2, which is refused even though the
             // file is the user's own.
             ASSERT_EQ(::link((d + "/target").c_str(), (d + "/f").c_str()), 0);
         },
         O_RDONLY, EPERM},
        {"another user's file", true,
         [](const std::string& d) {
             WriteFile(d + "/f", "x");
             // Read-only access has an exception for root's files, but not for those of another
             // user, so even root is refused here.
             ASSERT_EQ(::chown((d + "/f").c_str(), 65534, 65534), 0);
         },
         O_RDONLY, EPERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !Root()) continue;
        TempDir dir;
        c.plant(dir.Path());
        // An open of a FIFO without O_NONBLOCK could block for good; in a child that costs one
        // row. With O_NONBLOCK the open returns and the S_ISREG check gives EPERM.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int folder = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            errno = 0;
            // The exit status has eight bits, so an errno from 1 to 249 is passed as it is and 250
            // stands for anything else. EPERM, which is 1, arrives as status 1; 0 means opened.
            const int fd = own::OpenOwnFile(folder, "f", c.flags);
            ::_exit(fd >= 0 ? 0 : (errno > 0 && errno < 250 ? errno : 250));
        }
        int status = 0;
        // Past the bound the child is killed: the row fails and the next one runs.
        const bool ended = lumaris::testing::WaitForExitQuietly(pid, &status);
        EXPECT_TRUE(ended) << c.what << ": still waiting at the bound";
        // A child that did not end by itself has no exit status worth comparing.
        if (!ended) continue;
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.error);
    }
}

// A file made gets exactly its mode; O_TRUNC empties only an accepted file.
TEST(OwnFile, SetsTheModeOfWhatItMadeAndTruncatesOnlyAfterTheCheck) {
    TempDir dir;
    const int folder = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const mode_t previous = ::umask(0);
    bool created = false;
    int fd = own::OpenOwnFile(folder, "made", O_WRONLY | O_CREAT, 0644, &created);
    ::umask(previous);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(created);
    EXPECT_EQ(ModeOf(dir / "made"), 0644u);

    WriteFile(dir / "target", "root's");
    ASSERT_EQ(::link((dir / "target").c_str(), (dir / "linked").c_str()), 0);
    // O_TRUNC is held back from openat and done by ftruncate after the checks, so the link count
    // of 2 refuses the call while the contents are still whole.
    EXPECT_LT(own::OpenOwnFile(folder, "linked", O_WRONLY | O_TRUNC), 0);
    EXPECT_EQ(ReadFile(dir / "target"), "root's");
    WriteFile(dir / "own", "old");
    fd = own::OpenOwnFile(folder, "own", O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(ReadFile(dir / "own"), "");

    std::string out;
    WriteFile(dir / "big", std::string(100, 'x'));
    // The limit is inclusive: 100 bytes exceed 99 and give EFBIG, while a limit of exactly 100
    // below succeeds.
    EXPECT_FALSE(own::ReadOwnFile(folder, "big", 99, out));
    EXPECT_EQ(errno, EFBIG);
    EXPECT_TRUE(own::ReadOwnFile(folder, "big", 100, out));
    EXPECT_EQ(out.size(), 100u);
    ::close(folder);
}

// A file is written under a fresh name made exclusively, whatever is at other names, with exactly
// its mode; named last, it replaces only this process's own single-link file. Each row names "new"
// as "f" after planting at "f" (and at what an old predictable name would have been).
TEST(OwnFile, IsMadeUnderAFreshNameAndNamedOverNothingButItsOwn) {
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<void(const std::string&)> plant;
        bool named;
        // Left empty in the rows that expect success; calling an empty std::function would throw,
        // so it runs only in the branch where naming was refused.
        std::function<void(const std::string&)> check;  // what was at "f" when not named
    } cases[] = {
        {"nothing there", false, [](const std::string&) {}, true, {}},
        {"a file of its own", false, [](const std::string& d) { WriteFile(d + "/f", "old"); }, true, {}},
        {"a link", false,
         [](const std::string& d) {
             WriteFile(d + "/target", "kept");
             PlantLink(d + "/target", d + "/f");
         },
         false,
         [](const std::string& d) {
             struct stat st {};
             EXPECT_TRUE(::lstat((d + "/f").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
             EXPECT_EQ(ReadFile(d + "/target"), "kept");
         }},
        {"a FIFO", false, [](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/f").c_str(), 0600), 0); }, false,
         [](const std::string& d) {
             struct stat st {};
             EXPECT_TRUE(::lstat((d + "/f").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
         }},
        {"a folder", false, [](const std::string& d) { MakeDirs(d + "/f/inside"); }, false,
         [](const std::string& d) {
             struct stat st {};
             // The folder is refused by its type, before a plain rename is tried; its contents
             // must still be there.
             EXPECT_EQ(::lstat((d + "/f/inside").c_str(), &st), 0);
         }},
        {"a hard link of its own file", false,
         [](const std::string& d) {
             WriteFile(d + "/target", "kept");
             // Owner and type would pass, so this row tests the link count alone.
             ASSERT_EQ(::link((d + "/target").c_str(), (d + "/f").c_str()), 0);
         },
         false, [](const std::string& d) { EXPECT_EQ(ReadFile(d + "/f"), "kept"); }},
        {"another user's file", true,
         [](const std::string& d) {
             WriteFile(d + "/f", "theirs");
             ASSERT_EQ(::chown((d + "/f").c_str(), 65534, 65534), 0);
         },
         false,
         [](const std::string& d) {
             struct stat st {};
             EXPECT_TRUE(::lstat((d + "/f").c_str(), &st) == 0 && st.st_uid == 65534u);
             EXPECT_EQ(ReadFile(d + "/f"), "theirs");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !Root()) continue;
        TempDir dir;
        c.plant(dir.Path());
        // What a predictable temporary name would be: a link there is neither followed nor removed.
        WriteFile(dir / "elsewhere", "not written");
        PlantLink(dir / "elsewhere", dir / ("f.tmp-" + std::to_string(::getpid())));
        const int folder = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        std::string first, second;
        const mode_t previous = ::umask(0);
        const int fd = own::MakeOwnTempFile(folder, "f.tmp", 0640, first);
        // Made while the first file still exists. O_EXCL turns a name collision into EEXIST and
        // another attempt, so the two names must differ even with the same stem.
        const int other = own::MakeOwnTempFile(folder, "f.tmp", 0640, second);
        ::umask(previous);
        ASSERT_GE(fd, 0);
        ASSERT_GE(other, 0);
        EXPECT_NE(first, second);
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(first.rfind("f.tmp.", 0), 0u) << first;
        EXPECT_EQ(ModeOf(dir / first), 0640u);
        // The contents are written before the rename, so a reader of "f" finds either what was
        // there before or the finished file.
        ASSERT_EQ(::write(fd, "new", 3), 3);
        ::close(fd);
        ::close(other);
        errno = 0;
        // For an occupied name the no-replace rename fails first; NameOwnFile then looks at what
        // is there and either renames over it or sets EEXIST.
        const bool named = own::NameOwnFile(folder, first, "f");
        EXPECT_EQ(named, c.named);
        if (named) {
            EXPECT_EQ(ReadFile(dir / "f"), "new");
        } else {
            EXPECT_EQ(errno, EEXIST);
            EXPECT_EQ(ReadFile(dir / first), "new") << "left under its own name";
            c.check(dir.Path());
        }
        EXPECT_EQ(ReadFile(dir / "elsewhere"), "not written");
        struct stat st {};
        // lstat shows that the planted link itself survived; the check before it shows that
        // nothing was written through it.
        EXPECT_TRUE(::lstat((dir / ("f.tmp-" + std::to_string(::getpid()))).c_str(), &st) == 0 && S_ISLNK(st.st_mode));
        ::close(folder);
    }
}

// Every program's start sets the umask, whatever the caller's.
TEST(StartProgram, SetsTheUmaskTo022) {
    const mode_t previous = ::umask(0);
    own::StartProgram();
    // The mask can be read only by setting it, so this one call both fetches what StartProgram set
    // and puts the caller's value back.
    const mode_t set = ::umask(previous);
    EXPECT_EQ(set, 022u);
}

// A write past the caller's file-size limit (to a file another user made huge under the program)
// fails; it never ends the program.
TEST(StartProgram, AWritePastTheFileSizeLimitFailsWithoutEndingTheProgram) {
    TempDir dir;
    const std::string path = dir.Path() + "/grown";
    // The file-size limit belongs to the whole process, so it is lowered in a child and the test
    // runner keeps its own.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        own::StartProgram();
        const struct rlimit limit = {1 << 20, 1 << 20};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        // O_APPEND puts the write at the end of the file; at offset 0 the one byte would lie
        // within the limit and succeed.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        // Growing to exactly 1048576 bytes is still allowed. The single byte that follows would be
        // the first past the limit.
        if (fd < 0 || ::ftruncate(fd, 1 << 20) != 0) ::_exit(3);
        const bool refused = ::write(fd, "x", 1) < 0 && errno == EFBIG;
        ::_exit(refused ? 0 : 4);
    }
    int status = 0;
    ASSERT_TRUE(lumaris::testing::WaitForExitQuietly(pid, &status));
    // By default SIGXFSZ ends the process, so without the ignore set by StartProgram the child
    // would die here and the message would show the signal's number.
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

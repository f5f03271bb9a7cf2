// The one opener of files and folders in a home, as the process's own user: what it takes and what it
// refuses at a name, and the bounds of its reads.
#include "platform/homefiles/HomeFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <signal.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "platform/dispatch/Pool.h"
#include "platform/threads/ThreadStart.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/support/FifoGuard.h"

namespace home = lumaris::platform::homefiles;
using lumaris::testing::ReadFile;
using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;

namespace {

class Folder {
public:
    Folder() : fd_(::open(dir_.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~Folder() { ::close(fd_); }
    int fd() const { return fd_; }
    std::string operator/(const std::string& name) const { return dir_.Path() + "/" + name; }

private:
    TempDir dir_;
    int fd_;
};

}  // namespace

TEST(HomeFiles, TakesOnlyASingleLinkRegularFileReachedWithoutALink) {
    lumaris::testing::ProfileScope profile;
    const struct {
        const char* what;
        std::function<void(const Folder&)> plant;
        bool taken;
        int error;
    } rows[] = {
        {"a regular file", [](const Folder& f) { WriteFile(f / "f", "text"); }, true, 0},
        {"a link to a file",
         [](const Folder& f) {
             WriteFile(f / "target", "text");
             ASSERT_EQ(::symlink((f / "target").c_str(), (f / "f").c_str()), 0);
         },
         false, ELOOP},
        {"a hard link",
         [](const Folder& f) {
             WriteFile(f / "target", "text");
             ASSERT_EQ(::link((f / "target").c_str(), (f / "f").c_str()), 0);
         },
         false, EPERM},
        {"a FIFO", [](const Folder& f) { ASSERT_EQ(::mkfifo((f / "f").c_str(), 0666), 0); }, false, EPERM},
        {"a folder", [](const Folder& f) { ASSERT_EQ(::mkdir((f / "f").c_str(), 0755), 0); }, false, EPERM},
        {"nothing", [](const Folder&) {}, false, ENOENT},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Folder folder;
        row.plant(folder);
        lumaris::testing::FifoGuard fifo(folder / "f");
        for (int flags : {O_RDONLY, O_WRONLY | O_APPEND}) {
            home::FileAccess access;
            access.flags = flags;
            errno = 0;
            const int fd = home::OpenFileAt(folder.fd(), "f", access);
            EXPECT_EQ(fd >= 0, row.taken) << flags;
            if (fd >= 0) ::close(fd);
            // For writing, a FIFO without a reader and a folder are refused by the open itself.
            if (!row.taken && flags == O_RDONLY) {
                EXPECT_EQ(errno, row.error);
            }
        }
        std::string text;
        EXPECT_EQ(home::ReadFileAt(folder.fd(), "f", 64, text), row.taken);
        if (row.taken) {
            EXPECT_EQ(text, "text");
        }
        // O_TRUNC empties only a file the check took: what it refuses keeps its bytes.
        home::FileAccess truncate;
        truncate.flags = O_WRONLY | O_TRUNC;
        const int fd = home::OpenFileAt(folder.fd(), "f", truncate);
        EXPECT_EQ(fd >= 0, row.taken);
        if (fd >= 0) ::close(fd);
        struct stat st {};
        if (!row.taken && ::stat((folder / "target").c_str(), &st) == 0) {
            EXPECT_EQ(ReadFile(folder / "target"), "text") << "a refused file was emptied";
        }
        fifo.Stop();
        EXPECT_FALSE(fifo.Waited()) << "an open waited on the FIFO";
    }
}

TEST(HomeFiles, ReadsAreBoundedAndMadeFilesAreExact) {
    lumaris::testing::ProfileScope profile;
    Folder folder;
    WriteFile(folder / "four", "1234");
    std::string text;
    bool tooLarge = false;
    EXPECT_TRUE(home::ReadFileAt(folder.fd(), "four", 4, text, {}, &tooLarge));
    EXPECT_EQ(text, "1234");
    EXPECT_FALSE(home::ReadFileAt(folder.fd(), "four", 3, text, {}, &tooLarge));
    EXPECT_TRUE(tooLarge);
    // A sparse file far past the bound is refused after bound + 1 bytes.
    WriteFile(folder / "huge", "x");
    ASSERT_EQ(::truncate((folder / "huge").c_str(), off_t{8} << 30), 0);
    EXPECT_FALSE(home::ReadFileAt(folder.fd(), "huge", 1 << 20, text, {}, &tooLarge));
    EXPECT_TRUE(tooLarge);

    home::FileAccess make;
    make.flags = O_WRONLY;
    make.create = true;
    make.mode = 0640;
    const mode_t old = ::umask(077);
    bool created = false;
    int fd = home::OpenFileAt(folder.fd(), "made", make, &created);
    ::umask(old);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(created);
    struct stat st {};
    ASSERT_EQ(::stat((folder / "made").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // O_EXCL refuses a file that is there; O_TRUNC empties one that is taken.
    make.flags = O_WRONLY | O_EXCL;
    EXPECT_LT(home::OpenFileAt(folder.fd(), "four", make), 0);
    EXPECT_EQ(errno, EEXIST);
    make.flags = O_WRONLY | O_TRUNC;
    fd = home::OpenFileAt(folder.fd(), "four", make, &created);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_FALSE(created);
    EXPECT_EQ(ReadFile(folder / "four"), "");
}

TEST(HomeFiles, FoldersAreCheckedMadeOrNot) {
    lumaris::testing::ProfileScope profile;
    Folder folder;
    home::FolderAccess access;
    access.create = true;
    access.mode = 0710;
    bool created = false;
    int fd = home::OpenFolderAt(folder.fd(), "made", access, &created);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(created);
    struct stat st {};
    ASSERT_EQ(::stat((folder / "made").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0710u);

    ASSERT_EQ(::symlink((folder / "made").c_str(), (folder / "link").c_str()), 0);
    std::string why;
    EXPECT_LT(home::OpenFolderAt(folder.fd(), "link", access, nullptr, &why), 0);
    EXPECT_EQ(why, "a link or not a folder");
    ASSERT_EQ(::mkdir((folder / "shared").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((folder / "shared").c_str(), 0777), 0);
    access.refuseShared = true;
    EXPECT_LT(home::OpenFolderAt(folder.fd(), "shared", access, nullptr, &why), 0);
    EXPECT_EQ(why, "writable by group or others");
    // A folder found at the name is never given a mode, even one of this process's user, nor used
    // as a log folder.
    EXPECT_LT(home::OpenLogFolderAt(folder.fd(), "shared", access, "shared"), 0);
    EXPECT_EQ(errno, EPERM);
    ASSERT_EQ(::stat((folder / "shared").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
}

// A log folder left is said once per process, whatever is found at its name at each later open.
TEST(HomeFiles, ALogFolderLeftIsSaidOnceWhateverIsFoundLater) {
    lumaris::testing::ProfileScope profile;
    Folder folder;
    home::FolderAccess access;
    access.refuseShared = true;
    const std::string shown = folder / "Logs";
    ASSERT_EQ(::mkdir(shown.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shown.c_str(), 0777), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_LT(home::OpenLogFolderAt(folder.fd(), "Logs", access, shown), 0);
    // Something else at the name, refused for another reason.
    ASSERT_EQ(::rename(shown.c_str(), (folder / "Logs.away").c_str()), 0);
    ASSERT_EQ(::symlink((folder / "Logs.away").c_str(), shown.c_str()), 0);
    EXPECT_LT(home::OpenLogFolderAt(folder.fd(), "Logs", access, shown), 0);
    const std::string said = ::testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = said.find(shown); at != std::string::npos; at = said.find(shown, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << said;
}

// A log file not taken at its name is left as it is and said in one line naming it and why, once per
// process; a log taken, or a name where nothing is, says nothing.
TEST(HomeFiles, ALogFileLeftIsSaidOnceWithWhy) {
    lumaris::testing::ProfileScope profile;
    Folder folder;
    WriteFile(folder / "target", "text\n");
    const struct {
        const char* name;
        std::function<void(const std::string&)> plant;
        bool create;
        const char* why;  // nullptr: taken, or nothing there; nothing said
    } rows[] = {
        {"link",
         [&](const std::string& at) { ASSERT_EQ(::symlink((folder / "target").c_str(), at.c_str()), 0); },
         true, "a link"},
        {"fifo", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, true, "a FIFO"},
        {"hardlink",
         [&](const std::string& at) { ASSERT_EQ(::link((folder / "target").c_str(), at.c_str()), 0); }, true,
         "more than one link"},
        {"folder", [](const std::string& at) { ASSERT_EQ(::mkdir(at.c_str(), 0700), 0); }, true,
         "not a regular file"},
        {"own", [](const std::string& at) { WriteFile(at, "own\n"); }, true, nullptr},
        {"missing", [](const std::string&) {}, false, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string shown = folder / row.name;
        row.plant(shown);
        home::FileAccess access;
        access.flags = O_WRONLY | O_APPEND;
        access.create = row.create;
        ::testing::internal::CaptureStderr();
        for (int open = 0; open < 2; ++open) {
            const int fd = home::OpenLogFileAt(folder.fd(), row.name, access, shown);
            EXPECT_EQ(fd >= 0, row.why == nullptr && row.create);
            if (fd >= 0) ::close(fd);
        }
        const std::string said = ::testing::internal::GetCapturedStderr();
        if (row.why == nullptr) {
            EXPECT_EQ(said, "");
        } else {
            EXPECT_EQ(said, std::string("lumaris: the log file \"") + shown + "\" cannot be used (" +
                                row.why + "): it is left as it is and no log is written there\n");
        }
    }
    EXPECT_EQ(ReadFile(folder / "target"), "text\n");
}

// A folder made has exactly its mode whatever the umask, and only the folder this call made gets it:
// one exchanged into the name (or the fresh name) while it is made is refused and keeps its mode.
TEST(HomeFiles, OnlyTheFolderMadeHereGetsItsMode) {
    lumaris::testing::ProfileScope profile;
    const struct {
        const char* what;
        mode_t umask;
        bool exchangeAtName;
        bool exchangeAtFresh;
    } rows[] = {
        {"umask 000", 0, false, false},
        {"umask 077", 077, false, false},
        {"a folder exchanged in at the name after the move", 022, true, false},
        {"a folder exchanged in at the fresh name", 022, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Folder folder;
        ASSERT_EQ(::mkdir((folder / "found").c_str(), 0700), 0);
        ASSERT_EQ(::chmod((folder / "found").c_str(), 0777), 0);
        home::testhooks::SetAfterFolderMade([&](int dirFd, const std::string& name) {
            const bool fresh = name != "made";
            if ((fresh && row.exchangeAtFresh) || (!fresh && row.exchangeAtName))
                (void)::renameat2(dirFd, "found", dirFd, name.c_str(), RENAME_EXCHANGE);
        });
        home::FolderAccess access;
        access.create = true;
        access.mode = 0751;
        const mode_t old = ::umask(row.umask);
        bool created = false;
        const int fd = home::OpenFolderAt(folder.fd(), "made", access, &created);
        ::umask(old);
        home::testhooks::SetAfterFolderMade({});
        const bool exchanged = row.exchangeAtName || row.exchangeAtFresh;
        EXPECT_EQ(fd >= 0, !exchanged);
        if (fd >= 0) ::close(fd);
        struct stat st {};
        if (!exchanged) {
            EXPECT_TRUE(created);
            ASSERT_EQ(::stat((folder / "made").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0751u);
        }
        // The folder found (wherever it is now) kept its mode.
        bool keptShared = false;
        for (const auto& e : std::filesystem::directory_iterator(folder / "")) {
            if (::stat(e.path().c_str(), &st) == 0 && (st.st_mode & 07777) == 0777) keptShared = true;
        }
        EXPECT_TRUE(keptShared) << "the folder found was given a mode";
    }
}

namespace {

// The fields of a line ("Uid:", "Gid:", "Groups:") of /proc/thread-self/status.
std::string StatusLine(const char* key) {
    std::istringstream in(ReadFile("/proc/thread-self/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0) return line.substr(std::strlen(key));
    }
    return {};
}

std::string Field(const std::string& fields, int index) {
    std::istringstream in(fields);
    std::string value;
    for (int i = 0; i <= index; ++i) in >> value;
    return value;
}

}  // namespace

// Acting as a person, root cannot reach through another user's process's /proc links (its working
// folder) where the person could not: the right to trace is given up meanwhile, and back after.
TEST(HomeFiles, ActingAsAPersonReachesNothingThroughAnotherProcesssLinks) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: acting as another user";
    constexpr uid_t kPerson = 2001, kOther = 2003;
    // The other user's private folder; inside it, a folder and a file anyone may read.
    TempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const std::string inside = dir / "private/open";
    std::filesystem::create_directories(inside);
    WriteFile(inside + "/file", "the other user's text");
    ASSERT_EQ(::chmod((dir / "private").c_str(), 0700), 0);
    ASSERT_EQ(::chown((dir / "private").c_str(), kOther, kOther), 0);
    // The other user's program, working in that folder.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::chdir(inside.c_str()) != 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
            ::setresuid(kOther, kOther, kOther) != 0)
            ::_exit(3);
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(4);
    }
    const std::string throughLink = "/proc/" + std::to_string(child) + "/cwd/file";
    std::string text;
    for (int i = 0; i < 500 && text.empty(); ++i) {  // until the child works there
        std::ifstream in(throughLink);
        std::getline(in, text);
        if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(text, "the other user's text") << "root itself reaches it";
    const std::string capsBefore = StatusLine("CapEff:");
    {
        home::ActAs as(home::Owner{kPerson, kPerson});
        ASSERT_TRUE(as.ok());
        errno = 0;
        const int fd = ::open(throughLink.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_LT(fd, 0) << "read through the other process's working folder";
        if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(StatusLine("CapEff:"), capsBefore);
    const int fd = ::open(throughLink.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << "root's right to trace was not given back";
    if (fd >= 0) ::close(fd);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// Acting as a person changes the file-system ids and groups of the calling thread only, makes the
// kernel refuse what the person cannot reach, and gives the thread back root's on leaving.
TEST(HomeFiles, ActAsChangesOnlyTheCallingThreadAndRestoresIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: acting as another user";
    constexpr uid_t kPerson = 2001;
    constexpr gid_t kGroup = 2002;
    TempDir rootOnly;
    ASSERT_EQ(::chmod(rootOnly.Path().c_str(), 0700), 0);
    const std::string uidBefore = StatusLine("Uid:");
    const std::string gidBefore = StatusLine("Gid:");
    const std::string groupsBefore = StatusLine("Groups:");

    std::promise<void> look;
    std::promise<std::string> seen;
    std::thread other([&] {
        if (look.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready)
            seen.set_value(StatusLine("Uid:") + "|" + StatusLine("Groups:"));
        else
            seen.set_value("no signal");
    });
    struct Join {
        std::thread& thread;
        std::promise<void>& look;
        bool told = false;
        ~Join() {
            if (!told) look.set_value();
            thread.join();
        }
    } join{other, look};
    {
        home::ActAs as(home::Owner{kPerson, kGroup});
        ASSERT_TRUE(as.ok());
        EXPECT_EQ(as.uid(), kPerson);
        EXPECT_EQ(Field(StatusLine("Uid:"), 3), std::to_string(kPerson));
        EXPECT_EQ(Field(StatusLine("Uid:"), 1), "0") << "the effective id changed";
        EXPECT_EQ(Field(StatusLine("Gid:"), 3), std::to_string(kGroup));
        if (::getpwuid(kPerson) == nullptr) {
            EXPECT_EQ(Field(StatusLine("Groups:"), 0), std::to_string(kGroup));
        }
        look.set_value();
        join.told = true;
        auto other_seen = seen.get_future();
        ASSERT_EQ(other_seen.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(other_seen.get(), uidBefore + "|" + groupsBefore) << "another thread's ids changed";
        errno = 0;
        const int fd = ::open(rootOnly.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_LT(fd, 0);
        EXPECT_EQ(errno, EACCES);
        if (fd >= 0) ::close(fd);
        {
            home::ActAs inner(home::Owner{kPerson, kGroup});  // nested: nothing changes
            EXPECT_TRUE(inner.ok());
        }
        {
            home::ActAs other(home::Owner{kPerson + 7, kGroup + 7});  // never from one person to another
            EXPECT_FALSE(other.ok());
        }
        EXPECT_EQ(Field(StatusLine("Uid:"), 3), std::to_string(kPerson));
        EXPECT_EQ(Field(StatusLine("Gid:"), 3), std::to_string(kGroup));
    }
    EXPECT_EQ(StatusLine("Uid:"), uidBefore);
    EXPECT_EQ(StatusLine("Gid:"), gidBefore);
    EXPECT_EQ(StatusLine("Groups:"), groupsBefore);
    const int fd = ::open(rootOnly.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
}

// A thread started inside an ActAs scope would keep the person's ids for good: the project's thread
// starts refuse inside a scope (and in a thread that inherited one), and start again after it.
TEST(HomeFiles, NoThreadStartsWhileActingAsAPerson) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: acting as another user";
    const home::Owner person{2001, 2002};
    struct Row {
        const char* name;
        std::function<void(bool& ran)> start;  // starts a thread that sets ran, and waits for it
    };
    const Row rows[] = {
        {"StartThread",
         [](bool& ran) { lumaris::platform::StartThread("test", [&ran] { ran = true; }).join(); }},
        {"a dispatch pool",
         [](bool& ran) {
             lumaris::platform::dispatch::PoolOptions options;
             options.name = "acting-test";
             options.minThreads = 1;
             lumaris::platform::dispatch::Pool pool(options);
             std::promise<void> done;
             pool.post([&] {
                 ran = true;
                 done.set_value();
             });
             done.get_future().wait();
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            home::ActAs as(person);
            ASSERT_TRUE(as.ok());
            EXPECT_TRUE(lumaris::platform::ActsAsAnotherUser());
            bool ran = false;
            try {
                row.start(ran);
                ADD_FAILURE() << "a thread was started inside the scope";
            } catch (const std::system_error& e) {
                EXPECT_EQ(e.code().value(), EPERM);
            }
            EXPECT_FALSE(ran);
            // A thread started around the helpers inherits the ids: it starts none either.
            bool refusedThere = false;
            std::thread([&] {
                bool innerRan = false;
                try {
                    row.start(innerRan);
                } catch (const std::system_error& e) {
                    refusedThere = e.code().value() == EPERM && !innerRan;
                }
            }).join();
            EXPECT_TRUE(refusedThere);
        }
        EXPECT_FALSE(lumaris::platform::ActsAsAnotherUser());
        bool ran = false;
        EXPECT_NO_THROW(row.start(ran));
        EXPECT_TRUE(ran);
    }
}

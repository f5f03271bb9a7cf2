// Root's foundation logs in a console user's home that the user (or a second user) prepared: the log
// file, its rotation and clean-up, the marker files and the log's lock never reach past the user's
// own folders, never follow a link, never wait for ever.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/HardwareUtils.h"
#include "foundation/LogTargetDefault.h"
#include "foundation/tests/LogTestSupport.h"
#include "foundation/tests/root/HomeAsRoot.h"
#include "testing/support/FifoGuard.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/SemaphoreKey.h"

namespace {

using home_as_root::Entries;
using home_as_root::kUser;
using home_as_root::Own;
using home_as_root::Watch;
using logtest::Message;
using logtest::ReadLines;
using logtest::RunInChildren;
using lumaris::testing::MakeDirs;
using lumaris::testing::ProfileScope;
using lumaris::testing::ReadFile;
using lumaris::testing::WriteFile;

constexpr uid_t kOther = 2001;  // a second local user
constexpr uint64_t kRotationSize = 10485760;

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A console user's home with the installer's and the download engine's log folders, and root's
// own folder beside it ("root-only", 0700) that the user tries to make root work in.
class LogHomeAsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) return;
        MakeDirs(Engine());
        const std::string home = profile_.Home();
        for (const std::string& folder :
             {home, home + "/Library", Logs(), Logs() + "/Lumaris", Oqw(), Engine()}) {
            Own(folder, kUser);
            ::chmod(folder.c_str(), 0755);
        }
        MakeDirs(Sentinel());
        ::chmod(Sentinel().c_str(), 0700);
    }

    std::string Logs() const { return profile_.Home() + "/Library/Logs"; }
    std::string Oqw() const { return Logs() + "/Lumaris/OQW"; }
    std::string Engine() const { return Oqw() + "/OrvexDownload"; }
    std::string Sentinel() const { return profile_.Dir() + "/root-only"; }

    // A log of the rotation size whose first line is known, made by the user.
    void MakeFullLog(const std::string& path) const {
        WriteFile(path, "FIRST LINE\n");
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kRotationSize)), 0);
        Own(path, kUser);
    }

    // What the user swaps in for a folder: a link to root's folder.
    void SwapForSentinelLink(const std::string& folder) const {
        ASSERT_EQ(::rename(folder.c_str(), (folder + ".real").c_str()), 0);
        ASSERT_EQ(::symlink(Sentinel().c_str(), folder.c_str()), 0);
        Own(folder, kUser);
    }

    ProfileScope profile_;
};

// A file target that lets the user act once, on the third opening of its log file: the opening of
// a rotation, after the dated copy was written and before the clean-up.
class SwapDuringRotation : public oobe::LogTargetDefault {
public:
    explicit SwapDuringRotation(std::function<void()> swap)
        : LogTargetDefault("RootHome.Swap"), swap_(std::move(swap)) {}
    bool OpenLogFile(int& fd) override {
        if (++openings_ == 3) {
            // The rotation works as the console user; the swap is another user's (here root's) doing.
            const uid_t uid = static_cast<uid_t>(::setfsuid(0));
            const gid_t gid = static_cast<gid_t>(::setfsgid(0));
            swap_();
            ::setfsgid(gid);
            ::setfsuid(uid);
        }
        return LogTargetDefault::OpenLogFile(fd);
    }
    int Openings() const { return openings_; }

private:
    std::function<void()> swap_;
    int openings_ = 0;
};

}  // namespace

TEST_F(LogHomeAsRoot, RotationNeverWorksInAFolderSwappedForALink) {
    REQUIRE_ROOT();
    struct Row {
        const char* name;
        const char* fileName;
        bool defaultFolder;  // the installer's default folder; otherwise the engine's, given by path
    };
    const Row rows[] = {
        {"the installer's OQW swapped during rotation", "YVM.log", true},
        {"the engine's OrvexDownload swapped during rotation", "DLM.log", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string folder = row.defaultFolder ? Oqw() : Engine();
        const std::string base = std::string(row.fileName).substr(0, 3);
        // Root's own files and an empty folder whose names the clean-up would take for old logs.
        const std::set<std::string> rootFiles = {base + " 2020-01-01.log", base + "-keep.txt", base + "empty"};
        for (const auto& name : rootFiles) {
            if (name == base + "empty") {
                MakeDirs(Sentinel() + "/" + name);
            } else {
                WriteFile(Sentinel() + "/" + name, "root's");
            }
        }
        MakeFullLog(folder + "/" + row.fileName);

        Watch watch({Sentinel()});
        {
            SwapDuringRotation target([&] { SwapForSentinelLink(folder); });
            ASSERT_TRUE(target.Open(row.fileName, row.defaultFolder ? nullptr : folder.c_str()));
            target.SetLogLevel(30);
            target.Initialize();
            EXPECT_EQ(target.Openings(), 3);  // the rotation happened, with the folder swapped
            target.Close();
        }
        EXPECT_EQ(watch.Events(), std::vector<std::string>{});
        EXPECT_EQ(Entries(Sentinel()), rootFiles);
        // The rotation went on in the user's own folder.
        EXPECT_EQ(std::filesystem::file_size(folder + ".real/" + row.fileName), 0u);

        // The next row starts afresh.
        ASSERT_EQ(::unlink(folder.c_str()), 0);
        ASSERT_EQ(::rename((folder + ".real").c_str(), folder.c_str()), 0);
        std::filesystem::remove_all(Sentinel());
        MakeDirs(Sentinel());
        ::chmod(Sentinel().c_str(), 0700);
    }
}

TEST_F(LogHomeAsRoot, NothingIsMadeOrRemovedThroughAFolderSwappedInALoop) {
    REQUIRE_ROOT();
    const std::string oldCopy = Sentinel() + "/DLM 2020-01-01.log";
    WriteFile(oldCopy, "root's");
    const int oqw = ::open(Oqw().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int real = ::open(Engine().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(oqw, 0);
    ASSERT_GE(real, 0);
    Watch watch({Sentinel()});
    // The console user keeps exchanging OrvexDownload with a link to root's folder. The child makes
    // system calls only.
    const std::string sentinel = Sentinel();
    const pid_t swapper = ::fork();
    if (swapper == 0) {
        if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0) ::_exit(2);
        if (::symlinkat(sentinel.c_str(), oqw, "OrvexDownload.link") != 0) ::_exit(3);
        for (;;)
            ::syscall(SYS_renameat2, oqw, "OrvexDownload", oqw, "OrvexDownload.link", 2 /* RENAME_EXCHANGE */);
    }
    ASSERT_GT(swapper, 0);
    int opened = 0;
    for (int run = 0; run < 300; ++run) {
        // Every other run the log is missing (made by the run) or full (rotated and cleaned up).
        ::unlinkat(real, "DLM.log", 0);
        if (run % 2 == 1) {
            const int fd = ::openat(real, "DLM.log", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kRotationSize)), 0);
            ASSERT_EQ(::fchown(fd, kUser, kUser), 0);
            ::close(fd);
        }
        oobe::LogTargetDefault target("RootHome.Loop");
        if (target.Open("DLM.log", Engine().c_str())) {
            ++opened;
            target.Initialize();
            target.Close();
        }
    }
    // The swapper ran all along, and root did get to its logs.
    EXPECT_EQ(::waitpid(swapper, nullptr, WNOHANG), 0);
    EXPECT_GT(opened, 0);
    ::kill(swapper, SIGKILL);
    int status = 0;
    lumaris::testing::WaitForExit(swapper, &status, "the swapping child");
    ::close(real);
    ::close(oqw);
    EXPECT_EQ(watch.Events(), std::vector<std::string>{});
    EXPECT_EQ(Entries(Sentinel()), std::set<std::string>{"DLM 2020-01-01.log"});
}

TEST_F(LogHomeAsRoot, CleanupRemovesOnlyTheUsersAndRootsOwnFiles) {
    REQUIRE_ROOT();
    const std::string secret = Sentinel() + "/secret";
    WriteFile(secret, "root's");
    struct Row {
        const char* name;
        std::string entry;  // below the log folder
        std::function<void(const std::string&)> make;
    };
    const Row rows[] = {
        {"another user's file", "YVM 2020-01-01.log",
         [](const std::string& path) {
             WriteFile(path, "x");
             Own(path, kOther);
         }},
        {"a hard link to a root-only file", "YVM 2020-01-02.log",
         [&](const std::string& path) { ASSERT_EQ(::link(secret.c_str(), path.c_str()), 0); }},
        {"an empty folder", "YVMempty",
         [](const std::string& path) {
             MakeDirs(path);
             Own(path, kUser);
         }},
        {"a file inside a folder", "YVMold/YVM 2020-01-03.log",
         [](const std::string& path) {
             MakeDirs(std::filesystem::path(path).parent_path());
             WriteFile(path, "x");
             Own(path, kUser);
         }},
    };
    for (const Row& row : rows)
        row.make(Oqw() + "/" + row.entry);
    // The user's own old copy goes, as it always did.
    const std::string usersOld = Oqw() + "/YVM 2020-01-04.log";
    WriteFile(usersOld, "x");
    Own(usersOld, kUser);
    MakeFullLog(Oqw() + "/YVM.log");

    oobe::LogTargetDefault target("RootHome.Cleanup");
    ASSERT_TRUE(target.Open("YVM.log", nullptr));
    ASSERT_TRUE(target.Initialize());
    target.Close();
    EXPECT_FALSE(Exists(usersOld));
    for (const Row& row : rows)
        EXPECT_TRUE(Exists(Oqw() + "/" + row.entry)) << row.name;
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
}

// Lumaris and OQW as an earlier run as root left them (root's, 0755), in the home or behind the user's
// link: they stay root's and get no log.
TEST_F(LogHomeAsRoot, RootsLogFoldersFromAnEarlierRunStayRoots) {
    REQUIRE_ROOT();
    struct Row {
        const char* name;
        bool throughALink;
    };
    const Row rows[] = {
        {"root's folders in the home", false},
        {"root's folders behind a link", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string lumaris = Logs() + "/Lumaris";
        std::filesystem::remove_all(lumaris);
        const std::string roots = row.throughALink ? profile_.Dir() + "/roots-Lumaris" : lumaris;
        std::filesystem::remove_all(roots);
        MakeDirs(roots + "/OQW");
        for (const std::string& folder : {roots, roots + "/OQW"}) {
            Own(folder, 0);
            ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        }
        if (row.throughALink) {
            ASSERT_EQ(::symlink(roots.c_str(), lumaris.c_str()), 0);
            Own(lumaris, kUser);
        }
        {
            oobe::LogTargetDefault target("RootHome.RootsFolders");
            EXPECT_FALSE(target.Open("YVM.log", nullptr));
            target.Close();
        }
        const std::string log = roots + "/OQW/YVM.log";
        struct stat st {};
        EXPECT_NE(::lstat(log.c_str(), &st), 0);
        for (const std::string& folder : {roots, roots + "/OQW"}) {
            ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 0u) << folder;
            EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
        }
    }
}

TEST_F(LogHomeAsRoot, ALogFileThatIsNotTheUsersOrRootsIsRefused) {
    REQUIRE_ROOT();
    struct Row {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    const Row rows[] = {
        {"another user's file",
         [](const std::string& path) {
             WriteFile(path, "theirs\n");
             Own(path, kOther);
         }},
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string log = Engine() + "/DLM.log";
        ::unlink(log.c_str());
        row.make(log);
        struct stat before {};
        ASSERT_EQ(::lstat(log.c_str(), &before), 0);
        // In a child: a hang ends at the bound, and an open that waits on a FIFO is let go (the guard
        // starts once the child is forked).
        std::optional<lumaris::testing::FifoGuard> fifo;
        auto codes = RunInChildren(
            1,
            [&](int) {
                oobe::LogTargetDefault target("RootHome.Refused");
                if (target.Open("DLM.log", Engine().c_str())) return 1;
                if (oobe::LogTargetRegistry::Instance().AddTarget(&target)) return 2;
                return 0;
            },
            [&] { fifo.emplace(log); });
        fifo->Stop();
        EXPECT_FALSE(fifo->Waited()) << "the log's open waited on the FIFO";
        EXPECT_EQ(codes, std::vector<int>{0});
        struct stat after {};
        ASSERT_EQ(::lstat(log.c_str(), &after), 0);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_uid, before.st_uid);
    }
}

TEST_F(LogHomeAsRoot, KeepMarkerIsReadOnlyFromARegularFileWithoutWaiting) {
    REQUIRE_ROOT();
    const std::string keep = Sentinel() + "/keep";
    WriteFile(keep, "keeplogs");
    struct Row {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    const Row rows[] = {
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }},
        {"a link to a root-only file saying keeplogs",
         [&](const std::string& path) { ASSERT_EQ(::symlink(keep.c_str(), path.c_str()), 0); }},
        {"a hard link to a root-only file saying keeplogs",
         [&](const std::string& path) { ASSERT_EQ(::link(keep.c_str(), path.c_str()), 0); }},
        {"a link to a device",
         [&](const std::string& path) {
             const std::string zero = Sentinel() + "/zero";
             ASSERT_EQ(::mknod(zero.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
             ASSERT_EQ(::symlink(zero.c_str(), path.c_str()), 0);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string marker = Engine() + "/kzu.trace";
        const std::string usersOld = Engine() + "/DLM 2020-01-01.log";
        WriteFile(usersOld, "x");
        Own(usersOld, kUser);
        row.make(marker);
        MakeFullLog(Engine() + "/DLM.log");
        Watch watch({Sentinel()});
        std::optional<lumaris::testing::FifoGuard> fifo;
        auto codes = RunInChildren(
            1,
            [&](int) {
                oobe::LogTargetDefault target("RootHome.Keep");
                if (!target.Open("DLM.log", Engine().c_str())) return 1;
                if (!target.Initialize()) return 2;
                target.Close();
                return 0;
            },
            [&] { fifo.emplace(marker); });
        fifo->Stop();
        EXPECT_FALSE(fifo->Waited()) << "the keep marker's read waited on the FIFO";
        EXPECT_EQ(codes, std::vector<int>{0});
        // Not a keep marker: the old copy is gone; and root never opened anything of its own.
        EXPECT_FALSE(Exists(usersOld));
        EXPECT_EQ(watch.Events(), std::vector<std::string>{});
        ::unlink(marker.c_str());
        ::unlink((Sentinel() + "/zero").c_str());
    }
}

TEST_F(LogHomeAsRoot, LevelMarkersAreNeverFollowed) {
    REQUIRE_ROOT();
    const std::string markers = Sentinel() + "/markers";
    MakeDirs(markers);
    for (const char* name : {"YVM.trace", "kzu.trace"})
        WriteFile(markers + "/" + name, "");
    struct Row {
        const char* name;
        std::function<void()> make;
    };
    const Row rows[] = {
        {"YVM.trace a link to a root-only file",
         [&] { ASSERT_EQ(::symlink((markers + "/YVM.trace").c_str(), (Logs() + "/YVM.trace").c_str()), 0); }},
        {"kzu.trace a link to a root-only file",
         [&] { ASSERT_EQ(::symlink((markers + "/kzu.trace").c_str(), (Logs() + "/kzu.trace").c_str()), 0); }},
        {"Library/Logs a link to a root-only folder holding the markers",
         [&] {
             std::filesystem::remove_all(Logs());
             ASSERT_EQ(::symlink(markers.c_str(), Logs().c_str()), 0);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.make();
        oobe::LogTargetDefault target("RootHome.Level");
        target.Open("YVM.log", Engine().c_str());
        target.SetLogLevel(30);
        EXPECT_EQ(target.GetLogLevel(), 30);
        for (const char* name : {"YVM.trace", "kzu.trace"})
            ::unlink((Logs() + "/" + name).c_str());
    }
}

TEST_F(LogHomeAsRoot, HardwareMarkerIsReadOnlyFromARegularFileWithABound) {
    REQUIRE_ROOT();
    const std::string secret = Sentinel() + "/secret.json";
    WriteFile(secret, "{\"secret\":\"root's\"}\n");
    struct Row {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    const Row rows[] = {
        {"a link to a root-only file", [&](const std::string& path) { ASSERT_EQ(::symlink(secret.c_str(), path.c_str()), 0); }},
        {"a hard link to a root-only file", [&](const std::string& path) { ASSERT_EQ(::link(secret.c_str(), path.c_str()), 0); }},
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }},
        {"a file far larger than any summary",
         [](const std::string& path) {
             WriteFile(path, "{");
             ASSERT_EQ(::truncate(path.c_str(), 8 << 20), 0);
             Own(path, kUser);
         }},
        {"a link to a device",
         [&](const std::string& path) {
             const std::string zero = Sentinel() + "/zero";
             ASSERT_EQ(::mknod(zero.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
             ASSERT_EQ(::symlink(zero.c_str(), path.c_str()), 0);
         }},
    };
    const std::string out = profile_.Dir() + "/summary";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string marker = Oqw() + "/" + HardwareUtils::kMarkerFileName;
        row.make(marker);
        Watch watch({Sentinel()});
        std::optional<lumaris::testing::FifoGuard> fifo;
        auto codes = RunInChildren(
            1,
            [&](int) {
                std::string summary;
                if (!HardwareUtils::FetchHardwareSummary(summary)) return 1;
                WriteFile(out, summary);
                return 0;
            },
            [&] { fifo.emplace(marker); });
        fifo->Stop();
        EXPECT_FALSE(fifo->Waited()) << "the marker's read waited on the FIFO";
        EXPECT_EQ(codes, std::vector<int>{0});
        // The marker was not taken: the summary describes the machine.
        const std::string summary = codes == std::vector<int>{0} ? ReadFile(out) : std::string();
        EXPECT_EQ(summary.find("secret"), std::string::npos);
        EXPECT_NE(summary.find("\"os\":{"), std::string::npos) << summary.substr(0, 200);
        EXPECT_EQ(watch.Events(), std::vector<std::string>{});
        ::unlink(marker.c_str());
        ::unlink((Sentinel() + "/zero").c_str());
    }
}

TEST_F(LogHomeAsRoot, ForeignOrHeldLockSetsNeverHangTheLog) {
    REQUIRE_ROOT();
    struct Row {
        const char* name;
        uid_t creator;
        int mode;
        bool lockFree;
        bool joined;  // root joins the set (and leaves it again)
    };
    const Row rows[] = {
        {"a second user's set, open to all, its lock held", kOther, 0666, false, false},
        {"a second user's private set, free", kOther, 0600, true, false},
        {"the console user's set open to all, free", kUser, 0666, true, false},
        {"the console user's set, its lock held for ever", kUser, 0600, false, true},
    };
    const std::string log = Engine() + "/DLM.log";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(lumaris::testing::WriteFileWithUnusedSemaphoreKey(log, "", 11));
        Own(log, kUser);
        const key_t key = ::ftok(log.c_str(), 11);
        // The set, made by its user first.
        auto made = RunInChildren(1, [&](int) {
            if (::setresgid(row.creator, row.creator, row.creator) != 0 ||
                ::setresuid(row.creator, row.creator, row.creator) != 0)
                return 1;
            const int id = ::semget(key, 2, IPC_CREAT | IPC_EXCL | row.mode);
            if (id < 0) return 2;
            if (::semctl(id, 0, SETVAL, 1) != 0 || ::semctl(id, 1, SETVAL, row.lockFree ? 1 : 0) != 0) return 3;
            return 0;
        });
        ASSERT_EQ(made, std::vector<int>{0});
        const int id = ::semget(key, 0, 0);
        ASSERT_GE(id, 0);

        auto codes = RunInChildren(1, [&](int) {
            oobe::LogTargetDefault target("RootHome.Lock");
            if (!target.Open("DLM.log", Engine().c_str())) return 1;
            logtest::ScopedRegistration registration(target);
            if (!registration.Added()) return 2;
            // Joined or not, while root runs: the user count tells.
            const int users = ::semctl(id, 0, GETVAL);
            if (users != (row.joined ? 2 : 1)) return 10 + users;
            oobe::Logger logger("RootHome.Lock", "", "Setup", "GDE", "Cls");
            for (int i = 0; i < 3; ++i)
                logger.Info("line %d", i);
            return 0;
        });
        EXPECT_EQ(codes, std::vector<int>{0});
        auto lines = ReadLines(log);
        EXPECT_EQ(lines.size(), 3u);
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(Message(lines[i]), "line " + std::to_string(i));
        // The set is as its user left it.
        EXPECT_EQ(::semctl(id, 0, GETVAL), 1);
        EXPECT_EQ(::semctl(id, 1, GETVAL), row.lockFree ? 1 : 0);
        ::semctl(id, 0, IPC_RMID);
    }
}

// A log far past its rotation size that cannot be rotated (its lock held by the console user for
// ever) gets no line: it is never grown, and a bound on what root may write to a file is never met.
TEST_F(LogHomeAsRoot, ALogPastItsBoundThatCannotBeRotatedGetsNothing) {
    REQUIRE_ROOT();
    const std::string log = Engine() + "/DLM.log";
    ASSERT_TRUE(lumaris::testing::WriteFileWithUnusedSemaphoreKey(log, "", 11));
    const off_t huge = off_t{16} << 30;
    ASSERT_EQ(::truncate(log.c_str(), huge), 0);
    Own(log, kUser);
    const key_t key = ::ftok(log.c_str(), 11);
    auto made = RunInChildren(1, [&](int) {
        if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0) return 1;
        const int id = ::semget(key, 2, IPC_CREAT | IPC_EXCL | 0600);
        if (id < 0) return 2;
        return ::semctl(id, 0, SETVAL, 1) == 0 && ::semctl(id, 1, SETVAL, 0) == 0 ? 0 : 3;
    });
    ASSERT_EQ(made, std::vector<int>{0});
    const int id = ::semget(key, 0, 0);
    ASSERT_GE(id, 0);
    auto codes = RunInChildren(1, [&](int) {
        // Any write past this ends the child by SIGXFSZ.
        const struct rlimit limit = {100 << 20, 100 << 20};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
        oobe::LogTargetDefault target("RootHome.PastBound");
        if (!target.Open("DLM.log", Engine().c_str())) return 2;
        logtest::ScopedRegistration registration(target);
        if (!registration.Added()) return 3;
        oobe::Logger logger("RootHome.PastBound", "", "Setup", "GDE", "Cls");
        for (int i = 0; i < 3; ++i)
            logger.Info("line %d", i);
        return 0;
    });
    EXPECT_EQ(codes, std::vector<int>{0});
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, huge);
    ::semctl(id, 0, IPC_RMID);
}

TEST_F(LogHomeAsRoot, RotationWritesAtMostTheRotationSizeAndEmptiesALongerLog) {
    REQUIRE_ROOT();
    struct Row {
        const char* name;
        const char* fileName;
        bool defaultFolder;    // the installer's default folder; otherwise the engine's, given by path
        off_t size;            // of the user's sparse log
        rlim_t fileSizeLimit;  // what root may write to one file: a disk that fills up
        uintmax_t kept;        // what the dated copies hold after the first run
    };
    const Row rows[] = {
        {"the installer's YVM.log of twice the rotation size", "YVM.log", true,
         static_cast<off_t>(2 * kRotationSize), RLIM_INFINITY, kRotationSize},
        {"the engine's DLM.log of 50 GB on a disk with 1 MB left", "DLM.log", false, off_t{50} << 30, 1 << 20, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string folder = row.defaultFolder ? Oqw() : Engine();
        const std::string log = folder + "/" + row.fileName;
        const std::string datedPrefix = std::string(row.fileName).substr(0, 3) + " ";
        WriteFile(log, "FIRST LINE\n");
        ASSERT_EQ(::truncate(log.c_str(), row.size), 0);
        Own(log, kUser);
        // This run and the next one.
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            auto codes = RunInChildren(1, [&](int) {
                if (row.fileSizeLimit != RLIM_INFINITY) {
                    ::signal(SIGXFSZ, SIG_IGN);
                    const struct rlimit limit = {row.fileSizeLimit, row.fileSizeLimit};
                    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
                }
                oobe::LogTargetDefault target("RootHome.Bound");
                if (!target.Open(row.fileName, row.defaultFolder ? nullptr : folder.c_str())) return 2;
                target.SetLogLevel(30);
                target.Initialize();
                target.Close();
                return 0;
            });
            EXPECT_EQ(codes, std::vector<int>{0});
            uintmax_t copied = 0;
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                if (entry.path().filename().string().rfind(datedPrefix, 0) == 0) copied += entry.file_size();
            }
            // At most the rotation size was written, once.
            EXPECT_EQ(copied, row.kept);
            // Emptied: the next run has nothing to copy.
            EXPECT_LT(std::filesystem::file_size(log), kRotationSize);
        }
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.is_regular_file()) std::filesystem::remove(entry.path());
        }
    }
}

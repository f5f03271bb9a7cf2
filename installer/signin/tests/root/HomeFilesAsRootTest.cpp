// What root's three loggers (the sign-in library's, the installer's and the download engine's) and the
// bundle property-list reader take from a console user's home that the user or a second user
// prepared: never another user's file, a hard link, a link or a FIFO at a log's name, never a folder
// exchanged for another user's while it is made, never a plist through a link. Each road runs in a
// program of its own (HomeRoad.cpp), started with fork and exec only: these cases run threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/FileUtils.h"
#include "foundation/XmlDocument.h"
#include "platform/homefiles/HomeFiles.h"
#include "testing/support/ChildWait.h"
#include "testing/support/FifoGuard.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"
#include "testing/support/TempDir.h"
#include "testing/support/Wait.h"

namespace {

using lumaris::testing::MakeDirs;
using lumaris::testing::ProfileScope;
using lumaris::testing::ReadFile;
using lumaris::testing::WriteFile;

constexpr uid_t kUser = 1000;   // the profile's console user when root runs the tests
constexpr uid_t kOther = 3001;  // a second local user
const std::string kSecret = "SECRET-OF-ANOTHER\n";

#define REQUIRE_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of other users in a console user's home"

// The installer runs as root (acting as the person in the home) or as the person.
enum class Road { SignIn, Installer, InstallerAsPerson, Engine };

const char* Name(Road road) {
    switch (road) {
        case Road::SignIn: return "the sign-in library's log";
        case Road::Installer: return "the installer's YVM.log";
        case Road::InstallerAsPerson:
            return "the installer's YVM.log, run as the person";
        case Road::Engine: return "the engine's DLM.log";
    }
    return "";
}

void Own(const std::string& path, uid_t uid, mode_t mode) {
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
    if (mode != 0) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }
}

struct stat LStat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// The lines of text that say a log folder or file is left.
std::vector<std::string> LeftLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.find("lumaris: the log ") != std::string::npos &&
            line.find("cannot be used") != std::string::npos &&
            line.find("it is left as it is and no log is written there") != std::string::npos)
            lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Expects exactly one such line in err, naming path.
void ExpectSaidOnce(const std::string& err, const std::string& path) {
    const std::vector<std::string> lines = LeftLines(err);
    EXPECT_EQ(lines.size(), 1u) << "standard error:\n" << err;
    if (!lines.empty()) EXPECT_NE(lines[0].find("\"" + path + "\""), std::string::npos) << lines[0];
}

// A console user's home, with root's own folder ("root-only", 0700) beside it holding a secret.
class HomeFilesAsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) return;
        MakeDirs(Home());
        Own(Home(), kUser, 0755);
        MakeDirs(RootOnly());
        ::chmod(RootOnly().c_str(), 0700);
        WriteFile(Secret(), kSecret);
        ::chmod(Secret().c_str(), 0600);
    }
    void TearDown() override { lumaris::platform::homefiles::testhooks::SetAfterFolderMade({}); }

    std::string Home() const { return profile_.Home(); }
    std::string Logs() const { return Home() + "/Library/Logs"; }
    std::string RootOnly() const { return profile_.Dir() + "/root-only"; }
    std::string Secret() const { return RootOnly() + "/secret"; }

    std::string Folder(Road road) const {
        switch (road) {
            case Road::SignIn: return Logs() + "/ZOL";
            case Road::Installer:
            case Road::InstallerAsPerson:
                return Logs() + "/Lumaris/OQW";
            case Road::Engine: return Logs() + "/Lumaris/OQW/OrvexDownload";
        }
        return {};
    }
    static const char* LogName(Road road) {
        switch (road) {
            case Road::SignIn: return "ZOLClient_SecA1.0.log";
            case Road::Installer:
            case Road::InstallerAsPerson:
                return "YVM.log";
            case Road::Engine: return "DLM.log";
        }
        return "";
    }
    std::string Log(Road road) const { return Folder(road) + "/" + LogName(road); }

    // The user's folders from the home down to folder, 0755 and the user's.
    void MakeUserFolders(const std::string& folder) {
        MakeDirs(folder);
        for (std::string path = folder; path.size() > Home().size(); path = path.substr(0, path.rfind('/')))
            Own(path, kUser, 0755);
    }

    // Runs the road program with args (as the person when asPerson), bounded in time: its exit status
    // (1: the log was taken, 0: refused), -1 when it did not exit. With err, what it wrote on standard
    // error is put there. This process may run a thread (a FIFO guard): its child makes only system
    // calls before the exec, everything else is made before the fork.
    int RunRoad(std::vector<std::string> args, std::string* err = nullptr, bool asPerson = false) {
        args.insert(args.begin(), LUMARIS_HOME_ROAD);
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        const std::string errFile = profile_.Dir() + "/stderr-of-the-road";
        const int errFd =
            err == nullptr ? -1 : ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (err != nullptr && errFd < 0) {
            ADD_FAILURE() << "cannot open " << errFile;
            return -1;
        }
        const gid_t groups[1] = {kUser};
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (errFd >= 0 && ::dup2(errFd, STDERR_FILENO) < 0) ::_exit(3);
            if (asPerson && (::syscall(SYS_setgroups, 1, groups) != 0 ||
                             ::syscall(SYS_setresgid, kUser, kUser, kUser) != 0 ||
                             ::syscall(SYS_setresuid, kUser, kUser, kUser) != 0))
                ::_exit(4);
            ::execve(argv[0], argv.data(), environ);
            ::_exit(5);
        }
        if (errFd >= 0) ::close(errFd);
        int status = 0;
        EXPECT_TRUE(lumaris::testing::WaitForExitQuietly(pid, &status)) << args[1] << " never ended";
        if (err != nullptr) *err = ReadFile(errFile);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Opens the road's log: 1 when the log was taken, 0 when refused. With exchange, the folder made at
    // that name is exchanged with "others" beside it right after it is made.
    int OpenLog(Road road, std::string* err = nullptr, const std::string& exchange = "") {
        std::vector<std::string> args;
        if (!exchange.empty()) args.push_back("--exchange=" + exchange);
        switch (road) {
            case Road::SignIn:
                args.insert(args.end(), {"signin", Folder(road), LogName(road)});
                break;
            case Road::Installer:
            case Road::InstallerAsPerson:
                args.insert(args.end(), {"installer", LogName(road)});
                break;
            case Road::Engine:
                args.insert(args.end(), {"engine", Home(), std::to_string(kUser), std::to_string(kUser)});
                break;
        }
        return RunRoad(args, err, road == Road::InstallerAsPerson);
    }

    // The regular files below the logs that hold the secret (links are not followed), but the given ones.
    std::vector<std::string> Copies(const std::vector<std::string>& except) const {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::recursive_directory_iterator(Logs())) {
            const std::string path = e.path().string();
            if (!e.is_regular_file() || e.is_symlink()) continue;
            if (std::find(except.begin(), except.end(), path) != except.end()) continue;
            if (ReadFile(path).find(kSecret) != std::string::npos) found.push_back(path);
        }
        return found;
    }

    ProfileScope profile_;
};

}  // namespace

// A file at a log's name is taken only as a regular file with one link of root, the console user or
// the process's user, that the logger's user may open: the logger refuses anything else, copies,
// empties and fills nothing of it, and says so in one line naming it.
TEST_F(HomeFilesAsRoot, LoggersRefuseWhatIsNotTheirsAtTheLogsName) {
    REQUIRE_ROOT();
    enum class Plant { OthersFile, HardLink, Link, Fifo };
    const struct {
        const char* what;
        Plant plant;
    } plants[] = {
        {"a 0600 file of another user", Plant::OthersFile},
        {"a hard link to a root-only file", Plant::HardLink},
        {"a link to a root-only file", Plant::Link},
        {"a FIFO of the console user", Plant::Fifo},
    };
    for (Road road : {Road::SignIn, Road::Installer, Road::InstallerAsPerson, Road::Engine}) {
        for (const auto& row : plants) {
            SCOPED_TRACE(std::string(Name(road)) + ": " + row.what);
            std::filesystem::remove_all(Home() + "/Library");
            MakeUserFolders(Folder(road));
            WriteFile(Secret(), kSecret);
            const std::string log = Log(road);
            std::string planted = Secret();
            switch (row.plant) {
                case Plant::OthersFile:
                    WriteFile(log, kSecret);
                    Own(log, kOther, 0600);
                    planted = log;
                    break;
                case Plant::HardLink: ASSERT_EQ(::link(Secret().c_str(), log.c_str()), 0); break;
                case Plant::Link: ASSERT_EQ(::symlink(Secret().c_str(), log.c_str()), 0); break;
                case Plant::Fifo:
                    ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);
                    Own(log, kUser, 0666);
                    break;
            }
            const struct stat before = LStat(planted);
            const struct stat plantBefore = LStat(log);

            // The installer removes a link in its own log folder and makes its log afresh.
            const bool madeAfresh =
                (road == Road::Installer || road == Road::InstallerAsPerson) && row.plant == Plant::Link;
            lumaris::testing::FifoGuard fifo(log);
            std::string err;
            EXPECT_EQ(OpenLog(road, &err), madeAfresh ? 1 : 0) << "the log was taken";
            fifo.Stop();
            EXPECT_FALSE(fifo.Waited()) << "the log was opened blocking";

            const struct stat after = LStat(planted);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_size, before.st_size);
            if (row.plant != Plant::Fifo) {
                EXPECT_EQ(ReadFile(planted), kSecret);
            }
            const struct stat plantAfter = LStat(log);
            if (madeAfresh) {
                EXPECT_TRUE(S_ISREG(plantAfter.st_mode));
                EXPECT_EQ(plantAfter.st_uid, kUser);
                EXPECT_EQ(LeftLines(err), std::vector<std::string>{}) << err;
            } else {
                EXPECT_EQ(plantAfter.st_ino, plantBefore.st_ino) << "the planted entry was replaced";
                EXPECT_EQ(plantAfter.st_mode, plantBefore.st_mode);
                ExpectSaidOnce(err, log);
            }
            EXPECT_EQ(Copies({planted, log}), std::vector<std::string>{}) << "the secret was copied";
        }
    }
}

// A log folder a logger makes is checked for what was opened, made there or not: another user's
// 0777 folder exchanged into its place between the making and the opening is refused and keeps its
// owner and mode, and nothing of root's goes into it.
TEST_F(HomeFilesAsRoot, AFolderExchangedWhileMadeIsRefused) {
    REQUIRE_ROOT();
    const struct {
        Road road;
        const char* made;  // the folder of the road's chain that is exchanged
    } rows[] = {
        {Road::Engine, "Lumaris"},
        {Road::Engine, "OrvexDownload"},
        {Road::Installer, "OQW"},
        {Road::SignIn, "ZOL"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(Name(row.road)) + ": " + row.made + " exchanged");
        std::filesystem::remove_all(Home() + "/Library");
        const std::string folder = Folder(row.road);
        const std::string made = folder.substr(0, folder.find(std::string("/") + row.made) + 1 + std::strlen(row.made));
        const std::string parent = made.substr(0, made.rfind('/'));
        MakeUserFolders(parent);
        // The second user's folder, beside it in a folder the console user can write.
        const std::string others = parent + "/others";
        MakeDirs(others);
        Own(others, kOther, 0777);

        EXPECT_EQ(OpenLog(row.road, nullptr, row.made), 0) << "the exchanged folder was taken";

        const struct stat st = LStat(made);
        EXPECT_EQ(st.st_uid, kOther) << made;
        EXPECT_EQ(st.st_mode & 07777, 0777u) << made;
        EXPECT_TRUE(std::filesystem::is_empty(made)) << "root wrote into the other user's folder";
    }
}

// The Info.plist of a bundle in the console user's home is read by root only as a single-link regular
// file of a trusted owner, reached without a link, bounded: what a root-only or another user's plist
// names is never used nor logged, and the bundle's own name is started instead.
TEST_F(HomeFilesAsRoot, BundlePlistIsReadOnlyAsTheUsersOwnFile) {
    REQUIRE_ROOT();
    auto plist = [](const std::string& executable) {
        return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>" +
               executable + "</string></dict></plist>\n";
    };
    enum class Plant { Link, HardLink, Fifo, Huge, OthersFile, ContentsLink };
    const struct {
        const char* what;
        Plant plant;
    } rows[] = {
        {"a link to a root-only plist", Plant::Link},
        {"a hard link to a root-only plist", Plant::HardLink},
        {"a FIFO", Plant::Fifo},
        {"a file past the document bound", Plant::Huge},
        {"another user's plist", Plant::OthersFile},
        {"Contents a link to root's folder", Plant::ContentsLink},
    };
    const std::string bundle = Home() + "/Applications/X.app";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove_all(Home() + "/Applications");
        MakeUserFolders(bundle + "/Contents");
        WriteFile(Secret(), plist("RootOnlyValue"));
        const std::string info = bundle + "/Contents/Info.plist";
        switch (row.plant) {
            case Plant::Link: ASSERT_EQ(::symlink(Secret().c_str(), info.c_str()), 0); break;
            case Plant::HardLink: ASSERT_EQ(::link(Secret().c_str(), info.c_str()), 0); break;
            case Plant::Fifo:
                ASSERT_EQ(::mkfifo(info.c_str(), 0666), 0);
                Own(info, kUser, 0666);
                break;
            case Plant::Huge:
                // A whole plist, then white space past the document bound.
                WriteFile(info, plist("HugeValue") + std::string(17u << 20, '\n'));
                Own(info, kUser, 0644);
                break;
            case Plant::OthersFile:
                WriteFile(info, plist("OthersValue"));
                Own(info, kOther, 0644);
                break;
            case Plant::ContentsLink:
                std::filesystem::remove_all(bundle + "/Contents");
                ASSERT_EQ(::rename(Secret().c_str(), (RootOnly() + "/Info.plist").c_str()), 0);
                ASSERT_EQ(::symlink(RootOnly().c_str(), (bundle + "/Contents").c_str()), 0);
                break;
        }
        const std::string lines = profile_.Dir() + "/lines";
        std::filesystem::remove(lines);
        lumaris::testing::FifoGuard fifo(info);
        EXPECT_EQ(RunRoad({"open-application", bundle, lines}), 1) << "OpenApplication did not return";
        fifo.Stop();
        EXPECT_FALSE(fifo.Waited()) << "Info.plist was opened blocking";
        if (row.plant == Plant::ContentsLink)
            ASSERT_EQ(::rename((RootOnly() + "/Info.plist").c_str(), Secret().c_str()), 0);
        const std::string text = ReadFile(lines);
        // Its executable is looked for below the bundle held, through no link: a Contents link is refused.
        const std::string said = row.plant == Plant::ContentsLink
                                     ? "Not opening " + bundle + "/Contents/MacOS/X: " + bundle +
                                           "/Contents: a link or not a folder"
                                     : "Launching App using command -  " + bundle + "/Contents/MacOS/X ";
        EXPECT_NE(text.find(said), std::string::npos) << text;
        for (const char* value : {"RootOnlyValue", "OthersValue", "HugeValue"})
            EXPECT_EQ(text.find(value), std::string::npos) << value << " was read: " << text;
    }
}

namespace {

namespace home = lumaris::platform::homefiles;

int OpenDir(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Root's work in the home is done with the person's ids: the kernel refuses a folder the person
// cannot reach (a root-only folder reached through a link, or left in the home), what is made is the
// person's with exactly its mode, and nothing found at a name (a root folder exchanged in while a
// folder is made, another user's file asked to be emptied) is given an owner, a mode or a truncation.
TEST_F(HomeFilesAsRoot, TheDoorWorksAsThePerson) {
    REQUIRE_ROOT();
    const home::Owner person{kUser, kUser};
    const std::string linkToRootOnly = Home() + "/to-root-only";
    enum class Act { MakeFile, MakeFolder, ReadSecret, OpenLeftFolder, TruncateOthers, ExchangeAtName,
                     ExchangeAtFresh };
    const struct {
        const char* what;
        Act act;
    } rows[] = {
        {"a file made below a root-only folder reached through a link", Act::MakeFile},
        {"a folder made below a root-only folder reached through a link", Act::MakeFolder},
        {"a root-only file read below a root-only folder reached through a link", Act::ReadSecret},
        {"a root-only folder left in the home", Act::OpenLeftFolder},
        {"another user's writable file at the name with O_TRUNC", Act::TruncateOthers},
        {"a root folder exchanged in at the name once made", Act::ExchangeAtName},
        {"a root folder exchanged in at the fresh name", Act::ExchangeAtFresh},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove_all(Home() + "/Library");
        std::filesystem::remove(linkToRootOnly);
        std::filesystem::remove_all(Home() + "/rootdir");
        MakeUserFolders(Home() + "/Library");
        ASSERT_EQ(::symlink(RootOnly().c_str(), linkToRootOnly.c_str()), 0);
        WriteFile(Secret(), kSecret);
        const auto rootOnlyBefore = Entries(RootOnly());
        // A root folder of the home with a root file anyone may read.
        MakeDirs(Home() + "/rootdir");
        ::chmod((Home() + "/rootdir").c_str(), 0700);
        WriteFile(Home() + "/rootdir/root-file", kSecret);
        ::chmod((Home() + "/rootdir/root-file").c_str(), 0644);

        // A caller that opened the link by its path hands the door root's folder.
        const int rootOnlyFd = OpenDir(linkToRootOnly);
        ASSERT_GE(rootOnlyFd, 0);
        const int libraryFd = OpenDir(Home() + "/Library");
        ASSERT_GE(libraryFd, 0);
        home::FileAccess file;
        file.flags = O_WRONLY;
        file.create = true;
        file.rule.person = person;
        home::FolderAccess folder;
        folder.create = true;
        folder.mode = 0755;
        folder.rule.person = person;
        errno = 0;
        int fd = -1;
        int expectedError = EACCES;
        switch (row.act) {
            case Act::MakeFile: fd = home::OpenFileAt(rootOnlyFd, "made", file); break;
            case Act::MakeFolder: fd = home::OpenFolderAt(rootOnlyFd, "made", folder); break;
            case Act::ReadSecret: {
                home::Rule rule;
                rule.person = person;
                std::string text;
                if (home::ReadFileAt(rootOnlyFd, "secret", 1024, text, rule)) fd = ::dup(rootOnlyFd);
                break;
            }
            case Act::OpenLeftFolder: {
                MakeDirs(Home() + "/Library/Logs");
                ::chmod((Home() + "/Library/Logs").c_str(), 0700);
                fd = home::OpenFolderAt(libraryFd, "Logs", folder);
                break;
            }
            case Act::TruncateOthers: {
                WriteFile(Home() + "/Library/log", kSecret);
                Own(Home() + "/Library/log", kOther, 0666);
                file.flags = O_WRONLY | O_TRUNC;
                file.create = false;
                fd = home::OpenFileAt(libraryFd, "log", file);
                expectedError = EPERM;
                break;
            }
            case Act::ExchangeAtName:
            case Act::ExchangeAtFresh: {
                // The person may move root's folder about in the home (theirs): it goes into Library.
                ASSERT_EQ(::rename((Home() + "/rootdir").c_str(), (Home() + "/Library/rootdir").c_str()), 0);
                const bool atName = row.act == Act::ExchangeAtName;
                home::testhooks::SetAfterFolderMade([atName](int dirFd, const std::string& name) {
                    if ((name == "Logs") == atName)
                        (void)::renameat2(dirFd, "rootdir", dirFd, name.c_str(), RENAME_EXCHANGE);
                });
                fd = home::OpenFolderAt(libraryFd, "Logs", folder);
                home::testhooks::SetAfterFolderMade({});
                expectedError = EPERM;
                break;
            }
        }
        const int error = errno;
        EXPECT_LT(fd, 0) << "done with root's reach";
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(error, expectedError);
        ::close(rootOnlyFd);
        ::close(libraryFd);

        EXPECT_EQ(Entries(RootOnly()), rootOnlyBefore) << "something was made in root's folder";
        EXPECT_EQ(ReadFile(Secret()), kSecret);
        if (row.act == Act::TruncateOthers) {
            EXPECT_EQ(ReadFile(Home() + "/Library/log"), kSecret) << "a refused file was emptied";
        }
        if (row.act == Act::ExchangeAtName || row.act == Act::ExchangeAtFresh) {
            // Root's folder, wherever the exchange left it, keeps its owner and mode.
            int found = 0;
            for (const auto& e : std::filesystem::recursive_directory_iterator(Home() + "/Library")) {
                if (e.path().filename() != "root-file") continue;
                ++found;
                const struct stat dir = LStat(e.path().parent_path());
                EXPECT_EQ(dir.st_uid, 0u);
                EXPECT_EQ(dir.st_mode & 07777, 0700u);
                const struct stat f = LStat(e.path());
                EXPECT_EQ(f.st_uid, 0u);
                EXPECT_EQ(f.st_mode & 07777, 0644u);
            }
            EXPECT_EQ(found, 1);
        }
    }
}

// What the door makes for the person is the person's, with exactly the mode asked, whatever root's
// umask.
TEST_F(HomeFilesAsRoot, WhatTheDoorMakesIsThePersonsWithItsMode) {
    REQUIRE_ROOT();
    const home::Owner person{kUser, kUser};
    for (mode_t mask : {mode_t{0}, mode_t{077}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        std::filesystem::remove_all(Home() + "/Library");
        MakeUserFolders(Home() + "/Library");
        const int libraryFd = OpenDir(Home() + "/Library");
        ASSERT_GE(libraryFd, 0);
        home::FolderAccess folder;
        folder.create = true;
        folder.mode = 0751;
        folder.rule.person = person;
        home::FileAccess file;
        file.flags = O_WRONLY;
        file.create = true;
        file.mode = 0640;
        file.rule.person = person;
        const mode_t old = ::umask(mask);
        bool madeFolder = false;
        bool madeFile = false;
        const int dirFd = home::OpenFolderAt(libraryFd, "Logs", folder, &madeFolder);
        const int fileFd = dirFd < 0 ? -1 : home::OpenFileAt(dirFd, "log", file, &madeFile);
        ::umask(old);
        EXPECT_GE(fileFd, 0);
        EXPECT_TRUE(madeFolder);
        EXPECT_TRUE(madeFile);
        for (int fd : {libraryFd, dirFd, fileFd})
            if (fd >= 0) ::close(fd);
        const struct stat dir = LStat(Home() + "/Library/Logs");
        EXPECT_EQ(dir.st_uid, kUser);
        EXPECT_EQ(dir.st_gid, kUser);
        EXPECT_EQ(dir.st_mode & 07777, 0751u);
        const struct stat f = LStat(Home() + "/Library/Logs/log");
        EXPECT_EQ(f.st_uid, kUser);
        EXPECT_EQ(f.st_gid, kUser);
        EXPECT_EQ(f.st_mode & 07777, 0640u);
        EXPECT_EQ(Entries(Home() + "/Library"), std::vector<std::string>{"Logs"}) << "a fresh name was left";
    }
}

// Root's other work in the home goes through the door as the person: the well-known folders are not
// made inside another user's Library, the case probe is not made through a link to root's folder, and
// an XML document in the home is not read through a link.
TEST_F(HomeFilesAsRoot, FolderMakingProbingAndReadingInTheHomeAreThePersons) {
    REQUIRE_ROOT();
    enum class Act { WellKnownInOthersLibrary, CaseProbeThroughLink, XmlThroughLink };
    const struct {
        const char* what;
        Act act;
    } rows[] = {
        {"the OOBE folder made inside another user's Library", Act::WellKnownInOthersLibrary},
        {"the case probe with Application Support a link to a root-only folder", Act::CaseProbeThroughLink},
        {"an XML document in the home that is a link to a root-only one", Act::XmlThroughLink},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove_all(Home() + "/Library");
        std::filesystem::remove_all(RootOnly());
        MakeDirs(RootOnly() + "/Orvex/OOBE");
        ::chmod(RootOnly().c_str(), 0700);
        WriteFile(Secret(), "<application><version>9.9</version></application>\n");
        const auto before = Entries(RootOnly() + "/Orvex/OOBE");
        // Every entry made in root's folder is seen, even one removed again.
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, (RootOnly() + "/Orvex/OOBE").c_str(), IN_CREATE), 0);
        bool ok = false;
        switch (row.act) {
            case Act::WellKnownInOthersLibrary: {
                MakeDirs(Home() + "/Library");
                Own(Home() + "/Library", kOther, 0755);
                std::string out;
                ok = OOBEUtils::EnsureWellKnownFolder(27, out, true);
                EXPECT_EQ(Entries(Home() + "/Library"), std::vector<std::string>{}) << "made in another's Library";
                break;
            }
            case Act::CaseProbeThroughLink: {
                MakeUserFolders(Home() + "/Library");
                ASSERT_EQ(::symlink(RootOnly().c_str(), (Home() + "/Library/Application Support").c_str()), 0);
                bool caseSensitive = false;
                ok = OOBEUtils::IsVolumeCaseSensitive(Home() + "/Library/Application Support/Orvex/OOBE",
                                                      caseSensitive);
                break;
            }
            case Act::XmlThroughLink: {
                MakeUserFolders(Home() + "/Library");
                ASSERT_EQ(::symlink(Secret().c_str(), (Home() + "/Library/ApplicationInfo.xml").c_str()), 0);
                XmlDocument doc;
                ok = doc.LoadFile(Home() + "/Library/ApplicationInfo.xml");
                break;
            }
        }
        EXPECT_FALSE(ok) << "done with root's reach";
        char events[4096];
        EXPECT_LT(::read(watch, events, sizeof events), 0) << "an entry was made in root's folder";
        ::close(watch);
        EXPECT_EQ(Entries(RootOnly() + "/Orvex/OOBE"), before);
    }
}

namespace {

// Every entry at path and below it (through path itself when it is a link to a folder, through no
// other link): its name, owner, mode and size.
std::vector<std::string> Tree(const std::string& path) {
    std::vector<std::string> entries;
    const auto describe = [&](const std::string& at) {
        const struct stat st = LStat(at);
        entries.push_back(at + " uid " + std::to_string(st.st_uid) + " mode " + std::to_string(st.st_mode) +
                          " size " + std::to_string(st.st_size));
    };
    describe(path);
    if (std::filesystem::is_directory(path))
        for (const auto& e : std::filesystem::recursive_directory_iterator(path))
            describe(e.path().string());
    std::sort(entries.begin(), entries.end());
    return entries;
}

const std::string kOldLog = "root's old log\n";

}  // namespace

// Whatever the loggers do not use on the way to a log or at its name in the person's home is left as
// it is and said: a folder of root's at a log folder's name or on the way to it (Library, Logs), open
// or closed, holding root's files or another user's entry, another user's folder there, Logs as the
// person's link to a folder of hers, a log of root's (an earlier root run's) at the log's name. Each
// logger, the installer as root and as the person, leaves it with its owner, mode and everything in
// it, writes no log there nor through it, and says so in one line on standard error naming it. The
// person's own folders are used as always.
TEST_F(HomeFilesAsRoot, WhatALoggerLeavesInTheHomeStaysAsItIsAndIsSaid) {
    REQUIRE_ROOT();
    enum class Inside { RootsFiles, RootsOldLog, OthersEntry };
    enum class Kind {
        RootsFolder,      // a folder of root's with its mode
        OthersFolder,     // a folder of another user's with its mode
        LinkToOwnFolder,  // a link of the person's to her own folder MyLogs, which holds the road's folders
        RootsLog,         // root's regular file with its mode at the road's log name (path unused)
    };
    struct Entry {
        const char* path;  // below the home
        Kind kind;
        mode_t mode;
    };
    const std::vector<Road> all{Road::SignIn, Road::Installer, Road::InstallerAsPerson, Road::Engine};
    const std::vector<Road> suite{Road::Installer, Road::InstallerAsPerson, Road::Engine};
    struct Row {
        const char* name;
        std::vector<Road> roads;
        std::vector<Entry> entries;  // outermost first; none: the control
        Inside inside;               // what the innermost folder holds besides its owner's 0600 secret.key
    };
    const Row rows[] = {
        {"root's Library 0755", all, {{"Library", Kind::RootsFolder, 0755}}, Inside::RootsFiles},
        {"root's Library closed, 0700", all, {{"Library", Kind::RootsFolder, 0700}}, Inside::RootsFiles},
        {"root's Logs 0755", all, {{"Library/Logs", Kind::RootsFolder, 0755}}, Inside::RootsFiles},
        {"root's Logs closed, 0700", all, {{"Library/Logs", Kind::RootsFolder, 0700}}, Inside::RootsFiles},
        {"another user's Logs 0755", all, {{"Library/Logs", Kind::OthersFolder, 0755}}, Inside::RootsFiles},
        {"Logs the person's link to her own folder",
         all,
         {{"Library/Logs", Kind::LinkToOwnFolder, 0}},
         Inside::RootsFiles},
        {"root's Lumaris 0755 holding a 0700 keys folder",
         suite,
         {{"Library/Logs/Lumaris", Kind::RootsFolder, 0755}},
         Inside::RootsFiles},
        {"root's OQW 0755",
         suite,
         {{"Library/Logs/Lumaris/OQW", Kind::RootsFolder, 0755}},
         Inside::RootsFiles},
        {"root's OrvexDownload 0755 holding root's old DLM.log",
         {Road::Engine},
         {{"Library/Logs/Lumaris/OQW/OrvexDownload", Kind::RootsFolder, 0755}},
         Inside::RootsOldLog},
        {"root's ZOL 0755",
         {Road::SignIn},
         {{"Library/Logs/ZOL", Kind::RootsFolder, 0755}},
         Inside::RootsFiles},
        {"root's Lumaris closed, 0700",
         suite,
         {{"Library/Logs/Lumaris", Kind::RootsFolder, 0700}},
         Inside::RootsFiles},
        {"root's OQW closed, 0711",
         suite,
         {{"Library/Logs/Lumaris/OQW", Kind::RootsFolder, 0711}},
         Inside::RootsFiles},
        {"root's ZOL closed, 0700",
         {Road::SignIn},
         {{"Library/Logs/ZOL", Kind::RootsFolder, 0700}},
         Inside::RootsFiles},
        {"root's Lumaris and OQW 0755, OQW holding another user's entry",
         suite,
         {{"Library/Logs/Lumaris", Kind::RootsFolder, 0755},
          {"Library/Logs/Lumaris/OQW", Kind::RootsFolder, 0755}},
         Inside::OthersEntry},
        {"root's ZOL 0755 holding another user's entry",
         {Road::SignIn},
         {{"Library/Logs/ZOL", Kind::RootsFolder, 0755}},
         Inside::OthersEntry},
        {"root's 0600 log at the log's name in the person's folder",
         all,
         {{nullptr, Kind::RootsLog, 0600}},
         Inside::RootsFiles},
        {"root's 0644 log at the log's name in the person's folder",
         all,
         {{nullptr, Kind::RootsLog, 0644}},
         Inside::RootsFiles},
        {"the person's own folders (control)", all, {}, Inside::RootsFiles},
    };
    const std::string myLogs = Home() + "/MyLogs";
    for (const Row& row : rows) {
        for (Road road : row.roads) {
            SCOPED_TRACE(std::string(row.name) + ": " + Name(road));
            std::filesystem::remove_all(Home() + "/Library");
            std::filesystem::remove_all(myLogs);
            MakeUserFolders(Logs());
            const auto pathOf = [&](const Entry& entry) {
                return entry.kind == Kind::RootsLog ? Log(road) : Home() + "/" + entry.path;
            };
            std::string inner;  // the innermost folder of root's or another user's
            uid_t innerOwner = 0;
            for (const Entry& entry : row.entries) {
                const std::string at = pathOf(entry);
                switch (entry.kind) {
                    case Kind::RootsFolder:
                    case Kind::OthersFolder:
                        MakeUserFolders(at);
                        inner = at;
                        innerOwner = entry.kind == Kind::RootsFolder ? 0 : kOther;
                        Own(at, innerOwner, 0755);
                        break;
                    case Kind::LinkToOwnFolder:
                        // Her own folder holds the road's folders: a logger that followed the link would log
                        // there.
                        std::filesystem::remove_all(at);
                        MakeUserFolders(myLogs + Folder(road).substr(Logs().size()));
                        ASSERT_EQ(::symlink(myLogs.c_str(), at.c_str()), 0);
                        Own(at, kUser, 0);
                        break;
                    case Kind::RootsLog:
                        MakeUserFolders(Folder(road));
                        WriteFile(at, kOldLog);
                        Own(at, 0, entry.mode);
                        break;
                }
            }
            if (!inner.empty()) {
                WriteFile(inner + "/secret.key", kSecret);
                Own(inner + "/secret.key", innerOwner, 0600);
                if (row.inside == Inside::RootsFiles) {
                    MakeDirs(inner + "/keys");
                    Own(inner + "/keys", 0, 0700);
                } else if (row.inside == Inside::RootsOldLog) {
                    WriteFile(inner + "/" + LogName(road), kOldLog);
                    Own(inner + "/" + LogName(road), 0, 0600);
                } else {
                    MakeDirs(inner + "/notes");
                    Own(inner + "/notes", kOther, 0755);
                }
            }
            // Folder modes last, innermost first, so that the closed ones could still be filled.
            for (auto entry = row.entries.rbegin(); entry != row.entries.rend(); ++entry)
                if (entry->kind == Kind::RootsFolder || entry->kind == Kind::OthersFolder)
                    Own(pathOf(*entry), entry->kind == Kind::RootsFolder ? 0 : kOther, entry->mode);
            const bool control = row.entries.empty();
            const std::string left = control ? "" : pathOf(row.entries.front());
            const std::vector<std::string> before = control ? std::vector<std::string>{} : Tree(left);

            std::string err;
            EXPECT_EQ(OpenLog(road, &err), control ? 1 : 0) << "the log was taken";

            if (!control) EXPECT_EQ(Tree(left), before) << "what was left, or what is in it, changed";
            // No log of this run anywhere in the home but the person's own folder (none through a
            // link either), and nothing of root's copied.
            const std::string ownLog = Log(road);
            for (const auto& e : std::filesystem::recursive_directory_iterator(Home())) {
                if (!e.is_regular_file() || e.is_symlink()) continue;
                const std::string path = e.path().string();
                const std::string text = ReadFile(path);
                if (e.path().filename() == LogName(road)) {
                    if (control) {
                        EXPECT_EQ(path, ownLog);
                        EXPECT_EQ(LStat(ownLog).st_uid, kUser);
                    } else {
                        EXPECT_EQ(text, kOldLog) << "a log was written in " << path;
                    }
                } else if (text == kOldLog || text == kSecret) {
                    EXPECT_EQ(path.rfind(left + "/", 0), 0u) << "root's file was copied to " << path;
                }
            }
            if (control) {
                EXPECT_TRUE(std::filesystem::exists(ownLog));
                EXPECT_EQ(LeftLines(err), std::vector<std::string>{}) << err;
            } else {
                ExpectSaidOnce(err, left);
            }
        }
    }
}

// A program in a folder of root's that the person may pass through but not list (the run script's run
// folder) is started for her from the descriptor the walk opened: the walk asks of each folder only
// what exec would, to be passed through. Where she may not pass, nothing starts and open-app says
// whose folder stopped it and fails.
TEST_F(HomeFilesAsRoot, OpenAppStartsAProgramInAFolderThePersonMayOnlyPass) {
    REQUIRE_ROOT();
    // Every user may list the test's own folder, as /tmp.
    ASSERT_EQ(::chmod(profile_.Dir().c_str(), 0755), 0);
    const std::string run = profile_.Dir() + "/run";
    const struct {
        const char* what;
        mode_t mode;
        gid_t group;
        bool started;
    } rows[] = {
        {"0755", 0755, 0, true},
        {"0711", 0711, 0, true},
        {"0710 with her group", 0710, kUser, true},
        {"0700", 0700, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove_all(run);
        const std::string macos = run + "/Sample.app/Contents/MacOS";
        MakeDirs(macos);
        const std::string opened = run + "/opened";
        WriteFile(opened, "");
        Own(opened, kUser, 0644);
        WriteFile(macos + "/Sample", "#!/bin/sh\necho opened >> '" + opened + "'\n");
        ASSERT_EQ(::chmod((macos + "/Sample").c_str(), 0755), 0);
        ASSERT_EQ(::chown(run.c_str(), 0, row.group), 0);
        ASSERT_EQ(::chmod(run.c_str(), row.mode), 0);
        const auto result = lumaris::testing::RunProcess({LUMARIS_INSTALLER_SIGNIN, "open-app", run + "/Sample.app"});
        if (row.started) {
            EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
            EXPECT_EQ(result.out, "asked to open\n");
            // Started without waiting: its record comes soon after.
            if (result.exitCode == 0)
                lumaris::testing::WaitUntil([&] { return !ReadFile(opened).empty(); }, "the program's record");
        } else {
            EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
            EXPECT_EQ(result.out, "not opened\n");
            EXPECT_NE(result.err.find("Not opening " + run + "/Sample.app: " + run + " (root's, 0700) cannot be "
                                      "passed through by uid " + std::to_string(kUser) + "\n"),
                      std::string::npos)
                << result.err;
            EXPECT_EQ(ReadFile(opened), "");
        }
    }
}

// A URL opener the walks refuse (in a folder every user may write) is not started: open-default
// says "not opened" and then why, on standard error.
TEST_F(HomeFilesAsRoot, OpenDefaultSaysWhyItsOpenerWasRefused) {
    REQUIRE_ROOT();
    ASSERT_EQ(::chmod(profile_.Dir().c_str(), 0755), 0);
    const std::string shared = profile_.Dir() + "/shared";
    MakeDirs(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    const std::string opened = shared + "/opened";
    WriteFile(shared + "/opener", "#!/bin/sh\necho opened > '" + opened + "'\n");
    ASSERT_EQ(::chmod((shared + "/opener").c_str(), 0755), 0);
    Json::Value tools(Json::objectValue);
    tools["tools"]["xdg-open"] = shared + "/opener";
    profile_.Update(tools);
    const auto result =
        lumaris::testing::RunProcess({LUMARIS_INSTALLER_SIGNIN, "open-default", "https://127.0.0.1:9/x"});
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_EQ(result.out, "not opened\n");
    EXPECT_NE(result.err.find("installer_signin: Could not start " + shared + "/opener: " + shared +
                              ": a folder of root's that every user (mode 0777, not sticky) may change"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(std::filesystem::exists(opened));
}

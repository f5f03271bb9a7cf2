// What root's three loggers (the sign-in library's, the installer's and the download engine's) and the
// bundle property-list reader take from a console user's home that the user or a second user
// prepared: never another user's file, a hard link, a link or a FIFO at a log's name, never a folder
// exchanged for another user's while it is made, never a plist through a link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "download/engine/EngineLogFolder.h"
#include "foundation/LogTargetDefault.h"
#include "foundation/Logger.h"
#include "foundation/ProcessUtils.h"
#include "platform/homefiles/HomeFiles.h"
#include "signin/platform/LogTargetDefault.h"
#include "testing/support/ChildWait.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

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

enum class Road { SignIn, Installer, Engine };

const char* Name(Road road) {
    switch (road) {
        case Road::SignIn: return "the sign-in library's log";
        case Road::Installer: return "the installer's YVM.log";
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
            case Road::Installer: return Logs() + "/Lumaris/OQW";
            case Road::Engine: return Logs() + "/Lumaris/OQW/OrvexDownload";
        }
        return {};
    }
    static const char* LogName(Road road) {
        switch (road) {
            case Road::SignIn: return "ZOLClient_SecA1.0.log";
            case Road::Installer: return "YVM.log";
            case Road::Engine: return "DLM.log";
        }
        return "";
    }

    // The user's folders from the home down to folder, 0755 and the user's.
    void MakeUserFolders(const std::string& folder) {
        MakeDirs(folder);
        for (std::string path = folder; path.size() > Home().size(); path = path.substr(0, path.rfind('/')))
            Own(path, kUser, 0755);
    }

    // Opens the road's log as root does, in a child bounded in time: 1 when the log was taken, 0 when
    // refused.
    int OpenLog(Road road) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            bool taken = false;
            if (road == Road::SignIn) {
                orvex::zol::internal::LogTargetDefault target("ZOL");
                taken = target.Open(LogName(road), Folder(road).c_str()) && target.Open();
            } else if (road == Road::Installer) {
                oobe::LogTargetDefault target("YVM");
                taken = target.Open(LogName(road), nullptr) && target.Initialize();
            } else {
                std::string folder;
                taken = gde::prepareEngineLogFolder(Home(), gde::LogFolderOwner{kUser, kUser}, folder);
            }
            ::_exit(taken ? 1 : 0);
        }
        int status = 0;
        EXPECT_TRUE(lumaris::testing::WaitForExitQuietly(pid, &status)) << Name(road) << " never ended";
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
// the process's user: the logger refuses anything else and copies, empties and fills nothing of it.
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
    for (Road road : {Road::SignIn, Road::Installer, Road::Engine}) {
        for (const auto& row : plants) {
            SCOPED_TRACE(std::string(Name(road)) + ": " + row.what);
            std::filesystem::remove_all(Home() + "/Library");
            MakeUserFolders(Folder(road));
            WriteFile(Secret(), kSecret);
            const std::string log = Folder(road) + "/" + LogName(road);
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
            const bool madeAfresh = road == Road::Installer && row.plant == Plant::Link;
            EXPECT_EQ(OpenLog(road), madeAfresh ? 1 : 0) << "the log was taken";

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
            } else {
                EXPECT_EQ(plantAfter.st_ino, plantBefore.st_ino) << "the planted entry was replaced";
                EXPECT_EQ(plantAfter.st_mode, plantBefore.st_mode);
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
        const std::string name = row.made;
        lumaris::platform::homefiles::testhooks::SetAfterFolderMade([name](int dirFd, const std::string& made) {
            if (made == name) (void)::renameat2(dirFd, "others", dirFd, made.c_str(), RENAME_EXCHANGE);
        });

        EXPECT_EQ(OpenLog(row.road), 0) << "the exchanged folder was taken";

        lumaris::platform::homefiles::testhooks::SetAfterFolderMade({});
        const struct stat st = LStat(made);
        EXPECT_EQ(st.st_uid, kOther) << made;
        EXPECT_EQ(st.st_mode & 07777, 0777u) << made;
        EXPECT_TRUE(std::filesystem::is_empty(made)) << "root wrote into the other user's folder";
    }
}

namespace {

// Writes every line the reader reports to a file.
class LineFile : public oobe::Logger {
public:
    explicit LineFile(const std::string& path) : oobe::Logger("HomeFilesAsRoot"), out_(path) {}
    void VLog(int32_t, const char*, const char*, const char* format, va_list args) override
        __attribute__((format(printf, 5, 0))) {
        char text[4096];
        std::vsnprintf(text, sizeof text, format, args);
        out_ << text << '\n' << std::flush;
    }

private:
    std::ofstream out_;
};

}  // namespace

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
        const pid_t pid = ::fork();
        if (pid == 0) {
            LineFile logger(lines);
            ProcessUtils::OpenApplication(bundle, {}, &logger);
            ::_exit(0);
        }
        int status = 0;
        EXPECT_TRUE(lumaris::testing::WaitForExitQuietly(pid, &status)) << "OpenApplication never ended";
        if (row.plant == Plant::ContentsLink)
            ASSERT_EQ(::rename((RootOnly() + "/Info.plist").c_str(), Secret().c_str()), 0);
        const std::string text = ReadFile(lines);
        EXPECT_NE(text.find("Launching App using command -  " + bundle + "/Contents/MacOS/X "), std::string::npos)
            << text;
        for (const char* value : {"RootOnlyValue", "OthersValue", "HugeValue"})
            EXPECT_EQ(text.find(value), std::string::npos) << value << " was read: " << text;
    }
}

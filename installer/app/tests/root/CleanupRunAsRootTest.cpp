// The cleanup run as root, started the way the installer starts it after a run from a disk image, in
// a console user's home that the user prepares: it removes the image this installer came from and
// the folder of its own copy, and nothing that a link, a file put in the image's place or a missing
// record would lead it to.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/ChildWait.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"
#include "testing/support/ToolPaths.h"
#include "testing/support/Wait.h"

namespace fs = std::filesystem;
using lumaris::testing::ProfileScope;
using lumaris::testing::ReadFile;
using lumaris::testing::RunProcess;
using lumaris::testing::WriteFile;

namespace {

constexpr uid_t kUser = 1000;  // the profile's console user
constexpr const char* kBundleName = "Lumaris Installer.app";

Json::Value BaseProfile() {
    Json::Value extra;
    extra["tools"]["hdiutil"] = lumaris::testing::HdiutilTool();
    return extra;
}

std::string IdOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void Own(const std::string& path) {
    ASSERT_EQ(::lchown(path.c_str(), kUser, kUser), 0) << path;
}

// A process that runs until the test ends it: the installer run the cleanup run waits for.
class StandInParent {
public:
    StandInParent() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[1]);
            char c;
            (void)!::read(fds[0], &c, 1);
            ::_exit(0);
        }
        ::close(fds[0]);
        end_ = fds[1];
    }
    ~StandInParent() { End(); }
    pid_t Pid() const { return pid_; }
    // Ends and reaps it: a zombie would still count as running.
    void End() {
        if (end_ < 0) return;
        ::close(end_);
        end_ = -1;
        if (pid_ > 0 && !lumaris::testing::WaitForExitQuietly(pid_, nullptr))
            ADD_FAILURE() << "the stand-in parent did not end";
    }

private:
    pid_t pid_ = -1;
    int end_ = -1;
};

class CleanupRunAsRoot : public ::testing::Test {
protected:
    CleanupRunAsRoot() : profile_(BaseProfile()) {}

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the cleanup run as root in a user's home";
        fs::create_directories(Downloads());
        for (const std::string& folder : {Home(), Downloads()})
            Own(folder);
        fs::create_directories(Sentinel());
        ::chmod(Sentinel().c_str(), 0700);
        WriteFile(Sentinel() + "/secret", "root's");
    }

    std::string Home() const { return profile_.Home(); }
    std::string Downloads() const { return Home() + "/Downloads"; }
    std::string Image() const { return Downloads() + "/Lumaris.dmg"; }
    std::string Sentinel() const { return profile_.Dir() + "/root-only"; }
    std::string Log() const { return ReadFile(Home() + "/Library/Logs/Lumaris/OQW/YVM.log"); }

    // A copy of the bundle in folder/<guid>, as the installer makes it; returns its executable.
    std::string CopyBundle(const std::string& folder) const {
        const std::string bundle = folder + "/" + kBundleName;
        fs::create_directories(folder);
        fs::copy(LUMARIS_INSTALL_BUNDLE, bundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return bundle + "/Contents/MacOS/Install";
    }

    lumaris::testing::ProcessResult Run(const std::string& exe, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {exe};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv, {{"ASAN_OPTIONS", "detect_leaks=0"}});
    }

    ProfileScope profile_;
};

}  // namespace

TEST_F(CleanupRunAsRoot, RemovesOnlyTheRecordedImageAndItsOwnFolder) {
    struct Row {
        const char* name;
        // Prepares the home and returns the run's arguments after --parentPID and --volumeName.
        std::function<std::vector<std::string>()> prepare;
        // What the user does while the run waits for its parent (copy: the folder of the run's copy).
        std::function<void(const std::string& copy)> meanwhile;
        std::function<void()> check;  // root's files are untouched
    };
    const std::string secret = Sentinel() + "/secret";
    const Row rows[] = {
        {"~/Downloads swapped for a link to a root-only folder holding a file of the image's name",
         [&] {
             WriteFile(Image(), "image");
             Own(Image());
             const std::string id = IdOf(Image());
             fs::rename(Downloads(), Downloads() + ".real");
             EXPECT_EQ(::symlink(Sentinel().c_str(), Downloads().c_str()), 0);
             WriteFile(Sentinel() + "/Lumaris.dmg", "root's");
             return std::vector<std::string>{"--deleteDmgPath=" + Image(), "--deleteDmgId=" + id};
         },
         nullptr,
         [&] {
             EXPECT_EQ(ReadFile(Sentinel() + "/Lumaris.dmg"), "root's");
             EXPECT_TRUE(Exists(Downloads() + ".real/Lumaris.dmg"));
         }},
        {"the image replaced by a hard link to a root-only file after the start",
         [&] {
             WriteFile(Image(), "image");
             Own(Image());
             const std::string id = IdOf(Image());
             fs::remove(Image());
             EXPECT_EQ(::link(secret.c_str(), Image().c_str()), 0);
             return std::vector<std::string>{"--deleteDmgPath=" + Image(), "--deleteDmgId=" + id};
         },
         nullptr,
         [&] {
             struct stat st {};
             ASSERT_EQ(::stat(secret.c_str(), &st), 0);
             EXPECT_EQ(st.st_nlink, 2u);
             EXPECT_TRUE(Exists(Image()));
         }},
        {"no record of the image, the path naming a root-only file",
         [&] { return std::vector<std::string>{"--deleteDmgPath=" + secret}; },
         nullptr,
         [&] { EXPECT_EQ(ReadFile(secret), "root's"); }},
        {"the folder of the run's copy swapped for a link to a root-only folder while the run waits",
         [&] {
             WriteFile(Sentinel() + "/copy/keep", "root's");
             return std::vector<std::string>{};
         },
         [&](const std::string& copy) {
             // The user's folder above the copy: everything in it goes, and a link takes its place.
             const std::string users = fs::path(copy).parent_path().string();
             fs::remove_all(users);
             EXPECT_EQ(::symlink(Sentinel().c_str(), users.c_str()), 0);
         },
         [&] { EXPECT_EQ(ReadFile(Sentinel() + "/copy/keep"), "root's"); }},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The copy lies in a folder of the user's when the row acts on it, else in root's temporary folder.
        const std::string users = profile_.Dir() + "/user-" + std::to_string(index);
        fs::create_directories(users);
        Own(users);
        const std::string copy = (row.meanwhile ? users + "/dl" : profile_.Root() + "/tmp/r" + std::to_string(index)) + "/copy";
        ++index;
        const std::string exe = CopyBundle(copy);
        if (row.meanwhile) {
            Own(users + "/dl");
            for (const auto& entry : fs::recursive_directory_iterator(users + "/dl")) ::lchown(entry.path().c_str(), kUser, kUser);
        }
        std::vector<std::string> args = row.prepare();
        StandInParent parent;
        args.insert(args.begin(), {"--parentPID=" + std::to_string(row.meanwhile ? parent.Pid() : -1),
                                   "--volumeName=/Volumes/X"});
        lumaris::testing::ProcessResult result;
        std::thread run([&] { result = Run(exe, args); });
        if (row.meanwhile) {
            // Once the run has taken its package layout, before its parent ends.
            EXPECT_TRUE(lumaris::testing::WaitUntilQuietly(
                [&] { return Log().find("Application pre initialized successfully.") != std::string::npos; }));
            row.meanwhile(copy);
        }
        parent.End();
        run.join();
        EXPECT_EQ(result.exitCode, 0) << result.err;
        row.check();

        // Back to a plain home for the next row.
        if (fs::is_symlink(Downloads())) {
            fs::remove(Downloads());
            fs::rename(Downloads() + ".real", Downloads());
        }
        fs::remove_all(Downloads());
        fs::create_directories(Downloads());
        Own(Downloads());
        for (const auto& entry : fs::directory_iterator(Sentinel()))
            if (entry.path().filename() != "secret") fs::remove_all(entry.path());
        fs::remove(Home() + "/Library/Logs/Lumaris/OQW/YVM.log");
    }

    // The image this installer came from, with its record, goes; so does the folder of the copy.
    WriteFile(Image(), "image");
    Own(Image());
    const std::string copy = profile_.Root() + "/tmp/own/copy";
    const std::string exe = CopyBundle(copy);
    auto result = Run(exe, {"--parentPID=-1", "--volumeName=/Volumes/X", "--deleteDmgPath=" + Image(),
                            "--deleteDmgId=" + IdOf(Image())});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_FALSE(Exists(Image()));
    EXPECT_FALSE(Exists(copy));
    EXPECT_NE(Log().find("Successfully deleted installer dmg file"), std::string::npos);
}

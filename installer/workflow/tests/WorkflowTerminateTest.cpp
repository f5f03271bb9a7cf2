// The terminate sequence and the self-cleanup copy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "installer/app/ContextServices.h"
#include "installer/workflow/InstallerLocks.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "installer/workflow/tests/WorkflowHarness.h"
#include "testing/support/TempDir.h"

namespace fs = std::filesystem;
using lumaris::testing::ReadFile;
using lumaris::testing::WriteFile;

namespace {

class Terminate : public WorkflowTest {
protected:
    std::string TempRoot() const { return profile_.Root() + "/tmp"; }

    std::vector<std::string> TempEntries() const {
        std::vector<std::string> entries;
        if (!fs::exists(TempRoot())) return entries;
        // The other-installer channel's FIFOs, made by the listening copy, are not entries here.
        for (const auto& e : fs::directory_iterator(TempRoot()))
            if (!e.is_fifo()) entries.push_back(e.path().string());
        return entries;
    }

    // A bundle whose executable records its arguments.
    std::string MakeBundle() {
        const std::string bundle = profile_.Dir() + "/mnt/Lumaris Installer.app";
        fs::create_directories(bundle + "/Contents/MacOS");
        fs::create_directories(bundle + "/Contents/Resources");
        fs::copy_file(LUMARIS_ARGV_RECORDER, bundle + "/Contents/MacOS/Install");
        ::chmod((bundle + "/Contents/MacOS/Install").c_str(), 0750);
        WriteFile(bundle + "/Contents/Resources/config.xml", "<config/>");
        ::chmod((bundle + "/Contents/Resources/config.xml").c_str(), 0640);
        fs::create_symlink("config.xml", bundle + "/Contents/Resources/current.xml");
        fs::create_directory_symlink("Contents/Resources", bundle + "/Resources");
        return bundle;
    }

    std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
};

TEST_F(Terminate, SequenceStopsReleasesLocksAndEndsTheApplication) {
    wf().setState(ACQUIRE_LOCKS);
    wf().processCurrentState();
    ASSERT_TRUE(wf().locks().holdsBootstrapperLock());
    wf().setState(TERMINATE_PXB);
    wf().processCurrentState();
    EXPECT_TRUE(ctx_->stopRequested.load());
    EXPECT_FALSE(wf().locks().holdsBootstrapperLock());
    EXPECT_FALSE(wf().locks().holdsPxbLock());
    EXPECT_EQ(wf().locks().status(), kLockStatusReleased);
    EXPECT_TRUE(view_->terminated());
    const auto names = view_->sentNames();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "setActivationPolicyProhibited");
    EXPECT_EQ(names.back(), "hideWindow");
    EXPECT_EQ(ctx_->surveyManager->state(), 4u);  // the survey was finished
    EXPECT_EQ(states_->launchAgentLoads.load(), 0);
    EXPECT_TRUE(TempEntries().empty());  // no cleanup copy without loaded apps
    ASSERT_FALSE(sleeps().empty());
    EXPECT_EQ(sleeps().back(), std::chrono::milliseconds(0));  // the configured pause
}

TEST_F(Terminate, FatalErrorStateRunsTheSameSequence) {
    wf().setState(FATAL_ERROR_STATE);
    wf().processCurrentState();
    EXPECT_TRUE(ctx_->stopRequested.load());
    EXPECT_TRUE(view_->terminated());
}

TEST_F(Terminate, LogCollectionPostponesTheSequence) {
    wf().setLogCollectionActive(true);
    wf().setState(TERMINATE_PXB);
    for (int i = 0; i < 3; ++i)
        wf().processCurrentState();
    EXPECT_FALSE(ctx_->stopRequested.load());
    EXPECT_FALSE(view_->terminated());
    view_->onMessageFromView("postLCTWorkflowQuit", "");
    wf().processCurrentState();
    EXPECT_TRUE(ctx_->stopRequested.load());
    EXPECT_TRUE(view_->terminated());
}

TEST_F(Terminate, SilentAndKzuRunsKeepTheActivationPolicyAndSendNoSurvey) {
    ctx_->isSilent = true;
    wf().setState(TERMINATE_PXB);
    wf().processCurrentState();
    EXPECT_EQ(view_->count("setActivationPolicyProhibited"), 0);
    EXPECT_EQ(ctx_->surveyManager->state(), 0u);
    EXPECT_TRUE(view_->terminated());
}

TEST_F(Terminate, KzuRunKeepsTheActivationPolicy) {
    ctx_->isSilentUpdate = true;
    wf().setState(TERMINATE_PXB);
    wf().processCurrentState();
    EXPECT_EQ(view_->count("setActivationPolicyProhibited"), 0);
}

TEST_F(Terminate, CleanupArguments) {
    ModuleLogCapture log;
    std::vector<std::string> args;
    EXPECT_FALSE(wf().buildCleanupArguments(args));
    EXPECT_TRUE(args.empty());
    EXPECT_TRUE(log.Has(30, "Could not get mount path for unmounting\n"));

    const std::string pid = std::to_string(::getpid());
    struct Case {
        uint32_t installKind;
        const char* dmg;
        const char* dmgId;  // the image's device and inode as recorded at the start
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {kInstallKindNone,
         "/dl/Lumaris.dmg",
         "",
         {"--volumeName=/Volumes/Lumaris", "--parentPID=" + pid, "--deleteDmgPath=/dl/Lumaris.dmg"}},
        {kInstallKindNone,
         "/dl/Lumaris.dmg",
         "2049:131",
         {"--volumeName=/Volumes/Lumaris", "--parentPID=" + pid, "--deleteDmgPath=/dl/Lumaris.dmg",
          "--deleteDmgId=2049:131"}},
        {kInstallKindNone, "", "", {"--volumeName=/Volumes/Lumaris", "--parentPID=" + pid}},
        {kInstallKindESD, "/dl/Lumaris.dmg", "2049:131", {"--volumeName=/Volumes/Lumaris", "--parentPID=" + pid}},
        {kInstallKindOEMESD, "/dl/Lumaris.dmg", "", {"--volumeName=/Volumes/Lumaris", "--parentPID=" + pid}},
    };
    ctx_->volumePath = "/Volumes/Lumaris";
    for (const auto& c : cases) {
        ctx_->installKind = c.installKind;
        ctx_->installerDmgPath = c.dmg;
        ctx_->installerDmgId = c.dmgId;
        args.clear();
        EXPECT_TRUE(wf().buildCleanupArguments(args));
        EXPECT_EQ(args, c.expected) << c.installKind << " " << c.dmg;
    }
    EXPECT_TRUE(log.Has(20, "self pid " + pid));
    EXPECT_TRUE(log.Has(20, "mounted path /Volumes/Lumaris\n"));
}

TEST_F(Terminate, LoadedAppsStartTheCleanupCopyWithItsArguments) {
    const std::string bundle = MakeBundle();
    CleanupCopyEnvironment env;
    env.selfPath = [bundle](std::string& out) {
        out = bundle;
        return true;
    };
    wf().setCleanupCopyEnvironment(env);  // the real launcher
    ctx_->volumePath = profile_.Dir() + "/mnt";
    ctx_->installerDmgPath = profile_.Dir() + "/Lumaris.dmg";
    ctx_->installKind = kInstallKindNone;
    wf().setAppsLoaded(true);
    wf().setState(TERMINATE_PXB);
    wf().processCurrentState();
    EXPECT_EQ(states_->launchAgentLoads.load(), 1);
    EXPECT_TRUE(view_->terminated());

    const auto entries = TempEntries();
    ASSERT_EQ(entries.size(), 1u);
    const std::string copy = entries[0] + "/Lumaris Installer.app";
    const std::string argsFile = copy + "/Contents/MacOS/Install.args";
    ASSERT_TRUE(waitFor([&] { return fs::exists(argsFile); })) << argsFile;
    const std::vector<std::string> expected = {"--volumeName=" + profile_.Dir() + "/mnt",
                                               "--parentPID=" + std::to_string(::getpid()),
                                               "--deleteDmgPath=" + profile_.Dir() + "/Lumaris.dmg"};
    EXPECT_EQ(Lines(ReadFile(argsFile)), expected);

    // A real copy: modes and links are kept.
    struct stat st {};
    ASSERT_EQ(::stat((copy + "/Contents/MacOS/Install").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(::stat((copy + "/Contents/Resources/config.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(fs::is_symlink(copy + "/Contents/Resources/current.xml"));
    EXPECT_EQ(fs::read_symlink(copy + "/Contents/Resources/current.xml"), "config.xml");
    EXPECT_TRUE(fs::is_symlink(copy + "/Resources"));
    EXPECT_EQ(ReadFile(copy + "/Contents/Resources/current.xml"), "<config/>");
}

TEST_F(Terminate, CleanupCopyIsSkippedWithoutMountPathOrBundle) {
    ModuleLogCapture log;
    int launches = 0;
    CleanupCopyEnvironment env;
    env.selfPath = [this](std::string& out) {
        out = profile_.Dir() + "/not-a-bundle";
        return true;
    };
    env.launch = [&](const std::string&, const std::vector<std::string>&) {
        ++launches;
        return true;
    };
    wf().setCleanupCopyEnvironment(env);

    wf().launchTempCopyForCleanup();  // no mount path
    EXPECT_TRUE(TempEntries().empty());

    ctx_->volumePath = "/Volumes/X";
    wf().launchTempCopyForCleanup();  // nothing to copy
    EXPECT_EQ(launches, 0);
    bool reported = false;
    for (const auto& line : log.All())
        if (line.level == 50 && line.message.rfind("Error while copying app at temp location ", 0) == 0)
            reported = true;
    EXPECT_TRUE(reported);
}

// Root runs the copy: a bundle that another user can change gives its resources, never its program.
TEST_F(Terminate, AsRootTheCopyNeverRunsAProgramOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the bundle belongs to another user";
    constexpr uid_t kUser = 2001;
    const std::string bundle = MakeBundle();
    const std::string theirs = profile_.Dir() + "/theirs";  // a folder every user can write
    fs::create_directories(theirs);
    ::chmod(theirs.c_str(), 0777);
    auto script = [&](const std::string& path) {
        WriteFile(path, "#!/bin/sh\n/usr/bin/id -u > '" + theirs + "/ran'\n");
        ::chmod(path.c_str(), 0755);
        ASSERT_EQ(::chown(path.c_str(), kUser, kUser), 0);
    };
    struct stat self {};
    ASSERT_EQ(::stat("/proc/self/exe", &self), 0);
    struct Row {
        const char* name;
        std::function<void()> prepare;
        bool copied;  // a copy to run is returned: it is this program
    };
    const Row rows[] = {
        {"the bundle's folder is writable by all, its program is theirs",
         [&] {
             ::chmod((profile_.Dir() + "/mnt").c_str(), 0777);
             script(bundle + "/Contents/MacOS/Install");
         },
         true},
        {"the bundle's MacOS is a link to their folder",
         [&] {
             ::chmod((profile_.Dir() + "/mnt").c_str(), 0755);
             fs::remove_all(bundle + "/Contents/MacOS");
             script(theirs + "/Install");
             fs::create_directory_symlink(theirs, bundle + "/Contents/MacOS");
         },
         false},
    };
    CleanupCopyEnvironment env;
    env.selfPath = [bundle](std::string& out) {
        out = bundle;
        return true;
    };
    wf().setCleanupCopyEnvironment(env);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.prepare();
        const std::string executable = wf().copyAppToTempLocation();
        EXPECT_EQ(!executable.empty(), row.copied) << executable;
        if (executable.empty()) continue;
        struct stat copy {};
        ASSERT_EQ(::lstat(executable.c_str(), &copy), 0);
        EXPECT_TRUE(S_ISREG(copy.st_mode));
        EXPECT_EQ(copy.st_uid, 0u);
        EXPECT_EQ(copy.st_size, self.st_size);
        char start[2] = {};
        std::ifstream(executable, std::ios::binary).read(start, 2);
        EXPECT_NE(std::string(start, 2), "#!");
    }
}

TEST_F(Terminate, CopyOfTheBundleGoesToAFreshTemporaryFolder) {
    const std::string bundle = MakeBundle();
    CleanupCopyEnvironment env;
    env.selfPath = [bundle](std::string& out) {
        out = bundle;
        return true;
    };
    wf().setCleanupCopyEnvironment(env);
    const std::string first = wf().copyAppToTempLocation();
    const std::string second = wf().copyAppToTempLocation();
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first, second);
    EXPECT_EQ(first.rfind(TempRoot() + "/", 0), 0u);
    EXPECT_EQ(
        first.substr(first.size() - std::string("/Lumaris Installer.app/Contents/MacOS/Install").size()),
        "/Lumaris Installer.app/Contents/MacOS/Install");
    EXPECT_TRUE(fs::exists(first));
}

}  // namespace

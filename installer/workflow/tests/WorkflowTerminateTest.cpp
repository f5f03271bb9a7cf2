// The terminate sequence and the self-cleanup copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "installer/app/ContextServices.h"
#include "installer/workflow/InstallerLocks.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "installer/workflow/tests/WorkflowHarness.h"
#include "testing/support/RunProcess.h"
#include "testing/support/TempDir.h"
#include "testing/support/Wait.h"

namespace fs = std::filesystem;
using lumaris::testing::ReadFile;
using lumaris::testing::WriteFile;

namespace {

// Drives the workflow manager through its terminate states and checks what they leave behind:
// released locks, messages sent to the view, and a temporary copy of the app bundle that does the
// cleanup. The fixture builds a bundle under the profile folder, points the manager at it through
// a replaced self path, and then looks in the temporary folder for the result. A copy is requested
// either by processing the terminate state with apps loaded or by calling the copy method
// directly. The bundle and the replaced environment must be in place before that. Four tests need
// root and skip without it.
class Terminate : public WorkflowTest {
protected:
    std::string TempRoot() const { return profile_.Root() + "/tmp"; }

    // Only direct children are listed, so one copy gives one entry whatever it holds. A missing
    // temporary root counts as empty, which lets a test without any copy use the same check.
    std::vector<std::string> TempEntries() const {
        std::vector<std::string> entries;
        if (!fs::exists(TempRoot())) return entries;
        // The other-installer channel's FIFOs, made by the listening copy, are not entries here.
        for (const auto& e : fs::directory_iterator(TempRoot()))
            if (!e.is_fifo()) entries.push_back(e.path().string());
        return entries;
    }

    // The copy is made from bundle, started by the real launcher.
    void CopyFrom(const std::string& bundle) {
        CleanupCopyEnvironment env;
        // The path is captured by value, so the callback does not depend on the caller's string
        // staying alive.
        env.selfPath = [bundle](std::string& out) {
            out = bundle;
            return true;
        };
        wf().setCleanupCopyEnvironment(env);
    }

    // A bundle whose executable records its arguments.
    std::string MakeBundle() {
        // The space in the name is useful: a launch that split its command line at blanks would
        // not find the program.
        const std::string bundle = profile_.Dir() + "/mnt/Lumaris Installer.app";
        fs::create_directories(bundle + "/Contents/MacOS");
        fs::create_directories(bundle + "/Contents/Resources");
        // Without options copy_file throws if the target exists, so a second call in one test
        // needs the mnt folder removed first.
        fs::copy_file(LUMARIS_ARGV_RECORDER, bundle + "/Contents/MacOS/Install");
        ::chmod((bundle + "/Contents/MacOS/Install").c_str(), 0750);
        // The 0640 given to this file and the 0750 of the program differ from the common 0644 and
        // 0755, so a copy made with default modes is told apart from one that keeps them.
        WriteFile(bundle + "/Contents/Resources/config.xml", "<config/>");
        ::chmod((bundle + "/Contents/Resources/config.xml").c_str(), 0640);
        // One link to a file and one to a folder: a copy that followed or recreated either would
        // show extra entries against kCleanupCopyEntries.
        fs::create_symlink("config.xml", bundle + "/Contents/Resources/current.xml");
        fs::create_directory_symlink("Contents/Resources", bundle + "/Resources");
        return bundle;
    }

    // Every entry below folder, links not followed: "<relative path> <d|f|l|o>".
    static std::vector<std::string> Entries(const std::string& folder) {
        std::vector<std::string> entries;
        std::error_code ec;
        // With the error code a missing or unreadable folder ends the walk and does not throw. The
        // list is then empty or partial, and the comparison in the test fails.
        for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            // This is the status of the link itself, so the Resources link of a bundle from
            // MakeBundle gives "Resources l", not "Resources d". A FIFO ends up as 'o'.
            const auto status = it->symlink_status();
            const char kind = fs::is_symlink(status)     ? 'l'
                              : fs::is_directory(status) ? 'd'
                              : fs::is_regular_file(status) ? 'f'
                                                             : 'o';
            entries.push_back(it->path().lexically_relative(folder).string() + " " + kind);
        }
        // Directory order is unspecified, and the callers compare whole vectors.
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    // Must stay in the order Entries sorts into. A space sorts before a slash, so "Contents d"
    // comes ahead of "Contents/MacOS d".
    inline static const std::vector<std::string> kCleanupCopyEntries = {
        "Contents d", "Contents/MacOS d", "Contents/MacOS/Install f", "Contents/Resources d",
        "Contents/Resources/config.xml f"};

    // A final newline adds no empty element: "a\nb\n" gives two lines.
    std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
};

TEST_F(Terminate, SequenceStopsReleasesLocksAndEndsTheApplication) {
    // The lock is taken first and asserted, otherwise the release checked below would pass without
    // having released anything.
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
    // Guards the index below: with fewer than two names the unsigned size() - 2 would wrap around.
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
    // Several passes, because the postponement has to hold each time the state is processed and
    // not just once.
    for (int i = 0; i < 3; ++i)
        wf().processCurrentState();
    EXPECT_FALSE(ctx_->stopRequested.load());
    EXPECT_FALSE(view_->terminated());
    // The state is not set again after this message, so the manager must have stayed in its
    // terminate state through the postponed passes for the next one to finish the sequence.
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
    // The visible run in the first test ends with 4 here; a silent one leaves the survey at 0.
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
    // No volume path is set yet, and without one there is nothing to unmount: the call fails, adds
    // no argument and logs at level 30.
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
    // The image arguments appear only for kInstallKindNone with a recorded path, and the id only
    // when there is one. Row two therefore gives four arguments, while row four, with the same
    // path and id but kInstallKindESD, gives two. The order counts too, since whole vectors are
    // compared.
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
        // Keeps the arguments of one row out of the comparison for the next.
        args.clear();
        EXPECT_TRUE(wf().buildCleanupArguments(args));
        EXPECT_EQ(args, c.expected) << c.installKind << " " << c.dmg;
    }
    EXPECT_TRUE(log.Has(20, "self pid " + pid));
    EXPECT_TRUE(log.Has(20, "mounted path /Volumes/Lumaris\n"));
}

TEST_F(Terminate, LoadedAppsStartTheCleanupCopyWithItsArguments) {
    const std::string bundle = MakeBundle();
    CopyFrom(bundle);  // the real launcher
    ctx_->volumePath = profile_.Dir() + "/mnt";
    ctx_->installerDmgPath = profile_.Dir() + "/Lumaris.dmg";
    ctx_->installKind = kInstallKindNone;
    // This flag is what makes the terminate state start a copy; the first test leaves it alone and
    // expects an empty temporary folder and no launch agent load.
    wf().setAppsLoaded(true);
    wf().setState(TERMINATE_PXB);
    wf().processCurrentState();
    EXPECT_EQ(states_->launchAgentLoads.load(), 1);
    EXPECT_TRUE(view_->terminated());

    const auto entries = TempEntries();
    // Asserted before entries[0] is used; it also shows that one pass makes exactly one copy.
    ASSERT_EQ(entries.size(), 1u);
    const std::string copy = entries[0] + "/Lumaris Installer.app";
    const std::string argsFile = copy + "/Contents/MacOS/Install.args";
    // The launched program runs as a process of its own, so its record may appear only after
    // processCurrentState has returned.
    ASSERT_TRUE(waitFor([&] { return fs::exists(argsFile); })) << argsFile;
    // No image id was set in this test, so no --deleteDmgId argument is expected.
    const std::vector<std::string> expected = {"--volumeName=" + profile_.Dir() + "/mnt",
                                               "--parentPID=" + std::to_string(::getpid()),
                                               "--deleteDmgPath=" + profile_.Dir() + "/Lumaris.dmg"};
    EXPECT_EQ(Lines(ReadFile(argsFile)), expected);

    // Just what the cleanup run reads, modes kept: its program and its configuration, no link.
    struct stat st {};
    ASSERT_EQ(::stat((copy + "/Contents/MacOS/Install").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions with the set-id and sticky
    // bits, so an added special bit would also fail.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(::stat((copy + "/Contents/Resources/config.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadFile(copy + "/Contents/Resources/config.xml"), "<config/>");
    auto inCopy = Entries(copy);
    // The recorder writes next to the program, under names that start with "Install.". The
    // program's own entry, "Contents/MacOS/Install f", has a space at that place and stays in the
    // list.
    std::erase_if(inCopy, [](const std::string& e) { return e.rfind("Contents/MacOS/Install.", 0) == 0; });
    EXPECT_EQ(inCopy, kCleanupCopyEntries);  // besides what the recorder wrote
}

TEST_F(Terminate, CleanupCopyIsSkippedWithoutMountPathOrBundle) {
    ModuleLogCapture log;
    int launches = 0;
    CleanupCopyEnvironment env;
    env.selfPath = [this](std::string& out) {
        out = profile_.Dir() + "/not-a-bundle";
        return true;
    };
    // Replaces the real launcher with a counter, so no process starts even if the copy were to go
    // ahead.
    env.launch = [&](const std::string&, const std::vector<std::string>&) {
        ++launches;
        return true;
    };
    wf().setCleanupCopyEnvironment(env);

    wf().launchTempCopyForCleanup();  // no mount path
    EXPECT_TRUE(TempEntries().empty());

    // With a mount path the call gets past the first condition and has to stop at the copy itself,
    // whose source does not exist.
    ctx_->volumePath = "/Volumes/X";
    wf().launchTempCopyForCleanup();  // nothing to copy
    EXPECT_EQ(launches, 0);
    bool reported = false;
    // Only the start of the message is compared; the text after it is free to vary.
    for (const auto& line : log.All())
        if (line.level == 50 && line.message.rfind("Error while copying app at temp location ", 0) == 0)
            reported = true;
    EXPECT_TRUE(reported);
}

// Root runs the copy: a bundle that another user can change gives its resources, never its program.
TEST_F(Terminate, AsRootTheCopyNeverRunsAProgramOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the bundle belongs to another user";
    // chown takes the number as it is, so no account with this id has to exist.
    constexpr uid_t kUser = 2001;
    const std::string bundle = MakeBundle();
    const std::string theirs = profile_.Dir() + "/theirs";  // a folder every user can write
    // create_directories is subject to the umask, so the mode for all users is set explicitly
    // afterwards.
    fs::create_directories(theirs);
    ::chmod(theirs.c_str(), 0777);
    // The file begins with "#!", which is the mark the last check of each row looks for in the
    // copied program.
    auto script = [&](const std::string& path) {
        WriteFile(path, "#!/bin/sh\n/usr/bin/id -u > '" + theirs + "/ran'\n");
        ::chmod(path.c_str(), 0755);
        ASSERT_EQ(::chown(path.c_str(), kUser, kUser), 0);
    };
    struct stat self {};
    // stat follows this link to the running test binary, whose size later identifies the copied
    // program.
    ASSERT_EQ(::stat("/proc/self/exe", &self), 0);
    struct Row {
        const char* name;
        std::function<void()> prepare;
        bool copied;  // a copy to run is returned: it is this program
    };
    // The rows run in order on one bundle. The second sets the folder back to 0755 first, so that
    // the link, and not the open folder left by the first row, is what it tests.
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
         true},
    };
    CopyFrom(bundle);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.prepare();
        const std::string executable = wf().copyAppToTempLocation();
        EXPECT_EQ(!executable.empty(), row.copied) << executable;
        if (executable.empty()) continue;
        struct stat copy {};
        // lstat, so that a link left at the returned path is not mistaken for the regular file it
        // points to.
        ASSERT_EQ(::lstat(executable.c_str(), &copy), 0);
        EXPECT_TRUE(S_ISREG(copy.st_mode));
        EXPECT_EQ(copy.st_uid, 0u);
        // The same size as the running binary shows that the copy holds this program and not the
        // short script from the bundle.
        EXPECT_EQ(copy.st_size, self.st_size);
        char start[2] = {};
        std::ifstream(executable, std::ios::binary).read(start, 2);
        EXPECT_NE(std::string(start, 2), "#!");
    }
}

TEST_F(Terminate, CopyOfTheBundleGoesToAFreshTemporaryFolder) {
    const std::string bundle = MakeBundle();
    CopyFrom(bundle);
    const std::string first = wf().copyAppToTempLocation();
    // Made while the first copy still exists: it must get a folder of its own and leave the first
    // one in place, as the last check confirms.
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

namespace {

// Runs copyAppToTempLocation on a thread of its own and waits for it, at most bound. A copy that
// hangs on a FIFO at one of the names is let go by opening them for writing, and reported.
std::optional<std::string> CopyWithin(WorkflowManager& wf, const std::vector<std::string>& fifos,
                                      std::chrono::milliseconds bound = lumaris::testing::kPromptBound) {
    // The future of std::async waits for its thread when destroyed, so simply returning after the
    // bound would hang as well. That is why a blocked copy has to be let go below.
    auto copy = std::async(std::launch::async, [&wf] { return wf.copyAppToTempLocation(); });
    if (copy.wait_for(bound) == std::future_status::ready) return copy.get();
    // At most 100 rounds of 50 ms, about five seconds, ending as soon as the copy returns.
    for (int round = 0; round < 100 && copy.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready;
         ++round) {
        for (const std::string& name : fifos) {
            // With O_NONBLOCK this fails at once when nobody reads the FIFO. If the copy is
            // blocked opening it, the open succeeds and frees the copy, and closing then gives it
            // end of file. On a regular file nothing changes, since neither O_CREAT nor O_TRUNC is
            // given.
            const int fd = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }
    // The thread uses wf, so it must end before the caller goes on. Its result is dropped: a copy
    // that needed help counts as hung even if it then succeeded.
    copy.get();
    return std::nullopt;
}

// Whether any file below folder (links not followed) holds text.
bool AnyFileHolds(const std::string& folder, const std::string& text) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Files above 1 MiB (1048576 bytes) are passed over and not read into memory; the text
        // looked for would sit in a small configuration.
        if (!fs::is_regular_file(it->symlink_status()) || it->file_size() > (1u << 20)) continue;
        if (ReadFile(it->path().string()).find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

// As root the copy holds just what the cleanup run reads (its program and config.xml), each a
// regular file of a trusted owner reached without a link and within a bound; a refused copy is
// logged and leaves nothing.
TEST_F(Terminate, AsRootTheCleanupCopyTakesOnlyWhatTheCleanupRunReadsWithinABound) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of root and of other users";
    const std::string secret = profile_.Dir() + "/root-only";
    // The same text goes into both private files and is what AnyFileHolds searches for after each
    // row, so the three strings must match.
    WriteFile(secret, "root-only text");
    ::chmod(secret.c_str(), 0600);
    const std::string secretFolder = profile_.Dir() + "/root-only-folder";
    fs::create_directories(secretFolder);
    ::chmod(secretFolder.c_str(), 0700);
    // Named like the real configuration, so a copy that followed the Resources link would find it
    // and give itself away by its text.
    WriteFile(secretFolder + "/config.xml", "root-only text");
    struct stat self {};
    ASSERT_EQ(::stat("/proc/self/exe", &self), 0);

    struct Row {
        const char* name;
        std::function<void(const std::string& resources)> prepare;
        bool copied;
    };
    const Row rows[] = {
        {"an ordinary bundle", [](const std::string&) {}, true},
        {"a 2 GB sparse file beside the configuration",
         [](const std::string& resources) {
             WriteFile(resources + "/big.bin", "");
             // 2ll << 30 is 2147483648 bytes, which as a sparse file takes almost no disk space.
             // The cleanup run does not read this file, so its size must not matter; the next row
             // gives the configuration itself that size and is refused.
             ASSERT_EQ(::truncate((resources + "/big.bin").c_str(), 2ll << 30), 0);
         },
         true},
        {"the configuration a 2 GB sparse file",
         [](const std::string& resources) {
             ASSERT_EQ(::truncate((resources + "/config.xml").c_str(), 2ll << 30), 0);
         },
         false},
        {"the configuration a link to root's private file",
         [&](const std::string& resources) {
             fs::remove(resources + "/config.xml");
             fs::create_symlink(secret, resources + "/config.xml");
         },
         false},
        {"the configuration a hard link to root's private file",
         [&](const std::string& resources) {
             fs::remove(resources + "/config.xml");
             // A hard link looks like an ordinary regular file of root, so checking for symbolic
             // links and for the owner would not tell it apart; its link count of 2 does. Both
             // names are below the profile folder because link() cannot cross file systems.
             ASSERT_EQ(::link(secret.c_str(), (resources + "/config.xml").c_str()), 0);
         },
         false},
        {"Resources a link to a private folder of root's",
         [&](const std::string& resources) {
             fs::remove_all(resources);
             fs::create_directory_symlink(secretFolder, resources);
         },
         false},
        {"the configuration a FIFO",
         [](const std::string& resources) {
             fs::remove(resources + "/config.xml");
             // A plain open for reading blocks here until a writer comes, which is why the copy is
             // run through CopyWithin.
             ASSERT_EQ(::mkfifo((resources + "/config.xml").c_str(), 0644), 0);
         },
         false},
        {"the configuration a private file of another user",
         [](const std::string& resources) {
             ::chmod((resources + "/config.xml").c_str(), 0600);
             // Root can read this file despite mode 0600, so the refusal has to come from looking
             // at the owner and not from a failed open.
             ASSERT_EQ(::chown((resources + "/config.xml").c_str(), 3001, 3001), 0);
         },
         false},
    };
    std::string bundle;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs fresh folders: MakeBundle throws on files that already exist, and a copy
        // left by an earlier row would be counted in TempEntries.
        fs::remove_all(profile_.Dir() + "/mnt");
        fs::remove_all(TempRoot());
        fs::create_directories(TempRoot());
        bundle = MakeBundle();
        CopyFrom(bundle);
        row.prepare(bundle + "/Contents/Resources");
        // An ASSERT inside prepare leaves only the lambda, so the test has to ask for its failure
        // here.
        if (HasFatalFailure()) return;
        // A new capture for each row, so that an error logged for an earlier row cannot satisfy
        // the check.
        ModuleLogCapture log;
        const auto executable = CopyWithin(wf(), {bundle + "/Contents/Resources/config.xml"});
        ASSERT_TRUE(executable.has_value()) << "the copy hung";
        EXPECT_EQ(!executable->empty(), row.copied) << *executable;
        // Checked for refused and finished copies alike, because a partial file left by a refusal
        // would expose the text too.
        EXPECT_FALSE(AnyFileHolds(TempRoot(), "root-only text"));
        if (executable->empty()) {
            // The streamed message is evaluated only when the check fails, so front() is not
            // called on an empty list.
            EXPECT_TRUE(TempEntries().empty()) << "a refused copy left " << TempEntries().front();
            bool reported = false;
            for (const auto& line : log.All())
                reported = reported || (line.level == 50 && line.message.rfind("Error while copying app", 0) == 0);
            EXPECT_TRUE(reported);
            continue;
        }
        // Three steps up from the program: Install to MacOS, to Contents, to the bundle folder.
        const std::string copy = fs::path(*executable).parent_path().parent_path().parent_path().string();
        EXPECT_EQ(Entries(copy), kCleanupCopyEntries);
        uint64_t total = 0;
        for (const char* file : {"/Contents/MacOS/Install", "/Contents/Resources/config.xml"})
            total += fs::file_size(copy + file);
        // The limit is the larger of this program's size and 512 MiB, plus 1 MiB. With a program
        // below 512 MiB that makes 513 MiB, far under the 2 GiB files of the rows above.
        EXPECT_LE(total, std::max(static_cast<uint64_t>(self.st_size), uint64_t{512} << 20) + (1u << 20));
        // The ordinary configuration has 9 bytes, so both rows that copy reach the comparison; the
        // size check avoids reading a huge file into memory.
        if (fs::file_size(copy + "/Contents/Resources/config.xml") < 64)
            EXPECT_EQ(ReadFile(copy + "/Contents/Resources/config.xml"), "<config/>");
    }
}

// A configuration exchanged with a FIFO while root copies never hangs the copy (which runs before
// the installer gives back its locks), and a copy that meets the FIFO leaves nothing.
TEST_F(Terminate, AsRootAConfigurationExchangedWithAFifoNeverHangsTheCopy) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the copy root makes";
    const std::string bundle = MakeBundle();
    const std::string config = bundle + "/Contents/Resources/config.xml";
    const std::string fifo = bundle + "/Contents/Resources/other.xml";
    // Must exist before the thread starts, since RENAME_EXCHANGE fails unless both names are
    // there.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    CopyFrom(bundle);
    std::atomic<bool> stop{false};
    // The exchange is atomic, so neither name is ever missing: at each moment the copy finds
    // either the regular file or the FIFO at the configuration's name.
    std::thread exchanger([&] {
        while (!stop.load())
            ::renameat2(AT_FDCWD, config.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE);
    });
    int hung = 0;
    int copied = 0;
    for (int i = 0; i < 40; ++i) {
        // Both names are passed because the FIFO may be at either one when a blocked copy has to
        // be let go.
        const auto executable = CopyWithin(wf(), {config, fifo});
        if (!executable) {
            ++hung;
            break;  // one hang is the answer
        }
        // A refused copy is a valid outcome, as timing decides what the copy meets. It is left out
        // of the count that the temporary folder is compared with at the end.
        if (executable->empty()) continue;
        ++copied;
        const std::string copy = fs::path(*executable).parent_path().parent_path().parent_path().string();
        EXPECT_EQ(Entries(copy), kCleanupCopyEntries);
    }
    // The thread is joined before the final checks. Leaving the test while it is still joinable
    // would end the whole process, so the loop above uses EXPECT and no ASSERT.
    stop = true;
    exchanger.join();
    EXPECT_EQ(hung, 0);
    // Every copy left in the temporary folder is a whole one.
    EXPECT_EQ(TempEntries().size(), static_cast<size_t>(copied));
}

// The copy's own program runs the cleanup: it removes the recorded image and the copy's folder.
TEST_F(Terminate, AsRootTheCleanupRunWorksFromTheCopy) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the cleanup run as root";
    const std::string bundle = profile_.Dir() + "/mnt/Lumaris Installer.app";
    fs::create_directories(bundle + "/Contents/MacOS");
    fs::create_directories(bundle + "/Contents/Resources");
    // The built installer takes the place of the argument recorder from MakeBundle, because here
    // the copy must really carry out the cleanup.
    fs::copy_file(std::string(LUMARIS_INSTALL_BUNDLE) + "/Contents/MacOS/Install", bundle + "/Contents/MacOS/Install");
    fs::copy_file(std::string(LUMARIS_INSTALL_BUNDLE) + "/Contents/Resources/config.xml",
                  bundle + "/Contents/Resources/config.xml");
    const std::string image = profile_.Dir() + "/Lumaris.dmg";
    WriteFile(image, "image");
    struct stat st {};
    // Read before the run, while the image still exists: its device and inode form the id passed
    // below, as decimal numbers joined by a colon like "2049:131".
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    CopyFrom(bundle);
    const std::string executable = wf().copyAppToTempLocation();
    ASSERT_FALSE(executable.empty());
    // Four steps up, one more than the bundle: this is the fresh folder made for the copy, which
    // the run has to remove as well.
    const std::string folder = fs::path(executable).parent_path().parent_path().parent_path().parent_path().string();
    // Started directly and waited for, so the image and the folder can be checked as soon as it
    // returns. The ASAN_OPTIONS value turns off leak detection where the program is built with
    // AddressSanitizer.
    const auto result = lumaris::testing::RunProcess(
        {executable, "--parentPID=-1", "--volumeName=/Volumes/X", "--deleteDmgPath=" + image,
         "--deleteDmgId=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)},
        {{"ASAN_OPTIONS", "detect_leaks=0"}});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_FALSE(fs::exists(image));
    // The folder holds the very program that ran; Linux allows the file of a running program to be
    // unlinked.
    EXPECT_FALSE(fs::exists(folder)) << folder;
}

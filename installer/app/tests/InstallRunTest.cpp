// Runs of the real Install executable in a temporary system root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "foundation/StringUtils.h"
#include "platform/diskimage/ImageFile.h"
#include "testing/fixtures/SignedInRoad.h"
#include "testing/support/ChildWait.h"
#include "testing/support/LockHolder.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"
#include "testing/support/ToolPaths.h"

namespace fs = std::filesystem;
using lumaris::testing::ProcessResult;
using lumaris::testing::ProfileScope;
using lumaris::testing::ReadFile;
using lumaris::testing::RunProcess;
using lumaris::testing::WriteFile;

namespace {

constexpr const char* kBundleName = "Lumaris Installer.app";
// main returns 701; the system keeps the low eight bits of an exit status.
constexpr int kPreInitFailureStatus = 701 & 0xFF;

// Each test copies the built bundle into a temporary profile, runs its executable as a separate
// process and judges it by exit status, output and log. The profile names the disk image tool and
// the volumes, so a test sets the scene before calling Run.
class InstallRun : public ::testing::Test {
protected:
    InstallRun() : profile_(BaseProfile()) {}

    // Static because it runs in the initialiser of profile_, before any member exists.
    static Json::Value BaseProfile() {
        Json::Value extra;
        extra["tools"]["hdiutil"] = lumaris::testing::HdiutilTool();
        // The sign-in library's services on a closed local port: nothing leaves the machine.
        extra["signinServices"] =
            lumaris::testing::SigninServiceKeys("https://127.0.0.1:1")["signinServices"];
        return extra;
    }

    // Copies the built bundle into folder; returns the path of its executable.
    std::string InstallBundleAt(const std::string& folder) {
        // The copy below has no overwrite option and throws on a file that is already there, so a
        // folder takes one bundle per test.
        fs::create_directories(folder);
        const std::string bundle = folder + "/" + kBundleName;
        fs::copy(LUMARIS_INSTALL_BUNDLE, bundle,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return bundle + "/Contents/MacOS/Install";
    }

    // The profile's volume table with the system volume's case sensitivity.
    static Json::Value Volumes(bool caseSensitive) {
        // The system volume is the sole entry, and it is not removable.
        Json::Value root;
        root["mountPoint"] = "/";
        root["name"] = "Macintosh HD";
        root["caseSensitive"] = caseSensitive;
        root["removable"] = false;
        Json::Value extra;
        extra["volumes"].append(root);
        return extra;
    }

    std::string LogPath() const { return profile_.Home() + "/Library/Logs/Lumaris/OQW/YVM.log"; }
    // The file is read afresh on each call, so a caller sees what the latest run wrote.
    std::string Log() const { return ReadFile(LogPath()); }

    // With asUser a root test runs the program as uid 1000; a test that is not root already runs
    // without privileges and just starts it. The change of owner lasts, so later runs in the same
    // test find the tree belonging to uid 1000.
    ProcessResult Run(const std::string& exe, std::vector<std::string> args, bool asUser = false) {
        std::vector<std::string> argv;
        if (asUser && ::geteuid() == 0) {
            // Drop root for the run: the whole test tree is handed to the console user first.
            for (const auto& entry : fs::recursive_directory_iterator(profile_.Dir())) {
                ::lchown(entry.path().c_str(), 1000, 1000);
            }
            ::lchown(profile_.Dir().c_str(), 1000, 1000);
            // Clearing the groups matters as much as the ids: root's supplementary groups would
            // otherwise stay with the process.
            argv = {"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups"};
        }
        // The executable follows the setpriv words, if there are any, so one argument list serves
        // both ways of starting.
        argv.push_back(exe);
        for (auto& a : args)
            argv.push_back(std::move(a));
        // Leak detection is off because a leak report would change the exit status and the error
        // output that the tests compare.
        return RunProcess(argv, {{"ASAN_OPTIONS", "detect_leaks=0"}});
    }

    // Removes the lock sets that a run made in this profile (sets outlive processes).
    ~InstallRun() override {
        // The body of the destructor runs while profile_ is still alive, so Root() still gives the
        // path these sets were made under.
        for (uint32_t id : {36875944u, 2097308744u, 1724655217u})
            lumaris::testing::RemoveSemaphoreSet(profile_.Root() + "/tmp", id);
    }

    ProfileScope profile_;
};

// The bundle is complete except for config.xml, so the early exit has a single cause. The status
// is 701 & 0xFF = 701 - 512 = 189.
TEST_F(InstallRun, MissingConfigFailsPreInitialisation) {
    const std::string exe = InstallBundleAt(profile_.Dir() + "/dl");
    fs::remove(profile_.Dir() + "/dl/" + kBundleName + "/Contents/Resources/config.xml");
    ProcessResult r = Run(exe, {});
    EXPECT_EQ(r.exitCode, kPreInitFailureStatus);
    const std::string log = Log();
    EXPECT_NE(log.find("Failed to initialize config xml"), std::string::npos) << log;
    EXPECT_NE(log.find("Inside main. Pre-Initialize failed. Exiting application."), std::string::npos);
    // That line belongs to a run that got past initialisation, so it must be absent here.
    EXPECT_EQ(log.find("Application ended with"), std::string::npos);
    // The end banner is the last line.
    std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
    // The search for the last line starts at size - 2 to step over the closing newline. If there
    // is no earlier newline, npos + 1 wraps to 0 and the whole log is taken.
    EXPECT_NE(last.find("*********************** Workflow end. Version: 2.12.0.23"), std::string::npos)
        << last;
    // The tag in the log follows the effective user, so the expected text depends on who runs the
    // tests.
    EXPECT_NE(log.find(::geteuid() == 0 ? " | Admin | " : " | Setup | "), std::string::npos);
}

// The bundle may lie in a folder another user controls: its config.xml is read without following a
// link, without waiting on a FIFO and within a bound, or not at all; the log line says which file and
// why.
TEST_F(InstallRun, ConfigThatIsNoPlainSmallFileFailsPreInitialisation) {
    // plant spoils the config of a fresh bundle. Its second argument is a free path beside the
    // bundle, outside it, for rows that need another place.
    struct Row {
        const char* name;
        std::function<void(const std::string& config, const std::string& elsewhere)> plant;
        const char* why;
        bool needsRoot;
    };
    const std::vector<Row> rows = {
        {"a FIFO",
         [](const std::string& config, const std::string&) {
             // Opening a FIFO for reading blocks until a writer comes, and none does here, so a
             // plain open would hang the run instead of failing it.
             fs::remove(config);
             // An ASSERT in a lambda leaves just the lambda, so after a failure here the row still
             // runs.
             ASSERT_EQ(::mkfifo(config.c_str(), 0644), 0);
         },
         "not a regular file", false},
        {"a link to a sound config elsewhere",
         [](const std::string& config, const std::string& elsewhere) {
             // The content stays sound and readable through the link, so the refusal can come from
             // the link alone.
             fs::rename(config, elsewhere);
             fs::create_symlink(elsewhere, config);
         },
         "a link, which is never followed", false},
        {"a sound config with a second link",
         [](const std::string& config, const std::string& elsewhere) {
             // A hard link raises the link count to 2 and changes nothing else about the file.
             ASSERT_EQ(::link(config.c_str(), elsewhere.c_str()), 0);
         },
         "more than one link", false},
        {"a sound config past its bound",
         [](const std::string& config, const std::string&) {
             // 2u << 20 is 2097152 spaces, well past the bound of 1048576 bytes. White space after
             // the root element keeps the XML well formed, so size is the only reason to refuse
             // it.
             WriteFile(config, ReadFile(config) + std::string(2u << 20, ' '));
         },
         "larger than 1048576 bytes", false},
        {"another user's sound config",
         [](const std::string& config, const std::string&) {
             // The folder stays root's, so the two owners differ; giving a file away needs root.
             ASSERT_EQ(::chown(config.c_str(), 2002, 2002), 0);
         },
         "owned by another user: a file of uid 2002's in a folder of root's", true},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // GTEST_SKIP would end the whole test, so a row that needs root is passed over and the
        // others still count.
        if (row.needsRoot && ::geteuid() != 0) continue;
        // A folder of its own for each row keeps one row's spoiled config out of the next.
        const std::string folder = profile_.Dir() + "/dl" + std::to_string(++n);
        const std::string exe = InstallBundleAt(folder);
        const std::string config = folder + "/" + kBundleName + "/Contents/Resources/config.xml";
        row.plant(config, folder + "/config.xml");
        // Without this, a line left by an earlier row could satisfy the search below.
        fs::remove(LogPath());
        ProcessResult r = Run(exe, {});
        EXPECT_EQ(r.exitCode, kPreInitFailureStatus);
        const std::string log = Log();
        const size_t at = log.find("Failed to initialize config xml: " + config + ": ");
        EXPECT_NE(at, std::string::npos) << log;
        // substr throws when it starts at npos, so the row ends here after the failure is
        // recorded.
        if (at == std::string::npos) continue;
        // Cutting at the newline makes sure that the reason stands on the same line as the path.
        const std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_NE(line.find(row.why), std::string::npos) << line;
    }
}

// The bundle lies in an ordinary folder, not on a mounted image. Having nothing to extract is not
// an error: the status is 0, the message goes to standard output and no output file is made.
TEST_F(InstallRun, ToolRunWithoutImagePrintsNotFound) {
    const std::string exe = InstallBundleAt(profile_.Dir() + "/dl");
    ProcessResult r = Run(exe, {"--extractEmbeddedData", "--outputPath=" + profile_.Dir() + "/out.json"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Embedded data not found.");
    EXPECT_FALSE(fs::exists(profile_.Dir() + "/out.json"));
    EXPECT_NE(Log().find("Inside main. Application ended with 0"), std::string::npos);

    // With only one of the two keys the run goes on as a normal start.
    r = Run(exe, {"--extractEmbeddedData"});
    // Only the missing message is checked, because the rest of a normal start is not this test's
    // concern.
    EXPECT_EQ(r.out.find("Embedded data not found."), std::string::npos);
}

TEST_F(InstallRun, ToolRunFromImageWritesProductDetails) {
    // The run must give back exactly these bytes, so the text is kept as one string and compared
    // whole at the end.
    const std::string json = R"({"sapcode":"KQWQ","environment":"qe","contextParams":{"a":"b"}})";
    std::string b64;
    ASSERT_TRUE(OOBEUtils::utilEncodeDataInBase64(json.data(), static_cast<int32_t>(json.size()), b64));
    // The details travel as base64 inside the image's property list, and the run has to decode
    // them before writing.
    const std::string plist =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>ProductDetails</key><string>" + b64 +
        "</string></dict></plist>";
    const std::string image = profile_.Dir() + "/Lumaris.dmg";
    ASSERT_TRUE(lumaris::platform::diskimage::WriteImageFile(image, plist, "payload"));

    const std::string mount = profile_.Root() + "/Volumes/Lumaris Installer";
    // The bundle is put in the mount folder before the attach and started from there afterwards,
    // so the test relies on its files staying visible at that path. The executable's place on the
    // volume is what leads the run to the image.
    const std::string exe = InstallBundleAt(mount);
    Json::Value vol;
    vol["mountPoint"] = "/Volumes/Lumaris Installer";
    vol["name"] = "Lumaris Installer";
    vol["removable"] = true;
    Json::Value root;
    root["mountPoint"] = "/";
    root["name"] = "Macintosh HD";
    Json::Value update;
    // Both volumes are listed, so the installer's volume can be told from the system volume.
    update["volumes"].append(root);
    update["volumes"].append(vol);
    profile_.Update(update);
    ProcessResult attach =
        RunProcess({lumaris::testing::HdiutilTool(), "attach", image, "-mountpoint", mount});
    // Nothing below means anything without the mount, so a failed attach ends the test and shows
    // the tool's output.
    ASSERT_EQ(attach.exitCode, 0) << attach.out << attach.err;

    const std::string out = profile_.Dir() + "/out.json";
    ProcessResult r = Run(exe, {"--extractEmbeddedData=1", "--outputPath=" + out});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadFile(out), json);
    EXPECT_NE(Log().find("Mounted DMG path : " + image), std::string::npos);
    // Its device and inode are kept: the only file a cleanup run may delete at that path.
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    // The form is device, colon, inode, the same text a cleanup run takes as --deleteDmgId.
    EXPECT_NE(
        Log().find("Installer dmg identity : " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)),
        std::string::npos);

    // An output the run cannot write fails it, saying why in one line.
    const std::string nowhere = profile_.Dir() + "/gone/out.json";
    // The folder "gone" was never made, so the write fails on opening the folder, before any file
    // exists.
    r = Run(exe, {"--extractEmbeddedData=1", "--outputPath=" + nowhere});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Install: the embedded data cannot be written to " + nowhere + ": Cannot open the folder of " +
                         nowhere),
              std::string::npos)
        << r.err;
    // The newline straight after the system's error text shows that the message ends there.
    EXPECT_NE(r.err.find("No such file or directory\n"), std::string::npos) << r.err;
}

TEST_F(InstallRun, CleanupRunDetachesDeletesImageAndInstallerCopy) {
    const std::string image = profile_.Dir() + "/old.dmg";
    // The image needs no product details here, since it is only detached and deleted.
    ASSERT_TRUE(lumaris::platform::diskimage::WriteImageFile(image, "<plist/>"));
    const std::string mount = profile_.Root() + "/Volumes/Inst";
    fs::create_directories(mount);
    ASSERT_EQ(RunProcess({lumaris::testing::HdiutilTool(), "attach", image, "-mountpoint", mount}).exitCode,
              0);

    // The copy has a folder of its own, because the run deletes the whole folder and not just the
    // bundle.
    const std::string copyFolder = profile_.Root() + "/tmp/cleanup-copy";
    const std::string exe = InstallBundleAt(copyFolder);
    // The parent is a process that ends a moment later; the run waits for it.
    pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        ::sleep(1);
        ::_exit(0);
    }
    // An ended child stays a zombie, and its process id stays in use, until someone waits for it.
    // Run blocks this thread, so a second one does the waiting; otherwise the cleanup run could go
    // on seeing its parent.
    std::thread reaper([parent] {
        if (!lumaris::testing::WaitForExitQuietly(parent, nullptr))
            ADD_FAILURE() << "gave up waiting for the stand-in parent process to end";
    });
    // The image as the installer run from it recorded it at its start.
    struct stat imageSt {};
    ASSERT_EQ(::stat(image.c_str(), &imageSt), 0);
    // Device and inode tie the deletion to this very file, not to whatever may lie at the path
    // later.
    const std::string imageId = std::to_string(imageSt.st_dev) + ":" + std::to_string(imageSt.st_ino);
    const auto started = std::chrono::steady_clock::now();
    ProcessResult r = Run(exe, {"--parentPID=" + std::to_string(parent), "--volumeName=" + mount,
                                "--deleteDmgPath=" + image, "--deleteDmgId=" + imageId});
    reaper.join();
    // The parent sleeps for a second, but part of that has passed by the time the clock is read,
    // so the bound is half a second.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(fs::exists(image));
    EXPECT_FALSE(fs::exists(copyFolder));
    const std::string log = Log();
    EXPECT_NE(log.find("Invoking auto delete of installer dmg file"), std::string::npos);
    EXPECT_NE(log.find("Successfully deleted installer dmg file"), std::string::npos);
    // The detach runs in the background; the image leaves the tool's list.
    std::string info;
    // Up to 50 looks with 100 ms between them give the detach about five seconds.
    for (int i = 0; i < 50; ++i) {
        info = RunProcess({lumaris::testing::HdiutilTool(), "info", "-plist"}).out;
        if (info.find(image) == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The output of the last look is kept, so a failure shows what was still attached.
    EXPECT_EQ(info.find(image), std::string::npos) << info;

    // A process id of -1 skips the detach; an empty image path is reported.
    const std::string exe2 = InstallBundleAt(profile_.Root() + "/tmp/second");
    // The volume named here does not exist, and the run must still end with 0.
    r = Run(exe2, {"--parentPID=-1", "--volumeName=/Volumes/None", "--deleteDmgPath="});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(Log().find("Invalid installer dmg location : "), std::string::npos);
    // The installer's own copy is deleted even when there is no image to delete.
    EXPECT_FALSE(fs::exists(profile_.Root() + "/tmp/second"));
}

// A packages folder and the resources library beside the bundle make up the local layout that a
// silent run needs; with them in place, the missing root rights are what stops it.
TEST_F(InstallRun, SilentStartWithoutRootIsRefused) {
    const std::string folder = profile_.Dir() + "/esd";
    const std::string exe = InstallBundleAt(folder);
    fs::create_directories(folder + "/packages");
    WriteFile(folder + "/resources/OrvexVOZ.dylib", "library");
    ProcessResult r = Run(exe, {"--mode=silent"}, /*asUser=*/true);
    EXPECT_EQ(r.exitCode, kPreInitFailureStatus) << r.err;
    // The whole output is compared, so nothing else may be printed before the run quits.
    EXPECT_EQ(r.out, "Starting installer...\nPlease run in admin mode. Quitting.\n");
    const std::string log = Log();
    EXPECT_NE(log.find("Installer not in admin mode. Quitting."), std::string::npos);
    EXPECT_NE(log.find(" | Setup | "), std::string::npos);

    // "Silent" in another case is not a silent run.
    r = Run(exe, {"--mode=Silent"}, true);
    // The first run already handed the tree to uid 1000, so the two runs differ only in the
    // spelling of the mode.
    EXPECT_EQ(r.out.find("Starting installer..."), std::string::npos);
}

// A layout beside a bundle in her folder whose packages or resources folder is root's is refused by
// the walks, and so is root's whole layout in her folder (its config.xml): the run ends with that reason as one
// line on stderr and in the log, and never goes on as another kind of run (a silent run never tries
// the window).
TEST_F(InstallRun, RefusedLayoutEndsTheRunWithItsReason) {
    if (::geteuid() != 0) GTEST_SKIP() << "a folder of root's in hers needs root";
    // Each row says which entry belongs to root and what the run must then print and log. shown
    // and logged are separate because the two places word the same refusal differently.
    struct Row {
        const char* what;
        const char* rootsFolder;  // the one entry of root's in her layout; null: all of it root's
        const char* shown;        // the error output's words before the path
        const char* logged;       // the log's words before the path
        const char* refusedPath;  // what is refused, below the layout's folder
        std::vector<const char*> why;
    };
    const std::vector<Row> rows = {
        {"root's packages", "packages", "The installer cannot use its package layout: ",
         "The package layout cannot be used: ", "/packages", {" is not taken: ", "uid 1000"}},
        {"root's resources", "resources", "The installer cannot use its package layout: ",
         "The package layout cannot be used: ", "/resources", {" is not taken: ", "uid 1000"}},
        {"root's whole layout in her folder", nullptr, "The installer cannot use its configuration: ", "Failed to initialize config xml: ",
         "/Lumaris Installer.app/Contents/Resources/config.xml", {"uid 1000", "root's"}},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string folder = profile_.Dir() + "/hers-" + std::to_string(++n);
        const std::string exe = InstallBundleAt(folder);
        fs::create_directories(folder + "/packages");
        WriteFile(folder + "/resources/OrvexVOZ.dylib", "library");
        // Everything goes to uid 1000 first and the one entry is then given back to root; the
        // other way round, the loop would undo it. With null the loop is left out and the contents
        // stay root's.
        if (row.rootsFolder != nullptr) {
            for (const auto& entry : fs::recursive_directory_iterator(folder))
                ASSERT_EQ(::lchown(entry.path().c_str(), 1000, 1000), 0);
            ASSERT_EQ(::lchown((folder + "/" + row.rootsFolder).c_str(), 0, 0), 0);
        }
        // The recursive walk does not yield the folder it starts from, so the folder is handed
        // over here, for every row.
        ASSERT_EQ(::lchown(folder.c_str(), 1000, 1000), 0);
        fs::remove(LogPath());
        // The run keeps root's rights, so the refusal comes from the mixed owners and not from
        // missing privileges.
        ProcessResult r = Run(exe, {"--mode=silent"});
        EXPECT_EQ(r.exitCode, kPreInitFailureStatus) << r.out << r.err;
        EXPECT_EQ(r.out.find("Starting installer..."), std::string::npos) << r.out;
        // This text would show that the run had gone on to the windowed start.
        EXPECT_EQ(r.err.find("cannot open its window"), std::string::npos) << r.err;
        const std::string refused = folder + row.refusedPath;
        const size_t at = r.err.find(row.shown + refused);
        EXPECT_NE(at, std::string::npos) << r.err;
        if (at == std::string::npos) continue;
        const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
        // The words are looked for one by one within a single line, so their order does not
        // matter.
        for (const char* why : row.why)
            EXPECT_NE(line.find(why), std::string::npos) << line;
        const std::string log = Log();
        EXPECT_NE(log.find(row.logged + refused), std::string::npos) << log;
    }
}

// --pipename marks the run as a child process, which needs root. It ends with 1 and not with the
// pre-initialisation status 189.
TEST_F(InstallRun, ChildWithoutRootEndsWith1) {
    if (::geteuid() != 0) GTEST_SKIP() << "dropping to an ordinary user needs root";
    const std::string exe = InstallBundleAt(profile_.Dir() + "/dl");
    ProcessResult r = Run(exe, {"--pipename=x"}, /*asUser=*/true);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const std::string log = Log();
    EXPECT_NE(log.find("Not admin and child process. Error case."), std::string::npos) << log;
    EXPECT_NE(log.find("| InitError | YVMB |"), std::string::npos);
    EXPECT_NE(log.find("| Failed to initialize message gateway."), std::string::npos);
    // No pipe was made.
    EXPECT_FALSE(fs::exists(profile_.Root() + "/tmp/x_IN"));
}

// The same option as in the silent tests, but with no packages or resources beside the bundle, so
// the run is treated as an ordinary one. Both checks say just what must not happen.
TEST_F(InstallRun, SilentStartWithoutLocalLayoutIsNotSilent) {
    const std::string exe = InstallBundleAt(profile_.Dir() + "/plain");
    ProcessResult r = Run(exe, {"--mode=silent"}, true);
    EXPECT_EQ(r.out.find("Starting installer..."), std::string::npos);
    EXPECT_NE(r.exitCode, kPreInitFailureStatus);
}

TEST_F(InstallRun, SilentRunOnCaseSensitiveVolumeFailsWithError22) {
    if (::geteuid() != 0) GTEST_SKIP() << "a silent run needs root";
    const std::string folder = profile_.Dir() + "/esd";
    const std::string exe = InstallBundleAt(folder);
    fs::create_directories(folder + "/packages");
    WriteFile(folder + "/resources/OrvexVOZ.dylib", "library");
    // Case sensitivity is the one thing that makes this run fail; the layout and the root rights
    // are in order.
    profile_.Update(Volumes(true));
    ProcessResult r = Run(exe, {"--mode=silent"});
    // 22 fits in eight bits, so the exit status and the printed code are the same number.
    EXPECT_EQ(r.exitCode, 22) << r.err;
    EXPECT_EQ(r.out, "Starting installer...\nInstallation failed with error code: 22: the system volume is case-sensitive\n");
    const std::string log = Log();
    EXPECT_NE(log.find("Drive is Case sensitive. Cannot Install."), std::string::npos) << log;
    // The searches show that each step was reached, the final state included, but not in which
    // order the steps came.
    EXPECT_NE(log.find("Performing operations for state: ACQUIRE_LOCKS"), std::string::npos);
    EXPECT_NE(log.find("Bootstrapper Lock acquired"), std::string::npos);
    EXPECT_NE(log.find("Performing operations for state: TERMINATE_PXB"), std::string::npos);
    EXPECT_NE(log.find("Inside main. Application ended with 22"), std::string::npos);
}

TEST_F(InstallRun, SilentRunWithBootstrapperLockHeldElsewhereFailsWith81) {
    if (::geteuid() != 0) GTEST_SKIP() << "a silent run needs root";
    const std::string folder = profile_.Dir() + "/esd";
    const std::string exe = InstallBundleAt(folder);
    fs::create_directories(folder + "/packages");
    WriteFile(folder + "/resources/OrvexVOZ.dylib", "library");
    // A system volume that ignores case keeps error 22 out of the way, so the lock is the only
    // obstacle.
    profile_.Update(Volumes(false));
    // The holder must live until Run returns, since the lock has to stay taken through all the
    // tries. The next line makes sure that it really is held.
    lumaris::testing::LockHolder holder("bootstrapper");
    ASSERT_TRUE(holder.Held());
    ProcessResult r = Run(exe, {"--mode=silent"});
    EXPECT_EQ(r.exitCode, 81) << r.err;
    // rfind with position 0 can match only at the start, so this asks whether the output begins
    // with the text. The reason after it varies and is searched for separately.
    EXPECT_EQ(r.out.rfind("Starting installer...\nInstallation failed with error code: 81: the installer's lock is not "
                          "taken: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("held by another"), std::string::npos) << r.out;
    const std::string log = Log();
    // One try and three more, a second apart.
    size_t tries = 0;
    // Each search starts one character past the last hit, so every logged failure is counted once.
    for (size_t at = log.find("Failed to acquire Bootstrapper Lock"); at != std::string::npos;
         at = log.find("Failed to acquire Bootstrapper Lock", at + 1)) {
        ++tries;
    }
    EXPECT_EQ(tries, 4u) << log;
    // A run that never got the lock must not claim it, even after the last try.
    EXPECT_EQ(log.find("Bootstrapper Lock acquired"), std::string::npos);
    EXPECT_NE(log.find("Inside main. Application ended with 81"), std::string::npos);
}

TEST_F(InstallRun, InstalledDesktopApplicationIsLaunchedUnlessTestWorkflow) {
    // The content is not a real program: the file at this path is what makes the run take the
    // application as installed.
    WriteFile(
        profile_.Root() + "/Applications/Utilities/Orvex Lumaris/OQW/Lumaris.app/Contents/MacOS/Lumaris",
        "app");
    const std::string folder = profile_.Dir() + "/dl";
    const std::string exe = InstallBundleAt(folder);
    ProcessResult r = Run(exe, {});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // With the application found, the run ends before it needs a window, so it succeeds without a
    // display.
    EXPECT_EQ(r.err.find("cannot open its window"), std::string::npos);
    EXPECT_NE(Log().find("Inside main. Application ended with 0"), std::string::npos);

    // A test workflow goes on to the windowed run instead, which needs a display.
    WriteFile(folder + "/" + kBundleName + "/Contents/Resources/config.xml",
              "<config><sapCode>test</sapCode></config>");
    // The application is still in place, so the new config alone changes the outcome.
    r = Run(exe, {});
    // Failing to open the window is the proof that the run went that way, so the check counts on
    // there being no display to use.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("cannot open its window"), std::string::npos);
    EXPECT_NE(Log().find("Inside main. Application ended with 1"), std::string::npos);
}

}  // namespace

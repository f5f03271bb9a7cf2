// A real windowed Install on a private X server: it opens its window, its page asks for the start
// data, and the screen is saved as a PNG before the run is ended by its pid.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "installer/products/tests/MakerSigning.h"
#include "platform/ui/WindowSnapshot.h"
#include "testing/support/ChildWait.h"
#include "testing/support/LockHolder.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"
#include "testing/support/TempDir.h"
#include "testing/support/Xvfb.h"
#include "testing/fixtures/SignedInRoad.h"
#include "testing/doubles/voz/VozScript.h"
#include "testing/support/JsonText.h"
#include <cstring>
#include <functional>
#include <memory>
// Last: Xlib's macros.
#include <gdk/gdkx.h>

extern char** environ;

namespace fs = std::filesystem;
using lumaris::testing::ProfileScope;
using lumaris::testing::ReadFile;
using lumaris::testing::WriteFile;

namespace {

constexpr const char* kBundleName = "Lumaris Installer.app";

class WindowedInstall : public ::testing::Test {
protected:
    // One X server for the whole program: GTK keeps its connection to the first display.
    static void SetUpTestSuite() {
        unavailable_ = lumaris::testing::Xvfb::Unavailable();
        if (!unavailable_.empty()) return;
        xvfb_ = new lumaris::testing::Xvfb();
        if (!xvfb_->Running()) {
            unavailable_ = xvfb_->Error();
            return;
        }
        xvfb_->Export();
        // No session bus or accessibility bus for this program's own screen reads.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/no-session-bus", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GDK_BACKEND", "x11", 1);
        if (!gtk_init_check(nullptr, nullptr)) unavailable_ = "GTK cannot open the display " + xvfb_->Display();
    }

    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }

    void SetUp() override {
        // The sign-in library's services on a closed local port: nothing leaves the machine.
        profile_.Update(lumaris::testing::SigninServiceKeys("https://127.0.0.1:1"));
        if (!unavailable_.empty()) {
            if (lumaris::testing::Xvfb::UnderCi()) FAIL() << "window tests cannot run under CI: " << unavailable_;
            GTEST_SKIP() << unavailable_;
        }
    }

    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            lumaris::testing::WaitForExitQuietly(pid_, nullptr);  // killed past the bound
        }
        for (uint32_t id : {36875944u, 2097308744u, 1724655217u})
            lumaris::testing::RemoveSemaphoreSet(profile_.Root() + "/tmp", id);
    }

    // Starts the bundle's Install with args; its output goes to files in the profile folder.
    void Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& extraEnv = {}) {
        const std::string folder = profile_.Dir() + "/dl";
        fs::create_directories(folder);
        fs::copy(LUMARIS_INSTALL_BUNDLE, folder + "/" + kBundleName,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        WriteFile(folder + "/" + kBundleName + "/Contents/Resources/config.xml", config_);
        // The trace marker: the log keeps level-10 lines. Its folders are the person's, as the
        // installer makes them.
        profile_.MakeHomeDirs(profile_.Home() + "/Library/Logs");
        WriteFile(profile_.Home() + "/Library/Logs/YVM.trace", "");

        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            const size_t eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        const std::string session = profile_.Dir() + "/session";
        fs::create_directories(session + "/runtime");
        ::chmod((session + "/runtime").c_str(), 0700);
        env["XDG_RUNTIME_DIR"] = session + "/runtime";
        env["XDG_CACHE_HOME"] = session + "/cache";
        env["XDG_DATA_HOME"] = session + "/data";
        env["XDG_CONFIG_HOME"] = session + "/config";
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + session + "/no-session-bus";
        env["NO_AT_BRIDGE"] = "1";
        env["GDK_BACKEND"] = "x11";
        env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
        env["GSETTINGS_BACKEND"] = "memory";
        env["ASAN_OPTIONS"] = "detect_leaks=0";
        for (const auto& [k, v] : extraEnv) env[k] = v;
        std::vector<std::string> envText;
        for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);

        std::vector<std::string> argvText = {folder + "/" + kBundleName + "/Contents/MacOS/Install"};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argvText) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (profile_.Dir() + "/out.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (profile_.Dir() + "/err.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }

    std::string Log() const { return ReadFile(profile_.Home() + "/Library/Logs/Lumaris/OQW/YVM.log"); }

    // Waits (bounded: a hang, not a timing) until the log holds text or the run has ended.
    bool WaitForLog(const std::string& text) {
        for (int i = 0; i < 1200; ++i) {
            if (Log().find(text) != std::string::npos) return true;
            int status = 0;
            if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                exitStatus_ = status;
                return Log().find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // The whole screen; nullptr when it cannot be read.
    static GdkPixbuf* Screen() {
        GdkWindow* root = gdk_get_default_root_window();
        return gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    }

    // Saves the screen once the page has drawn something (many colours), bounded.
    void SaveScreen(const std::string& name) {
        GdkPixbuf* shot = nullptr;
        for (int i = 0; i < 300; ++i) {
            if (shot) g_object_unref(shot);
            shot = Screen();
            if (shot && lumaris::platform::ui::SampledColours(shot) > 16) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_NE(shot, nullptr);
        EXPECT_GT(lumaris::platform::ui::SampledColours(shot), 16u) << "the screen stayed blank";
        fs::create_directories(LUMARIS_TEST_ARTIFACTS);
        EXPECT_TRUE(lumaris::platform::ui::SavePixbufPng(shot, std::string(LUMARIS_TEST_ARTIFACTS) + "/" + name));
        g_object_unref(shot);
    }

    // The start-up volume as the profile describes it.
    static Json::Value SystemVolume() {
        Json::Value volume;
        volume["mountPoint"] = "/";
        volume["name"] = "Macintosh HD";
        volume["caseSensitive"] = false;
        volume["removable"] = false;
        return volume;
    }

    // A system too old for the product: the system check ends in its error dialog.
    void PrepareTooOldSystem() {
        config_ = "<config><sapCode>KQWQ</sapCode></config>";
        Json::Value keys;
        keys["osVersion"] = "10.6.0";
        keys["volumes"].append(SystemVolume());
        profile_.Update(keys);
    }

    // The administrator's road: profile keys for the fake services and direct elevation, the local
    // package layout beside the bundle with a signed sample application (program is its
    // executable's text; executable when it is a script) and the VOZ double, and the bundle's
    // configuration with the sign-in page in the installer's own view.
    void PrepareRoad(const lumaris::testing::IdentityServiceFixture& service, const std::string& osVersion,
                     const std::string& program) {
        MakerSigning signing(profile_.Dir());
        Json::Value keys = signing.PackageServerKeys(profile_.Dir(), lumaris::testing::TestPki::Shared().CaFile());
        keys["tools"]["hdiutil"] = lumaris::testing::HdiutilTool();
        keys["osVersion"] = osVersion;
        keys["elevation"] = "direct";
        keys["signinServices"] = lumaris::testing::SigninServiceKeys(service.Origin())["signinServices"];
        keys["volumes"].append(SystemVolume());
        profile_.Update(keys);

        const std::string folder = profile_.Dir() + "/dl";
        WriteFile(folder + "/packages/ApplicationInfo.xml",
                  "<application><name>Lumaris</name><version>5.2.0</version><platform>osx10</platform></application>");
        WriteFile(folder + "/packages/Lumaris.app/Contents/Info.plist",
                  "<plist><dict><key>CFBundleShortVersionString</key><string>5.2.0</string></dict></plist>");
        const std::string executable = folder + "/packages/Lumaris.app/Contents/MacOS/Lumaris";
        WriteFile(executable, program);
        if (program.rfind("#!", 0) == 0) ::chmod(executable.c_str(), 0755);
        MakerSigning::Sign(folder + "/packages/Lumaris.app", signing.maker);
        MakerSigning::PlaceVoz(folder + "/resources/OrvexVOZ.dylib", &signing.maker);
        config_ = ReadFile(std::string(LUMARIS_INSTALL_BUNDLE) + "/Contents/Resources/config.xml");
        const size_t sso = config_.find("<enableWebSSOView1>true<");
        ASSERT_NE(sso, std::string::npos);
        config_.replace(sso, 24, "<enableWebSSOView1>false<");
    }

    // The bundle's config.xml; the test workflow starts at the welcome page.
    std::string config_ = "<config><sapCode>test</sapCode></config>";
    static inline lumaris::testing::Xvfb* xvfb_ = nullptr;
    static inline std::string unavailable_;
    ProfileScope profile_;
    pid_t pid_ = -1;
    int exitStatus_ = -1;
    unsigned long window_ = 0;  // the installer's window, once found
};

TEST_F(WindowedInstall, OpensItsWindowAndStartsThePage) {
    Start({});
    ASSERT_TRUE(WaitForLog("Sending message to UI: initialize")) << Log() << ReadFile(profile_.Dir() + "/err.txt");
    ASSERT_TRUE(WaitForLog("Sending message to UI: showSpinnerScreen")) << Log();
    SaveScreen("WindowedInstall.OpensItsWindowAndStartsThePage.png");
    ASSERT_TRUE(WaitForLog("Sending message to UI: showWelcomeScreen")) << Log();
    SaveScreen("WindowedInstall.OpensItsWindowAndStartsThePage.welcome.png");
    const std::string log = Log();
    EXPECT_EQ(log.find("Cannot open the window"), std::string::npos);
    ASSERT_GT(pid_, 0) << "the windowed run ended by itself:\n" << log;
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    int status = 0;
    const pid_t run = std::exchange(pid_, -1);  // reaped, or killed and reaped past the bound
    ASSERT_EQ(lumaris::testing::WaitForExit(run, &status, "the windowed run to end on SIGTERM"), run);
    EXPECT_TRUE(WIFSIGNALED(status) || WIFEXITED(status));
}

TEST_F(WindowedInstall, QuitOnTheErrorDialogEndsTheRun) {
    if (access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed (/usr/bin/xdotool)";
    // A full run on a system that is too old: the system check's error dialog, with Quit only.
    PrepareTooOldSystem();
    Start({});
    ASSERT_TRUE(WaitForLog("Sending message to UI: showErrorAlert")) << Log();
    SaveScreen("WindowedInstall.QuitOnTheErrorDialogEndsTheRun.png");
    // The dialog's main button has the keyboard: Enter presses Quit. The page may still be drawing
    // the dialog when the message is logged, so Enter is pressed again until the run ends (an Enter
    // before that meets no button).
    // The window may not be shown yet either: xdotool then finds none and it is tried again.
    bool ended = false;
    std::string typing;
    for (int i = 0; i < 60 && !ended; ++i) {
        const auto typed = lumaris::testing::RunProcess(
            {"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Orvex Lumaris$", "windowfocus", "key", "Return"});
        typing = "xdotool: " + std::to_string(typed.exitCode) + " " + typed.err;
        for (int j = 0; j < 10 && !ended; ++j) {
            ended = Log().find("Inside main. Application ended with 0") != std::string::npos;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_TRUE(ended) << typing << "\n" << Log();
    if (pid_ > 0) {
        const pid_t run = std::exchange(pid_, -1);
        ASSERT_EQ(lumaris::testing::WaitForExit(run, &exitStatus_, "the run to exit after Quit on its error dialog"), run);
    }
    ASSERT_TRUE(WIFEXITED(exitStatus_));
    EXPECT_EQ(WEXITSTATUS(exitStatus_), 0);
}

TEST_F(WindowedInstall, WithoutADisplayItSaysSoAndFails) {
    Start({}, {{"DISPLAY", ""}});
    ASSERT_TRUE(WaitForLog("Application ended with 1")) << Log() << ReadFile(profile_.Dir() + "/err.txt");
    if (pid_ > 0) {
        const pid_t run = std::exchange(pid_, -1);
        ASSERT_EQ(lumaris::testing::WaitForExit(run, &exitStatus_, "the run without a display to exit"), run);
    }
    ASSERT_TRUE(WIFEXITED(exitStatus_));
    EXPECT_EQ(WEXITSTATUS(exitStatus_), 1);
    EXPECT_NE(ReadFile(profile_.Dir() + "/err.txt").find("cannot open its window: no display"), std::string::npos);
}

TEST_F(WindowedInstall, TesterLibraryRunsOnlyWhenSignedByTheMaker) {
    MakerSigning signing(profile_.Dir());
    profile_.Update(signing.ProfileKeys());
    const std::string folder = profile_.Root() + "/Library/Application Support/Orvex";
    const std::string library = folder + "/HTMLViewTester.dylib";
    const std::string record = profile_.Dir() + "/tester.txt";
    struct Row {
        const char* name;
        const lumaris::testing::TestCertificate* signer;
        bool loaded;
    };
    const Row rows[] = {{"maker", &signing.maker, true}, {"foreign", &signing.foreign, false}, {"unsigned", nullptr, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::create_directories(folder);
        fs::remove(library);
        fs::remove(library + ".sig");
        fs::remove(record);
        fs::remove_all(profile_.Dir() + "/dl");
        fs::remove(profile_.Home() + "/Library/Logs/Lumaris/OQW/YVM.log");
        fs::copy_file(LUMARIS_TESTER_DOUBLE, library);
        if (row.signer) MakerSigning::Sign(library, *row.signer);
        Start({}, {{"LUMARIS_TESTER_RECORD", record}});
        ASSERT_TRUE(WaitForLog("Sending message to UI: initialize")) << Log();
        ASSERT_GT(pid_, 0);
        ::kill(pid_, SIGTERM);
        lumaris::testing::WaitForExit(std::exchange(pid_, -1), nullptr, "the windowed run to end on SIGTERM");
        if (row.loaded) {
            EXPECT_EQ(ReadFile(record), "initializeTester with-arguments\nregisterHTMLView main\nregisterHTMLView tav\n");
            EXPECT_EQ(Log().find("View tester library not loaded"), std::string::npos);
        } else {
            EXPECT_FALSE(fs::exists(record));
            const std::string log = Log();
            const size_t at = log.find("View tester library not loaded");
            EXPECT_NE(at, std::string::npos) << log;
            EXPECT_EQ(log.find("View tester library not loaded", at + 1), std::string::npos);
        }
    }
}

}  // namespace

namespace {

// The administrator's windowed road signed in by the sign-in library against the fake identity
// service: no welcome page below macOS 13, the sign-in page (its picture taken while the service
// holds it) sends the view to the redirect origin with a code, the run signs in without a click,
// skips the privacy notice for a non-type1 account and shows the main screen; the elevated child
// installs from the local package layout with the VOZ double.
TEST_F(WindowedInstall, AdministratorSignsInThroughThePageAndInstalls) {
    if (::geteuid() != 0) GTEST_SKIP() << "the administrator's road runs as root only";
    lumaris::testing::IdentityServiceFixture service;
    lumaris::testing::ScriptSignedInRoad(
        service, {"https://signin-return.lumaris.orvex.example/?code=c7", true, /*held=*/true});
    ASSERT_NO_FATAL_FAILURE(PrepareRoad(service, "12.6.0", "sample desktop application"));
    const std::string vozScript = profile_.Dir() + "/voz-script.json";
    WriteFile(vozScript, "{\"record\":\"" + profile_.Dir() + "/voz-record.json\"}");

    Start({}, {{"LUMARIS_VOZ_SCRIPT", vozScript}});
    // The sign-in page is up (the service holds it): its picture, then the page goes on.
    bool pageAsked = false;
    for (int i = 0; i < 1200 && !pageAsked; ++i) {
        pageAsked = !service.RequestsFor("GET", lumaris::testing::kTavAuthorizePath).empty();
        if (!pageAsked) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(pageAsked) << Log() << ReadFile(profile_.Dir() + "/err.txt");
    for (int i = 0; i < 100 && service.RequestsFor("GET", lumaris::testing::kRoadReleasePath).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    SaveScreen("WindowedInstall.AdministratorSignsIn.signin.png");
    lumaris::testing::ReleaseSigninPage(service);

    ASSERT_TRUE(WaitForLog("Sending message to UI: showMainScreen")) << Log();
    // The main screen (with the survey panel it shows during the install) is drawn by the time its
    // progress is updated.
    ASSERT_TRUE(WaitForLog("Sending message to UI: updateProgress")) << Log();
    SaveScreen("WindowedInstall.AdministratorSignsIn.main.png");
    const std::string log = Log();
    EXPECT_EQ(log.find("Sending message to UI: showWelcomeScreen"), std::string::npos);  // below macOS 13
    EXPECT_EQ(log.find("Sending message to UI: showGDPRScreen"), std::string::npos);     // not type1
    // The code exchange and the access token, the continuation's profile, the organisations.
    const auto tokens = service.RequestsFor("POST", lumaris::testing::kTavTokenPath);
    ASSERT_GE(tokens.size(), 2u);
    EXPECT_NE(tokens[0].body.find("code=c7"), std::string::npos);
    EXPECT_GE(service.RequestsFor("POST", lumaris::testing::kTavProfilePath).size(), 1u);
    EXPECT_EQ(service.RequestsFor("GET", lumaris::testing::kOrganizationsPath).size(), 1u);
    // The elevated child installs the desktop application with the VOZ double.
    EXPECT_TRUE(WaitForLog("OQW installation is completed successfully")) << Log();
    EXPECT_EQ(ReadFile(profile_.Root() + "/Applications/Utilities/Orvex Lumaris/OQW/Lumaris.app/Contents/MacOS/Lumaris"),
              "sample desktop application");
}

}  // namespace

namespace {

// Closing the window (WM_DELETE_WINDOW, what a title-bar close does) on each page of the
// administrator's road. Where the quit confirmation appears it is answered with "Continue
// installation" (the same page comes back) and, after a second close, with "Quit" (the quitting
// screen, then the end of the run); a page that has no confirmation ends the run at once. Every
// step is a PNG in the artifacts; a screen without the dialog where one belongs, or blank, fails.
struct ClosePage {
    const char* name;
    // What the second answer is: "quit" (continue, then close again and quit), "continue-ends"
    // (continue, and the run ends by itself), "no-confirmation" (the close ends the run).
    const char* ending;
};

class WindowClosing : public WindowedInstall, public ::testing::WithParamInterface<ClosePage> {
protected:
    static constexpr const char* kSampleProgram = "#!/bin/sh\necho sample desktop application\n";

    void SetUp() override {
        WindowedInstall::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (::geteuid() != 0 && std::string(GetParam().name) != "error")
            GTEST_SKIP() << "the administrator's road runs as root only";
        if (access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed (/usr/bin/xdotool)";
    }

    std::string Name(const std::string& step) const {
        return std::string("WindowClosing.") + GetParam().name + "." + step + ".png";
    }

    size_t Count(const std::string& text) const {
        const std::string log = Log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }

    // Bounded (a hang, not a timing): until the log holds text at least n times, or the run ended.
    bool WaitForCount(const std::string& text, size_t n) {
        for (int i = 0; i < 1200; ++i) {
            if (Count(text) >= n) return true;
            if (Ended()) return Count(text) >= n;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    bool Ended() {
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            exitStatus_ = status;
        }
        return pid_ <= 0;
    }

    // The installer's visible main window; 0 when there is none.
    static unsigned long Window() {
        const auto found = lumaris::testing::RunProcess(
            {"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Orvex Lumaris$"});
        return found.exitCode == 0 && !found.out.empty() ? std::stoul(found.out) : 0;
    }

    // What a title-bar close sends: WM_PROTOCOLS with WM_DELETE_WINDOW.
    // The window is looked up once (a search starts a program, slow on a loaded machine) and kept:
    // it stays the same window for the whole run.
    void CloseWindow() {
        for (int i = 0; i < 100 && window_ == 0; ++i) {
            window_ = Window();
            if (window_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const unsigned long window = window_;
        ASSERT_NE(window, 0u) << "no visible installer window to close";
        Display* display = gdk_x11_get_default_xdisplay();
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        ASSERT_NE(XSendEvent(display, window, False, NoEventMask, &event), 0);
        XFlush(display);
    }

    // Keys to the installer's window (the dialog's main button, Quit, has the keyboard).
    static void Keys(const std::vector<std::string>& keys) {
        std::vector<std::string> argv = {"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Orvex Lumaris$",
                                         "windowfocus", "--sync", "key", "--delay", "150"};
        argv.insert(argv.end(), keys.begin(), keys.end());
        lumaris::testing::RunProcess(argv);
    }

    // Presses keys until the log holds text once more than now (a press before the page has drawn
    // its button meets nothing, so it is pressed again); bounded.
    bool PressUntil(const std::vector<std::string>& keys, const std::string& text) {
        const size_t before = Count(text);
        for (int i = 0; i < 20; ++i) {
            Keys(keys);
            for (int j = 0; j < 30; ++j) {
                if (Count(text) > before) return true;
                if (Ended()) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        return false;
    }

    // Pixels of exactly one colour.
    static size_t PixelsOf(GdkPixbuf* shot, guchar r, guchar g, guchar b) {
        const int n = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
        const guchar* pixels = gdk_pixbuf_get_pixels(shot);
        size_t count = 0;
        for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y)
            for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
                const guchar* p = pixels + y * stride + x * n;
                if (p[0] == r && p[1] == g && p[2] == b) ++count;
            }
        return count;
    }
    // A dialog dims the whole page behind it to this grey.
    static bool ShowsDialog(GdkPixbuf* shot) { return PixelsOf(shot, 0x8f, 0x98, 0xa3) > 200000; }
    // What tells the page under test from a blank window and from the pages before it: the
    // pages' blue (the welcome page's button, the progress bar held at about half, the spinner's
    // arc on the spinner and launching pages) or the sign-in page's own background.
    bool ShowsPage(GdkPixbuf* shot) const {
        if (ShowsDialog(shot)) return false;
        const std::string page = GetParam().name;
        if (page == "signin") return PixelsOf(shot, 0xee, 0xf3, 0xfb) > 100000;
        const size_t blue = PixelsOf(shot, 0x14, 0x73, 0xe6);
        if (page == "welcome") return blue >= 2500;
        if (page == "progress") return blue >= 1500 && blue < 3000;
        return blue >= 50 && blue < 600;
    }

    // The share of pixels that differ between two screens of the same size.
    static double Differing(GdkPixbuf* a, GdkPixbuf* b) {
        const int w = gdk_pixbuf_get_width(a), h = gdk_pixbuf_get_height(a), n = gdk_pixbuf_get_n_channels(a);
        if (w != gdk_pixbuf_get_width(b) || h != gdk_pixbuf_get_height(b)) return 1.0;
        size_t differ = 0;
        for (int y = 0; y < h; ++y) {
            const guchar* pa = gdk_pixbuf_get_pixels(a) + y * gdk_pixbuf_get_rowstride(a);
            const guchar* pb = gdk_pixbuf_get_pixels(b) + y * gdk_pixbuf_get_rowstride(b);
            for (int x = 0; x < w; ++x)
                if (std::memcmp(pa + x * n, pb + x * n, 3) != 0) ++differ;
        }
        return static_cast<double>(differ) / (static_cast<double>(w) * h);
    }

    // Takes screens until one satisfies want (bounded); saves the last one taken under name and
    // returns it (owned by the caller), or nullptr when no screen could be read. A steady screen
    // also needs the screen before it to satisfy want and to look the same (no page mid-change).
    // Stops early once over() holds (the window is gone for good).
    GdkPixbuf* ScreenWhen(const std::string& name, const std::function<bool(GdkPixbuf*)>& want, bool& met,
                          bool steady = false, const std::function<bool()>& over = {}) {
        GdkPixbuf* shot = nullptr;
        GdkPixbuf* previous = nullptr;
        met = false;
        for (int i = 0; i < 600 && !met && !(over && over()); ++i) {
            if (previous) g_object_unref(previous);
            previous = shot;
            shot = Screen();
            met = shot && lumaris::platform::ui::SampledColours(shot) > 16 && want(shot);
            if (met && steady) met = previous && want(previous) && Differing(previous, shot) < 0.005;
            if (!met) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (previous) g_object_unref(previous);
        if (shot) {
            fs::create_directories(LUMARIS_TEST_ARTIFACTS);
            lumaris::platform::ui::SavePixbufPng(shot, std::string(LUMARIS_TEST_ARTIFACTS) + "/" + Name(name));
        }
        return shot;
    }

    // The same page as before (a spinner's turn or a caret may differ) without a dialog.
    GdkPixbuf* ExpectPageAgain(GdkPixbuf* page, const std::string& name) {
        bool met = false;
        GdkPixbuf* again = ScreenWhen(
            name,
            [&](GdkPixbuf* s) { return ShowsPage(s) && Differing(page, s) < 0.005; }, met, /*steady=*/true);
        EXPECT_TRUE(met) << Name(name) << ": not the page shown before the close (see " << Name("1-page") << ")\n"
                         << Road();
        return again;
    }

    // The log's lines about pages: what was sent, what came back, what the sign-in view loaded.
    std::string Road() const {
        std::istringstream in(Log());
        std::string road;
        for (std::string line; std::getline(in, line);) {
            for (const char* mark : {"Sending message to UI:", "Processing message from view:", "handleLoadComplete",
                                     "Executing UI action", "Performing operations for state"}) {
                const size_t at = line.find(mark);
                if (at != std::string::npos) {
                    road += line.substr(0, 23) + " " + line.substr(at) + "\n";
                    break;
                }
            }
        }
        return road;
    }

    // The launching page lasts only the installer's 5 s search for the application's window (a
    // fixed wait): on a machine too slow to close it within that time, the case cannot be tried.
    static constexpr const char* kTooSlow =
        "the launching page ended before the close reached the installer: the machine is too slow "
        "for this case\n";
    bool LaunchingEndedFirst() const {
        if (std::string(GetParam().name).rfind("launching", 0) != 0) return false;
        const std::string log = Log();
        const size_t ended = log.find("Performing operations for state: TERMINATE_PXB");
        const size_t closed = log.find("Processing message from view: cancelButtonClicked");
        return ended != std::string::npos && (closed == std::string::npos || ended < closed);
    }

    // The quit confirmation on screen after a close.
    void ExpectConfirmation(const std::string& name) {
        const std::string sent = "Sending message to UI: showQuitConfirmation";
        const size_t before = Count(sent);
        CloseWindow();
        if (!WaitForCount(sent, before + 1)) {
            if (LaunchingEndedFirst()) GTEST_SKIP() << kTooSlow << Road();
            FAIL() << "no quit confirmation after the close\n" << Log();
        }
        bool met = false;
        GdkPixbuf* shot = ScreenWhen(name, ShowsDialog, met);
        ASSERT_NE(shot, nullptr);
        g_object_unref(shot);
        ASSERT_TRUE(met) << Name(name) << ": the quit confirmation is not on screen\n" << Road();
    }

    void ExpectRunEnds() {
        for (int i = 0; i < 1200 && !Ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(Ended()) << "the run did not end\n" << Log();
        EXPECT_TRUE(WIFEXITED(exitStatus_)) << exitStatus_;
        EXPECT_NE(Log().find("Inside main. Application ended with"), std::string::npos);
    }

    // The administrator's road of AdministratorSignsInThroughThePageAndInstalls, with the welcome
    // page (macOS 13) and the sign-in page held until released.
    void StartRoad(lumaris::testing::IdentityServiceFixture& service, int authorizeDelayMs, int holdProgressMs) {
        Json::Value script = lumaris::testing::SignedInRoadScript(
            {"https://signin-return.lumaris.orvex.example/?code=c7", true, /*held=*/true});
        if (authorizeDelayMs > 0) {
            for (auto& answer : script[std::string("GET ") + lumaris::testing::kTavAuthorizePath])
                answer["delayMs"] = authorizeDelayMs;
        }
        std::string error;
        ASSERT_TRUE(service.SetScriptText(lumaris::testing::CompactJson(script), &error)) << error;
        // A program that opens no window: the installer waits for it on the launching page.
        ASSERT_NO_FATAL_FAILURE(PrepareRoad(service, "13.4.0", kSampleProgram));
        // A slow download (the same report again) keeps the progress page up.
        // The held report is of kind 0 (a report that may carry an error), which the installer
        // answers with the person's pause, resume or cancel; progress-only reports get none.
        Json::Value voz;
        voz["pauseLimit"] = 100000;
        voz["pausePollMs"] = 100;
        if (holdProgressMs > 0) {
            Json::Value steps(Json::arrayValue);
            steps.append(lumaris::testing::VozReport(1, 0));
            Json::Value held = lumaris::testing::VozReport(0, 50);
            held["holdMs"] = holdProgressMs;
            steps.append(held);
            steps.append(lumaris::testing::VozReport(2, 100));
            steps.append(lumaris::testing::VozReport(5, 0));
            steps.append(lumaris::testing::VozInstallAction());
            steps.append(lumaris::testing::VozReport(4, 100));
            voz["steps"] = steps;
        }
        const std::string vozScript = profile_.Dir() + "/voz-script.json";
        WriteFile(vozScript, lumaris::testing::CompactJson(voz));
        Start({}, {{"LUMARIS_VOZ_SCRIPT", vozScript}});
    }
};

TEST_P(WindowClosing, ClosesAndContinuesOrQuits) {
    const std::string page = GetParam().name;
    const std::string ending = GetParam().ending;
    lumaris::testing::IdentityServiceFixture service;
    if (page == "error") {
        // The system check's error dialog on a system that is too old: Quit is its only button.
        PrepareTooOldSystem();
        Start({});
        ASSERT_TRUE(WaitForLog("Sending message to UI: showErrorAlert")) << Log();
    } else {
        StartRoad(service, page == "spinner" ? 600000 : 0, page == "progress" ? 600000 : 0);
        ASSERT_TRUE(WaitForLog("Sending message to UI: showWelcomeScreen")) << Log() << ReadFile(profile_.Dir() + "/err.txt");
        const size_t spinners = Count("Sending message to UI: showSpinnerScreen");
        if (page != "welcome") {
            ASSERT_TRUE(PressUntil({"Return"}, "Processing message from view: welcomeContinue")) << Log();
        }
        if (page == "spinner") {
            ASSERT_TRUE(WaitForCount("Sending message to UI: showSpinnerScreen", spinners + 1)) << Log();
            // The sign-in page is asked for (its answer is late): the spinner stays.
            for (int i = 0; i < 600 && service.RequestsFor("GET", lumaris::testing::kTavAuthorizePath).empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (page == "signin") {
            ASSERT_TRUE(WaitForLog("Sending message to UI: showSUSIScreen")) << Log();
            ASSERT_TRUE(WaitForLog("handleLoadComplete: " + service.Origin())) << Log();
        }
        if (page == "progress" || page.rfind("launching", 0) == 0) {
            ASSERT_TRUE(WaitForLog("Sending message to UI: showSUSIScreen")) << Log();
            lumaris::testing::ReleaseSigninPage(service);
        }
        if (page == "progress") {
            // The held report: half of the download, 52 % of the whole bar with this road's weights.
            ASSERT_TRUE(WaitForLog("updateProgress Msg send with progress : 52")) << Road();
        }
        if (page.rfind("launching", 0) == 0) {
            // Found now: the launching page lasts only the installer's 5 s search for the
            // application's window.
            for (int i = 0; i < 100 && window_ == 0; ++i) {
                window_ = Window();
                if (window_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            ASSERT_TRUE(WaitForLog("Sending message to UI: showLaunchingScreen")) << Log();
        }
    }
    const bool launching = page.rfind("launching", 0) == 0;

    // The page itself, as the person sees it before the close.
    bool met = false;
    GdkPixbuf* shown = ScreenWhen(
        "1-page",
        [&](GdkPixbuf* s) {
            // The error page is its dialog; the others are pages without one.
            return page == "error" ? ShowsDialog(s) : ShowsPage(s);
        },
        met, /*steady=*/!launching);
    ASSERT_NE(shown, nullptr);
    std::unique_ptr<GdkPixbuf, void (*)(gpointer)> pageShot(shown, g_object_unref);
    ASSERT_TRUE(met) << Name("1-page") << "\n" << Road();

    if (ending == std::string("no-confirmation")) {
        // A dialog whose only way out is Quit: the close quits.
        CloseWindow();
        ASSERT_TRUE(WaitForLog("Sending message to UI: showQuittingScreen")) << Log();
        EXPECT_EQ(Count("Sending message to UI: showQuitConfirmation"), 0u);
        ExpectRunEnds();
        return;
    }

    if (LaunchingEndedFirst()) GTEST_SKIP() << kTooSlow << Road();
    const size_t spinnersBefore = Count("Sending message to UI: showSpinnerScreen");
    const size_t signinsBefore = Count("Sending message to UI: showSUSIScreen");
    ASSERT_NO_FATAL_FAILURE(ExpectConfirmation("2-confirmation"));
    if (IsSkipped()) return;
    if (ending == std::string("quit-ends")) {
        ASSERT_TRUE(PressUntil({"Return"}, "Processing message from view: quitConfirmationYesClicked")) << Log();
        ASSERT_TRUE(WaitForLog("Sending message to UI: showQuittingScreen")) << Log();
        ExpectRunEnds();
        return;
    }
    const std::string no = "Processing message from view: quitConfirmationNoClicked";
    ASSERT_TRUE(PressUntil({"shift+Tab", "Return"}, no)) << Log();
    if (ending == std::string("continue-ends")) {
        // The road was over: the run ends as it would have, the application installed.
        ExpectRunEnds();
        EXPECT_EQ(Count("Sending message to UI: showQuittingScreen"), 0u);
        EXPECT_EQ(ReadFile(profile_.Root() + "/Applications/Utilities/Orvex Lumaris/OQW/Lumaris.app/Contents/MacOS/Lumaris"),
                  kSampleProgram);
        return;
    }
    if (page == "signin") {
        // The sign-in page is loaded again and comes back in front.
        ASSERT_TRUE(WaitForCount("Sending message to UI: showSUSIScreen", signinsBefore + 1)) << Log();
    }
    if (page == "spinner") {
        ASSERT_TRUE(WaitForCount("Sending message to UI: showSpinnerScreen", spinnersBefore + 1)) << Log();
    }
    GdkPixbuf* again = ExpectPageAgain(pageShot.get(), "3-continued");
    if (again) g_object_unref(again);

    ASSERT_NO_FATAL_FAILURE(ExpectConfirmation("4-confirmation-again"));
    ASSERT_TRUE(PressUntil({"Return"}, "Processing message from view: quitConfirmationYesClicked")) << Log();
    ASSERT_TRUE(WaitForLog("Sending message to UI: showQuittingScreen")) << Log();
    bool quitting = false;
    // The quitting screen may last less than a frame: looked for until the run ends, not asserted.
    GdkPixbuf* last = ScreenWhen(
        "5-quitting", [](GdkPixbuf* s) { return !ShowsDialog(s); }, quitting, false, [this] { return Ended(); });
    if (last) g_object_unref(last);
    ExpectRunEnds();
    // The sign-in page never arrived: its view never came in front of the spinner.
    if (page == "spinner") {
        EXPECT_EQ(Count("Sending message to UI: showSUSIScreen"), 0u) << Road();
    }
}

INSTANTIATE_TEST_SUITE_P(EveryPage, WindowClosing,
                         ::testing::Values(ClosePage{"welcome", "quit"}, ClosePage{"spinner", "quit"},
                                           ClosePage{"signin", "quit"}, ClosePage{"progress", "quit"},
                                           ClosePage{"launching", "continue-ends"},
                                           ClosePage{"launching-quit", "quit-ends"},
                                           ClosePage{"error", "no-confirmation"}),
                         [](const ::testing::TestParamInfo<ClosePage>& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

}  // namespace

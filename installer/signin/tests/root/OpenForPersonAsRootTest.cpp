// Root opens things for the person at the console: the configured browser (the user's own or the
// system's), the URL and folder opener, a found product, the installed application, the system
// monitor and the de-elevated tool each start as a fresh login session's program of the console
// user's: that user's ids, home, a session of its own without a controlling terminal, standard
// streams on /dev/null and no other descriptor, a umask of 022 and the folder "/"; with nobody at
// the console, or a root console user and a program another user can change, nothing runs. The
// openers run from a terminal of root's, with root's output on a root-only file and root's umask 000.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "analytics/ETSWrapper.h"
#include "analytics/IngestWrapper.h"
#include "foundation/BundleUtils.h"
#include "foundation/PlatformUtils.h"
#include "foundation/ProcessUtils.h"
#include "installer/app/ApplicationContext.h"
#include "installer/config/YVMUtils.h"
#include "installer/products/DesktopServiceHost.h"
#include "installer/signin/WebSSOBrowser.h"
#include "platform/plist/Plist.h"
#include "testing/support/ChildWait.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/ToolPaths.h"
#include "testing/support/Wait.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 2001;
constexpr int kRootOnlyFd = 77;  // a descriptor of root's that no program opened for the person may keep
// Set in the run of a case that root's terminal runs (RunAtRootsTerminal).
constexpr const char* kAtRootsTerminal = "LUMARIS_TEST_AT_ROOTS_TERMINAL";

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

// The file a row's program records into: the row's name with only letters and digits kept.
std::string FileName(const std::string& row) {
    std::string name;
    for (char c : row)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// Runs the current case again in a child as root's interactive shell would run the installer: in a
// session whose controlling terminal (and standard input) is a pseudo-terminal of root's, standard
// output and error on a root-only file in `rootOnly` and root's umask 000. What the run wrote is the
// result, with its exit status first.
std::string RunAtRootsTerminal(const std::string& rootOnly) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "no pseudo-terminal";
    const std::string terminal = ::ptsname(master);
    const std::string output = rootOnly + "/output";
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> args = {
        "/proc/self/exe", std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
    // Root's locale, which the person's program must not get (first, so that it is the one in force).
    std::vector<std::string> env = {std::string(kAtRootsTerminal) + "=1", "LC_ALL=xx_XX.UTF-8",
                                    "LANG=xx_XX.UTF-8"};
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A session leader that opens a terminal takes it as its controlling terminal.
        if (::setsid() < 0) ::_exit(120);
        const int tty = ::open(terminal.c_str(), O_RDWR);
        if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(121);
        if (::dup2(tty, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(122);
        if (tty > 2) ::close(tty);
        ::umask(0);
        // A session keyring holding a secret of root's, and a raised nice value.
        static const char kSecret[] = "root's secret";
        if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, "lumaris-roots-terminal") < 0 ||
            ::syscall(SYS_add_key, "user", "lumaris-roots-secret", kSecret, sizeof kSecret,
                      KEY_SPEC_SESSION_KEYRING) < 0 ||
            ::setpriority(PRIO_PROCESS, 0, 5) != 0)
            ::_exit(124);
        // Hang-ups ignored, as under nohup.
        ::signal(SIGHUP, SIG_IGN);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(123);
    }
    ::close(out);
    int status = 0;
    if (pid > 0)
        lumaris::testing::WaitForExit(pid, &status, "the run at root's terminal",
                                      3 * lumaris::testing::kWaitBound);
    ::close(master);
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    return "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "\n" + text.str();
}

// Sets the umask for its scope and puts the earlier one back at its end.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : earlier_(::umask(mask)) {}
    ~UmaskScope() { ::umask(earlier_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t earlier_;
};

// True in the run that root's terminal runs, after checking that it is so. The openers then run
// with root's umask 000; what the test plants is made with 022 (UmaskScope), as an administrator's.
bool AtRootsTerminal() {
    if (std::getenv(kAtRootsTerminal) == nullptr) return false;
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(tty, 0) << "no controlling terminal";
    if (tty >= 0) ::close(tty);
    struct stat st {};
    EXPECT_EQ(::fstat(1, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 077) == 0) << "output not root-only";
    const mode_t mask = ::umask(0);
    EXPECT_EQ(mask, 0u);
    return true;
}

class OpenForPersonAsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: programs are opened for another user";
        // The test's folders may be passed through by the console user; its output folder is theirs.
        ::chmod(scope_.Dir().c_str(), 0755);
        {
            // The system root as a system has it, whatever root's umask is.
            const UmaskScope planting(022);
            fs::create_directories(scope_.Root() + "/Applications");
            ::chmod(scope_.Root().c_str(), 0755);
        }
        out_ = scope_.Dir() + "/out";
        fs::create_directories(out_);
        ASSERT_EQ(::chown(out_.c_str(), kUser, kUser), 0);
        // A root-only file open without close-on-exec, as a careless library might leave one.
        fs::create_directories(scope_.Dir() + "/root-only");
        ::chmod((scope_.Dir() + "/root-only").c_str(), 0700);
        WriteText(scope_.Dir() + "/root-only/secret", "secret\n");
        const int fd = ::open((scope_.Dir() + "/root-only/secret").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::dup2(fd, kRootOnlyFd), kRootOnlyFd);
        ::close(fd);
        IngestWrapper::destroyInstance();
        ETSWrapper::destroyInstance();
        ApplicationContext::getInstance();
    }
    void TearDown() override {
        ::close(kRootOnlyFd);
        ApplicationContext::destroyInstance();
    }

    // The console user 2001 with a home of their own (not in the user database).
    void ConsoleUser(uid_t uid) {
        const UmaskScope planting(022);
        Json::Value keys(Json::objectValue);
        keys["consoleUser"]["name"] = uid == 0 ? "root" : "pat";
        keys["consoleUser"]["uid"] = static_cast<Json::UInt>(uid);
        keys["consoleUser"]["gid"] = static_cast<Json::UInt>(uid);
        scope_.Update(keys);
        const std::string home = scope_.Home();
        fs::create_directories(home + "/Applications");
        for (const std::string& folder : {home, home + "/Applications"})
            ASSERT_EQ(::chown(folder.c_str(), uid, uid), 0);
    }
    void NobodyAtTheConsole() {
        const UmaskScope planting(022);
        Json::Value keys(Json::objectValue);
        keys["consoleUser"] = Json::Value();
        scope_.Update(keys);
    }
    void Tool(const std::string& name, const std::string& path) {
        const UmaskScope planting(022);
        Json::Value keys(Json::objectValue);
        keys["tools"][name] = path;
        scope_.Update(keys);
    }

    // A program that records, under the row's name, how it was started (testing/doubles/personprobe.cpp).
    void Probe(const std::string& path, const std::string& row, uid_t owner, mode_t mode = 0755) {
        const UmaskScope planting(022);
        fs::create_directories(fs::path(path).parent_path());
        WriteText(path, "#!/bin/sh\nexec '" + lumaris::testing::PersonProbe() + "' '" + out_ + "/" +
                            FileName(row) + "'\n");
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    }
    // A bundle whose executable is the probe.
    std::string Bundle(const std::string& folder, const std::string& name, const std::string& bundleId,
                       const std::string& row, uid_t owner) {
        const UmaskScope planting(022);
        const std::string bundle = folder + "/" + name + ".app";
        fs::create_directories(bundle + "/Contents/MacOS");
        Json::Value info(Json::objectValue);
        info["CFBundleIdentifier"] = bundleId;
        info["CFBundleExecutable"] = name;
        WriteText(bundle + "/Contents/Info.plist", lumaris::platform::plist::Write(info));
        Probe(bundle + "/Contents/MacOS/" + name, row, owner);
        for (const std::string& f : {bundle, bundle + "/Contents", bundle + "/Contents/MacOS"})
            EXPECT_EQ(::chown(f.c_str(), owner, owner), 0);
        return bundle;
    }
    // What the row's program recorded (waited for when it should run); empty when it did not run.
    std::string Result(const std::string& row, bool wait) {
        const std::string path = out_ + "/" + FileName(row);
        // A row whose program does not come fails on its record, and the next rows still run.
        if (wait) lumaris::testing::WaitUntilQuietly([&] { return fs::exists(path); });
        return fs::exists(path) ? ReadAll(path) : std::string();
    }

    lumaris::testing::ProfileScope scope_;
    std::string out_;
};

struct Row {
    const char* name;
    uid_t consoleUser;     // the row may leave nobody at the console
    bool opened;           // what the opener reports
    const char* expected;  // what the program recorded ("<home>" stands for the user's home); empty: not run
};

// A record without the one descriptor a script started from its open file keeps: the interpreter reads
// the script through it (/dev/fd/N). Only a line naming a probe script itself is left out.
std::string WithoutItsOwnScript(const std::string& record) {
    std::string out;
    size_t start = 0;
    while (start < record.size()) {
        size_t end = record.find('\n', start);
        end = end == std::string::npos ? record.size() : end + 1;
        const std::string line = record.substr(start, end - start);
        start = end;
        const size_t space = line.find(' ', 3);
        if (line.rfind("fd ", 0) == 0 && space != std::string::npos && std::strtol(line.c_str() + 3, nullptr, 10) > 2) {
            const std::string path = line.substr(space + 1, line.size() - space - 2);
            if (ReadAll(path).rfind("#!/bin/sh\nexec '" + lumaris::testing::PersonProbe() + "' ", 0) == 0) continue;
        }
        out += line;
    }
    return out;
}

TEST_F(OpenForPersonAsRoot, EachOpenerRunsAsTheConsoleUserOrNotAtAll) {
    if (!AtRootsTerminal()) {
        const std::string run = RunAtRootsTerminal(scope_.Dir() + "/root-only");
        EXPECT_EQ(run.substr(0, 7), "exit 0\n") << run;
        EXPECT_NE(run.find("[       OK ] OpenForPersonAsRoot.EachOpener"), std::string::npos) << run;
        return;
    }
    const std::string url = "https://127.0.0.1:9/signin?x=1";
    // A fresh login session's program of the console user's, with none of root's session, terminal,
    // descriptors or umask.
    const std::string session =
        "session own\nterminal none\nfd 0 /dev/null\nfd 1 /dev/null\nfd 2 /dev/null\numask 0022\n"
        "signals blocked 0000000000000000 ignored 0000000000000000\nfolder /\nkeyring empty\nnice 0\n"
        "locale none\n";
    const std::string asUser = "ids 2001 2001\ngroups\nhome <home>\n" + session;
    const std::string asRoot = "ids 0 0\ngroups 0\nhome <home>\n" + session;
    const std::map<std::string, std::function<bool()>> open = {
        {"browser from ~/Applications",
         [&] {
             Bundle(scope_.Home() + "/Applications", "Firefox", "org.mozilla.firefox",
                    "browser from ~/Applications", kUser);
             ApplicationContext::getInstance()->config.setValue("browser", "firefox");
             Tool("xdg-open", scope_.Dir() + "/no-opener");
             return WebSSOBrowser::getInstance()->openUrlInExternalBrowser(url);
         }},
        {"browser from system Applications",
         [&] {
             Bundle(scope_.Root() + "/Applications", "Google Chrome", "com.google.Chrome",
                    "browser from system Applications", 0);
             ApplicationContext::getInstance()->config.setValue("browser", "chrome");
             Tool("xdg-open", scope_.Dir() + "/no-opener");
             return WebSSOBrowser::getInstance()->openUrlInExternalBrowser(url);
         }},
        {"opener of a URL",
         [&] {
             Probe(scope_.Dir() + "/tools/url-opener", "opener of a URL", 0);
             Tool("xdg-open", scope_.Dir() + "/tools/url-opener");
             return OOBEUtils::OpenURLInBrowser(url, true);
         }},
        {"opener of a folder",
         [&] {
             Probe(scope_.Dir() + "/tools/folder-opener", "opener of a folder", 0);
             Tool("xdg-open", scope_.Dir() + "/tools/folder-opener");
             return OOBEUtils::OpenURLInBrowser("file://" + scope_.Home() + "/Applications", false);
         }},
        {"found product",
         [&] {
             Bundle(scope_.Home() + "/Applications", "Product", "com.example.product", "found product",
                    kUser);
             std::string bundle, executable;
             if (!OOBEUtils::GetAppPathForBundleId("com.example.product", bundle) ||
                 !OOBEUtils::GetBundleExecutablePath(bundle, executable))
                 return false;
             return ProcessUtils::OpenApplication(executable, {});
         }},
        {"installed application",
         [&] {
             const std::string bundle = Bundle(scope_.Root() + "/Applications/Utilities", "Lumaris",
                                               "com.example.installed", "installed application", 0);
             auto host = MakeContextDesktopServiceHost(*ApplicationContext::getInstance());
             uint64_t error = 0;
             return host->openApplication(bundle + "/Contents/MacOS/Lumaris", {"--showwindow=false"}, false,
                                          error);
         }},
        {"system monitor",
         [&] {
             Probe(scope_.Dir() + "/tools/monitor", "system monitor", 0);
             Tool("activity_monitor", scope_.Dir() + "/tools/monitor");
             return YVMUtils::openActivityMonitor();
         }},
        {"de-elevated tool",
         [&] {
             Probe(scope_.Dir() + "/tools/collector", "de-elevated tool", 0);
             uint64_t error = 0;
             int64_t status = -1;
             return ProcessUtils::LaunchProcessDeElevated(scope_.Dir() + "/tools/collector", {}, error, true,
                                                          status, false) &&
                    status == 0;
         }},
        {"nobody at the console",
         [&] {
             Probe(scope_.Dir() + "/tools/lonely-opener", "nobody at the console", 0);
             Tool("xdg-open", scope_.Dir() + "/tools/lonely-opener");
             NobodyAtTheConsole();
             return OOBEUtils::OpenURLInBrowser(url, false);
         }},
        {"root at the console, opener others can change",
         [&] {
             const std::string shared = scope_.Dir() + "/shared";
             fs::create_directories(shared);
             ::chmod(shared.c_str(), 0777);
             Probe(shared + "/opener", "root at the console, opener others can change", kUser);
             Tool("xdg-open", shared + "/opener");
             return OOBEUtils::OpenURLInBrowser(url, false);
         }},
        {"root at the console, system opener",
         [&] {
             Probe(scope_.Dir() + "/tools/root-opener", "root at the console, system opener", 0);
             Tool("xdg-open", scope_.Dir() + "/tools/root-opener");
             return OOBEUtils::OpenURLInBrowser(url, false);
         }},
    };
    const Row rows[] = {
        {"browser from ~/Applications", kUser, true, asUser.c_str()},
        {"browser from system Applications", kUser, true, asUser.c_str()},
        {"opener of a URL", kUser, true, asUser.c_str()},
        {"opener of a folder", kUser, true, asUser.c_str()},
        {"found product", kUser, true, asUser.c_str()},
        {"installed application", kUser, true, asUser.c_str()},
        {"system monitor", kUser, true, asUser.c_str()},
        {"de-elevated tool", kUser, true, asUser.c_str()},
        {"nobody at the console", kUser, false, ""},
        {"root at the console, opener others can change", 0, false, ""},
        {"root at the console, system opener", 0, true, asRoot.c_str()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ConsoleUser(row.consoleUser);
        const std::string home = scope_.Home();
        bool opened = false;
        {
            const UmaskScope roots(0);
            opened = open.at(row.name)();
        }
        EXPECT_EQ(opened, row.opened);
        std::string expected = row.expected;
        const size_t at = expected.find("<home>");
        if (at != std::string::npos) expected.replace(at, 6, home);
        EXPECT_EQ(WithoutItsOwnScript(Result(row.name, opened && !expected.empty())), expected);
    }
}

}  // namespace

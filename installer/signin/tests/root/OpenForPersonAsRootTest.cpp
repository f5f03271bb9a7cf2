// Root opens things for the person at the console: the configured browser (the user's own or the
// system's), the URL and folder opener, a found product, the installed application and the system
// monitor each run with the console user's ids, home and no descriptor of root's; with nobody at the
// console, or a root console user and a program another user can change, nothing runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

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
#include "testing/support/ProfileScope.h"
#include "testing/support/Wait.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 2001;
constexpr int kRootOnlyFd = 77;  // a descriptor of root's that no program opened for the person may keep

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

class OpenForPersonAsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: programs are opened for another user";
        // The test's folders may be passed through by the console user; its output folder is theirs.
        ::chmod(scope_.Dir().c_str(), 0755);
        fs::create_directories(scope_.Root() + "/Applications");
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
        Json::Value keys(Json::objectValue);
        keys["consoleUser"] = Json::Value();
        scope_.Update(keys);
    }
    void Tool(const std::string& name, const std::string& path) {
        Json::Value keys(Json::objectValue);
        keys["tools"][name] = path;
        scope_.Update(keys);
    }

    // A program that writes, under the row's name, the ids and home it ran with and whether root's
    // descriptor reached it.
    void Probe(const std::string& path, const std::string& row, uid_t owner, mode_t mode = 0755) {
        fs::create_directories(fs::path(path).parent_path());
        const std::string result = out_ + "/" + FileName(row);
        WriteText(path,
                  "#!/bin/sh\n{ /usr/bin/id -u; /usr/bin/id -g; /usr/bin/id -G; echo \"$HOME\"\n"
                  "  if [ -e /proc/$$/fd/" +
                      std::to_string(kRootOnlyFd) +
                      " ]; then echo root-fd;"
                      " else echo no-root-fd; fi; } > '" +
                      result + ".part' && /bin/mv '" + result + ".part' '" + result + "'\n");
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    }
    // A bundle whose executable is the probe.
    std::string Bundle(const std::string& folder, const std::string& name, const std::string& bundleId,
                       const std::string& row, uid_t owner) {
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
        if (wait) lumaris::testing::WaitUntil([&] { return fs::exists(path); }, "the program of " + row);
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

TEST_F(OpenForPersonAsRoot, EachOpenerRunsAsTheConsoleUserOrNotAtAll) {
    const std::string url = "https://127.0.0.1:9/signin?x=1";
    const std::string asUser = "2001\n2001\n2001\n<home>\nno-root-fd\n";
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
        {"nobody at the console", kUser, false, ""},
        {"root at the console, opener others can change", 0, false, ""},
        {"root at the console, system opener", 0, true, "0\n0\n0\n<home>\nno-root-fd\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ConsoleUser(row.consoleUser);
        const std::string home = scope_.Home();
        EXPECT_EQ(open.at(row.name)(), row.opened);
        std::string expected = row.expected;
        const size_t at = expected.find("<home>");
        if (at != std::string::npos) expected.replace(at, 6, home);
        const std::string got = Result(row.name, !expected.empty());
        if (row.consoleUser == 0 && !expected.empty()) {
            // Root's own run keeps root's environment: only its ids and the closed descriptor count.
            EXPECT_EQ(got.substr(0, 4), expected.substr(0, 4));
            EXPECT_NE(got.find("no-root-fd"), std::string::npos) << got;
        } else {
            EXPECT_EQ(got, expected);
        }
    }
}

}  // namespace

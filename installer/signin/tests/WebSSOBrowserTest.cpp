// The configured browser: found by bundle identifier, started with the URL as its one argument,
// falling back to the default browser (the profile's URL opener), with the events of each case.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "analytics/ETSWrapper.h"
#include "analytics/IngestWrapper.h"
#include "installer/app/ApplicationContext.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "installer/signin/WebSSOBrowser.h"
#include "platform/plist/Plist.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TesterAtConsole.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string rather than an error, so a program that never
// ran shows up as a plain mismatch in the comparison.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller starts a program that reads it.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

// A URL whose characters a shell would act on.
constexpr const char* kUrl = "https://127.0.0.1:9/signin?token=s3cr3t&x=\"a b\";touch${IFS}pwned`id`";

class WebSSOBrowserTest : public ::testing::Test {
protected:
    WebSSOBrowserTest() {
        opener_ = scope_.Dir() + "/xdg-open";
        fs::copy_file(LUMARIS_ARGV_RECORDER, opener_);
        Json::Value keys;
        keys["tools"]["xdg-open"] = opener_;
        keys["consoleUser"] = lumaris::testing::ConsoleUserIsTester();
        scope_.Update(keys);
        // The event singletons are dropped before the context is created, so a case that expects
        // exactly one event does not count those of an earlier case.
        IngestWrapper::destroyInstance();
        ETSWrapper::destroyInstance();
        ApplicationContext::getInstance();
    }
    // The destructor body runs before the members are destroyed, so the context goes while the
    // profile of scope_ still exists.
    ~WebSSOBrowserTest() override { ApplicationContext::destroyInstance(); }

    void Configure(const std::string& browser) { ApplicationContext::getInstance()->config.setValue("browser", browser); }
    // The browser's bundle with the argument recorder as its executable.
    std::string Install(const std::string& name, const std::string& bundleId) {
        // The name is used for both the bundle and the executable: "Google Chrome" gives
        // Applications/Google Chrome.app/Contents/MacOS/Google Chrome, a path with spaces in it.
        // The returned path is also the stem of the ".args" and ".exit" files.
        const std::string bundle = scope_.Root() + "/Applications/" + name + ".app";
        fs::create_directories(bundle + "/Contents/MacOS");
        Json::Value info(Json::objectValue);
        info["CFBundleIdentifier"] = bundleId;
        info["CFBundleExecutable"] = name;
        WriteText(bundle + "/Contents/Info.plist", lumaris::platform::plist::Write(info));
        const std::string executable = bundle + "/Contents/MacOS/" + name;
        fs::copy_file(LUMARIS_ARGV_RECORDER, executable);
        return executable;
    }
    // Joins the event's value and consumer name into one string, such as "browser/Chrome", so one
    // comparison checks the order, the number and both fields of the matching events.
    static std::vector<std::string> IngestValues(const std::string& name) {
        std::vector<std::string> values;
        for (auto& e : IngestWrapper::getInstance()->sentEvents()) {
            if (e["event.context_guid"] == name) values.push_back(e["event.value"] + "/" + e["consumer.name"]);
        }
        return values;
    }
    // An event of the right type counts only if it also carries a non-empty webSSOBrowser, so an
    // expected count of 1 checks that field too.
    static int EtsCount(const std::string& name) {
        int n = 0;
        for (auto& e : ETSWrapper::getInstance()->submittedEvents())
            n += e["eventType"] == name && e["webSSOBrowser"] != "";
        return n;
    }

    // Declared before opener_ and destroyed after it; the constructor body needs its directory to
    // build the opener's path.
    lumaris::testing::ProfileScope scope_;
    std::string opener_;
};

struct InstalledCase {
    const char* configured;
    bool installed;
    const char* error;
};

TEST_F(WebSSOBrowserTest, KeyOfTheTableAndInstalledBundleDecideInstalled) {
    Install("Google Chrome", "com.google.Chrome");
    // Only Chrome is installed here. Both spellings find it, so letter case does not matter;
    // "firefox" is a known key without a bundle, while "edge" and the empty setting are not known
    // at all and get the other error text.
    const InstalledCase cases[] = {
        {"Chrome", true, ""}, {"chrome", true, ""},
        {"firefox", false, "browser-not-installed"},
        {"edge", false, "browser-not-supported"},
        {"", false, "browser-not-supported"},
    };
    for (const InstalledCase& c : cases) {
        Configure(c.configured);
        // A fresh string for each case, so text left by the previous row cannot satisfy the check.
        std::string error;
        EXPECT_EQ(WebSSOBrowser::getInstance()->isBrowserInstalled(error), c.installed) << c.configured;
        EXPECT_EQ(error, c.error) << c.configured;
    }
}

TEST_F(WebSSOBrowserTest, CommandIsTheBundleExecutableAndTheHttpsUrl) {
    const std::string executable = Install("Firefox", "org.mozilla.firefox");
    Configure("FireFox");
    std::vector<std::string> command;
    ASSERT_TRUE(WebSSOBrowser::getInstance()->getBrowserCommand(kUrl, command));
    // The command is a list of two elements, not a command line: the quotes, the space and the
    // semicolon of kUrl stay inside the second one.
    EXPECT_EQ(command, (std::vector<std::string>{executable, kUrl}));
    // The browser is installed and configured, so the scheme alone causes this refusal.
    EXPECT_FALSE(WebSSOBrowser::getInstance()->getBrowserCommand("http://127.0.0.1/x", command));
}

TEST_F(WebSSOBrowserTest, InstalledBrowserGetsTheUrlAsItsOneArgument) {
    const std::string executable = Install("Google Chrome", "com.google.Chrome");
    Configure("Chrome");
    ModuleLogCapture capture;
    EXPECT_TRUE(WebSSOBrowser::getInstance()->openUrlInExternalBrowser(kUrl));
    // A URL split at the space in "a b" would have been recorded as more than one argument and
    // would not match.
    EXPECT_EQ(ReadAll(executable + ".args"), std::string(kUrl) + "\n");
    EXPECT_FALSE(fs::exists(opener_ + ".args"));
    // The touch inside kUrl would leave this file if a shell had interpreted the URL in that
    // directory.
    EXPECT_FALSE(fs::exists(scope_.Dir() + "/pwned"));
    EXPECT_EQ(IngestValues("pxb-webSSO-openBrowser-success"), std::vector<std::string>{"browser/Chrome"});
    EXPECT_EQ(EtsCount("pxb-webSSO-openBrowser-success"), 1);
    for (const auto& line : capture.All())
        EXPECT_EQ(line.message.find("s3cr3t"), std::string::npos) << line.message;
    // The log masks each query value and keeps its name. The value of x runs to the end of the
    // URL, as no further & follows, so its quotes and backticks are masked with it.
    EXPECT_TRUE(capture.Has(30, "Browser identified. Command is " + executable +
                                    " https://127.0.0.1:9/signin?token=****&x=****"));
}

TEST_F(WebSSOBrowserTest, FailingBrowserFallsBackToTheDefaultBrowserWhoseResultCounts) {
    const std::string executable = Install("Opera", "com.operasoftware.Opera");
    // Status 3 makes the browser count as failed although it was found and started, which is what
    // triggers the fallback.
    WriteText(executable + ".exit", "3");
    Configure("opera");
    EXPECT_TRUE(WebSSOBrowser::getInstance()->openUrlInExternalBrowser(kUrl));
    EXPECT_EQ(ReadAll(opener_ + ".args"), std::string(kUrl) + "\n");
    // The value names what was opened in the end, and the consumer name keeps the browser that was
    // configured.
    EXPECT_EQ(IngestValues("pxb-webSSO-openBrowser-fallback"), std::vector<std::string>{"system-browser/opera"});
    EXPECT_EQ(EtsCount("pxb-webSSO-openBrowser-fallback"), 1);

    // The default browser refuses too: the page is told so.
    WriteText(opener_ + ".exit", "1");
    EXPECT_FALSE(WebSSOBrowser::getInstance()->openUrlInExternalBrowser(kUrl));
}

TEST_F(WebSSOBrowserTest, BrowserOutsideTheTableOpensTheDefaultBrowser) {
    Configure("edge");
    EXPECT_TRUE(WebSSOBrowser::getInstance()->openUrlInExternalBrowser(kUrl));
    EXPECT_EQ(ReadAll(opener_ + ".args"), std::string(kUrl) + "\n");
    // A browser that cannot be looked up reports "unidentified", not "fallback", which is kept for
    // one that was started and failed.
    EXPECT_EQ(IngestValues("pxb-webSSO-openBrowser-unidentified"),
              std::vector<std::string>{"default-system-browser/edge"});
    EXPECT_EQ(EtsCount("pxb-webSSO-openBrowser-unidentified"), 1);
}

TEST_F(WebSSOBrowserTest, UrlThatIsNotHttpsIsNotOpened) {
    const std::string executable = Install("Google Chrome", "com.google.Chrome");
    Configure("chrome");
    for (const char* url : {"http://127.0.0.1/signin", "file:///etc/passwd", "javascript:alert(1)", ""})
        EXPECT_FALSE(WebSSOBrowser::getInstance()->openUrlInExternalBrowser(url)) << url;
    EXPECT_FALSE(fs::exists(executable + ".args"));
    // The refusal covers the fallback too: a URL with another scheme, or an empty one, is not
    // passed on to the default browser.
    EXPECT_FALSE(fs::exists(opener_ + ".args"));
}

}  // namespace

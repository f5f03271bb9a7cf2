/*
 * Resolves the configured browser name to a bundle identifier, then to an executable, and starts
 * it with an https sign-in URL; when that does not work out, the default browser gets the URL.
 * openUrlInExternalBrowser drives the sequence: it refuses other URLs first, then asks
 * getBrowserCommand for the command, which relies on isBrowserInstalled. For an https URL the
 * outcome of the configured browser goes to two analytics channels. The class keeps no state, so
 * the steps read the configured name afresh.
 */
#include "installer/signin/WebSSOBrowser.h"

#include <map>

#include "analytics/ETSWrapper.h"
#include "analytics/IngestWrapper.h"
#include "foundation/BundleUtils.h"
#include "foundation/PlatformUtils.h"
#include "foundation/ProcessUtils.h"
#include "foundation/StringUtils.h"
#include "installer/app/ApplicationContext.h"
#include "installer/config/ModuleLog.h"
#include "installer/signin/UserProfileCore.h"
#include "platform/process/Spawn.h"

namespace {

constexpr const char* kClass = "openUrlInExternalBrowser";
// How long a started browser may take to refuse the URL; one still running then has taken it.
constexpr int kBrowserWaitMs = 2000;

struct BrowserEntry {
    const char* application;
    const char* bundleId;
};

// Keys are lower case, so callers lower the configured name before searching: "Chrome" becomes
// "chrome" and finds com.google.Chrome. The local static is built once, on first use, and the
// language guards that against concurrent first calls.
const std::map<std::string, BrowserEntry>& Browsers() {
    static const std::map<std::string, BrowserEntry> table{
        {"chrome", {"Google Chrome", "com.google.Chrome"}},
        {"firefox", {"Firefox", "org.mozilla.firefox"}},
        {"safari", {"Safari", "com.apple.Safari"}},
        {"opera", {"Opera", "com.operasoftware.Opera"}},
        {"seamonkey", {"Seamonkey", "org.mozilla.SeaMonkey"}},
    };
    return table;
}

// The browser name as configured; empty without an application context.
std::string ConfiguredBrowser() {
    if (!ApplicationContext::exists()) return {};
    return ApplicationContext::getInstance()->config.getBrowser();
}

bool IsHttps(const std::string& url) {
    return OOBEUtils::ToLower(url.substr(0, 8)) == "https://" && url.size() > 8;
}

void SendEvents(const std::string& name, const std::string& value, const std::string& browser) {
    ETSWrapper::getInstance()->sendEvent(name, {{"webSSOBrowser", browser}});
    IngestWrapper::getInstance()->sendEvent(name, "SSO", "render", "system-browser", value,
                                            {{"consumer.name", browser}});
}

}  // namespace

WebSSOBrowser* WebSSOBrowser::getInstance() {
    static WebSSOBrowser* instance = new WebSSOBrowser();
    return instance;
}

bool WebSSOBrowser::isBrowserInstalled(std::string& error) {
    auto entry = Browsers().find(OOBEUtils::ToLower(ConfiguredBrowser()));
    // An empty name, as ConfiguredBrowser gives without an application context, is not a key
    // either and ends here.
    if (entry == Browsers().end()) {
        error = "browser-not-supported";
        return false;
    }
    std::string path;
    if (OOBEUtils::GetAppPathForBundleId(entry->second.bundleId, path) && !path.empty()) return true;
    error = "browser-not-installed";
    return false;
}

bool WebSSOBrowser::getBrowserCommand(const std::string& url, std::vector<std::string>& command) {
    std::string ignored;
    // Once isBrowserInstalled has found the name in the table, the lookup below uses its result
    // without an end check.
    if (!isBrowserInstalled(ignored) || !IsHttps(url)) return false;
    auto entry = Browsers().find(OOBEUtils::ToLower(ConfiguredBrowser()));
    std::string bundle, executable;
    if (!OOBEUtils::GetAppPathForBundleId(entry->second.bundleId, bundle) ||
        !OOBEUtils::GetBundleExecutablePath(bundle, executable) || executable.empty())
        return false;
    command = {executable, url};
    return true;
}

bool WebSSOBrowser::openUrlInExternalBrowser(const std::string& url) {
    const std::string browser = ConfiguredBrowser();
    // Log lines use this copy; the browser itself receives the full URL.
    const std::string shownUrl = UrlWithoutQueryValues(url);
    if (!IsHttps(url)) {
        YVM_LOG(50, kClass, "Not opening %s: sign-in pages open over https only", shownUrl.c_str());
        return false;
    }
    std::vector<std::string> command;
    if (getBrowserCommand(url, command)) {
        const std::string shown = command[0] + " " + shownUrl;
        YVM_LOG(30, kClass, "Browser identified. Command is %s", shown.c_str());
        // The browser may be the user's own: as root it runs as the console user, never as root.
        const int status = ProcessUtils::RunForConsoleUser(command, kBrowserWaitMs);
        // Any status other than these two counts as a failed start and goes on to the default
        // browser.
        if (status == 0 || status == -2) {
            SendEvents("pxb-webSSO-openBrowser-success", "browser", browser);
            return true;
        }
        SendEvents("pxb-webSSO-openBrowser-fallback", "system-browser", browser);
        YVM_LOG(50, kClass, "Command %s failed with return code %d. Opening URL in default browser", shown.c_str(),
                status);
    } else {
        // No command could be built: the name is unknown, or its bundle or executable was not
        // found. The fallback event above means a command existed but failed.
        SendEvents("pxb-webSSO-openBrowser-unidentified", "default-system-browser", browser);
        YVM_LOG(30, kClass, "Browser %s unidentified. Opening URL in default browser", browser.c_str());
    }
    return OOBEUtils::OpenURLInBrowser(url, false);
}

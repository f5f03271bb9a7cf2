#pragma once
// Opens the web sign-in page in the browser the configuration names ("browser": chrome, firefox,
// safari, opera or seamonkey, any letter case), found by its bundle identifier among the installed
// applications and started with the URL as its one argument (never through a shell). Any other
// browser, one not installed, or one that fails falls back to the default browser.
//
// Thread safety: every operation may be called from any thread.
#include <string>
#include <vector>

class WebSSOBrowser {
public:
    // The process-wide object, never freed.
    static WebSSOBrowser* getInstance();

    // True when the configured browser is in the table and installed; else the error is
    // "browser-not-supported" or "browser-not-installed".
    bool isBrowserInstalled(std::string& error);
    // The program and arguments that open the URL in the configured browser: its bundle executable
    // and the URL. False when the browser is not installed, has no executable, or the URL is not https.
    bool getBrowserCommand(const std::string& url, std::vector<std::string>& command);
    // Opens the URL in the configured browser, else in the default browser; the result tells whether
    // either opened it (a browser still running after a short wait counts as opened). A URL that is
    // not https is refused (false).
    bool openUrlInExternalBrowser(const std::string& url);

private:
    WebSSOBrowser() = default;
};

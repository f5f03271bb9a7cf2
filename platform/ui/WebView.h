#pragma once
// One web view on WebKitGTK, in platform terms. Create, use and destroy it on the main thread;
// its events arrive there too.
//
// - Pages of the installer come from kResourceScheme, served from options.resourceRoot (404 for
//   anything else). The scheme is registered secure with a fixed origin.
// - Bridge: a document-start script of the top frame defines window[bridgeObjectName]; any method
//   called on it posts its name and arguments (as texts; undefined and null as empty texts) to
//   the native side and returns undefined. Only calls from the top frame of a kResourceScheme page
//   are handed on; others are dropped with a level-40 log line.
// - The proxy of the profile or environment is read again for each new view.
// - CallPageFunction passes its texts to the page as values, never as script text.
// - Requests use the proxy of the profile or environment (platform/http). Proxy challenges are
//   answered with the credentials the events give; a challenge repeated after an answer is
//   cancelled. Server challenges stay with the view.
// - A refused server certificate is checked again against the profile's trustedCaFile; only when
//   chain and host verify is that certificate allowed for that host and the page loaded again.
// - New-window requests are never opened; the view reports their URL.
// - Navigations the events' stopNavigation claims are ignored, as is the engine's report of the
//   load they interrupt. With refusePlainHttp, navigations to http URLs are ignored and reported
//   as failed loads with kUrlErrorAppTransportSecurity.
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace lumaris::platform::ui {

struct WebViewOptions {
    GtkWidget* parent = nullptr;  // a GtkFixed the view is placed in; may be null
    bool visible = true;
    bool ephemeral = true;        // no data kept on disk
    bool developerExtras = false; // web inspector and the context menu
    std::string bridgeObjectName = "JSObject";
    std::string resourceRoot;     // folder behind kResourceScheme
    bool refusePlainHttp = false;
    // Server challenges go on without credentials (the page's 401 answer shows) instead of the
    // engine's own dialog, which a hidden view would never show.
    bool declineServerChallenges = false;
};

struct LoadFailure {
    std::string mainUrl;     // the page's URL; empty when unknown
    std::string failingUrl;  // the resource that failed
    int32_t code = 0;        // LoadErrors.h
};

struct WebViewEvents {
    std::function<void(const std::string& method, const std::vector<std::string>& args)> bridgeCall;
    std::function<void(const std::string& url)> loadFinished;  // the top frame's load succeeded
    std::function<void(const LoadFailure&)> loadFailed;        // the page or one of its resources
    // An HTTP response of 401 or more: the page's URL (empty when unknown) and the response's.
    std::function<void(const std::string& mainUrl, const std::string& responseUrl, int status)> httpError;
    std::function<void(const std::string& url)> newWindowRequested;
    // Asked before a frame navigates to url (redirects included); true: it is not loaded.
    std::function<bool(const std::string& url)> stopNavigation;
    // Credentials for a proxy challenge (user name, password).
    std::function<std::pair<std::string, std::string>()> proxyCredentials;
    std::function<void(int level, const std::string& text)> log;
};

class WebView {
public:
    WebView(const WebViewOptions& options, WebViewEvents events);
    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    GtkWidget* Widget() const;
    void LoadUrl(const std::string& url);
    // Calls window[function](args...) in the top frame when it is a function; in call order, not
    // waiting for the page.
    void CallPageFunction(const std::string& function, const std::vector<std::string>& args);
    // Evaluates script in the top frame (frameIndex 0) or in window.frames[frameIndex - 1] and
    // waits for its result as text; false when there is no such frame or the script failed.
    bool EvaluateScript(const std::string& script, int frameIndex, std::string& result);
    void SetVisible(bool visible);
    // Places the view at (x, y) from the parent's top-left corner; later changes of the parent's
    // size change the view's size by as much.
    void SetGeometry(int x, int y, int width, int height);
    // Removes the bridge object from the page and the handler from the view.
    void DetachBridge();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumaris::platform::ui

/*
 * Builds one WebView and drives it from the caller's thread by handing work to the main thread.
 * Creation, deletion, URL loads, scripts, visibility and geometry wait for that work, while the
 * two-string sendMessageToView only queues it. createWebView turns the init data into the view's
 * options and events, and those events carry page calls, load results and navigation questions
 * back to the caller's callbacks. Proxy credentials pass through HTMLViewProxyManager, where
 * setAuthProxy also registers the view.
 */
#include "ui/windowed/WebViewDelegate.h"

#include <unistd.h>

#include "foundation/FileUtils.h"
#include "foundation/PlatformUtils.h"
#include "platform/bundle/MainBundle.h"
#include "platform/homefiles/FileAtPath.h"
#include "platform/ui/LoadErrors.h"
#include "platform/ui/MainThread.h"
#include "platform/ui/WebView.h"
#include "ui/windowed/HTMLViewProxyManager.h"
#include "ui/windowed/WebViewLog.h"

namespace mainthread = lumaris::platform::ui;
using lumaris::platform::ui::WebView;

// Shared so that main-thread work can hold the view's state without holding the delegate. view is
// null before createWebView and after deleteWebView.
struct WebViewDelegate::State {
    std::unique_ptr<WebView> view;
};

namespace {

constexpr const char* kTag = "WebViewDelegate";
// "Library/Application Support/Orvex" of the system root.
constexpr OOBEUtils::WellKnownFolderId kMakerSupportFolder = 21;

int32_t LoadType(int32_t code) {
    return code == mainthread::kUrlErrorCannotConnectToHost ? 1 : 2;
}

bool IsWebUrl(const std::string& url) {
    auto starts = [&](const char* prefix) {
        const size_t n = std::char_traits<char>::length(prefix);
        if (url.size() <= n) return false;
        for (size_t i = 0; i < n; ++i) {
            if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
        }
        return true;
    };
    return starts("http://") || starts("https://");
}

std::string ResourceRoot() {
    auto bundle = lumaris::platform::MainBundle();
    return bundle ? bundle->resourcesPath + "/resources" : std::string();
}

}  // namespace

WebViewDelegate::WebViewDelegate() : state_(std::make_shared<State>()) {}

WebViewDelegate::~WebViewDelegate() {
    deleteWebView();
}

bool WebViewDelegate::createWebView(const HtmlViewInitData& initData) {
    std::string folder;
    // The marker is looked for through the walks: only a file of a trusted owner, reached through no link.
    int marker = -1;
    if (OOBEUtils::GetWellKnownFolder(kMakerSupportFolder, folder))
        marker = lumaris::platform::homefiles::OpenFileAtPath(folder + "/webview.debug");
    // Only whether the file opens matters; nothing is read from it. The result turns the view's
    // developer extras on.
    isDebugMode_ = marker >= 0;
    if (marker >= 0) ::close(marker);
    // Copied before the view is built, because the event closures below refer to this member for
    // as long as the view keeps them. The destructor deletes the view before the member goes.
    initData_ = initData;
    mainthread::PerformAndWait([this] {
        lumaris::platform::ui::WebViewOptions options;
        options.parent = static_cast<GtkWidget*>(initData_.parentViewPtr);
        options.visible = initData_.showOnInit;
        options.ephemeral = initData_.enablePrivateBrowsing;
        options.developerExtras = isDebugMode_;
        options.bridgeObjectName = initData_.jsObjectName;
        options.resourceRoot = ResourceRoot();
        options.refusePlainHttp = initData_.refusePlainHttp;
        options.declineServerChallenges = initData_.declineServerChallenges;

        lumaris::platform::ui::WebViewEvents events;
        const HtmlViewInitData& data = initData_;
        events.bridgeCall = [&data](const std::string& method, const std::vector<std::string>& args) {
            // Arguments the page left out read as empty strings.
            auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
            static const std::map<std::string, int32_t> kLogLevels = {
                {"logError", 50}, {"logWarn", 40}, {"logInfo", 30}, {"logDebug", 20}, {"logTrace", 10}};
            // The message function is matched first, so it wins even if it is configured with the
            // name of a log method. A method that matches neither is ignored.
            if (method == data.messageFromHtmlFnName) {
                if (data.messageCallbackFnPtr) data.messageCallbackFnPtr(arg(0), arg(1), data.callbackContext);
            } else if (auto level = kLogLevels.find(method); level != kLogLevels.end()) {
                webview::Log(level->second, "JS", arg(0));
            }
        };
        events.loadFinished = [&data](const std::string& url) {
            if (data.loadCompleteCallbackFnPtr) data.loadCompleteCallbackFnPtr(url, data.callbackContext);
        };
        events.loadFailed = [&data](const lumaris::platform::ui::LoadFailure& failure) {
            const int32_t type = LoadType(failure.code);
            if (failure.failingUrl.empty()) return;
            // A failure of something other than the main page is a warning, and so is a cancelled
            // load of the main page itself. With main page A, a failure of B warns; a failure of A
            // is an error unless its code is the cancelled one. An empty mainUrl makes it an
            // error.
            const bool warning = !failure.mainUrl.empty() &&
                                 (failure.mainUrl != failure.failingUrl ||
                                  failure.code == mainthread::kUrlErrorCancelled);
            if (warning) {
                if (data.loadWarningCallbackFnPtr)
                    data.loadWarningCallbackFnPtr(type, failure.mainUrl, failure.failingUrl, failure.code,
                                                  data.callbackContext);
            } else if (data.loadErrorCallbackFnPtr) {
                data.loadErrorCallbackFnPtr(type, failure.failingUrl, failure.code, data.callbackContext);
            }
        };
        events.httpError = [&data](const std::string& mainUrl, const std::string& responseUrl, int status) {
            // Same split for HTTP statuses, without the cancelled case: a 404 for the main page is
            // an error with type 2 and code 404, and a 404 for another URL is a warning.
            if (!mainUrl.empty() && mainUrl != responseUrl) {
                if (data.loadWarningCallbackFnPtr)
                    data.loadWarningCallbackFnPtr(2, mainUrl, responseUrl, status, data.callbackContext);
            } else if (data.loadErrorCallbackFnPtr) {
                data.loadErrorCallbackFnPtr(2, responseUrl, status, data.callbackContext);
            }
        };
        events.newWindowRequested = [](const std::string& url) {
            if (IsWebUrl(url)) {
                OOBEUtils::OpenURLInBrowser(url, false);
            } else {
                webview::Log(40, kTag, "A new window for a URL that is not http or https was refused");
            }
        };
        events.stopNavigation = [&data](const std::string& url) {
            // Without a callback the answer is false and the navigation goes on.
            return data.stopNavigationFnPtr && data.stopNavigationFnPtr(url, data.callbackContext);
        };
        events.proxyCredentials = [] {
            std::pair<std::string, std::string> credentials;
            // Uses existingInstance so that asking for credentials never creates an instance that
            // no view is registered with. The pair stays empty when there is none, and later
            // setAuthProxy calls are seen because the values are read on each call.
            if (HTMLViewProxyManager* manager = HTMLViewProxyManager::existingInstance())
                credentials = {manager->getProxyUsername(), manager->getProxyPassword()};
            return credentials;
        };
        events.log = [](int level, const std::string& text) { webview::Log(level, kTag, text); };
        state_->view = std::make_unique<WebView>(options, std::move(events));
    });
    if (!state_->view) return false;
    // Needed even when both strings are empty, since this call also registers the view.
    setAuthProxy(initData_.proxyUserName, initData_.proxyPassword);
    return true;
}

// Does nothing when there is no view, so the destructor may follow an explicit call. It does not
// unregister the view; the caller does that first, while getWebView still returns the widget.
bool WebViewDelegate::deleteWebView() {
    if (!state_->view) return true;
    auto state = state_;
    mainthread::PerformAndWait([state] { state->view.reset(); });
    return true;
}

bool WebViewDelegate::setUrl(const std::string& url) {
    auto state = state_;
    mainthread::PerformAndWait([state, url] {
        if (state->view) state->view->LoadUrl(url);
    });
    // True does not mean that the page loaded; the outcome arrives through the load events.
    return true;
}

bool WebViewDelegate::sendMessageToView(const std::string& message, const std::string& data) {
    // A weak reference, so a queued message does not keep the state alive and is dropped if the
    // view has gone by the time it runs. The strings are copied because the caller does not wait.
    std::weak_ptr<State> weak = state_;
    const std::string function = initData_.messageFromNativeFnName;
    mainthread::Post([weak, function, message, data] {
        if (auto state = weak.lock(); state && state->view) state->view->CallPageFunction(function, {message, data});
    });
    return true;
}

// Calls the page directly on the calling thread, with no hop to the main thread, so the caller
// must already be there. Fewer than two elements do nothing, and further ones are ignored.
void WebViewDelegate::sendMessageToView(const std::vector<std::string>& messageAndData) {
    if (!state_->view || messageAndData.size() < 2) return;
    state_->view->CallPageFunction(initData_.messageFromNativeFnName, {messageAndData[0], messageAndData[1]});
}

// values carries both input and output: "index" and "script" are read, and "retVal" is written
// only if the script ran, so an earlier "retVal" survives a failure.
void WebViewDelegate::executeScript(std::map<std::string, std::string>& values) {
    if (!state_->view) return;
    int index = 0;
    try {
        // A missing key yields an empty string, which stoi rejects by throwing, so index becomes
        // 0, as it does for text or an out-of-range number.
        index = std::stoi(values["index"]);
    } catch (...) {
        index = 0;
    }
    const std::string script = values["script"];
    std::string result;
    bool ran = false;
    auto state = state_;
    // Capturing locals by reference works only because this call waits for the main thread to
    // finish.
    mainthread::PerformAndWait([&] { ran = state->view && state->view->EvaluateScript(script, index, result); });
    if (ran) values["retVal"] = result;
}

void WebViewDelegate::showView() {
    auto state = state_;
    mainthread::PerformAndWait([state] {
        if (state->view) state->view->SetVisible(true);
    });
}

void WebViewDelegate::hideView() {
    auto state = state_;
    mainthread::PerformAndWait([state] {
        if (state->view) state->view->SetVisible(false);
    });
}

void WebViewDelegate::ResizeView(const HtmlViewRect& rect) {
    auto state = state_;
    mainthread::PerformAndWait([state, rect] {
        if (state->view) state->view->SetGeometry(rect.x, rect.y, rect.width, rect.height);
    });
}

void WebViewDelegate::setAuthProxy(const std::string& userName, const std::string& password) {
    // The credentials are held once for the process, so the latest call replaces those set for an
    // earlier view.
    HTMLViewProxyManager::getHTMLViewProxyManagerInstance()->setProxyCrdentials(userName, password);
    HTMLViewProxyManager::addWebViewReference(getWebView());
}

// The widget pointer serves as the view's identity in the proxy registry.
void* WebViewDelegate::getWebView() const {
    return state_->view ? static_cast<void*>(state_->view->Widget()) : nullptr;
}

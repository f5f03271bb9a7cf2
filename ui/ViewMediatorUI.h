#pragma once
// The windowed mediator: the pages' road to the user. Its logic (progress estimate, weights, alerts,
// page start, which page messages stay in this instance) lives here, free of toolkit types; the
// window and its web views sit behind WindowLayer, the installer's fields behind
// ViewMediatorUIHost. Both are handed in, so the logic runs without a display.
#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/NativeLibrary.h"
#include "ui/SigninRedirect.h"
#include "ui/ViewMediatorBase.h"

class SigninPageServices;

// The installer's three web views.
enum class ViewId { Main, Tav, TavType3 };

// The toolkit half: one application window with its web views, and the application around it.
class WindowLayer {
public:
    struct Frame {
        int32_t x = 0, y = 0, width = 0, height = 0;
        bool zoomed = false;
    };
    virtual ~WindowLayer() = default;

    // Runs fn on the main thread (at once when called there); waits for it when asked.
    virtual void performOnMainThread(std::function<void()> fn, bool wait) = 0;
    // Posts a message to the page of a view without waiting; false when the view does not exist.
    virtual bool sendToView(ViewId view, const std::string& name, const std::string& data) = 0;
    // Main thread only. y is measured downward from the top of the views' parent.
    virtual void resizeView(ViewId view, int32_t width, int32_t height, int32_t x, int32_t y) = 0;
    virtual void showView(ViewId view) = 0;
    virtual void hideView(ViewId view) = 0;
    virtual void setAuthProxy(ViewId view, const std::string& user, const std::string& password) = 0;

    // Window operations wait for the main thread; without a window they do nothing and read zeros.
    virtual bool hasWindow() const = 0;
    virtual Frame frame() const = 0;
    virtual void setTitle(const std::string& title) = 0;
    virtual void makeKeyAndOrderFront() = 0;
    virtual void orderOut() = 0;
    virtual void zoom() = 0;
    // Lets the window follow the pointer although the press happened inside a web view.
    virtual void beginDrag() = 0;
    virtual void enableCloseButton(bool enabled) = 0;
    // Does not wait.
    virtual void hideTavType3Window() = 0;
    virtual void setDockProgress(uint32_t value) = 0;
    virtual float screenScaleFactor() const = 0;
    virtual void setActivationPolicyProhibited() = 0;
    virtual void terminate() = 0;

    // ---- Sign-in views (a layer without them does nothing) -------------------------------------
    // Starts loading url in the view; waits for the main thread.
    virtual void loadUrl(ViewId, const std::string&) {}
    // Replaces the type-3 window's view with a new one that loads url and reports to the mediator.
    virtual bool createTavType3View(const std::string&, const std::string& authDialogTitle,
                                    const std::string& authDialogHeader) {
        return false;
    }
    virtual void setTavType3Title(const std::string&) {}
    // Does not wait.
    virtual void showTavType3Window() {}
    // Runs the application until terminate; the process's exit code.
    virtual int run() = 0;
};

// What the mediator reads and drives of the installer beyond the workflow link.
class ViewMediatorUIHost {
public:
    virtual ~ViewMediatorUIHost() = default;
    virtual std::string productName() const = 0;
    virtual std::string sapCode() const = 0;
    virtual std::string environment() const = 0;
    virtual bool isStageEnvironment() const = 0;
    virtual bool shouldSkipProductInstall() const = 0;
    virtual bool isSurveyTestEnabled() const = 0;
    virtual bool isTestWorkflow() const = 0;
    virtual uint32_t installKind() const = 0;
    virtual bool isRunningAsAdmin() const = 0;
    virtual bool isSurveyAvailable() const = 0;
    virtual bool startWorkflow() = 0;
    virtual void handleError(int code, bool showDialog) = 0;
    // The workflow's progress record mirrored to the other instance.
    virtual int32_t lastProgress() const = 0;
    // Stores the record and sends it to the other instance.
    virtual void storeProgress(int32_t minutesLeftMin, int32_t minutesLeftMax, int32_t progress) = 0;
};

class ViewMediatorUI : public ViewMediatorBase {
public:
    enum ProgressType : uint32_t { kOqw = 0, kVcRedistInit = 1, kOdsInit = 2, kAsync = 3, kProduct = 4, kExtract = 5 };
    // Seconds of a monotonic clock; injectable for tests.
    using Clock = std::function<int64_t()>;
    static int64_t SteadySeconds();

    ViewMediatorUI(int argc, char** argv);
    ~ViewMediatorUI() override;

    void setWindowLayer(WindowLayer* layer) { layer_.store(layer); }
    WindowLayer* windowLayer() const { return layer_.load(); }
    void setHost(ViewMediatorUIHost* host) { host_.store(host); }
    void setClock(Clock clock) { clock_ = std::move(clock); }

    // ---- ViewMediatorBase ---------------------------------------------------------------------
    void sendMessageToView(const std::string& name, const std::string& data) override;
    void onMessageFromView(const std::string& name, const std::string& data) override;
    void terminateApplication() override;
    std::string getLocalizedString(const std::string& key) override;
    std::string getProductUrl(const std::string& key) override;
    void showWindow(const std::string& title, bool flag) override;
    void hideWindow() override;
    void setActivationPolicyProhibited() override;
    void setProxyCredentials(const std::string& user, const std::string& password) override;

    // ---- Logic --------------------------------------------------------------------------------
    void updateProgress(uint32_t type, int32_t value);
    void startPage(bool isFirst);
    void sendToastAnalytics(const std::string& data);
    std::string buildInitialPageData(std::string& windowTitle);

    // ---- Window half --------------------------------------------------------------------------
    // Reads "translations/<locale>.json" from the bundle's resources; falls back to "en_US" (and sets
    // locale to it) when the locale has no strings.
    void loadLocalizedStrings(std::string& locale);
    // Another folder of "<locale>.json" files than the bundle's (tests).
    void setTranslationsFolder(const std::string& folder) { translationsFolder_ = folder; }
    const std::string& localizedText() const { return localizedText_; }
    void switchToMainView();
    void switchToTavView();
    void bringWindowToFront();
    void OnTopNavDragStart();
    void zoomWindow();
    void sendLogoClickAnalytics();
    std::string getWindowDimsArgument() const;
    int32_t getWindowX() const { return frame().x; }
    int32_t getWindowY() const { return frame().y; }
    int32_t getWindowWidth() const { return frame().width; }
    int32_t getWindowHeight() const { return frame().height; }
    // Main thread: the layouts of the two view switches.
    void showMainView();
    void showTavView();
    // Runs the application; without a window layer it says so and fails.
    int run();
    // Hands a created view to the tester library ("main", "tav", "tavType3"), when one is loaded.
    void registerTesterView(const char* name, void* view);
    bool testerLoaded() const { return tester_.IsLoaded(); }

    // ---- Sign-in pages -------------------------------------------------------------------------
    void setSigninServices(SigninPageServices* services) { signin_.store(services); }
    // Before any sign-in view exists; a value that is not a plain host name keeps the default.
    void setSigninRedirectHost(const std::string& host) { redirect_ = SigninRedirectOrigin(host); }
    const SigninRedirectOrigin& signinRedirect() const { return redirect_; }
    void startSignInPage() override;
    // True when url was a sign-in result or step, or the sign-in page itself finished loading.
    bool handleLoadComplete(const std::string& url, bool fromLoadFailure) override;
    void handleTavType3LoadComplete(const std::string& url);
    void openTavType3Window(const std::string& url, const std::string& title);
    bool onTavViewLoadComplete(const std::string& url);
    bool onTavViewLoadError(int type, const std::string& url, int code);
    bool onTavViewLoadWarning(int type, const std::string& mainUrl, const std::string& failingUrl, int code);
    bool onTavType3LoadComplete(const std::string& url);
    bool onTavType3LoadError(int type, const std::string& url, int code);
    bool onTavType3LoadWarning(int type, const std::string& mainUrl, const std::string& failingUrl, int code);
    // Navigation policy of the sign-in and type-3 views: true stops a navigation to the redirect
    // origin, which is never contacted; its URL then takes the view's failed-load path (the
    // type-3 view's load-complete path) on the main thread.
    bool onTavViewNavigation(const std::string& url);
    bool onTavType3Navigation(const std::string& url);
    // The query parameter's value, "" when absent.
    static std::string getUrlQueryParameter(const std::string& url, const std::string& key);
    bool tavViewInError() const { return tavViewError_.load(); }
    bool tavType3ViewInError() const { return type3ViewError_.load(); }

    // The main view's callbacks.
    void onMainViewLoadError(int type, const std::string& url, int code);
    void onMainViewLoadWarning(int type, const std::string& mainUrl, const std::string& failingUrl, int code);

    uint32_t currentView() const { return currentView_.load(); }
    void setCurrentView(uint32_t view) { currentView_.store(view); }
    // The page start's URL; a load error of any other URL is not ours to hide.
    void setPageUrl(const std::string& url) { pageUrl_ = url; }

    struct Estimate {
        int32_t oqwWeightage, asyncWeightage, productWeightage;
        int64_t pausedSeconds;
        int32_t minutesLeftMin, minutesLeftMax;
        bool alertOpen;
    };
    Estimate estimate() const;

private:
    float computeProgress(uint32_t type, int32_t value, Json::Value& object, std::vector<std::string>& extra);
    void logUi(int level, const char* classTag, const std::string& message) const;
    WindowLayer::Frame frame() const;
    void pauseEstimate();
    void resumeEstimate();
    int64_t now() const { return clock_(); }

    void loadTester(int argc, char** argv);

    SigninPageServices* signin() const { return signin_.load(); }
    void setWorkflowState(uint32_t state);
    void setScreen(int screen);
    bool handleRedirect(const std::string& url, const signin_redirect::UrlParts& parts);
    void completeSignin(int screen);
    bool reportUnknownRedirect(const std::string& url, const signin_redirect::UrlParts& parts);
    std::string loggableUrl(const std::string& url) const;
    std::map<std::string, std::string> ssoAttributes();

    NativeLibrary tester_;
    void (*registerHTMLView_)(const char*, void*) = nullptr;

    WindowLayer* layer() const { return layer_.load(); }
    ViewMediatorUIHost* host() const { return host_.load(); }

    std::atomic<WindowLayer*> layer_{nullptr};
    std::atomic<ViewMediatorUIHost*> host_{nullptr};
    Clock clock_ = SteadySeconds;
    std::atomic<uint32_t> currentView_{0};
    std::string pageUrl_;

    std::atomic<SigninPageServices*> signin_{nullptr};
    SigninRedirectOrigin redirect_;
    std::atomic<bool> tavViewError_{false};
    std::atomic<bool> type3ViewError_{false};

    std::string localizedText_;
    std::string translationsFolder_;
    mutable std::mutex stringsMutex_;
    Json::Value strings_;

    // The estimate: shared by the workflow thread and the main thread.
    mutable std::mutex progressMutex_;
    int32_t oqwWeightage_ = 50;
    int32_t asyncWeightage_ = 50;
    int32_t productWeightage_ = 0;
    bool progressStarted_ = false;
    int64_t progressStart_ = 0;
    bool alertOpen_ = false;
    int64_t alertShown_ = 0;
    int64_t pausedSeconds_ = 0;
    int32_t minutesLeftMin_ = 10000;
    int32_t minutesLeftMax_ = 10002;
    bool installCompleteToastSent_ = false;
};

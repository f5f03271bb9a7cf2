#pragma once
// The install workflow: a table-driven state machine whose state, pending UI action, error data and
// screen live in one state block. One worker thread runs a dispatcher step every 50 ms; each step
// runs at most one state handler. The user instance runs the user-process states, the elevated
// child the administrator-only ones, and the two mirror their state blocks over the message
// gateway whenever they change.
//
// The state block, the progress record and their last-sent copies are shared by the workflow
// thread, the main thread (view), the gateway's thread and the install callback: every write,
// whole-record copy and comparison takes the block lock, which is never held while a handler, the
// view mediator, the gateway or an analytics call runs.
//
// The workflow is the host of the VOZ library loader (DOWNLOAD_AND_LOAD_VOZ) and of the
// desktop-application install thread (INSTALL_OQW). Their threads end before the workflow ends:
// waitForWorkflow and stopAndJoin tell a running install to cancel and wait for it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/NativeLibrary.h"
#include "analytics/IngestWrapper.h"
#include "foundation/Threads.h"
#include "installer/app/Bootstrapper.h"
#include "installer/instances/InstallHelperInterface.h"
#include "installer/types/InstallerErrors.h"
#include "installer/services/OqwApplication.h"
#include "installer/voz/OqwInstaller.h"
#include "installer/voz/VozLibraryLoader.h"
#include "installer/voz/VozWorkflowHost.h"
#include "installer/types/WorkflowTypes.h"
#include "ui/WorkflowViewLink.h"

class ApplicationContext;
struct CompatibilityScriptResult;
class DeferredStateHandlers;
class InstallerLocks;
class ViewMediatorBase;

// The workflow's waits; tests shorten them.
struct WorkflowTiming {
    std::chrono::milliseconds stepInterval{50};         // between dispatcher steps
    std::chrono::milliseconds terminatePause{500};      // before the terminate sequence acts
    std::chrono::milliseconds networkRetryPause{1000};  // before a failed sign-in page is loaded again
    std::chrono::milliseconds gatewayWaitPause{500};    // the main screen, while the child connects
    // Performs every wait of the workflow (lock retries included); empty: a real sleep.
    std::function<void(std::chrono::milliseconds)> sleep;
};

// How the terminate sequence finds and starts the installer for the self-cleanup copy.
struct CleanupCopyEnvironment {
    // The installer's own path (bundle path, or the executable's path outside a bundle); empty:
    // well-known folder 19.
    std::function<bool(std::string&)> selfPath;
    // Starts the executable with the arguments without waiting; empty: the process utilities.
    std::function<bool(const std::string& executable, const std::vector<std::string>& arguments)> launch;
};

class WorkflowManager : public WorkflowViewLink, public VozWorkflowHost {
public:
    using Handler = void (WorkflowManager::*)();

    WorkflowManager();
    ~WorkflowManager() override;
    WorkflowManager(const WorkflowManager&) = delete;
    WorkflowManager& operator=(const WorkflowManager&) = delete;

    // ---- Running ----------------------------------------------------------------------------
    // Starts the workflow thread at ACQUIRE_LOCKS (SHOW_WELCOME_SCREEN in the test workflow). A
    // second call while the thread runs starts nothing and answers true.
    bool StartWorkflow();
    // Joins the workflow thread and the VOZ and install threads; the block's error code (the exit
    // code of a silent run).
    int waitForWorkflow();
    // Sets the context's stop flag and joins every thread of the workflow.
    void stopAndJoin();
    // One dispatcher step.
    void processCurrentState();
    // Consumes the pending UI action; true lets the step go on to the state's handler.
    bool processUIAction();
    void retryCurrentState();
    void handleCancelAction();
    bool quitWorkflow();

    void setTiming(const WorkflowTiming& timing);
    void setDeferredStateHandlers(std::unique_ptr<DeferredStateHandlers> handlers);
    void setCleanupCopyEnvironment(const CleanupCopyEnvironment& environment);

    // The local application list of an install from a package folder: stores the path and reads
    // the desktop application's version and platform from it. False for an empty path or a file
    // that is not XML.
    bool initializeApplicationXML(const std::string& path);
    std::string applicationListPath() const;
    // The application record.
    OqwApplication applicationRecord() const;
    void setApplicationRecord(const OqwApplication& record);
    // What the application list recorded: the desktop application's version and platform.
    void setApplicationRecord(const std::string& version, const std::string& platform);

    // ---- The state block ----------------------------------------------------------------------
    WorkflowStateBlock stateBlock() const;  // a consistent copy
    WorkflowProgressRecord progressRecord() const;
    std::string failedUrl() const;
    uint32_t getState() const override;
    void setState(uint32_t state) override;
    int getCurrentUIAction() const;
    void setCurrentUIAction(int action) override;
    void setCurrentScreen(int screen) override;
    int currentScreen() const override;
    uint32_t getInstallControl() const;
    void setInstallControl(uint32_t control) override;
    bool compareAndSetInstallControl(uint32_t expected, uint32_t desired) override;
    int getErrorCode() const;
    void setErrorCode(int code) override;
    std::string getErrorCodeText() const;
    std::string getErrorDetail() const;
    void setProgress(int percent) override;
    void setErrorDetail(const std::string& text) override;
    void setFailureReason(const std::string& reason) override;
    void setErrorUrl(const std::string& url);
    void resetErrorState();
    // The view's progress update: the three values of the progress record.
    void setProgressRecord(uint32_t minutesLeftMin, uint32_t minutesLeftMax, uint32_t progress);
    void setQwdUpdateAvailable(bool available) override;
    void setInstallHelperLaunched(bool launched);

    // ---- Flags and texts shared with the view --------------------------------------------------
    void setUserQuit() override;
    void setLogCollectionActive(bool active) override;
    bool isLogCollectionActive() const { return logCollectionActive_.load(); }
    std::string lctData() const override;
    void setLctData(const std::string& data) override;
    void storeProxyCredentials(const std::string& user, const std::string& password) override;
    void logFromView(int level, const std::string& classTag, const std::string& message) override;
    bool isQuitConfirmationShowing() const override;
    uint32_t eventCount() const override { return eventCount_.load(); }
    void setEventCount(uint32_t count) { eventCount_.store(count); }

    // ---- What the view reaches through the workflow (WorkflowViewServices.cpp) ---------------------
    void setRememberProxyCredentials(bool remember) override;
    std::string locale() const override;
    bool isElevatedChild() const override;
    std::string userEmail() const override;
    void setIgnoreProductInstall() override;
    bool isSigninHereEnabled() const override;
    bool isLctEnabled() const override;
    bool isLctErrorCode(const std::string& code) const override;
    bool isLctConsentPrechecked() const override;
    std::string systemRequirementURL() const override;
    std::string messagingClientConfig() const override;
    void setMessagingClientConfig(const std::string& json) override;
    bool initMessageGateway() override;
    int sendMessageToOtherViewMediator(const std::string& name, const std::string& data, bool fromView) override;
    void launchQWDForWorkflow() override;
    bool openActivityMonitor() override;
    void sendSurveyData() override;
    void setSurveyState(int state) override;
    void surveyRendered(const std::string& data) override;
    void surveyAction(const std::string& data) override;
    bool hasOnboarding() const override;
    void showOnboarding() override;
    void onboardingRendered(const std::string& data) override;
    void onboardingAction(const std::string& data) override;
    // The workflow as telemetry sees it (screen, state, progress, error).
    IngestWrapper::WorkflowView telemetryView() const;
    bool appsLoaded() const { return appsLoaded_.load(); }
    void setAppsLoaded(bool loaded) { appsLoaded_.store(loaded); }
    uint32_t networkRetryCount() const { return networkRetryCount_.load(); }

    std::string stateName(uint32_t state) const;
    std::string screenName(uint32_t screen) const;
    const std::map<uint32_t, std::string>& stateNames() const { return stateNames_; }
    bool hasHandler(uint32_t state) const { return handlers_.count(state) != 0; }

    // ---- Mirroring ----------------------------------------------------------------------------
    void sendStateToOtherProcess() override;
    void sendProgressToOtherProcess();
    bool receiveStateFromOtherProcess(const std::string& base64);
    bool receiveProgressFromOtherProcess(const std::string& base64);

    // ---- Errors and dialogs -------------------------------------------------------------------
    void handleError(int code, int buttons) override;
    void showErrorAlert(const std::string& messageKey, int buttons, const std::string& codeText,
                        const std::string& errorParam, const std::string& titleKey,
                        const std::string& moreInfoLink, bool appendParams,
                        const std::vector<std::string>& fixes, int kind,
                        const std::string& additionalDescription);
    void showInformationAlert(const std::string& messageKey, const std::string& titleKey, int buttons);
    void showConfirmationAlert(const std::string& messageKey, const std::string& titleKey,
                               const std::string& codeText, int kind, const std::string& errorParam,
                               int buttons);
    // The desktop service cannot be used: the no-progress dialog and error 711 in an in-app
    // install, else straight on to POST_PRODUCT_INSTALL.
    void handleODSConnectionError(const std::string& reason);
    void setErrorCodeText(const std::string& text);
    void showCompatibilityErrorAlert(const std::string& codeText, const std::vector<std::string>& fixes);
    bool showTranslatedVersionAlert();
    void handleNetworkError(const std::string& failedUrl);
    void getNetworkErrorMessage(std::string& messageKey, std::vector<std::string>& fixes);

    // ---- Locks --------------------------------------------------------------------------------
    void processAcquireLocksState();
    InstallerLocks& locks() { return *locks_; }
    bool acquireOqwInstallationLock();
    bool releaseLocks(bool keepInstallationLock);

    // ---- Check states -------------------------------------------------------------------------
    void processSystemRequirementsState();
    void processProxyCheckState();
    void processNetworkCheckState();
    void processAlreadyInstalledCheckState();

    // ---- Welcome, sign-in, privacy-notice and main-screen states ------------------------------
    void processWelcomeState();
    void processSigninStartState();
    void processSSOPollingState();
    void processSigninCompleteState();
    void processGDPRState();
    void processGDPRShownState();
    // Waits (one pause per step) while the elevated child connects, then hands the workflow over.
    void processMainScreenState();
    // The privacy-notice preference file of the console user; empty when the folder is unknown.
    static std::string piiNoticePath();
    // A folder at the file's path is removed and counts as not shown.
    bool isPiiNoticeShown();
    // Writes the preference file anew; a failure is only logged.
    void savePiiNoticeShown();
    // Set by the welcome state: the user was signed in already.
    bool alreadySignedIn() const { return alreadySignedIn_.load(); }
    // The origin of the sign-in view's redirects, where a browser sign-in's code is handed over.
    std::string signinRedirectOrigin() const;

    // ---- Compatibility states -----------------------------------------------------------------
    using CompatibilityAttributes = std::map<std::string, std::string>;
    void processPlatformCompatibilityState();
    void processProductRequirementsState();
    // The products data reported products; otherwise product error 405 is shown.
    bool checkProductsDataAvailable();
    // True when the product is compatible; false when a dialog shows.
    bool checkProductCompatibility();
    // Reports the compatibility check's verdict and shows its dialog; false when one shows.
    bool reportCompatibilityVerdict(int verdict, const CompatibilityScriptResult& result,
                                    const std::string& minimumOS, const CompatibilityAttributes& analytics,
                                    const CompatibilityAttributes& telemetry);

    // ---- Application list -------------------------------------------------------------------
    // The handler of DOWNLOAD_OQW_APPLICATION_XML: downloads and parses the application list (or,
    // from a package folder, only sizes the install), then DOWNLOAD_AND_LOAD_VOZ.
    void processDownloadApplicationXMLState();
    // The package download manager's client for every download of the workflow.
    Bootstrapper& bootstrapper() { return bootstrapper_; }

    // ---- VOZ library and desktop-application install -----------------------------------------
    // The handlers of DOWNLOAD_AND_LOAD_VOZ and INSTALL_OQW.
    void processDownloadAndLoadVOZState();
    void StartInstallWorkflow();
    // Splits the page's progress bar for the desktop application's packages (bytes).
    void updateInstallWeightage(uint64_t size);
    NativeLibrary& vozLibrary() { return vozLibrary_; }
    VozLibraryLoader& vozLoader() { return vozLoader_; }
    OqwInstaller& oqwInstaller() { return oqwInstaller_; }

    // VozWorkflowHost (state-block members are above).
    uint32_t state() override { return getState(); }
    uint32_t installControl() override { return getInstallControl(); }
    bool userQuit() override;
    bool logCollectionActive() override { return logCollectionActive_.load(); }
    uint32_t progressRecordPercent() override;
    void updateInstallWeightage(const std::string& json) override;
    uint32_t installKind() override;
    std::string tempLocation() override;
    std::string commandLineValue(const std::string& key) override;
    std::string proxyUser() override;
    std::string proxyPassword() override;
    bool isInAppInstaller() override;
    int64_t productSize() override;
    bool isAsyncInstallSupported() override;
    std::string pxbVersion() override;
    std::string pxbManifestUrl() override;
    std::string oqwApplicationXml() override;

    // ---- Post-install, product and launch states (PostInstallStates.cpp) ---------------------
    // The install helper connection of this process.
    InstallHelperInterface& installHelper() { return installHelper_; }

    // ---- Terminate sequence -------------------------------------------------------------------
    void processTerminateState();
    bool buildCleanupArguments(std::vector<std::string>& arguments);
    std::string copyAppToTempLocation();
    void launchTempCopyForCleanup();

private:
    friend class PostInstallStates;
    // Joins the state threads and the workflow thread (never the calling thread).
    void joinThreads();
    static void* workflowThreadProc(void* self);
    void initStateTable();
    void initScreenTable();
    void processDeferredState();
    void sleepFor(std::chrono::milliseconds duration);
    void storeUIActionLocked(int action);
    // Tells a running install to cancel and waits for the install and VOZ threads.
    void endStateThreads();
    ApplicationContext& context() const;
    ViewMediatorBase* mediator() const;

    // Block lock and what it guards.
    mutable std::mutex blockMutex_;
    WorkflowStateBlock block_;
    WorkflowProgressRecord progress_{};
    std::string failedUrl_;
    WorkflowStateBlock lastSentBlock_;
    WorkflowProgressRecord lastSentProgress_{};
    std::string lastSentFailedUrl_;
    // UI actions stored here since the last exchange with the other instance: a received block
    // does not overwrite such an action.
    uint64_t uiActionSerial_ = 0;
    uint64_t uiActionSyncedSerial_ = 0;
    // Serialises senders so that blocks leave in the order they were taken.
    std::mutex sendMutex_;

    std::map<uint32_t, std::string> stateNames_;
    std::map<uint32_t, std::string> screenNames_;
    std::atomic<bool> appsLoaded_{false};
    std::unordered_map<uint32_t, Handler> handlers_;

    mutable std::mutex textMutex_;
    std::string failureReason_;  // said once on a silent run's failure line
    std::string applicationListPath_;
    OqwApplication application_;
    std::string lctData_;

    std::unique_ptr<InstallerLocks> locks_;
    std::unique_ptr<DeferredStateHandlers> deferred_;
    std::atomic<bool> logCollectionActive_{false};
    std::atomic<uint32_t> eventCount_{0};
    std::atomic<uint32_t> networkRetryCount_{0};
    std::atomic<bool> alreadySignedIn_{false};
    bool mainScreenShown_ = false;  // workflow thread only

    WorkflowTiming timing_;
    CleanupCopyEnvironment cleanup_;

    std::mutex threadMutex_;  // starting and joining the workflow thread
    OOBEThreadHandle workflowThread_;
    OOBEThreadHandle stateThreads_[4];

    InstallHelperInterface installHelper_;

    // Used by the VOZ thread: outlives the loader.
    Bootstrapper bootstrapper_{*this};

    // Last, so that they go first: the loader and the installer wait for their threads (which use
    // the members above) before the library is unloaded.
    NativeLibrary vozLibrary_;
    VozLibraryLoader vozLoader_{*this, vozLibrary_, &bootstrapper_};
    OqwInstaller oqwInstaller_{*this, vozLibrary_};
};

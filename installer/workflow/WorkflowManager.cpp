/*
 * Runs the installer as a state machine on one worker thread. Each step first executes a pending
 * UI action, then calls the handler registered for the current state, which usually sets the next
 * state and mirrors the block to the other process through the message gateway. Both processes
 * hold the same block: user states are not run in the elevated child, and admin states wait until
 * a process with admin rights does them. blockMutex_ guards the block and progress, textMutex_ the
 * longer texts, and sendMutex_ is taken before blockMutex_ when sending. stopRequested ends the
 * loop, after which the threads can be joined.
 */
#include "installer/workflow/WorkflowManager.h"

#include <cstring>
#include <ctime>
#include <thread>

#include "analytics/ETSWrapper.h"
#include "analytics/IngestWrapper.h"
#include "installer/app/ApplicationContext.h"
#include "installer/products/AsyncProductInstallManager.h"
#include "installer/app/ContextServices.h"
#include "installer/products/ProductInstallManager.h"
#include "installer/workflow/InstallerLocks.h"
#include "installer/instances/MessageGateway.h"
#include "installer/workflow/PostInstallStates.h"
#include "installer/config/ModuleLog.h"
#include "installer/types/WorkflowRecords.h"
#include "installer/signin/UserProfile.h"
#include "ui/ViewMediatorBase.h"

namespace {

constexpr const char* kTag = "WorkflowManager";
constexpr const char* kActionLine = "WorkflowManager::setCurrentUIAction : Current UI action set to : %d";
// quitWorkflow stores this code only when no other error is recorded.
constexpr int kQuitErrorCode = 215;
constexpr int kOtherProcessInactiveError = 1;

}  // namespace

// ---- Construction ------------------------------------------------------------------------------

WorkflowManager::WorkflowManager()
    : block_(InitialStateBlock()),
      lastSentBlock_(InitialStateBlock()),
      deferred_(std::make_unique<PostInstallStates>()) {
    // The hooks capture this manager, so the lock object that holds them must not outlive it;
    // being a member, it is destroyed with it.
    InstallerLockHooks hooks;
    hooks.setErrorDetail = [this](const std::string& detail) { setErrorDetail(detail); };
    hooks.handleError = [this](uint32_t code, int buttons) { handleError(static_cast<int>(code), buttons); };
    hooks.setFailureReason = [this](const std::string& reason) { setFailureReason(reason); };
    hooks.sleep = [this](std::chrono::milliseconds duration) { sleepFor(duration); };
    locks_ = std::make_unique<InstallerLocks>(std::move(hooks));

    // The handles have to be initialized before ThreadIsRunning tests them in StartWorkflow or
    // joinThreads.
    OOBEUtils::ThreadHandleInit(&workflowThread_, 0);
    for (auto& handle : stateThreads_)
        OOBEUtils::ThreadHandleInit(&handle, 0);
    initStateTable();
    initScreenTable();
}

// Waits for the worker, whose loop ends only after stopRequested is set; stopAndJoin sets it, and
// this destructor does not.
WorkflowManager::~WorkflowManager() {
    joinThreads();
}

// Joins the state threads, then the worker, and last the install and VOZ threads, since the worker
// may start one of those until it has ended.
void WorkflowManager::joinThreads() {
    for (auto& handle : stateThreads_) {
        if (OOBEUtils::ThreadIsRunning(&handle)) OOBEUtils::ThreadJoin(&handle);
    }
    {
        std::lock_guard<std::mutex> lock(threadMutex_);
        // A thread that joins itself would wait forever, so the join is left out when the worker
        // makes this call.
        if (OOBEUtils::ThreadIsRunning(&workflowThread_) &&
            !pthread_equal(workflowThread_.thread, pthread_self())) {
            OOBEUtils::ThreadJoin(&workflowThread_);
        }
    }
    endStateThreads();
}

// Fills the names used in log lines and the handler table. States without a handler, such as the
// SHOWING_ ones, are passed over by processCurrentState.
void WorkflowManager::initStateTable() {
    const std::pair<uint32_t, const char*> names[] = {
        {STATE_NONE, "STATE_NONE"},
        {ACQUIRE_LOCKS, "ACQUIRE_LOCKS"},
        {CHECK_GENERAL_SYSTEM_REQUIREMENTS, "CHECK_GENERAL_SYSTEM_REQUIREMENTS"},
        {CHECK_FOR_PROXY, "CHECK_FOR_PROXY"},
        {CHECK_FOR_NETWORK, "CHECK_FOR_NETWORK"},
        {CHECK_ALREADY_INSTALLED_PRODUCT, "CHECK_ALREADY_INSTALLED_PRODUCT"},
        {SHOW_WELCOME_SCREEN, "SHOW_WELCOME_SCREEN"},
        {SHOWING_WELCOME_SCREEN, "SHOWING_WELCOME_SCREEN"},
        {START_SIGNIN_WORKFLOW, "START_SIGNIN_WORKFLOW"},
        {SHOWING_SIGNIN_SCREEN, "SHOWING_SIGNIN_SCREEN"},
        {SSO_POLLING_STATE, "SSO_POLLING_STATE"},
        {SHOWING_TYPE3_SIGNIN_SCREEN, "SHOWING_TYPE3_SIGNIN_SCREEN"},
        {SIGNIN_COMPLETE, "SIGNIN_COMPLETE"},
        {CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH, "CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH"},
        {CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH, "CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH"},
        {SHOW_GDPR_SCREEN, "SHOW_GDPR_SCREEN"},
        {SHOWING_GDPR_SCREEN, "SHOWING_GDPR_SCREEN"},
        {GDPR_SCREEN_SHOWN, "GDPR_SCREEN_SHOWN"},
        {SHOW_MAIN_SCREEN, "SHOW_MAIN_SCREEN"},
        {DOWNLOAD_OQW_APPLICATION_XML, "DOWNLOAD_OQW_APPLICATION_XML"},
        {DOWNLOAD_AND_LOAD_VOZ, "DOWNLOAD_AND_LOAD_VOZ"},
        {DOWNLOADING_VOZ, "DOWNLOADING_VOZ"},
        {INSTALL_OQW, "INSTALL_OQW"},
        {INSTALLING_OQW, "INSTALLING_OQW"},
        {POST_OQW_INSTALL_ADMIN, "POST_OQW_INSTALL_ADMIN"},
        {POST_OQW_INSTALL_PARENT, "POST_OQW_INSTALL_PARENT"},
        {LAUNCH_ODS, "LAUNCH_ODS"},
        {INSTALL_ASYNC_PRODUCT, "INSTALL_ASYNC_PRODUCT"},
        {INSTALLING_ASYNC_PRODUCT, "INSTALLING_ASYNC_PRODUCT"},
        {INSTALL_PRODUCT, "INSTALL_PRODUCT"},
        {INSTALLING_PRODUCT, "INSTALLING_PRODUCT"},
        {POST_PRODUCT_INSTALL, "POST_PRODUCT_INSTALL"},
        {WAITING_TO_LAUNCH_QWD, "WAITING_TO_LAUNCH_QWD"},
        {LAUNCH_QWD, "LAUNCH_QWD"},
        {PRODUCT_INSTALL_ERROR, "PRODUCT_INSTALL_ERROR"},
        {LAUNCH_ALREADY_INSTALLED_PRODUCT, "LAUNCH_ALREADY_INSTALLED_PRODUCT"},
        {FATAL_ERROR_STATE, "FATAL_ERROR_STATE"},
        {TERMINATE_PXB, "TERMINATE_PXB"},
    };
    for (const auto& [id, name] : names)
        stateNames_[id] = name;

    handlers_.max_load_factor(1.0f);
    handlers_[ACQUIRE_LOCKS] = &WorkflowManager::processAcquireLocksState;
    handlers_[CHECK_GENERAL_SYSTEM_REQUIREMENTS] = &WorkflowManager::processSystemRequirementsState;
    handlers_[CHECK_FOR_PROXY] = &WorkflowManager::processProxyCheckState;
    handlers_[CHECK_FOR_NETWORK] = &WorkflowManager::processNetworkCheckState;
    handlers_[CHECK_ALREADY_INSTALLED_PRODUCT] = &WorkflowManager::processAlreadyInstalledCheckState;
    handlers_[SHOW_WELCOME_SCREEN] = &WorkflowManager::processWelcomeState;
    handlers_[START_SIGNIN_WORKFLOW] = &WorkflowManager::processSigninStartState;
    handlers_[SSO_POLLING_STATE] = &WorkflowManager::processSSOPollingState;
    handlers_[SIGNIN_COMPLETE] = &WorkflowManager::processSigninCompleteState;
    handlers_[CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH] = &WorkflowManager::processPlatformCompatibilityState;
    handlers_[CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH] = &WorkflowManager::processProductRequirementsState;
    handlers_[SHOW_GDPR_SCREEN] = &WorkflowManager::processGDPRState;
    handlers_[GDPR_SCREEN_SHOWN] = &WorkflowManager::processGDPRShownState;
    handlers_[SHOW_MAIN_SCREEN] = &WorkflowManager::processMainScreenState;
    // These states share one method, which hands the current state number to the replaceable
    // handlers in deferred_.
    for (uint32_t state : {POST_OQW_INSTALL_ADMIN, POST_OQW_INSTALL_PARENT, LAUNCH_ODS, INSTALL_ASYNC_PRODUCT,
                           INSTALL_PRODUCT, POST_PRODUCT_INSTALL, LAUNCH_QWD, LAUNCH_ALREADY_INSTALLED_PRODUCT}) {
        handlers_[state] = &WorkflowManager::processDeferredState;
    }
    handlers_[DOWNLOAD_OQW_APPLICATION_XML] = &WorkflowManager::processDownloadApplicationXMLState;
    handlers_[DOWNLOAD_AND_LOAD_VOZ] = &WorkflowManager::processDownloadAndLoadVOZState;
    handlers_[INSTALL_OQW] = &WorkflowManager::StartInstallWorkflow;
    // Both final states end through the same handler, so it makes no difference to the ending
    // which of them an error path sets last.
    handlers_[FATAL_ERROR_STATE] = &WorkflowManager::processTerminateState;
    handlers_[TERMINATE_PXB] = &WorkflowManager::processTerminateState;
}

void WorkflowManager::initScreenTable() {
    const std::pair<uint32_t, const char*> names[] = {
        {NO_SCREEN, "NO_SCREEN"},
        {SPINNER_BEFORE_WELCOME_SCREEN, "SPINNER_BEFORE_WELCOME_SCREEN"},
        {WELCOME_SCREEN, "WELCOME_SCREEN"},
        {SPINNER_BETWEEN_WELCOME_SUSI, "SPINNER_BETWEEN_WELCOME_SUSI"},
        {SUSI_SCREEN, "SUSI_SCREEN"},
        {SPINNER_BEFORE_SUSI_TYPE3, "SPINNER_BEFORE_SUSI_TYPE3"},
        {SPINNER_AFTER_SUSI_TYPE3, "SPINNER_AFTER_SUSI_TYPE3"},
        {SPINNER_AFTER_SUSI_SCREEN, "SPINNER_AFTER_SUSI_SCREEN"},
        {SPINNER_BEFORE_WEBSSO_POLLING_SCREEN, "SPINNER_BEFORE_WEBSSO_POLLING_SCREEN"},
        {SPINNER_AFTER_WEBSSO_POLLING_SCREEN, "SPINNER_AFTER_WEBSSO_POLLING_SCREEN"},
        {GDPR_SCREEN, "GDPR_SCREEN"},
        {MAIN_SCREEN, "MAIN_SCREEN"},
        {LAUNCH_SCREEN, "LAUNCH_SCREEN"},
    };
    for (const auto& [id, name] : names)
        screenNames_[id] = name;
}

// Gives "UNKNOWN_STATE" for a number without a name, so log lines can be written for a state
// received from the other process too.
std::string WorkflowManager::stateName(uint32_t state) const {
    auto it = stateNames_.find(state);
    return it == stateNames_.end() ? "UNKNOWN_STATE" : it->second;
}

std::string WorkflowManager::screenName(uint32_t screen) const {
    auto it = screenNames_.find(screen);
    return it == screenNames_.end() ? "UNKNOWN_SCREEN" : it->second;
}

// ---- Collaborators -----------------------------------------------------------------------------

ApplicationContext& WorkflowManager::context() const {
    return *ApplicationContext::getInstance();
}

// The result may be null, for instance in a run without a user interface, so callers test it
// before each use.
ViewMediatorBase* WorkflowManager::mediator() const {
    return context().viewMediator.get();
}

void WorkflowManager::setTiming(const WorkflowTiming& timing) {
    timing_ = timing;
}

// A null argument restores the default handlers, so deferred_ can be used without a test. The old
// handlers are destroyed here, so they must not be running a state.
void WorkflowManager::setDeferredStateHandlers(std::unique_ptr<DeferredStateHandlers> handlers) {
    deferred_ = handlers ? std::move(handlers) : std::make_unique<PostInstallStates>();
}

void WorkflowManager::setCleanupCopyEnvironment(const CleanupCopyEnvironment& environment) {
    cleanup_ = environment;
}

// A replacement function in timing_ takes over the waiting; without one the calling thread sleeps.
void WorkflowManager::sleepFor(std::chrono::milliseconds duration) {
    if (timing_.sleep) {
        timing_.sleep(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

// Returns false for an empty path or a failed parse. After a failed parse the path and the record
// are stored all the same, so the caller has to look at the result.
bool WorkflowManager::initializeApplicationXML(const std::string& path) {
    if (path.empty()) {
        YVM_LOG(20, kTag, "Inside initializeApplicationXML. Empty path");
        return false;
    }
    // Parsing works on a copy, so textMutex_ is not held while the file is read.
    OqwApplication record = applicationRecord();
    const bool parsed = record.parseApplicationInfoXMLFromPath(path);
    std::lock_guard<std::mutex> lock(textMutex_);
    applicationListPath_ = path;
    application_ = record;
    return parsed;
}

std::string WorkflowManager::applicationListPath() const {
    std::lock_guard<std::mutex> lock(textMutex_);
    return applicationListPath_;
}

OqwApplication WorkflowManager::applicationRecord() const {
    std::lock_guard<std::mutex> lock(textMutex_);
    return application_;
}

void WorkflowManager::setApplicationRecord(const OqwApplication& record) {
    std::lock_guard<std::mutex> lock(textMutex_);
    application_ = record;
}

// Replaces only the version and the platform; the other fields of the record keep their values.
void WorkflowManager::setApplicationRecord(const std::string& version, const std::string& platform) {
    std::lock_guard<std::mutex> lock(textMutex_);
    application_.oqwVersion = version;
    application_.platform = platform;
}

void WorkflowManager::processDeferredState() {
    deferred_->runState(*this, getState());
}

// ---- Running -----------------------------------------------------------------------------------

bool WorkflowManager::StartWorkflow() {
    // The mutex covers the running test and the creation, so two callers cannot start two workers.
    // A second start finds the thread running and returns true.
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (OOBEUtils::ThreadIsRunning(&workflowThread_)) {
        YVM_LOG(40, kTag, "StartWorkflow: thread (%lu) is already running",
                static_cast<unsigned long>(workflowThread_.thread));
        return true;
    }
    // The first state is set before the thread exists, so the first step already finds it. A test
    // workflow begins at the welcome screen and takes no locks.
    setState(context().isTestWorkflow ? SHOW_WELCOME_SCREEN : ACQUIRE_LOCKS);
    if (!OOBEUtils::ThreadCreate(&workflowThread_, &WorkflowManager::workflowThreadProc, this) ||
        !OOBEUtils::ThreadIsRunning(&workflowThread_)) {
        YVM_LOG(40, kTag, "failed to create a new worker thread.");
        return false;
    }
    return true;
}

// The worker's loop: wait one interval, then perform one step. A handler should therefore return
// soon, because a UI action is picked up only between steps.
void* WorkflowManager::workflowThreadProc(void* self) {
    auto* workflow = static_cast<WorkflowManager*>(self);
    ApplicationContext& ctx = workflow->context();
    while (!ctx.stopRequested) {
        workflow->sleepFor(workflow->timing_.stepInterval);
        // The flag is tested again after the pause, so a stop requested during the wait does not
        // start another step.
        if (ctx.stopRequested) break;
        workflow->processCurrentState();
    }
    return nullptr;
}

// Blocks until the worker and the library threads have ended, then returns the error code of the
// block. Called on the worker itself, it leaves out the join of that thread.
int WorkflowManager::waitForWorkflow() {
    YVM_LOG(20, kTag, "Waiting for workflowThread to terminate.");
    {
        std::lock_guard<std::mutex> lock(threadMutex_);
        if (OOBEUtils::ThreadIsRunning(&workflowThread_) &&
            !pthread_equal(workflowThread_.thread, pthread_self())) {
            OOBEUtils::ThreadJoin(&workflowThread_);
        }
    }
    // The outcome of a library call still running (after a silent run's error) is part of the code.
    endStateThreads();
    return getErrorCode();
}

// The cancel request goes into the block before the wait, so an install that is still running can
// see it. The VOZ thread gets no request and is simply waited for.
void WorkflowManager::endStateThreads() {
    if (oqwInstaller_.isInstallThreadActive()) {
        YVM_LOG(30, kTag, "The workflow ends while the install thread runs: cancelling the install.");
        setInstallControl(INSTALL_CONTROL_CANCEL);
    }
    oqwInstaller_.waitForInstallThread();
    vozLoader_.waitForVozThread();
}

void WorkflowManager::stopAndJoin() {
    // The flag has to be set before the join, or the worker would keep looping and the join would
    // not return.
    context().stopRequested = true;
    joinThreads();
}

// Performs one step: decides whether this process may run the state, executes a pending UI action,
// then calls the state's handler. When it returns early the state usually stays, and the next step
// tries again.
void WorkflowManager::processCurrentState() {
    ApplicationContext& ctx = context();
    uint32_t state = getState();
    // The user's process handles these states; the elevated child waits for the result to arrive
    // in a mirrored block.
    if (IsUserState(state) && ctx.isElevatedChild) return;
    if (IsAdminState(state) && !ctx.isAdmin) {
        MessageGateway* gateway = ctx.messageGateway.get();
        // Any connection state other than inactive means that the other process may still do the
        // work, so this one keeps waiting.
        if (gateway && gateway->connectionState() != kGatewayInactive) return;
        YVM_LOG(50, kTag, "Admin only state(%s) and otherProcessNotActive", stateName(state).c_str());
        setErrorDetail("OtherProcessInactive" + (gateway ? gateway->inactivityReason() : std::string()));
        handleError(kOtherProcessInactiveError, kButtonsQuit);
        // Set after handleError, so it replaces the TERMINATE_PXB of a silent run; both states
        // have the same handler.
        setState(FATAL_ERROR_STATE);
        return;
    }
    // False means that a dialog is open or that the action itself has settled this step, so the
    // handler must not run now. The block is still sent, to pass on what the action changed.
    if (!processUIAction()) {
        sendStateToOtherProcess();
        return;
    }
    // The action may have changed the state, for example a retry that moves CHECK_FOR_NETWORK on,
    // so it is read again before the handler is looked up.
    state = getState();
    if (IsWaitingState(state)) return;
    if (!logCollectionActive_)
        YVM_LOG(30, kTag, "Performing operations for state: %s", stateName(state).c_str());
    auto it = handlers_.find(state);
    if (it == handlers_.end()) {
        YVM_LOG(30, kTag, "currState not found, error case");
        return;
    }
    (this->*(it->second))();
}

// ---- UI actions --------------------------------------------------------------------------------

void WorkflowManager::storeUIActionLocked(int action) {
    // The counter grows with every stored action, even one with the same value;
    // receiveStateFromOtherProcess uses it to notice an action stored since the last exchange. The
    // caller must hold blockMutex_.
    block_.uiAction = static_cast<uint32_t>(action);
    ++uiActionSerial_;
}

// Takes the pending action out of the block and executes it. True lets the caller go on with the
// state's handler; false ends the step, as an open dialog, a cancel and some continue or quit
// actions do.
bool WorkflowManager::processUIAction() {
    uint32_t action = 0;
    {
        std::lock_guard<std::mutex> lock(blockMutex_);
        action = block_.uiAction;
        if (action == UI_ACTION_DIALOG_SHOWING) return false;
        if (action == UI_ACTION_NONE) return true;
        // The action is cleared before it is executed, so it runs once, and an action stored
        // meanwhile by another thread is kept for the next step.
        block_.uiAction = UI_ACTION_NONE;
        // A consumed action needs no protection from a received block any more.
        uiActionSyncedSerial_ = uiActionSerial_;
    }
    YVM_LOG(10, kTag, kActionLine, 0);
    YVM_LOG(30, kTag, "Executing UI action: %d", static_cast<int>(action));

    ApplicationContext& ctx = context();
    switch (action) {
        case UI_ACTION_PROXY_CREDENTIALS: {
            const std::string user = ctx.getProxyUser();
            const std::string password = ctx.getProxyPassword();
            if (ViewMediatorBase* view = mediator()) view->setProxyCredentials(user, password);
            ETSWrapper::getInstance()->setProxyCredentials(user, password);
            IngestWrapper::getInstance()->setProxyCredentials(user, password);
            // The new credentials go to the other process as well, so that its own connections can
            // use them. Only the process that is not the elevated child passes them to the user
            // profile.
            if (ctx.messageGateway) ctx.messageGateway->sendProxyData();
            if (!ctx.isElevatedChild && ctx.userProfile) ctx.userProfile->setProxyCredentials();
            retryCurrentState();
            return true;
        }
        case UI_ACTION_RETRY:
            // The old error texts are cleared first, because retryCurrentState may at once lead to
            // a new error with texts of its own.
            resetErrorState();
            retryCurrentState();
            return true;
        case UI_ACTION_CANCEL:
            handleCancelAction();
            return false;
        case UI_ACTION_QUIT_WITH_LOG_COLLECTION: {
            {
                std::lock_guard<std::mutex> lock(blockMutex_);
                block_.quitConfirmationShown = 0;
            }
            // The workflow is told to quit before the log collection starts. The elevated child
            // does not start it itself but asks the other process to do so with a packet.
            const bool result = quitWorkflow();
            const std::string data = lctData();
            if (ctx.isElevatedChild) {
                if (ctx.messageGateway) ctx.messageGateway->sendPacket(CB_PktID_StartLct, data);
            } else {
                ctx.getLctWorkflowHandler()->startLctWorkflow(data);
            }
            return result;
        }
        case UI_ACTION_QUIT:
            if (ViewMediatorBase* view = mediator()) view->showSpinnerScreen(3);
            // While logs are being collected, quit ends only the collection and the workflow goes
            // on. The exchange tests and clears the flag in one operation, so one quit uses it up
            // and the next ends the workflow.
            if (logCollectionActive_.exchange(false)) return true;
            return quitWorkflow();
        case UI_ACTION_CONTINUE: {
            // The lock is held to the end of this case, so the block is changed directly here;
            // calling setState or getState would deadlock.
            std::lock_guard<std::mutex> lock(blockMutex_);
            block_.quitConfirmationShown = 0;
            if (logCollectionActive_) return true;
            std::memset(block_.errorCodeText, 0, sizeof block_.errorCodeText);
            // Continuing from a sign-in page starts the sign-in again, and the next step runs
            // START_SIGNIN_WORKFLOW.
            if (block_.state == SHOWING_SIGNIN_SCREEN || block_.state == SHOWING_TYPE3_SIGNIN_SCREEN) {
                block_.state = START_SIGNIN_WORKFLOW;
                return false;
            }
            if (block_.state == INSTALLING_ASYNC_PRODUCT) return true;
            // Undoes the pause that handleCancelAction set when it opened the quit confirmation.
            block_.installControl = INSTALL_CONTROL_RESUME;
            return false;
        }
        default:
            return true;
    }
}

// Prepares the current state for another attempt. Some states are started again, and some checks
// are passed by moving to the following state; a state that is not listed keeps its place, and its
// handler runs again in the same step.
void WorkflowManager::retryCurrentState() {
    ApplicationContext& ctx = context();
    const uint32_t state = getState();
    switch (state) {
        case ACQUIRE_LOCKS:
            // The state stays ACQUIRE_LOCKS, so the handler tries the locks again right after this
            // reset.
            locks_->resetForRetry();
            if (ViewMediatorBase* view = mediator()) view->showSpinnerScreen(2);
            break;
        case CHECK_FOR_NETWORK:
            setState(CHECK_ALREADY_INSTALLED_PRODUCT);
            break;
        case SHOWING_SIGNIN_SCREEN:
        case SSO_POLLING_STATE:
            if (ViewMediatorBase* view = mediator()) {
                view->showSpinnerScreen(1);
                view->startSignInPage();
            }
            break;
        case CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH:
            // The platform and product checks are not repeated after their dialogs: the retry
            // accepts the result and moves one state on.
            setState(CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH);
            break;
        case CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH:
            setState(SHOW_GDPR_SCREEN);
            break;
        case DOWNLOADING_VOZ:
            // DOWNLOADING_VOZ is only the state of a running download, so the retry goes back to
            // the state that starts one.
            setState(DOWNLOAD_AND_LOAD_VOZ);
            break;
        case INSTALLING_OQW: {
            // INSTALLING_OQW stays the current state; the retry reaches the install through the
            // control field instead.
            setInstallControl(INSTALL_CONTROL_RETRY);
            const int code = getErrorCode();
            const std::string text = OqwInstaller::getAnalyticsErrorText(code);
            ETSWrapper::getInstance()->sendDownloadRetryEvent(text);
            IngestWrapper* ingest = IngestWrapper::getInstance();
            ingest->sendErrorEvent("OQWX_BOOTSTRAP_DL_RETRY", ingest->getInstallTypeName(), "retry",
                                   static_cast<uint32_t>(code), "download", text, 0,
                                   {{"event.value", std::to_string(progressRecord().progress)}});
            break;
        }
        case INSTALLING_ASYNC_PRODUCT:
        case INSTALL_PRODUCT:
        case INSTALLING_PRODUCT:
            if (ctx.productInstallManager)
                ctx.productInstallManager->productPerformAction(ProductInstallManager::kActionInstall);
            break;
        default:
            break;
    }
}

// The first cancel asks, the next one quits. With confirmQuit 1 and no question open it shows the
// confirmation and pauses the install; a cancel that finds the question open, or confirmQuit 0,
// stores UI_ACTION_QUIT, which the next step executes.
void WorkflowManager::handleCancelAction() {
    bool confirm = false;
    int stored = UI_ACTION_QUIT;
    {
        std::lock_guard<std::mutex> lock(blockMutex_);
        // The flag is tested and set under one lock, so two cancels cannot both open the
        // confirmation.
        if (!block_.quitConfirmationShown && block_.confirmQuit) {
            block_.quitConfirmationShown = 1;
            stored = UI_ACTION_DIALOG_SHOWING;
            // While logs are collected the question concerns the collection, so the install is not
            // paused.
            if (!logCollectionActive_) block_.installControl = INSTALL_CONTROL_PAUSE;
            confirm = true;
        }
        storeUIActionLocked(stored);
    }
    YVM_LOG(10, kTag, kActionLine, stored);
    if (!confirm) return;
    if (ViewMediatorBase* view = mediator()) {
        if (logCollectionActive_) {
            view->showLCTQuitConfirm();
        } else {
            view->showQuitConfirmation();
        }
    }
}

// Returns true only for INSTALLING_OQW, whose state is kept so that the running install can end
// through the cancel control. In other states it sets TERMINATE_PXB and returns false to end the
// step.
bool WorkflowManager::quitWorkflow() {
    ETSWrapper::getInstance()->sendQuitReport();
    IngestWrapper::getInstance()->sendQuitEvent();
    const uint32_t state = getState();
    if (state == INSTALLING_PRODUCT && context().productInstallManager) {
        // Called before blockMutex_ is taken, so the manager can read or change the workflow's
        // state during the cancel without a deadlock.
        context().productInstallManager->productPerformAction(ProductInstallManager::kActionCancel);
    }
    std::lock_guard<std::mutex> lock(blockMutex_);
    block_.installControl = INSTALL_CONTROL_CANCEL;
    if (block_.state == INSTALLING_OQW) return true;
    // An error that is already recorded is kept: 25 stays 25, while 0 becomes 215.
    if (block_.errorCode == 0) block_.errorCode = kQuitErrorCode;
    block_.state = TERMINATE_PXB;
    return false;
}

// ---- The state block ---------------------------------------------------------------------------

WorkflowStateBlock WorkflowManager::stateBlock() const {
    std::lock_guard<std::mutex> lock(blockMutex_);
    return block_;
}

WorkflowProgressRecord WorkflowManager::progressRecord() const {
    std::lock_guard<std::mutex> lock(blockMutex_);
    return progress_;
}

std::string WorkflowManager::failedUrl() const {
    std::lock_guard<std::mutex> lock(blockMutex_);
    return failedUrl_;
}

uint32_t WorkflowManager::getState() const {
    std::lock_guard<std::mutex> lock(blockMutex_);
    return block_.state;
}

void WorkflowManager::setState(uint32_t state) {
    std::lock_guard<std::mutex> lock(blockMutex_);
    block_.state = state;
}

int WorkflowManager::getCurrentUIAction() const {
    std::lock_guard<std::mutex> lock(blockMutex_);
    return static_cast<int>(block_.uiAction);
}

void WorkflowManager::setCurrentUIAction(int action) {
    YVM_LOG(10, kTag, kActionLine, action);
    std::lock_guard<std::mutex> lock(blockMutex_);
    storeUIActionLocked(action);
}

// Changes the screen and also restarts the time that is measured for it, even if the screen is the
// same as before.
void WorkflowManager::setCurrentScreen(int screen) {
    {
        std::lock_guard<std::mutex> lock(blockMutex_);
        block_.screen = static_cast<uint32_t>(screen);
    }
    context().screenStartTime = static_cast<int64_t>(std::time(nullptr));
}

int WorkflowManager::currentScreen() const {
    std::lock_guard<std::mutex> lock(blockMutex_);
    return static_cast<int>(block_.screen);
}

uint32_t WorkflowManager::getInstallControl() const {
    std::lock_guard<std::mutex> lock(blockMutex_);
    return block_.installControl;
}

void WorkflowManager::setInstallControl(uint32_t control) {
    std::lock_guard<std::mutex> lock(blockMutex_);
    block_.installControl = control;
}

int WorkflowManager::getErrorCode() const {
    std::lock_guard<std::mutex> lock(blockMutex_);
    return block_.errorCode;
}

void WorkflowManager::setErrorCode(int code) {
    std::lock_guard<std::mutex> lock(blockMutex_);
    block_.errorCode = code;
}

std::string WorkflowManager::getErrorCodeText() const {
    std::lock_guard<std::mutex> lock(blockMutex_);
    return BlockText(block_.errorCodeText);
}

std::string WorkflowManager::getErrorDetail() const {
    std::lock_guard<std::mutex> lock(blockMutex_);
    return BlockText(block_.errorDetail);
}

// Stores the percentage and moves the view's bar only when it is above the last recorded value:
// after 2, a 5 reaches the view, and a 5 again does not.
void WorkflowManager::setProgress(int percent) {
    bool grew = false;
    {
        std::lock_guard<std::mutex> lock(blockMutex_);
        block_.progress = static_cast<float>(percent);
        grew = block_.progress > lastSentBlock_.progress;
    }
    if (grew) {
        // The view is called between the two locked parts, so it can ask the workflow for its
        // state without a deadlock.
        if (ViewMediatorBase* view = mediator()) view->updateOQWProgress(percent);
    }
    std::lock_guard<std::mutex> lock(blockMutex_);
    lastSentBlock_.progress = static_cast<float>(percent);
}

void WorkflowManager::setErrorDetail(const std::string& text) {
    std::lock_guard<std::mutex> lock(blockMutex_);
    SetBlockText(block_.errorDetail, text);
}

// The reason is printed after the error code of a silent run; showErrorAlert takes it and leaves
// the field empty.
void WorkflowManager::setFailureReason(const std::string& reason) {
    std::lock_guard<std::mutex> lock(textMutex_);
    failureReason_ = reason;
}

void WorkflowManager::setErrorUrl(const std::string& url) {
    std::lock_guard<std::mutex> lock(blockMutex_);
    // The full URL is kept beside the block, whose own field has a fixed size; both are compared
    // and encoded when the state is sent.
    failedUrl_ = url;
    SetBlockText(block_.failedUrl, url);
}

// Clears the error texts and the URL but leaves errorCode unchanged. A dialog action is removed,
// so the workflow is no longer held; any other pending action stays to be executed.
void WorkflowManager::resetErrorState() {
    bool dialogEnded = false;
    {
        std::lock_guard<std::mutex> lock(blockMutex_);
        std::memset(block_.errorCodeText, 0, sizeof block_.errorCodeText);
        std::memset(block_.errorDetail, 0, sizeof block_.errorDetail);
        std::memset(block_.failedUrl, 0, sizeof block_.failedUrl);
        failedUrl_.clear();
        if (block_.uiAction == UI_ACTION_DIALOG_SHOWING) {
            storeUIActionLocked(UI_ACTION_NONE);
            dialogEnded = true;
        }
    }
    // The log line is written after the lock is released, so other threads do not wait for it.
    if (dialogEnded) YVM_LOG(10, kTag, kActionLine, 0);
}

void WorkflowManager::setProgressRecord(uint32_t minutesLeftMin, uint32_t minutesLeftMax, uint32_t progress) {
    std::lock_guard<std::mutex> lock(blockMutex_);
    progress_.minutesLeftMin = minutesLeftMin;
    progress_.minutesLeftMax = minutesLeftMax;
    progress_.progress = progress;
}

void WorkflowManager::setQwdUpdateAvailable(bool available) {
    std::lock_guard<std::mutex> lock(blockMutex_);
    block_.qwdUpdateAvailable = available ? 1 : 0;
}

void WorkflowManager::setInstallHelperLaunched(bool launched) {
    std::lock_guard<std::mutex> lock(blockMutex_);
    block_.installHelperLaunched = launched ? 1 : 0;
}

// ---- Flags and texts shared with the view ------------------------------------------------------

void WorkflowManager::setUserQuit() {
    std::lock_guard<std::mutex> lock(blockMutex_);
    block_.userQuit = 1;
}

void WorkflowManager::setLogCollectionActive(bool active) {
    logCollectionActive_.store(active);
}

std::string WorkflowManager::lctData() const {
    // The returned copy lets callers send the data without holding textMutex_.
    std::lock_guard<std::mutex> lock(textMutex_);
    return lctData_;
}

void WorkflowManager::setLctData(const std::string& data) {
    std::lock_guard<std::mutex> lock(textMutex_);
    lctData_ = data;
}

void WorkflowManager::storeProxyCredentials(const std::string& user, const std::string& password) {
    context().setProxyCredentials(user, password);
}

void WorkflowManager::logFromView(int level, const std::string& classTag, const std::string& message) {
    // The line feeds that end the message are the view's own (a document sent to the page ends in one):
    // written as they are; the rest is shown on one line.
    const size_t end = message.find_last_not_of('\n') + 1;
    // For "ab\n\n" end is 2, so the format is "%s\n\n" and the argument "ab". For an empty message
    // or line feeds alone, find_last_not_of gives npos, which plus one wraps to 0. The message is
    // only an argument, so a percent sign in it is not read as a format.
    const std::string format = "%s" + std::string(message.size() - end, '\n');
    YVM_LOG(level, classTag.c_str(), format.c_str(), message.substr(0, end).c_str());
}

bool WorkflowManager::isQuitConfirmationShowing() const {
    std::lock_guard<std::mutex> lock(blockMutex_);
    return block_.quitConfirmationShown != 0;
}

// ---- Mirroring ---------------------------------------------------------------------------------

void WorkflowManager::sendStateToOtherProcess() {
    // sendMutex_ is held until the packet is handed over, so packets leave in the order in which
    // the blocks were copied. Callers must hold neither this mutex nor blockMutex_.
    std::lock_guard<std::mutex> sending(sendMutex_);
    std::string text;
    {
        std::lock_guard<std::mutex> lock(blockMutex_);
        // Counts as an exchange even when nothing has changed and no packet follows: the other
        // process is then taken to know the current action.
        uiActionSyncedSerial_ = uiActionSerial_;
        // Handlers call this on nearly every path, so a block equal to the last one in its
        // mirrored fields is not sent again.
        if (SameMirroredFields(block_, failedUrl_, lastSentBlock_, lastSentFailedUrl_)) return;
        text = EncodeStateBlock(block_, failedUrl_);
        // Recorded under the same lock as the encoding, so a change made during the sending still
        // differs and goes out with the next call.
        lastSentBlock_ = block_;
        lastSentFailedUrl_ = failedUrl_;
    }
    if (MessageGateway* gateway = context().messageGateway.get())
        gateway->sendPacket(CB_PktID_StateBlock, text);
}

// Works like sendStateToOtherProcess for the progress record and shares its send mutex, so the two
// kinds of packet do not interleave.
void WorkflowManager::sendProgressToOtherProcess() {
    std::lock_guard<std::mutex> sending(sendMutex_);
    std::string text;
    {
        std::lock_guard<std::mutex> lock(blockMutex_);
        if (progress_.minutesLeftMin == lastSentProgress_.minutesLeftMin &&
            progress_.minutesLeftMax == lastSentProgress_.minutesLeftMax &&
            progress_.progress == lastSentProgress_.progress) {
            return;
        }
        text = EncodeProgressRecord(progress_);
        lastSentProgress_ = progress_;
    }
    if (MessageGateway* gateway = context().messageGateway.get())
        gateway->sendPacket(CB_PktID_Progress, text);
}

// Replaces the local block with the one received, except for a newer local UI action. A block that
// cannot be decoded is logged and dropped, and the result is true in that case too.
bool WorkflowManager::receiveStateFromOtherProcess(const std::string& base64) {
    WorkflowStateBlock received;
    std::string url;
    if (!DecodeStateBlock(base64, received, url)) {
        YVM_LOG(40, kTag, "Ignoring a state block that is not %zu bytes long.", sizeof(WorkflowStateBlock));
        return true;
    }
    uint32_t kept = 0;
    bool keepLocalAction = false;
    {
        std::lock_guard<std::mutex> lock(blockMutex_);
        // A UI action stored here after the last exchange is newer than the received block.
        keepLocalAction = uiActionSerial_ != uiActionSyncedSerial_;
        // If the serial is 8 and the synced one 7, an action was stored here since the last
        // exchange and must survive the assignment below; with equal serials the received action
        // applies.
        kept = block_.uiAction;
        block_ = received;
        failedUrl_ = url;
        // The received values also become the last sent ones, so the next send does not echo the
        // same block back.
        lastSentBlock_ = received;
        lastSentFailedUrl_ = url;
        // Only block_ gets the kept action. lastSentBlock_ holds the received one, so the two
        // copies differ wherever the actions do.
        if (keepLocalAction) block_.uiAction = kept;
    }
    if (keepLocalAction && kept != received.uiAction) {
        YVM_LOG(20, kTag, "Keeping the UI action %u set after the other process sent its state.", kept);
    }
    return true;
}

bool WorkflowManager::receiveProgressFromOtherProcess(const std::string& base64) {
    WorkflowProgressRecord received;
    if (!DecodeProgressRecord(base64, received)) {
        YVM_LOG(40, kTag, "Ignoring a progress record that is not %zu bytes long.",
                sizeof(WorkflowProgressRecord));
        return true;
    }
    std::lock_guard<std::mutex> lock(blockMutex_);
    progress_ = received;
    // As with the state block, this keeps a received record from being sent straight back.
    lastSentProgress_ = received;
    return true;
}

/*
 * Carries the workflow from the finished desktop install through product installs and launches to
 * termination. runState runs one handler per step; the handler picks the next state and, except in
 * the admin step, runState then sends it to the other process. The handlers share the application
 * context and the workflow's locks, which are given up in stages as services and applications
 * start. Detection of a store-installed product stores a path that a later launch state opens, and
 * a mutex guards that path.
 */
#include "installer/workflow/PostInstallStates.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "analytics/ETSWrapper.h"
#include "analytics/IngestWrapper.h"
#include "foundation/BundleUtils.h"
#include "foundation/FileUtils.h"
#include "foundation/ProcessUtils.h"
#include "installer/app/ApplicationContext.h"
#include "installer/app/ContextServices.h"
#include "installer/config/ModuleLog.h"
#include "installer/config/YVMUtils.h"
#include "installer/instances/HelperToolCommunicator.h"
#include "installer/instances/InstallHelperInterface.h"
#include "installer/products/AsyncProductInstallManager.h"
#include "installer/products/HollinWrapperHelper.h"
#include "installer/products/ProductInstallManager.h"
#include "installer/products/QWDManager.h"
#include "installer/signin/UserProfile.h"
#include "installer/workflow/WorkflowManager.h"
#include "platform/launch/Launchctl.h"
#include "ui/ViewMediatorBase.h"

namespace {

constexpr const char* kTag = "WorkflowManager";
constexpr int kProgressInstalled = 100;
constexpr OOBEUtils::WellKnownFolderId kLaunchAgentsFolderId = 17;
constexpr std::chrono::seconds kAppStoreLaunchPause{10};

ApplicationContext& Context() { return *ApplicationContext::getInstance(); }

// May be null, so callers test the result before using it.
ViewMediatorBase* View() { return Context().viewMediator.get(); }

bool IsInAppInstaller() { return Context().config.isInAppInstaller(); }

// An async-capable desktop application with an update to install.
bool AsyncUpdate(WorkflowManager& workflow) {
    return workflow.isAsyncInstallSupported() && workflow.stateBlock().qwdUpdateAvailable != 0;
}

}  // namespace

// A handler must have set the next state by the time it returns, because the send after the switch
// passes it on. The admin case and the default case return early and skip that send.
void PostInstallStates::runState(WorkflowManager& workflow, uint32_t state) {
    switch (state) {
        case POST_OQW_INSTALL_ADMIN:
            // Sends POST_OQW_INSTALL_PARENT itself; the child's own TERMINATE_PXB stays here.
            processPostOQWAdminState(workflow);
            return;
        case POST_OQW_INSTALL_PARENT:
            processPostOQWParentState(workflow);
            break;
        case LAUNCH_ODS:
            processLaunchODSState(workflow);
            break;
        case INSTALL_ASYNC_PRODUCT:
            processInstallAsyncProductState(workflow);
            break;
        case INSTALL_PRODUCT:
            processInstallProductState(workflow);
            break;
        case POST_PRODUCT_INSTALL:
            processPostProductInstallState(workflow);
            break;
        case LAUNCH_QWD:
            processLaunchQWDState(workflow);
            break;
        case LAUNCH_ALREADY_INSTALLED_PRODUCT:
            processLaunchAlreadyInstalledProductState(workflow);
            break;
        default:
            UnavailableStateHandlers::runState(workflow, state);
            return;
    }
    workflow.sendStateToOtherProcess();
}

void PostInstallStates::processPostOQWAdminState(WorkflowManager& workflow) {
    ApplicationContext& ctx = Context();
    if (!ctx.isSilent && !ctx.isSilentUpdate) {
        YVM_LOG(30, kTag, "Inside processPostOQWAdminState. Launching Orvex Installer");
        if (!workflow.installHelper().launchInstallHelper(ctx.connectionGuid)) {
            // A failed launch does not stop the install; the cleared flag makes the parent step
            // skip its handshake with the helper.
            workflow.setInstallHelperLaunched(false);
            YVM_LOG(50, kTag, "Failed to launch Install Helper");
        }
    }
    workflow.setProgress(kProgressInstalled);
    if ((ctx.installKind == kInstallKindESD || ctx.installKind == kInstallKindOEMESD) &&
        ctx.asyncProductInstallManager) {
        ctx.asyncProductInstallManager->installAsyncProducts();
    }
    workflow.setState(POST_OQW_INSTALL_PARENT);
    // This send has to sit between the two setState calls. Sent after the second one,
    // TERMINATE_PXB would reach the user process instead of the parent step. A process that is not
    // the elevated child simply stays at POST_OQW_INSTALL_PARENT.
    workflow.sendStateToOtherProcess();
    // The user process goes on with POST_OQW_INSTALL_PARENT; the child ends here.
    if (ctx.isElevatedChild) workflow.setState(TERMINATE_PXB);
}

void PostInstallStates::processPostOQWParentState(WorkflowManager& workflow) {
    ApplicationContext& ctx = Context();
    // A silent update skips the re-bless altogether; in other runs a failure is only logged and
    // the workflow goes on.
    if (!ctx.isSilentUpdate && HelperToolCommunicator::getInstance()->reBlessHelperToolUsingPXB() != kHelperSuccess) {
        YVM_LOG(50, kTag, "Failed to bless helper tool using PXB");
    }
    IngestWrapper* ingest = IngestWrapper::getInstance();
    // Sent before the silent exit below, so silent runs report their success too.
    ingest->sendEvent("", ingest->getInstallTypeName(), "success", "install", "", {});
    if (ctx.isSilent || ctx.isSilentUpdate) {
        std::fputs("Installation successful.\n", stdout);
        std::fflush(stdout);
        workflow.setState(TERMINATE_PXB);
        return;
    }
    YVM_LOG(10, kTag, "Attempting connection with Orvex Installer");
    if (workflow.stateBlock().installHelperLaunched != 0) {
        // The callback stored on success captures the workflow by reference, so it must not be
        // called once the workflow is gone. If the handshake fails, the context's callback is left
        // untouched and the workflow carries on.
        if (workflow.installHelper().initCommunicationChannel(ctx.connectionGuid)) {
            // The desktop service's and application's launches hand the helper a pipe of their own.
            ctx.reinitInstallHelperPipe = [&workflow](const std::string& name) {
                return workflow.installHelper().sendReinitPacket(name);
            };
        } else {
            YVM_LOG(50, kTag, "Failed to handshake with Install Helper");
        }
    }
    // Passing true spares the installation lock while the others are released; the next call then
    // takes that lock for the steps that follow. Its result is not used here.
    workflow.releaseLocks(true);
    workflow.acquireOqwInstallationLock();
    if (ctx.userProfile) ctx.userProfile->setProxyCredentials();
    workflow.setState(LAUNCH_ODS);
}

// Only an async update or an in-app installer needs the desktop service; other runs jump to
// POST_PRODUCT_INSTALL with their locks untouched. On both failure paths no state is set here, so
// the next step is whatever handleODSConnectionError leaves.
void PostInstallStates::processLaunchODSState(WorkflowManager& workflow) {
    ApplicationContext& ctx = Context();
    if (!AsyncUpdate(workflow) && !IsInAppInstaller()) {
        workflow.setState(POST_PRODUCT_INSTALL);
        return;
    }
    if (!ctx.hollinWrapperHelper || !ctx.hollinWrapperHelper->initialize()) {
        YVM_LOG(50, kTag, "Failed to initialize hollinwrapper. Launching QWD.");
        workflow.handleODSConnectionError("hollin-init-failed");
        return;
    }
    // Comes after the wrapper is initialized, so a failure there leaves the locks alone, whereas a
    // failed service launch happens with them already given up.
    workflow.releaseLocks(false);
    if (ctx.qwdManager && ctx.qwdManager->launchODS()) {
        YVM_LOG(30, kTag, "Launched ODS to install Async products.");
        if (ViewMediatorBase* view = View()) view->updateOdsInitProgress();
        workflow.setState(INSTALL_ASYNC_PRODUCT);
    } else {
        YVM_LOG(50, kTag, "Failed to launch ODS. Launching QWD.");
        workflow.handleODSConnectionError("ods-launch-failed");
    }
}

void PostInstallStates::processInstallAsyncProductState(WorkflowManager& workflow) {
    ApplicationContext& ctx = Context();
    // The async update wins when both conditions hold: an in-app installer with an update goes to
    // INSTALLING_ASYNC_PRODUCT, yet still registers through the product install manager below.
    workflow.setState(AsyncUpdate(workflow) ? INSTALLING_ASYNC_PRODUCT : INSTALL_PRODUCT);
    if (IsInAppInstaller() && ctx.productInstallManager) ctx.productInstallManager->registerWithAppBL();
}

void PostInstallStates::processInstallProductState(WorkflowManager& workflow) {
    ApplicationContext& ctx = Context();
    if (!IsInAppInstaller()) {
        workflow.setState(POST_PRODUCT_INSTALL);
        return;
    }
    // The state is set even without a product install manager; only the timer reset depends on
    // one.
    workflow.setState(INSTALLING_PRODUCT);
    if (ctx.productInstallManager) ctx.productInstallManager->resetAppsBLTimer();
}

void PostInstallStates::processPostProductInstallState(WorkflowManager& workflow) {
    ApplicationContext& ctx = Context();
    ViewMediatorBase* view = View();
    if (view) view->updateProductProgress(kProgressInstalled);
    // Without a survey manager the workflow goes straight to LAUNCH_QWD. The waiting state chosen
    // here has no case in runState, so LAUNCH_QWD must then be set from outside these handlers.
    if (ctx.surveyManager && !ctx.surveyManager->isSurveyAvailable()) {
        workflow.setState(WAITING_TO_LAUNCH_QWD);
        YVM_LOG(30, kTag, "Survey not complete, show open app count");
        if (view) view->showInstallCompleteWidget("");
        return;
    }
    workflow.setState(LAUNCH_QWD);
}

void PostInstallStates::processLaunchQWDState(WorkflowManager& workflow) {
    ApplicationContext& ctx = Context();
    if (ViewMediatorBase* view = View()) view->showLaunchingScreen();
    workflow.releaseLocks(false);
    // A missing manager and a failed launch are treated alike: a log line, and the workflow still
    // terminates.
    if (!ctx.qwdManager || !ctx.qwdManager->launchQWDForWorkflow()) YVM_LOG(40, kTag, "Failed to launch QWD");
    workflow.setState(TERMINATE_PXB);
    workflow.setAppsLoaded(true);
}

void PostInstallStates::processLaunchAlreadyInstalledProductState(WorkflowManager& workflow) {
    if (ViewMediatorBase* view = View()) view->showLaunchingScreen();
    workflow.releaseLocks(false);
    // Takes the path that detectAppStoreInstalledProduct stored. An empty one skips only the
    // opening; the events, the pause and the cleanup still follow.
    const std::string path = productLaunchPath();
    if (path.empty()) {
        YVM_LOG(40, kTag, "No product launch path to open.");
    } else {
        ProcessUtils::OpenApplication(path, {});
    }
    ETSWrapper::getInstance()->sendEvent("pxb-appstore-product-launch");
    IngestWrapper::getInstance()->sendEvent("pxb-appstore-product-launch", "Boot Strap", "click", "launch",
                                            "app-store", {});
    // The cleanup copy starts, and the terminate state is set, only after this pause of 10
    // seconds.
    workflow.sleepFor(kAppStoreLaunchPause);
    workflow.launchTempCopyForCleanup();
    workflow.setState(TERMINATE_PXB);
}

std::string PostInstallStates::launchAgentPath() {
    std::string folder;
    if (!OOBEUtils::GetWellKnownFolder(kLaunchAgentsFolderId, folder) || folder.empty()) return {};
    // Normalizing works on the text alone and collapses doubled slashes: a folder "/x/" would give
    // "/x//name" and then "/x/name". It does not check that the file exists.
    return std::filesystem::path(folder + "/" + kLaunchAgentName).lexically_normal().string();
}

void PostInstallStates::loadQWDLaunchAgent(WorkflowManager&) {
    const std::string path = launchAgentPath();
    if (!IsFileAt(path)) {
        YVM_LOG(20, kTag, "LaunchdPlist file is not present at %s", path.c_str());
        return;
    }
    // Looks up the effective user, whose account the launch agent is then loaded for.
    const struct passwd* entry = ::getpwuid(::geteuid());
    if (entry == nullptr || entry->pw_name == nullptr) {
        YVM_LOG(20, kTag, "getpwuid returned NULL pointer to logged in user");
        return;
    }
    // Copied because getpwuid returns static storage that a later lookup may overwrite.
    const std::string account = entry->pw_name;
    const std::vector<std::string> argv = lumaris::platform::launch::LoadAgentCommand(path);
    // This text is for the log only; the command itself runs from argv. Just the program name is
    // taken from argv, so a change to the load arguments needs this format changed as well. argv
    // must not be empty.
    YVM_LOG(20, kTag, "Running launchctl Command: sudo -u %s %s load -wF \"%s\"", account.c_str(),
            argv[0].c_str(), path.c_str());
    // The outcome is not examined.
    lumaris::platform::launch::RunAsUser(account, argv);
}

// The return value carries no result; a find shows in productLaunchPath_ and in the events.
// Without a bundle id the function leaves early and sends nothing.
int PostInstallStates::detectAppStoreInstalledProduct(WorkflowManager&) {
    ApplicationContext& ctx = Context();
    std::string bundleId;
    if (!ctx.productsData || !ctx.productsData->getBundleId(bundleId) || bundleId.empty()) return 0;
    std::string appPath, executable;
    bool found = false;
    if (OOBEUtils::GetAppPathForBundleId(bundleId, appPath) &&
        OOBEUtils::GetBundleExecutablePath(appPath, executable)) {
        // Resolving the application and its executable name is not enough; the executable must
        // also be on disk to count as found.
        found = IsFileAt(executable);
    }
    IngestWrapper* ingest = IngestWrapper::getInstance();
    if (found) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Written only on a find, so a later check that finds nothing leaves an earlier path
            // in place. The inner block frees the mutex before the logging and the events.
            productLaunchPath_ = executable;
        }
        YVM_LOG(30, kTag, "Found product launch path : %s", executable.c_str());
        ETSWrapper::getInstance()->sendEvent("pxb-appstore-installed-product");
    }
    // Goes out for both outcomes with "yes" or "no", while the ETS event above is sent only on a
    // find.
    ingest->sendEvent("pxb-appstore-installed-product", "Boot Strap", "detect", "non-qwd-install",
                      found ? "yes" : "no", {{"event.build", bundleId}});
    return 0;
}

std::string PostInstallStates::productLaunchPath() const {
    // The copy is made under the lock, so the caller's string is unaffected by a later detection.
    std::lock_guard<std::mutex> lock(mutex_);
    return productLaunchPath_;
}

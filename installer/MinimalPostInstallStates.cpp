/*
 * Carries the workflow from the finished package install to its end through two states and leaves
 * other states to the base class. The admin state moves on to the parent state and tells the other
 * process; the parent state ends a silent run or passes to the base handler. Both read the run
 * mode from the shared ApplicationContext, so its flags must be set beforehand.
 */
#include "installer/MinimalPostInstallStates.h"

#include <cstdio>

#include "analytics/IngestWrapper.h"
#include "installer/ApplicationContext.h"
#include "installer/AsyncProductInstallManager.h"
#include "installer/HelperToolCommunicator.h"
#include "installer/ModuleLog.h"
#include "installer/WorkflowManager.h"

namespace {
constexpr const char* kTag = "WorkflowManager";
constexpr int kProgressInstalled = 100;
}  // namespace

void MinimalPostInstallStates::runState(WorkflowManager& workflow, uint32_t state) {
    switch (state) {
        case POST_OQW_INSTALL_ADMIN:
            processPostOQWAdminState(workflow);
            break;
        case POST_OQW_INSTALL_PARENT:
            processPostOQWParentState(workflow);
            break;
        default:
            UnavailableStateHandlers::runState(workflow, state);
            break;
    }
}

void MinimalPostInstallStates::processPostOQWAdminState(WorkflowManager& workflow) {
    ApplicationContext& ctx = *ApplicationContext::getInstance();
    // Both flags are tested because a silent update can be set without isSilent, as preInitialize
    // does for the SAP code "KKZU".
    if (!ctx.isSilent && !ctx.isSilentUpdate) {
        YVM_LOG(30, kTag, "Inside processPostOQWAdminState. Launching Orvex Installer");
        YVM_LOG(40, kTag, "Launching the install helper is not available in this build.");
        workflow.setInstallHelperLaunched(false);
        YVM_LOG(50, kTag, "Failed to launch Install Helper");
    }
    workflow.setProgress(kProgressInstalled);
    if (ctx.installKind == kInstallKindESD || ctx.installKind == kInstallKindOEMESD) {
        const bool products =
            ctx.asyncProductInstallManager && !ctx.asyncProductInstallManager->productsFolder().empty();
        if (products) {
            YVM_LOG(40, kTag,
                    "Installing the asynchronous products of the package folder is not available in this "
                    "build.");
        }
    }
    // The send takes no state argument, so the new state is set first. The child's own
    // TERMINATE_PXB follows the send and stays local.
    workflow.setState(POST_OQW_INSTALL_PARENT);
    workflow.sendStateToOtherProcess();
    // The user process goes on with POST_OQW_INSTALL_PARENT; the child ends here.
    if (ctx.isElevatedChild) workflow.setState(TERMINATE_PXB);
}

void MinimalPostInstallStates::processPostOQWParentState(WorkflowManager& workflow) {
    ApplicationContext& ctx = *ApplicationContext::getInstance();
    // The flag is tested first, so a silent update makes no helper call. A failure is only logged
    // and the success event still follows.
    if (!ctx.isSilentUpdate && HelperToolCommunicator::getInstance()->reBlessHelperToolUsingPXB() != kHelperSuccess) {
        YVM_LOG(50, kTag, "Failed to bless helper tool using PXB");
    }
    IngestWrapper* ingest = IngestWrapper::getInstance();
    ingest->sendEvent("", ingest->getInstallTypeName(), "success", "install", "", {});
    if (ctx.isSilent || ctx.isSilentUpdate) {
        std::fputs("Installation successful.\n", stdout);
        std::fflush(stdout);
        // Set before the send, unlike in the admin state, so the other process is told of the end
        // too.
        workflow.setState(TERMINATE_PXB);
        workflow.sendStateToOtherProcess();
        return;
    }
    UnavailableStateHandlers::runState(workflow, POST_OQW_INSTALL_PARENT);
}

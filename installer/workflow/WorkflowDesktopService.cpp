// The workflow's side of a lost link to the desktop service.
#include "analytics/IngestWrapper.h"
#include "installer/app/ApplicationContext.h"
#include "installer/config/ModuleLog.h"
#include "installer/products/ProductInstallManager.h"
#include "installer/products/QWDManager.h"
#include "installer/workflow/WorkflowManager.h"
#include "installer/types/WorkflowRecords.h"

namespace {
constexpr const char* kTag = "WorkflowManager";
constexpr uint32_t kNoProgressError = 711;
}  // namespace

void WorkflowManager::setErrorCodeText(const std::string& text) {
    std::lock_guard<std::mutex> lock(blockMutex_);
    SetBlockText(block_.errorCodeText, text);
}

// Outside the in-app installer a lost link is not shown as an error: the workflow simply goes on
// to POST_PRODUCT_INSTALL.
void WorkflowManager::handleODSConnectionError(const std::string& reason) {
    YVM_LOG(50, kTag, "Inside handleODSConnectionError.");
    ApplicationContext& ctx = context();
    if (!ctx.config.isInAppInstaller()) {
        setState(POST_PRODUCT_INSTALL);
        return;
    }
    if (ctx.productInstallManager) ctx.productInstallManager->updateCancelButtonState(true);
    // The state has to be set before showErrorAlert, which mirrors it in an interactive run and
    // replaces it with TERMINATE_PXB in a silent one; set afterwards, it would undo that end.
    setState(PRODUCT_INSTALL_ERROR);
    if (ctx.qwdManager) ctx.qwdManager->launchQWDForWorkflow();
    // Button value 0 clears confirmQuit, so a cancel from this dialog quits without a
    // confirmation.
    showErrorAlert("qwi.error.product.noProgress", 0, "", "", "qwi.error.product.noProgress.title", "", false,
                   {"product.openQWD", "product.quitLaunch"}, 0, "");
    IngestWrapper::getInstance()->sendErrorEvent("", "", "error", kNoProgressError, "yvm", reason, 0,
                                                 {{"event.count", std::to_string(progressRecord().progress)}});
}

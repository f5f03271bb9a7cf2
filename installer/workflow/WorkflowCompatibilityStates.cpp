// The platform and product compatibility states of the workflow.
#include "analytics/ETSWrapper.h"
#include "analytics/IngestWrapper.h"
#include "foundation/StringUtils.h"
#include "installer/app/ApplicationContext.h"
#include "installer/app/ContextServices.h"
#include "installer/products/ProductInstallManager.h"
#include "installer/types/InstallerErrors.h"
#include "installer/config/ModuleLog.h"
#include "installer/workflow/WorkflowManager.h"
#include "ui/ViewMediatorBase.h"

namespace {

constexpr const char* kTag = "WorkflowManager";
constexpr int kPlatformIneligibleError = 405;
// showCompatibilityErrorAlert puts a P in front of this text, so the block holds "P21".
constexpr const char* kCompatibilityCode = "21";
constexpr int kNoPrefix = 0;

// These are the verdicts that need a dialog. Any other number, 0 included, takes the default
// branch of both switches and counts as fully compatible.
enum CompatibilityVerdict : int {
    kNotCompatible = 1,
    kOlderVersionCompatible = 2,
    kPartiallyCompatible = 3,
    kOlderVersionPartiallyCompatible = 4,
};

struct VerdictReport {
    const char* event;
    const char* value;
};

// Pairs a verdict with its analytics names. The event name goes to both senders, the value only to
// the ingest event.
VerdictReport ReportOf(int verdict) {
    switch (verdict) {
        case kPartiallyCompatible:
            return {"pxb-compatibility-check-permissive", "partially-compatible"};
        case kOlderVersionPartiallyCompatible:
            return {"pxb-compatibility-check-old-version-permissive", "older-version-partially-compatible"};
        case kOlderVersionCompatible:
            return {"pxb-compatibility-check-old-version", "older-version-compatible"};
        case kNotCompatible:
            return {"pxb-compatibility-check-fail", "not-compatible"};
        default:
            return {"pxb-compatibility-check-pass", "current-version-compatible"};
    }
}

}  // namespace

// Fetches the products data and goes on to the product check only when there are versions to offer
// and no translated-version question is open. When product installation is skipped, both
// compatibility states are left out and the GDPR state comes next.
void WorkflowManager::processPlatformCompatibilityState() {
    ApplicationContext& ctx = context();
    if (ctx.config.shouldSkipProductInstall()) {
        setState(SHOW_GDPR_SCREEN);
        sendStateToOtherProcess();
        return;
    }
    if (ViewMediatorBase* view = mediator()) view->showSpinnerScreen(0);
    if (ctx.productsData) ctx.productsData->fetchProductsData(ctx.config.getSapCode(), false);
    // The order matters: the alert is tried only when products data exists, so a missing-data
    // error and the translated-version question are not raised in the same step. On either one the
    // state stays as it is.
    if (!checkProductsDataAvailable() || showTranslatedVersionAlert()) {
        sendStateToOtherProcess();
        return;
    }
    setState(CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH);
    sendStateToOtherProcess();
}

// Returns false after handing error 405 to the product-install manager. Without that manager the
// failure is only logged, and the caller still must not advance.
bool WorkflowManager::checkProductsDataAvailable() {
    ApplicationContext& ctx = context();
    if (ctx.productsData && ctx.productsData->hasProductVersions()) return true;
    if (ctx.productInstallManager) {
        ctx.productInstallManager->handleProductError(kPlatformIneligibleError, "");
    } else {
        YVM_LOG(50, kTag, "No product-install manager to report error %d", kPlatformIneligibleError);
    }
    return false;
}

// Only the in-app installer checks the product; other installers go straight on. After a failed
// check the state stays here, and a later retry moves to SHOW_GDPR_SCREEN through
// retryCurrentState instead of checking again.
void WorkflowManager::processProductRequirementsState() {
    if (context().config.isInAppInstaller() && !checkProductCompatibility()) {
        sendStateToOtherProcess();
        return;
    }
    setState(SHOW_GDPR_SCREEN);
    sendStateToOtherProcess();
}

// Returns true when the workflow may continue, which includes a run without a compatibility
// checker. False means that reportCompatibilityVerdict has chosen a dialog and the caller has to
// stay in its state.
bool WorkflowManager::checkProductCompatibility() {
    CompatibilityCheck* check = context().compatibilityCheck.get();
    if (!check) return true;
    check->fetchHardwareSummary(true);
    CompatibilityScriptResult result;
    // Minus one marks that no script result was filled in; reportCompatibilityVerdict relies on it
    // to choose the message.
    result.status = -1;
    std::string minimumOS;
    CompatibilityAttributes analytics;
    CompatibilityAttributes telemetry;
    const int verdict = check->getLatestApplicableVersion(result, minimumOS, analytics, telemetry);
    return reportCompatibilityVerdict(verdict, result, minimumOS, analytics, telemetry);
}

// Sends the analytics for every verdict, a pass included, before any dialog is raised, and returns
// true only for a pass. Each failing branch sets the error detail first, because the alert
// functions mirror the block.
bool WorkflowManager::reportCompatibilityVerdict(int verdict, const CompatibilityScriptResult& result,
                                                 const std::string& minimumOS,
                                                 const CompatibilityAttributes& analytics,
                                                 const CompatibilityAttributes& telemetry) {
    const VerdictReport report = ReportOf(verdict);
    IngestWrapper::getInstance()->sendEvent(report.event, "Boot Strap", "detect", "system", report.value,
                                            {telemetry.begin(), telemetry.end()});
    ETSWrapper::getInstance()->sendEvent(report.event, {analytics.begin(), analytics.end()});

    switch (verdict) {
        case kPartiallyCompatible:
            setErrorDetail("permissive-compatible");
            showInformationAlert("qwi.error.init.compatibility.product.permissive",
                                 "qwi.error.init.compatibility.product.permissive.title",
                                 kButtonsContinueInstallQuit);
            return false;
        case kOlderVersionPartiallyCompatible:
            setErrorDetail("older-version-permissive-compatible");
            showInformationAlert("qwi.error.init.compatibility.product.olderVersionPermissive",
                                 "qwi.error.init.compatibility.product.olderVersionAvailable.title",
                                 kButtonsContinueInstallQuit);
            return false;
        case kOlderVersionCompatible:
            setErrorDetail("older-version-compatible");
            // The code text is empty here, so showErrorAlert leaves the block's error code text as
            // it was and the prefix is not used.
            showErrorAlert("qwi.error.init.compatibility.product.olderVersionAvailable", kButtonsContinueQuit,
                           "", "", "qwi.error.init.compatibility.product.olderVersionAvailable.title", "",
                           false, {}, kNoPrefix, "");
            return false;
        case kNotCompatible:
            break;
        default:
            return true;
    }

    // The most specific explanation wins: script messages first, then the minimum system, then a
    // general text. With status 3 and a minimum system also given, only the script messages are
    // shown.
    if (result.status != -1) {
        setErrorDetail("not-compatible");
        showCompatibilityErrorAlert(kCompatibilityCode, result.messages);
        return false;
    }
    if (!minimumOS.empty()) {
        ViewMediatorBase* view = mediator();
        std::string detail =
            view ? view->getLocalizedString("qwi.error.product.update.details") : std::string();
        // Fills the placeholders of the localized text: with minimumOS "13.0", a text "Needs
        // {minOS}" becomes "Needs 13.0". Without a view the text is empty and there is nothing to
        // replace.
        OOBEUtils::ReplaceAll(detail, "{minOS}", minimumOS);
        OOBEUtils::ReplaceAll(detail, "{appName}", context().config.getProductName());
        setErrorDetail("not-compatible-minOs");
        showCompatibilityErrorAlert(kCompatibilityCode, {detail});
        return false;
    }
    setErrorDetail("not-compatible-generic");
    showErrorAlert("qwi.error.init.compatibility.product.generic", kButtonsSystemReqQuit, kCompatibilityCode,
                   "", "qwi.error.init.compatibility.product.generic.title", "", false, {"product.generic"},
                   kPrefixP, "");
    return false;
}

// DOWNLOAD_OQW_APPLICATION_XML: the elevated child fetches the application list from the package
// service and fills the application record; from a package folder only the install is sized.
#include "foundation/SystemInfo.h"
#include "installer/app/ApplicationContext.h"
#include "installer/products/AsyncProductInstallManager.h"
#include "installer/instances/MessageGateway.h"
#include "installer/config/ModuleLog.h"
#include "installer/workflow/WorkflowManager.h"
#include "ui/ViewMediatorBase.h"

namespace {

constexpr const char* kTag = "WorkflowManager";
constexpr int kProgressListDownloaded = 2;
constexpr int kErrorListUnusable = 48;
constexpr int kErrorInvalidArchitecture = 25;
constexpr int kButtonsQuitOnly = 0;

bool IsTranslatedProcess() {
    uint32_t architecture = OOBEUtils::OS_ARCH_X64;
    OOBEUtils::GetCurrentOSArchitecture(architecture);
    return architecture == OOBEUtils::OS_ARCH_ARM64;
}

}  // namespace

void WorkflowManager::processDownloadApplicationXMLState() {
    ApplicationContext& ctx = context();
    if (ctx.installKind == kInstallKindESD || ctx.installKind == kInstallKindOEMESD) {
        const int32_t products =
            ctx.asyncProductInstallManager ? ctx.asyncProductInstallManager->loadProductsXml() : 0;
        // Each asynchronous product takes a tenth of the bar; the application keeps the rest.
        const int weight = products >= 10 ? 0 : 100 - 10 * products;
        if (ViewMediatorBase* view = mediator()) view->updateOQWInstallWeightage(weight);
        setState(DOWNLOAD_AND_LOAD_VOZ);
        sendStateToOtherProcess();
        return;
    }

    AssetDownloader intercept;
    std::string path;
    const bool downloaded = bootstrapper_.downloadApplicationXML(&intercept, path);
    {
        std::lock_guard<std::mutex> lock(textMutex_);
        applicationListPath_ = path;
    }
    if (!downloaded) {
        // The downloader has reported the error; the state runs again after a retry.
        YVM_LOG(50, kTag, "Failed in  downloading application xml at path %s", path.c_str());
        return;
    }
    YVM_LOG(30, kTag, "Successfully downloaded application xml at path %s", path.c_str());
    setProgress(kProgressListDownloaded);

    OqwApplication record = applicationRecord();
    const int result = record.parseApplicationInfoXML(path);
    setApplicationRecord(record);
    if (result == OqwApplication::kBadApplicationCount) {
        YVM_LOG(50, kTag, "Failed to get application nodes in applicationInfo xml");
        // The state goes first: a silent run's error sets TERMINATE_PXB, which must stand.
        setState(DOWNLOAD_AND_LOAD_VOZ);
        handleError(IsTranslatedProcess() ? kErrorInvalidArchitecture : kErrorListUnusable, kButtonsQuitOnly);
        return;
    }
    if (result != OqwApplication::kParsed) {
        YVM_LOG(50, kTag, "Failed in reading applicationInfo xml");
        setState(DOWNLOAD_AND_LOAD_VOZ);
        handleError(kErrorListUnusable, kButtonsQuitOnly);
        return;
    }
    if (ctx.messageGateway) {
        ctx.messageGateway->sendOqwVersion(record.oqwVersion);
    } else {
        ctx.setTargetAppVersion(record.oqwVersion);
    }
    updateInstallWeightage(record.totalAssetSize);
    setState(DOWNLOAD_AND_LOAD_VOZ);
    sendStateToOtherProcess();
}

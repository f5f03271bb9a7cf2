// The desktop-service managers' view of the application context.
#include <memory>

#include "analytics/WorkflowId.h"
#include "foundation/ProcessUtils.h"
#include "installer/app/ApplicationContext.h"
#include "installer/products/DesktopServiceHost.h"
#include "installer/workflow/WorkflowManager.h"
#include "ui/ViewMediatorBase.h"
#include "ui/ViewMediatorUI.h"

namespace {

// Every answer is read from the context at the moment of the call, through workflow() and view()
// for the two parts that may be missing. Nothing is cached, so a workflow manager or mediator the
// context gains or replaces later is picked up without rebuilding the host. While one is missing,
// commands to it do nothing and queries give 0 or an empty string.
class ContextDesktopServiceHost : public DesktopServiceHost {
public:
    explicit ContextDesktopServiceHost(ApplicationContext& context) : ctx_(context) {}

    // A caller cannot tell a missing workflow manager from a state whose value is 0.
    uint32_t workflowState() override { return workflow() ? workflow()->getState() : 0; }
    void setWorkflowState(uint32_t state) override {
        if (workflow()) workflow()->setState(state);
    }
    void handleODSConnectionError(const std::string& reason) override {
        if (workflow()) workflow()->handleODSConnectionError(reason);
    }
    void resetErrorState() override {
        if (workflow()) workflow()->resetErrorState();
    }
    void setErrorCodeText(const std::string& text) override {
        if (workflow()) workflow()->setErrorCodeText(text);
    }
    void showErrorAlert(const std::string& messageKey, int buttons, const std::string& codeText,
                        const std::string& errorParam, const std::string& titleKey,
                        const std::string& moreInfoLink, bool appendParams,
                        const std::vector<std::string>& fixes, int kind,
                        const std::string& additionalDescription) override {
        // The two alert calls order their arguments differently: here buttons comes second and
        // titleKey fifth, while showConfirmationAlert takes titleKey second and buttons last. Many
        // neighbours are strings, so a swap would still compile.
        if (workflow())
            workflow()->showErrorAlert(messageKey, buttons, codeText, errorParam, titleKey, moreInfoLink,
                                       appendParams, fixes, kind, additionalDescription);
    }
    void showConfirmationAlert(const std::string& messageKey, const std::string& titleKey,
                               const std::string& codeText, int kind, const std::string& errorParam,
                               int buttons) override {
        if (workflow())
            workflow()->showConfirmationAlert(messageKey, titleKey, codeText, kind, errorParam, buttons);
    }
    // This host can only switch the flag on; it offers no way to clear it.
    void setAppsLoaded() override {
        if (workflow()) workflow()->setAppsLoaded(true);
    }
    void sendStateToOtherProcess() override {
        if (workflow()) workflow()->sendStateToOtherProcess();
    }

    void updateProductProgress(int percent) override {
        if (view()) view()->updateProductProgress(percent);
    }
    void updateAsyncProgress(int percent) override {
        if (view()) view()->updateAsyncProgress(percent);
    }
    void updateProductExtractProgress() override {
        if (view()) view()->updateProductExtractProgress();
    }
    void enableCloseButton(bool enabled) override {
        // A dynamic_cast of a null pointer gives null, so a missing mediator, one that is not
        // windowed and one without a window layer all end the same way, with no call made.
        auto* ui = dynamic_cast<ViewMediatorUI*>(view());
        if (WindowLayer* layer = ui ? ui->windowLayer() : nullptr) layer->enableCloseButton(enabled);
    }
    std::string localizedString(const std::string& key) override {
        return view() ? view()->getLocalizedString(key) : std::string();
    }
    // Only a windowed mediator can supply the argument; with another kind, or none, the result is
    // empty.
    std::string windowDimsArgument() override {
        auto* ui = dynamic_cast<ViewMediatorUI*>(view());
        return ui ? ui->getWindowDimsArgument() : std::string();
    }

    std::string sapCode() override { return ctx_.config.getSapCode(); }
    std::string productVersion() override { return ctx_.config.getVersion(); }
    std::string productName() override { return ctx_.config.getProductName(); }
    bool isInAppInstaller() override { return ctx_.config.isInAppInstaller(); }
    bool shouldSkipProductInstall() override { return ctx_.config.shouldSkipProductInstall(); }
    std::map<std::string, std::string> deepLinkParams() override {
        // The local copy keeps both iterators on one container; two separate calls could return
        // two different objects. If the source repeats a key, the map keeps its first value.
        const auto params = ctx_.config.getDeepLinkParams();
        return {params.begin(), params.end()};
    }
    std::string workflowId() override { return ctx_.workflowId; }
    std::string installerWorkflowId() override { return ctx_.pxbInstallerWorkflowId; }
    std::string analyticsWorkflowId(int kind, bool reset) override;
    // Answered by the context's update flag, the same one that ContextProductXmlInputs::isUpdate
    // returns.
    bool suiteInstalledAtStart() override { return ctx_.isUpdate; }
    // This is an exact, case-sensitive comparison with the context's platform name; the hardware
    // itself is not asked.
    bool isAppleSiliconHost() override { return ctx_.platformName == "macarm64"; }
    uint32_t installKind() override { return ctx_.installKind; }
    std::string targetAppVersion() override { return ctx_.getTargetAppVersion(); }
    bool createProductXml(const std::string& path, bool addActionList, bool addSapCode) override {
        return ctx_.config.createProductXml(path, addActionList, addSapCode);
    }

    bool reinitInstallHelperPipe(const std::string& pipeName) override {
        // The handler may be unset. The && then stops before calling it, and the caller sees the
        // same false as for a handler that failed.
        return ctx_.reinitInstallHelperPipe && ctx_.reinitInstallHelperPipe(pipeName);
    }
    bool launchProcess(const std::string& path, const std::vector<std::string>& arguments, bool wait,
                       bool bringToFront, uint64_t& errorCode, int64_t& exitStatus) override {
        // LaunchProcess takes its arguments in another order than this method: errorCode comes
        // before wait, and exitStatus before bringToFront. As wait and bringToFront are both bool,
        // exchanging them would go unnoticed by the compiler.
        return ProcessUtils::LaunchProcess(path, arguments, errorCode, wait, exitStatus, bringToFront);
    }

private:
    // Both helpers return borrowed pointers that may be null; ownership stays with the context.
    WorkflowManager* workflow() { return ctx_.workflowManager.get(); }
    ViewMediatorBase* view() { return ctx_.viewMediator.get(); }

    // Held by reference, so the context must outlive the host.
    ApplicationContext& ctx_;
};

std::string ContextDesktopServiceHost::analyticsWorkflowId(int kind, bool reset) {
    return AnalyticsFramework::GetWorkflowId(kind, reset);
}

}  // namespace

// The caller owns the returned host but not the context behind it.
std::unique_ptr<DesktopServiceHost> MakeContextDesktopServiceHost(ApplicationContext& context) {
    return std::make_unique<ContextDesktopServiceHost>(context);
}

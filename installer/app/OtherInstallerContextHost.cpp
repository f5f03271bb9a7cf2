/*
 * Lets the code that deals with other running installers query and steer this one. An adapter
 * reads the config, workflow manager and view mediator from the context on each call; when a part
 * is missing, its queries give an empty name or 0 and its commands do nothing. Analytics events
 * and the process list bypass the context and go to their own services. The context must outlive
 * the adapter.
 */
#include <memory>

#include "analytics/IngestWrapper.h"
#include "foundation/ProcessUtils.h"
#include "installer/app/ApplicationContext.h"
#include "installer/instances/OtherInstallerHandler.h"
#include "installer/workflow/WorkflowManager.h"
#include "ui/ViewMediatorUI.h"

namespace {

class ContextOtherInstallerHost : public OtherInstallerHost {
public:
    explicit ContextOtherInstallerHost(ApplicationContext& context) : ctx_(context) {}

    std::string sapCode() override { return ctx_.config.getSapCode(); }
    std::string installerWaitTimeText() override { return ctx_.config.getInstallerWaitTime(); }
    std::string currentPageName() override {
        return ctx_.workflowManager ? ctx_.workflowManager->screenName(ctx_.workflowManager->currentScreen()) : "";
    }
    uint32_t progressPercent() override {
        return ctx_.workflowManager ? ctx_.workflowManager->progressRecordPercent() : 0;
    }
    void sendMessageToView(const std::string& name, const std::string& data) override {
        if (ctx_.viewMediator) ctx_.viewMediator->sendMessageToView(name, data);
    }
    void bringWindowToFront() override {
        // A missing mediator and one that is not windowed both give null here, so the request is
        // dropped.
        if (auto* ui = dynamic_cast<ViewMediatorUI*>(ctx_.viewMediator.get())) ui->bringWindowToFront();
    }
    void terminateWorkflow() override {
        if (!ctx_.workflowManager) return;
        ctx_.workflowManager->setState(TERMINATE_PXB);
        ctx_.workflowManager->setCurrentUIAction(UI_ACTION_NONE);
    }
    void showError(int code, int buttons, const std::string& detail) override {
        if (!ctx_.workflowManager) return;
        // The detail is stored first so that it is already in place when handleError runs.
        ctx_.workflowManager->setErrorDetail(detail);
        ctx_.workflowManager->handleError(code, buttons);
    }
    void sendInstallerRunningEvent(const std::string& value, const Attributes& attributes) override {
        IngestWrapper::getInstance()->sendEvent("", "Boot Strap", "check", "installer-running", value, attributes);
    }
    std::vector<std::string> runningProcessNames() override {
        std::vector<RunningProcessInfo> list;
        ProcessUtils::GetRunningProcesses(list);
        std::vector<std::string> names;
        // Names are not made unique: two processes with the same name give two entries.
        for (const auto& p : list) names.push_back(p.name);
        return names;
    }

private:
    ApplicationContext& ctx_;
};

}  // namespace

std::unique_ptr<OtherInstallerHost> MakeContextOtherInstallerHost(ApplicationContext& context) {
    return std::make_unique<ContextOtherInstallerHost>(context);
}

/*
 * Answers the engagement features' questions from the application context and passes their few
 * commands back to it. A single adapter holds a reference to the context and reads it again on
 * each call, so the context must outlive the adapter. The user profile, features data and workflow
 * manager may be absent; the calls that need them then give an empty string or false, or do
 * nothing.
 */
#include "installer/app/ContextEngagementHost.h"

#include "installer/app/ApplicationContext.h"
#include "installer/app/Bootstrapper.h"
#include "installer/app/ContextServices.h"
#include "installer/config/ModuleLog.h"
#include "installer/workflow/WorkflowManager.h"
#include "installer/signin/UserProfile.h"
#include "ui/ViewMediatorBase.h"
#include "ui/engagement/EngagementHost.h"

namespace {

class ContextEngagementHost final : public EngagementHost {
public:
    explicit ContextEngagementHost(ApplicationContext& context) : ctx_(context) {}

    bool isStageEnvironment() const override { return ctx_.config.isStageEnvironment(); }
    bool isInAppInstaller() const override { return ctx_.config.isInAppInstaller(); }
    std::string sapCode() const override { return ctx_.config.getSapCode(); }
    std::string contextGuid() override { return ctx_.config.getContextGuid(); }
    std::string setting(const std::string& key, const std::string& fallback) const override {
        return ctx_.config.getSetting(key, fallback);
    }
    std::string locale() const override { return ctx_.locale; }
    std::string platformWord() const override { return ctx_.platformName; }
    bool isTestRun() const override { return ctx_.isTestWorkflow; }

    std::string accessToken() const override {
        return ctx_.userProfile ? ctx_.userProfile->accessToken() : std::string();
    }
    std::string proxyUser() const override { return ctx_.getProxyUser(); }
    std::string proxyPassword() const override { return ctx_.getProxyPassword(); }

    // The pointer is borrowed from the context and may be null.
    ViewMediatorBase* viewMediator() override { return ctx_.viewMediator.get(); }
    // The windowed mediator keeps its window's close button enabled; nothing more to do here.
    void enableCloseButton() override {}

    std::string tempLocation() override { return ctx_.getTempLocation(); }
    std::string lctLocation() const override {
        return ctx_.featuresData ? ctx_.featuresData->lctLocation() : std::string();
    }
    bool downloadAsset(const std::string& manifestUrl, const std::string& folder) override {
        // False can mean that there is no workflow manager as well as that the download failed.
        if (!ctx_.workflowManager) return false;
        return ctx_.workflowManager->bootstrapper().downloadAsset(manifestUrl, folder, false);
    }
    bool isLogCollectionRunning() const override {
        return ctx_.workflowManager && ctx_.workflowManager->isLogCollectionActive();
    }
    void setLogCollectionRunning(bool running) override {
        // The flag lives in the workflow manager. Without one the new value is dropped, and
        // isLogCollectionRunning goes on answering false.
        if (ctx_.workflowManager) ctx_.workflowManager->setLogCollectionActive(running);
    }

    void log(int level, const char* classTag, const std::string& message) override {
        // The message is passed as an argument to "%s", so a percent sign in it is logged as text
        // and not read as a format directive.
        YVM_LOG(level, classTag, "%s", message.c_str());
    }

private:
    ApplicationContext& ctx_;
};

}  // namespace

std::unique_ptr<EngagementHost> MakeContextEngagementHost(ApplicationContext& context) {
    return std::make_unique<ContextEngagementHost>(context);
}

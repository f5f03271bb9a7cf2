/*
 * Carries the windowed run from opening the display to the exit code, joining the mediator, the
 * GTK layer, the workflow and the application controller for the length of one call. Two small
 * adapters stand between them: one answers the mediator from the application context, the other
 * gives the controller each window through the shared layer. The adapters live on the stack while
 * the mediator belongs to the caller, so the pointers lent to it are cleared after the main loop.
 * The order matters: open the display, wire the parts, create the views, then run.
 */
#include "installer/windowed/WindowedRun.h"

#include <cstdio>

#include "installer/app/AppController.h"
#include "installer/app/ApplicationContext.h"
#include "installer/config/ModuleLog.h"
#include "installer/workflow/WorkflowManager.h"
#include "installer/signin/UserProfile.h"
#include "installer/signin/WebSSOBrowser.h"
#include "installer/windowed/WorkflowSigninServices.h"
#include "ui/windowed/GtkWindowLayer.h"
#include "ui/windowed/WebViewLog.h"

namespace {

// What the installer's fields answer the mediator.
class ContextHost : public ViewMediatorUIHost {
public:
    // Keeps a reference and no copies, so each answer reflects the context at the moment the
    // mediator asks.
    explicit ContextHost(ApplicationContext& context) : context_(context) {}
    std::string productName() const override { return context_.config.getProductName(); }
    std::string sapCode() const override { return context_.config.getSapCode(); }
    std::string environment() const override { return context_.config.getEnvironment(); }
    bool isStageEnvironment() const override { return context_.config.isStageEnvironment(); }
    bool shouldSkipProductInstall() const override { return context_.config.shouldSkipProductInstall(); }
    bool isSurveyTestEnabled() const override { return context_.isSurveyTestEnabled(); }
    bool isTestWorkflow() const override { return context_.isTestWorkflow; }
    uint32_t installKind() const override { return context_.installKind; }
    bool isRunningAsAdmin() const override { return context_.isAdmin; }
    // No survey is ever available in this build (its manager only counts).
    bool isSurveyAvailable() const override { return false; }
    bool startWorkflow() override { return context_.startWorkflow(); }
    void handleError(int code, bool) override { context_.workflowManager->handleError(code, 1); }
    int32_t lastProgress() const override {
        return static_cast<int32_t>(context_.workflowManager->progressRecord().progress);
    }
    // The record is set before the send, because the send takes no arguments and can only work
    // from what the workflow already holds. The casts wrap negative values: -1 would arrive as
    // 4294967295.
    void storeProgress(int32_t minutesLeftMin, int32_t minutesLeftMax, int32_t progress) override {
        context_.workflowManager->setProgressRecord(static_cast<uint32_t>(minutesLeftMin),
                                                    static_cast<uint32_t>(minutesLeftMax),
                                                    static_cast<uint32_t>(progress));
        context_.workflowManager->sendProgressToOtherProcess();
    }

private:
    ApplicationContext& context_;
};

// One of the two windows as the application delegate sees it. The window manager draws and
// places the title-bar buttons, so there is nothing to move or lay out again.
class GtkAppWindow : public AppWindow {
public:
    // Both windows share one layer; type3 picks which of them each call acts on, false for the
    // main window and true for the type3 one.
    GtkAppWindow(GtkWindowLayer& layer, bool type3) : layer_(layer), type3_(type3) {}
    void orderOut() override { layer_.hide(type3_); }
    void makeKeyAndOrderFront() override { layer_.present(type3_); }
    double contentHeight() const override { return layer_.contentHeight(type3_); }
    void placeStandardButton(StandardButton, double, double) override {}
    void endLiveResize() override {}

private:
    GtkWindowLayer& layer_;
    bool type3_;
};

}  // namespace

// The context must already have its workflow manager, which is dereferenced without a check; the
// user profile may be null.
int RunWindowed(ApplicationContext& context, ViewMediatorUI& mediator) {
    GtkWindowLayer layer(mediator);
    std::string why;
    // Opened before anything is lent to the mediator, so a failure can return with nothing to undo
    // there. The reason goes to both the standard error and the log.
    if (!layer.open(why)) {
        std::fprintf(stderr, "The installer cannot open its window: %s. Start it with --mode=silent.\n",
                     why.c_str());
        YVM_LOG(50, "ViewMediatorUI", "Cannot open the window: %s", why.c_str());
        return 1;
    }
    // The pointer is read once here, so a later change of the module's log function does not reach
    // the web views.
    webview::SetLogFunction(g_moduleLogFunction.load());
    ContextHost host(context);
    GtkAppWindow mainWindow(layer, false);
    GtkAppWindow type3Window(layer, true);
    WorkflowManager& workflow = *context.workflowManager;
    AppControllerLinks links;
    links.mediator = &mediator;
    links.workflowState = [&workflow] { return workflow.getState(); };
    links.setWorkflowState = [&workflow](uint32_t state) { workflow.setState(state); };
    links.productName = [&context] { return context.config.getProductName(); };
    links.switchToMainView = [&mediator] { mediator.showMainView(); };
    // The links are moved into the controller; the local is not to be used after this line.
    AppController controller(std::move(links), mainWindow, type3Window);
    Type3WindowDelegate type3Delegate(controller);
    // These handlers hold references to locals of this function, which stay alive for the whole of
    // the main loop.
    layer.setCloseHandlers([&controller] { controller.windowShouldClose(); },
                           [&type3Delegate] { type3Delegate.windowShouldClose(); });
    layer.setHideType3Handler([&controller] { controller.hideTavType3Window(); });
    layer.setShowType3Handler([&controller] { controller.showTavType3Window(); });
    // Declared outside the condition so that it lasts through the main loop. Without a user
    // profile it stays empty and the mediator is given a null pointer.
    std::unique_ptr<WorkflowSigninServices> signin;
    if (context.userProfile)
        signin = std::make_unique<WorkflowSigninServices>(context, *context.userProfile, *WebSSOBrowser::getInstance(),
                                                          workflow);
    mediator.setSigninServices(signin.get());
    mediator.setSigninRedirectHost(
        context.config.getSetting("signinRedirectHost", SigninRedirectOrigin::kDefaultHost));

    mediator.setHost(&host);
    mediator.setPageUrl(GtkWindowLayer::kPageOrigin);
    mediator.setWindowLayer(&layer);
    // A failure here also returns 1, so the exit code alone does not tell it from a missing
    // display; the log line does.
    if (!layer.createHTMLViews(GtkWindowLayer::kPageUrl)) {
        YVM_LOG(50, "ViewMediatorUI", "The installer's web views could not be created.");
        mediator.setWindowLayer(nullptr);
        mediator.setSigninServices(nullptr);
        return 1;
    }
    const int code = layer.run();
    // The mediator outlives this call, while the layer, the host and the sign-in services end with
    // it, so leaving these pointers set would let them dangle.
    mediator.setWindowLayer(nullptr);
    mediator.setHost(nullptr);
    mediator.setSigninServices(nullptr);
    webview::SetLogFunction(nullptr);
    return code;
}

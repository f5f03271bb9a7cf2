/*
 * Turns quit and close requests into a cancel message to the mediator and agrees to end only in
 * the state TERMINATE_PXB. The type-3 window's delegate works through the controller to bring the
 * main window back. Links are tested before use, so an unset one just skips its step.
 */
#include "installer/app/AppController.h"

#include "installer/types/WorkflowTypes.h"
#include "ui/ViewMediatorBase.h"

namespace {
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contains the pattern
    // cannot loop forever. The pattern must not be empty.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}
}  // namespace

void AppController::sendCancel() {
    if (links_.mediator) links_.mediator->onMessageFromView("cancelButtonClicked", "");
}

AppController::TerminateReply AppController::applicationShouldTerminate() {
    if (links_.workflowState && links_.workflowState() == TERMINATE_PXB) return TerminateReply::Now;
    sendCancel();
    return TerminateReply::Cancel;
}

void AppController::applicationWillTerminate() {
    if (links_.tearDown) links_.tearDown();
}

bool AppController::windowShouldClose() {
    sendCancel();
    return false;
}

void AppController::adjustTrafficLights() {
    // A content height of 600 gives y = 572. The enum values 0 to 2 index kButtonX, so their order
    // must match it.
    const double y = mainWindow_.contentHeight() - kButtonTopOffset;
    for (int button : {AppWindow::kClose, AppWindow::kMinimise, AppWindow::kZoom})
        mainWindow_.placeStandardButton(static_cast<AppWindow::StandardButton>(button), kButtonX[button], y);
    mainWindow_.endLiveResize();
}

void AppController::showTavType3Window() {
    mainWindow_.orderOut();
    type3Window_.makeKeyAndOrderFront();
}

void AppController::hideTavType3Window() {
    type3Window_.orderOut();
    mainWindow_.makeKeyAndOrderFront();
}

void AppController::localizeMenu(std::vector<MenuItem>& menu) {
    const std::string product = links_.productName ? links_.productName() : std::string();
    for (MenuItem& item : menu) {
        if (item.separator) continue;
        // The title is the lookup key on entry, so a menu should be localised once. An empty
        // result keeps the title.
        std::string text = links_.mediator ? links_.mediator->getLocalizedString("qwi.menu." + item.title) : "";
        ReplaceAll(text, "{0}", product);
        if (!text.empty()) {
            item.title = text;
            if (!item.submenu.empty() || !item.submenuTitle.empty()) item.submenuTitle = text;
        }
        localizeMenu(item.submenu);
    }
}

bool Type3WindowDelegate::windowShouldClose() {
    controller_.hideTavType3Window();
    const AppControllerLinks& links = controller_.links();
    if (links.switchToMainView) links.switchToMainView();
    if (links.mediator) links.mediator->showSpinnerScreen(0);
    // The state is set last, after the main view and its spinner are back.
    if (links.setWorkflowState) links.setWorkflowState(START_SIGNIN_WORKFLOW);
    return false;
}

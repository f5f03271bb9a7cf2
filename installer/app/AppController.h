#pragma once
// The windowed application's delegate: it turns every way out (Quit, the close button) into the
// page's cancel action until the workflow has reached its terminate state, hides the type-3 sign-in
// window back into the main one, localises the menu and keeps the title-bar buttons inside the
// content. The windows themselves sit behind AppWindow.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class ViewMediatorBase;

// What the delegate asks of one window.
class AppWindow {
public:
    enum StandardButton : int { kClose = 0, kMinimise = 1, kZoom = 2 };
    virtual ~AppWindow() = default;
    virtual void orderOut() = 0;
    virtual void makeKeyAndOrderFront() = 0;
    virtual double contentHeight() const = 0;
    // Moves a standard button into the content view at (x, y), keeping its size.
    virtual void placeStandardButton(StandardButton button, double x, double y) = 0;
    // Tells the content's container that live resizing ended, so its layout is redone.
    virtual void endLiveResize() = 0;
};

struct MenuItem {
    std::string title;
    bool separator = false;
    std::string submenuTitle;  // the submenu's own title; empty without a submenu
    std::vector<MenuItem> submenu;
};

// What the delegate reaches of the rest of the installer.
struct AppControllerLinks {
    ViewMediatorBase* mediator = nullptr;
    std::function<uint32_t()> workflowState;
    std::function<void(uint32_t)> setWorkflowState;
    std::function<std::string()> productName;
    // The windowed mediator's main-thread switch back to the main view.
    std::function<void()> switchToMainView;
    // The application context's tear-down.
    std::function<void()> tearDown;
};

class AppController {
public:
    enum class TerminateReply { Now, Cancel };
    static constexpr double kButtonX[3] = {15, 35, 55};
    static constexpr double kButtonTopOffset = 28;

    AppController(AppControllerLinks links, AppWindow& mainWindow, AppWindow& type3Window)
        : links_(std::move(links)), mainWindow_(mainWindow), type3Window_(type3Window) {}

    bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }
    TerminateReply applicationShouldTerminate();
    void applicationWillTerminate();
    // The main window's close button: always refused.
    bool windowShouldClose();
    void windowDidResize() { adjustTrafficLights(); }
    void adjustTrafficLights();
    void showTavType3Window();
    void hideTavType3Window();
    void localizeMenu(std::vector<MenuItem>& menu);
    const AppControllerLinks& links() const { return links_; }

private:
    void sendCancel();

    AppControllerLinks links_;
    AppWindow& mainWindow_;
    AppWindow& type3Window_;
};

// The type-3 sign-in window's delegate: closing it goes back to the sign-in in the main window.
class Type3WindowDelegate {
public:
    explicit Type3WindowDelegate(AppController& controller) : controller_(controller) {}
    // Hides the window (never closes it): false.
    bool windowShouldClose();

private:
    AppController& controller_;
};

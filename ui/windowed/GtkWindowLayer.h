#pragma once
// The windowed mediator's window half on GTK: the main window and the type-3 sign-in window, each
// with a GtkFixed for its web views, the main and sign-in views of the installer's pages, the bar
// on the window icon and the main loop. Window operations wait for the main thread.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ui/ViewMediatorUI.h"
#include "ui/windowed/HTMLView.h"
#include "ui/windowed/PageScreens.h"

typedef struct _GtkWidget GtkWidget;
class DockProgress;

class GtkWindowLayer : public WindowLayer {
public:
    static constexpr int kDefaultWidth = 1040;
    static constexpr int kDefaultHeight = 640;
    // The installer's own pages: their folder is the bundle's "Contents/Resources/resources".
    static constexpr const char* kPageOrigin = "lumaris://app/";
    static constexpr const char* kPageUrl = "lumaris://app/index.html";

    explicit GtkWindowLayer(ViewMediatorUI& mediator);
    ~GtkWindowLayer() override;

    // Opens the display and builds both windows (hidden). False, with the reason, without a display.
    bool open(std::string& why);
    // The main and sign-in views in the main window; the main view loads url.
    bool createHTMLViews(const std::string& url);
    // Called instead of closing: the main window's and the type-3 window's close buttons.
    void setCloseHandlers(std::function<void()> mainClose, std::function<void()> type3Close);
    // Asked (without waiting) to hide the type-3 window; hides it and shows the main one when unset.
    void setHideType3Handler(std::function<void()> handler) { hideType3_ = std::move(handler); }
    // Asked (without waiting) to show the type-3 window; shows it and hides the main one when unset.
    void setShowType3Handler(std::function<void()> handler) { showType3_ = std::move(handler); }
    // Main thread. The main (false) or type-3 (true) window.
    void present(bool type3);
    void hide(bool type3);
    double contentHeight(bool type3) const;
    bool isVisible(bool type3) const;
    GtkWidget* mainWindow() const { return main_; }
    // Main thread: one of the views (empty until created).
    HTMLView& htmlView(ViewId id) { return views_[static_cast<int>(id)]; }

    // ---- WindowLayer --------------------------------------------------------------------------
    void performOnMainThread(std::function<void()> fn, bool wait) override;
    bool sendToView(ViewId view, const std::string& name, const std::string& data) override;
    void resizeView(ViewId view, int32_t width, int32_t height, int32_t x, int32_t y) override;
    void showView(ViewId view) override;
    void hideView(ViewId view) override;
    void setAuthProxy(ViewId view, const std::string& user, const std::string& password) override;
    bool hasWindow() const override { return main_ != nullptr; }
    Frame frame() const override;
    void setTitle(const std::string& title) override;
    void makeKeyAndOrderFront() override;
    void orderOut() override;
    void zoom() override;
    void beginDrag() override;
    void enableCloseButton(bool enabled) override;
    void hideTavType3Window() override;
    void setDockProgress(uint32_t value) override;
    float screenScaleFactor() const override;
    void setActivationPolicyProhibited() override;
    void terminate() override;
    int run() override;
    void loadUrl(ViewId view, const std::string& url) override;
    bool createTavType3View(const std::string& url, const std::string& authDialogTitle,
                            const std::string& authDialogHeader) override;
    void setTavType3Title(const std::string& title) override;
    void showTavType3Window() override;

private:
    HTMLView& view(ViewId id);
    // Main thread: the shown windows and web views.
    PageScreens::Shown shown();

    ViewMediatorUI& mediator_;
    GtkWidget* main_ = nullptr;
    GtkWidget* mainFixed_ = nullptr;
    GtkWidget* type3_ = nullptr;
    GtkWidget* type3Fixed_ = nullptr;
    std::unique_ptr<DockProgress> dock_;
    std::unique_ptr<PageScreens> screens_;
    mutable std::mutex viewsMutex_;
    HTMLView views_[3];
    bool created_[3] = {false, false, false};
    std::function<void()> mainClose_, type3Close_, hideType3_, showType3_;
};

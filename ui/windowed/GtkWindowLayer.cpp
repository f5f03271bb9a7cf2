/*
 * Builds and drives two GTK windows and three web views for the mediator. open() comes first,
 * since the windows and the containers that hold the views exist only afterwards;
 * createHTMLViews() then fills the main window and createTavType3View() the second one, on demand.
 * Calls go down to GTK through OnMain, which waits for the main thread, or through Post, which
 * does not. Page messages and load events come back up through the callbacks set when a view is
 * created. viewsMutex_ is held while views are created, replaced or sent messages, so that views_
 * and created_ agree.
 */
#include "ui/windowed/GtkWindowLayer.h"

#include <gtk/gtk.h>

#include <cstdlib>

#include "platform/ui/MainThread.h"
#include "ui/windowed/DockProgress.h"
#include "ui/windowed/PageScreens.h"
#include "ui/windowed/WebViewDelegate.h"

namespace mainthread = lumaris::platform::ui;

namespace {

// onClose is kept as a pointer and read at each click, so a handler may be set or changed after
// the window is built; the function it points to must outlive the window. The container goes back
// through fixed, already shown, while the window itself stays hidden until it is presented.
GtkWidget* NewWindow(GtkWidget*& fixed, std::function<void()>* onClose) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), GtkWindowLayer::kDefaultWidth, GtkWindowLayer::kDefaultHeight);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    fixed = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window), fixed);
    gtk_widget_show(fixed);
    // The close button never closes: the installer's delegate decides what it means.
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* handler = static_cast<std::function<void()>*>(data);
                         if (*handler) (*handler)();
                         // TRUE stops GTK's default handling of the event, which would destroy the
                         // window and leave the stored widget pointers dangling.
                         return TRUE;
                     }),
                     onClose);
    return window;
}

// Points a sign-in view's load and navigation callbacks at the mediator's.
template <bool (ViewMediatorUI::*Complete)(const std::string&),
          bool (ViewMediatorUI::*Error)(int, const std::string&, int),
          bool (ViewMediatorUI::*Warning)(int, const std::string&, const std::string&, int),
          bool (ViewMediatorUI::*Navigation)(const std::string&)>
void AttachSigninCallbacks(HtmlViewInitData& data, ViewMediatorUI& mediator) {
    // The mediator's methods are template arguments, so the lambdas capture nothing and find the
    // mediator through context. Its bool answer goes straight back to the view, whereas the main
    // view's callbacks answer true whatever the mediator did.
    data.callbackContext = &mediator;
    data.loadCompleteCallbackFnPtr = [](const std::string& url, void* context) {
        return (static_cast<ViewMediatorUI*>(context)->*Complete)(url);
    };
    data.loadErrorCallbackFnPtr = [](int32_t type, const std::string& url, int32_t code, void* context) {
        return (static_cast<ViewMediatorUI*>(context)->*Error)(type, url, code);
    };
    data.loadWarningCallbackFnPtr = [](int32_t type, const std::string& mainUrl, const std::string& failing,
                                       int32_t code, void* context) {
        return (static_cast<ViewMediatorUI*>(context)->*Warning)(type, mainUrl, failing, code);
    };
    data.stopNavigationFnPtr = [](const std::string& url, void* context) {
        return (static_cast<ViewMediatorUI*>(context)->*Navigation)(url);
    };
}

// Waits for the main thread; a loop that has ended runs nothing.
template <typename F>
void OnMain(F&& fn) {
    // Whether fn ran is not passed on, so callers that read a result set a default first:
    // isVisible() starts from false, contentHeight() from 0 and screenScaleFactor() from 1.
    // Because the call waits, the lambdas may capture the caller's locals by reference.
    mainthread::PerformAndWait(std::forward<F>(fn));
}

}  // namespace

GtkWindowLayer::GtkWindowLayer(ViewMediatorUI& mediator) : mediator_(mediator) {}

GtkWindowLayer::~GtkWindowLayer() {
    // The views go before the windows, whose containers hold their widgets.
    for (auto& v : views_) v.destroy();
    dock_.reset();
    GtkWidget* windows[] = {main_, type3_};
    auto destroy = [windows] {
        for (GtkWidget* w : windows)
            if (w) gtk_widget_destroy(w);
    };
    if (mainthread::IsMainThread()) destroy();
}

// Both failures return before anything is built: main_ stays null, hasWindow() answers false, and
// the methods that test the window pointers do nothing.
bool GtkWindowLayer::open(std::string& why) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        why = "no display ($DISPLAY is not set)";
        return false;
    }
    if (!mainthread::InitGui()) {
        why = std::string("cannot open the display ") + display;
        return false;
    }
    main_ = NewWindow(mainFixed_, &mainClose_);
    type3_ = NewWindow(type3Fixed_, &type3Close_);
    gtk_window_set_title(GTK_WINDOW(type3_), "Orvex Lumaris");
    // Progress is counted out of 100, so setDockProgress(25) stands for a quarter of the bar.
    dock_ = std::make_unique<DockProgress>(100);
    screens_ = PageScreens::FromProfile([this] { return shown(); });
    return true;
}

PageScreens::Shown GtkWindowLayer::shown() {
    PageScreens::Shown shown;
    for (GtkWidget* w : {main_, type3_})
        if (w && gtk_widget_get_visible(w)) shown.windows.push_back(w);
    std::lock_guard lock(viewsMutex_);
    for (int i = 0; i < 3; ++i) {
        auto* delegate = created_[i] ? views_[i].delegate() : nullptr;
        auto* widget = delegate ? static_cast<GtkWidget*>(delegate->getWebView()) : nullptr;
        // gtk_widget_is_visible also checks the parents, so a view that is itself shown but sits
        // in a hidden window is left out. For the windows above, their own flag is enough, as they
        // have no parent.
        if (widget && gtk_widget_is_visible(widget)) shown.views.push_back(widget);
    }
    return shown;
}

void GtkWindowLayer::setCloseHandlers(std::function<void()> mainClose, std::function<void()> type3Close) {
    mainClose_ = std::move(mainClose);
    type3Close_ = std::move(type3Close);
}

bool GtkWindowLayer::createHTMLViews(const std::string& url) {
    HtmlViewInitData main;
    main.parentViewPtr = mainFixed_;
    main.initUrl = url;
    main.showOnInit = false;
    main.callbackContext = &mediator_;
    main.messageCallbackFnPtr = [](const std::string& message, const std::string& data, void* context) {
        static_cast<ViewMediatorUI*>(context)->onMessageFromView(message, data);
        return true;
    };
    main.loadErrorCallbackFnPtr = [](int32_t type, const std::string& failing, int32_t code, void* context) {
        static_cast<ViewMediatorUI*>(context)->onMainViewLoadError(type, failing, code);
        return true;
    };
    main.loadWarningCallbackFnPtr = [](int32_t type, const std::string& mainUrl, const std::string& failing,
                                       int32_t code, void* context) {
        static_cast<ViewMediatorUI*>(context)->onMainViewLoadWarning(type, mainUrl, failing, code);
        return true;
    };
    main.originForFileSystem = "https://lumaris.orvex.example";
    HtmlViewInitData tav;
    tav.parentViewPtr = mainFixed_;
    tav.showOnInit = false;
    AttachSigninCallbacks<&ViewMediatorUI::onTavViewLoadComplete, &ViewMediatorUI::onTavViewLoadError,
                          &ViewMediatorUI::onTavViewLoadWarning, &ViewMediatorUI::onTavViewNavigation>(tav,
                                                                                                   mediator_);
    // The sign-in views stay hidden until their page has loaded.
    tav.declineServerChallenges = true;
    // The main view is created first so that its page can be sent to as soon as it asks.
    {
        std::lock_guard lock(viewsMutex_);
        // Each result is recorded beside its view, because later calls test created_ before using
        // the view. If only one of the two can be created, that one stays in place and is
        // registered, although the method returns false.
        created_[0] = views_[0].create(main);
        created_[1] = views_[1].create(tav);
    }
    if (created_[0]) mediator_.registerTesterView("main", &views_[0]);
    if (created_[1]) mediator_.registerTesterView("tav", &views_[1]);
    return created_[0] && created_[1];
}

HTMLView& GtkWindowLayer::view(ViewId id) {
    // The id's numeric value is the index into both views_ and created_, so it has to stay within
    // 0 to 2.
    return views_[static_cast<int>(id)];
}

void GtkWindowLayer::performOnMainThread(std::function<void()> fn, bool wait) {
    // With wait set, fn may refer to the caller's locals. Without it, fn can run after the caller
    // has returned, so it must own what it uses.
    if (wait) {
        mainthread::PerformAndWait(fn);
    } else {
        mainthread::Post(std::move(fn));
    }
}

bool GtkWindowLayer::sendToView(ViewId id, const std::string& name, const std::string& data) {
    int number = 0;
    std::string page;
    // count() fills number and page, and is reached only for the main view and when screens_
    // exists. The result is kept for after the send.
    const bool counted = screens_ && id == ViewId::Main && screens_->count(name, data, number, page);
    bool sent = false;
    {
        std::lock_guard lock(viewsMutex_);
        sent = created_[static_cast<int>(id)] && view(id).sendMessage(name, data);
    }
    // Runs after the lock is released: shown(), the callback screens_ was built with, takes
    // viewsMutex_ itself, and a std::mutex cannot be locked twice. The send's result does not
    // matter here.
    if (counted) screens_->take(number, page);
    return sent;
}

void GtkWindowLayer::resizeView(ViewId id, int32_t width, int32_t height, int32_t x, int32_t y) {
    view(id).resize(width, height, x, y);
}

void GtkWindowLayer::showView(ViewId id) {
    view(id).show();
    // The keyboard goes to the page in front.
    auto* delegate = view(id).delegate();
    if (auto* widget = delegate ? static_cast<GtkWidget*>(delegate->getWebView()) : nullptr)
        OnMain([widget] { gtk_widget_grab_focus(widget); });
}

void GtkWindowLayer::hideView(ViewId id) {
    view(id).hide();
}

void GtkWindowLayer::setAuthProxy(ViewId id, const std::string& user, const std::string& password) {
    std::lock_guard lock(viewsMutex_);
    // Credentials for a view that does not exist yet are dropped, not kept for later, so the view
    // must be created first.
    if (created_[static_cast<int>(id)]) view(id).setAuthProxy(user, password);
}

WindowLayer::Frame GtkWindowLayer::frame() const {
    Frame f;
    // Before open() has succeeded there is nothing to measure, and the caller gets a default
    // Frame.
    if (!main_) return f;
    OnMain([&] {
        gint x = 0, y = 0, w = 0, h = 0;
        gtk_window_get_position(GTK_WINDOW(main_), &x, &y);
        gtk_window_get_size(GTK_WINDOW(main_), &w, &h);
        f = {x, y, w, h, gtk_window_is_maximized(GTK_WINDOW(main_)) != FALSE};
    });
    return f;
}

void GtkWindowLayer::setTitle(const std::string& title) {
    if (main_) OnMain([&] { gtk_window_set_title(GTK_WINDOW(main_), title.c_str()); });
}

void GtkWindowLayer::present(bool type3) {
    GtkWidget* w = type3 ? type3_ : main_;
    if (w) OnMain([w] { gtk_window_present(GTK_WINDOW(w)); });
}

void GtkWindowLayer::hide(bool type3) {
    GtkWidget* w = type3 ? type3_ : main_;
    if (w) OnMain([w] { gtk_widget_hide(w); });
}

bool GtkWindowLayer::isVisible(bool type3) const {
    GtkWidget* w = type3 ? type3_ : main_;
    bool visible = false;
    if (w) OnMain([&] { visible = gtk_widget_get_visible(w); });
    return visible;
}

double GtkWindowLayer::contentHeight(bool type3) const {
    // Measures the container, not the window, so the title bar is not counted.
    GtkWidget* fixed = type3 ? type3Fixed_ : mainFixed_;
    int height = 0;
    if (fixed) OnMain([&] { height = gtk_widget_get_allocated_height(fixed); });
    return height;
}

void GtkWindowLayer::makeKeyAndOrderFront() {
    present(false);
}

void GtkWindowLayer::orderOut() {
    hide(false);
}

void GtkWindowLayer::zoom() {
    if (!main_) return;
    OnMain([this] {
        // The state is read on the main thread in the same task that changes it, so each call
        // toggles from the window's current state.
        if (gtk_window_is_maximized(GTK_WINDOW(main_)))
            gtk_window_unmaximize(GTK_WINDOW(main_));
        else
            gtk_window_maximize(GTK_WINDOW(main_));
    });
}

void GtkWindowLayer::beginDrag() {
    if (!main_) return;
    OnMain([this] {
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(main_));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return;
        gint x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // No GDK event comes with this call, so the drag starts from the pointer's position just
        // queried, with button 1 and the current time in place of an event's values.
        gtk_window_begin_move_drag(GTK_WINDOW(main_), 1, x, y, GDK_CURRENT_TIME);
    });
}

void GtkWindowLayer::enableCloseButton(bool enabled) {
    if (main_) OnMain([this, enabled] { gtk_window_set_deletable(GTK_WINDOW(main_), enabled); });
}

void GtkWindowLayer::hideTavType3Window() {
    // Posted, so the caller goes on before the windows change. The handler is looked up when the
    // task runs, and if set it replaces the default switch entirely. The layer must still exist by
    // then, since the task holds this.
    mainthread::Post([this] {
        if (hideType3_) {
            hideType3_();
        } else {
            if (type3_) gtk_widget_hide(type3_);
            if (main_) gtk_window_present(GTK_WINDOW(main_));
        }
    });
}

void GtkWindowLayer::setDockProgress(uint32_t value) {
    if (dock_) dock_->setProgress(value);
}

float GtkWindowLayer::screenScaleFactor() const {
    // X11 reports 96 dpi for ordinary screens: the toolkit's scale factor says what is high DPI.
    int scale = 1;
    OnMain([&] {
        // The window's own factor comes first; the primary monitor's stands in while there is no
        // window. With neither, the result is 1, and a factor of 2 comes back as 2.0.
        if (main_) {
            scale = gtk_widget_get_scale_factor(main_);
        } else if (GdkDisplay* display = gdk_display_get_default()) {
            if (GdkMonitor* monitor = gdk_display_get_primary_monitor(display))
                scale = gdk_monitor_get_scale_factor(monitor);
        }
    });
    return static_cast<float>(scale);
}

void GtkWindowLayer::setActivationPolicyProhibited() {
    OnMain([this] {
        for (GtkWidget* w : {main_, type3_}) {
            if (!w) continue;
            gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), TRUE);
            gtk_window_set_skip_pager_hint(GTK_WINDOW(w), TRUE);
        }
    });
}

void GtkWindowLayer::terminate() {
    // Ends the loop that run() is blocked in, after which run() returns 0.
    mainthread::QuitMainLoop();
}

int GtkWindowLayer::run() {
    mainthread::RunMainLoop();
    return 0;
}

// Views are created and replaced on the main thread: the lock is taken there, never held while
// another thread waits for it.
void GtkWindowLayer::loadUrl(ViewId id, const std::string& url) {
    OnMain([&] {
        std::lock_guard lock(viewsMutex_);
        if (created_[static_cast<int>(id)]) view(id).setUrl(url);
    });
}

bool GtkWindowLayer::createTavType3View(const std::string& url, const std::string& authDialogTitle,
                                        const std::string& authDialogHeader) {
    // The container is made in open(), so without a successful open() no view can be created.
    if (!type3Fixed_) return false;
    HtmlViewInitData data;
    data.parentViewPtr = type3Fixed_;
    data.initUrl = url;
    AttachSigninCallbacks<&ViewMediatorUI::onTavType3LoadComplete, &ViewMediatorUI::onTavType3LoadError,
                          &ViewMediatorUI::onTavType3LoadWarning, &ViewMediatorUI::onTavType3Navigation>(
        data, mediator_);
    // No transport-security policy here: the type-3 view refuses plain http itself.
    data.refusePlainHttp = true;
    data.declineServerChallenges = true;
    data.titleForServerAuthDialog = authDialogTitle;
    data.headerForServerAuthDialog = authDialogHeader;
    constexpr int kType3 = static_cast<int>(ViewId::TavType3);
    bool created = false;
    OnMain([&] {
        std::lock_guard lock(viewsMutex_);
        // The old view is destroyed and its flag cleared before the new one is created, so a
        // failed creation leaves the slot marked empty. The lock covers all three steps, which
        // keeps sendToView() and setAuthProxy() from meeting a half-replaced view.
        views_[kType3].destroy();
        created_[kType3] = false;
        created = created_[kType3] = views_[kType3].create(data);
    });
    // created is still false if the main thread ran nothing, so only a view that really exists is
    // registered.
    if (created) mediator_.registerTesterView("tavType3", &views_[kType3]);
    return created;
}

void GtkWindowLayer::setTavType3Title(const std::string& title) {
    if (type3_) OnMain([&] { gtk_window_set_title(GTK_WINDOW(type3_), title.c_str()); });
}

void GtkWindowLayer::showTavType3Window() {
    // The counterpart of hideTavType3Window(), posted under the same conditions: a handler, if
    // set, takes over completely; otherwise the main window is hidden before the type-3 window is
    // presented.
    mainthread::Post([this] {
        if (showType3_) {
            showType3_();
        } else {
            if (main_) gtk_widget_hide(main_);
            if (type3_) gtk_window_present(GTK_WINDOW(type3_));
        }
    });
}

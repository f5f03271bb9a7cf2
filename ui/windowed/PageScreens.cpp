#include "ui/windowed/PageScreens.h"

#include <fcntl.h>
#include <stdio.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/folders/Profile.h"
#include "platform/homefiles/HeldFolder.h"
#include "platform/ui/MainThread.h"
#include "platform/ui/WindowSnapshot.h"
#include "ui/ViewJson.h"
#include "ui/windowed/WebViewLog.h"

namespace mainthread = lumaris::platform::ui;

namespace {

constexpr const char* kTag = "PageScreens";
// How long a page may take to draw before its screen is read anyway; how long the next page waits
// for the screen of the one before; the reads of a screen that looks like the last one saved.
constexpr guint kDrawLimitMs = 20000;
constexpr guint kPaintLimitMs = 1000;
constexpr auto kNextPageLimit = std::chrono::milliseconds(20000);
constexpr int kSameRounds = 3;
constexpr int kRounds = 30;
// In every shown view after the page's message: its transitions (a filling bar) have ended, not
// counting endless animations (spinners), then three frames: the page as it stays has been painted
// and handed to the window.
constexpr const char* kDrawn =
    "const ending = document.getAnimations ? document.getAnimations().filter("
    "  a => a.effect && isFinite(a.effect.getComputedTiming().endTime)) : [];"
    "await Promise.all(ending.map(a => a.finished.catch(() => 0)));"
    "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(r))));"
    "return 1;";
constexpr const char* kWorld = "lumaris-page-screens";

bool SamePixels(GdkPixbuf* a, GdkPixbuf* b) {
    if (!a || !b) return false;
    if (gdk_pixbuf_get_width(a) != gdk_pixbuf_get_width(b) || gdk_pixbuf_get_height(a) != gdk_pixbuf_get_height(b) ||
        gdk_pixbuf_get_rowstride(a) != gdk_pixbuf_get_rowstride(b) ||
        gdk_pixbuf_get_n_channels(a) != gdk_pixbuf_get_n_channels(b))
        return false;
    return std::memcmp(gdk_pixbuf_read_pixels(a), gdk_pixbuf_read_pixels(b), gdk_pixbuf_get_byte_length(a)) == 0;
}

// Holds a pixbuf reference.
struct Pixels {
    GdkPixbuf* p = nullptr;
    Pixels() = default;
    explicit Pixels(GdkPixbuf* own) : p(own) {}
    Pixels(const Pixels&) = delete;
    Pixels& operator=(Pixels&& other) noexcept {
        std::swap(p, other.p);
        return *this;
    }
    ~Pixels() {
        if (p) g_object_unref(p);
    }
};

}  // namespace

struct PageScreens::State {
    int folder = -1;
    std::function<Shown()> shown;
    std::atomic<int> latest{0};
    Pixels last;  // main thread: the last screen saved

    std::mutex mutex;
    std::condition_variable done;
    int pages = 0;
    bool installed = false;
    int taking = 0;  // the page whose screen is being taken; 0 for none

    ~State() {
        if (folder >= 0) ::close(folder);
    }

    void finish(int number) {
        std::lock_guard lock(mutex);
        if (taking == number) taking = 0;
        done.notify_all();
    }
};

namespace {

using State = PageScreens::State;

// One page's screen, taken on the main thread in steps.
struct Take {
    std::weak_ptr<State> state;
    int number = 0;
    std::string page;
    int waiting = 0;      // views still to draw
    bool drawn = false;   // past the draw wait
    int round = 0;
    gint64 sent = g_get_monotonic_time();
    guint drawLimit = 0;
    Pixels previous;
    PageScreens::Shown shown;

    // The next page may come.
    void end() {
        if (auto s = state.lock()) s->finish(number);
    }
    ~Take() { end(); }
};

void Read(const std::shared_ptr<Take>& take);

bool Save(State& state, const Take& take, GdkPixbuf* pixels) {
    gchar* buffer = nullptr;
    gsize size = 0;
    if (!gdk_pixbuf_save_to_buffer(pixels, &buffer, &size, "png", nullptr, nullptr)) return false;
    char name[96], part[104];
    std::snprintf(name, sizeof name, "%02d-%s.png", take.number, take.page.c_str());
    // Written under a name of its own, then named: a reader never meets half a file.
    std::snprintf(part, sizeof part, ".%s.part", name);
    const int fd = ::openat(state.folder, part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool written = fd >= 0;
    for (gsize at = 0; written && at < size;) {
        const ssize_t n = ::write(fd, buffer + at, size - at);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) at += static_cast<gsize>(n);
    }
    if (fd >= 0 && ::close(fd) != 0) written = false;
    g_free(buffer);
    if (written && ::renameat2(state.folder, part, state.folder, name, RENAME_NOREPLACE) != 0) written = false;
    if (!written) {
        if (fd >= 0) ::unlinkat(state.folder, part, 0);
        webview::Log(40, kTag, std::string("Could not save the page's screen ") + name);
        return false;
    }
    webview::Log(10, kTag,
                 std::string("Page screen saved: ") + name + " (read " + std::to_string(take.round) + ", " +
                     std::to_string((g_get_monotonic_time() - take.sent) / 1000) + " ms after the page was sent)");
    return true;
}

// After the next paint of the shown windows (or the bound, when none paints): then.
void AfterPaint(const std::vector<GtkWidget*>& windows, std::function<void()> then) {
    struct Once {
        std::function<void()> then;
        GdkFrameClock* clock = nullptr;
        gulong handler = 0;
        guint timer = 0;
        void fire() {
            if (!then) return;
            if (clock && handler) g_signal_handler_disconnect(clock, handler);
            handler = 0;
            if (timer) g_source_remove(timer);
            timer = 0;
            auto run = std::move(then);
            then = nullptr;
            run();
        }
        ~Once() {
            if (clock) g_object_unref(clock);
        }
    };
    auto once = std::make_shared<Once>();
    once->then = std::move(then);
    for (GtkWidget* window : windows) gtk_widget_queue_draw(window);
    GdkWindow* gdkWindow = windows.empty() ? nullptr : gtk_widget_get_window(windows.front());
    if (GdkFrameClock* clock = gdkWindow ? gdk_window_get_frame_clock(gdkWindow) : nullptr) {
        once->clock = GDK_FRAME_CLOCK(g_object_ref(clock));
        once->handler = g_signal_connect_data(
            clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                auto keep = *static_cast<std::shared_ptr<Once>*>(data);
                keep->fire();
            }),
            new std::shared_ptr<Once>(once),
            +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Once>*>(data); }, static_cast<GConnectFlags>(0));
    }
    once->timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kPaintLimitMs,
        +[](gpointer data) -> gboolean {
            auto keep = *static_cast<std::shared_ptr<Once>*>(data);
            keep->timer = 0;
            keep->fire();
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Once>(once), +[](gpointer data) { delete static_cast<std::shared_ptr<Once>*>(data); });
}

// A shown view that is one colour on the screen: the window has not painted its page yet.
bool ViewUnpainted(GdkPixbuf* screen, GtkWidget* view) {
    GtkWidget* top = gtk_widget_get_toplevel(view);
    GdkWindow* window = top ? gtk_widget_get_window(top) : nullptr;
    int x = 0, y = 0, ox = 0, oy = 0;
    if (!window || !gtk_widget_translate_coordinates(view, top, 0, 0, &x, &y)) return false;
    gdk_window_get_origin(window, &ox, &oy);
    x += ox;
    y += oy;
    int w = gtk_widget_get_allocated_width(view), h = gtk_widget_get_allocated_height(view);
    x = std::max(x, 0);
    y = std::max(y, 0);
    w = std::min(w, gdk_pixbuf_get_width(screen) - x);
    h = std::min(h, gdk_pixbuf_get_height(screen) - y);
    if (w <= 1 || h <= 1) return false;
    Pixels part(gdk_pixbuf_new_subpixbuf(screen, x, y, w, h));
    return part.p && lumaris::platform::ui::SampledColours(part.p) <= 1;
}

// Reads the screen after the next paint; saves it unless a later page has come or it is blank. A
// screen the same as the last one saved, or with a shown view not painted yet, is read again after
// another paint, and kept when the rounds are spent (the page looks the same).
void Read(const std::shared_ptr<Take>& take) {
    auto state = take->state.lock();
    if (!state || state->latest.load() != take->number) return take->end();
    gdk_display_sync(gdk_display_get_default());
    GdkWindow* root = gdk_get_default_root_window();
    Pixels now(gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root)));
    // Read while the page was the latest: no later page had been sent to the view.
    bool blank = !now.p || lumaris::platform::ui::SampledColours(now.p) <= 16;
    for (GtkWidget* view : take->shown.views)
        if (!blank && take->round + 1 < kRounds && ViewUnpainted(now.p, view)) blank = true;
    const bool fresh = !blank && !SamePixels(now.p, state->last.p);
    ++take->round;
    // The first read is kept unless a later one differs from the last screen saved.
    if (fresh || (!blank && !take->previous.p)) take->previous = std::move(now);
    if (fresh || (take->previous.p && take->round >= kSameRounds) || take->round >= kRounds) {
        if (take->previous.p && Save(*state, *take, take->previous.p)) state->last = std::move(take->previous);
        return take->end();
    }
    AfterPaint(take->shown.windows, [take] { Read(take); });
}

void Drawn(const std::shared_ptr<Take>& take) {
    if (take->drawn) return;
    take->drawn = true;
    if (take->drawLimit) g_source_remove(take->drawLimit);
    take->drawLimit = 0;
    AfterPaint(take->shown.windows, [take] { Read(take); });
}

void Start(const std::shared_ptr<Take>& take) {
    auto state = take->state.lock();
    if (!state || state->latest.load() != take->number) return take->end();
    take->shown = state->shown();
    // Not on the screen: nothing to read.
    if (take->shown.windows.empty() || take->shown.views.empty()) return take->end();
    take->waiting = static_cast<int>(take->shown.views.size());
    for (GtkWidget* view : take->shown.views) {
        webkit_web_view_call_async_javascript_function(
            WEBKIT_WEB_VIEW(view), kDrawn, -1, nullptr, kWorld, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<Take>> own(static_cast<std::shared_ptr<Take>*>(data));
                GError* error = nullptr;
                if (JSCValue* value =
                        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error))
                    g_object_unref(value);
                if (error) g_error_free(error);
                if (--(*own)->waiting == 0) Drawn(*own);
            },
            new std::shared_ptr<Take>(take));
    }
    // A view that never draws (hidden, or its page gone) does not hold the screen back for ever.
    take->drawLimit = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kDrawLimitMs,
        +[](gpointer data) -> gboolean {
            auto& take = *static_cast<std::shared_ptr<Take>*>(data);
            take->drawLimit = 0;
            Drawn(take);
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Take>(take), +[](gpointer data) { delete static_cast<std::shared_ptr<Take>*>(data); });
}

// The folder at path: its parent held by the walks, the last name opened below it without
// following a link. -1 when it cannot be had.
int OpenScreensFolder(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return -1;
    const auto held = lumaris::platform::homefiles::HeldFolder::Open(parent, {});
    return held.ok() ? held.OpenFolder(name, false, 0, nullptr, false) : -1;
}

}  // namespace

std::unique_ptr<PageScreens> PageScreens::FromProfile(std::function<Shown()> shown) {
    const Json::Value& raw = lumaris::platform::Profile::Current()->Raw();
    const Json::Value* value = raw.isObject() ? raw.find("pageScreens", "pageScreens" + 11) : nullptr;
    if (!value) return nullptr;
    const std::string path = value->isString() ? value->asString() : std::string();
    // The folder that holds it reached by the walks (no link of another user's on the way); the
    // folder itself opened below it, never through a link at its name; then taken only as this
    // user's, written by no one else.
    const int fd = OpenScreensFolder(path);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        if (fd >= 0) ::close(fd);
        webview::Log(40, kTag, "No page screens: pageScreens is not a folder of this user that only it may write");
        return nullptr;
    }
    auto state = std::make_shared<State>();
    state->folder = fd;
    state->shown = std::move(shown);
    return std::unique_ptr<PageScreens>(new PageScreens(std::move(state)));
}

PageScreens::PageScreens(std::shared_ptr<State> state) : state_(std::move(state)) {}

PageScreens::~PageScreens() = default;

bool PageScreens::count(const std::string& message, const std::string& data, int& number, std::string& page) {
    std::unique_lock lock(state_->mutex);
    if (message.rfind("show", 0) == 0) {
        page = message;
    } else if (message == "updateProgress" && !state_->installed) {
        Json::Value object;
        if (!view_json::ParseObject(data, object) || view_json::Text(object, "progress").rfind("100", 0) != 0)
            return false;
        state_->installed = true;
        page = "installed";
    } else {
        return false;
    }
    for (char c : page)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    // The page before keeps the screen until it has been read (the main thread, which reads it,
    // cannot wait).
    if (!mainthread::IsMainThread())
        state_->done.wait_for(lock, kNextPageLimit, [this] { return state_->taking == 0; });
    number = ++state_->pages;
    state_->latest.store(number);
    state_->taking = number;
    return true;
}

void PageScreens::take(int number, const std::string& page) {
    auto take = std::make_shared<Take>();
    take->state = state_;
    take->number = number;
    take->page = page;
    mainthread::Post([take]() mutable { Start(take); });
}

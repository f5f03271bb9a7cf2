/*
 * Holds the main function of the window tests and the helpers they share. main points the
 * environment at folders of the run, starts a virtual X server and GTK, and records in
 * gUnavailable why windows cannot be shown, or clears it. The GuiTest fixture reads that text to
 * skip or fail, and otherwise gives each test a fresh 800 x 600 window. The waits turn the main
 * loop until a condition holds, while view callbacks and log lines are gathered under mutexes for
 * the tests to query.
 */
#include <glib/gstdio.h>
#include <webkit2/webkit2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/ui/MainThread.h"
#include "platform/ui/WindowSnapshot.h"
#include "testing/support/ChildWait.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/support/Xvfb.h"
#include "ui/windowed/tests/GuiTest.h"
#include "ui/windowed/WebViewLog.h"

namespace guitest {
namespace {

// Starts non-empty, so window tests stay off until main has a display and clears it.
std::string gUnavailable = "the window test environment was not set up";
std::mutex gLogMutex;
std::vector<LogLine> gLog;

// Matches the installer's log callback. The text is formatted before the lock is taken, and a null
// class name is stored as empty.
int CaptureLog(int32_t level, const char*, const char* className, const char*, const char*, const char* format,
               ...) {
    va_list args;
    va_start(args, format);
    char* text = g_strdup_vprintf(format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLog.push_back({level, className ? className : "", text});
    g_free(text);
    return 0;
}

// The web engine's helper processes are children of this program: end them and collect them, so
// that nothing outlives the run.
void EndChildProcesses(pid_t keep) {
    // The list is complete before the first signal is sent. Only direct children are taken, since
    // a process can wait for no others.
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = lumaris::testing::ReadFile(entry.path().string() + "/stat");
        // The command name stands in parentheses and may itself hold spaces or a ')', so parsing
        // starts after the last one: "42 (a b) S 7" gives state S and parent 7.
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int parent = 0;
        char state = 0;
        if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
        const pid_t pid = static_cast<pid_t>(std::stoi(name));
        if (parent == getpid() && pid != keep) children.push_back(pid);
    }
    // All are signalled before the first wait, so they shut down side by side and not one after
    // the other.
    for (pid_t pid : children)
        kill(pid, SIGTERM);
    for (pid_t pid : children)
        lumaris::testing::WaitForExitQuietly(pid, nullptr);  // killed past the bound
}

}  // namespace

const std::string& GuiUnavailable() {
    return gUnavailable;
}

bool Wait(const std::function<bool()>& done) {
    return lumaris::platform::ui::RunUntil(done, std::chrono::seconds(60));
}

namespace {

// Gathers the mapped views with a real size. Hidden pages may get no animation frames, so waiting
// for one could last until the limit. The search does not go inside a web view.
void CollectShownViews(GtkWidget* widget, std::vector<WebKitWebView*>& views) {
    if (!gtk_widget_get_mapped(widget)) return;
    if (WEBKIT_IS_WEB_VIEW(widget)) {
        if (gtk_widget_get_allocated_width(widget) > 0 && gtk_widget_get_allocated_height(widget) > 0)
            views.push_back(WEBKIT_WEB_VIEW(widget));
        return;
    }
    if (GTK_IS_CONTAINER(widget)) {
        gtk_container_forall(
            GTK_CONTAINER(widget),
            +[](GtkWidget* child, gpointer data) {
                CollectShownViews(child, *static_cast<std::vector<WebKitWebView*>*>(data));
            },
            &views);
    }
}

}  // namespace

bool WaitDrawn(GtkWidget* window) {
    // A page's second animation frame runs once the first, holding the current document, is drawn.
    std::vector<WebKitWebView*> views;
    CollectShownViews(window, views);
    // Each pending call owns a heap copy of this pointer, so a callback that arrives after the
    // wait has timed out still finds a valid counter.
    auto left = std::make_shared<size_t>(views.size());
    for (WebKitWebView* view : views) {
        webkit_web_view_call_async_javascript_function(
            view, "return new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() => done(1))));",
            -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes over the copy made for this call and frees it when the callback ends.
                std::unique_ptr<std::shared_ptr<size_t>> left(static_cast<std::shared_ptr<size_t>*>(data));
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value) g_object_unref(value);
                if (error) g_error_free(error);  // the page went away: nothing more to draw
                // Counts down after an error too; otherwise a page that went away would hold the
                // wait until its limit.
                --**left;
            },
            new std::shared_ptr<size_t>(left));
    }
    if (!Wait([&] { return *left == 0; })) return false;
    // Then the window shows the views' new pixels.
    GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
    // A window that is not realized has no frame clock, so it cannot paint.
    if (!clock) return false;
    int frames = 0;
    gulong id = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                                     ++*static_cast<int*>(data);
                                 }),
                                 &frames);
    gtk_widget_queue_draw(window);
    const bool painted = Wait([&] {
        // An idle window paints nothing, so another draw is requested on each check until two
        // paints are counted.
        if (frames < 2) gtk_widget_queue_draw(window);
        return frames >= 2;
    });
    // The handler writes to a local variable, so it must be gone before this function returns,
    // also when the wait failed.
    g_signal_handler_disconnect(clock, id);
    return painted;
}

// The record keeps a bare pointer to this recorder, so the recorder must outlive the views made
// from the record.
void Recorder::Attach(HtmlViewInitData& data) {
    data.callbackContext = this;
    data.messageCallbackFnPtr = [](const std::string& message, const std::string& payload, void* context) {
        static_cast<Recorder*>(context)->Add({"message", message, payload});
        return true;
    };
    data.loadCompleteCallbackFnPtr = [](const std::string& url, void* context) {
        static_cast<Recorder*>(context)->Add({"complete", url, ""});
        return true;
    };
    data.loadErrorCallbackFnPtr = [](int32_t type, const std::string& url, int32_t code, void* context) {
        static_cast<Recorder*>(context)->Add({"error", url, "", type, code});
        return true;
    };
    data.loadWarningCallbackFnPtr = [](int32_t type, const std::string& mainUrl, const std::string& failingUrl,
                                       int32_t code, void* context) {
        static_cast<Recorder*>(context)->Add({"warning", mainUrl, failingUrl, type, code});
        return true;
    };
}

std::vector<Event> Recorder::Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<Event> Recorder::Of(const std::string& kind) const {
    std::vector<Event> out;
    // Works on the copy from Events, so the mutex is not held while filtering and is not locked
    // twice.
    for (const Event& event : Events()) {
        if (event.kind == kind) out.push_back(event);
    }
    return out;
}

bool Recorder::Has(const std::string& kind, const std::string& a) const {
    for (const Event& event : Of(kind)) {
        if (event.a == a) return true;
    }
    return false;
}

void Recorder::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

void Recorder::Add(Event event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
}

std::vector<LogLine> LogLines() {
    std::lock_guard<std::mutex> lock(gLogMutex);
    return gLog;
}

void ClearLog() {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLog.clear();
}

bool LogHas(int level, const std::string& part) {
    for (const LogLine& line : LogLines()) {
        if (line.level == level && line.text.find(part) != std::string::npos) return true;
    }
    return false;
}

// Without a display the test is skipped on a developer's machine but fails under CI, where a skip
// could go unnoticed. The rest of SetUp does not run in either case.
void GuiTest::SetUp() {
    if (!gUnavailable.empty()) {
        if (lumaris::testing::Xvfb::UnderCi()) FAIL() << "window tests cannot run under CI: " << gUnavailable;
        GTEST_SKIP() << gUnavailable;
    }
    ClearLog();
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
    fixed_ = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window_), fixed_);
    gtk_widget_show_all(window_);
    // Showing a window only requests it; the size is there once the main loop has handled the
    // layout.
    ASSERT_TRUE(Wait([this] { return gtk_widget_get_allocated_width(fixed_) == 800; }));
}

void GuiTest::TearDown() {
    // TearDown also runs after a skipped SetUp, when no window was made.
    if (window_) gtk_widget_destroy(window_);
    window_ = nullptr;
    // Lets events queued by the destroyed window finish here, so they do not reach the next test.
    Wait([] { return g_main_context_pending(nullptr) == FALSE; });
}

// With the suffix "-50-icon" a file is called
// DockProgressTest.TheWindowIconShowsTheBar-50-icon.png. It asks for the running test, so it can
// only be used while one runs.
std::string GuiTest::ArtifactPath(const std::string& suffix) const {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::filesystem::create_directories(LUMARIS_TEST_ARTIFACTS);
    return std::string(LUMARIS_TEST_ARTIFACTS) + "/" + info->test_suite_name() + "." + info->name() + suffix + ".png";
}

void GuiTest::SavePng(const std::string& suffix) {
    EXPECT_TRUE(WaitDrawn(window_));
    EXPECT_TRUE(lumaris::platform::ui::SaveWindowPng(window_, ArtifactPath(suffix)));
}

}  // namespace guitest

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Nothing of the session is used or started: no accessibility bus, no session bus, no
    // compositing that needs a GPU; caches and runtime files in a folder of the run.
    lumaris::testing::TempDir session;
    const std::string runtime = session / "runtime";
    // The runtime folder must be open to its owner alone, so it gets mode 0700.
    mkdir(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("XDG_CACHE_HOME", (session / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (session / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (session / "config").c_str(), 1);
    // Names a socket that does not exist: connecting fails, whereas with no address a library
    // might look for a bus or start one.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + session / "no-session-bus").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // The test display is an X server, so GDK must not pick Wayland from the surrounding session.
    setenv("GDK_BACKEND", "x11", 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("GIO_USE_VFS", "local", 1);
    // A system root of the run's own: what the code under test makes below the system's folders (its
    // support folder under "Library/Application Support") stays in the run's folder. A test with a
    // profile of its own replaces it for its time.
    lumaris::testing::ProfileScope machine;
    webview::SetLogFunction(&guitest::CaptureLog);

    std::unique_ptr<lumaris::testing::Xvfb> xvfb;
    std::string why = lumaris::testing::Xvfb::Unavailable();
    if (why.empty()) {
        xvfb = std::make_unique<lumaris::testing::Xvfb>();
        if (xvfb->Running()) {
            // Comes before InitGui, because GTK opens the display while it starts.
            xvfb->Export();
            if (lumaris::platform::ui::InitGui())
                guitest::gUnavailable.clear();
            else
                guitest::gUnavailable = "GTK cannot open the display " + xvfb->Display();
        } else {
            guitest::gUnavailable = xvfb->Error();
        }
    } else {
        guitest::gUnavailable = why;
    }
    // Runs without a display as well: tests that need no window still count, and the others report
    // gUnavailable.
    const int result = RUN_ALL_TESTS();
    // The X server is a child too and is spared here, since its own object ends it next; -1
    // matches no process when there is none.
    guitest::EndChildProcesses(xvfb ? xvfb->Pid() : -1);
    xvfb.reset();
    return result;
}

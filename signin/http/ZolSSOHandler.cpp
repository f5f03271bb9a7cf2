#include "signin/http/ZolSSOHandler.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/homefiles/HeldFolder.h"
#include "signin/base/ZolFileWatcher.h"
#include "signin/base/ZolOSUtils.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/ThreadWrapper.h"

namespace orvex::zol::internal {

using orvex::zolcontroller::AuthCheckTrigger;
using threading::ThreadWrapper;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kComponent = "SSOWatcher";
constexpr int kFlagFile = 0;
constexpr int kStatusFile = 1;

// Process-wide debounce state.
struct Debounce {
    std::mutex mutex;
    AuthCheckTrigger pendingTrigger = orvex::zolcontroller::kAuthCheckSignInDetected;
    bool pending = false;
    const ZolSSOHandler* owner = nullptr;  // handler whose debounce thread delivers the pending trigger
    Clock::time_point deadline;
    std::optional<Clock::time_point> lastCall;  // none: the next call is not delayed
    std::chrono::milliseconds period{5000};
    // Debounce and identity-status threads still running (for the tests).
    int running = 0;
    std::condition_variable idle;
    std::condition_variable wake;  // debounce threads wait on it
};

Debounce& State() {
    static Debounce* state = new Debounce;  // detached threads may use it during exit
    return *state;
}

std::mutex gHandlerMutex;
std::shared_ptr<ZolSSOHandler> gHandler;

std::mutex gObserverMutex;
std::function<void(int32_t, const std::string&, bool)> gChangeObserver;
std::function<void()> gWatcherStartHook;  // under gObserverMutex
std::function<void()> gBeforeChangeHook;  // under gObserverMutex

std::atomic<int64_t> gStopBoundMs{0};

std::chrono::milliseconds StopBound() {
    const int64_t ms = gStopBoundMs.load();
    return ms > 0 ? std::chrono::milliseconds(ms) : ZolSSOHandler::kStopBound;
}

// Watcher tasks a Stop gave up waiting for: kept for good, so that no destructor waits for them.
// Watcher threads left behind by a Stop: never waited for (their futures are never destroyed),
// but a test that released them may collect them.
std::mutex& KeptMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::vector<std::future<void>>& Kept() {
    static auto* kept = new std::vector<std::future<void>>;
    return *kept;
}

void KeepForever(std::future<void> task) {
    std::lock_guard<std::mutex> lock(KeptMutex());
    Kept().push_back(std::move(task));
}

// Takes mutex within bound: a plain mutex tried again every millisecond (a timed mutex's clock wait
// is not seen by the race checker).
bool TryLockWithin(std::mutex& mutex, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!mutex.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void RunHook(const std::function<void()>& which) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(gObserverMutex);
        hook = which;
    }
    if (hook) hook();
}

void TaskEnded() {
    auto& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (--state.running == 0) state.idle.notify_all();
}

// The kernel stamps files from its coarse clock: a change made after this reading is never older.
int64_t NowNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The time of the regular file at path, looked at as the files are read: its folder reached without
// a link (as the person in the console user's home), the name not followed. Nothing for a link or
// anything but a regular file: root never looks at what a link at the name leads to.
std::optional<int64_t> ModificationNanoseconds(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (path.empty() || slash == std::string::npos || slash + 1 >= path.size()) return std::nullopt;
    const auto folder =
        lumaris::platform::homefiles::HeldFolder::Open(slash == 0 ? "/" : path.substr(0, slash), {});
    struct stat st {};
    if (!folder.ok() || !folder.Stat(path.substr(slash + 1), st) || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

template <typename Write>
void Log(Write&& write) {
    WithLibraryLogger(kComponent, std::forward<Write>(write));
}

}  // namespace

// The watcher thread reaches its handler only through this, and holds the handler while it does. A
// Stop that gives up waiting for the thread clears it, so that a thread left behind never reaches
// the handler again; one left inside a change keeps the handler alive until that change is done.
struct ZolSSOHandler::WatcherLink {
    std::mutex mutex;
    std::weak_ptr<ZolSSOHandler> handler;  // under mutex

    // Runs step with the handler under the lock, or nothing once cleared. The handler's last
    // reference, when this was it, goes after the lock.
    template <typename Step>
    void With(Step&& step) {
        std::shared_ptr<ZolSSOHandler> held;
        std::lock_guard<std::mutex> lock(mutex);
        held = handler.lock();
        if (held) step(*held);
    }
};

ZolSSOHandler::ZolSSOHandler(AuthCheckCallback authCheckCallback, StatusCallback statusCallback)
    : authCheckCallback_(std::move(authCheckCallback)), statusCallback_(std::move(statusCallback)) {
    std::vector<std::string> paths;
    if (ZolOSUtils::GetSSOFilePaths(paths) == 0 && !paths.empty()) {
        flagFilePath_ = paths.front();
    } else {
        Log([](Logger& log) { log.LogError("", "%s: Can't find path to SSO check file", "ZolSSOHandler"); });
    }
    paths.clear();
    if (ZolOSUtils::AddStatusNotificationFilePath(paths) == 0 && !paths.empty()) {
        statusFilePath_ = paths.front();
    } else {
        Log([](Logger& log) { log.LogError("", "%s: Can't find path to TAV status check file", "ZolSSOHandler"); });
    }
}

ZolSSOHandler::~ZolSSOHandler() {
    // A handler dropped while watching would keep its watcher thread for ever.
    if (!stopped_.load()) Stop();
}

std::shared_ptr<ZolSSOHandler> ZolSSOHandler::Initialize(AuthCheckCallback authCheckCallback,
                                                         StatusCallback statusCallback) {
    std::shared_ptr<ZolSSOHandler> previous;  // released after the lock
    std::lock_guard<std::mutex> lock(gHandlerMutex);
    if (gHandler && gHandler->IsWatching()) gHandler->Stop();
    auto handler = std::make_shared<ZolSSOHandler>(std::move(authCheckCallback), std::move(statusCallback));
    previous = std::move(gHandler);
    gHandler = handler;
    return handler;
}

void ZolSSOHandler::StartWatching() {
    std::lock_guard<std::mutex> control(controlMutex_);
    if (!stopped_.load()) return;
    if (!flagFilePath_.empty()) {
        const int64_t now = NowNanoseconds();
        for (int i : {kFlagFile, kStatusFile}) {
            lastProcessed_[i] = now;
            lastContent_[i].clear();
        }
        // A link of this watch's own: one that an earlier Stop cleared stays cleared.
        auto link = std::make_shared<WatcherLink>();
        link->handler = weak_from_this();
        link_ = link;
        // Made here, not on the watcher thread, so that a Stop that comes before the watch runs
        // reaches it.
        auto watcher =
            std::make_shared<ZolFileWatcher>(flagFilePath_, [link](int32_t status, std::string& content) {
                RunHook(gBeforeChangeHook);
                link->With([&](ZolSSOHandler& handler) { handler.OnChange(status, content); });
            });
        {
            std::lock_guard<std::mutex> lock(watcherMutex_);
            fileWatcher_ = watcher;
        }
        try {
            watcherTask_ = ThreadWrapper::RunAsync(
                [link, watcher] {
                    RunHook(gWatcherStartHook);
                    bool begun = false;
                    link->With([&](ZolSSOHandler& handler) { begun = handler.BeginWatch(watcher); });
                    if (begun) watcher->StartWatching();
                },
                "AuthStatusFileWatcher");
        } catch (const std::system_error& e) {
            Log([&](Logger& log) { log.LogError("", "%s: Can't start watcher: %s", "StartWatching", e.what()); });
        }
    }
    stopped_ = false;
}

void ZolSSOHandler::StartSSOFileWatcher(const std::shared_ptr<ZolFileWatcher>& watcher) {
    RunHook(gWatcherStartHook);
    if (BeginWatch(watcher)) watcher->StartWatching();
}

bool ZolSSOHandler::BeginWatch(const std::shared_ptr<ZolFileWatcher>& watcher) {
    {
        // A watch stopped before its task ran does not start: its owner may be ending.
        std::lock_guard<std::mutex> lock(watcher->mutex);
        if (watcher->stopRequested) return false;
    }
    Log([](Logger& log) { log.LogDebug("%s: invoked", "StartSSOFileWatcher"); });
    std::lock_guard<std::mutex> lock(watcherMutex_);
    watcherThread_ = std::this_thread::get_id();
    return true;
}

void ZolSSOHandler::Stop() {
    std::lock_guard<std::mutex> control(controlMutex_);
    stopped_ = true;
    const auto bound = StopBound();
    const auto moment = std::min(bound, std::chrono::milliseconds(250));
    const auto deadline = Clock::now() + bound;
    std::shared_ptr<ZolFileWatcher> watcher;
    bool onWatcherThread = false;
    {
        std::lock_guard<std::mutex> lock(watcherMutex_);
        watcher = fileWatcher_;
        onWatcherThread = watcherThread_ == std::this_thread::get_id();
    }
    if (watcher) watcher->StopWatching();
    // On the watcher thread (the handler's end there, its last reference having been the change's),
    // the task's own end cannot be waited for: nothing does.
    if (watcherTask_.valid() && onWatcherThread) KeepForever(std::move(watcherTask_));
    if (watcherTask_.valid() && !onWatcherThread) {
        if (watcherTask_.wait_until(deadline) != std::future_status::ready) {
            // Left behind: it no longer reaches this handler (unless it is inside a change, which
            // holds the link and the handler: a change takes milliseconds), and nothing waits for it.
            bool unlinked = false;
            if (link_ && TryLockWithin(link_->mutex, moment)) {
                link_->handler.reset();
                link_->mutex.unlock();
                unlinked = true;
            }
            KeepForever(std::move(watcherTask_));
            Log([&](Logger& log) {
                log.LogError("", "%s: the watcher did not end within %lld ms: left behind%s", "Stop",
                             static_cast<long long>(bound.count()), unlinked ? "" : " inside a change");
            });
        }
    }
    // Taken so that a debounce thread is either waiting (and woken) or sees the stop flag. An
    // auth-check call in progress holds it: waited for until the bound is up (at least a moment),
    // then left running. Its thread holds the handler, and makes no other call once it returns.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (TryLockWithin(State().mutex, std::max(left, moment))) {
        State().mutex.unlock();
    } else {
        Log([&](Logger& log) {
            log.LogError("", "%s: the auth-check call did not end within %lld ms: left running", "Stop",
                         static_cast<long long>(bound.count()));
        });
    }
    State().wake.notify_all();
}

void ZolSSOHandler::OnChange(int32_t status, const std::string& content) {
    const int index = (content == "TAV_ACTIVE" || content == "NEWDT") ? kStatusFile : kFlagFile;
    const std::string& path = index == kFlagFile ? flagFilePath_ : statusFilePath_;
    bool acted = false;
    auto modified = ModificationNanoseconds(path);
    // Same time stamp: a different content is a later write within the clock's resolution.
    if (modified && (*modified > lastProcessed_[index] ||
                     (*modified == lastProcessed_[index] && content != lastContent_[index]))) {
        if (status == 0) {
            if (ProcessSSOFileData(content)) {
                lastProcessed_[index] = *modified;
                lastContent_[index] = content;
                acted = true;
            }
        } else {
            Log([](Logger& log) { log.LogError("", "%s: Couldn't read ZOLU flag file", "operator()"); });
        }
    }
    std::function<void(int32_t, const std::string&, bool)> observer;
    {
        std::lock_guard<std::mutex> lock(gObserverMutex);
        observer = gChangeObserver;
    }
    if (observer) observer(status, content, acted);
}

bool ZolSSOHandler::ProcessSSOFileData(const std::string& content) {
    Log([](Logger& log) { log.LogDebug("%s: invoked", "ProcessSSOFileData"); });
    const auto period = [] {
        std::lock_guard<std::mutex> lock(State().mutex);
        return State().period;
    }();
    if (content == "SIGNIN") {
        Log([](Logger& log) { log.LogInfo("%s: ZOLU add token detected", "ProcessSSOFileData"); });
        CallbackAsync(orvex::zolcontroller::kAuthCheckSignInDetected, period);
    } else if (content == "SIGNOUT") {
        Log([](Logger& log) { log.LogInfo("%s: ZOLU remove token detected", "ProcessSSOFileData"); });
        CallbackAsync(orvex::zolcontroller::kAuthCheckSignOutDetected, period);
    } else if (content == "NEWDT") {
        Log([](Logger& log) { log.LogInfo("%s: ZOLU new device token detected", "ProcessSSOFileData"); });
        RunStatusCallback();
        CallbackAsync(orvex::zolcontroller::kAuthCheckNewDeviceTokenDetected, period);
    } else if (content == "TAV_ACTIVE") {
        Log([](Logger& log) { log.LogInfo("%s: TAV Active event detected", "ProcessSSOFileData"); });
        RunStatusCallback();
    } else {
        Log([&](Logger& log) {
            log.LogError("", "%s: Unknown ZOLU flag content: %s", "ProcessSSOFileData", content.c_str());
        });
        return false;
    }
    return true;
}

void ZolSSOHandler::RunStatusCallback() {
    auto callback = statusCallback_;
    auto& state = State();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        ++state.running;
    }
    try {
        ThreadWrapper::RunDetached(
            [callback] {
                if (callback) {
                    Log([](Logger& log) { log.LogInfo("%s: Invoking TAV status callback", "operator()"); });
                    callback();
                }
                TaskEnded();
            },
            "");
    } catch (const std::system_error& e) {
        TaskEnded();
        Log([&](Logger& log) { log.LogError("", "%s: Can't start task: %s", "ProcessSSOFileData", e.what()); });
    }
}

void ZolSSOHandler::CallbackAsync(AuthCheckTrigger trigger, std::chrono::milliseconds delay) {
    auto& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.pendingTrigger = trigger;
    // A debounce thread of this handler will deliver the latest trigger. One of a stopped handler
    // will not: this handler takes the pending call over.
    if (state.pending && state.owner == this) return;
    const auto now = Clock::now();
    state.deadline = (state.lastCall && now - *state.lastCall <= delay) ? now + delay : now;
    state.pending = true;
    state.owner = this;
    ++state.running;
    try {
        ThreadWrapper::RunDetached(
            [self = shared_from_this()]() mutable {
                self->DebounceTask();
                self.reset();  // the handler's end, when this was its last reference, before the count
                TaskEnded();
            },
            "");
    } catch (const std::system_error& e) {
        state.pending = false;
        state.owner = nullptr;
        if (--state.running == 0) state.idle.notify_all();
        Log([&](Logger& log) { log.LogError("", "%s: Can't start task: %s", "CallbackAsync", e.what()); });
    }
}

void ZolSSOHandler::DebounceTask() {
    auto& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    for (;;) {
        if (stopped_.load() || state.owner != this) {
            if (state.owner == this) {
                state.pending = false;
                state.owner = nullptr;
            }
            break;
        }
        const auto now = Clock::now();
        if (now >= state.deadline) {
            state.lastCall = now;
            if (authCheckCallback_) {
                try {
                    authCheckCallback_(state.pendingTrigger);
                } catch (...) {
                }
            }
            state.pending = false;
            state.owner = nullptr;
            break;
        }
        state.wake.wait_until(lock, state.deadline);
    }
}

namespace testhooks {
bool CollectLeftBehind(std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> lock(KeptMutex());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (auto& task : Kept())
        if (task.valid() && task.wait_until(deadline) != std::future_status::ready) return false;
    Kept().clear();
    return true;
}

void SetDebouncePeriod(std::chrono::milliseconds period) {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().period = period;
}

void ResetDebounce() {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().lastCall.reset();
}

void FireDebounceNow() {
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().deadline = Clock::now();
    }
    State().wake.notify_all();
}

bool WaitUntilIdle(std::chrono::milliseconds timeout) {
    auto& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    return state.idle.wait_for(lock, timeout, [&] { return state.running == 0; });
}

void SetChangeObserver(std::function<void(int32_t, const std::string&, bool)> observer) {
    std::lock_guard<std::mutex> lock(gObserverMutex);
    gChangeObserver = std::move(observer);
}

void SetWatcherStartHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(gObserverMutex);
    gWatcherStartHook = std::move(hook);
}

void SetBeforeChangeHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(gObserverMutex);
    gBeforeChangeHook = std::move(hook);
}

void SetStopBound(std::chrono::milliseconds bound) {
    gStopBoundMs.store(bound.count());
}

}  // namespace testhooks

}  // namespace orvex::zol::internal

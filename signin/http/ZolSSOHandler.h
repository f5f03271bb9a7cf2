#pragma once
// Watches the single-sign-on flag file and the identity-status file, which other applications write,
// and turns their news into calls of the owner's callbacks:
// - "SIGNIN" and "SIGNOUT" in the flag file, "NEWDT" in the identity-status file: the auth-check
//   callback with trigger 3, 2 or 4, at most one call per debounce period (5 s) carrying the latest
//   trigger; a first event after a quiet period is delivered at once, one within the period after a
//   delivery waits the period from its arrival;
// - "NEWDT" and "TAV_ACTIVE": the identity-status callback, on a thread of its own.
// Only changes made after StartWatching, to trusted files (NotificationFileTrust.h), are acted on.
//
// The auth-check callback runs on a debounce thread while the process-wide debounce mutex is held:
// it must not call back into any handler (Initialize, Stop, destruction of the last reference).
// Stop must not be called from either callback.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "signin/http/AuthCheckTrigger.h"

namespace orvex::zol::internal {

class ZolFileWatcher;

class ZolSSOHandler : public std::enable_shared_from_this<ZolSSOHandler> {
public:
    using AuthCheckCallback = std::function<void(orvex::zolcontroller::AuthCheckTrigger)>;
    using StatusCallback = std::function<void()>;

    // Stops the handler in use when it is watching, makes a new one with the two callbacks (either
    // may be empty) and puts it in use.
    static std::shared_ptr<ZolSSOHandler> Initialize(AuthCheckCallback authCheckCallback,
                                                     StatusCallback statusCallback);

    // Starts watching the flag file's folder on the thread "AuthStatusFileWatcher" (when the flag
    // file's path is known). Does nothing while already watching.
    void StartWatching();
    // Ends the watch and waits for its thread, at most kStopBound: a thread still running then is
    // left behind with an error line in the log, and never reaches this handler again (one inside
    // the handling of a change is waited for a moment more, then left, and said so; it holds the
    // handler until that change is done). An auth-check call in progress is waited for within the
    // same bound (at least a moment), then left running with an error line; its thread holds the
    // handler until the call returns. A debounced call not yet made is dropped, and no auth-check
    // call starts after Stop has returned. A watcher task that had not begun yet does not start
    // watching. Returns at once when not watching.
    void Stop();
    static constexpr std::chrono::milliseconds kStopBound{std::chrono::seconds(5)};
    ~ZolSSOHandler();

    bool IsWatching() const { return !stopped_.load(); }
    const std::string& FlagFilePath() const { return flagFilePath_; }
    const std::string& StatusFilePath() const { return statusFilePath_; }

    // Internal steps, public for the tests.
    void StartSSOFileWatcher(const std::shared_ptr<ZolFileWatcher>& watcher);
    bool ProcessSSOFileData(const std::string& content);
    void CallbackAsync(orvex::zolcontroller::AuthCheckTrigger trigger, std::chrono::milliseconds delay);

    ZolSSOHandler(AuthCheckCallback authCheckCallback, StatusCallback statusCallback);
    ZolSSOHandler(const ZolSSOHandler&) = delete;
    ZolSSOHandler& operator=(const ZolSSOHandler&) = delete;

private:
    struct WatcherLink;
    bool BeginWatch(const std::shared_ptr<ZolFileWatcher>& watcher);
    void OnChange(int32_t status, const std::string& content);
    void DebounceTask();
    void RunStatusCallback();

    AuthCheckCallback authCheckCallback_;
    StatusCallback statusCallback_;
    std::string flagFilePath_;
    std::string statusFilePath_;

    std::mutex controlMutex_;  // Initialize, StartWatching, Stop
    std::future<void> watcherTask_;
    std::shared_ptr<WatcherLink> link_;  // the running watcher thread's way to this handler
    std::mutex watcherMutex_;  // fileWatcher_, watcherThread_
    std::shared_ptr<ZolFileWatcher> fileWatcher_;
    std::thread::id watcherThread_;

    // Last handled modification time (nanoseconds since the epoch) and content: 0 flag file,
    // 1 identity-status file. Touched on the watcher thread, and by StartWatching before it starts.
    std::atomic<int64_t> lastProcessed_[2] = {0, 0};
    std::string lastContent_[2];

    std::atomic<bool> stopped_{true};
};

namespace testhooks {
// The debounce period of later events (5 s by default).
void SetDebouncePeriod(std::chrono::milliseconds period);
// Forgets the last auth-check call, so that the next event is delivered at once.
void ResetDebounce();
// Makes a waiting debounced call due now.
void FireDebounceNow();
// Waits until no debounce or identity-status thread runs; false when the time-out came first.
bool WaitUntilIdle(std::chrono::milliseconds timeout);
// Called on the watcher thread after each change has been looked at: its status, content and whether
// it was acted on. Empty to remove.
void SetChangeObserver(std::function<void(int32_t status, const std::string& content, bool acted)> observer);
// Called on the watcher thread as its task begins, before it looks at anything. Empty to remove.
void SetWatcherStartHook(std::function<void()> hook);
// Called on the watcher thread when a change has been read, before it reaches the handler. Empty to
// remove.
void SetBeforeChangeHook(std::function<void()> hook);
// Waits for the watcher threads Stop left behind (once the test released them) and forgets them:
// false when one is still running at the time-out.
bool CollectLeftBehind(std::chrono::milliseconds timeout);
// Replaces ZolSSOHandler::kStopBound (a zero bound restores it).
void SetStopBound(std::chrono::milliseconds bound);
}  // namespace testhooks

}  // namespace orvex::zol::internal

#pragma once
// The main thread and its loop. GTK and WebKit objects are touched on the main thread only; other
// threads hand work to it here. The loop is GLib's default main context, which GTK runs too.
#include <chrono>
#include <functional>

namespace lumaris::platform::ui {

// Makes the calling thread the main thread (the first call wins).
void BindMainThread();
bool IsMainThread();

// GTK on the main thread: binds it and opens the display. False when there is no display.
bool InitGui();

// Runs task on the main thread and waits for it: at once when called there. Returns false, without
// running or waiting, once the main loop has ended (also for a task still queued when it ends).
bool PerformAndWait(const std::function<void()>& task);
// Queues task for the main thread without waiting; tasks run in the order they were posted.
// Dropped once the main loop has ended.
void Post(std::function<void()> task);

// Runs the main loop until QuitMainLoop; then marks it ended (queued tasks are dropped and their
// waiters released). A later RunMainLoop starts it again.
void RunMainLoop();
void QuitMainLoop();
bool MainLoopEnded();

// On the main thread: dispatches events until done() is true or the limit has passed; the result
// of done(). For waits on asynchronous results without a running loop.
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace lumaris::platform::ui

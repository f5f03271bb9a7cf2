#pragma once
// Named tasks of the sign-in library, each on a thread of its own. The thread bears the task's
// name while the task runs and its earlier name afterwards. Exceptions of a task stay inside it.
// A thread acting as another user starts none (platform/threads ThreadStart.h): its start throws.
#include <chrono>
#include <functional>
#include <future>
#include <string>

namespace orvex::zol::internal::threading {

class ThreadWrapper {
public:
    // Starts the task on a new detached thread and returns once the thread exists. A failed start
    // throws std::system_error; nothing has run then.
    static void RunDetached(std::function<void()> task, std::string name);
    // Waits until every detached task started so far has ended, what it held released; false when
    // the time-out came first. For the tests, whose detached work must end with them.
    static bool WaitForDetached(std::chrono::milliseconds timeout);
    // Starts the task on a new thread (never deferred). The future becomes ready when the task has
    // ended, normally or by an exception, and never carries the exception. Destroying the last
    // future of a running task waits for it.
    static std::future<void> RunAsync(std::function<void()>&& task, std::string name);
    // Names the calling thread after the task; returns the saved earlier name.
    static std::string SetThreadName(const std::string& name);
    // Gives the calling thread the saved name again. Never throws.
    static void RestoreThreadName(std::string saved) noexcept;
};

}  // namespace orvex::zol::internal::threading

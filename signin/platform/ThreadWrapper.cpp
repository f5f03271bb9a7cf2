#include "signin/platform/ThreadWrapper.h"

#include <thread>
#include <utility>

#include "platform/threads/ThreadStart.h"
#include "signin/platform/OSUtils.h"

namespace orvex::zol::internal::threading {
namespace {

void RunTask(const std::string& name, const std::function<void()>& task) {
    std::string saved = ThreadWrapper::SetThreadName(name);
    try {
        task();  // an empty function throws std::bad_function_call
    } catch (...) {
    }
    ThreadWrapper::RestoreThreadName(std::move(saved));
}

}  // namespace

void ThreadWrapper::RunDetached(std::function<void()> task, std::string name) {
    lumaris::platform::StartThread("sign-in task", [task = std::move(task), name = std::move(name)] {
        RunTask(name, task);
    }).detach();
}

std::future<void> ThreadWrapper::RunAsync(std::function<void()>&& task, std::string name) {
    lumaris::platform::CheckThreadStart("sign-in task");
    return std::async(std::launch::async,
                      [task = std::move(task), name = std::move(name)] { RunTask(name, task); });
}

std::string ThreadWrapper::SetThreadName(const std::string& name) {
    return OSUtils::SetThreadName(name);
}

void ThreadWrapper::RestoreThreadName(std::string saved) noexcept {
    try {
        OSUtils::SetThreadNameVerbatim(saved);
    } catch (...) {
    }
}

}  // namespace orvex::zol::internal::threading

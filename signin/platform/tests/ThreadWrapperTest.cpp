/*
 * Checks that tasks run on threads named after them, that exceptions stay inside the task, and how
 * finished work is waited for. RunAsync hands back a future whose destruction waits, while
 * RunDetached leaves WaitForDetached as the way to know that the work is over. Renaming returns
 * the full earlier name, which the caller passes back to restore it. The tests use latches and
 * promises rather than sleeps to hold a task at a known point.
 */
#include "signin/platform/ThreadWrapper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>

#include "platform/threads/ThreadName.h"
#include "signin/platform/OSUtils.h"

using orvex::zol::internal::OSUtils;
using orvex::zol::internal::threading::ThreadWrapper;

namespace {

// What a task sees of its own thread's name.
struct SeenName {
    std::string full;
    std::string kernel;
};

// The full name a task's thread bears, read by renaming it once and restoring it.
std::string FullNameOfThisThread() {
    std::string full = OSUtils::SetThreadName("probe");
    ThreadWrapper::RestoreThreadName(full);
    return full;
}

}  // namespace

TEST(ThreadWrapper, TaskThreadBearsTheTaskNameAndTheKernelTheFirstFifteenBytes) {
    struct Case {
        std::string task;
        std::string pattern;
    };
    // An empty task name also drops its dash, and a 200-character one is kept whole in the full
    // name; only the kernel's copy is cut.
    const Case cases[] = {
        {"RecurringSync", "com\\.orvex\\.zol-RecurringSync-0x[0-9a-f]+"},
        {"", "com\\.orvex\\.zol-0x[0-9a-f]+"},
        {std::string(200, 'x'), "com\\.orvex\\.zol-x{200}-0x[0-9a-f]+"},
    };
    for (const auto& c : cases) {
        SeenName seen;
        ThreadWrapper::RunAsync(
            [&] {
                // Both names are read inside the task, because they belong to its thread. The
                // kernel name is read after the rename and restore, so it also shows that
                // restoring resets it.
                seen.full = FullNameOfThisThread();
                seen.kernel = lumaris::platform::KernelThreadName();
            },
            c.task)
            .get();
        // The get above has ended the task, so the names it wrote by reference can be read here
        // without a lock.
        EXPECT_TRUE(std::regex_match(seen.full, std::regex(c.pattern))) << seen.full;
        EXPECT_EQ(seen.kernel, seen.full.substr(0, 15));
    }
}

TEST(ThreadWrapper, SetThreadNameReturnsTheFullEarlierNameForRestore) {
    // A thread of its own keeps these renames off the thread that runs the other tests.
    std::thread([] {
        lumaris::platform::SetCurrentThreadName("outer-name-longer-than-fifteen");
        std::string saved = ThreadWrapper::SetThreadName("Inner");
        EXPECT_EQ(saved, "outer-name-longer-than-fifteen");
        // "com.orvex.zol-" takes 14 of the 15 bytes, which leaves room for one letter of the task
        // name.
        EXPECT_EQ(lumaris::platform::KernelThreadName(), "com.orvex.zol-I");
        ThreadWrapper::RestoreThreadName(saved);
        EXPECT_EQ(lumaris::platform::CurrentThreadName(), "outer-name-longer-than-fifteen");
        EXPECT_EQ(lumaris::platform::KernelThreadName(), "outer-name-long");
    }).join();
}

TEST(ThreadWrapper, ExceptionsAndEmptyTasksEndQuietlyWithTheNameRestored) {
    struct Case {
        const char* label;
        std::function<void()> task;
    };
    // The int is not derived from std::exception, so catching that type alone would not be enough;
    // calling the empty function throws std::bad_function_call.
    std::vector<Case> cases;
    cases.push_back({"runtime_error", [] { throw std::runtime_error("boom"); }});
    cases.push_back({"int", [] { throw 42; }});
    cases.push_back({"empty", std::function<void()>()});
    for (auto& c : cases) {
        auto future = ThreadWrapper::RunAsync(std::move(c.task), "Thrower");
        // A deferred future would run the task inside get on the caller's thread, so the launch
        // must be a real asynchronous one.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(0)) == std::future_status::deferred, false) << c.label;
        EXPECT_NO_THROW(future.get()) << c.label;
    }

    // On a thread of our own the earlier name is back after a throwing task.
    std::thread([] {
        lumaris::platform::SetCurrentThreadName("caller");
        std::string saved = ThreadWrapper::SetThreadName("Thrower");
        try {
            throw std::runtime_error("x");
        } catch (...) {
        }
        // Placed after the catch so that it is reached although the body threw.
        ThreadWrapper::RestoreThreadName(saved);
        EXPECT_EQ(lumaris::platform::CurrentThreadName(), "caller");
    }).join();
}

TEST(ThreadWrapper, DestroyingTheOnlyFutureWaitsForTheTask) {
    std::latch started(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool finished = false;
    // Lives outside the inner scope so that it can be joined after the future is gone; destroying
    // a joinable thread would end the process.
    std::thread releaser;
    {
        auto future = ThreadWrapper::RunAsync(
            [&] {
                started.count_down();
                released.wait();
                finished = true;
            },
            "Blocking");
        started.wait();
        // The release has to come from another thread, as this one may already be blocked in the
        // future's destructor.
        releaser = std::thread([&] { release.set_value(); });
        // Leaving the scope destroys the future: it blocks until the task has set the flag.
    }
    EXPECT_TRUE(finished);
    releaser.join();
}

TEST(ThreadWrapper, DetachedTaskRunsNamedOnItsOwnThread) {
    // The task owns the promise: the detached thread may outlive this test.
    auto seen = std::make_shared<std::promise<std::pair<std::string, std::thread::id>>>();
    auto result = seen->get_future();
    ThreadWrapper::RunDetached(
        [seen] {
            seen->set_value({FullNameOfThisThread(), std::this_thread::get_id()});
        },
        "Ingest");
    // Waits for the task to deliver, since a detached run gives back no future of its own.
    auto [name, id] = result.get();
    // rfind with position 0 tests for a prefix; the digits after 0x differ between threads.
    EXPECT_EQ(name.rfind("com.orvex.zol-Ingest-0x", 0), 0u) << name;
    EXPECT_NE(id, std::this_thread::get_id());
}

namespace {

// The wait for detached tasks ends once they have, and what they held is released by then.
TEST(ThreadWrapper, WaitForDetachedEndsAfterTheTasksAndWhatTheyHeld) {
    std::latch started(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watched = held;
    // Moving the pointer into the task makes the task its sole owner, and the test keeps just a
    // weak pointer to see when it is released.
    ThreadWrapper::RunDetached(
        [held = std::move(held), released, &started] {
            started.count_down();
            released.wait();
        },
        "Held");
    started.wait();
    // The task is known to be running and cannot finish before the release, so this short wait
    // must time out and return false.
    EXPECT_FALSE(ThreadWrapper::WaitForDetached(std::chrono::milliseconds(20)));
    release.set_value();
    // Sixty seconds is an upper bound, not a delay: the wait returns once the detached tasks are
    // done.
    ASSERT_TRUE(ThreadWrapper::WaitForDetached(std::chrono::seconds(60)));
    EXPECT_TRUE(watched.expired());
}

}  // namespace

/*
 * Runs posted tasks on threads that all sit in one io_context's run loop. A task is wrapped before
 * it is queued; when a worker picks it up, the wrapper checks for process exit, counts the worker
 * as busy, grows the pool if no idle worker is left, and then runs the body. The thread list and
 * the closing and cap flags are guarded by mutex_, while the busy and thread counts are atomics,
 * so the common path takes no lock.
 */
#include "platform/dispatch/Pool.h"

#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/threads/ThreadStart.h"

namespace lumaris::platform::dispatch {
namespace {

std::atomic<bool> gExiting{false};

void MarkExiting() {
    gExiting.store(true);
}

// Cores this process may run on (its affinity mask), not every core of the machine.
size_t UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // If the mask cannot be read, the fallback is the hardware's count, which may be 0; global()
    // raises that to 2.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<size_t>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}

void RegisterExitHook() {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(&MarkExiting); });
}

}  // namespace

bool Pool::exiting() {
    return gExiting.load();
}

Pool::Pool(PoolOptions options) : options_(std::move(options)), work_(boost::asio::make_work_guard(io_)) {
    RegisterExitHook();
    // The cap is settled first because the minimum is cut to it: a minimum of 5 with a cap of 0
    // gives one thread.
    if (options_.maxThreads == 0) options_.maxThreads = 1;
    if (options_.minThreads == 0) options_.minThreads = 1;
    if (options_.minThreads > options_.maxThreads) options_.minThreads = options_.maxThreads;
    // A pool made by a thread acting as a person would hand its workers the person's ids: refused.
    lumaris::platform::CheckThreadStart("dispatch pool");
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < options_.minThreads; ++i)
        addThread();
}

Pool::~Pool() {
    work_.reset();
    io_.stop();
    std::vector<std::thread> threads;
    {
        // The threads are moved out and joined without the lock, since a worker inside enter() may
        // need mutex_ to finish. closing_ keeps such a worker from adding a thread nobody would
        // join.
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        threads.swap(threads_);
    }
    for (auto& t : threads)
        t.join();
}

Pool& Pool::global() {
    static Pool* pool = [] {
        PoolOptions options;
        options.name = "dispatch";
        options.minThreads = std::max<size_t>(2, UsableCores());
        return new Pool(std::move(options));
    }();
    return *pool;
}

size_t Pool::threadCount() const {
    return threadCount_.load();
}

// Called with mutex_ held.
void Pool::addThread() {
    const size_t index = threads_.size();
    std::string threadName = options_.name + "-" + std::to_string(index);
    // Linux refuses a thread name longer than 15 bytes outright instead of cutting it.
    if (threadName.size() > 15) threadName.resize(15);
    threads_.push_back(lumaris::platform::StartThread("dispatch pool", [this, threadName] {
        pthread_setname_np(pthread_self(), threadName.c_str());
        io_.run();
    }));
    threadCount_.store(threads_.size());
}

void Pool::enter() {
    // The count includes the task now starting. With 2 workers, the first task gives 1 and returns
    // at once; the second gives 2, so a third thread is added to stay idle for the next task.
    const size_t busy = ++busy_;
    if (busy < threadCount_.load()) return;
    std::string notice;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked again under the lock, as another task may have ended or grown the pool
        // meanwhile.
        if (closing_ || busy_.load() < threads_.size()) return;
        if (threads_.size() < options_.maxThreads) {
            try {
                addThread();
            } catch (const std::system_error&) {
                // Refused (said on standard error) or not possible: the task waits for a free worker.
            }
            return;
        }
        if (capReported_) return;
        capReported_ = true;
        notice = "dispatch pool " + options_.name + " reached its cap of " + std::to_string(options_.maxThreads) +
                 " threads; further tasks wait for a free one";
    }
    // Called after the lock is released, so a slow callback does not hold up other workers that
    // need mutex_.
    if (options_.onCapReached) {
        options_.onCapReached(notice);
    } else {
        std::fprintf(stderr, "%s\n", notice.c_str());
    }
}

void Pool::leave() {
    --busy_;
}

Task Pool::wrap(Task task) {
    return [this, task = std::move(task)]() mutable {
        // Catches tasks that were queued before exit began; post() turns away the later ones.
        if (exiting()) return;
        enter();
        struct Leave {
            Pool* pool;
            ~Leave() { pool->leave(); }
        } leave{this};
        task();
    };
}

void Pool::post(Task task) {
    if (exiting()) return;
    boost::asio::post(io_, wrap(std::move(task)));
}

}  // namespace lumaris::platform::dispatch

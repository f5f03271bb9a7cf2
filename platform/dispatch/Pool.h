#pragma once
// A pool of named worker threads that run posted tasks.
//
// The pool starts with its minimum number of threads and adds one whenever a task starts while
// every other worker is busy, so tasks may block (on I/O, latches, other tasks) without starving
// the tasks queued behind them. It stops growing at its cap; reaching the cap is reported once
// through the notice callback. Threads are named "<name>-<n>" (cut to the 15 bytes Linux keeps).
//
// A task must not throw: an exception that leaves a task ends the process.
//
// A thread acting as another user (platform/homefiles ActAs) makes no pool (the constructor throws
// std::system_error) and grows none: platform/threads CheckThreadStart.
//
// From the moment the process begins to exit (the first pool registers an exit hook), no task
// body starts any more: queued and newly posted tasks are dropped, their callables destroyed
// unrun. The process-wide pool is never destroyed, so pending work never holds up exit.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Asio.h"

namespace lumaris::platform::dispatch {

using Task = std::function<void()>;

struct PoolOptions {
    std::string name = "dispatch";
    size_t minThreads = 2;
    size_t maxThreads = 256;
    // Called once, on the thread that starts the task, when the pool reaches maxThreads.
    // Empty: one line on standard error.
    std::function<void(const std::string&)> onCapReached;
};

class Pool {
public:
    explicit Pool(PoolOptions options);
    // Stops and joins the workers; tasks still queued are dropped. Every task must be able to end.
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // The process-wide pool (minimum: the cores the process may use, at least 2). Never destroyed.
    static Pool& global();

    // Queues the task; never waits for a running one.
    void post(Task task);

    boost::asio::io_context& context() { return io_; }
    // Wraps a task with the pool's bookkeeping (busy count, growth, exit check); for executors
    // (strands, timers) that hand work to this pool's context themselves.
    Task wrap(Task task);

    size_t threadCount() const;
    size_t busyCount() const { return busy_.load(); }
    const std::string& name() const { return options_.name; }

    // True once the process has begun to exit.
    static bool exiting();

private:
    void addThread();
    void enter();
    void leave();

    PoolOptions options_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    mutable std::mutex mutex_;
    std::vector<std::thread> threads_;
    std::atomic<size_t> threadCount_{0};
    std::atomic<size_t> busy_{0};
    bool capReported_ = false;
    bool closing_ = false;
};

}  // namespace lumaris::platform::dispatch

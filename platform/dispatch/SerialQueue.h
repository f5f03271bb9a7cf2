#pragma once
// A serial queue: tasks run one at a time, in the order queued, on threads of a pool.
// Queuing never waits. Destroying the queue cancels nothing: tasks already queued still run.
#include "platform/dispatch/Pool.h"

namespace lumaris::platform::dispatch {

class SerialQueue {
public:
    explicit SerialQueue(Pool& pool = Pool::global());

    void async(Task task);

private:
    Pool* pool_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
};

}  // namespace lumaris::platform::dispatch

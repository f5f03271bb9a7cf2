/*
 * Puts each task on a strand over the pool's context, wrapped so that it counts towards the pool's
 * growth.
 */
#include "platform/dispatch/SerialQueue.h"

namespace lumaris::platform::dispatch {

SerialQueue::SerialQueue(Pool& pool) : pool_(&pool), strand_(boost::asio::make_strand(pool.context())) {}

void SerialQueue::async(Task task) {
    if (Pool::exiting()) return;
    boost::asio::post(strand_, pool_->wrap(std::move(task)));
}

}  // namespace lumaris::platform::dispatch

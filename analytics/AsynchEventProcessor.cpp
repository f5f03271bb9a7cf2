/*
 * Runs one thread that takes events from a mutex-guarded queue and passes them to the manager.
 * Producers push an event and then signal; the worker sleeps on that signal when the queue is
 * empty. Stopping goes from kRunning through kStopping, set by stop(), to kEnded, set by the
 * worker as it leaves.
 */
#include "analytics/AsynchEventProcessor.h"

#include <unistd.h>

#include <cstdarg>

#include "analytics/AnalyticsLog.h"
#include "analytics/ETSManager.h"

namespace AnalyticsFramework {
namespace {
constexpr useconds_t kPollMicroseconds = 10000;
}

AsynchEventProcessor::AsynchEventProcessor(ETSManager* manager, oobe::Logger* logger)
    : manager_(manager), logger_(logger), event_(OOBEEvents::CreateEvnt()) {
    // The thread starts in the constructor body, when every member already has its initial value,
    // since run() uses them at once.
    OOBEUtils::ThreadHandleInit(&worker_, 0);
    if (event_ && !OOBEUtils::ThreadCreate(&worker_, &AsynchEventProcessor::MainThreadProc, this)) {
        OOBEUtils::ThreadHandleReset(&worker_);
    }
}

AsynchEventProcessor::~AsynchEventProcessor() {
    stop();
}

void AsynchEventProcessor::log(int32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogLine(logger_, level, "AsynchEventProcessor", format, args);
    va_end(args);
}

bool AsynchEventProcessor::addEvent(std::shared_ptr<AnalyticsData> data) {
    if (!data || state_.load() != kRunning) return false;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.push_back(std::move(data));
    }
    // Signalled after the push, so a worker that wakes finds the event in the queue.
    OOBEEvents::SetEvnt(event_);
    return true;
}

size_t AsynchEventProcessor::queueSize() const {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return queue_.size();
}

// The ids let the manager remove the same events from its pending map.
std::vector<std::string> AsynchEventProcessor::discardQueued() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    std::vector<std::string> ids;
    for (const auto& data : queue_)
        ids.push_back(data->id());
    queue_.clear();
    return ids;
}

void* AsynchEventProcessor::MainThreadProc(void* self) {
    static_cast<AsynchEventProcessor*>(self)->run();
    return nullptr;
}

void AsynchEventProcessor::run() {
    while (true) {
        std::shared_ptr<AnalyticsData> data;
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            // The queue is looked at before the state, so a stopping worker still handles
            // everything queued before it ends.
            if (!queue_.empty()) {
                data = queue_.front();
                queue_.pop_front();
            } else if (state_.load() == kStopping) {
                log(30, "Async thread is completed. Now exiting from function.");
                // Nothing of this object is touched after this store: stop() may free it.
                state_.store(kEnded);
                return;
            }
        }
        if (!data) {
            if (OOBEEvents::WaitforEvent(event_, OOBEEvents::kWaitForever) != OOBEEvents::kWaitSignalled)
                log(40, "failure in WaitforEvent");
            continue;
        }
        if (!data->isSendable()) {
            log(30, "Event with guid '%s' has been discarded. So it won't be sent", data->event().guid().c_str());
        } else {
            log(30, "Event with guid '%s' is being sent", data->event().guid().c_str());
            manager_->send({data.get()});
        }
        // Sent, failed and withdrawn events all leave the pending map here; a failed send is not
        // queued again. The local shared_ptr keeps the event alive until this is done.
        manager_->removePending(data->id());
    }
}

void AsynchEventProcessor::stop() {
    if (stopped_) return;
    stopped_ = true;
    log(30, "Waiting for the async thread to get the task completed");
    // The state changes before the signal; otherwise a woken worker could still see kRunning and
    // go back to waiting.
    state_.store(kStopping);
    if (event_) OOBEEvents::SetEvnt(event_);
    if (hasWorker()) {
        while (state_.load() != kEnded)
            ::usleep(kPollMicroseconds);
        OOBEUtils::ThreadJoin(&worker_);
    }
    log(20, "Cleaning up the event queue");
    if (event_) OOBEEvents::DestroyEvent(event_);
    event_ = nullptr;
    discardQueued();
}

}  // namespace AnalyticsFramework

#pragma once
// The analytics worker: a queue of events and one thread that hands them, one at a time, to the
// manager. States: 4 running, 3 stopping, 5 worker ended.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/AnalyticsEvent.h"
#include "foundation/Events.h"
#include "foundation/Threads.h"

namespace oobe {
class Logger;
}

namespace AnalyticsFramework {

class ETSManager;

class AsynchEventProcessor {
public:
    enum State : int32_t { kStopping = 3, kRunning = 4, kEnded = 5 };

    // Starts the worker; when no thread can be made, none runs and events stay queued.
    AsynchEventProcessor(ETSManager* manager, oobe::Logger* logger);
    // Stops the worker when stop() was not called.
    ~AsynchEventProcessor();
    AsynchEventProcessor(const AsynchEventProcessor&) = delete;
    AsynchEventProcessor& operator=(const AsynchEventProcessor&) = delete;

    bool hasWorker() const { return worker_.thread != 0; }
    int32_t state() const { return state_.load(); }
    // False for a null event or once stopping.
    bool addEvent(std::shared_ptr<AnalyticsData> data);
    size_t queueSize() const;
    // Empties the queue; the ids of the dropped events.
    std::vector<std::string> discardQueued();
    // Lets the worker finish the event in hand, waits until it has ended and clears the queue.
    void stop();

private:
    static void* MainThreadProc(void* self);
    void run();
    void log(int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    ETSManager* manager_;
    oobe::Logger* logger_;
    mutable std::mutex queueMutex_;
    std::deque<std::shared_ptr<AnalyticsData>> queue_;
    OOBE_Event_t* event_ = nullptr;
    OOBEThreadHandle worker_{};
    std::atomic<int32_t> state_{kRunning};
    bool stopped_ = false;
};

}  // namespace AnalyticsFramework

#pragma once
// The monitor's fallback: polls the monitor's state on a timer while it is offline, and stops
// polling once it sees online until start() is called again. Owned and used by the monitor only.
#include <atomic>

#include "vantrel/core/utils/TaskEngine.h"

namespace vantrel {

class NetworkMonitor;

class NetworkPoller {
public:
    // Starts polling at once.
    explicit NetworkPoller(NetworkMonitor& monitor);
    // Stops, waiting for a poll that is running.
    ~NetworkPoller();
    NetworkPoller(const NetworkPoller&) = delete;
    NetworkPoller& operator=(const NetworkPoller&) = delete;

    void start();
    void stop();
    void onPollTimeout();

private:
    std::atomic<bool> timerRunning_{false};
    NetworkMonitor* monitor_;
    Timer engine_;
};

}  // namespace vantrel

/*
 * Polls as a chain of one-shot tasks: a poll queries the monitor, stores the result there, and
 * arms the next poll when it read offline. The first poll of a start runs on the caller's thread,
 * the later ones from the timer. timerRunning_ marks an armed poll, so a second start() returns
 * early.
 */
#include "vantrel/core/network/NetworkPoller.h"

#include "vantrel/core/network/NetworkMonitor.h"
#include "vantrel/core/types/LogStream.h"

namespace vantrel {
namespace {
constexpr const char* kModule = "netpoll";
}

NetworkPoller::NetworkPoller(NetworkMonitor& monitor) : monitor_(&monitor) {
    start();
}

NetworkPoller::~NetworkPoller() {
    stop();
}

void NetworkPoller::start() {
    if (timerRunning_.load()) {
        VANTREL_LOG(trace, kModule, "Network poller timer is already running");
        return;
    }
    VANTREL_LOG(info, kModule, "Starting network poller");
    engine_.start();
    onPollTimeout();
}

void NetworkPoller::stop() {
    LogStream trace(std::move(LogStream(kModule, LogLevel::info, __func__, VANTREL_FILE, __LINE__)
                              << "Stopping network poller" << LogStream::safeLogBegin));
    // Stopped before the mark is cleared, since a poll still running could set it again.
    engine_.stop();
    timerRunning_.store(false);
}

void NetworkPoller::onPollTimeout() {
    const NetworkState state = monitor_->queryState();
    monitor_->updateNetworkState(state);
    VANTREL_LOG(trace, kModule, "network is " << state);
    if (state != NetworkState::offline) return;
    // Marked before scheduling, so a poll that starts at once cannot leave the mark set.
    timerRunning_.store(true);
    engine_.schedule(static_cast<int64_t>(monitor_->getPollInterval()), [this] {
        // Cleared first: a poll that reads online arms nothing, and a mark left set would make
        // later start() calls return early.
        timerRunning_.store(false);
        onPollTimeout();
    });
}

}  // namespace vantrel

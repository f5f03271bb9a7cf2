#pragma once
// Whether the machine can reach the network.
//
// The monitor made by create() follows the kernel's routes and interfaces (online: a default route
// through an up, running, non-loopback interface). When it cannot listen, start() falls back to a
// poller that reads the state every poll interval while offline and idles once it sees online;
// startPoller() resumes it. A state that cannot be read counts as online.
//
// The state-change callback runs on whichever thread reports the change (the caller of start or
// startPoller, or a dispatch thread), holding no lock; each change of the stored state is reported
// once. Install it before start(). Do not destroy the monitor from inside the callback.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vantrel/core/network/NetworkState.h"

namespace vantrel {

class NetworkPoller;

class NetworkMonitor {
public:
    using Callback = std::function<void(NetworkState)>;

    static std::unique_ptr<NetworkMonitor> create();
    virtual ~NetworkMonitor();
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;

    void setCallback(Callback callback);
    void start();
    void stop();
    // Resumes polling when the monitor fell back to its poller; otherwise nothing.
    void startPoller();
    // Returns the previous interval (milliseconds).
    uint64_t setPollInterval(uint64_t milliseconds);
    uint64_t getPollInterval() const;
    NetworkState state() const;
    // Stores the state; a change is logged and reported to the callback.
    void updateNetworkState(NetworkState state);

    // What the platform reports now.
    virtual NetworkState queryState() = 0;

    // Online when Reachable is set and ConnectionRequired is clear, or ConnectionOnTraffic or
    // ConnectionOnDemand is set without InterventionRequired.
    static NetworkState stateFromFlags(uint32_t flags);
    // The names of the set flags, joined by "|".
    static std::string flagNames(uint32_t flags);

protected:
    NetworkMonitor() = default;
    // True when platform notifications are set up.
    virtual bool startImpl() = 0;
    virtual void stopImpl() = 0;
    // Stops and destroys the poller; a derived destructor calls it first, so that no poll runs
    // into a half-destroyed monitor.
    void releasePoller();

private:
    std::atomic<bool> stopped_{true};
    std::atomic<NetworkState> state_{NetworkState::offline};
    Callback callback_;
    std::atomic<uint64_t> pollInterval_{30000};
    std::unique_ptr<NetworkPoller> poller_;
};

}  // namespace vantrel

/*
 * Tracks whether the machine is online and calls a callback when that changes. start() tries the
 * reachability watcher first, whose flags arrive in onReachabilityChange; if it cannot be started,
 * a NetworkPoller is created, which startPoller starts. New states pass through
 * updateNetworkState, which drops repeats. The callback is held without a lock, so it has to be
 * set before start().
 */
#include "vantrel/core/network/NetworkMonitor.h"

#include <mutex>

#include "platform/reachability/Reachability.h"
#include "vantrel/core/network/NetworkPoller.h"
#include "vantrel/core/types/Log.h"
#include "vantrel/core/utils/Exceptions.h"

namespace vantrel {
namespace reach = lumaris::platform::reachability;

namespace {

constexpr const char* kModule = "netmon";

// Table order is the order of the names in the log line.
constexpr std::pair<uint32_t, const char*> kFlagNames[] = {
    {reach::kTransientConnection, "kSCNetworkReachabilityFlagsTransientConnection"},
    {reach::kReachable, "kSCNetworkReachabilityFlagsReachable"},
    {reach::kConnectionRequired, "kSCNetworkReachabilityFlagsConnectionRequired"},
    {reach::kConnectionOnTraffic, "kSCNetworkReachabilityFlagsConnectionOnTraffic"},
    {reach::kInterventionRequired, "kSCNetworkReachabilityFlagsInterventionRequired"},
    {reach::kConnectionOnDemand, "kSCNetworkReachabilityFlagsConnectionOnDemand"},
    {reach::kIsLocalAddress, "kSCNetworkReachabilityFlagsIsLocalAddress"},
    {reach::kIsDirect, "kSCNetworkReachabilityFlagsIsDirect"},
};

// Follows the kernel's routing state through the reachability layer's netlink watcher.
class RouteNetworkMonitor : public NetworkMonitor {
public:
    ~RouteNetworkMonitor() override {
        // The poller holds a reference to this monitor, so it goes first. Both steps belong here
        // and not in the base destructor, where stopImpl of this class could no longer be reached.
        releasePoller();
        stopImpl();
    }

    NetworkState queryState() override {
        std::lock_guard lock(watcherMutex_);
        if (watcher_) return stateFromFlags(watcher_->flags());
        auto flags = reach::ReadFlags();
        // If the flags cannot be read, the network counts as online, so a failed read does not
        // report an outage.
        return flags ? stateFromFlags(*flags) : NetworkState::online;
    }

protected:
    bool startImpl() override {
        std::error_code error;
        auto watcher = reach::Watcher::Start([this](uint32_t flags) { onReachabilityChange(flags); }, error);
        if (!watcher) {
            VANTREL_LOG(error, kModule, "Failed to start network monitor: " << error.message());
            return false;
        }
        std::lock_guard lock(watcherMutex_);
        watcher_ = std::move(watcher);
        return true;
    }

    void stopImpl() override {
        // Moved out under the lock but destroyed after it is released: a callback still running
        // may need watcherMutex_ through queryState, and waiting for it with the lock held would
        // deadlock.
        std::unique_ptr<reach::Watcher> watcher;
        {
            std::lock_guard lock(watcherMutex_);
            watcher = std::move(watcher_);
        }
        watcher.reset();
    }

private:
    void onReachabilityChange(uint32_t flags) {
        VANTREL_LOG(debug, kModule, "flags=" << flagNames(flags));
        utils::exceptionSafeWrapper([this, flags] { updateNetworkState(stateFromFlags(flags)); });
    }

    std::mutex watcherMutex_;
    std::unique_ptr<reach::Watcher> watcher_;
};

}  // namespace

const char* toString(NetworkState state) {
    switch (state) {
        case NetworkState::offline:
            return "offline";
        case NetworkState::online:
            return "online";
    }
    return "(unknown)";
}

std::ostream& operator<<(std::ostream& out, NetworkState state) {
    return out << toString(state);
}

std::unique_ptr<NetworkMonitor> NetworkMonitor::create() {
    return std::make_unique<RouteNetworkMonitor>();
}

NetworkMonitor::~NetworkMonitor() = default;

void NetworkMonitor::setCallback(Callback callback) {
    callback_ = std::move(callback);
}

void NetworkMonitor::start() {
    // The exchange lets one caller through; a second start while running returns here.
    if (!stopped_.exchange(false)) return;
    VANTREL_LOG(info, kModule, "Starting network monitor");
    const bool listening = startImpl();
    // After a failed start the monitor counts as stopped, so start() can be tried again and stop()
    // does nothing.
    stopped_.store(!listening);
    // Sets the first state without waiting for a change, so the callback can run inside start().
    updateNetworkState(queryState());
    if (!listening) {
        // Keeps an earlier poller alive until the new one is in place.
        auto previous = std::move(poller_);
        poller_ = std::make_unique<NetworkPoller>(*this);
    }
}

void NetworkMonitor::stop() {
    if (stopped_.exchange(true)) return;
    VANTREL_LOG(info, kModule, "Stopping network monitor");
    stopImpl();
}

void NetworkMonitor::releasePoller() {
    poller_.reset();
}

void NetworkMonitor::startPoller() {
    if (poller_) poller_->start();
}

// Returns the interval that was set before.
uint64_t NetworkMonitor::setPollInterval(uint64_t milliseconds) {
    return pollInterval_.exchange(milliseconds);
}

uint64_t NetworkMonitor::getPollInterval() const {
    return pollInterval_.load();
}

NetworkState NetworkMonitor::state() const {
    return state_.load();
}

void NetworkMonitor::updateNetworkState(NetworkState state) {
    // Swapping and comparing in one step means that two threads bringing the same new state cause
    // one callback.
    if (state_.exchange(state) == state) return;
    VANTREL_LOG(info, kModule, "network is " << state);
    if (callback_) callback_(state);
}

// Reachable alone is online. With a connection required it is online only if that comes up by
// itself: reachable, required and on demand gives online, but adding intervention required gives
// offline.
NetworkState NetworkMonitor::stateFromFlags(uint32_t flags) {
    const bool reachable = flags & reach::kReachable;
    const bool required = flags & reach::kConnectionRequired;
    const bool automatic = flags & (reach::kConnectionOnTraffic | reach::kConnectionOnDemand);
    const bool intervention = flags & reach::kInterventionRequired;
    return reachable && (!required || (automatic && !intervention)) ? NetworkState::online : NetworkState::offline;
}

// Joins the names of the set bits with "|"; bits without a name are left out and 0 gives an empty
// string.
std::string NetworkMonitor::flagNames(uint32_t flags) {
    std::string names;
    for (const auto& [bit, name] : kFlagNames) {
        if (!(flags & bit)) continue;
        if (!names.empty()) names += "|";
        names += name;
    }
    return names;
}

}  // namespace vantrel

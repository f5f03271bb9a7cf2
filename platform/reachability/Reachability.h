#pragma once
// Reachability of the network, in the flag word the telemetry SDK reads.
//
// The layer derives these flags from the kernel's routes and interfaces: Reachable when a default
// route (IPv4 or IPv6) goes through an interface that is up, running and not loopback, with
// IsDirect when that route has no gateway; ConnectionRequired alone when default routes exist but
// none of them is usable; no flag without a default route.
//
// Watcher follows changes through a NETLINK_ROUTE socket (link, address and route groups, IPv4
// and IPv6) on a dispatch pool. Only datagrams sent by the kernel are read, and every message
// and attribute is checked against the bytes received.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace lumaris::platform::dispatch {
class Pool;
}

namespace lumaris::platform::reachability {

enum Flag : uint32_t {
    kTransientConnection = 0x1,
    kReachable = 0x2,
    kConnectionRequired = 0x4,
    kConnectionOnTraffic = 0x8,
    kInterventionRequired = 0x10,
    kConnectionOnDemand = 0x20,
    kIsLocalAddress = 0x10000,
    kIsDirect = 0x20000,
};

// One default route with what is known of its interface.
struct RouteEntry {
    std::optional<uint32_t> interfaceFlags;  // IFF_* flags; nothing when the interface is unknown
    bool viaGateway = false;
};

uint32_t DeriveFlags(const std::vector<RouteEntry>& defaultRoutes);

// The flags now, from the /proc route tables and interface ioctls; nothing when the tables
// cannot be read.
std::optional<uint32_t> ReadFlags();

class Watcher {
public:
    using Callback = std::function<void(uint32_t flags)>;

    // Opens and subscribes the socket and reads the current state. The callback runs on a pool
    // thread whenever the derived flags change, one call at a time. Nothing (and error set) when
    // the socket cannot be opened or read.
    static std::unique_ptr<Watcher> Start(Callback callback, std::error_code& error);
    static std::unique_ptr<Watcher> Start(Callback callback, std::error_code& error, dispatch::Pool& pool);

    // Stops and waits for a callback that is running (unless called from that callback).
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // The flags from the latest state read.
    uint32_t flags() const;

    struct Core;

private:
    explicit Watcher(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
};

// Test hooks: replace how the netlink socket is opened (return a descriptor, or -1 with errno
// set) and how ReadFlags reads. Empty functions restore the real ones.
struct TestHooks {
    std::function<int()> openSocket;
    std::function<std::optional<uint32_t>()> readFlags;
};
void SetTestHooks(TestHooks hooks);

}  // namespace lumaris::platform::reachability

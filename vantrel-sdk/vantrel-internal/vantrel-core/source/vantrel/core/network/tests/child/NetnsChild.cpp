// Runs inside a fresh network namespace (as root): the monitor starts offline, goes online when a
// veth pair gets an address and a default route, and offline again when the route is deleted.
// Exits as testing/support/NetworkNamespace.h says.
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "testing/support/NetworkNamespace.h"
#include "testing/vantrel/CaptureLogger.h"
#include "vantrel/core/network/NetworkMonitor.h"
#include "vantrel/core/sysinfo/SystemInfo.h"

int main() {
    using vantrel::NetworkState;
    lumaris::testing::NamespaceChecks checks;
    auto check = [&](bool ok, const std::string& what) { checks.Check(ok, what); };
    auto ip = &lumaris::testing::NamespaceChecks::Ip;
    lumaris::testing::ScopedCaptureLogger logger(vantrel::LogLevel::debug);
    // Guards reported, which the callback may fill on a dispatch thread while this thread waits.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<NetworkState> reported;

    auto monitor = vantrel::NetworkMonitor::create();
    monitor->setCallback([&](NetworkState state) {
        std::lock_guard lock(mutex);
        reported.push_back(state);
        changed.notify_all();
    });
    monitor->start();
    // The fallback logs this line during start(), so its absence shows that the platform
    // notifications were set up.
    check(!logger->has("Starting network poller"), "listens through netlink");
    check(monitor->state() == NetworkState::offline, "starts offline");
    std::string mac;
    check(!vantrel::sysinfo::getPrimaryMACAddress(mac) && mac.empty(), "no address without a default route");

    // Failing to make the pair means the environment is unsuitable, so the exit code differs from
    // that of a failed check.
    if (!ip({"link", "add", "vtn0", "type", "veth", "peer", "name", "vtn1"})) {
        std::cerr << "cannot make a veth pair here\n";
        return lumaris::testing::kChildCannotRun;
    }
    // A fixed, locally administered address gives the later lookup a known value to match.
    check(ip({"link", "set", "vtn0", "address", "02:00:5e:10:00:01"}), "ip link set address");
    // Both ends must be up: a veth end has no carrier while its peer is down, and the monitor
    // wants a running interface.
    check(ip({"link", "set", "vtn1", "up"}), "ip link set vtn1 up");
    check(ip({"link", "set", "vtn0", "up"}), "ip link set vtn0 up");
    check(ip({"addr", "add", "10.203.0.1/24", "dev", "vtn0"}), "ip addr add");
    check(ip({"route", "add", "default", "via", "10.203.0.2", "dev", "vtn0"}), "ip route add default");

    // A bound on the wait, so that a missed event fails instead of hanging.
    const auto bound = std::chrono::seconds(60);
    {
        std::unique_lock lock(mutex);
        // The predicate looks at the list, so a change reported before the wait began is not
        // missed.
        check(changed.wait_for(lock, bound, [&] { return !reported.empty(); }), "a change is reported");
    }
    check(logger->has("network is online"), "logs network is online");
    check(!logger->messagesStartingWith("flags=kSCNetworkReachabilityFlagsReachable").empty(),
          "the flags line names Reachable");
    check(vantrel::sysinfo::getPrimaryMACAddress(mac) && mac == "02:00:5e:10:00:01",
          "the default route's interface address, got " + mac);

    // The interface stays up with its address, so the offline report can come from the missing
    // route alone.
    check(ip({"route", "del", "default"}), "ip route del default");
    {
        std::unique_lock lock(mutex);
        check(changed.wait_for(lock, bound, [&] { return reported.size() >= 2; }), "a second change is reported");
        // The wait accepts two or more entries; the exact comparison also catches a repeated or
        // extra report.
        check(reported == std::vector<NetworkState>{NetworkState::online, NetworkState::offline},
              "online once, then offline");
    }
    check(logger->has("network is offline"), "logs network is offline");
    monitor->stop();
    monitor.reset();
    return checks.ExitCode();
}

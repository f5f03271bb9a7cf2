#pragma once
// Parsing of NETLINK_ROUTE messages (internal to the reachability layer; tests use it).
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace lumaris::platform::reachability::netlink {

struct DefaultRouteIndex {
    uint32_t interfaceIndex = 0;
    bool viaGateway = false;
};

struct Tables {
    std::map<uint32_t, uint32_t> linkFlags;  // interface index -> IFF_* flags
    std::vector<DefaultRouteIndex> defaultRoutes;
};

enum class BatchEnd { More, Done, Error };

// Adds the links and default routes of one datagram to the tables. Messages that do not fit the
// bytes, or whose attributes do not, are skipped. Done at NLMSG_DONE, Error at an error message.
BatchEnd ParseBatch(const void* data, size_t length, Tables& tables);

// Whether a datagram's sender is the kernel.
bool FromKernel(const sockaddr_nl& sender, socklen_t senderLength);

}  // namespace lumaris::platform::reachability::netlink

/*
 * Checks the flag rules, the netlink parser and the start of a watch. The parser tests assemble
 * raw datagrams piece by piece, sound or deliberately damaged, and compare the resulting tables
 * and batch end. The last test works against the running system's own network state, so it
 * compares two readings with each other instead of with fixed values.
 */
#include "platform/reachability/Reachability.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <vector>

#include "platform/reachability/Netlink.h"

namespace lumaris::platform::reachability {
namespace {

constexpr uint32_t kUpRunning = IFF_UP | IFF_RUNNING;

TEST(ReachabilityFlags, DerivedFromDefaultRoutesTable) {
    // Each row gives a route list and the whole word expected, so a stray extra bit fails too. The
    // last row shows that an unusable route beside a usable one leaves no kConnectionRequired.
    const struct {
        std::vector<RouteEntry> routes;
        uint32_t flags;
    } cases[] = {
        {{}, 0},
        {{{kUpRunning, true}}, kReachable},
        {{{kUpRunning, false}}, kReachable | kIsDirect},
        {{{IFF_UP, true}}, kConnectionRequired},                      // no carrier
        {{{kUpRunning | IFF_LOOPBACK, false}}, kConnectionRequired},  // loopback
        {{{std::nullopt, true}}, kConnectionRequired},                // unknown interface
        {{{IFF_UP, true}, {kUpRunning, true}}, kReachable},           // one usable is enough
    };
    for (const auto& c : cases) EXPECT_EQ(DeriveFlags(c.routes), c.flags) << c.routes.size();
}

// Builds netlink datagrams.
struct Datagram {
    std::vector<unsigned char> bytes;

    // Returns an offset, not a pointer, because later appends may move the vector's storage. The
    // length stays 0 until finish() is given this offset.
    size_t begin(uint16_t type) {
        size_t at = bytes.size();
        nlmsghdr header{};
        header.nlmsg_type = type;
        append(&header, sizeof header);
        return at;
    }
    // nlmsg_len is the first header field, so it is written at the message's start. It counts the
    // bytes before padding; the resize then adds zeros up to the 4-byte boundary where the next
    // message begins.
    void finish(size_t at) {
        uint32_t length = static_cast<uint32_t>(bytes.size() - at);
        std::memcpy(bytes.data() + at, &length, sizeof length);
        bytes.resize(at + NLMSG_ALIGN(length));
    }
    void append(const void* data, size_t n) {
        auto* p = static_cast<const unsigned char*>(data);
        bytes.insert(bytes.end(), p, p + n);
    }
    // A non-zero declared replaces the true length in the header while the data stays as it is:
    // 200 claims far more than the 4 + 4 = 8 bytes present.
    void attribute(uint16_t type, const void* data, uint16_t n, uint16_t declared = 0) {
        rtattr attr{static_cast<unsigned short>(declared ? declared : RTA_LENGTH(n)), type};
        append(&attr, sizeof attr);
        append(data, n);
        bytes.resize(bytes.size() + (RTA_ALIGN(n) - n));
    }
    void link(int index, uint32_t flags) {
        size_t at = begin(RTM_NEWLINK);
        ifinfomsg info{};
        info.ifi_index = index;
        info.ifi_flags = flags;
        append(&info, sizeof info);
        finish(at);
    }
    // rtm_dst_len stays 0 and no RTA_DST is added, which is what makes this a default route.
    void defaultRoute(uint32_t outInterface, bool gateway, uint16_t oifDeclared = 0) {
        size_t at = begin(RTM_NEWROUTE);
        rtmsg route{};
        route.rtm_family = AF_INET;
        route.rtm_table = RT_TABLE_MAIN;
        route.rtm_type = RTN_UNICAST;
        append(&route, sizeof route);
        if (gateway) {
            uint32_t address = 0x0100000a;
            attribute(RTA_GATEWAY, &address, 4);
        }
        attribute(RTA_OIF, &outInterface, 4, oifDeclared);
        finish(at);
    }
};

TEST(Netlink, ParsesLinksAndDefaultRoutes) {
    Datagram d;
    d.link(2, kUpRunning);
    d.defaultRoute(2, true);
    d.defaultRoute(3, false);
    // A bare header is enough to end the batch.
    d.finish(d.begin(NLMSG_DONE));
    netlink::Tables tables;
    EXPECT_EQ(netlink::ParseBatch(d.bytes.data(), d.bytes.size(), tables), netlink::BatchEnd::Done);
    EXPECT_EQ(tables.linkFlags.at(2), kUpRunning);
    ASSERT_EQ(tables.defaultRoutes.size(), 2u);
    EXPECT_EQ(tables.defaultRoutes[0].interfaceIndex, 2u);
    EXPECT_TRUE(tables.defaultRoutes[0].viaGateway);
    EXPECT_FALSE(tables.defaultRoutes[1].viaGateway);
}

TEST(Netlink, DamagedMessagesAreSkippedWithinTheirBytes) {
    const struct {
        const char* name;
        std::function<void(Datagram&)> build;
        size_t cut;  // bytes dropped from the end
        netlink::BatchEnd end;
        size_t routes;
    } cases[] = {
        {"cut header", [](Datagram& d) { d.link(2, kUpRunning); }, sizeof(ifinfomsg) + 4, netlink::BatchEnd::More, 0},
        {"length past the end", [](Datagram& d) { d.defaultRoute(2, true); }, 4, netlink::BatchEnd::Error, 0},
        {"attribute past the message", [](Datagram& d) { d.defaultRoute(2, false, 200); }, 0, netlink::BatchEnd::More,
         0},
        {"short body", [](Datagram& d) { d.finish(d.begin(RTM_NEWROUTE)); }, 0, netlink::BatchEnd::More, 0},
        {"fewer bytes than a header", [](Datagram& d) { d.append("abc", 3); }, 0, netlink::BatchEnd::More, 0},
        {"error message", [](Datagram& d) { d.finish(d.begin(NLMSG_ERROR)); }, 0, netlink::BatchEnd::Error, 0},
    };
    for (const auto& c : cases) {
        Datagram d;
        c.build(d);
        // Without this, a cut larger than the datagram would put the end iterator before the
        // beginning.
        ASSERT_GE(d.bytes.size(), c.cut) << c.name;
        // For the cut header, a link message of 16 + 16 = 32 bytes loses 16 + 4 = 20, and the 12
        // left are fewer than one header.
        std::vector<unsigned char> bytes(d.bytes.begin(), d.bytes.end() - static_cast<long>(c.cut));
        netlink::Tables tables;
        EXPECT_EQ(netlink::ParseBatch(bytes.data(), bytes.size(), tables), c.end) << c.name;
        EXPECT_EQ(tables.defaultRoutes.size(), c.routes) << c.name;
    }
}

TEST(Netlink, OnlyTheKernelIsASender) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    sockaddr_nl process = kernel;
    // The kernel's own address has nl_pid 0; a non-zero one belongs to a user process.
    process.nl_pid = 4242;
    EXPECT_TRUE(netlink::FromKernel(kernel, sizeof kernel));
    EXPECT_FALSE(netlink::FromKernel(process, sizeof process));
    EXPECT_FALSE(netlink::FromKernel(kernel, sizeof kernel - 1));
}

TEST(Watcher, ReportsTheSocketFailureAndReadsTheCurrentStateOtherwise) {
    SetTestHooks({[] {
                      errno = EACCES;
                      return -1;
                  },
                  {}});
    std::error_code error;
    EXPECT_EQ(Watcher::Start([](uint32_t) {}, error), nullptr);
    EXPECT_EQ(error.value(), EACCES);
    // Empty hooks bring back the real socket and the real ReadFlags; without this the second Start
    // would fail like the first.
    SetTestHooks({});

    auto watcher = Watcher::Start([](uint32_t) {}, error);
    ASSERT_NE(watcher, nullptr) << error.message();
    auto fromProc = ReadFlags();
    ASSERT_TRUE(fromProc.has_value());
    // Both sources agree on whether the network is reachable.
    EXPECT_EQ(watcher->flags() & kReachable, *fromProc & kReachable);
}

}  // namespace
}  // namespace lumaris::platform::reachability

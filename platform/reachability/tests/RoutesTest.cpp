/*
 * Feeds the route parsers literal table rows and temporary files, and queries the loopback
 * interface of the machine running the tests. Rows that must be skipped are tried as well as ones
 * that must be kept, so a parser that accepts too much fails as surely as one that accepts too
 * little.
 */
#include "platform/reachability/Routes.h"

#include <gtest/gtest.h>

#include "testing/support/TempDir.h"

namespace lumaris::platform::reachability {
namespace {

// ParseIpv4Routes drops its first line unread, so without this header the row under test would
// vanish.
const char kIpv4Header[] = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

struct Ipv4Case {
    const char* line;
    bool isDefault;
    bool viaGateway;
};

TEST(DefaultRoutes, Ipv4TableRowsTable) {
    // Flags are hexadecimal: 0003 is RTF_UP with RTF_GATEWAY, 0001 is up without a gateway, 0201
    // is up but has RTF_REJECT.
    const Ipv4Case cases[] = {
        {"eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0", true, true},
        {"wg0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0", true, false},
        {"eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0", false, false},  // a subnet
        {"eth0\t00000000\t0100A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0", false, false},  // not up
        {"eth0\t00000000\t00000000\t0201\t0\t0\t0\t00000000\t0\t0\t0", false, false},    // reject
        {"eth0\t00000000\t0100A8C0\tzz\t0\t0\t100\t00000000\t0\t0\t0", false, false},    // damaged flags
        {"eth0\t00000000", false, false},                                                 // cut short
    };
    for (const auto& c : cases) {
        auto routes = ParseIpv4Routes(std::string(kIpv4Header) + c.line + "\n");
        ASSERT_EQ(routes.size(), c.isDefault ? 1u : 0u) << c.line;
        if (c.isDefault) {
            EXPECT_EQ(routes[0].interface, c.line[0] == 'w' ? "wg0" : "eth0");
            EXPECT_EQ(routes[0].viaGateway, c.viaGateway) << c.line;
        }
    }
}

TEST(DefaultRoutes, Ipv6TableSkipsLoopbackRejectAndSubnets) {
    const std::string zero(32, '0');
    // Row by row: flags 00000003 mean up through a gateway, so it is kept; 00200200 has RTF_REJECT
    // and lacks RTF_UP; the last has a non-zero destination.
    const std::string text =
        zero + " 00 " + zero + " 00 fe800000000000000000000000000001 00000400 00000001 00000000 00000003   eth1\n" +
        zero + " 00 " + zero + " 00 " + zero + " ffffffff 00000001 00000000 00200200       lo\n" +
        "fe800000000000000000000000000000 40 " + zero + " 00 " + zero + " 00000100 00000001 00000000 00000001 eth1\n";
    auto routes = ParseIpv6Routes(text);
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].interface, "eth1");
    EXPECT_TRUE(routes[0].viaGateway);
}

TEST(DefaultRoutes, ReadsBothTablesAndNothingWithoutEither) {
    testing::TempDir dir;
    EXPECT_FALSE(ReadDefaultRoutes(dir.Path()).has_value());
    testing::WriteFile(dir / "route",
                       std::string(kIpv4Header) + "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n");
    // ipv6_route is still missing here; the IPv4 table alone is enough for a result.
    auto routes = ReadDefaultRoutes(dir.Path());
    ASSERT_TRUE(routes.has_value());
    ASSERT_EQ(routes->size(), 1u);
    EXPECT_EQ((*routes)[0].interface, "eth0");
}

TEST(Interfaces, LoopbackFlagsAndNoHardwareAddress) {
    auto flags = InterfaceFlags("lo");
    ASSERT_TRUE(flags.has_value());
    EXPECT_NE(*flags & 0x8u, 0u);  // IFF_LOOPBACK
    EXPECT_FALSE(InterfaceHardwareAddress("lo").has_value());
    EXPECT_FALSE(InterfaceFlags("no-such-if0").has_value());
    // 40 characters exceed IFNAMSIZ, so this name is refused before the kernel is asked.
    EXPECT_FALSE(InterfaceFlags(std::string(40, 'x')).has_value());
}

}  // namespace
}  // namespace lumaris::platform::reachability

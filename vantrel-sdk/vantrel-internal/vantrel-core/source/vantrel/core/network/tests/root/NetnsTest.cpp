// The monitor in a fresh network namespace. Needs root and iproute2; skips where namespaces or
// veth pairs cannot be made.
#include <gtest/gtest.h>

#include "testing/support/NetworkNamespace.h"

namespace {

TEST(NetworkMonitorNamespace, VethPairWithADefaultRouteGoesOnlineAndDeletingTheRouteOffline) {
    const auto run = lumaris::testing::RunInNewNetworkNamespace(NETMON_NETNS_CHILD);
    if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
    EXPECT_EQ(run.failure, "");
}

}  // namespace

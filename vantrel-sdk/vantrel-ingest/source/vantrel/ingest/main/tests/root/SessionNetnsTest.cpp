// The session's states in a fresh network namespace: events stay stored without a default route
// and are posted once one appears. Needs root and iproute2; skips where namespaces or veth pairs
// cannot be made.
#include <gtest/gtest.h>

#include "testing/support/NetworkNamespace.h"

namespace {

TEST(SessionNamespace, EventsWaitForADefaultRouteThenGoOut) {
    const auto run = lumaris::testing::RunInNewNetworkNamespace(SESSION_NETNS_CHILD);
    if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
    EXPECT_EQ(run.failure, "");
}

}  // namespace

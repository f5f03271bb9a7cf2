// The session's states in a fresh network namespace: events stay stored without a default route
// and are posted once one appears. Needs root and iproute2; skips where namespaces or veth pairs
// cannot be made.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(SessionNamespace, EventsWaitForADefaultRouteThenGoOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0 && ::access("/usr/bin/ip", X_OK) != 0)
        GTEST_SKIP() << "needs the ip command of iproute2";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
        ::execl(SESSION_NETNS_CHILD, SESSION_NETNS_CHILD, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by a signal";
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "network namespaces or veth pairs cannot be made here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's standard error above";
}

}  // namespace

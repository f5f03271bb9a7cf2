/*
 * Checks thread naming against what the kernel itself reports under /proc, so a wrong cut cannot
 * hide behind the code's own reader. The tests that depend on a thread's state run their checks in
 * a fresh thread, and the cutting rule is tested as a plain function.
 */
#include "platform/threads/ThreadName.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

using lumaris::platform::CurrentThreadName;
using lumaris::platform::KernelThreadName;
using lumaris::platform::KernelThreadNameOf;
using lumaris::platform::SetCurrentThreadName;

namespace {

// The name the kernel shows for the calling thread.
std::string CommOfThisThread() {
    std::ifstream in("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

TEST(ThreadName, KernelGetsFifteenBytesAndTheThreadKeepsTheFullName) {
    // The renaming happens in a thread of its own, so the test runner's thread keeps its name.
    std::thread([] {
        const std::string full = "com.orvex.zol-RecurringSync-0x7f00deadbeef";
        EXPECT_TRUE(SetCurrentThreadName(full));
        EXPECT_EQ(CommOfThisThread(), "com.orvex.zol-R");
        EXPECT_EQ(KernelThreadName(), "com.orvex.zol-R");
        EXPECT_EQ(CurrentThreadName(), full);
    }).join();
}

TEST(ThreadName, NewThreadReportsTheKernelName) {
    // Read before the new thread starts, since Linux hands the creator's name down.
    std::string parentComm = CommOfThisThread();
    std::thread([&] { EXPECT_EQ(CurrentThreadName(), parentComm); }).join();
}

TEST(ThreadName, CutNeverSplitsACharacter) {
    struct Case {
        std::string name;
        std::string kernel;
    };
    // In the fourth case byte 15 continues the "é", so the cut falls to 14. In the fifth the "é"
    // fills bytes 13 and 14 and stays.
    const Case cases[] = {
        {"short", "short"},
        {"exactly15bytes!", "exactly15bytes!"},
        {"sixteen-bytes-xy", "sixteen-bytes-x"},
        {"fourteen-bytes\xc3\xa9z", "fourteen-bytes"},  // the two-byte "é" would straddle the limit
        {"thirteen-byte\xc3\xa9z", "thirteen-byte\xc3\xa9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KernelThreadNameOf(c.name), c.kernel) << c.name;
}

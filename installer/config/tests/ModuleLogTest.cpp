// The module log function is replaced (a test's capture begins and ends) while other threads log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "installer/config/ModuleLog.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "testing/support/Wait.h"

namespace {

TEST(ModuleLog, CaptureBeginsAndEndsWhileOtherThreadsLog) {
    const ModuleLogFunction original = g_moduleLogFunction.load();
    std::atomic<bool> done{false};
    std::atomic<int> lines{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
        // The counter and the stop flag are shared by reference, but w is copied because the loop
        // goes on changing it.
        writers.emplace_back([&, w] {
            while (!done.load()) {
                YVM_LOG(30, "ModuleLogTest", "writer %d", w);
                lines.fetch_add(1);
            }
        });
    }
    bool captured = false;
    const auto deadline = std::chrono::steady_clock::now() + lumaris::testing::kWaitBound;
    // Runs at least 100 rounds, then continues until the writers have logged 1000 lines or the
    // time bound passes, so threads that start late still overlap with captures.
    for (int round = 0; round < 100 || (lines.load() < 1000 && std::chrono::steady_clock::now() < deadline);
         ++round) {
        ModuleLogCapture capture;
        YVM_LOG(30, "ModuleLogTest", "round %d", round);
        captured = captured || capture.Has(30, "round " + std::to_string(round));
    }
    done = true;
    // This must not return: destroying threads that have not been joined would end the whole
    // program.
    if (lines.load() < 1000) ADD_FAILURE() << "gave up waiting for the other threads to log 1000 lines";
    for (std::thread& t : writers)
        t.join();
    EXPECT_TRUE(captured);
    // Each capture restores what it found, so after all rounds the first function is back.
    EXPECT_EQ(g_moduleLogFunction.load(), original);
}

}  // namespace

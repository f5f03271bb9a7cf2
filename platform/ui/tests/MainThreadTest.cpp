#include "platform/ui/MainThread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/support/Wait.h"

namespace ui = lumaris::platform::ui;

TEST(MainThread, PerformAndWaitRunsAtOnceOnTheMainThread) {
    ui::BindMainThread();
    ASSERT_TRUE(ui::IsMainThread());
    bool ran = false;
    EXPECT_TRUE(ui::PerformAndWait([&] { ran = true; }));
    EXPECT_TRUE(ran);
}

TEST(MainThread, OtherThreadsPostInOrderAndWaitForTheMainThread) {
    ui::BindMainThread();
    std::vector<int> order;
    std::thread::id ranOn;
    bool waited = false;
    std::thread worker([&] {
        for (int i = 0; i < 50; ++i)
            ui::Post([&order, i] { order.push_back(i); });
        waited = ui::PerformAndWait([&] { ranOn = std::this_thread::get_id(); });
        // Everything posted before the wait has run by now.
        waited = waited && order.size() == 50;
        ui::Post([] { ui::QuitMainLoop(); });
    });
    ui::RunMainLoop();
    worker.join();
    EXPECT_TRUE(waited);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[i], i);
}

TEST(MainThread, NothingBlocksOnceTheLoopHasEnded) {
    ui::BindMainThread();
    std::atomic<bool> queuedRan{false};
    std::atomic<bool> queuedResult{true};
    std::atomic<bool> started{false};
    std::thread worker;
    // Once the loop runs, a waiter is started whose task is queued behind the quit (or, when the
    // worker is slow, posted after the end).
    struct Start {
        std::atomic<bool>* started;
        std::atomic<bool>* queuedRan;
        std::atomic<bool>* queuedResult;
        std::thread* worker;
    } start{&started, &queuedRan, &queuedResult, &worker};
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* s = static_cast<Start*>(data);
            ui::Post([] { ui::QuitMainLoop(); });
            *s->worker = std::thread([s] {
                *s->started = true;
                *s->queuedResult = ui::PerformAndWait([s] { *s->queuedRan = true; });
            });
            // In a main-loop callback, where a throw cannot pass: a hang is recorded.
            if (!lumaris::testing::WaitUntilQuietly([s] { return s->started->load(); }))
                ADD_FAILURE() << "gave up waiting for the worker thread to start";
            return G_SOURCE_REMOVE;
        },
        &start);
    ui::RunMainLoop();
    worker.join();  // released by the loop's end (or run before it)
    EXPECT_EQ(queuedResult.load(), queuedRan.load());
    ASSERT_TRUE(ui::MainLoopEnded());

    bool ran = false;
    std::thread late([&] { EXPECT_FALSE(ui::PerformAndWait([&] { ran = true; })); });
    late.join();
    EXPECT_FALSE(ui::PerformAndWait([&] { ran = true; }));
    ui::Post([&] { ran = true; });
    EXPECT_FALSE(ran);
}

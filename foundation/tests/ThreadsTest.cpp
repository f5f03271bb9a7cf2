#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/Threads.h"

namespace {

int CountThreads() {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

void* StoreFortyTwo(void* arg) {
    static_cast<std::atomic<int>*>(arg)->store(42);
    return nullptr;
}

void* WaitForRelease(void* arg) {
    auto* release = static_cast<std::atomic<bool>*>(arg);
    while (!release->load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return nullptr;
}

struct CancelProbe {
    std::atomic<bool> started{false};
    std::atomic<bool> unwound{false};
};

struct UnwindFlag {
    std::atomic<bool>* flag;
    ~UnwindFlag() { flag->store(true); }
};

void* LoopUntilCancelled(void* arg) {
    auto* probe = static_cast<CancelProbe*>(arg);
    UnwindFlag guard{&probe->unwound};
    probe->started.store(true);
    for (;;) {
        pthread_testcancel();
        usleep(1000);
    }
    return nullptr;
}

TEST(ThreadsTest, CreateRunsCallbackAndJoinClearsHandle) {
    OOBEThreadHandle handle;
    OOBEUtils::ThreadHandleInit(&handle, 0);
    EXPECT_EQ(OOBEUtils::ThreadIsRunning(&handle), pthread_t{});

    std::atomic<int> value{0};
    pthread_t id{};
    ASSERT_TRUE(OOBEUtils::ThreadCreate(&handle, StoreFortyTwo, &value, &id));
    EXPECT_NE(OOBEUtils::ThreadIsRunning(&handle), pthread_t{});
    EXPECT_EQ(OOBEUtils::ThreadIsRunning(&handle), id);

    int error = -1;
    EXPECT_TRUE(OOBEUtils::ThreadJoin(&handle, &error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(value.load(), 42);
    EXPECT_EQ(OOBEUtils::ThreadIsRunning(&handle), pthread_t{});

    // The handle is empty now: a second join fails.
    EXPECT_FALSE(OOBEUtils::ThreadJoin(&handle, &error));
}

TEST(ThreadsTest, NullCallbackStartsNothing) {
    OOBEThreadHandle handle;
    OOBEUtils::ThreadHandleInit(&handle, 0);
    const int before = CountThreads();
    pthread_t id{};
    EXPECT_FALSE(OOBEUtils::ThreadCreate(&handle, nullptr, nullptr, &id));
    EXPECT_EQ(OOBEUtils::ThreadIsRunning(&handle), pthread_t{});
    EXPECT_EQ(id, pthread_t{});
    EXPECT_EQ(CountThreads(), before);
}

TEST(ThreadsTest, JoinOnEmptyHandleLeavesErrorUntouched) {
    OOBEThreadHandle handle;
    OOBEUtils::ThreadHandleInit(&handle, 0);
    int error = 12345;
    EXPECT_FALSE(OOBEUtils::ThreadJoin(&handle, &error));
    EXPECT_EQ(error, 12345);
    EXPECT_FALSE(OOBEUtils::ThreadJoin(&handle, &error, true));
    EXPECT_EQ(error, 12345);
}

TEST(ThreadsTest, ResetForgetsTheThreadWithoutTouchingIt) {
    OOBEThreadHandle handle;
    OOBEUtils::ThreadHandleInit(&handle, 0);
    std::atomic<bool> release{false};
    ASSERT_TRUE(OOBEUtils::ThreadCreate(&handle, WaitForRelease, &release));
    const pthread_t thread = OOBEUtils::ThreadIsRunning(&handle);

    OOBEUtils::ThreadHandleReset(&handle);
    EXPECT_EQ(OOBEUtils::ThreadIsRunning(&handle), pthread_t{});
    EXPECT_FALSE(OOBEUtils::ThreadJoin(&handle));

    release.store(true);
    EXPECT_EQ(pthread_join(thread, nullptr), 0);
}

TEST(ThreadsTest, DetachedThreadRunsAndCannotBeJoined) {
    OOBEThreadHandle handle;
    OOBEUtils::ThreadHandleInit(&handle, 1);
    std::atomic<int> value{0};
    ASSERT_TRUE(OOBEUtils::ThreadCreate(&handle, StoreFortyTwo, &value));

    int error = 0;
    EXPECT_FALSE(OOBEUtils::ThreadJoin(&handle, &error));
    EXPECT_EQ(error, EINVAL);
    // It stays recorded until the handle is reset.
    EXPECT_NE(OOBEUtils::ThreadIsRunning(&handle), pthread_t{});
    OOBEUtils::ThreadHandleReset(&handle);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (value.load() != 42 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(value.load(), 42);
}

TEST(ThreadsTest, CancelledJoinLeavesNoThreadRunning) {
    const int before = CountThreads();
    OOBEThreadHandle handle;
    OOBEUtils::ThreadHandleInit(&handle, 0);
    CancelProbe probe;
    ASSERT_TRUE(OOBEUtils::ThreadCreate(&handle, LoopUntilCancelled, &probe));
    while (!probe.started.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(CountThreads(), before + 1);

    int error = -1;
    ASSERT_TRUE(OOBEUtils::ThreadJoin(&handle, &error, true));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(OOBEUtils::ThreadIsRunning(&handle), pthread_t{});
    // The thread has finished unwinding and is gone once the join returns.
    EXPECT_TRUE(probe.unwound.load());
    EXPECT_EQ(CountThreads(), before);
}

}  // namespace

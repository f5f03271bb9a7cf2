/*
 * Exercises the thread handle functions on real pthreads: init, create, query, join, cancel and
 * reset. A handle is initialised with its detached flag before ThreadCreate, then keeps the
 * thread's id until a successful join or a reset empties it; an empty handle reports pthread_t{}.
 * Callbacks report through atomics, plain flags or a promise that belong to the test, so a test
 * has to join or wait for its thread before those go out of scope. Helpers that look at live
 * threads read /proc/self/task, which ties them to Linux.
 */
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/Threads.h"
#include "testing/support/Wait.h"

namespace {

// /proc/self/task has one entry per thread of this process; the dot check skips "." and "..". The
// result is -1 when the folder cannot be opened.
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
    // The wait has a limit, so a test that ends early without setting the flag gets a failure and
    // not a thread that waits for ever.
    if (!lumaris::testing::WaitUntilQuietly([release] { return release->load(); }))
        ADD_FAILURE() << "gave up waiting for the test to release the forgotten thread";
    return nullptr;
}

// Whether the kernel task of one of this process's threads is still alive (not exited).
bool TaskAlive(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    // A thread that is fully gone has no such file, so the read fails and counts as not alive.
    if (!std::getline(stat, line)) return false;
    // The thread's name stands in parentheses and may itself contain ')' or spaces, so the last
    // ')' is the one that ends it. In "12 (a) b) S 1" the state S is two characters after it.
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    const char state = line[close + 2];
    // An exited task can still be listed for a while as a zombie (Z) or dead (X, x), so the file's
    // existence alone does not prove it alive.
    return state != 'Z' && state != 'X' && state != 'x';
}

struct CancelProbe {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> started{false};
    std::atomic<bool> unwound{false};
};

struct UnwindFlag {
    std::atomic<bool>* flag;
    // Runs while cancellation unwinds the stack. The loop has no other way out, so a set flag
    // proves that the cancelled thread ran its destructors.
    ~UnwindFlag() { flag->store(true); }
};

void* LoopUntilCancelled(void* arg) {
    auto* probe = static_cast<CancelProbe*>(arg);
    UnwindFlag guard{&probe->unwound};
    probe->tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    // Stored after tid, so whoever sees started as true also reads the real thread id.
    probe->started.store(true);
    for (;;) {
        // An explicit cancellation point on each pass; the sleep of 1000 microseconds keeps the
        // loop from using a full core.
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
    // Holds even if the callback has already returned, because the handle records the id until the
    // join and does not track whether the thread still runs.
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
    // An arbitrary marker: with no thread to join, neither a plain nor a cancelling join may write
    // the error.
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
    // Reset drops the handle's record of the thread, so the id is saved first for the pthread_join
    // at the end.
    const pthread_t thread = OOBEUtils::ThreadIsRunning(&handle);

    OOBEUtils::ThreadHandleReset(&handle);
    EXPECT_EQ(OOBEUtils::ThreadIsRunning(&handle), pthread_t{});
    EXPECT_FALSE(OOBEUtils::ThreadJoin(&handle));

    // Set only after the checks, so the thread is still waiting while the handle forgets it.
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
    // EINVAL is the pthread_join error for a thread that is not joinable, passed on through the
    // output.
    EXPECT_EQ(error, EINVAL);
    // It stays recorded until the handle is reset.
    EXPECT_NE(OOBEUtils::ThreadIsRunning(&handle), pthread_t{});
    OOBEUtils::ThreadHandleReset(&handle);

    // A detached thread cannot be joined, so the test polls for up to 10 seconds. This also keeps
    // value alive until the callback has stored to it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (value.load() != 42 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(value.load(), 42);
}

TEST(ThreadsTest, CancelledJoinLeavesNoThreadRunning) {
    OOBEThreadHandle handle;
    OOBEUtils::ThreadHandleInit(&handle, 0);
    CancelProbe probe;
    ASSERT_TRUE(OOBEUtils::ThreadCreate(&handle, LoopUntilCancelled, &probe));
    // Without this wait, tid could still be 0 when it is read below.
    lumaris::testing::WaitUntil([&] { return probe.started.load(); }, "the thread to be cancelled to start");
    // Only the test's own thread is watched: sanitizers run threads of their own.
    const pid_t tid = probe.tid.load();
    EXPECT_TRUE(TaskAlive(tid));

    int error = -1;
    // The last argument asks for cancellation; a plain join would never return, because the
    // callback loops for ever.
    ASSERT_TRUE(OOBEUtils::ThreadJoin(&handle, &error, true));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(OOBEUtils::ThreadIsRunning(&handle), pthread_t{});
    // The thread has finished unwinding and is gone once the join returns.
    EXPECT_TRUE(probe.unwound.load());
    EXPECT_FALSE(TaskAlive(tid));
}

struct HandleSeen {
    OOBEThreadHandle* handle;
    pthread_t* id;
    bool handleIsSelf = false;
    bool idIsSelf = false;
    std::atomic<bool> done{false};
};

void* LookAtOwnHandle(void* arg) {
    auto* seen = static_cast<HandleSeen*>(arg);
    seen->handleIsSelf = pthread_equal(OOBEUtils::ThreadIsRunning(seen->handle), pthread_self()) != 0;
    seen->idIsSelf = pthread_equal(*seen->id, pthread_self()) != 0;
    // Stored last: the detached case has no join, and seeing done is what makes the two plain
    // bools readable by the test.
    seen->done.store(true);
    return nullptr;
}

TEST(ThreadsTest, CallbackFindsItsThreadInTheHandle) {
    for (int32_t detached : {0, 1}) {
        SCOPED_TRACE(detached);
        OOBEThreadHandle handle;
        OOBEUtils::ThreadHandleInit(&handle, detached);
        pthread_t id{};
        HandleSeen seen{&handle, &id};
        // The callback may run before this call returns, so both the handle and id must be filled
        // in before the callback reads them.
        ASSERT_TRUE(OOBEUtils::ThreadCreate(&handle, LookAtOwnHandle, &seen, &id));
        if (detached == 0) {
            ASSERT_TRUE(OOBEUtils::ThreadJoin(&handle));
        } else {
            lumaris::testing::WaitUntil([&] { return seen.done.load(); },
                                        "the detached thread to look at its handle");
        }
        EXPECT_TRUE(seen.handleIsSelf);
        EXPECT_TRUE(seen.idIsSelf);
    }
}

// An owner that its own thread releases, as a connector destroyed from its callback.
struct SelfReleasingOwner {
    OOBEThreadHandle handle;
    pthread_t id{};
    // Points to a promise in the test, not inside the owner, so it outlives the delete in
    // ReleaseOwner.
    std::promise<pthread_t>* finished;
};

void* ReleaseOwner(void* arg) {
    auto* owner = static_cast<SelfReleasingOwner*>(arg);
    // Copied out, and the handle compared, before the delete; afterwards the owner's fields can no
    // longer be read.
    std::promise<pthread_t>* finished = owner->finished;
    const bool mine = pthread_equal(OOBEUtils::ThreadIsRunning(&owner->handle), pthread_self()) != 0;
    // Frees the handle and id that ThreadCreate was given, possibly before that call has returned,
    // so it must not touch them once the callback is running.
    delete owner;
    finished->set_value(mine ? pthread_self() : pthread_t{});
    return nullptr;
}

TEST(ThreadsTest, CallbackMayReleaseTheHandlesOwner) {
    std::promise<pthread_t> finished;
    std::future<pthread_t> result = finished.get_future();
    // On the heap because the callback deletes it. After ThreadCreate succeeds the test must not
    // use owner again.
    auto* owner = new SelfReleasingOwner;
    OOBEUtils::ThreadHandleInit(&owner->handle, 0);
    owner->finished = &finished;
    ASSERT_TRUE(OOBEUtils::ThreadCreate(&owner->handle, ReleaseOwner, owner, &owner->id));
    const pthread_t thread = lumaris::testing::GetWithin(result, "the thread to release its handle's owner");
    // The thread saw itself in the handle before it released the owner, so it can be joined.
    ASSERT_NE(thread, pthread_t{});
    // Joined by the id from the promise, since the handle was freed with its owner.
    EXPECT_EQ(pthread_join(thread, nullptr), 0);
}

}  // namespace

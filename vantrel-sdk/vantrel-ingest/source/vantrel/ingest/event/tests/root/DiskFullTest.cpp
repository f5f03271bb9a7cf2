// A full file system, played by a small tmpfs mounted in a private mount namespace of a child.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "vantrel/core/queue/FileQueue.h"
#include "vantrel/core/types/ErrorCategories.h"
#include "vantrel/ingest/event/EventStore.h"

namespace vantrel {
namespace {

namespace sfs = std::filesystem;
// Exit status for a failed mount setup, kept apart from 1 for a failed check, so the parent can
// skip instead of fail.
constexpr int kCannotMount = 77;

// Event 0 is 8 + 1000 = 1008 bytes. The number and the cycling letter (27 gives 'b') make a lost,
// reordered or damaged event show up in a comparison.
std::string Event(int i) {
    return "event-" + std::to_string(i) + ":" + std::string(1000, static_cast<char>('a' + i % 26));
}

bool IsDiskFull(const std::system_error& e) {
    return e.code() == std::error_code(errc::disk_full, vantrelCategory());
}

// Uses _exit because the child is a fork of the test runner: a normal exit would run the parent's
// exit handlers and flush its buffers again. The condition is evaluated once, so next++ inside a
// check is sound.
#define CHILD_CHECK(condition)                                                       \
    do {                                                                             \
        if (!(condition)) {                                                          \
            std::fprintf(stderr, "child check failed: %s (line %d)\n", #condition, __LINE__); \
            _exit(1);                                                                \
        }                                                                            \
    } while (0)

// Runs in the child: fills the store until the file system is full, then checks it.
[[noreturn]] void FillAndRecover(const std::string& mountPoint) {
    // The order matters: a new mount namespace first, then private propagation for the whole tree,
    // then the tmpfs, so the mount never shows up outside the child.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=384k,mode=0700") != 0)
        _exit(kCannotMount);
    {
        // Takes 96 of the 384 KiB as space to give back later; the scope closes the file so its
        // bytes are written before the store starts.
        std::ofstream filler(mountPoint + "/filler", std::ios::binary);
        filler << std::string(96 * 1024, 'f');
    }
    try {
        auto store = EventStore::create(Path(mountPoint + "/anon_events"), {}, QueueSettings{"anon", 64 * 1024, 1 << 30, 1ULL << 40});
        int stored = 0;
        bool full = false;
        for (; stored < 10000 && !full; ++stored) {
            try {
                store->push(Event(stored));
            } catch (const std::system_error& e) {
                CHILD_CHECK(IsDiskFull(e));
                full = true;
                // Offsets the loop's own increment: if event 250 fails, stored drops to 249 and
                // returns to 250, the number of successful pushes.
                --stored;
            }
        }
        CHILD_CHECK(full);
        // About 288 KiB remain, room for at most 292 events of 1008 bytes, so 100 leaves a wide
        // margin for overhead.
        CHILD_CHECK(stored > 100);
        CHILD_CHECK(store->size() == static_cast<uint64_t>(stored));
        try {
            store->push(Event(stored));
            // Ends the process directly, so the catch below cannot mistake a wrongly successful
            // push for the expected error.
            CHILD_CHECK(false);
        } catch (const std::system_error& e) {
            CHILD_CHECK(IsDiskFull(e));
        }
        // Space freed: pushes work again; every stored event is still there, in order.
        sfs::remove(mountPoint + "/filler");
        // Reuses the number refused twice above; a leftover from either failure would break the
        // sequence check below.
        store->push(Event(stored));
        ++stored;
        int next = 0;
        while (store->size() > 0) {
            const auto batch = store->peek(50);
            // Without this check an empty batch would pop nothing and the loop would never end.
            CHILD_CHECK(!batch.empty());
            for (const auto& event : batch) CHILD_CHECK(event == Event(next++));
            store->pop(batch.size());
        }
        CHILD_CHECK(next == stored);

        // A bare unlimited queue: a full disk refuses the push, the file stays valid.
        {
            std::ofstream filler(mountPoint + "/filler", std::ios::binary);
            // 300 of 384 KiB leaves at most 84 KiB, so the queue fills after no more than 85
            // events.
            filler << std::string(300 * 1024, 'f');
        }
        int pushed = 0;
        {
            FileQueue queue(Path(mountPoint + "/q"), 0);
            try {
                // A throwing push skips the increment, so pushed already equals the number of
                // successes and needs no correction.
                for (; pushed < 10000; ++pushed) queue.push(Event(pushed));
            } catch (const std::system_error& e) {
                CHILD_CHECK(IsDiskFull(e));
            }
            CHILD_CHECK(queue.count() == static_cast<uint64_t>(pushed));
        }
        // The first queue is closed by now, so this count has to come from the file.
        FileQueue reopened(Path(mountPoint + "/q"), 0);
        CHILD_CHECK(reopened.count() == static_cast<uint64_t>(pushed));
        const auto all = reopened.peek(pushed);
        for (int i = 0; i < pushed; ++i) CHILD_CHECK(all[static_cast<size_t>(i)] == Event(i));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "child: unexpected exception: %s\n", e.what());
        _exit(1);
    }
    _exit(0);
}

TEST(EventStoreDiskFull, PushFailsWithDiskFullStoredEventsStayAndPushesResumeWhenSpaceIsFreed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts a small tmpfs in a private mount namespace";
    std::string pattern = (sfs::temp_directory_path() / "vfull-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern holds the real directory name from here on.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) FillAndRecover(pattern);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // WNOHANG returns 0 while the child runs, so a hung child can be killed at the deadline; the
    // second waitpid then reaps it.
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "gave up after 2 minutes waiting for the child that fills the small disk to end";
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sfs::remove_all(pattern);
    // Fails if a signal ended the child, including the kill above, since only a normal exit
    // carries a usable status.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kCannotMount) GTEST_SKIP() << "cannot mount a tmpfs in a private namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's line above";
}

}  // namespace
}  // namespace vantrel

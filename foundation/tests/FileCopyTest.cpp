/*
 * Tests CopyRegularFileAt, which copies a name in one open folder to a name in another and takes
 * the bytes copied off a budget passed by reference. The first test runs a table of source kinds
 * against fresh folders and checks both the result and what was left behind. The second makes
 * several copies from one source with a shared budget and looks at modes and at a destination name
 * already taken.
 */
#include "foundation/FileCopy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "testing/support/TempDir.h"
#include "testing/support/FifoGuard.h"

using lumaris::testing::ReadFile;
using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;

namespace {

// What the copy takes: a regular file with one link, reached without a link, within the budget;
// anything else is refused at once and leaves no file.
TEST(FileCopy, CopiesOnlyARegularFileWithOneLinkWithinTheBudget) {
    struct Row {
        const char* name;
        std::function<void(const std::string& dir)> prepare;  // makes "source" in dir
        uint64_t budget;
        bool copied;
    };
    // "text" is 4 bytes long, so a budget of 4 just fits and 3 is one short. The link, FIFO and
    // folder rows also get 4, so the budget is not what refuses them.
    const Row rows[] = {
        {"a regular file", [](const std::string& d) { WriteFile(d + "/source", "text"); }, 4, true},
        {"one byte more than the budget", [](const std::string& d) { WriteFile(d + "/source", "text"); }, 3,
         false},
        {"a 2 GB sparse file",
         [](const std::string& d) {
             WriteFile(d + "/source", "");
             // Sets the size to 2147483648 bytes without writing data, far over the budget of
             // 1048576, so the refusal can be checked without filling the disk.
             ASSERT_EQ(::truncate((d + "/source").c_str(), 2ll << 30), 0);
         },
         1u << 20, false},
        {"a link to a file",
         [](const std::string& d) {
             WriteFile(d + "/target", "text");
             ASSERT_EQ(::symlink("target", (d + "/source").c_str()), 0);
         },
         4, false},
        {"a second name of a file",
         [](const std::string& d) {
             WriteFile(d + "/target", "text");
             // Both names now show a link count of 2, so the source is refused although it is a
             // regular file within the budget.
             ASSERT_EQ(::link((d + "/target").c_str(), (d + "/source").c_str()), 0);
         },
         4, false},
        {"a FIFO", [](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/source").c_str(), 0644), 0); }, 4, false},
        {"a folder", [](const std::string& d) { ASSERT_EQ(::mkdir((d + "/source").c_str(), 0755), 0); }, 4,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir from;
        TempDir to;
        row.prepare(from.Path());
        // A failed ASSERT inside prepare leaves only the lambda, so the test has to stop itself
        // here.
        if (HasFatalFailure()) return;
        // Declared after the temporary folders, so the descriptors are closed before those folders
        // are destroyed.
        const OOBEUtils::ScopedFd fromFd(::open(from.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const OOBEUtils::ScopedFd toFd(::open(to.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        uint64_t budget = row.budget;
        // Opening a FIFO for reading without O_NONBLOCK waits until a writer appears, which would
        // hang the test. The guard is what lets the test report such an open through Waited().
        lumaris::testing::FifoGuard fifo(from.Path() + "/source");
        EXPECT_EQ(OOBEUtils::CopyRegularFileAt(fromFd.get(), "source", toFd.get(), "copy", budget), row.copied);
        fifo.Stop();
        EXPECT_FALSE(fifo.Waited()) << "the source was opened blocking";
        struct stat st {};
        if (row.copied) {
            EXPECT_EQ(ReadFile(to / "copy"), "text");
            EXPECT_EQ(budget, row.budget - 4);
        } else {
            // lstat also finds a dangling link, which stat would report as missing.
            EXPECT_NE(::lstat((to / "copy").c_str(), &st), 0) << "a refused copy left a file";
            EXPECT_EQ(budget, row.budget);
        }
    }
}

// The copy keeps the source's permission bits less others' write and the set-id bits, or takes
// the mode asked for; a name that exists is never written through.
TEST(FileCopy, ModesAndAnExistingName) {
    TempDir from;
    TempDir to;
    WriteFile(from / "source", "text");
    // The kept mode is 04777 without the set-user-id bit 04000 and without the write bits 0022 of
    // group and others, which leaves 0755.
    ASSERT_EQ(::chmod((from / "source").c_str(), 04777), 0);
    const OOBEUtils::ScopedFd fromFd(::open(from.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const OOBEUtils::ScopedFd toFd(::open(to.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    uint64_t budget = 100;
    ASSERT_TRUE(OOBEUtils::CopyRegularFileAt(fromFd.get(), "source", toFd.get(), "kept", budget));
    ASSERT_TRUE(OOBEUtils::CopyRegularFileAt(fromFd.get(), "source", toFd.get(), "asked", budget, 0600));
    struct stat st {};
    ASSERT_EQ(::stat((to / "kept").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((to / "asked").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    WriteFile(to / "target", "theirs");
    ASSERT_EQ(::symlink("target", (to / "link").c_str()), 0);
    // An open that followed the link would overwrite "theirs" in the target.
    EXPECT_FALSE(OOBEUtils::CopyRegularFileAt(fromFd.get(), "source", toFd.get(), "link", budget));
    EXPECT_EQ(ReadFile(to / "target"), "theirs");
    // Two copies of 4 bytes take 100 down to 92, and the refused third one costs nothing.
    EXPECT_EQ(budget, 92u);
}

}  // namespace

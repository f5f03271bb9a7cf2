/*
 * Checks which directory entries ReadRegularFileAt reads, by name relative to an open folder, and
 * when it yields nullopt instead. One temporary folder holds a five-byte file, a link to it and a
 * fifo, and a table pairs names and options with results.
 */
#include "signin/platform/RegularFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/support/TempDir.h"

using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;
using orvex::zol::internal::ReadRegularFileAt;
using orvex::zol::internal::RegularFileRead;

TEST(RegularFile, OnlyRegularFilesWithinTheLimit) {
    TempDir dir;
    WriteFile(dir / "file", "12345");
    ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        RegularFileRead how;
        // The limit is inclusive: five bytes pass with maxBytes 5 and give nullopt, not a
        // shortened text, with 4.
        std::optional<std::string> expected;
    } cases[] = {
        {"file", {}, "12345"},
        {"link", {}, std::nullopt},
        {"link", {.followLinks = true}, "12345"},
        {"fifo", {.followLinks = true}, std::nullopt},  // does not block
        {"file", {.maxBytes = 5}, "12345"},
        {"file", {.maxBytes = 4}, std::nullopt},
        {"missing", {}, std::nullopt},
        {".", {.followLinks = true}, std::nullopt},
    };
    const int folder = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // EXPECT rather than ASSERT, so a failing case still reaches the close below.
    for (const auto& c : cases)
        EXPECT_EQ(ReadRegularFileAt(folder, c.name, c.how), c.expected) << c.name;
    ::close(folder);
}

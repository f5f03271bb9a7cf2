/*
 * Runs the fs functions on a fresh temporary folder and checks both their answers and the log
 * lines they leave. The captured log matters as much as the results: expected situations such as a
 * missing path must stay silent, while failures give a line of the right level. Some cases build
 * on files that earlier ones in the same test left behind.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/support/TempDir.h"
#include "testing/vantrel/CaptureLogger.h"
#include "vantrel/core/filesystem/FileSystem.h"

using lumaris::testing::ScopedCaptureLogger;
using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;
using vantrel::LogLevel;
using vantrel::Path;
namespace fs = vantrel::fs;

TEST(FileSystem, ExistenceAndKinds) {
    TempDir dir;
    WriteFile(dir / "file", "12345");
    // The link itself exists but its target does not, which shows that the queries follow links.
    std::filesystem::create_symlink(dir / "missing", dir / "dangling");
    ScopedCaptureLogger logger;
    struct Case {
        std::string path;
        bool exists, directory, regular;
    };
    const std::vector<Case> cases = {
        {dir.Path(), true, true, false},
        {dir / "file", true, false, true},
        {dir / "missing", false, false, false},
        {dir / "dangling", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(c.path), c.exists) << c.path;
        EXPECT_EQ(fs::isDirectory(c.path), c.directory) << c.path;
        EXPECT_EQ(fs::isRegularFile(c.path), c.regular) << c.path;
    }
    // None of the four paths is an error, so not even the missing ones may leave a line.
    EXPECT_TRUE(logger->lines().empty());
}

// A table of calls, each with the one line it should log. The order counts: new/deeper is created
// by one case and found existing by the next, and "full" must survive the failed remove so that
// removeAll has something to delete.
TEST(FileSystem, FailureValuesWithTheirLines) {
    TempDir dir;
    WriteFile(dir / "file", "12345");
    lumaris::testing::MakeDirs(dir / "full/child");
    ScopedCaptureLogger logger;
    struct Case {
        // Returns true when the call gave the expected value, so failure values are tested by
        // comparison or negation.
        std::function<bool()> check;
        std::string linePrefix;  // empty: no line
        LogLevel level;
    };
    const std::vector<Case> cases = {
        {[&] { return fs::getFileSize(dir / "file") == 5; }, "", LogLevel::off},
        {[&] { return fs::getFileSize(dir.Path()) == ~uint64_t{0}; }, "file_size threw exception: ", LogLevel::error},
        {[&] { return fs::getModTime(dir / "missing") == 0; }, "last_write_time threw exception: ", LogLevel::error},
        {[&] { return fs::getModTime(dir / "file") > 0; }, "", LogLevel::off},
        {[&] { return fs::makeDirectories(dir / "new/deeper"); }, "", LogLevel::off},
        {[&] { return !fs::makeDirectories(dir / "new/deeper"); }, "", LogLevel::off},
        {[&] { return !fs::makeDirectories(dir / "file/sub"); },
         "Creating directories at " + dir / "file/sub" + " failed with error: ", LogLevel::error},
        {[&] { return fs::remove(dir / "missing") && fs::removeAll(dir / "missing"); }, "", LogLevel::off},
        {[&] { return !fs::remove(dir / "full"); }, "Deleting " + dir / "full" + " failed with error: ",
         LogLevel::error},
        {[&] { return fs::removeAll(dir / "full") && !fs::exists(dir / "full"); }, "", LogLevel::off},
        {[&] { return !fs::resizeFile(dir.Path(), 3); }, "source for resizeFile should exist and should be a file",
         LogLevel::warn},
        {[&] { return !fs::resizeFile(dir / "missing", 3) && !fs::exists(dir / "missing"); },
         "source for resizeFile should exist and should be a file", LogLevel::warn},
        {[&] { return fs::resizeFile(dir / "file", 2) && fs::getFileSize(dir / "file") == 2; }, "", LogLevel::off},
        {[&] { return fs::resizeFile(dir / "file", 9) && fs::getFileSize(dir / "file") == 9; }, "", LogLevel::off},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // Each case must answer for its own lines only.
        logger->clear();
        EXPECT_TRUE(cases[i].check()) << "case " << i;
        std::vector<lumaris::testing::SdkLine> lines;
        // Keeps warnings and errors, which compare as less than or equal to warn; info and debug
        // lines are not under test.
        for (const auto& line : logger->lines())
            if (line.level <= LogLevel::warn) lines.push_back(line);
        if (cases[i].linePrefix.empty()) {
            EXPECT_TRUE(lines.empty()) << "case " << i << ": " << lines.front().line;
            continue;
        }
        // Asserted rather than expected, because the checks below read lines[0].
        ASSERT_EQ(lines.size(), 1u) << "case " << i;
        // rfind with start position 0 can match only at the beginning, so this tests the prefix.
        // The rest of the message is the system's error text and is left open.
        EXPECT_EQ(lines[0].message.rfind(cases[i].linePrefix, 0), 0u) << "case " << i << ": " << lines[0].message;
        EXPECT_EQ(lines[0].level, cases[i].level) << "case " << i;
        EXPECT_EQ(lines[0].module, "fs");
    }
}

TEST(FileSystem, OpensStreams) {
    TempDir dir;
    std::ofstream out;
    // Passes binary without out, relying on the ofstream overload to add it.
    EXPECT_TRUE(fs::openStream(out, Path(dir / "f"), std::ios::binary));
    out << "abc";
    // Closed first, so that the buffered text is in the file before it is read back.
    out.close();
    std::fstream in;
    EXPECT_TRUE(fs::openStream(in, Path(dir / "f"), std::ios::in | std::ios::binary));
    std::string text;
    in >> text;
    EXPECT_EQ(text, "abc");
    std::fstream missing;
    // The parent folder "none" does not exist, so the open fails and the stream must keep its fail
    // state.
    EXPECT_FALSE(fs::openStream(missing, Path(dir / "none/f"), std::ios::in));
    EXPECT_TRUE(missing.fail());
}

TEST(FileSystem, ListsVisibleChildrenUntilTheCallbackSaysStop) {
    TempDir dir;
    for (const char* name : {"1", "2", "3", ".hidden"})
        WriteFile(dir / name, "");
    ScopedCaptureLogger logger;
    std::vector<std::string> names;
    EXPECT_TRUE(fs::listDirectory(dir.Path(), [&](const std::string& name) {
        names.push_back(name);
        return true;
    }));
    // The listing comes in the file system's order, which is not fixed, so the names are sorted
    // before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"1", "2", "3"}));
    // Three lines for four files: the hidden one is skipped before it is logged.
    EXPECT_EQ(logger->messagesStartingWith("found child: name=").size(), 3u);

    int calls = 0;
    // ++calls < 0 is false on the first call already (1 < 0), so the listing stops after one child
    // and still answers true.
    EXPECT_TRUE(fs::listDirectory(dir.Path(), [&](const std::string&) { return ++calls < 0; }));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(fs::listDirectory(dir / "missing", [&](const std::string&) { return ++calls < 0; }));
    // Still 1: a missing folder succeeds without calling back.
    EXPECT_EQ(calls, 1);

    logger->clear();
    // "1" is a file, so it passes the existence check and fails in opendir with ENOTDIR, which is
    // 20 on Linux.
    EXPECT_FALSE(fs::listDirectory(dir / "1", [&](const std::string&) { return true; }));
    EXPECT_EQ(logger->messages(), std::vector<std::string>{"cannot open folder: errno=20 path=" + dir / "1"});
}

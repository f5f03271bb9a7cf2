/*
 * Checks when a log is rotated, what the copy holds and which files the cleanup removes. Each
 * rotation test prepares a folder, sets the log to an exact size and initialises a target, which
 * runs one maintenance; the outcome is then read from the names and sizes left in the folder.
 * Dated names are built relative to today, because the cleanup goes by the date in the name. The
 * failing copy is run in a child process, so that its file-size limit does not touch the other
 * tests.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>

#include "foundation/LogTargetDefault.h"
#include "foundation/tests/LogTestSupport.h"
#include "testing/support/ProfileScope.h"

using logtest::Message;
using logtest::ReadLines;
using lumaris::testing::MakeDirs;
using lumaris::testing::ProfileScope;
using lumaris::testing::ReadFile;
using lumaris::testing::WriteFile;

namespace {

// Matched against the whole relative path, so YVM.log itself, a name with a suffix and a file in a
// subfolder do not count as copies.
const std::regex kRotatedName(R"(YVM \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.log)");

// Gives the date in the form used in the names of copies, so a test can plant a copy of any age:
// -1 is yesterday, -3 is old enough to be removed.
std::string LocalDate(int dayOffset) {
    time_t when = time(nullptr) + dayOffset * 86400;
    struct tm tm {};
    localtime_r(&when, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

class RotationTest : public ::testing::Test {
protected:
    void SetUp() override { MakeDirs(folder_); }

    std::string LogPath() const { return folder_ + "/YVM.log"; }

    // A log whose first line is known, grown (sparse) to size bytes.
    void MakeLog(uint64_t size) const {
        // truncate fills the file up with zero bytes without writing them, so a 10 MiB log costs
        // almost nothing. The 11 real bytes in front later show whether the content reached the
        // copy.
        WriteFile(LogPath(), "FIRST LINE\n");
        ASSERT_EQ(truncate(LogPath().c_str(), static_cast<off_t>(size)), 0);
    }

    // Lists folders as well as files, at every depth and relative to the log folder, so "archive"
    // and "archive/YVM.log" are two entries.
    std::set<std::string> Entries() const {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::recursive_directory_iterator(folder_)) {
            names.insert(std::filesystem::relative(e.path(), folder_).string());
        }
        return names;
    }

    std::vector<std::string> RotatedCopies() const {
        std::vector<std::string> out;
        // The entries are sorted by name and the name starts with the date and time, so the result
        // runs from the oldest copy to the newest.
        for (const auto& name : Entries()) {
            if (std::regex_match(name, kRotatedName)) out.push_back(name);
        }
        return out;
    }

    // Opens a target on the log and initialises it, which runs one maintenance.
    void OpenAndInitialize(oobe::LogTargetDefault& target, int32_t level = 30) const {
        ASSERT_TRUE(target.Open("YVM.log", folder_.c_str()));
        // The threshold has to be set before Initialize, because it decides the size limit that
        // the maintenance run there applies.
        target.SetLogLevel(level);
        ASSERT_TRUE(target.Initialize());
    }

    ProfileScope profile_;
    // Built from profile_, so it must stay declared after it: members are initialised in the order
    // of their declaration.
    std::string folder_ = profile_.Dir() + "/logs";
};

}  // namespace

TEST(RotationLimit, ChosenByThreshold) {
    // The limits are 50 MiB for 10, 20 MiB for 20 and 10 MiB for everything else. 15 shows that
    // only the exact thresholds count, not the range between them.
    const std::pair<int32_t, uint64_t> rows[] = {{10, 52428800}, {20, 20971520}, {30, 10485760},
                                                 {40, 10485760}, {0, 10485760},  {15, 10485760}};
    for (const auto& [threshold, limit] : rows) {
        EXPECT_EQ(oobe::LogTargetDefault::RotationLimit(threshold), limit) << threshold;
    }
}

TEST_F(RotationTest, RotatesAtTheLimitOfTheThreshold) {
    struct Row {
        int32_t threshold;
        uint64_t size;
        bool rotated;
    };
    // The limit itself already rotates: 10485760 bytes do at threshold 30, one byte less does not.
    // The same size stays at threshold 20, whose limit is 20971520, and that size in turn stays at
    // threshold 10.
    const Row rows[] = {
        {30, 10485759, false},
        {30, 10485760, true},
        {20, 10485760, false},
        {10, 20971520, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.threshold) + " " + std::to_string(row.size));
        // Starts each row with an empty folder; a copy left by the row before would be counted
        // again.
        std::filesystem::remove_all(folder_);
        MakeDirs(folder_);
        MakeLog(row.size);
        oobe::LogTargetDefault target("Rotation.Limit");
        OpenAndInitialize(target, row.threshold);
        EXPECT_EQ(RotatedCopies().size(), row.rotated ? 1u : 0u);
        // After a rotation the log is still there but empty. Its header is only marked as due and
        // is written with the next line.
        EXPECT_EQ(std::filesystem::file_size(LogPath()), row.rotated ? 0u : row.size);
        EXPECT_EQ(target.HeaderPending(), row.rotated);
        target.Close();
    }
}

TEST_F(RotationTest, RotatedCopyHoldsTheLogAndTheHeaderOpensTheNewFile) {
    MakeLog(10485760);
    oobe::LogTargetDefault target("Rotation.Copy");
    OpenAndInitialize(target);
    // A logger finds its targets by name in the registry, so without this the line below would not
    // reach the file.
    logtest::ScopedRegistration registration(target);
    ASSERT_TRUE(registration.Added());

    auto copies = RotatedCopies();
    ASSERT_EQ(copies.size(), 1u);
    const std::string copy = folder_ + "/" + copies[0];
    EXPECT_EQ(std::filesystem::file_size(copy), 10485760u);
    EXPECT_EQ(ReadFile(copy).substr(0, 11), "FIRST LINE\n");
    // Skips the 4 characters of "YVM " and takes the 10 of the date.
    const std::string date = copies[0].substr(4, 10);
    // Midnight may pass between the rotation and this check, and the copy then bears yesterday's
    // date.
    EXPECT_TRUE(date == LocalDate(0) || date == LocalDate(-1)) << date;

    oobe::Logger("Rotation.Copy", "", "Setup", "YVMB", "Cls").Info("after rotation");
    auto lines = ReadLines(LogPath());
    const auto& entries = target.Header().entries;
    // The entries plus three lines: the top line, the bottom line and the message that brought the
    // header with it.
    ASSERT_EQ(lines.size(), entries.size() + 3);
    EXPECT_EQ(Message(lines[0]), std::string(78, '*'));
    size_t i = 1;
    for (const auto& [label, value] : entries)
        EXPECT_EQ(Message(lines[i++]), label + value);
    EXPECT_EQ(Message(lines[i++]), std::string(78, '*'));
    EXPECT_EQ(Message(lines[i]), "after rotation");
    // The header lines carry the level and names of the logger whose line triggered them, so they
    // look like any other line of that logger.
    for (const auto& line : lines)
        EXPECT_NE(line.find(" | [INFO] |  | Setup | YVMB | Cls | "), std::string::npos);
    EXPECT_FALSE(target.HeaderPending());
}

TEST_F(RotationTest, CleanupKeepsTodayAndYesterdayAndOtherFiles) {
    const std::string old = "YVM " + LocalDate(-3) + " 10-00-00.log";
    const std::string yesterday = "YVM " + LocalDate(-1) + " 10-00-00.log";
    for (const std::string& name : {old, yesterday, std::string("YVM.trace"), std::string("kzu.trace"),
                                    std::string("notes.txt"), std::string("archive/YVM.log")}) {
        WriteFile(folder_ + "/" + name, "x");
    }
    MakeLog(10485760);
    oobe::LogTargetDefault target("Rotation.Cleanup");
    OpenAndInitialize(target);
    auto copies = RotatedCopies();
    // Yesterday's copy and the one just made; the one from three days ago is gone.
    ASSERT_EQ(copies.size(), 2u);
    // YVM.trace is missing from this set because the cleanup removes it too. kzu.trace, unrelated
    // files and a YVM.log in a subfolder are left alone.
    std::set<std::string> expected = {yesterday,   "YVM.log", "kzu.trace",
                                      "notes.txt", "archive", "archive/YVM.log"};
    for (const auto& c : copies)
        expected.insert(c);
    EXPECT_EQ(Entries(), expected);
    target.Close();
}

TEST_F(RotationTest, CleanupRemovesTheOldestBeyondTwoCopies) {
    // With the new copy there are three, all recent enough to be kept by date. The limit of two
    // then removes the one with the oldest name, which is yesterday's.
    const std::string yesterday = "YVM " + LocalDate(-1) + " 10-00-00.log";
    const std::string earlyToday = "YVM " + LocalDate(0) + " 00-00-00.log";
    WriteFile(folder_ + "/" + yesterday, "x");
    WriteFile(folder_ + "/" + earlyToday, "x");
    MakeLog(10485760);
    oobe::LogTargetDefault target("Rotation.Oldest");
    OpenAndInitialize(target);
    auto copies = RotatedCopies();
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0], earlyToday);
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/" + yesterday));
    EXPECT_TRUE(std::filesystem::exists(LogPath()));
    target.Close();
}

TEST_F(RotationTest, KeepMarkerKeepsEveryCopy) {
    // The content must be exactly "keeplogs". Even a line feed after it makes the marker
    // ineffective.
    const std::pair<const char*, bool> rows[] = {{"keeplogs", true}, {"keeplogs\n", false}, {"keep", false}};
    for (const auto& [content, kept] : rows) {
        SCOPED_TRACE(content);
        std::filesystem::remove_all(folder_);
        MakeDirs(folder_);
        const std::string old = folder_ + "/YVM " + LocalDate(-3) + " 10-00-00.log";
        WriteFile(old, "x");
        // The marker spares this file along with the old copies; without it both are removed.
        WriteFile(folder_ + "/YVM.debug", "x");
        WriteFile(folder_ + "/kzu.trace", content);
        MakeLog(10485760);
        oobe::LogTargetDefault target("Rotation.Keep");
        OpenAndInitialize(target);
        EXPECT_EQ(std::filesystem::exists(old), kept);
        EXPECT_EQ(std::filesystem::exists(folder_ + "/YVM.debug"), kept);
        EXPECT_TRUE(std::filesystem::exists(folder_ + "/kzu.trace"));
        target.Close();
    }
}

TEST_F(RotationTest, NothingIsDeletedWithoutRotation) {
    const std::string old = folder_ + "/YVM " + LocalDate(-3) + " 10-00-00.log";
    WriteFile(old, "x");
    // 1000 bytes are far below the limit, so no rotation takes place, and the cleanup runs only
    // along with one.
    MakeLog(1000);
    oobe::LogTargetDefault target("Rotation.None");
    OpenAndInitialize(target);
    EXPECT_TRUE(std::filesystem::exists(old));
    // The single copy is the old one planted above.
    EXPECT_EQ(RotatedCopies().size(), 1u);
    EXPECT_EQ(std::filesystem::file_size(LogPath()), 1000u);
    target.Close();
}

TEST_F(RotationTest, FailedCopyLeavesTheLogIntact) {
    MakeLog(10485760);
    // In a child whose file-size limit (1 MiB) makes the copy fail part-way.
    auto codes = logtest::RunInChildren(1, [&](int) {
        // The default action of SIGXFSZ ends the process. With the signal ignored, the write past
        // the limit fails with an error instead, which the copy has to handle.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {
            1 << 20, 1 << 20
        };
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        oobe::LogTargetDefault target("Rotation.Fail");
        if (!target.Open("YVM.log", folder_.c_str())) return 11;
        if (!target.Initialize()) return 12;
        // The flag is set even though the copy fails, so it tells an attempted rotation from one
        // that never started. The distinct exit codes show the parent which step went wrong.
        if (!target.HeaderPending()) return 13;  // a rotation was attempted
        target.Close();
        return 0;
    });
    ASSERT_EQ(codes, std::vector<int>{0});
    // The log may be emptied only after a complete copy; here it must keep its full size and its
    // first line.
    EXPECT_EQ(std::filesystem::file_size(LogPath()), 10485760u);
    EXPECT_EQ(ReadFile(LogPath()).substr(0, 11), "FIRST LINE\n");
    // The partial copy is not left behind.
    EXPECT_TRUE(RotatedCopies().empty());
}

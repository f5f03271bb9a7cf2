/*
 * Drives a LogTargetDefault against real files and compares the lines and the file names it
 * leaves. OpenedTarget places and opens a target on the scope's settable clock, Write passes
 * printf-style messages to it, and LinesOf or RotatedCopies reads the result back from the folder.
 * Because time comes from the LogScope, timestamps can be compared exactly and a rotation pause is
 * made by moving the clock, without sleeping. The LogScope has to outlive the opened target, and
 * most tests use a temporary folder of their own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <filesystem>
#include <regex>

#include "signin/platform/LogTargetDefault.h"
#include "signin/platform/tests/LogScope.h"
#include "signin/platform/tests/StatOf.h"
#include "testing/support/TempDir.h"

using orvex::zol::internal::LogTargetDefault;
using signin_tests::kFixedSeconds;
using signin_tests::LinesOf;
using signin_tests::LogScope;
using signin_tests::StatOf;

namespace {

// The kernel's thread id, not the pthread handle. It matches the ThreadID field because the
// targets are called on the test's own thread.
std::string ThreadId() {
    return std::to_string(::syscall(SYS_gettid));
}

// The attribute makes the compiler check the arguments against the format: the format is parameter
// 5 and its values start at 6.
void Write(LogTargetDefault& target, int32_t level, const char* sessionId, const char* tag,
           const char* format, ...) __attribute__((format(printf, 5, 6)));
void Write(LogTargetDefault& target, int32_t level, const char* sessionId, const char* tag,
           const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The list goes by pointer and must stay valid until the call returns, so va_end comes after
    // it. With 0 as the last argument the line carries the clock's time, as the exact-line test
    // shows.
    target.WriteFormattedMessage(level, sessionId, "ZOL", "zol-lib", "ZolController", tag, "second", format,
                                 &args, 0);
    va_end(args);
}

// A target on "<folder>/<name>" opened with the scope's clock.
std::unique_ptr<LogTargetDefault> OpenedTarget(LogScope& scope, const std::string& folder,
                                               const std::string& name = "t.log") {
    auto target = std::make_unique<LogTargetDefault>("ZOL");
    // Set before opening, so that a time read while the file is opened is already the scope's.
    target->SetClock(scope.Clock());
    EXPECT_TRUE(target->Open(name.c_str(), folder.c_str()));
    EXPECT_TRUE(target->Open());
    return target;
}

// Lengthens the file on disk while the target has it open. The added bytes are zeros, so they hold
// no newline and add no line of their own.
void GrowTo(const std::string& path, uint64_t size) {
    std::filesystem::resize_file(path, size);
}

// Finds copies named like "t 2024-05-01 12-03-22-045.log" for the stem "t". The whole name must
// match, so the live "t.log" is not counted. The stem goes into the expression as it is, so one
// with special characters would need escaping. The order of the result is whatever the directory
// gives.
std::vector<std::string> RotatedCopies(const std::string& folder, const std::string& stem) {
    std::vector<std::string> found;
    const std::regex pattern(stem + R"( \d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2}-\d{3}\.log)");
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (std::regex_match(name, pattern)) found.push_back(entry.path().string());
    }
    return found;
}

}  // namespace

TEST(LogTargetDefault, WritesTheExactMessageLine) {
    LogScope scope;
    lumaris::testing::TempDir dir;
    auto target = OpenedTarget(scope, dir.Path());
    Write(*target, 50, "S-1", "Timeout!", "%s: cache not populated", "Fn");
    // 7999 microseconds must show as 007: the milliseconds are cut, not rounded up to 008.
    scope.SetNow(kFixedSeconds, 7999);
    Write(*target, 30, nullptr, "", "%s", "");
    auto lines = LinesOf(dir / "t.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(
        lines[0],
        "SessionID=S-1 Timestamp=2024-05-01T12:03:22:045+0000 ThreadID=" + ThreadId() +
            " Component=zol-lib_ZolController ErrorID=Timeout! Description=\"Fn: cache not populated\"");
    // No session id, no tag, no message: those fields are left out; 7 ms are three digits.
    EXPECT_EQ(lines[1], "Timestamp=2024-05-01T12:03:22:007+0000 ThreadID=" + ThreadId() +
                            " Component=zol-lib_ZolController");
}

// A name in a message that holds a newline or a right-to-left mark leaves the record one line, read
// in its order; a name in another script stays as it is.
TEST(LogTargetDefault, MessageIsOneLineWhateverANameInItHolds) {
    LogScope scope;
    lumaris::testing::TempDir dir;
    auto target = OpenedTarget(scope, dir.Path());
    Write(*target, 50, nullptr, "", "%s", "refused /srv/a\nb");
    Write(*target, 50, nullptr, "", "%s", "refused /srv/a\u202Egnp.exe");
    Write(*target, 50, nullptr, "", "%s", "read /home/ren\u00E9/\u65E5\u672C");
    auto lines = LinesOf(dir / "t.log");
    // A newline written raw would split the first record and make this four.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with("Description=\"refused /srv/a\\nb\"")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("Description=\"refused /srv/a\\u202egnp.exe\"")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("Description=\"read /home/ren\u00E9/\u65E5\u672C\"")) << lines[2];
}

TEST(LogTargetDefault, TimestampOfAGivenTimeInTheLocalZone) {
    LogScope scope;
    // Made after the LogScope, so it replaces that scope's UTC and is undone before it. India is
    // 5:30 ahead, which turns 12:03:22 into 17:33:22.
    signin_tests::ZoneScope zone("Asia/Kolkata");
    LogTargetDefault target("ZOL");
    // The argument is in milliseconds: seconds times 1000 plus 5 gives the 005. The target was
    // never opened, so formatting needs no file.
    EXPECT_EQ(target.FormatTimestamp(int64_t(kFixedSeconds) * 1000 + 5), "2024-05-01T17:33:22:005+0530");
}

TEST(LogTargetDefault, RedactsTokensAndPasswords) {
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln";
    struct Case {
        std::string message;
        std::string description;  // empty: no Description field
    };
    // A message counts as holding a token when "eyJ" is followed later by ".eyJ"; either one
    // alone, or the two in the other order, passes through. The password rule looks for
    // "password=" in lower case, even with nothing after it, and replaces the whole message, not
    // just the value.
    const Case cases[] = {
        {"token " + jwt + " sent", "Found access/device token. Log skipped."},
        {"eyJ alone, then .eyX", "eyJ alone, then .eyX"},
        {".eyJ before eyJ", ".eyJ before eyJ"},
        {"user password=hunter2", "Log skipped."},
        {"password=", "Log skipped."},
        {"user Password=hunter2", "user Password=hunter2"},
        {"eyJ", "eyJ"},
        {"", ""},
    };
    LogScope scope;
    lumaris::testing::TempDir dir;
    auto target = OpenedTarget(scope, dir.Path());
    for (const auto& c : cases)
        Write(*target, 30, "S", "", "%s", c.message.c_str());
    auto lines = LinesOf(dir / "t.log");
    // A redacted message still writes its record, so line i belongs to case i.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string tail = " Component=zol-lib_ZolController";
        if (!cases[i].description.empty()) tail += " Description=\"" + cases[i].description + "\"";
        EXPECT_TRUE(lines[i].ends_with(tail)) << cases[i].message << " -> " << lines[i];
    }
}

TEST(LogTargetDefault, CutsLongMessagesAndFiltersByLevel) {
    LogScope scope;
    lumaris::testing::TempDir dir;
    auto target = OpenedTarget(scope, dir.Path());
    // The two writes below rest on this default: 20 lies under it and is dropped, 30 is equal to
    // it and is written.
    ASSERT_EQ(target->GetLogLevel(), 30);
    Write(*target, 20, "S", "", "%s", "dropped");
    std::string longText(5000, 'x');
    Write(*target, 30, "S", "", "%s", longText.c_str());
    auto lines = LinesOf(dir / "t.log");
    ASSERT_EQ(lines.size(), 1u);
    // Of 5000 characters 4094 are kept, and the closing quote still follows them.
    EXPECT_TRUE(lines[0].ends_with("Description=\"" + std::string(4094, 'x') + "\""));
}

TEST(LogTargetDefault, IdentityRecord) {
    LogScope scope;
    lumaris::testing::TempDir dir;
    auto target = OpenedTarget(scope, dir.Path());
    target->WriteMessage("S", "codec", "device", "user", "value");
    // Absent values are treated differently by field: a null session id and an empty account value
    // drop their fields, while a null codec id leaves an empty "CodecID=".
    target->WriteMessage(nullptr, nullptr, "device", "user", "");
    auto lines = LinesOf(dir / "t.log");
    ASSERT_EQ(lines.size(), 2u);
    std::string stamp = "Timestamp=2024-05-01T12:03:22:045+0000 ThreadID=" + ThreadId();
    EXPECT_EQ(lines[0],
              "SessionID=S " + stamp + " CodecID=codec DeviceID=device OSUserID=user AccountID=value");
    EXPECT_EQ(lines[1], stamp + " CodecID= DeviceID=device OSUserID=user");
}

TEST(LogTargetDefault, NewFilesArePrivateExistingKeepTheirMode) {
    LogScope scope;
    lumaris::testing::TempDir dir;
    // The returned target is dropped at once; the file it made stays for the check.
    OpenedTarget(scope, dir.Path(), "new.log");
    EXPECT_EQ(StatOf(dir / "new.log").st_mode & 07777, 0600u);
    lumaris::testing::WriteFile(dir / "old.log", "");
    // Sets the mode outright, so the check does not hang on the umask. The wanted 0640 differs
    // from the 0600 of new files, so a reset by the target would show.
    ASSERT_EQ(::chmod((dir / "old.log").c_str(), 0640), 0);
    OpenedTarget(scope, dir.Path(), "old.log");
    EXPECT_EQ(StatOf(dir / "old.log").st_mode & 07777, 0640u);
}

TEST(LogTargetDefault, PlacingTheFile) {
    LogScope scope;
    LogTargetDefault placed("ZOL");
    // With neither name nor folder the target picks the library's log folder and
    // ZOLClientDefault.log, which is not the file DefaultLog() names. This call already creates
    // the file, without the Open() that takes no arguments.
    EXPECT_TRUE(placed.Open(nullptr, nullptr));
    EXPECT_EQ(placed.GetPath(), scope.LogFolder() + "/ZOLClientDefault.log");
    EXPECT_TRUE(std::filesystem::is_regular_file(placed.GetPath()));

    LogTargetDefault nested("ZOL");
    // A name with a folder in it is refused, and the target stays disabled, so the later Open()
    // fails too.
    EXPECT_FALSE(nested.Open("logs/a.log", nullptr));
    EXPECT_FALSE(nested.IsEnabled());
    EXPECT_FALSE(nested.Open());
}

TEST(LogTargetDefault, RotationOfTheDefaultFile) {
    struct Case {
        uint64_t size;
        bool rotated;
    };
    // 1 MiB stays and 2 MiB rotates, both after the same 1800 second pause, so here the size alone
    // decides.
    const Case cases[] = {{1048576, false}, {2097152, true}};
    for (const auto& c : cases) {
        LogScope scope;
        lumaris::testing::TempDir dir;
        const std::string path = dir / "ZOLClient_default.log";
        auto target = OpenedTarget(scope, dir.Path(), "ZOLClient_default.log");
        GrowTo(path, c.size);
        scope.SetNow(kFixedSeconds + 1800);
        Write(*target, 30, "S", "", "%s", "first after the pause");  // compared with the line before it
        EXPECT_TRUE(RotatedCopies(dir.Path(), "ZOLClient_default").empty()) << c.size;
        // This write does the rotation: the first line goes away with the old file, and "second"
        // starts the new one.
        Write(*target, 30, "S", "", "%s", "second");
        auto copies = RotatedCopies(dir.Path(), "ZOLClient_default");
        if (!c.rotated) {
            EXPECT_TRUE(copies.empty()) << c.size;
            // Without a rotation the time stays at that of opening, not at the moved clock.
            EXPECT_EQ(target->LastRotationTime(), kFixedSeconds) << c.size;
            continue;
        }
        ASSERT_EQ(copies.size(), 1u);
        // The copy holds the file as it was: its bytes and the one line written since.
        std::string copied = lumaris::testing::ReadFile(copies[0]);
        EXPECT_GT(copied.size(), c.size);
        // The padding holds no newline, so the one found at the very end shows that exactly one
        // line was added.
        EXPECT_EQ(copied.find('\n'), copied.size() - 1);
        EXPECT_TRUE(copied.ends_with("Description=\"first after the pause\"\n"));
        EXPECT_EQ(StatOf(copies[0]).st_mode & 07777, 0600u);
        auto lines = LinesOf(path);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with("Description=\"second\""));
        EXPECT_EQ(target->LastRotationTime(), kFixedSeconds + 1800);
    }
}

TEST(LogTargetDefault, RotationWaitsForTheInterval) {
    LogScope scope;
    lumaris::testing::TempDir dir;
    auto target = OpenedTarget(scope, dir.Path(), "ZOLClient_default.log");
    GrowTo(dir / "ZOLClient_default.log", 2097152);
    // One second short of the 1800 that rotates in the test above, with the same 2 MiB file. Two
    // writes are needed because the first after a pause does not rotate even when the interval is
    // over.
    scope.SetNow(kFixedSeconds + 1799);
    Write(*target, 30, "S", "", "%s", "a");
    Write(*target, 30, "S", "", "%s", "b");
    EXPECT_TRUE(RotatedCopies(dir.Path(), "ZOLClient_default").empty());
}

// Files other than ZOLClient_default.log rotate on opening, with no size or pause needed. The old
// content moves whole into the copy and the live file starts at 0 bytes; an empty file has nothing
// to keep and yields no copy.
TEST(LogTargetDefault, OtherFilesRotateWhenOpenedUnlessEmpty) {
    LogScope scope;
    lumaris::testing::TempDir dir;
    lumaris::testing::WriteFile(dir / "ZOLClient_app.log", "old line\n");
    lumaris::testing::WriteFile(dir / "ZOLClient_empty.log", "");
    auto target = OpenedTarget(scope, dir.Path(), "ZOLClient_app.log");
    auto copies = RotatedCopies(dir.Path(), "ZOLClient_app");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(lumaris::testing::ReadFile(copies[0]), "old line\n");
    EXPECT_EQ(std::filesystem::file_size(dir / "ZOLClient_app.log"), 0u);

    auto empty = OpenedTarget(scope, dir.Path(), "ZOLClient_empty.log");
    EXPECT_TRUE(RotatedCopies(dir.Path(), "ZOLClient_empty").empty());
}

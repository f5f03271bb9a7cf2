/*
 * Runs the engine's file helpers on real temporary directories and checks the result together with
 * the error code or log line that goes with it. Tests on files open their directory through
 * held(), pass names relative to it, and then look at the disk by full path, independently of the
 * helper. The two number parsers are driven by tables that share ParseCase. Where a file is
 * checked before it is named, the writer callback runs first and the check second, and the test
 * exchanges the temporary file at either point.
 */
#include "download/engine/EngineFileUtils.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ostream>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "download/engine/EngineLog.h"
#include "download/engine/TransferErrorInfo.h"
#include "download/engine/tests/TestSupport.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

namespace gde {
namespace {

using lumaris::testing::TempDir;

// The folder of a test, reached as a run reaches its target.
HeldFolder held(const TempDir& dir) {
    HeldFolder folder = HeldFolder::Open(dir.Path(), HeldFolder::Options{});
    // EXPECT_TRUE, since a fatal ASSERT returns without a value and does not compile in a function
    // that returns one. A folder that failed to open is still handed to the test.
    EXPECT_TRUE(folder.ok()) << dir.Path();
    return folder;
}

TEST(EngineFileUtils, CreateFileReplacesAndRefusesLinks) {
    TempDir dir;
    const HeldFolder folder = held(dir);
    const std::string path = dir / "f";
    testing::writeWholeFile(path, "old");
    int err = 0;
    FileIdentity identity;
    // A file found at the name is emptied, but it is not the call's to name as made (nor to remove).
    identity.known = true;
    ASSERT_TRUE(createFile(folder, "f", err, &identity));
    EXPECT_EQ(testing::readWholeFile(path), "");
    EXPECT_FALSE(identity.known);
    // One it makes is named by its identity.
    ASSERT_TRUE(createFile(folder, "made", err, &identity));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "made").c_str(), &st), 0);
    EXPECT_TRUE(identity.known);
    EXPECT_EQ(identity.inode, static_cast<uint64_t>(st.st_ino));

    testing::writeWholeFile(dir / "victim", "keep");
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "link").c_str()), 0);
    testing::EngineLogLines log;
    // ELOOP is what open() gives for a link under O_NOFOLLOW. Reading the victim afterwards shows
    // that nothing was emptied through the link before the refusal.
    EXPECT_FALSE(createFile(folder, "link", err));
    EXPECT_EQ(err, ELOOP);
    EXPECT_EQ(testing::readWholeFile(dir / "victim"), "keep");
    EXPECT_TRUE(
        log.hasPrefix(kEngineError, "Error creating local file. Error code: " + std::to_string(ELOOP)));

    EXPECT_FALSE(createFile(folder, "no/such/folder/f", err));
    EXPECT_EQ(err, ENOENT);
    // A new file gets exactly the run's mode, whatever the umask.
    const mode_t before = ::umask(0);
    // With a umask of 0 nothing is masked off, so a mode requested too wide would show in the stat
    // below. The umask belongs to the whole process, so a fatal ASSERT here would return before
    // the old one is restored.
    EXPECT_TRUE(createFile(folder, "new", err));
    ::umask(before);
    ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
    // 07777 drops the file type but keeps setuid, setgid and sticky, so a stray special bit fails
    // the comparison too.
    EXPECT_EQ(st.st_mode & 07777, kRunFileMode);
}

TEST(EngineFileUtils, TruncateFile) {
    TempDir dir;
    const HeldFolder folder = held(dir);
    const std::string path = dir / "f";
    int64_t code = 0;
    EXPECT_TRUE(truncateFile(folder, "f", code, 100));  // missing: nothing to do
    EXPECT_FALSE(std::filesystem::exists(path));

    testing::writeWholeFile(path, "abc");
    // 5ull << 30 is 5368709120 and needs 33 bits: a length cut to 32 bits would leave 1073741824
    // and fail the size check.
    ASSERT_TRUE(truncateFile(folder, "f", code, 5ull << 30));  // beyond 4 GiB, sparse
    EXPECT_EQ(std::filesystem::file_size(path), 5ull << 30);
    ASSERT_TRUE(truncateFile(folder, "f", code, 2));
    EXPECT_EQ(testing::readWholeFile(path), "ab");
}

TEST(EngineFileUtils, TruncateFailureIsReportedNotHidden) {
    TempDir dir;
    const HeldFolder folder = held(dir);
    std::filesystem::create_directory(dir / "folder");
    int64_t code = 0;
    std::string why;
    EXPECT_FALSE(truncateFile(folder, "folder", code, 10, nullptr, &why));  // a folder cannot be opened for writing
    EXPECT_EQ(code, EISDIR);  // the failure itself, never a full disk
    // rfind from position 0 can match only at the start, so the reason must open with the full
    // path of the entry, a colon and a space.
    EXPECT_EQ(why.rfind(dir / "folder" + ": ", 0), 0u) << why;
}

TEST(EngineFileUtils, DeleteFile) {
    testing::EngineLogLines log;
    TempDir dir;
    const HeldFolder folder = held(dir);
    int64_t code = 0;
    EXPECT_FALSE(deleteFile(folder, "", code));
    EXPECT_EQ(code, -80);
    EXPECT_TRUE(log.has(kEngineWarn, "deleteFile : invalid filePath to delete"));
    // Reset so that the -80 expected next has to come from the overload that takes a path, not
    // from the call above.
    code = 0;
    EXPECT_FALSE(deleteFile("", code));
    EXPECT_EQ(code, -80);

    // An entry that is already absent counts as deleted, and so does a path whose parent folders
    // do not exist.
    EXPECT_TRUE(deleteFile(folder, "missing", code));
    EXPECT_TRUE(log.has(kEngineTrace, "File does not exist!"));
    EXPECT_TRUE(deleteFile(dir / "no/such/folder/f", code));

    testing::writeWholeFile(dir / "f", "x");
    EXPECT_TRUE(deleteFile(folder, "f", code));
    EXPECT_FALSE(std::filesystem::exists(dir / "f"));
    testing::writeWholeFile(dir / "g", "x");
    EXPECT_TRUE(deleteFile(dir / "g", code));  // by path: the folder reached first
    EXPECT_FALSE(std::filesystem::exists(dir / "g"));

    std::filesystem::create_directory(dir / "d");
    code = 0;
    EXPECT_FALSE(deleteFile(folder, "d", code));
    EXPECT_EQ(code, EISDIR);
}

TEST(EngineFileUtils, RenameFileNeverReplaces) {
    testing::EngineLogLines log;
    TempDir dir;
    const HeldFolder folder = held(dir);
    testing::writeWholeFile(dir / "src", "new");
    testing::writeWholeFile(dir / "dst", "old");
    int64_t code = 0;
    // The new name comes before the old one. A plain rename() would silently replace dst; here the
    // call fails, and the next rename succeeding shows that src survived.
    EXPECT_FALSE(renameFile(folder, "dst", "src", code));
    EXPECT_EQ(code, EEXIST);
    EXPECT_EQ(testing::readWholeFile(dir / "dst"), "old");
    EXPECT_TRUE(log.hasPrefix(kEngineError, "Failed to rename the file from " + (dir / "src")));

    ASSERT_TRUE(renameFile(folder, "final", "src", code));
    EXPECT_EQ(testing::readWholeFile(dir / "final"), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "src"));

    EXPECT_FALSE(renameFile(folder, "", "final", code));
    EXPECT_TRUE(log.has(kEngineWarn, "invalid params for renameFile"));
}

TEST(EngineFileUtils, ExistenceBelowTheFolder) {
    TempDir dir;
    const HeldFolder folder = held(dir);
    std::filesystem::create_directories(dir / "a/b/c");
    EXPECT_TRUE(directoryExists(dir / "a/b/c"));
    testing::writeWholeFile(dir / "a/b/c/f", "x");
    EXPECT_TRUE(fileExists(folder, "a/b/c/f"));
    // A link counts as an entry, followed or not.
    ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
    // The link leads nowhere, so a check that followed it, as stat() does, would report nothing
    // there.
    EXPECT_TRUE(fileExists(folder, "dangling"));
    testing::EngineLogLines log;
    EXPECT_FALSE(fileExists(folder, "missing"));
    EXPECT_FALSE(directoryExists(dir / "missing"));
    EXPECT_TRUE(log.has(kEngineTrace, "Unable to detect directory existence for " + (dir / "missing")));
}

TEST(EngineFileUtils, WriteStringToFileIsAtomic) {
    TempDir dir;
    const HeldFolder folder = held(dir);
    int err = 0;
    EXPECT_FALSE(writeStringToFile(folder, "", "x", err));
    const std::string path = dir / "state";
    // The length of 3 carries the embedded NUL: built from the literal alone, the string would
    // stop at "a".
    ASSERT_TRUE(writeStringToFile(folder, "state", std::string("a\0b", 3), err));
    EXPECT_EQ(testing::readWholeFile(path), std::string("a\0b", 3));
    ASSERT_TRUE(writeStringToFile(folder, "state", "again", err));
    EXPECT_EQ(testing::readWholeFile(path), "again");

    // A link at the name is neither written through nor replaced: only the run's own file is.
    testing::writeWholeFile(dir / "victim", "keep");
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "link").c_str()), 0);
    EXPECT_FALSE(writeStringToFile(folder, "link", "new", err));
    EXPECT_EQ(err, EPERM);
    EXPECT_EQ(testing::readWholeFile(dir / "victim"), "keep");
    // readlink() fails on anything but a link, so a positive length proves the link is still
    // there. It writes no terminator; the zeroed array with one byte held back supplies it.
    char target[64] = {};
    EXPECT_GT(::readlink((dir / "link").c_str(), target, sizeof target - 1), 0);

    EXPECT_FALSE(writeStringToFile(folder, "missing/state", "x", err));
    EXPECT_EQ(err, ENOENT);
    // Counted after the refused writes as well, so a temporary file left by a failure would also
    // show as an extra entry.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        ++entries;
    EXPECT_EQ(entries, 3u);  // state, victim, link: no temporary file left
}

TEST(EngineFileUtils, ConsoleUserHomeComesFromTheProfile) {
    lumaris::testing::ProfileScope profile;
    std::string home;
    EXPECT_TRUE(getConsoleUserHome(home));
    EXPECT_EQ(home, profile.Home());
}

TEST(EngineFileUtils, NobodyAtTheConsoleGivesTheEffectiveUsersHome) {
    Json::Value extra(Json::objectValue);
    // With a null console user the lookup falls back to the passwd entry of the effective user.
    extra["consoleUser"] = Json::Value(Json::nullValue);
    lumaris::testing::ProfileScope profile(extra);
    const uid_t before = geteuid();
    // A call that returned true without storing a home would leave this text and fail the
    // comparison.
    std::string home = "unchanged";
    EXPECT_TRUE(getConsoleUserHome(home));
    EXPECT_EQ(geteuid(), before);
    // getpwuid() may return static storage that a later call overwrites, so it is called after the
    // helper and read at once.
    struct passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(home, pw->pw_dir);
}

// One row of either parser table. The value is compared on failure too, so failing rows list 0:
// the parser has to clear its output.
struct ParseCase {
    std::string text;
    bool ok;
    uint64_t value;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << "\"" << c.text << "\"";
}

class StringToUInt64 : public ::testing::TestWithParam<ParseCase> {};

TEST_P(StringToUInt64, ParsesSixtyFourBits) {
    // No row expects 123, so a parser that returned without storing a value would fail.
    uint64_t value = 123;
    EXPECT_EQ(stringToUInt64(GetParam().text, value), GetParam().ok);
    EXPECT_EQ(value, GetParam().value);
}

// The rows follow strtoull: leading whitespace and a sign are accepted, reading stops at the first
// non-digit, and overflow saturates. A minus negates modulo 2^64, so "-2" gives UINT64_MAX - 1.
// Input fails when no digit stands where the number should begin, as in " - 5", where a space
// follows the sign.
INSTANTIATE_TEST_SUITE_P(
    Table, StringToUInt64,
    ::testing::Values(ParseCase{"0", true, 0}, ParseCase{"2147483647", true, 2147483647ull},
                      ParseCase{"2147483648", true, 2147483648ull},  // 2 GiB
                      ParseCase{"4294967296", true, 4294967296ull},
                      ParseCase{"5000000000", true, 5000000000ull},
                      ParseCase{"18446744073709551615", true, UINT64_MAX},
                      ParseCase{"18446744073709551616", true, UINT64_MAX}, ParseCase{"-1", true, UINT64_MAX},
                      ParseCase{"-2", true, UINT64_MAX - 1}, ParseCase{"  +42abc", true, 42},
                      ParseCase{"\t7", true, 7}, ParseCase{"", false, 0}, ParseCase{"abc", false, 0},
                      ParseCase{"-", false, 0}, ParseCase{" - 5", false, 0}));

class ParseDecimal : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDecimal, AllDigitsOrNothing) {
    uint64_t value = 123;
    const std::string& text = GetParam().text;
    EXPECT_EQ(parseDecimal(text.data(), text.size(), value), GetParam().ok);
    EXPECT_EQ(value, GetParam().value);
}

// Overflow is a failure here: 18446744073709551616 is 2^64, one past the maximum, and gives false
// and 0 instead of saturating. "12a" gives 0, not the 12 read so far. Empty text is a valid 0, so
// a caller that needs a digit must check the length itself.
INSTANTIATE_TEST_SUITE_P(Table, ParseDecimal,
                         ::testing::Values(ParseCase{"123", true, 123}, ParseCase{"12a", false, 0},
                                           ParseCase{"a12", false, 0}, ParseCase{"", true, 0},
                                           ParseCase{"0000", true, 0},
                                           ParseCase{"5000000000", true, 5000000000ull},
                                           ParseCase{"18446744073709551615", true, UINT64_MAX},
                                           ParseCase{"18446744073709551616", false, 0},
                                           ParseCase{"99999999999999999999", false, 0},
                                           ParseCase{" 1", false, 0}, ParseCase{"+1", false, 0}));

// The temporary name beside the file cannot be made ahead of the write: names of the form another
// user could guess (this process's id and a small number) are passed over, and the write succeeds.
TEST(EngineFileUtils, TemporaryNamesMadeAheadDoNotFailAWrite) {
    struct Case {
        const char* name;
        // The second argument takes the temporary path where the helper reveals it. The replacing
        // write leaves it empty, which skips the checks on the name.
        std::function<bool(const HeldFolder& folder, std::string& temporary)> write;
    };
    const Case cases[] = {
        {"replacing write",
         [](const HeldFolder& folder, std::string&) {
             int err = 0;
             return writeStringToFile(folder, "f", "new", err);
         }},
        {"new file, checked before it is named",
         [](const HeldFolder& folder, std::string& temporary) {
             int err = 0;
             return writeNewFileInPieces(
                 folder, "f", [](const PieceWriter& write) { return write("new", 3); },
                 [&temporary, &folder](const std::string& name) {
                     temporary = pathIn(folder, name);
                     return true;
                 },
                 err);
         }},
    };
    constexpr int kMadeAhead = 2048;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "f";
        const std::string prefix = path + ".tmp." + std::to_string(::getpid()) + ".";
        // Occupies the numbers 0 to 2047 under this process's id, so a writer that counted up from
        // 0 and gave up within 2048 attempts would fail.
        for (int n = 0; n < kMadeAhead; ++n)
            testing::writeWholeFile(prefix + std::to_string(n), "theirs");
        std::string temporary;
        // The folder from held() lives until the end of this full expression, so it stays open
        // during the write. A failure is recorded without leaving the test, so the other case
        // still runs.
        if (!c.write(held(dir), temporary)) {
            ADD_FAILURE() << "the write failed";
            continue;
        }
        EXPECT_EQ(testing::readWholeFile(path), "new");
        if (!temporary.empty()) {
            EXPECT_EQ(temporary.rfind(prefix, 0), 0u) << temporary;
            // What follows the prefix must be digits alone and fit in 64 bits, or parseDecimal
            // returns false.
            uint64_t number = 0;
            EXPECT_TRUE(parseDecimal(temporary.data() + prefix.size(), temporary.size() - prefix.size(), number));
        }
        size_t entries = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
            ++entries;
            if (entry.path().string() != path) {
                EXPECT_EQ(testing::readWholeFile(entry.path().string()), "theirs") << entry.path();
            }
        }
        // 2048 files made ahead plus f gives 2049. Fewer means the write removed one of them, more
        // means it left its own temporary file.
        EXPECT_EQ(entries, static_cast<size_t>(kMadeAhead) + 1);
    }
}

// A file checked before it is named gets the name only when the temporary name still holds the very
// file written, before the check and after it: a file put in its place (by the owner of the folder,
// who may rename there) is never named, nor removed, and the check never reads it.
TEST(EngineFileUtils, OnlyTheFileWrittenAndCheckedIsNamed) {
    // BeforeTheCheck swaps inside the writer callback once the bytes are written; DuringTheCheck
    // swaps inside the check after it has read them.
    enum class Swap { None, BeforeTheCheck, DuringTheCheck };
    struct Case {
        const char* name;
        Swap swap;
    };
    const Case cases[] = {
        {"nothing swapped", Swap::None},
        {"another file at the temporary name before the check", Swap::BeforeTheCheck},
        {"another file at the temporary name once the check has read", Swap::DuringTheCheck},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const HeldFolder folder = held(dir);
        // Moves the file written aside and puts another file of the same user at its name.
        const auto swapIn = [&dir] {
            for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
                const std::string name = entry.path().filename().string();
                // The loop ends at the first match because the directory changes under the
                // iterator: going on, it might meet the file just put there and move that one too.
                if (name.rfind("f.tmp.", 0) != 0) continue;
                // Moving first keeps the written file alive under another name, so the file
                // created next has a different inode. Overwriting in place would keep the same
                // file and swap nothing.
                std::filesystem::rename(entry.path(), dir / "moved");
                testing::writeWholeFile(entry.path().string(), "theirs");
                return entry.path().string();
            }
            return std::string();
        };
        std::string swapped;
        std::string read;
        int checks = 0;
        int err = 0;
        const bool named = writeNewFileInPieces(
            folder, "f",
            [&](const PieceWriter& write) {
                if (!write("new", 3)) return false;
                // The writer still reports success, so the exchange has to be noticed by
                // writeNewFileInPieces itself before it runs the check.
                if (c.swap == Swap::BeforeTheCheck) swapped = swapIn();
                return true;
            },
            [&](const std::string& name) {
                ++checks;
                // Read before the swap, so the check approves the genuine content and only another
                // look at the name afterwards can catch the exchange.
                read = testing::readWholeFile(pathIn(folder, name));
                if (c.swap == Swap::DuringTheCheck) swapped = swapIn();
                return true;
            },
            err);
        if (c.swap == Swap::None) {
            EXPECT_TRUE(named);
            EXPECT_EQ(read, "new");
            EXPECT_EQ(testing::readWholeFile(dir / "f"), "new");
            continue;
        }
        // An empty path means that no swap took place, and the refusals expected below would then
        // have no cause.
        ASSERT_FALSE(swapped.empty()) << "no temporary file to swap";
        EXPECT_FALSE(named);
        EXPECT_EQ(err, EPERM);
        EXPECT_FALSE(std::filesystem::exists(dir / "f")) << testing::readWholeFile(dir / "f");
        // The other file stays where it was put, as it was.
        EXPECT_EQ(testing::readWholeFile(swapped), "theirs");
        // A swap before the check is refused without calling it, giving 0; a swap during it comes
        // after the one call, giving 1.
        EXPECT_EQ(checks, c.swap == Swap::BeforeTheCheck ? 0 : 1) << "the check read " << read;
    }
}

TEST(EngineFileUtils, ParseDecimalReadsOnlyCountCharacters) {
    uint64_t value = 0;
    // The text goes on after the count, so a parser that ran to the terminator would give 12345.
    EXPECT_TRUE(parseDecimal("12345", 3, value));
    EXPECT_EQ(value, 123u);
}

TEST(EngineFileUtils, DecimalText) {
    std::string out;
    EXPECT_TRUE(uint64ToString(UINT64_MAX, out));
    EXPECT_EQ(out, "18446744073709551615");
    // Zero is the edge case of a loop that divides until nothing is left: it would produce no
    // digit. The string still holds the previous result, which must be replaced, not extended.
    EXPECT_TRUE(uint64ToString(0, out));
    EXPECT_EQ(out, "0");
    EXPECT_TRUE(copyString("x y", out));
    EXPECT_EQ(out, "x y");
}

}  // namespace
}  // namespace gde

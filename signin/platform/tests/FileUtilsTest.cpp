/*
 * Exercises the file helpers against real files in a temporary folder made anew for each test, and
 * the environment lookup against variables set on the spot. Besides the return value, the tests
 * check what a failed call leaves behind: output strings and numbers keep their old value,
 * existing files keep their content, and no stray temporary file remains. The last file test uses
 * a ProfileScope instead, because ReadTmpFile looks below the profile's root.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "signin/platform/OSUtils.h"
#include "signin/platform/ZolFileUtils.h"
#include "signin/platform/tests/StatOf.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

using lumaris::testing::MakeDirs;
using lumaris::testing::ReadFile;
using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;
using orvex::zol::internal::OSUtils;
using orvex::zol::internal::ZolFileUtils;

namespace {

// Masks off the file type and keeps the permission, set-id and sticky bits, so the result compares
// directly with a value such as 0640.
mode_t ModeOf(const std::string& path) {
    return signin_tests::StatOf(path).st_mode & 07777;
}

// Counts hidden names too, since directory_iterator skips just "." and "..". A leftover temporary
// file therefore shows up whatever it is called. Subfolders count as one entry and are not
// entered.
size_t EntriesIn(const std::string& folder) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

}  // namespace

TEST(ZolFileUtils, ExistenceAndFolderTrees) {
    TempDir tmp;
    WriteFile(tmp / "file", "x");
    MakeDirs(tmp / "folder");
    symlink((tmp / "folder").c_str(), (tmp / "link-to-folder").c_str());
    struct Case {
        std::string path;
        bool file, folder;
    };
    // Both checks follow links, so a link to a folder counts as a folder. A missing path is
    // neither.
    const Case cases[] = {
        {tmp / "file", true, false},
        {tmp / "folder", false, true},
        {tmp / "link-to-folder", false, true},
        {tmp / "missing", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZolFileUtils::IsFileExists(c.path), c.file) << c.path;
        EXPECT_EQ(ZolFileUtils::IsDirectoryExists(c.path), c.folder) << c.path;
    }
    EXPECT_TRUE(ZolFileUtils::CreateDirectoryTree(tmp / "a/b/c"));
    EXPECT_TRUE(ZolFileUtils::IsDirectoryExists(tmp / "a/b/c"));
    // Repeating the call on an existing tree is a success; a regular file in the middle of the
    // path, as below, is not.
    EXPECT_TRUE(ZolFileUtils::CreateDirectoryTree(tmp / "a/b/c"));
    EXPECT_FALSE(ZolFileUtils::CreateDirectoryTree(tmp / "file/below"));
}

TEST(ZolFileUtils, ReadAppendsAndLeavesTextAloneOnFailure) {
    TempDir tmp;
    // The length is given because the text holds a zero byte: 4 + 1 + 8 = 13 bytes. Built from the
    // bare literal, the string would end after "body". With "head:" in front the result has 5 + 13
    // = 18 bytes.
    WriteFile(tmp / "f", std::string("body\0with nul", 13));
    std::string text = "head:";
    EXPECT_TRUE(ZolFileUtils::ReadFileToString(tmp / "f", text));
    EXPECT_EQ(text, std::string("head:body\0with nul", 18));
    EXPECT_FALSE(ZolFileUtils::ReadFile(tmp / "missing", text));
    EXPECT_FALSE(ZolFileUtils::ReadFile(tmp.Path(), text));  // a folder cannot be read
    EXPECT_EQ(text, std::string("head:body\0with nul", 18));

    // 12305 bytes, which is more than one 4096-byte block and no multiple of it. A reader that
    // stopped after one block, or lost the short last piece of 17 bytes, would fail here.
    std::string big(3 * 4096 + 17, 'q');
    WriteFile(tmp / "big", big);
    std::string read;
    EXPECT_TRUE(ZolFileUtils::ReadFileToString(tmp / "big", read));
    EXPECT_EQ(read, big);
}

TEST(ZolFileUtils, WriteReplacesThroughATemporaryFileKeepingTheMode) {
    TempDir tmp;
    const std::string path = tmp / "store";
    EXPECT_TRUE(ZolFileUtils::WriteStringToFile(path, "first, longer content"));
    EXPECT_EQ(ReadFile(path), "first, longer content");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // The new content is shorter than the old, so writing over the old bytes without cutting the
    // file would leave a tail of the first text.
    EXPECT_TRUE(ZolFileUtils::WriteStringToFile(path, "second"));
    EXPECT_EQ(ReadFile(path), "second");
    // A file newly made to replace the old one has a mode of its own, so the old 0640 must be
    // carried over explicitly.
    EXPECT_EQ(ModeOf(path), 0640u);
    EXPECT_EQ(EntriesIn(tmp.Path()), 1u);  // no temporary file left behind

    EXPECT_FALSE(ZolFileUtils::WriteStringToFile(tmp / "missing/store", "x"));
    MakeDirs(tmp / "folder");
    EXPECT_FALSE(ZolFileUtils::WriteStringToFile(tmp / "folder", "x"));
    // The two entries are "store" and "folder". The write that could not replace a folder must
    // have cleaned up after itself.
    EXPECT_EQ(EntriesIn(tmp.Path()), 2u);
}

TEST(ZolFileUtils, CopyReportsReadAndWriteErrors) {
    TempDir tmp;
    std::string content(10000, 'c');
    WriteFile(tmp / "src", content);
    EXPECT_TRUE(ZolFileUtils::CopyFile(tmp / "src", tmp / "dst"));
    EXPECT_EQ(ReadFile(tmp / "dst"), content);

    // This Linux device opens normally and fails on writing with "no space left", so the error has
    // to come from the write, not from the open.
    EXPECT_FALSE(ZolFileUtils::CopyFile(tmp / "src", "/dev/full"));         // a full disk
    EXPECT_FALSE(ZolFileUtils::CopyFile(tmp.Path(), tmp / "from-folder"));  // reading a folder fails
    // The source has to be found missing before the destination is emptied: "dst" is still
    // expected to hold the first copy at the end.
    EXPECT_FALSE(ZolFileUtils::CopyFile(tmp / "missing", tmp / "dst"));
    EXPECT_FALSE(ZolFileUtils::CopyFile(tmp / "src", tmp / "missing/dst"));
    EXPECT_EQ(ReadFile(tmp / "dst"), content);
}

TEST(ZolFileUtils, SizeTimeRenameRemove) {
    TempDir tmp;
    WriteFile(tmp / "f", "12345");
    symlink((tmp / "f").c_str(), (tmp / "link").c_str());
    uint64_t size = 99;
    EXPECT_TRUE(ZolFileUtils::GetFileSize(tmp / "f", size));
    EXPECT_EQ(size, 5u);
    EXPECT_TRUE(ZolFileUtils::GetFileSize(tmp / "link", size));
    // The system gives the length of the target path as the size of a symbolic link, so the value
    // is that path's length and not the 5 bytes of the file.
    EXPECT_EQ(size, (tmp / "f").size());  // the link itself
    size = 99;
    EXPECT_FALSE(ZolFileUtils::GetFileSize(tmp / "missing", size));
    EXPECT_EQ(size, 99u);

    // The first entry is the access time, the second the modification time. They differ so that a
    // mix-up shows. The time is then asked for through the link, and the old date proves that this
    // call follows links, while GetFileSize does not.
    struct timespec times[2] = {{1000000000, 0}, {1700000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "f").c_str(), times, 0), 0);
    uint64_t seconds = 0;
    EXPECT_TRUE(ZolFileUtils::GetFileModificationTime(tmp / "link", seconds));
    EXPECT_EQ(seconds, 1700000000u);
    EXPECT_FALSE(ZolFileUtils::GetFileModificationTime(tmp / "missing", seconds));

    EXPECT_TRUE(ZolFileUtils::RenameFile(tmp / "f", tmp / "g"));
    EXPECT_FALSE(ZolFileUtils::IsFileExists(tmp / "f"));
    EXPECT_TRUE(ZolFileUtils::RemoveFile(tmp / "g"));
    EXPECT_FALSE(ZolFileUtils::RemoveFile(tmp / "g"));
}

TEST(ZolFileUtils, FindFilesMatching) {
    TempDir tmp;
    for (const char* name : {"ZOLClient_a.log", "ZOLClient_b.txt", ".hidden.log", "other.log"})
        WriteFile(tmp / name, "x");
    MakeDirs(tmp / "empty");

    // The entry already in the list shows that matches are appended.
    std::vector<std::string> found{"kept"};
    EXPECT_TRUE(ZolFileUtils::FindFilesMatching(tmp.Path(), {"ZOLClient_*", "*.log"}, found));
    // Folder order is unspecified, so the matches are sorted; the first element is the caller's
    // and stays out of the sort.
    std::sort(found.begin() + 1, found.end());
    // A file is listed once for each pattern it matches: "ZOLClient_a.log" fits both and appears
    // twice. A star also matches the leading dot of a hidden name.
    EXPECT_EQ(found, (std::vector<std::string>{"kept", tmp / ".hidden.log", tmp / "ZOLClient_a.log",
                                               tmp / "ZOLClient_a.log", tmp / "ZOLClient_b.txt",
                                               tmp / "other.log"}));

    std::vector<std::string> none;
    EXPECT_TRUE(ZolFileUtils::FindFilesMatching(tmp.Path(), {}, none));
    EXPECT_TRUE(none.empty());
    // An empty folder gives the same false as a missing one, whereas an empty pattern list on a
    // filled folder is a success without matches.
    EXPECT_FALSE(ZolFileUtils::FindFilesMatching(tmp / "empty", {"*"}, none));
    EXPECT_FALSE(ZolFileUtils::FindFilesMatching(tmp / "missing", {"*"}, none));
    EXPECT_TRUE(none.empty());
}

TEST(ZolFileUtils, ReadTmpFileReadsOnlyASafeFileInTheRootsTmp) {
    lumaris::testing::ProfileScope profile;
    const std::string tmp = profile.Root() + "/tmp";
    MakeDirs(tmp);
    WriteFile(tmp + "/multi", "stage\nsecond line\n");
    WriteFile(tmp + "/single", "prod");
    WriteFile(tmp + "/empty", "");
    // The mode is set by a separate chmod, since the umask usually strips group and world write
    // permission from a new file. 0664 lets the group write, 0646 everybody else.
    WriteFile(tmp + "/group-writable", "evil");
    ::chmod((tmp + "/group-writable").c_str(), 0664);
    WriteFile(tmp + "/world-writable", "evil");
    ::chmod((tmp + "/world-writable").c_str(), 0646);
    WriteFile(profile.Dir() + "/elsewhere", "evil");
    symlink((profile.Dir() + "/elsewhere").c_str(), (tmp + "/link").c_str());
    MakeDirs(tmp + "/folder");
    struct Case {
        std::string name;
        bool ok;
        std::string line;
    };
    // A success returns the first line without its line feed. An empty file is a success with an
    // empty line, so callers must look at the result to tell it from a refusal, which leaves the
    // output alone.
    const Case cases[] = {
        {"multi", true, "stage"},
        {"single", true, "prod"},
        {"empty", true, ""},
        {"group-writable", false, "unchanged"},
        {"world-writable", false, "unchanged"},
        {"link", false, "unchanged"},
        {"folder", false, "unchanged"},
        {"missing", false, "unchanged"},
        {"../elsewhere", false, "unchanged"},
        {"", false, "unchanged"},
    };
    for (const auto& c : cases) {
        std::string line = "unchanged";
        EXPECT_EQ(ZolFileUtils::ReadTmpFile(c.name, line), c.ok) << c.name;
        EXPECT_EQ(line, c.line) << c.name;
    }
}

TEST(OSUtilsEnvironment, SetEmptyAndUnsetVariables) {
    ::setenv("ZOL_TEST_EMPTY", "", 1);
    ::setenv("ZOL_TEST_VALUE", "stage", 1);
    ::unsetenv("ZOL_TEST_UNSET");
    std::string value = "unchanged";
    // A variable that is set but empty counts as present and clears the output. An unset one
    // returns false and keeps the earlier value, here "stage".
    EXPECT_TRUE(OSUtils::GetEnvironmentVariable("ZOL_TEST_EMPTY", value));
    EXPECT_EQ(value, "");
    EXPECT_TRUE(OSUtils::GetEnvironmentVariable("ZOL_TEST_VALUE", value));
    EXPECT_EQ(value, "stage");
    EXPECT_FALSE(OSUtils::GetEnvironmentVariable("ZOL_TEST_UNSET", value));
    EXPECT_EQ(value, "stage");
    ::unsetenv("ZOL_TEST_EMPTY");
    ::unsetenv("ZOL_TEST_VALUE");
}

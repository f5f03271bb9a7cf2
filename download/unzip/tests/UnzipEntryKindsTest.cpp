/*
 * Builds an archive for each test, extracts it and compares what lands in the destination:
 * contents, modes, links and extended attributes. Write, Extract and the folder paths come from
 * the UnzipTest fixture; tests that watch progress take a Handler, set a callback on it and call
 * extractAll themselves. The first argument of Extract and Handler selects how entry data is
 * treated: 0 for the ordinary archives, 1 for LZMA2 entries, and 7 as a value that is neither.
 */
#include <sys/xattr.h>

#include "download/unzip/tests/UnzipFixture.h"

using namespace unzip_test;
using lumaris::testing::AppleDoubleFile;
using lumaris::testing::FileEntry;
using lumaris::testing::FolderEntry;
using lumaris::testing::LinkEntry;
using lumaris::testing::Lzma2Entry;

namespace {

std::string Xattr(const std::string& path, const std::string& name) {
    char value[4096];
    const ssize_t n = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    return n < 0 ? std::string("<none>") : std::string(value, static_cast<size_t>(n));
}

bool XattrsWork(const std::string& folder) {
    // Support depends on the file system, so only a real write can tell. The probe file is removed
    // again whatever the result.
    const std::string probe = folder + "/.xattr-probe";
    lumaris::testing::WriteFile(probe, "");
    const bool ok = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    unlink(probe.c_str());
    return ok;
}

}  // namespace

TEST_F(UnzipTest, StoredAndDeflatedFilesInFolders) {
    const std::string big = Noise(700 * 1024);
    ZipEntrySpec stored = FileEntry("a/stored.txt", "stored bytes");
    stored.method = 0;
    // "a" and "a/b" have no entries of their own, so they must be made as parents of the files.
    Write({stored, FileEntry("a/b/deflated.bin", big), FileEntry("top.txt", ""), FolderEntry("empty/")});
    ASSERT_TRUE(Extract());
    EXPECT_EQ(Read(dest + "/a/stored.txt"), "stored bytes");
    EXPECT_EQ(Read(dest + "/a/b/deflated.bin"), big);
    EXPECT_EQ(Read(dest + "/top.txt"), "");
    EXPECT_TRUE(fs::is_directory(dest + "/empty"));
    EXPECT_EQ(Tree(dest),
              (std::vector<std::string>{"a", "a/b", "a/b/deflated.bin", "a/stored.txt", "empty", "top.txt"}));
}

TEST_F(UnzipTest, ModesAreMaskedAndZeroGivesTheUsualDefault) {
    struct Case {
        const char* name;
        uint32_t mode;
        mode_t expected;
    };
    // Only the bits in 0755 are kept: 0100666 gives 0644, and the set-user-ID, set-group-ID and
    // sticky bits go. A file with no permission bits at all gets 0644.
    const Case files[] = {
        {"plain", 0100644, 0644},  {"exec", 0100755, 0755},     {"setuid", 0104755, 04755 & 0755},
        {"setgid", 0102775, 0755}, {"sticky", 0101777, 0755},   {"world", 0100666, 0644},
        {"zero", 0, 0644},         {"typeonly", 0100000, 0644}, {"private", 0100600, 0600},
    };
    // A folder without permission bits gets 0755. 0555 also ends as 0755, since the owner must be
    // able to write, while 0700 stays as it is.
    const Case folders[] = {
        {"d-plain/", 040755, 0755}, {"d-world/", 040777, 0755}, {"d-sticky/", 041777, 0755},
        {"d-zero/", 040000, 0755},  {"d-ro/", 040555, 0755},    {"d-private/", 040700, 0700},
    };
    std::vector<ZipEntrySpec> entries;
    for (const auto& c : files)
        entries.push_back(FileEntry(c.name, "x", c.mode));
    for (const auto& c : folders)
        entries.push_back(FolderEntry(c.name, c.mode));
    Write(entries);
    ASSERT_TRUE(Extract());
    for (const auto& c : files)
        EXPECT_EQ(Mode(dest + "/" + c.name), c.expected) << c.name;
    for (const auto& c : folders)
        EXPECT_EQ(Mode(dest + "/" + c.name), c.expected) << c.name;
}

// A folder entry gives its mode only to a folder this run made (first as a parent or now); a folder
// that was there before keeps the mode it has.
TEST_F(UnzipTest, AFolderFoundKeepsItsModeAndOneMadeTakesTheEntrys) {
    struct Case {
        const char* label;
        std::vector<std::string> planted;  // folders made 0700 below the destination beforehand
        std::vector<ZipEntrySpec> entries;
        std::string folder;
        mode_t expected;
    };
    const Case cases[] = {
        {"a folder there before", {"sub"}, {FolderEntry("sub/", 040777), FileEntry("sub/f", "x")}, "sub", 0700},
        {"a folder there before, its entry after a file in it", {"sub"},
         {FileEntry("sub/f", "x"), FolderEntry("sub/", 040755)}, "sub", 0700},
        {"a nested folder there before", {"a", "a/b"}, {FolderEntry("a/b/", 040777)}, "a/b", 0700},
        {"a folder made as a parent, its entry later", {}, {FileEntry("made/f", "x"), FolderEntry("made/", 040750)},
         "made", 0750},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(dest);
        fs::create_directories(dest);
        for (const std::string& folder : c.planted) {
            ASSERT_EQ(::mkdir((dest + "/" + folder).c_str(), 0700), 0);
            // The mode given to mkdir passes through the umask; chmod makes it exactly 0700, which
            // differs from what any of the entries would give.
            ASSERT_EQ(::chmod((dest + "/" + folder).c_str(), 0700), 0);
        }
        Write(c.entries);
        ASSERT_TRUE(Extract());
        EXPECT_EQ(Mode(dest + "/" + c.folder), c.expected);
    }
}

TEST_F(UnzipTest, ModeOverrideReplacesEveryEntrysMode) {
    Write({FileEntry("a.sh", "x", 0100755), FileEntry("b.txt", "y", 0100644)});
    ASSERT_TRUE(Extract(0, false, 0600));
    EXPECT_EQ(Mode(dest + "/a.sh"), 0600u);
    EXPECT_EQ(Mode(dest + "/b.txt"), 0600u);
    // -1 switches the override off, so the entries' own modes count again.
    ASSERT_TRUE(Extract(0, false, -1));
    EXPECT_EQ(Mode(dest + "/a.sh"), 0755u);
    EXPECT_EQ(Mode(dest + "/b.txt"), 0644u);
}

TEST_F(UnzipTest, FolderWithReadOnlyModeStillTakesItsFiles) {
    // The folder comes first, so applying 0555 at once would shut an ordinary user out of writing
    // the file inside it.
    Write({FolderEntry("ro/", 040555), FileEntry("ro/inner.txt", "inside")});
    ASSERT_TRUE(Extract());
    EXPECT_EQ(Read(dest + "/ro/inner.txt"), "inside");
}

TEST_F(UnzipTest, SymbolicLinksAreMadeAfterEveryOtherEntry) {
    // The callback is a lambda without captures, so it reaches the list only because the list is
    // static. A static outlives the test, hence the clearing for runs repeated in one process.
    static std::vector<std::string> order;
    order.clear();
    // "bin/current" is listed before the folder it points to, so making the entries in archive
    // order would fail the order check below.
    Write({LinkEntry("bin/current", "../lib/v1"), FolderEntry("lib/v1/"),
           FileEntry("lib/v1/tool", "#!", 0100755), LinkEntry("top", "lib/v1/tool")});
    auto handler = Handler();
    handler->setProgressCallback(
        [](orvex::UnzipProgressInfo* info) {
            if (info->phase == orvex::kUnzipPhaseEntryDone) order.push_back(info->entryName);
            return int32_t{0};
        },
        nullptr);
    ASSERT_TRUE(handler->extractAll(zip, dest, false, -1));
    EXPECT_EQ(fs::read_symlink(dest + "/bin/current").string(), "../lib/v1");
    EXPECT_EQ(fs::read_symlink(dest + "/top").string(), "lib/v1/tool");
    // Reads through the link, which shows that its target resolves from the "bin" folder.
    EXPECT_EQ(Read(dest + "/bin/current/tool"), "#!");
    EXPECT_EQ(order, (std::vector<std::string>{"lib/v1/", "lib/v1/tool", "bin/current", "top"}));
}

TEST_F(UnzipTest, FlattenPutsEveryFileIntoTheDestination) {
    Write(
        {FolderEntry("a/"), FileEntry("a/b/c.txt", "c"), FileEntry("d/e.txt", "e"), FileEntry("f.txt", "f")});
    ASSERT_TRUE(Extract(0, true));
    EXPECT_EQ(Tree(dest), (std::vector<std::string>{"c.txt", "e.txt", "f.txt"}));
    EXPECT_EQ(Read(dest + "/c.txt"), "c");
}

TEST_F(UnzipTest, BackslashSeparatorsMakeFolders) {
    // A backslash at the end of a name marks a folder, just as a slash does.
    Write({FileEntry("dir\\sub\\f.txt", "deep"), FolderEntry("win\\")});
    ASSERT_TRUE(Extract());
    EXPECT_EQ(Read(dest + "/dir/sub/f.txt"), "deep");
    EXPECT_TRUE(fs::is_directory(dest + "/win"));
}

TEST_F(UnzipTest, Lzma2EntriesDecodeAndReportTheirBytes) {
    static uint64_t reported;
    reported = 0;
    const std::string big = Noise(3 * 1024 * 1024 + 17, 7);
    Write({Lzma2Entry("big.bin", big, 0100755), Lzma2Entry("small.txt", "hello"), Lzma2Entry("empty", ""),
           FolderEntry("dir/"), Lzma2Entry("dir/inner", std::string(100000, 'z'))});
    auto handler = Handler(1);
    handler->setProgressCallback(
        [](orvex::UnzipProgressInfo* info) {
            if (info->phase == orvex::kUnzipPhaseData) reported += info->byteCount;
            return int32_t{0};
        },
        nullptr);
    ASSERT_TRUE(handler->extractAll(zip, dest, false, -1));
    EXPECT_EQ(Read(dest + "/big.bin"), big);
    EXPECT_EQ(Read(dest + "/small.txt"), "hello");
    EXPECT_EQ(Read(dest + "/empty"), "");
    EXPECT_EQ(Read(dest + "/dir/inner"), std::string(100000, 'z'));
    EXPECT_EQ(Mode(dest + "/big.bin"), 0755u);
    // The count is of decoded bytes: 5 for "hello" and 100000 for the run of one letter, however
    // small its packed form. The empty file and the folder add nothing.
    EXPECT_EQ(reported, big.size() + 5 + 100000);
}

TEST_F(UnzipTest, Lzma2StreamThatResetsItsDictionaryDecodes) {
    // Two streams joined: the first without its end mark, the second starting with a dictionary
    // reset. A valid LZMA2 stream; the whole text comes out.
    const std::string first = Noise(300000, 3), second = Noise(200000, 4);
    uint8_t p1 = 0, p2 = 0;
    std::string a = lumaris::testing::Lzma2Encode(first, p1);
    const std::string b = lumaris::testing::Lzma2Encode(second, p2);
    // The joined entry has one property byte for its whole stream, so both halves must agree on
    // it.
    ASSERT_EQ(p1, p2);
    ASSERT_EQ(a.back(), '\0');
    // Left in place, this zero byte would end the stream before the second half.
    a.pop_back();
    ZipEntrySpec e = Lzma2Entry("joined", "");
    // The entry was made for empty content, so both its data (the property byte, then the stream)
    // and the size kept as decimal text, here 500000, must be replaced.
    e.data = std::string(1, static_cast<char>(p1)) + a + b;
    e.localExtra = std::to_string(first.size() + second.size());
    Write({e});
    ASSERT_TRUE(Extract(1));
    EXPECT_EQ(Read(dest + "/joined"), first + second);
}

TEST_F(UnzipTest, OtherEntryModesWriteEmptyFiles) {
    Write({FileEntry("a.txt", "content"), FolderEntry("d/"), FileEntry("d/b.txt", "more")});
    // An unknown value is not an error: extraction succeeds and the files are made, but without
    // their content.
    ASSERT_TRUE(Extract(7));
    EXPECT_EQ(Read(dest + "/a.txt"), "");
    EXPECT_EQ(Read(dest + "/d/b.txt"), "");
}

TEST_F(UnzipTest, AppleDoubleMetadataBecomesExtendedAttributes) {
    if (!XattrsWork(work))
        GTEST_SKIP() << "the temporary folder's file system has no user extended attributes";
    // Eight characters and 24 zeros make 32 bytes, the fixed size of Finder information.
    const std::string finder = "TEXTttxt" + std::string(24, '\0');
    const std::string apple = AppleDoubleFile(
        finder, {{"com.apple.quarantine", "0081;5f000000;Browser;"}, {"org.example.tag", "blue"}}, "RSRC");
    // "__MACOSX/dir/._file.txt" describes "dir/file.txt": the first folder and the "._" prefix are
    // dropped. "notes" lacks the prefix and must not be extracted.
    Write({FileEntry("dir/file.txt", "body"), FileEntry("__MACOSX/", ""), FolderEntry("__MACOSX/dir/"),
           FileEntry("__MACOSX/dir/._file.txt", apple),
           FileEntry("__MACOSX/._orphan", AppleDoubleFile("", {{"k", "v"}}, "")),
           FileEntry("__MACOSX/dir/notes", "not metadata")});
    ASSERT_TRUE(Extract());
    const std::string file = dest + "/dir/file.txt";
    EXPECT_EQ(Read(file), "body");
    // The names gain the "user." prefix, the namespace that Linux leaves open to ordinary
    // processes.
    EXPECT_EQ(Xattr(file, "user.com.apple.FinderInfo"), finder);
    EXPECT_EQ(Xattr(file, "user.com.apple.quarantine"), "0081;5f000000;Browser;");
    EXPECT_EQ(Xattr(file, "user.org.example.tag"), "blue");
    EXPECT_EQ(Xattr(file, "user.com.apple.ResourceFork"), "RSRC");
    // A base file missing from the archive is made empty and carries the metadata; all-zero Finder
    // information is not stored.
    EXPECT_EQ(Read(dest + "/orphan"), "");
    EXPECT_EQ(Xattr(dest + "/orphan", "user.k"), "v");
    EXPECT_EQ(Xattr(dest + "/orphan", "user.com.apple.FinderInfo"), "<none>");
    EXPECT_EQ(Tree(dest), (std::vector<std::string>{"dir", "dir/file.txt", "orphan"}));
    // The temporary copies are gone.
    EXPECT_TRUE(Tree(profile.Root() + "/tmp").empty());
}

// The metadata passes through a file in memory of a bounded size: an entry past it fails, applying
// nothing.
TEST_F(UnzipTest, AnAppleDoubleEntryPastItsBoundFailsTheEntry) {
    // The resource fork alone takes 16 << 20 = 16777216 bytes, and the rest of the AppleDouble
    // data comes on top of it.
    Write({FileEntry("f", "x"),
           FileEntry("__MACOSX/._f", AppleDoubleFile("TEXTttxt", {{"a", "b"}}, std::string(16 << 20, 'r')))});
    EXPECT_FALSE(Extract());
    EXPECT_TRUE(LoggedPrefix("Refusing the metadata entry __MACOSX/._f: "));
    // The attribute is small, so its absence shows that nothing was applied before the entry was
    // refused.
    EXPECT_EQ(Xattr(dest + "/f", "user.a"), "<none>");
    EXPECT_TRUE(Tree(profile.Root() + "/tmp").empty());
}

TEST_F(UnzipTest, MalformedAppleDoubleFailsTheEntry) {
    std::string apple = AppleDoubleFile("TEXTttxt", {{"a", "b"}}, "");
    apple.resize(apple.size() - 1);  // the attribute's value now runs past the end
    Write({FileEntry("f", "x"), FileEntry("__MACOSX/._f", apple)});
    EXPECT_FALSE(Extract());
    EXPECT_TRUE(LoggedPrefix("Malformed AppleDouble data for "));
    // The temporary folder must be empty after a failure just as after a success.
    EXPECT_TRUE(Tree(profile.Root() + "/tmp").empty());
}

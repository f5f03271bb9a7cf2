/*
 * Feeds the extractor archives that are malformed, oversized or aimed outside the destination, and
 * judges the outcome by the return value, the captured log and what is left on disk. Tests write
 * an archive to the fixture's zip path, extract into dest and run twice, with deflated entries
 * inflated whole and streamed. Some plant links, files or a running program in dest first, to see
 * that extraction neither follows nor replaces them. Loops over several cases clear the log and
 * remove dest each round, because a leftover line or file would distort the next check.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>

#include "download/unzip/tests/UnzipFixture.h"

using namespace unzip_test;
using lumaris::testing::Crc32;
using lumaris::testing::Deflate;
using lumaris::testing::FileEntry;
using lumaris::testing::FolderEntry;
using lumaris::testing::LinkEntry;
using lumaris::testing::Lzma2Entry;
using lumaris::testing::ReadFile;
using lumaris::testing::WriteFile;

namespace {

// Everything in the work folder besides the archive and the destination.
std::vector<std::string> Strays(const std::string& work) {
    std::vector<std::string> strays;
    // Not recursive: a file that lands one step above the destination shows up here, while what
    // lies inside the destination is left to Tree.
    for (const auto& e : fs::directory_iterator(work)) {
        const std::string name = e.path().filename().string();
        if (name != "archive.zip" && name != "out") strays.push_back(name);
    }
    return strays;
}

// Takes the CRC, the method and the declared size from the caller instead of deriving them from
// the data, so that a test can make one of them lie. With raw set, the bytes passed in are already
// in their compressed form.
ZipEntrySpec RawEntry(const std::string& name, const std::string& compressed, int method, uint32_t crc,
                      uint64_t declared) {
    ZipEntrySpec e = FileEntry(name, compressed);
    e.method = method;
    e.raw = true;
    e.crc = crc;
    e.uncompressedSize = declared;
    return e;
}

}  // namespace

TEST_P(UnzipBothPaths, NamesThatLeaveTheDestinationAreRefused) {
    // "../evil" and "a/../../evil" would land in the work folder. "a/../b" would end up inside the
    // destination and is still expected to be refused, so a ".." part is not resolved and
    // forgiven.
    const char* names[] = {"../evil", "a/../../evil", "/abs/evil", "..\\evil", "a\\..\\..\\evil",
                           "a/../b",  "..",           "./../evil", "//evil",   "\\evil"};
    for (const char* name : names) {
        log.Clear();
        fs::remove_all(dest);
        // The good entry comes first: the run as a whole must report failure, yet ok.txt must
        // still be there afterwards.
        Write({FileEntry("ok.txt", "fine"), FileEntry(name, "payload")});
        EXPECT_FALSE(Extract()) << name;
        // The log shows names with forward slashes, so "..\evil" has to be looked for as
        // "../evil".
        std::string shown = name;
        for (char& c : shown)
            if (c == '\\') c = '/';
        EXPECT_TRUE(Logged("Refusing entry with an unsafe name: " + shown)) << name;
        EXPECT_TRUE(Strays(work).empty()) << name;
        EXPECT_EQ(Tree(dest), (std::vector<std::string>{"ok.txt"})) << name;
    }
}

TEST_P(UnzipBothPaths, LinksThatPointOutsideAreRefused) {
    struct Case {
        const char* name;
        const char* target;
    };
    // Targets count from the link's own folder: "../../outside" in d/l climbs from d to the
    // destination and then out of it. By text alone "sub/../../x" in d/l ends at x inside the
    // destination, yet it must be refused too: where a ".." leads after a name depends on that
    // name, which could itself be a link.
    const Case cases[] = {
        {"l", "/etc/passwd"},
        {"l", "../outside"},
        {"d/l", "../../outside"},
        {"d/l", "x/../../.."},
        {"d/l", "sub/../../x"},
        {"l", ".."},
        {"l", ""},
        {"l", "a/../.."},
    };
    for (const auto& c : cases) {
        log.Clear();
        fs::remove_all(dest);
        Write({FileEntry("ok.txt", "fine"), LinkEntry(c.name, c.target)});
        EXPECT_FALSE(Extract()) << c.name << " -> " << c.target;
        EXPECT_TRUE(Logged(std::string("Refusing symbolic link ") + c.name + " to " + c.target +
                           " outside the destination"))
            << c.target;
        // is_symlink looks at the link itself. A check with exists would follow it and miss a link
        // whose target is not there.
        EXPECT_FALSE(fs::is_symlink(dest + "/" + c.name)) << c.target;
    }
}

// A ".." is accepted while it leads the target and stays within the link's depth. d/e/up sits two
// folders down, so "../.." reaches exactly the destination, the highest point allowed; "." parts
// change nothing.
TEST_P(UnzipBothPaths, LinksThatStayInsideAreKept) {
    Write({FolderEntry("d/e/"), LinkEntry("d/e/up", "../.."), LinkEntry("d/side", "../d/e"),
           LinkEntry("here", "."), LinkEntry("d/e/x", "./../../d/./e")});
    ASSERT_TRUE(Extract());
    // read_symlink gives the stored text, which must be kept as the archive has it, while
    // canonical follows the link to where it really ends.
    EXPECT_EQ(fs::read_symlink(dest + "/d/e/up").string(), "../..");
    EXPECT_EQ(fs::canonical(dest + "/d/e/up"), fs::canonical(dest));
    EXPECT_EQ(fs::read_symlink(dest + "/d/side").string(), "../d/e");
}

TEST_P(UnzipBothPaths, ALinkInTheDestinationIsNeverFollowed) {
    // What an earlier extraction (or anyone) left in the destination: a link to a folder outside and
    // a link to a file outside.
    const std::string outside = work + "/outside";
    fs::create_directories(outside);
    WriteFile(outside + "/victim", "original");
    fs::create_directories(dest);
    fs::create_directory_symlink(outside, dest + "/linkdir");
    fs::create_symlink(outside + "/victim", dest + "/victim");

    // The folder part of this name is the planted link. Making the path must fail there, since
    // going through it would put the file into the outside folder.
    Write({FileEntry("linkdir/planted", "payload")});
    EXPECT_FALSE(Extract());
    EXPECT_TRUE(LoggedPrefix("Failed to CreateFilePath: " + dest + "/linkdir/planted. "));
    EXPECT_FALSE(fs::exists(outside + "/planted"));

    // A link where a file goes is left as it is and the entry fails; its target stays as it was.
    Write({FileEntry("victim", "new")});
    EXPECT_FALSE(Extract());
    EXPECT_TRUE(fs::is_symlink(dest + "/victim"));
    EXPECT_EQ(Read(outside + "/victim"), "original");
}

TEST_P(UnzipBothPaths, ALinkEntryCannotRedirectALaterFile) {
    // The link is only made after every file, so "l/x" lands in a real folder and the link fails.
    Write({LinkEntry("l", "sub"), FolderEntry("sub/"), FileEntry("l/x", "data")});
    EXPECT_FALSE(Extract());
    EXPECT_TRUE(LoggedPrefix("Failed to create symbolic link " + dest + "/l to sub: "));
    EXPECT_EQ(Read(dest + "/l/x"), "data");
    // Had the link been made in archive order, the data would have gone through it to this path.
    EXPECT_FALSE(fs::exists(dest + "/sub/x"));
}

TEST_P(UnzipBothPaths, BadCrcFailsAndLeavesNoFile) {
    const std::string data = "some content that is stored";
    // Flipping the lowest bit makes sure the CRC differs, while the size stays right, so the
    // checksum alone can fail this stored entry.
    Write({FileEntry("good", "fine"), RawEntry("bad", data, 0, Crc32(data) ^ 1, data.size())});
    auto handler = Handler();
    EXPECT_FALSE(handler->extractAll(zip, dest, false, -1));
    EXPECT_TRUE(Logged("CRC error in bad"));
    EXPECT_EQ(Tree(dest), (std::vector<std::string>{"good"}));
    // The bytes written count the kept file only, not the removed one's.
    EXPECT_EQ(handler->getWrittenBytes(), 4u);

    // The same fault in deflated data, the kind of entry for which the test parameter chooses
    // between whole and streamed inflating.
    const std::string text = Noise(50000);
    Write({RawEntry("deflated", Deflate(text), 8, Crc32(text) + 1, text.size())});
    log.Clear();
    EXPECT_FALSE(Extract());
    EXPECT_TRUE(Logged("CRC error in deflated"));
    // Only this entry's path is checked, as the destination still holds the good file from the
    // first part.
    EXPECT_FALSE(fs::exists(dest + "/deflated"));
}

TEST_P(UnzipBothPaths, LyingSizesFail) {
    const std::string text = Noise(50000);
    // Declared larger than the data: the stream ends early.
    Write({RawEntry("longer", Deflate(text), 8, Crc32(text), text.size() + 1000)});
    EXPECT_FALSE(Extract());
    // The CRC given is right for the 50000 bytes that come out, so it is the size comparison that
    // has to catch this entry.
    EXPECT_TRUE(Logged("Size of longer is 50000 bytes instead of the declared 51000"));
    EXPECT_FALSE(fs::exists(dest + "/longer"));

    // Declared smaller: the output is cut and the CRC of the whole no longer matches.
    Write({RawEntry("shorter", Deflate(text), 8, Crc32(text), 1000)});
    log.Clear();
    EXPECT_FALSE(Extract());
    // Of the 50000 bytes in the stream, 1000 are declared, and the CRC given covers all 50000.
    EXPECT_TRUE(Logged("CRC error in shorter"));
    EXPECT_FALSE(fs::exists(dest + "/shorter"));

    // Stored data shorter than declared.
    Write({RawEntry("stored", "abc", 0, Crc32("abc"), 10)});
    log.Clear();
    // Three bytes stand where ten are declared. Just the failure and the missing file are checked,
    // not which error is logged.
    EXPECT_FALSE(Extract());
    EXPECT_FALSE(fs::exists(dest + "/stored"));
}

TEST_P(UnzipBothPaths, TruncatedArchivesFailWithoutStrays) {
    Write({FileEntry("a.txt", Noise(20000, 1)), FileEntry("b/b.txt", Noise(30000, 2)),
           FileEntry("c.txt", "end")});
    const std::string whole = ReadFile(zip);
    // The cuts give an empty file, one that ends within the first local header (30 bytes), two
    // that end in the middle of the archive, and two at its tail. The end record takes 22 bytes
    // without a comment, so cutting 30 removes it along with a piece of the central directory, and
    // cutting 1 leaves it incomplete.
    for (size_t cut :
         {size_t{0}, size_t{10}, size_t{100}, whole.size() / 2, whole.size() - 30, whole.size() - 1}) {
        log.Clear();
        fs::remove_all(dest);
        WriteFile(zip, whole.substr(0, cut));
        EXPECT_FALSE(Extract()) << cut;
        EXPECT_FALSE(log.Lines().empty()) << cut;
        EXPECT_TRUE(Strays(work).empty()) << cut;
    }
    // The central directory intact but entry data missing (a download with a hole).
    std::string holed = whole;
    // A local header has 30 fixed bytes and the name a.txt adds 5, so a fill from byte 40 leaves
    // the first header readable and wipes the data behind it.
    std::fill(holed.begin() + 40, holed.begin() + 20000, '\0');
    WriteFile(zip, holed);
    log.Clear();
    EXPECT_FALSE(Extract());
    EXPECT_FALSE(log.Lines().empty());
}

TEST_P(UnzipBothPaths, ExtractionLimitStopsABombBeforeWriting) {
    // 4 MiB of zeros deflate to a few kilobytes, so the archive's own size gives no hint of what
    // comes out.
    Write({FileEntry("small", "x"), FileEntry("bomb", std::string(4 << 20, '\0'))});
    auto handler = Handler();
    // The limit is 1048576 bytes and the second entry alone declares 4194304. The small entry fits
    // and is kept; no partial file of the other may remain.
    handler->setExtractionLimit(1 << 20);
    EXPECT_FALSE(handler->extractAll(zip, dest, false, -1));
    EXPECT_TRUE(Logged("Extraction limit of 1048576 bytes reached at bomb"));
    EXPECT_EQ(Tree(dest), (std::vector<std::string>{"small"}));
}

TEST_P(UnzipBothPaths, EntryLargerThanTheFreeSpaceIsRefused) {
    // An LZMA2 entry whose size field claims a petabyte.
    ZipEntrySpec e = Lzma2Entry("huge", std::string(1000, 'a'));
    // LZMA2 entries carry their unpacked size as decimal text in the local extra field; this one
    // is 2 to the power of 50.
    e.localExtra = "1125899906842624";
    Write({e});
    auto handler = Handler(1);
    // Lifts the extraction limit out of the way, since it would otherwise stop the entry before
    // the free space is compared.
    handler->setExtractionLimit(UINT64_MAX);
    EXPECT_FALSE(handler->extractAll(zip, dest, false, -1));
    // The message goes on with the space available, which differs between machines, so only its
    // start is compared.
    EXPECT_TRUE(LoggedPrefix("Not enough free space for huge: 1125899906842624 bytes needed, "));
    EXPECT_TRUE(Tree(dest).empty());
}

TEST_P(UnzipBothPaths, Zip64SizesFailCleanly) {
    // A ZIP64 size that its compressed data cannot give: the entry fails rather than come out cut or
    // padded.
    const std::string data(1000, 'a');
    ZipEntrySpec e = RawEntry("huge", Deflate(data), 8, Crc32(data), 1ull << 50);
    e.zip64 = true;
    Write({e});
    auto handler = Handler();
    // With the limit lifted, the entry has to fail on its size or its data. No message is checked,
    // so the test holds whichever of them stops it.
    handler->setExtractionLimit(UINT64_MAX);
    EXPECT_FALSE(handler->extractAll(zip, dest, false, -1));
    EXPECT_TRUE(Tree(dest).empty());
}

// Starts each case from an entry built by the same helper and damages it in one respect, so the
// expected failure has one cause. Size fields that cannot be read have a message of their own;
// faults in the stream, or a size that disagrees with it, share the general one.
TEST_P(UnzipBothPaths, Lzma2FaultsFailTheEntry) {
    const std::string text = Noise(100000, 9);
    struct Case {
        const char* what;
        ZipEntrySpec entry;
        std::string message;
    };
    std::vector<Case> cases;
    {
        ZipEntrySpec e = Lzma2Entry("cut", text);
        e.data.resize(e.data.size() - 40);  // no end mark
        cases.push_back({"truncated stream", e, "some error for file cut"});
    }
    {
        ZipEntrySpec e = Lzma2Entry("bigger", text);
        // Off by one on purpose: 100001 is declared for 100000 bytes, and 99999 in the next case,
        // so the size must match exactly.
        e.localExtra = std::to_string(text.size() + 1);
        cases.push_back({"declared larger", e, "some error for file bigger"});
    }
    {
        ZipEntrySpec e = Lzma2Entry("smaller", text);
        e.localExtra = std::to_string(text.size() - 1);
        cases.push_back({"declared smaller", e, "some error for file smaller"});
    }
    {
        ZipEntrySpec e = Lzma2Entry("noextra", text);
        e.localExtra.clear();
        cases.push_back({"no extra field", e, "Failed to get extra local size for file noextra"});
    }
    {
        ZipEntrySpec e = Lzma2Entry("textextra", text);
        e.localExtra = "size";
        cases.push_back({"extra without digits", e, "Failed to get extra local size for file textextra"});
    }
    {
        ZipEntrySpec e = Lzma2Entry("badprop", text);
        // The LZMA2 property byte, which gives the dictionary size, runs from 0 to 40, so 41 is
        // the first value out of range.
        e.data[0] = 41;
        cases.push_back({"property byte", e, "some error for file badprop"});
    }
    {
        ZipEntrySpec e = Lzma2Entry("trailing", text);
        // Everything up to the end mark still decodes to the right bytes, so only the unused input
        // gives this fault away.
        e.data += "junk";
        cases.push_back({"data after the end mark", e, "some error for file trailing"});
    }
    {
        ZipEntrySpec e = Lzma2Entry("garbage", text);
        // Byte 0 is the property byte and the first chunk header takes at most the next six, so
        // the damage starting at byte 10 falls into the chunk's data.
        for (size_t i = 10; i < 60; ++i)
            e.data[i] = static_cast<char>(0xA5);
        cases.push_back({"damaged chunk", e, "some error for file garbage"});
    }
    {
        ZipEntrySpec e = Lzma2Entry("nodata", "");
        // An empty file still has a property byte and an end mark; clearing the data takes away
        // both.
        e.data.clear();
        cases.push_back({"no property byte", e, "some error for file nodata"});
    }
    for (const auto& c : cases) {
        log.Clear();
        fs::remove_all(dest);
        Write({c.entry});
        // LZMA2 entries are extracted with entry mode 1 in these tests, unlike the default mode
        // used for the others.
        EXPECT_FALSE(Extract(1)) << c.what;
        EXPECT_TRUE(Logged(c.message)) << c.what;
        EXPECT_TRUE(Tree(dest).empty()) << c.what;
    }
}

TEST_P(UnzipBothPaths, EncryptedEntriesAreRefused) {
    Write({FileEntry("secret", "data")});
    std::string bytes = ReadFile(zip);
    // General purpose flag bit 0 in the local header and in the central directory record.
    bytes[6] |= 1;
    // The first match is the real record, because the entry's four bytes of content cannot contain
    // the signature.
    const size_t central = bytes.find(std::string("PK\1\2", 4));
    ASSERT_NE(central, std::string::npos);
    // The flags sit at offset 6 in a local header but at offset 8 in a central record. Both copies
    // are set, so the entry is marked whichever one the reader looks at.
    bytes[central + 8] |= 1;
    WriteFile(zip, bytes);
    EXPECT_FALSE(Extract());
    EXPECT_TRUE(Logged("Encrypted entries are not supported: secret"));
    EXPECT_FALSE(fs::exists(dest + "/secret"));
}

TEST_P(UnzipBothPaths, OverlongNamesAndLinkTargetsAreRefused) {
    // One byte past the limit named in the message.
    Write({FileEntry(std::string(1025, 'n'), "x")});
    EXPECT_FALSE(Extract());
    EXPECT_TRUE(Logged("Entry name longer than 1024 bytes refused"));

    // The target has no ".." and is not absolute, so its length is the only reason left to refuse
    // it.
    Write({LinkEntry("l", std::string(5000, 'a'))});
    log.Clear();
    EXPECT_FALSE(Extract());
    EXPECT_TRUE(Logged("Symbolic link target of l is too long"));
    EXPECT_FALSE(fs::is_symlink(dest + "/l"));
}

// An error another attempt cannot change fails the entry at once; a passing one (a file that is a
// running program, busy until it ends) is retried until the attempts run out.
TEST_P(UnzipBothPaths, OnlyErrorsThatMayPassAreRetried) {
    const std::string longName(300, 'n');  // past any file system's limit for one name
    struct Case {
        const char* label;
        std::string entry;
        // Puts the obstacle in place. It runs after dest has been removed and the archive written,
        // so it has to create any folder it needs.
        std::function<void()> plant;
        int retries;          // trace lines of a further attempt
        std::string message;  // the start of the entry's error line
    };
    // The process started by the last case, or -1 while none runs. The cases capture it by
    // reference and the loop below ends the process through it.
    pid_t busy = -1;
    // The error numbers are Linux ones: 21 is a directory, 36 a name too long, 26 a program file
    // in use. Only the last can pass by itself, hence 19 further attempts there and none in the
    // others.
    const Case cases[] = {
        {"a folder where the file goes", "busy", [&] { fs::create_directories(dest + "/busy"); }, 0,
         "Refusing to write '" + dest + "/busy': what is there is not this run's own file (Error 21 "},
        {"a file name too long", longName, [] {}, 0,
         "Cannot open file '" + dest + "/" + longName + "' for writing: Error 36 "},
        {"a folder name too long", longName + "/f", [] {}, 0,
         "Failed to CreateFilePath: " + dest + "/" + longName + "/f. Error 36 "},
        {"a running program at the file's name", "busy",
         [&] {
             // The program must be a copy at the entry's own path, because only the file being
             // executed is busy. It would sleep for 600 seconds, so the loop below has to end it.
             fs::create_directories(dest);
             fs::copy_file("/bin/sleep", dest + "/busy");
             fs::permissions(dest + "/busy", fs::perms(0755));
             const std::string program = dest + "/busy";
             char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("600"), nullptr};
             // Returns once the program runs: its file is busy from then on.
             ASSERT_EQ(::posix_spawn(&busy, program.c_str(), nullptr, nullptr, argv, nullptr), 0);
         },
         19, "Cannot open file '" + dest + "/busy' after all retries for writing: Error 26 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(dest);
        log.Clear();
        Write({FileEntry(c.entry, "x")});
        c.plant();
        EXPECT_FALSE(Extract());
        // Ends and reaps the program before the checks, so that it is gone even if one of them
        // fails. Resetting the id keeps a later round from signalling a process that no longer
        // exists.
        if (busy > 0) {
            ::kill(busy, SIGKILL);
            ::waitpid(busy, nullptr, 0);
            busy = -1;
        }
        // Counts the trace lines of both retry loops, the one that opens files and the one that
        // creates folders, since the cases fail in either place.
        int retries = 0;
        for (const auto& line : log.Lines())
            if (line.level == 10 && (line.message.rfind("Failed to open file : ", 0) == 0 ||
                                     line.message.rfind("Failed to create directory: ", 0) == 0))
                ++retries;
        EXPECT_EQ(retries, c.retries);
        EXPECT_TRUE(LoggedPrefix(c.message)) << c.message;
    }
}

TEST_P(UnzipBothPaths, AFileInTheWayOfAFolderFailsAtOnce) {
    fs::create_directories(dest);
    WriteFile(dest + "/f", "file");
    Write({FileEntry("f/x", "x")});
    EXPECT_FALSE(Extract());
    // Error 20 on Linux means that a part of the path is not a folder. The file in the way must
    // keep its content instead of being replaced by a folder.
    EXPECT_TRUE(LoggedPrefix("Failed to CreateFilePath: " + dest + "/f/x. Error 20 "));
    EXPECT_EQ(Read(dest + "/f"), "file");
}

TEST_P(UnzipBothPaths, EmptyAndMissingArchives) {
    // An archive without entries does not open.
    Write({});
    EXPECT_FALSE(Extract());
    EXPECT_TRUE(Logged("Could not open zip File: " + zip + " with error: not a readable zip archive"));

    log.Clear();
    EXPECT_FALSE(Handler()->extractAll(work + "/missing.zip", dest, false, -1));
    EXPECT_TRUE(Logged("Could not open zip File: " + work +
                       "/missing.zip with error: Error 2 No such file or directory"));

    log.Clear();
    // A folder is reported with a system error number, like a missing file. Content that is no
    // archive gets the fixed text instead, as the cases before and after show.
    EXPECT_FALSE(Handler()->open(work));
    EXPECT_TRUE(Logged("Could not open zip File: " + work + " with error: Error 22 Invalid argument"));

    WriteFile(zip, "not an archive at all");
    log.Clear();
    EXPECT_FALSE(Extract());
    EXPECT_TRUE(Logged("Could not open zip File: " + zip + " with error: not a readable zip archive"));
}

// True keeps the normal whole-entry limit and false sets it to 0. The generator only names the two
// runs, as in Inflate/UnzipBothPaths.LyingSizesFail/Streamed.
INSTANTIATE_TEST_SUITE_P(Inflate, UnzipBothPaths, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Whole" : "Streamed";
                         });

/*
 * Exercises the handler as a reader with a current entry: an archive is opened, the position moved
 * by order, extension or saved position, and the entry described or extracted. Further tests cover
 * default destinations, calls made with no archive open and several handlers writing to one
 * destination. The progress tests hand the handler a plain function that records its calls in
 * variables shared by the whole file and takes its answers from there, so their fixture resets
 * them before each test.
 */
#include <atomic>
#include <thread>

#include "download/unzip/ZipLayout.h"
#include "download/unzip/tests/UnzipFixture.h"

using namespace unzip_test;
using lumaris::testing::Crc32;
using lumaris::testing::FileEntry;
using lumaris::testing::FolderEntry;
using lumaris::testing::LinkEntry;
using lumaris::testing::ReadFile;
using lumaris::testing::WriteFile;
using orvex::UnzipFileInfo;
using orvex::UnzipHandler;
using orvex::UnzipProgressInfo;

namespace {

// Goes from the highest byte down, as the lowest comes first in the file: bytes 01 02 00 00 give
// 513. The cast stops a byte of 0x80 or more from being sign-extended. The caller must make sure
// that four bytes exist at the offset.
uint32_t Le32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
    return v;
}

// What one progress call received, with the names held as strings of its own so that they can be
// checked after the extraction is over.
struct Seen {
    int32_t phase;
    std::string name;
    std::string path;
    bool folder;
    void* argument;
};

// The callback is a plain function and its argument is itself under test, so calls and answers
// pass through these variables.
std::vector<Seen> seen;
int32_t answerAtStart = 0;
int32_t answerAtData = 0;

// Answers the start and data phases with the values a test has set, and any other phase with 0,
// which lets the extraction go on.
int32_t Record(UnzipProgressInfo* info) {
    seen.push_back(
        {info->phase, info->entryName, info->outputPath, info->isDirectory, info->callbackArgument});
    if (info->phase == orvex::kUnzipPhaseEntryStart) return answerAtStart;
    if (info->phase == orvex::kUnzipPhaseData) return answerAtData;
    return 0;
}

class UnzipProgress : public UnzipTest {
protected:
    // The recorded calls and answers outlive a test, so an answer left at stop would end the next
    // test's extraction.
    void SetUp() override {
        UnzipTest::SetUp();
        seen.clear();
        answerAtStart = 0;
        answerAtData = 0;
    }
};

}  // namespace

TEST_F(UnzipTest, EntriesCanBeFoundByExtensionAndPosition) {
    Write({FileEntry("a.txt", "1"), FileEntry("b.DYLIB", "2"), FolderEntry("c/"), FileEntry("c/d.dylib", "3"),
           FileEntry("noext", "4")});
    auto handler = Handler();
    ASSERT_TRUE(handler->open(zip));
    UnzipFileInfo info;
    // The extension is given without its dot and matches in any case, so "dylib" finds b.DYLIB
    // first.
    ASSERT_TRUE(handler->goToFirstFile("dylib"));
    ASSERT_TRUE(handler->getCurrentFileInfo(info));
    EXPECT_EQ(info.name, "b.DYLIB");
    uint64_t position = 0, number = 0;
    ASSERT_TRUE(handler->getFilePos(position, number));
    // Entries are numbered from 0 over the whole archive, not among the matches: b.DYLIB is the
    // first match but the second entry.
    EXPECT_EQ(number, 1u);
    ASSERT_TRUE(handler->goToNextFile("dylib"));
    ASSERT_TRUE(handler->getCurrentFileInfo(info));
    EXPECT_EQ(info.name, "c/d.dylib");
    EXPECT_FALSE(handler->goToNextFile("dylib"));
    EXPECT_FALSE(handler->goToFirstFile("exe"));

    // The saved pair still leads back to its entry after the searches above have run out of
    // matches.
    ASSERT_TRUE(handler->goToFilePos(position, number));
    ASSERT_TRUE(handler->getCurrentFileInfo(info));
    EXPECT_EQ(info.name, "b.DYLIB");
    ASSERT_TRUE(handler->goToFirstFile());
    ASSERT_TRUE(handler->getCurrentFileInfo(info));
    EXPECT_EQ(info.name, "a.txt");
    // Starts at 1 because the first entry is already the current one. The folder entry counts as
    // well, which makes five.
    int count = 1;
    while (handler->goToNextFile())
        ++count;
    EXPECT_EQ(count, 5);
}

TEST_F(UnzipTest, EntryInformationMatchesTheArchiveBytes) {
    const std::string body = Noise(5000);
    // The name is stored with a backslash to show that the handler reports it with a slash, while
    // the archive's bytes keep it as written.
    ZipEntrySpec stored = FileEntry("dir\\stored.bin", body, 0100751);
    stored.method = 0;
    Write({FileEntry("first.txt", "hello"), stored, FolderEntry("dir/")});
    const std::string bytes = ReadFile(zip);
    // The end record: the central directory's recorded offset.
    const size_t end = bytes.rfind(std::string("PK\5\6", 4));
    ASSERT_NE(end, std::string::npos);

    auto handler = Handler();
    ASSERT_TRUE(handler->open(zip));
    // The end record holds the central directory's offset in the four bytes at position 16.
    EXPECT_EQ(handler->getCentralDirOffset(), Le32(bytes, end + 16));
    ASSERT_TRUE(handler->goToFirstFile());
    ASSERT_TRUE(handler->goToNextFile());
    UnzipFileInfo info;
    ASSERT_TRUE(handler->getCurrentFileInfo(info));
    EXPECT_EQ(info.name, "dir/stored.bin");
    EXPECT_EQ(info.method, 0u);
    EXPECT_EQ(info.crc, Crc32(body));
    EXPECT_EQ(info.uncompressedSize, body.size());
    EXPECT_EQ(info.compressedSize, body.size());
    // The file type bits come along with the permissions: 0100000 marks a regular file and 0751
    // are its rights.
    EXPECT_EQ(info.unixMode, 0100751u);
    EXPECT_FALSE(info.isDirectory);
    ASSERT_LT(info.localHeaderOffset + 30, bytes.size());
    EXPECT_EQ(bytes.substr(info.localHeaderOffset, 4), std::string("PK\3\4", 4));
    // The name follows the 30 fixed bytes of the local header; "dir\stored.bin" is 14 bytes long.
    EXPECT_EQ(bytes.substr(info.localHeaderOffset + 30, 14), "dir\\stored.bin");
    ASSERT_TRUE(handler->goToNextFile());
    ASSERT_TRUE(handler->getCurrentFileInfo(info));
    EXPECT_TRUE(info.isDirectory);
    handler->close();
    // Closing drops the archive's state: the offset falls back to 0 and there is no current entry
    // to describe any more.
    EXPECT_EQ(handler->getCentralDirOffset(), 0u);
    EXPECT_FALSE(handler->getCurrentFileInfo(info));
}

TEST_F(UnzipTest, DataInFrontOfTheArchiveIsAllowed) {
    Write({FileEntry("a.txt", "alpha"), FileEntry("b.txt", "beta")});
    const std::string plain = ReadFile(zip);
    // The offsets recorded in the archive are left as they were, so each is 1000 bytes short of
    // the real place in the file.
    WriteFile(zip, std::string(1000, '#') + plain);
    auto handler = Handler();
    ASSERT_TRUE(handler->open(zip));
    const size_t end = plain.rfind(std::string("PK\5\6", 4));
    // Offsets are reported as recorded, not shifted by the 1000 bytes, so this one and the header
    // offset below are looked up in the plain copy. The extraction at the end shows that reading
    // does allow for the shift.
    EXPECT_EQ(handler->getCentralDirOffset(), Le32(plain, end + 16));
    ASSERT_TRUE(handler->goToFirstFile());
    ASSERT_TRUE(handler->goToNextFile());
    UnzipFileInfo info;
    ASSERT_TRUE(handler->getCurrentFileInfo(info));
    EXPECT_EQ(plain.substr(info.localHeaderOffset + 30, 5), "b.txt");
    ASSERT_TRUE(handler->extractEntries(dest, false, -1));
    EXPECT_EQ(Read(dest + "/b.txt"), "beta");
}

TEST_F(UnzipTest, DefaultDestinationIsTheArchivePathWithoutItsExtension) {
    Write({FileEntry("x", "y")});
    auto handler = Handler();
    ASSERT_TRUE(handler->open(zip));
    EXPECT_EQ(handler->getDefaultDestination(), work + "/archive");
    ASSERT_TRUE(handler->extractAll(zip, "", false, -1));
    EXPECT_EQ(Read(work + "/archive/x"), "y");

    // Only the file name's extension is cut, never a folder's.
    fs::create_directories(work + "/v1.2");
    fs::copy_file(zip, work + "/v1.2/package");
    // A search for the last dot over the whole path would cut this one to ".../v1".
    ASSERT_TRUE(handler->open(work + "/v1.2/package"));
    EXPECT_EQ(handler->getDefaultDestination(), work + "/v1.2/package");
}

TEST_F(UnzipTest, OperationsWithoutAnArchive) {
    auto handler = Handler();
    // The handler was made without an archive, so each call has to fail by itself. The two
    // extraction calls log different messages.
    EXPECT_FALSE(handler->extractEntries(dest, false, -1));
    EXPECT_TRUE(Logged("Zip File handle is not available"));
    EXPECT_FALSE(handler->extractCurrentEntry(dest, false, -1, true));
    EXPECT_TRUE(Logged("NULL unzip File. OpenZip not called successfully."));
    EXPECT_FALSE(handler->goToFirstFile());
    EXPECT_FALSE(handler->goToNextFile());
    uint64_t a = 0, b = 0;
    EXPECT_FALSE(handler->getFilePos(a, b));
    EXPECT_FALSE(handler->goToFilePos(0, 0));
    Write({FileEntry("x", "y")});
    ASSERT_TRUE(handler->open(zip));
    // Unlike extractAll, extractEntries does not fall back to the default destination when it is
    // given none.
    EXPECT_FALSE(handler->extractEntries("", false, -1));
    EXPECT_TRUE(Logged("Folder creation failed: "));
}

TEST_F(UnzipProgress, PhasesForFilesFoldersAndLinks) {
    Write({FolderEntry("d/"), FileEntry("d/f", Noise(600 * 1024)), LinkEntry("l", "d/f")});
    auto handler = Handler();
    int argument = 0;
    handler->setProgressCallback(&Record, &argument);
    ASSERT_TRUE(handler->extractAll(zip, dest, false, -1));
    // Guards the indexing below: a folder and a link give one call each, a file at least a start,
    // a data and an end call.
    ASSERT_GE(seen.size(), 5u);
    EXPECT_EQ(seen.front().phase, 3);
    EXPECT_TRUE(seen.front().folder);
    EXPECT_EQ(seen.front().path, dest + "/d/");
    EXPECT_EQ(seen[1].phase, 1);
    EXPECT_EQ(seen[1].name, "d/f");
    size_t data = 0;
    for (const auto& s : seen)
        data += s.phase == 2;
    EXPECT_EQ(data, 10u);  // 600 KiB in 64 KiB pieces
    // The link comes last, after the file's end call, because links are made once the files are
    // done.
    EXPECT_EQ(seen[seen.size() - 2].phase, 3);
    EXPECT_EQ(seen[seen.size() - 2].name, "d/f");
    EXPECT_EQ(seen.back().phase, 3);
    EXPECT_EQ(seen.back().path, dest + "/l");
    for (const auto& s : seen)
        EXPECT_EQ(s.argument, &argument);

    // A null callback keeps the current one; the argument is always taken.
    seen.clear();
    // The recording goes on, which shows that the function was kept, while the argument it
    // receives is now null.
    handler->setProgressCallback(nullptr, nullptr);
    ASSERT_TRUE(handler->extractAll(zip, dest, false, -1));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().argument, nullptr);
}

TEST_F(UnzipProgress, SkipAndStop) {
    Write({FileEntry("a", "1"), FileEntry("b", Noise(200000))});
    auto handler = Handler();
    handler->setProgressCallback(&Record, nullptr);
    // Skipping is no failure: the run succeeds and simply writes nothing. The stop answer below
    // makes the run return false.
    answerAtStart = orvex::kUnzipSkip;
    ASSERT_TRUE(handler->extractAll(zip, dest, false, -1));
    EXPECT_TRUE(Tree(dest).empty());

    answerAtStart = orvex::kUnzipStop;
    EXPECT_FALSE(handler->extractAll(zip, dest, false, -1));
    EXPECT_TRUE(Tree(dest).empty());

    answerAtStart = 0;
    // Stopping at the data phase interrupts a file that has already been started, unlike the stop
    // at its start above.
    answerAtData = orvex::kUnzipStop;
    EXPECT_FALSE(handler->extractAll(zip, dest, false, -1));
    EXPECT_TRUE(Tree(dest).empty());  // the interrupted file is removed
}

TEST_F(UnzipTest, SingleEntriesWithTheCentralBufferAndRecordedLinks) {
    Write({FileEntry("one", Noise(300000, 5)), LinkEntry("link", "one"), FileEntry("two", "2")});
    auto handler = Handler();
    ASSERT_TRUE(handler->open(zip));
    std::vector<std::pair<uint64_t, uint64_t>> positions;
    // Saves each entry's position first, so that the entries can be taken in any order later
    // without walking the archive again.
    for (bool more = handler->goToFirstFile(); more; more = handler->goToNextFile()) {
        uint64_t p = 0, n = 0;
        ASSERT_TRUE(handler->getFilePos(p, n));
        positions.emplace_back(p, n);
    }
    // Out of order, as helper threads would take them.
    for (size_t i : {2u, 0u, 1u}) {
        ASSERT_TRUE(handler->goToFilePos(positions[i].first, positions[i].second));
        ASSERT_TRUE(handler->extractCurrentEntry(dest, false, -1, true)) << i;
    }
    EXPECT_EQ(Read(dest + "/one"), Noise(300000, 5));
    EXPECT_FALSE(fs::is_symlink(dest + "/link"));
    ASSERT_TRUE(handler->createSymlinks());
    EXPECT_EQ(fs::read_symlink(dest + "/link").string(), "one");
    // The records are kept; making them again replaces the links.
    ASSERT_TRUE(handler->createSymlinks());
    EXPECT_EQ(fs::read_symlink(dest + "/link").string(), "one");
}

TEST_F(UnzipTest, HandlersSharingADestination) {
    std::vector<ZipEntrySpec> entries;
    for (int i = 0; i < 30; ++i)
        entries.push_back(
            FileEntry("a/b/c" + std::to_string(i % 5) + "/f" + std::to_string(i), Noise(1000, i)));
    Write(entries);
    // Counted by several threads at once, hence atomic; the expectation itself waits until they
    // have ended.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has a handler of its own, because the current entry belongs to the
            // handler. They share just the archive file and the destination.
            UnzipHandler handler(zip);
            handler.setRetryInterval(std::chrono::milliseconds(1));
            int index = 0;
            // Every thread walks all 30 entries and extracts those whose index modulo 3 is its own
            // number, ten each. The five folders go by index modulo 5, so each folder gets files
            // from all three threads, which may try to create it at the same moment.
            for (bool more = handler.goToFirstFile(); more; more = handler.goToNextFile(), ++index)
                if (index % 3 == t && !handler.extractCurrentEntry(dest, false, -1, true)) ++failures;
        });
    }
    // Has to come before the checks: the files are complete and the captured variables free only
    // when the threads have ended.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(Read(dest + "/a/b/c" + std::to_string(i % 5) + "/f" + std::to_string(i)), Noise(1000, i));
}

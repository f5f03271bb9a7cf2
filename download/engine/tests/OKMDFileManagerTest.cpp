/*
 * Pins the on-disk layout of a resume file and the rules for when a change reaches it, mostly by
 * comparing raw bytes. The layout is an 18-byte signature, then 21-byte slots, then a header block
 * placed straight after the last slot, so slot n starts at 18 + 21 * n. Writes go through the
 * manager into a fresh copy that replaces the file whole, either at once, after a commit interval,
 * in the background, or on flush and close. Reads go back through the manager, or past it to the
 * disk to see what a crash would leave. Later tests cover held-back slots, moved folders, killed
 * writers and stale temporary copies.
 */
#include "download/engine/OKMDFileManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "download/engine/EngineFileUtils.h"
#include "download/engine/EngineLog.h"
#include "download/engine/RetryCounter.h"
#include "download/engine/tests/TestSupport.h"
#include "testing/support/TempDir.h"

namespace gde {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using lumaris::testing::TempDir;

// Describes a whole-file download: the start address is 0 and the byte count equals the file size.
// The map sorts its keys, and the serialised block lists them in that same order. The key
// spellings are part of the stored format.
std::map<std::string, std::string> sixHeaders(const std::string& etag, uint64_t size, uint64_t segment) {
    return {{"DOWNLOAD_START_ADDRESS", "0"},           {"ETAG", etag},
            {"FILE_SIZE", std::to_string(size)},       {"NO_Of_BYTES_TO_DOWNLOAD", std::to_string(size)},
            {"SEGMENT_SIZE", std::to_string(segment)}, {"SERVER_PATH", "https://h/f.zip"}};
}

// Spelled out by hand rather than made with buildHeaderBlock, so a change to the stored format
// fails the byte comparisons instead of changing both sides together.
const std::string kBlock5M =
    "<headers>@START@DOWNLOAD_START_ADDRESS{|}0@END@@START@ETAG{|}\"e1\"@END@@START@FILE_SIZE{|}5000000@END@"
    "@START@NO_Of_BYTES_TO_DOWNLOAD{|}5000000@END@@START@SEGMENT_SIZE{|}2097152@END@"
    "@START@SERVER_PATH{|}https://h/f.zip@END@</headers>";

// Each test starts with an existing empty file and an open manager that commits every change at
// once; tests about delayed commits raise the interval themselves.
class OKMDFile : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_ / "f.zip.okmdownload.okmd";
        int err = 0;
        // Opening does not create the file, so it has to exist before open is called.
        ASSERT_TRUE(createFile(*testing::heldFolderOf(path_), testing::nameOf(path_), err));
        manager_.setCommitInterval(0ms);
        ASSERT_TRUE(manager_.open(testing::heldFolderOf(path_), testing::nameOf(path_)));
    }
    // Reads the disk and not the manager's memory, so changes still waiting for a commit do not
    // show up here.
    std::string bytes() const { return testing::readWholeFile(path_); }

    // Declared first so that it is destroyed last: manager_ goes away while the folder still
    // exists.
    TempDir dir_;
    std::string path_;
    OKMDFileManager manager_;
};

// Walks through the layout for 5000000 bytes in segments of 2097152: two full segments and a last
// one of 5000000 - 4194304 = 805696 bytes, so the last slot index is 2.
TEST_F(OKMDFile, NewFileBytes) {
    ASSERT_TRUE(manager_.writeOKMDMetaInfoString());
    EXPECT_EQ(bytes(), "Orvex_Download_001\n");
    ASSERT_TRUE(manager_.writeHeaders(sixHeaders("\"e1\"", 5000000, 2097152), 2));
    // The header block starts at 18 + 3 * 21 = 81. The signature and its newline take 19 bytes,
    // which leaves 62 zero bytes for slots not written yet.
    EXPECT_EQ(bytes(), "Orvex_Download_001\n"s + std::string(62, '\0') + kBlock5M);

    ASSERT_TRUE(manager_.writeField(0, 2097152));
    ASSERT_TRUE(manager_.writeField(2, 805696));
    // A slot is the number right-aligned in 20 characters plus a newline. Slot 0 starts at byte
    // 18, so it overwrites the newline that followed the signature; slot 1 stays 21 zero bytes.
    EXPECT_EQ(bytes(), "Orvex_Download_001             2097152\n"s + std::string(21, '\0') +
                           "              805696\n" + kBlock5M);

    uint64_t value = 7;
    // A slot of zero bytes was never written and reads as 0 with success, which sets it apart from
    // a damaged slot. The starting 7 shows that the value really is stored.
    EXPECT_TRUE(manager_.readField(1, value));
    EXPECT_EQ(value, 0u);
    EXPECT_TRUE(manager_.readField(2, value));
    EXPECT_EQ(value, 805696u);
    EXPECT_TRUE(manager_.isValid());
    std::map<std::string, std::string> headers;
    EXPECT_TRUE(manager_.readHeaders(headers));
    EXPECT_EQ(headers, sixHeaders("\"e1\"", 5000000, 2097152));
}

TEST_F(OKMDFile, SignatureAndHeadersTogetherMakeTheSameBytesInOneReplacement) {
    struct stat before {};
    ASSERT_EQ(::stat(path_.c_str(), &before), 0);
    ASSERT_TRUE(manager_.writeSignatureAndHeaders(sixHeaders("\"e1\"", 5000000, 2097152), 2));
    EXPECT_EQ(bytes(), "Orvex_Download_001\n"s + std::string(62, '\0') + kBlock5M);
    struct stat after {};
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    // The old file still exists while its replacement is being made, so the two cannot share an
    // inode number. A write in place would keep the number.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_TRUE(manager_.isValid());
}

// With 4194304 / 2097152 = 2 the two segments use slots 0 and 1, yet the headers are placed after
// slot 2. That spare slot stays zero and must still read as 0 and appear in the resume image.
TEST_F(OKMDFile, ExactMultipleLeavesTheLastSlotUnwritten) {
    ASSERT_TRUE(manager_.writeOKMDMetaInfoString());
    ASSERT_TRUE(manager_.writeHeaders(sixHeaders("", 4194304, 2097152), 4194304 / 2097152));
    ASSERT_TRUE(manager_.writeField(0, 2097152));
    ASSERT_TRUE(manager_.writeField(1, 2097152));
    const std::string file = bytes();
    // 18 + 3 * 21 = 81 is the end of slot 2, which itself covers bytes 60 to 80.
    EXPECT_EQ(file.find('<'), 81u);
    EXPECT_EQ(file.substr(60, 21), std::string(21, '\0'));
    uint64_t value = 5;
    EXPECT_TRUE(manager_.readField(2, value));
    EXPECT_EQ(value, 0u);
    ResumeImage image;
    ASSERT_TRUE(manager_.readResumeImage(image));
    EXPECT_EQ(image.slots, (std::vector<uint64_t>{2097152, 2097152, 0}));
}

TEST_F(OKMDFile, LargeValuesFillTheSlot) {
    ASSERT_TRUE(manager_.writeOKMDMetaInfoString());
    ASSERT_TRUE(manager_.writeField(1, UINT64_MAX));
    // The largest 64-bit value has exactly 20 digits, so it fills slot 1 (bytes 39 to 59) with no
    // padding and leaves room for the newline.
    EXPECT_EQ(bytes().substr(39, 21), "18446744073709551615\n");
    uint64_t value = 0;
    EXPECT_TRUE(manager_.readField(1, value));
    EXPECT_EQ(value, UINT64_MAX);
}

TEST_F(OKMDFile, SlotsBeyondTheFileLimitAreRefused) {
    ASSERT_TRUE(manager_.writeOKMDMetaInfoString());
    ASSERT_TRUE(manager_.writeField(0, 5));
    const std::string before = bytes();
    EXPECT_FALSE(manager_.writeField(kMaxResumeSlots, 1));
    // UINT64_MAX / 7 * 21 + 18 wraps to 12 in 64 bits, which lies inside the signature. The index
    // therefore has to be checked before the offset is computed.
    EXPECT_FALSE(manager_.writeField(UINT64_MAX / 7, 1));  // an offset that would wrap around
    EXPECT_EQ(bytes(), before);
    uint64_t value = 9;
    EXPECT_FALSE(manager_.readField(UINT64_MAX / 7, value));
    // A refused read leaves the caller's value untouched, so callers must look at the result and
    // not at the value.
    EXPECT_EQ(value, 9u);
    // The last slot index given with the headers has the same limit as a slot write, because it
    // decides where the block goes.
    EXPECT_FALSE(manager_.writeHeaders({}, kMaxResumeSlots));
}

// Rewriting the headers does not cut the file at the end of the new block. Readers have to stop at
// the first closing tag and ignore what follows it.
TEST_F(OKMDFile, ShorterHeaderBlockLeavesTheOldTail) {
    ASSERT_TRUE(manager_.writeOKMDMetaInfoString());
    const std::string longBlock = buildHeaderBlock(sixHeaders("\"a-long-etag\"", 5000000, 2097152));
    const std::string shortBlock = buildHeaderBlock(sixHeaders("\"s\"", 5000000, 2097152));
    ASSERT_TRUE(manager_.writeHeaders(sixHeaders("\"a-long-etag\"", 5000000, 2097152), 2));
    ASSERT_TRUE(manager_.writeHeaders(sixHeaders("\"s\"", 5000000, 2097152), 2));
    EXPECT_EQ(bytes().substr(81), shortBlock + longBlock.substr(shortBlock.size()));
    // The quoted tags are 13 and 3 characters long, so the blocks differ by 10, which is exactly
    // the length of the old closing tag. The file then ends with two closing tags in a row.
    EXPECT_EQ(longBlock.substr(shortBlock.size()), "</headers>");  // 10 bytes shorter
    std::map<std::string, std::string> headers;
    ASSERT_TRUE(manager_.readHeaders(headers));
    EXPECT_EQ(headers.at("ETAG"), "\"s\"");
    EXPECT_EQ(headers.size(), 6u);
}

TEST_F(OKMDFile, DamagedSlotIsReportedAndLogged) {
    testing::EngineLogLines log;
    ASSERT_TRUE(manager_.writeOKMDMetaInfoString());
    ASSERT_TRUE(manager_.writeHeaders(sixHeaders("\"e1\"", 5000000, 2097152), 2));
    // Closed before the bytes are changed behind its back and opened again afterwards, so the
    // manager works from the damaged content and has nothing of its own left to write over it.
    manager_.close();
    std::string file = bytes();
    // The replacement is exactly 21 bytes, so only the content of slot 1 is wrong and nothing
    // after it moves.
    file.replace(39, 21, "    12x4567890123456\n");
    testing::writeWholeFile(path_, file);

    ASSERT_TRUE(manager_.open(testing::heldFolderOf(path_), testing::nameOf(path_)));
    uint64_t value = 3;
    EXPECT_FALSE(manager_.readField(1, value));
    EXPECT_EQ(value, 3u);
    EXPECT_TRUE(log.has(kEngineWarn, "okmd slot 1 is damaged or missing"));
    ResumeImage image;
    // One bad slot rejects the whole image, since a partial set of counts would be no basis for
    // resuming.
    EXPECT_FALSE(manager_.readResumeImage(image));
    EXPECT_TRUE(log.has(
        kEngineWarn,
        "okmd file " + path_ + " is damaged (slot 1 is damaged). The download starts from the beginning."));
}

TEST_F(OKMDFile, ForeignAndTruncatedFilesAreNotValid) {
    testing::EngineLogLines log;
    manager_.close();
    // An empty file, a signature shifted by one space, one cut short by a character, and a file of
    // another format: the signature has to be complete and start at byte 0.
    for (const std::string& content : {""s, " Orvex_Download_001\n"s, "Orvex_Download_00"s,
                                       "<?xml version=\"1.0\"?><headers></headers>"s}) {
        testing::writeWholeFile(path_, content);
        OKMDFileManager m;
        ASSERT_TRUE(m.open(testing::heldFolderOf(path_), testing::nameOf(path_)));
        EXPECT_FALSE(m.isValid()) << content;
        ResumeImage image;
        EXPECT_FALSE(m.readResumeImage(image)) << content;
    }
    EXPECT_TRUE(log.hasPrefix(kEngineWarn, "okmd file " + path_ + " is damaged (the signature is missing)"));
}

TEST_F(OKMDFile, MalformedBlockIsReported) {
    testing::EngineLogLines log;
    manager_.close();
    // Both tags are present but in the wrong order, so a check that merely finds each of them
    // would pass.
    testing::writeWholeFile(path_, "Orvex_Download_001\n</headers><headers>");
    ASSERT_TRUE(manager_.open(testing::heldFolderOf(path_), testing::nameOf(path_)));
    // isValid looks at the signature and not at the headers; a caller that needs the headers must
    // also check the result of readHeaders.
    EXPECT_TRUE(manager_.isValid());
    std::map<std::string, std::string> headers;
    EXPECT_FALSE(manager_.readHeaders(headers));
    EXPECT_TRUE(log.has(kEngineWarn, "header xml is malformed."));
}

TEST_F(OKMDFile, OversizeFileIsNotRead) {
    manager_.close();
    // One byte over the limit. Growing the empty file this way fills it with zero bytes, and
    // opening it still succeeds; it is the reads that refuse.
    ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(kMaxResumeFileSize) + 1), 0);
    ASSERT_TRUE(manager_.open(testing::heldFolderOf(path_), testing::nameOf(path_)));
    EXPECT_FALSE(manager_.isValid());
    std::map<std::string, std::string> headers;
    EXPECT_FALSE(manager_.readHeaders(headers));
}

TEST_F(OKMDFile, EveryChangeReplacesTheFileWhole) {
    ASSERT_TRUE(manager_.writeOKMDMetaInfoString());
    struct stat before {};
    ASSERT_EQ(::stat(path_.c_str(), &before), 0);
    ASSERT_TRUE(manager_.writeField(0, 1));
    struct stat after {};
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);
    size_t entries = 0;
    // The copy that replaced the file has taken over its name, so no second entry may remain in
    // the folder.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
        EXPECT_EQ(entry.path().string(), path_);
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

// Delaying a rising count costs at most some repeated download after a crash. A count that is too
// high on disk would make a resume skip bytes it still needs, so a lowered one does not wait.
TEST_F(OKMDFile, RisingSlotsWaitForTheIntervalLoweredOnesDoNot) {
    ASSERT_TRUE(manager_.writeOKMDMetaInfoString());
    manager_.setCommitInterval(1h);
    ASSERT_TRUE(manager_.writeField(0, 100));  // first slot write after a commit less than 1 h ago: held
    EXPECT_EQ(bytes(), "Orvex_Download_001\n");
    ASSERT_TRUE(manager_.writeField(0, 200));
    EXPECT_EQ(bytes(), "Orvex_Download_001\n");
    ASSERT_TRUE(manager_.writeField(0, 50));  // lowered: at once
    // The values 100 and 200 never reach the disk: 50 is lower than the 200 in memory, which
    // forces the commit.
    EXPECT_EQ(bytes().substr(18, 21), "                  50\n");
    ASSERT_TRUE(manager_.writeField(1, 10));
    // 39 is 18 + 21, the end of slot 0, so slot 1 is still held in memory.
    EXPECT_EQ(bytes().size(), 39u);
    ASSERT_TRUE(manager_.flush());
    EXPECT_EQ(bytes().substr(39, 21), "                  10\n");
    ASSERT_TRUE(manager_.writeField(1, 20));
    manager_.close();  // close puts it on disk
    EXPECT_EQ(bytes().substr(39, 21), "                  20\n");
}

TEST_F(OKMDFile, SlotIsNotWrittenWhenTheDataCannotBeFlushed) {
    ASSERT_TRUE(manager_.writeOKMDMetaInfoString());
    const std::string dataPath = dir_ / "data.okmdownload";
    const std::string fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    { std::ofstream(dataPath).put('x'); }
    FileHandler data;
    ASSERT_TRUE(data.open(*testing::heldFolderOf(dataPath), testing::nameOf(dataPath)));
    // The handler opens only regular files: a FIFO, which cannot be flushed, is put in place of its
    // descriptor.
    const int fifoFd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifoFd, 0);
    int handlerFd = -1;
    // The handler does not give out its descriptor, so it is looked up by the path its link in
    // /proc points to. The error_code overload keeps a link that cannot be read from throwing; it
    // just does not match.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == dataPath)
            handlerFd = std::stoi(entry.path().filename());
    }
    ASSERT_GE(handlerFd, 0);
    // dup3 swaps the open file under the same descriptor number, so the handler goes on using it
    // unaware. The FIFO stays open through the duplicate after fifoFd is closed.
    ASSERT_EQ(::dup3(fifoFd, handlerFd, O_CLOEXEC), handlerFd);
    ::close(fifoFd);
    manager_.setDataFile(&data);
    // Flushing the data comes before the slot commit, and its failure has to stop the commit: a
    // slot on disk must not count bytes that may be lost.
    EXPECT_FALSE(manager_.writeField(0, 4096));
    EXPECT_EQ(bytes(), "Orvex_Download_001\n");
    EXPECT_EQ(manager_.getErrorInfo().errorClass, static_cast<uint32_t>(ERROR_FILE_SYSTEM));
    // The manager belongs to the fixture and outlives the local handler, so the pointer is cleared
    // before the handler is destroyed.
    manager_.setDataFile(nullptr);
}

TEST_F(OKMDFile, DataIsFlushedFirst) {
    const std::string dataPath = dir_ / "data.okmdownload";
    int err = 0;
    ASSERT_TRUE(createFile(*testing::heldFolderOf(dataPath), testing::nameOf(dataPath), err));
    FileHandler data;
    ASSERT_TRUE(data.open(*testing::heldFolderOf(dataPath), testing::nameOf(dataPath)));
    manager_.setDataFile(&data);
    ASSERT_TRUE(data.writeSegment(0, "abcd", 4));
    ASSERT_TRUE(manager_.writeField(0, 4));
    EXPECT_EQ(testing::readWholeFile(dataPath), "abcd");
    manager_.setDataFile(nullptr);
}

// The last argument keeps signature and headers in memory, so the file gains its first valid
// content together with the first slots.
TEST_F(OKMDFile, DeferredHeadersGoOnDiskWithTheFirstSlots) {
    manager_.setCommitInterval(1h);
    ASSERT_TRUE(manager_.writeSignatureAndHeaders(sixHeaders("\"e1\"", 5000000, 2097152), 2, true));
    EXPECT_EQ(bytes(), "");  // a crash now leaves a file no run resumes from
    // Stays in memory too, although nothing has been committed yet; the flush then writes
    // signature, slot and headers in one go. The 42 zero bytes expected below are slots 1 and 2.
    ASSERT_TRUE(manager_.writeField(0, 4096));
    EXPECT_EQ(bytes(), "");
    ASSERT_TRUE(manager_.flush());
    EXPECT_EQ(bytes(), "Orvex_Download_001                4096\n"s + std::string(42, '\0') + kBlock5M);
}

TEST_F(OKMDFile, HeldBackSlotsAreDroppedByDeleteOrWrittenAfterTheData) {
    const std::string dataPath = dir_ / "data.okmdownload";
    int err = 0;
    ASSERT_TRUE(createFile(*testing::heldFolderOf(dataPath), testing::nameOf(dataPath), err));
    ASSERT_TRUE(manager_.writeSignatureAndHeaders(sixHeaders("\"e1\"", 5000000, 2097152), 2));
    const std::string committed = bytes();
    manager_.setCommitInterval(1h);
    // Held in memory, because the headers were committed just now and the interval is an hour.
    ASSERT_TRUE(manager_.writeField(0, 2097152));

    // Closed for a completed run: nothing more is written.
    manager_.holdBackOnClose();
    manager_.close();
    EXPECT_EQ(bytes(), committed);
    // The rename failed: the held-back slot goes on disk after all.
    EXPECT_TRUE(manager_.commitHeldBack(testing::nameOf(dataPath)));
    EXPECT_EQ(bytes().substr(18, 21), "             2097152\n");
    EXPECT_TRUE(manager_.commitHeldBack(testing::nameOf(dataPath)));  // nothing left: no change
    EXPECT_EQ(bytes().substr(18, 21), "             2097152\n");

    // Held back, then deleted: no file and nothing written later.
    ASSERT_TRUE(manager_.open(testing::heldFolderOf(path_), testing::nameOf(path_)));
    // The commit of the held-back slot was moments ago, so this one waits as well and is still
    // pending at the close.
    ASSERT_TRUE(manager_.writeField(1, 4096));
    manager_.holdBackOnClose();
    manager_.close();
    // Works on a closed manager and also drops the pending slot; otherwise the later
    // commitHeldBack would bring the file back.
    ASSERT_TRUE(manager_.deleteFile());
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_TRUE(manager_.commitHeldBack(testing::nameOf(dataPath)));
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(OKMDFile, BackgroundCommitsPutSlotsOnDiskAndNeverOutliveADelete) {
    const std::string dataPath = dir_ / "data.okmdownload";
    int err = 0;
    ASSERT_TRUE(createFile(*testing::heldFolderOf(dataPath), testing::nameOf(dataPath), err));
    FileHandler data;
    ASSERT_TRUE(data.open(*testing::heldFolderOf(dataPath), testing::nameOf(dataPath)));
    manager_.setDataFile(&data);
    manager_.setBackgroundCommits(true);
    manager_.setCommitInterval(1ms);
    ASSERT_TRUE(manager_.writeOKMDMetaInfoString());
    ASSERT_TRUE(data.writeSegment(0, "abcd", 4));
    std::this_thread::sleep_for(2ms);  // the interval has passed: this slot goes in the background
    ASSERT_TRUE(manager_.writeField(0, 4));
    // The slot write can return before its commit is done, so the disk may be read only after this
    // wait.
    ASSERT_TRUE(manager_.flush());  // waits for it
    EXPECT_EQ(bytes().substr(18, 21), "                   4\n");

    std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(manager_.writeField(0, 8));
    ASSERT_TRUE(manager_.deleteFile());  // a commit still running does not put the file back
    EXPECT_FALSE(std::filesystem::exists(path_));
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.Path()))
        ++entries;
    EXPECT_EQ(entries, 1u);  // the data file only: no temporary copy left
    manager_.setDataFile(nullptr);
}

// The three routes by which a slot can reach the disk; the test below runs the same folder move
// against each.
enum class Commit { Foreground, Background, HeldBack };

// The file is opened through the folder its run holds; once that folder has been moved away and
// another put at its path, every way a commit goes puts the slots in the held (moved) folder and
// leaves the one now at the path as it is.
TEST(OKMDFileManager, CommitsGoToTheHeldFolderAfterItWasMoved) {
    const struct {
        const char* name;
        Commit commit;
    } cases[] = {
        {"commit at once", Commit::Foreground},
        {"commit in the background", Commit::Background},
        {"held-back slots committed after the close", Commit::HeldBack},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string run = dir / "run";
        const std::string moved = dir / "moved";
        const std::string name = "f.zip.okmdownload.okmd";
        std::filesystem::create_directory(run);
        testing::writeWholeFile(run + "/" + name, "");
        testing::writeWholeFile(run + "/f.zip.okmdownload", "abcd");
        OKMDFileManager manager;
        // Long enough that after a first commit nothing is written by the passing of time, so each
        // case commits only by the route it names.
        manager.setCommitInterval(1h);
        manager.setBackgroundCommits(c.commit == Commit::Background);
        ASSERT_TRUE(manager.open(testing::heldFolderOf(run + "/" + name), name));
        if (c.commit == Commit::HeldBack) {
            ASSERT_TRUE(manager.writeField(0, 2));  // the first commit is due at once
            ASSERT_TRUE(manager.writeField(0, 4));  // held back for the interval
            manager.holdBackOnClose();
            manager.close();
        }

        // An open folder stays the same folder when it is renamed, while its old path now leads to
        // the new one made on the next line.
        std::filesystem::rename(run, moved);
        std::filesystem::create_directory(run);
        // Uses the resume file's own name, so a commit that went by path would replace it and be
        // noticed.
        testing::writeWholeFile(run + "/" + name, "decoy");

        switch (c.commit) {
            case Commit::Foreground:
                ASSERT_TRUE(manager.writeField(0, 4));  // due at once: nothing was committed yet
                break;
            case Commit::Background:
                ASSERT_TRUE(manager.writeField(0, 4));
                ASSERT_TRUE(manager.flush());  // waits for the background commit
                break;
            case Commit::HeldBack:
                // Takes the data file by name, and that file exists only in the moved folder, so
                // it too has to be found through the held folder.
                ASSERT_TRUE(manager.commitHeldBack("f.zip.okmdownload"));
                break;
        }
        manager.close();
        // No signature was written here, and slot 0 still sits at byte 18 behind zero bytes: slot
        // offsets do not depend on what comes before them.
        EXPECT_EQ(testing::readWholeFile(moved + "/" + name), std::string(18, '\0') + "                   4\n");
        EXPECT_EQ(testing::readWholeFile(run + "/" + name), "decoy");
        size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(run))
            ++entries;
        EXPECT_EQ(entries, 1u) << "something was written at the folder's old path";
    }
}

TEST_F(OKMDFile, CreateNewStartsEmpty) {
    ASSERT_TRUE(manager_.writeOKMDMetaInfoString());
    ASSERT_TRUE(manager_.createNew());
    EXPECT_TRUE(manager_.isOpen());
    EXPECT_EQ(bytes(), "");
    EXPECT_FALSE(manager_.isValid());
}

TEST_F(OKMDFile, DeleteFile) {
    ASSERT_TRUE(manager_.deleteFile());
    EXPECT_FALSE(manager_.isOpen());
    EXPECT_FALSE(std::filesystem::exists(path_));
    // Deleting is repeatable: a file that is already gone, or a manager that never had a path,
    // counts as success.
    EXPECT_TRUE(manager_.deleteFile());  // already gone
    OKMDFileManager fresh;
    EXPECT_TRUE(fresh.deleteFile());  // no path
}

TEST(OKMDFileManager, ClosedManagerRefusesEverything) {
    testing::EngineLogLines log;
    OKMDFileManager m;
    uint64_t value = 0;
    std::map<std::string, std::string> headers;
    ResumeImage image;
    EXPECT_FALSE(m.writeField(0, 1));
    // The log texts are matched in full, so they have to change together with the manager's
    // messages.
    EXPECT_TRUE(log.has(kEngineInfo, "OKMDFileManager: unintialized. Invalid params"));
    EXPECT_FALSE(m.readField(0, value));
    EXPECT_TRUE(log.has(kEngineWarn, "okmd file manager is not initialized. Hence invalid parameters"));
    EXPECT_FALSE(m.isValid());
    EXPECT_TRUE(log.has(kEngineWarn, "OKMDFileManager: unintialized. Invalid params"));
    EXPECT_FALSE(m.writeOKMDMetaInfoString());
    EXPECT_TRUE(log.has(kEngineWarn, "writeOKMDMetaInfoString: unintialized. Invalid params"));
    EXPECT_FALSE(m.writeHeaders({}, 0));
    EXPECT_TRUE(log.has(kEngineWarn, "writeOKMDMetaInfoString: unintialized."));
    EXPECT_FALSE(m.readHeaders(headers));
    EXPECT_FALSE(m.readResumeImage(image));
    EXPECT_FALSE(m.flush());
}

TEST(OKMDFileManager, OpeningAMissingFileIsAPathError) {
    testing::EngineLogLines log;
    TempDir dir;
    const std::string path = dir / "missing.okmd";
    OKMDFileManager m;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m.open(testing::heldFolderOf(path), testing::nameOf(path)));
    // A missing file is not reported at once: open takes at least 450 ms before it gives up, which
    // a caller on a time-critical thread has to allow for.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
    EXPECT_FALSE(m.isOpen());
    EXPECT_EQ(m.getErrorInfo().errorClass, static_cast<uint32_t>(ERROR_FILE_SYSTEM));
    EXPECT_EQ(m.getErrorInfo().errorCode, ENOENT);
    EXPECT_TRUE(log.has(kEngineError, "Failed to initialize the okmd file"));
    RetryCounter counter;
    // The file-system class with ENOENT has to come out of the retry logic as a bad path name.
    counter.process(m.getErrorInfo());
    EXPECT_EQ(counter.result().errorType, ERROR_BAD_PATH_NAME);
}

// A writer killed at any moment leaves a resume file that reads as valid.
TEST(OKMDFileManager, KilledWriterLeavesAValidFile) {
    TempDir dir;
    const std::string path = dir / "k.okmd";
    {
        // Set up in its own scope so the manager is gone before the fork. The file is valid from
        // here on, so a kill before the child's first write passes too.
        int err = 0;
        ASSERT_TRUE(createFile(*testing::heldFolderOf(path), testing::nameOf(path), err));
        OKMDFileManager m;
        m.setCommitInterval(0ms);
        ASSERT_TRUE(m.open(testing::heldFolderOf(path), testing::nameOf(path)));
        ASSERT_TRUE(m.writeOKMDMetaInfoString());
        ASSERT_TRUE(m.writeHeaders(sixHeaders("\"e1\"", 5000000, 2097152), 2));
    }
    for (int round = 0; round < 3; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            OKMDFileManager m;
            m.setCommitInterval(0ms);
            // The child leaves through _exit so it runs none of the test framework's cleanup. An
            // ordinary exit then fails the WIFSIGNALED check in the parent.
            if (!m.open(testing::heldFolderOf(path), testing::nameOf(path))) _exit(3);
            // 4099 leaves a remainder of 1 when divided by 3, so successive values go to slots 0,
            // 1, 2 and round again. Staying below 805696 keeps each value within the smallest
            // segment, so the counts remain plausible for all three slots.
            for (uint64_t v = 0;; v = (v + 4099) % 805696)
                m.writeField(v % 3, v);
        }
        // Waits of 50, 90 and 130 ms make the kill land at different points of the write cycle.
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + 40 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        OKMDFileManager reader;
        ASSERT_TRUE(reader.open(testing::heldFolderOf(path), testing::nameOf(path)));
        ResumeImage image;
        EXPECT_TRUE(reader.readResumeImage(image)) << "round " << round;
        // Opening removed any copy the killed writer left half-written.
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
            EXPECT_EQ(entry.path().string(), path) << "round " << round;
    }
}

// Temporary copies of processes that are gone are removed when the file is opened; those of running
// processes and other names stay.
TEST(OKMDFileManager, OpenRemovesTemporaryCopiesOfDeadProcesses) {
    TempDir dir;
    const std::string path = dir / "p.okmd";
    // A process number known to be unused is needed. The child must be reaped by waitpid, because
    // until then it still exists as a zombie.
    pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) _exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(dead, &status, 0), dead);
    const std::string deadCopy = path + ".tmp." + std::to_string(dead) + ".7";
    const std::string ownCopy = path + ".tmp." + std::to_string(getpid()) + ".0";
    // A live process other than this one, which shows that the check is whether the process runs
    // and not whether it is the caller.
    const std::string parentCopy = path + ".tmp." + std::to_string(getppid()) + ".2";
    const std::string otherName = path + ".tmp.notapid.1";
    // Has a dead process number but belongs to another resume file, so opening p.okmd must leave
    // it alone.
    const std::string otherFile = dir / ("q.okmd.tmp." + std::to_string(dead) + ".1");
    for (const std::string& p : {path, deadCopy, ownCopy, parentCopy, otherName, otherFile}) {
        int err = 0;
        ASSERT_TRUE(createFile(*testing::heldFolderOf(p), testing::nameOf(p), err)) << p;
    }
    OKMDFileManager m;
    ASSERT_TRUE(m.open(testing::heldFolderOf(path), testing::nameOf(path)));
    EXPECT_FALSE(std::filesystem::exists(deadCopy));
    for (const std::string& p : {path, ownCopy, parentCopy, otherName, otherFile})
        EXPECT_TRUE(std::filesystem::exists(p)) << p;
}

}  // namespace
}  // namespace gde

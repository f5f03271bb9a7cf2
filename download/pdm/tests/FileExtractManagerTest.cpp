// The extraction while downloading, fed segment by segment from an archive on disk.
#include "download/pdm/FileExtractManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "download/pdm/tests/ExtractTestSupport.h"
#include "download/unzip/UnzipHandler.h"
#include "testing/support/TempDir.h"
#include "testing/zip/ZipWriter.h"

namespace orvex::PackageDownloadManager {
namespace {

using lumaris::testing::FileEntry;
using lumaris::testing::FolderEntry;
using lumaris::testing::LinkEntry;
using lumaris::testing::ZipEntrySpec;
using namespace std::chrono_literals;
using namespace testing;

// Feeds a FileExtractManager an archive piece by piece, as a download would, and checks what it
// unpacks and when. prepare makes a partial file of full length without content and calls setup;
// after start, write copies one segment into the file and then announces it. The harness records
// the announced segments in fed_ and works out from the archive's layout which files may exist, to
// compare with the destination folder. The extraction runs on the manager's own threads, so the
// tests poll for results and for a final state.
constexpr const char* kFileName = "pkg.zip";

// Polls every 5 ms on a steady clock, which changes to the system time do not affect. The
// condition is asked once more after the limit, so a result that arrives during the last sleep
// still counts.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

ZipEntrySpec Stored(const std::string& name, const std::string& data, uint32_t mode = 0100644) {
    ZipEntrySpec entry = FileEntry(name, data, mode);
    // Method 0 is the ZIP code for stored data, so the entry takes as many bytes in the archive as
    // the file has, and its size decides how many segments it crosses.
    entry.method = 0;
    return entry;
}

// About 6 MiB: folders, stored and deflated files of sizes that fall on and across segment
// boundaries, an empty file, an executable and a link.
std::vector<ZipEntrySpec> MixedEntries() {
    std::vector<ZipEntrySpec> entries{FolderEntry("app/"), FolderEntry("app/bin/", 040700),
                                      FileEntry("app/first.txt", Text(10 * 1024, 1))};
    const size_t sizes[] = {1000, 70000, 140000, 300000, 5, 0, 65536, 262144, 700000, 131072};
    for (int i = 0; i < 30; ++i) {
        const size_t size = sizes[i % 10];
        const std::string name = "app/data/f" + std::to_string(i) + ".bin";
        // Takes i = 3, 10, 17 and 24, with sizes 300000, 1000, 262144 and 5. The rest are stored
        // random bytes, among them the empty files at i = 5, 15 and 25.
        if (i % 7 == 3)
            entries.push_back(FileEntry(name, Text(size, i)));
        else
            entries.push_back(Stored(name, RandomBytes(size, i)));
    }
    entries.push_back(FileEntry("app/bin/tool", "#!/bin/sh\necho tool\n", 0100755));
    entries.push_back(LinkEntry("app/current", "bin"));
    entries.push_back(FileEntry("app/readme.txt", Text(200 * 1024, 99)));
    return entries;
}

// A manager fed by hand: segments of the archive are copied into the partial file and announced.
class ExtractHarness : public ::testing::Test {
protected:
    // Ends the manager's threads while the log capture and the folder still exist. manager_ is
    // also the last member declared, so that it would be destroyed before them in any case.
    void TearDown() override { manager_.reset(); }

    // segmentSize: the engine's; layoutSegmentSize (by default the same) what the layout says.
    void prepare(const std::string& zip, uint64_t segmentSize, int32_t entryMode = -1,
                 std::optional<uint64_t> layoutSegmentSize = std::nullopt) {
        zip_ = zip;
        segmentSize_ = segmentSize;
        const int fd = ::open(partial().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // Gives the file its final length at once. Bytes not yet written read as zeros instead of
        // ending the file early, so an entry taken too soon meets wrong data, as in a download
        // that fills its file out of order.
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(zip.size())), 0);
        ::close(fd);
        manager_ = std::make_unique<FileExtractManager>(nullptr);
        ExtractLayout layout;
        layout.assetSize = zip.size();
        layout.segmentSize = layoutSegmentSize.value_or(segmentSize);
        layout.extractionFolder = destination();
        layout.entryMode = entryMode;
        manager_->setup("https://127.0.0.1/pkg.zip", dir_.Path(), kFileName, layout);
    }

    std::string partial() const { return dir_ / (std::string(kFileName) + ".okmdownload"); }
    std::string destination() const { return dir_ / "out"; }
    // Rounds up so that a short last segment counts: 300000 bytes at 65536 give 5 segments, the
    // last of 37856 bytes.
    uint64_t segmentCount() const { return (zip_.size() + segmentSize_ - 1) / segmentSize_; }

    // The segment must be below segmentCount, or the unsigned subtraction for the length would
    // wrap round.
    void write(uint64_t segment) {
        const uint64_t begin = segment * segmentSize_;
        const uint64_t length = std::min<uint64_t>(segmentSize_, zip_.size() - begin);
        const int fd = ::open(partial().c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, zip_.data() + begin, length, static_cast<off_t>(begin)),
                  static_cast<ssize_t>(length));
        ::close(fd);
        // The announcement has to follow the write. A helper may read the bytes as soon as they
        // are announced, and would find zeros if the order were reversed.
        manager_->onSegmentWritten(segment);
        fed_.insert(segment);
    }

    // The segments of the central directory and the end record, last first.
    void writeTail() {
        const uint64_t from = ReadLayout(zip_).centralDirOffset / segmentSize_;
        // The test comes before the decrement, so the unsigned counter does not run on past zero:
        // with 5 segments and from = 3 the body sees 4, then 3. The segment where the directory
        // begins is included and may also hold the end of the last entries.
        for (uint64_t s = segmentCount(); s-- > from;)
            write(s);
    }

    void writeAll() {
        for (uint64_t s = 0; s < segmentCount(); ++s)
            if (!fed_.count(s)) write(s);
    }

    // end is exclusive and must be above zero. At 65536 bytes per segment, an entry from 60000 to
    // 65536 needs segment 0 only, while one ending at 65537 needs segment 1 too.
    bool fedRange(uint64_t begin, uint64_t end) const {
        for (uint64_t s = begin / segmentSize_; s <= (end - 1) / segmentSize_; ++s)
            if (!fed_.count(s)) return false;
        return true;
    }

    // Files of the entries whose bytes have all been fed.
    std::set<std::string> readyFiles() const {
        std::set<std::string> ready;
        // Folders and links are left out because presentFiles, the other side of the comparison,
        // lists regular files only.
        for (const EntryBytes& entry : ReadLayout(zip_).entries)
            if (!entry.folder && !entry.link && fedRange(entry.begin, entry.end)) ready.insert(entry.name);
        return ready;
    }

    std::set<std::string> presentFiles() const {
        std::set<std::string> files;
        for (const std::string& f : RegularFiles(destination()))
            files.insert(f);
        return files;
    }

    // Accepts any of the three final states, so that a failed run ends the wait at once; the
    // caller then checks which state it was. False means that the time limit passed.
    bool finished() {
        return WaitUntil([&] {
            const FileExtractState s = manager_->getState();
            return s == kExtractCompleted || s == kExtractFailed || s == kExtractCancelled;
        });
    }

    // Unpacks the same archive in one go with UnzipHandler into a separate folder. The result is
    // the reference for the segment-wise extraction, so no expected tree has to be written by
    // hand.
    std::map<std::string, std::string> plainExtraction() {
        const std::string zipPath = dir_ / "plain.zip";
        lumaris::testing::WriteFile(zipPath, zip_);
        UnzipHandler handler;
        EXPECT_TRUE(handler.extractAll(zipPath, dir_ / "plain", false, -1));
        return Snapshot(dir_ / "plain");
    }

    lumaris::testing::TempDir dir_;
    pdmtest::PdmLogCapture log_;
    std::string zip_;
    uint64_t segmentSize_ = 0;
    std::set<uint64_t> fed_;
    std::unique_ptr<FileExtractManager> manager_;
};

class ExtractSegmentSizes : public ExtractHarness, public ::testing::WithParamInterface<uint64_t> {};

// Only entries whose bytes are all on disk are extracted; the rest follow when their segments come.
TEST_P(ExtractSegmentSizes, EntriesWaitForTheirBytes) {
    prepare(BuildZip(dir_.Path(), MixedEntries()), GetParam());
    ASSERT_TRUE(manager_->start());
    EXPECT_EQ(manager_->getState(), kExtractRunning);
    writeTail();
    // Feeding the directory and every second segment leaves gaps. At 2 MiB the archive has three
    // segments, so segment 1 is the one held back, and entries that touch it must wait.
    for (uint64_t s = 0; s < segmentCount(); s += 2)
        if (!fed_.count(s)) write(s);

    const std::set<std::string> ready = readyFiles();
    size_t files = 0;
    for (const EntryBytes& entry : ReadLayout(zip_).entries)
        files += entry.folder || entry.link ? 0 : 1;
    // Guards the test itself: with no file ready, or with all of them ready, the comparison below
    // would prove nothing about waiting.
    ASSERT_FALSE(ready.empty());
    ASSERT_LT(ready.size(), files);
    const std::string out = destination();
    ASSERT_TRUE(
        WaitUntil([&] { return presentFiles() == ready || manager_->getState() != kExtractRunning; }));
    ASSERT_EQ(manager_->getState(), kExtractRunning);
    // Longer than the pause before a retry: an entry taken too early would have failed by now.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(presentFiles(), ready);
    EXPECT_EQ(manager_->getState(), kExtractRunning);
    EXPECT_TRUE(Starting(log_, "Error in extracting").empty());
    EXPECT_FALSE(std::filesystem::exists(out + "/app/current"));  // links come last
    const uint64_t entriesSoFar = manager_->getExtractedEntryCount();
    EXPECT_GE(entriesSoFar, ready.size());

    writeAll();
    ASSERT_TRUE(finished());
    EXPECT_EQ(manager_->getState(), kExtractCompleted);
    EXPECT_EQ(Snapshot(out), plainExtraction());
    EXPECT_TRUE(Starting(log_, "Error in extracting").empty());
    // The archive has no LZMA2 entries, so the byte count stays at zero and the entry count is the
    // only sign of progress.
    EXPECT_EQ(manager_->getExtractedBytes(), 0u);
    EXPECT_GT(manager_->getExtractedEntryCount(), entriesSoFar);  // progress without LZMA2 byte counts
    EXPECT_TRUE(Has(log_, "Starting the overlapped extraction."));
    EXPECT_TRUE(Has(log_, "zip central directory marker is downloaded."));
    EXPECT_TRUE(Has(log_, "zip central directory and filelist are downloaded "));
    EXPECT_TRUE(Has(log_, "zip file list is populated"));
    EXPECT_TRUE(Has(log_, "All helper threads have completed"));
    EXPECT_EQ(Starting(log_, "Starting helper thread function for unzipping").size(), 3u);
}

// The parameter becomes part of the test name, giving 64KiB, 512KiB, 1024KiB and 2048KiB.
INSTANTIATE_TEST_SUITE_P(FileExtractManager, ExtractSegmentSizes,
                         ::testing::Values(0x10000u, 0x80000u, 0x100000u, 0x200000u),
                         [](const auto& info) { return std::to_string(info.param / 1024) + "KiB"; });

// A resumed download announces none of the segments an earlier run wrote: the end of the
// download stands for them.
TEST_F(ExtractHarness, DownloadEndStandsForUnannouncedSegments) {
    prepare(BuildZip(dir_.Path(), MixedEntries()), 0x100000);
    ASSERT_TRUE(manager_->start());
    // The whole file is put in place without a single onSegmentWritten call, so onDownloadComplete
    // is the only thing that can release the entries.
    lumaris::testing::WriteFile(partial(), zip_);
    manager_->onDownloadComplete();
    ASSERT_TRUE(finished());
    EXPECT_EQ(manager_->getState(), kExtractCompleted);
    EXPECT_EQ(Snapshot(destination()), plainExtraction());
}

TEST_F(ExtractHarness, Lzma2EntriesCountTheirBytes) {
    std::vector<ZipEntrySpec> entries;
    uint64_t total = 0;
    for (int i = 0; i < 6; ++i) {
        // The sizes run from 100000 to 100185 bytes and add up to 600555. As they all differ, a
        // file counted twice in place of another would change the total.
        const std::string data = Text(100000 + 37 * i, i);
        total += data.size();
        entries.push_back(lumaris::testing::Lzma2Entry("lz/f" + std::to_string(i) + ".txt", data));
    }
    prepare(BuildZip(dir_.Path(), entries), 0x10000, 1);
    ASSERT_TRUE(manager_->start());
    writeTail();
    writeAll();
    ASSERT_TRUE(finished());
    EXPECT_EQ(manager_->getState(), kExtractCompleted);
    EXPECT_EQ(manager_->getExtractedBytes(), total);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(lumaris::testing::ReadFile(destination() + "/lz/f" + std::to_string(i) + ".txt"),
                  Text(100000 + 37 * i, i));
}

// An entry whose data does not match its checksum fails twice and fails the run.
TEST_F(ExtractHarness, CorruptedEntryFailsTheRun) {
    std::vector<ZipEntrySpec> entries = MixedEntries();
    ZipEntrySpec bad;
    bad.name = "app/bad.bin";
    bad.data = RandomBytes(5000, 7);
    bad.method = 0;
    bad.raw = true;
    // Flipping one bit of the right checksum leaves the data and sizes consistent, so the checksum
    // comparison is what has to catch the entry.
    bad.crc = lumaris::testing::Crc32(bad.data) ^ 1;
    bad.uncompressedSize = bad.data.size();
    // Position 10 lies between f6 and f7, after two folders, first.txt and f0 to f6, so the bad
    // entry has good ones on both sides.
    entries.insert(entries.begin() + 10, bad);
    prepare(BuildZip(dir_.Path(), entries), 0x80000);
    ASSERT_TRUE(manager_->start());
    writeTail();
    writeAll();
    ASSERT_TRUE(finished());
    EXPECT_EQ(manager_->getState(), kExtractFailed);
    EXPECT_FALSE(std::filesystem::exists(destination() + "/app/bad.bin"));
    const auto retried = Starting(log_, "Error in extracting file position ");
    ASSERT_EQ(retried.size(), 2u);
    EXPECT_NE(retried[0].message.find("(retrying)"), std::string::npos);
    EXPECT_EQ(retried[0].level, oobe::kLogWarn);
    EXPECT_EQ(retried[1].level, oobe::kLogError);
    EXPECT_EQ(retried[1].function, "FileExtractManager");
    // A failed run stays failed.
    manager_->cancel();
    EXPECT_EQ(manager_->getState(), kExtractFailed);
}

struct HostileCase {
    const char* label;
    std::vector<ZipEntrySpec> entries;  // "@DIR@" in a name stands for the test's folder
    const char* outside;                // must not exist in the test's folder afterwards
};

class HostileArchives : public ExtractHarness, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileArchives, FailWithoutWritingOutside) {
    std::vector<ZipEntrySpec> entries{FileEntry("ok/first.txt", Text(3000, 1))};
    // A copy, because the test parameter is const and the placeholder must be replaced. The
    // folder's path is known only at run time, while the parameters are built before any test
    // runs. Both name and data are searched, since a link keeps its target in its data.
    for (ZipEntrySpec e : GetParam().entries) {
        for (std::string* text : {&e.name, &e.data}) {
            const size_t at = text->find("@DIR@");
            if (at != std::string::npos) text->replace(at, 5, dir_.Path());
        }
        entries.push_back(e);
    }
    prepare(BuildZip(dir_.Path(), entries), 0x10000);
    ASSERT_TRUE(manager_->start());
    writeTail();
    writeAll();
    ASSERT_TRUE(finished());
    EXPECT_EQ(manager_->getState(), kExtractFailed);
    std::error_code error;
    EXPECT_FALSE(std::filesystem::exists(dir_ / GetParam().outside, error));
    // exists follows links, so a link whose target is absent would look like nothing at all. This
    // second check finds the link itself.
    EXPECT_FALSE(std::filesystem::is_symlink(dir_ / GetParam().outside, error));
}

// The paths to check are relative to the test's folder, while extraction goes into its subfolder
// out. So ../escape.txt would land at escape.txt, and the link ok/up, which climbs two levels from
// out/ok, would point to outside.
INSTANTIATE_TEST_SUITE_P(
    FileExtractManager, HostileArchives,
    ::testing::Values(HostileCase{"DotDotFile", {FileEntry("../escape.txt", "x")}, "escape.txt"},
                      HostileCase{"DotDotFolder", {FolderEntry("../escaped/")}, "escaped"},
                      HostileCase{"Backslashes", {FileEntry("..\\escape.txt", "x")}, "escape.txt"},
                      HostileCase{"AbsoluteName", {FileEntry("@DIR@/absolute.txt", "x")}, "absolute.txt"},
                      HostileCase{"LinkOutside", {LinkEntry("ok/up", "../../outside")}, "outside"},
                      HostileCase{"AbsoluteLink", {LinkEntry("ok/abs", "@DIR@")}, "out/ok/abs"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ExtractHarness, ModesLoseSpecialBits) {
    // The first entry carries the set-user-ID bit and the folder the sticky bit, and all three are
    // writable by everyone. What remains is the mode without special bits and without write access
    // for group and others: 0777 becomes 0755 and 0666 becomes 0644.
    prepare(BuildZip(dir_.Path(), {FileEntry("setuid", "x", 0104777), FolderEntry("shared/", 041777),
                                   FileEntry("shared/plain", "y", 0100666)}),
            0x10000);
    ASSERT_TRUE(manager_->start());
    writeTail();
    writeAll();
    ASSERT_TRUE(finished());
    ASSERT_EQ(manager_->getState(), kExtractCompleted);
    struct stat st {};
    ASSERT_EQ(stat((destination() + "/setuid").c_str(), &st), 0);
    // The mask 07777 keeps the special bits in the comparison; with 0777 a surviving set-user-ID
    // bit would go unnoticed.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((destination() + "/shared").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((destination() + "/shared/plain").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// With the whole file there and still no archive in it, the run fails instead of waiting.
TEST_F(ExtractHarness, FileThatIsNoArchiveFails) {
    prepare(RandomBytes(300000, 5), 0x10000);
    ASSERT_TRUE(manager_->start());
    // All five segments are announced but onDownloadComplete is not called, so the manager has to
    // see for itself that nothing more will come.
    writeAll();
    ASSERT_TRUE(finished());
    EXPECT_EQ(manager_->getState(), kExtractFailed);
    EXPECT_TRUE(RegularFiles(destination()).empty());
}

// A segment size outside the engine's limits is taken as the engine takes it.
TEST_F(ExtractHarness, SegmentSizeIsHeldToTheEngineLimits) {
    // Sizes of 0x8000 and 0 must be raised to 0x10000, and 0x800000 lowered to 0x400000. If 0x8000
    // were kept, segment 2 would be taken to start at byte 65536 instead of 131072, and entries
    // would be tried before their bytes were there.
    for (const auto& [engine, layout] :
         {std::pair<uint64_t, uint64_t>{0x10000, 0x8000}, {0x10000, 0}, {0x400000, 0x800000}}) {
        SCOPED_TRACE(std::to_string(layout));
        std::filesystem::remove_all(destination());
        // prepare keeps fed_ and the destination as they are, so both are emptied here; otherwise
        // results of the previous round would count as this one's.
        fed_.clear();
        prepare(BuildZip(dir_.Path(), MixedEntries()), engine, -1, layout);
        ASSERT_TRUE(manager_->start());
        writeTail();
        for (uint64_t s = 0; s < segmentCount(); s += 2)
            if (!fed_.count(s)) write(s);
        const std::set<std::string> ready = readyFiles();
        ASSERT_TRUE(
            WaitUntil([&] { return presentFiles() == ready || manager_->getState() != kExtractRunning; }));
        writeAll();
        ASSERT_TRUE(finished());
        EXPECT_EQ(manager_->getState(), kExtractCompleted);
        EXPECT_TRUE(Starting(log_, "Error in extracting").empty());
    }
}

TEST_F(ExtractHarness, ArchiveWithoutEntriesFails) {
    prepare(BuildZip(dir_.Path(), {}), 0x10000);
    ASSERT_TRUE(manager_->start());
    writeAll();
    ASSERT_TRUE(finished());
    EXPECT_EQ(manager_->getState(), kExtractFailed);
}

// What one run may write is capped as for a whole-archive extraction, whatever the helpers share.
TEST_F(ExtractHarness, DeclaredSizeBeyondTheCapFails) {
    ZipEntrySpec huge = lumaris::testing::Lzma2Entry("lz/huge.txt", Text(1000, 1));
    // Only the declared size is huge; the real data has 1000 bytes. The run must therefore refuse
    // the entry by its declaration, before it has written that much.
    huge.localExtra = std::to_string(UnzipHandler::kDefaultExtractionLimit + 1);
    prepare(BuildZip(dir_.Path(), {lumaris::testing::Lzma2Entry("lz/small.txt", Text(1000, 2)), huge}),
            0x10000, 1);
    ASSERT_TRUE(manager_->start());
    writeAll();
    ASSERT_TRUE(finished());
    EXPECT_EQ(manager_->getState(), kExtractFailed);
    EXPECT_EQ(Starting(log_, "Extraction limit of " + std::to_string(UnzipHandler::kDefaultExtractionLimit) +
                                 " bytes reached at lz/huge.txt")
                  .size(),
              1u);
    EXPECT_FALSE(std::filesystem::exists(destination() + "/lz/huge.txt"));
}

TEST_F(ExtractHarness, CancelStopsTheRun) {
    prepare(BuildZip(dir_.Path(), MixedEntries()), 0x80000);
    // The reference is made from the whole archive before the run starts, so files left after the
    // cancel can be compared byte for byte.
    const std::map<std::string, std::string> whole = plainExtraction();
    ASSERT_TRUE(manager_->start());
    writeTail();
    write(0);
    const std::set<std::string> ready = readyFiles();
    ASSERT_TRUE(ready.count("app/first.txt"));
    ASSERT_TRUE(WaitUntil([&] { return presentFiles() == ready; }));
    // cancel only sets the state: the threads stop at their next check, and a helper inside an
    // entry removes what it wrote of it. Joining them (here the destructor) is what waits.
    manager_->cancel();
    EXPECT_EQ(manager_->getState(), kExtractCancelled);
    // What arrives after the cancel is not extracted any more.
    writeAll();
    const std::string folder = destination();
    manager_.reset();
    const std::map<std::string, std::string> left = Snapshot(folder);
    for (const std::string& file : RegularFiles(folder)) {
        // The check is for a subset, not for equality: which files remain is left open, but each
        // must be one that was ready before the cancel, and must be complete.
        EXPECT_TRUE(ready.count(file)) << file;
        EXPECT_EQ(left.at(file), whole.at(file)) << file;
    }
}

TEST_F(ExtractHarness, DestructionWhileWaitingForTheEndIsPrompt) {
    prepare(BuildZip(dir_.Path(), MixedEntries()), 0x200000);
    ASSERT_TRUE(manager_->start());
    // Nothing has been fed, so after this pause the threads are expected to be waiting for
    // segments. Destroying the manager has to wake them, as no announcement will follow.
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    manager_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(ExtractHarness, StartNeedsSetupAndALayout) {
    FileExtractManager idle(nullptr);
    // Without setup the refused start leaves the manager idle. The two managers below were set up,
    // so their refused start counts as a failed run.
    EXPECT_FALSE(idle.start());
    EXPECT_EQ(idle.getState(), kExtractIdle);

    FileExtractManager noSize(nullptr);
    ExtractLayout layout;
    layout.assetSize = 0;
    layout.extractionFolder = destination();
    noSize.setup("https://127.0.0.1/pkg.zip", dir_.Path(), kFileName, layout);
    EXPECT_FALSE(noSize.start());
    EXPECT_EQ(noSize.getState(), kExtractFailed);

    FileExtractManager absurdSize(nullptr);
    // Rounding this size up to whole segments, as segmentCount does, would overflow: with 65536
    // the sum wraps to 65534 and the count becomes 0.
    layout.assetSize = UINT64_MAX;
    absurdSize.setup("https://127.0.0.1/pkg.zip", dir_.Path(), kFileName, layout);
    EXPECT_FALSE(absurdSize.start());
    EXPECT_EQ(absurdSize.getState(), kExtractFailed);

    prepare(BuildZip(dir_.Path(), {FileEntry("a.txt", "a")}), 0x10000);
    ASSERT_TRUE(manager_->start());
    EXPECT_FALSE(manager_->start());
    writeAll();
    ASSERT_TRUE(finished());
    EXPECT_EQ(manager_->getState(), kExtractCompleted);
    // A new setup starts over.
    ExtractLayout again;
    again.assetSize = zip_.size();
    again.segmentSize = 0x10000;
    // A different folder, so that the file checked at the end can only come from the second run.
    again.extractionFolder = dir_ / "again";
    manager_->setup("https://127.0.0.1/pkg.zip", dir_.Path(), kFileName, again);
    EXPECT_EQ(manager_->getState(), kExtractIdle);
    ASSERT_TRUE(manager_->start());
    // The partial file is still complete from the first run, so the end of the download can be
    // announced without writing any segment again.
    manager_->onDownloadComplete();
    ASSERT_TRUE(finished());
    EXPECT_EQ(manager_->getState(), kExtractCompleted);
    EXPECT_EQ(lumaris::testing::ReadFile(dir_ / "again/a.txt"), "a");
}

}  // namespace
}  // namespace orvex::PackageDownloadManager

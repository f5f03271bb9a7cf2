/*
 * Extracts a ZIP archive while it is still being downloaded, reading the partial file once the
 * segments it needs are reported written. An extraction thread waits for the central directory at
 * the file's end, lists the entries, and queues each one whose bytes are complete to one of three
 * helper threads; symbolic links are made after the helpers have ended. The download side feeds a
 * map of written segments, and a generation counter wakes the waiting threads. An atomic state
 * settles the outcome: a cancel or a failure makes all threads stop. setup must precede start, and
 * a new setup first ends and joins the earlier run.
 */
#include "download/pdm/FileExtractManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "download/engine/EnginePreference.h"
#include "download/pdm/ExtractionDestination.h"
#include "download/pdm/PdmLog.h"
#include "download/unzip/UnzipHandler.h"
#include "download/unzip/ZipLayout.h"
#include "foundation/FileUtils.h"
#include "foundation/StringUtils.h"
#include "foundation/Threads.h"
#include "platform/homefiles/HeldFolder.h"

namespace orvex::PackageDownloadManager {
namespace {

using namespace std::chrono_literals;
using lumaris::platform::homefiles::HeldFolder;

constexpr const char* kFunction = "FileExtractManager";
// Also the divisor that assigns entries to queues, so each queue needs its running helper.
constexpr size_t kHelperCount = 3;
// Upper bounds on waits that a condition variable normally ends sooner; after each one the loop
// looks at the state again.
constexpr auto kTailPoll = 100ms;
constexpr auto kDirectoryPoll = 10ms;
constexpr auto kHandOutPoll = 10ms;
constexpr auto kHelperPoll = 10ms;
constexpr auto kRetryPause = 100ms;
// The end record may lie this far before the end of the file (its comment is up to 64 KiB).
constexpr uint64_t kEndWindow = 0xFFFF + 22;
constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
// The fixed part of a local header; the name and the extra field follow it, with their lengths at
// offsets 26 and 28.
constexpr uint64_t kLocalHeaderSize = 30;
// More segments than this (a terabyte in the smallest ones) means a size that cannot be right.
constexpr uint64_t kMaxSegments = uint64_t{1} << 24;

// Built byte by byte, so neither the alignment of the pointer nor the byte order of the machine
// matters: 0x34 0x12 gives 0x1234.
uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Each byte is widened before the shift, since a top byte of 0x80 or more shifted by 24 would not
// fit a signed int.
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The leading decimal digits of an LZMA2 entry's local extra field: its uncompressed size.
uint64_t LeadingDecimal(const std::string& text) {
    // Text without a leading digit gives 0, and "123x" gives 123.
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before the multiplication: a number too large for 64 bits becomes the maximum
        // instead of wrapping round to a small claim on the budget.
        if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

bool SameEndRecord(const unzip::ZipEndRecord& a, const unzip::ZipEndRecord& b) {
    return a.centralDirOffset == b.centralDirOffset && a.centralDirSize == b.centralDirSize &&
           a.entryCount == b.entryCount && a.bytesBefore == b.bytesBefore;
}

// One file entry of the archive.
struct ZipEntryTask {
    // The position and the entry number together let a helper's own reader jump to this entry; the
    // number also picks the queue.
    uint64_t positionInCentralDir = 0;
    uint64_t entryNumber = 0;
    std::string name;
    uint64_t headerPosition = 0;  // file position of the local header
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    // Last segment that holds bytes of the entry; -1 until its local header has been read.
    int64_t endSegment = -1;
    uint64_t endPosition = 0;     // one past the entry's last byte
    uint64_t checkedSegment = 0;  // segments before this one are known to be written
    uint64_t outputSize = 0;      // what extracting it may write
    bool link = false;
    // Set by reserve, so that an entry counts once against the shared budget.
    bool reserved = false;
    bool extracted = false;
    // Keeps handOut from queueing an entry again when it revisits a segment whose other entries
    // are still incomplete.
    bool queued = false;
};

// The entries whose local headers begin in the same segment; done means that all of them have been
// queued.
struct EntryNode {
    bool done = false;
    std::vector<ZipEntryTask*> tasks;
};

// A helper's open archive. The reader buffers what it reads, so bytes read before a segment was
// written may be stale: the archive is opened again when segments have arrived since it was opened.
struct HelperArchive {
    bool open = false;
    uint64_t openedAt = 0;          // segment generation at the time of opening
    uint64_t writtenSinceOpen = 0;  // counted by the handler against its limit
};

// First-in-first-out queue of one helper; a null task is the end marker.
struct WorkQueue {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<ZipEntryTask*> tasks;
};

// Owns one descriptor, with -1 for none: it is closed on destruction or when reset takes another.
class Fd {
public:
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace

// The extraction thread fills the entry list, the end record and the held destination before it
// starts the helpers, so these need no lock. Later changes pass between threads through the
// queues, the segment lock and the atomics.
struct FileExtractManager::Impl {
    std::atomic<uint32_t> state{kExtractIdle};
    std::string assetUrl;
    std::string workFolder;
    std::string fileName;
    ExtractLayout layout;

    bool centralDirectoryComplete = false;
    bool archiveOpened = false;
    bool entryListReady = false;
    uint64_t segmentSize = 0;
    uint64_t lastSegment = 0;
    std::atomic<uint64_t> extractedBytes{0};
    std::atomic<uint64_t> extractedEntries{0};
    // Bytes reserved by the entries extracted so far: the whole run stays under the handler's cap.
    std::atomic<uint64_t> budgetUsed{0};

    // Written segments; the condition wakes the extraction thread when one arrives or on cancel.
    std::mutex segmentLock;
    std::condition_variable segmentsChanged;
    std::vector<char> written;
    uint64_t writtenCount = 0;
    // Raised with every change to the segments and by wakeAll. A thread notes it before looking at
    // the segments and waits for a different value, so a change between the look and the wait is
    // not missed.
    uint64_t generation = 0;

    // Ordered by starting segment, so handOut walks the entries in the order of their place in the
    // file. The nodes hold plain pointers; the objects belong to tasks and keep their addresses
    // when that vector grows.
    std::map<uint64_t, EntryNode> entries;
    std::vector<std::unique_ptr<ZipEntryTask>> tasks;
    unzip::ZipEndRecord endRecord;
    std::string zipPath;  // for messages
    std::string destination;
    HeldFolder work;         // the work folder, held
    bool workHanded = false;  // the caller's held work folder: never reached by its path
    HeldFolder destinationHeld;  // the extraction folder, held for the run
    Fd archive;  // the partial file, read without buffering

    OOBEThreadHandle thread{};
    bool threadStarted = false;
    std::array<WorkQueue, kHelperCount> queues;
    // Kept here rather than in the threads because run makes each handler's symbolic links after
    // the helpers have ended.
    std::vector<std::unique_ptr<UnzipHandler>> helperHandlers;

    // The object outlives the thread: the destructor and setup both join before they delete or
    // reset it.
    static void* threadMain(void* argument) {
        static_cast<Impl*>(argument)->run();
        return nullptr;
    }
    static int32_t onProgress(UnzipProgressInfo* info);

    void reset();
    bool stopping() const {
        const uint32_t s = state.load();
        return s == kExtractCancelled || s == kExtractFailed;
    }
    // Logs why and ends the extraction as failed (a cancel stays a cancel); the first reason is kept.
    void fail(const std::string& why) {
        PDM_ERROR(kFunction, "%s", why.c_str());
        {
            std::lock_guard<std::mutex> guard(failureLock);
            if (failure.empty()) failure = why;
        }
        uint32_t expected = kExtractRunning;
        state.compare_exchange_strong(expected, kExtractFailed);
        wakeAll();
    }
    // Logs why the extraction cannot start and keeps it; the extraction ends failed before it ran.
    void refuse(const std::string& why) {
        // Unlike fail, this replaces an earlier reason and stores the state directly, as no
        // extraction thread is running at this point.
        PDM_ERROR(kFunction, "%s", why.c_str());
        {
            std::lock_guard<std::mutex> guard(failureLock);
            failure = why;
        }
        state = kExtractFailed;
    }
    std::mutex failureLock;
    std::string failure;  // why it failed: the first reason given
    void wakeAll();
    void markAllWritten();

    // Waits up to `time` for a segment newer than `seen`, or a cancel.
    void waitForSegments(uint64_t seen, std::chrono::milliseconds time);
    uint64_t currentGeneration() {
        std::lock_guard<std::mutex> guard(segmentLock);
        return generation;
    }
    bool everythingWritten() {
        std::lock_guard<std::mutex> guard(segmentLock);
        return writtenCount == written.size();
    }
    // True when every segment holding bytes of [from, to) is written; `checked` (optional) keeps
    // the first segment not yet seen written.
    bool rangeWritten(uint64_t from, uint64_t to, uint64_t* checked = nullptr);

    void run();
    bool waitForCentralDirectory();
    bool populateFileList();
    void handOut();
    bool readLocalHeader(ZipEntryTask& task);
    void planOutputSize(ZipEntryTask& task);
    void helperThread(size_t index, std::string zipPathCopy, std::string destinationCopy);
    bool openArchive(UnzipHandler& handler, HelperArchive& archive, const std::string& zip);
    bool extractEntry(UnzipHandler& handler, HelperArchive& archive, ZipEntryTask& task,
                      const std::string& zip, const std::string& folder);
    bool reserve(ZipEntryTask& task);
};

// Called from the helper threads, hence the atomic counter. Bytes are added as they are produced,
// so those of an attempt that fails later stay counted.
int32_t FileExtractManager::Impl::onProgress(UnzipProgressInfo* info) {
    auto* impl = static_cast<Impl*>(info->callbackArgument);
    if (impl == nullptr) return kUnzipContinue;
    if (info->phase == kUnzipPhaseData && info->byteCount > 0) impl->extractedBytes += info->byteCount;
    // A cancel or another helper's failure ends the entry in progress.
    return impl->stopping() ? kUnzipStop : kUnzipContinue;
}

// Called from setup once the previous thread has been joined, so no thread is still using the
// descriptors, folders and tasks released here.
void FileExtractManager::Impl::reset() {
    centralDirectoryComplete = false;
    archiveOpened = false;
    entryListReady = false;
    {
        std::lock_guard<std::mutex> guard(segmentLock);
        written.clear();
        writtenCount = 0;
        // Raised, not set back to 0, so that a value noted earlier does not come round again.
        ++generation;
    }
    entries.clear();
    tasks.clear();
    for (WorkQueue& queue : queues) {
        std::lock_guard<std::mutex> guard(queue.lock);
        queue.tasks.clear();
    }
    helperHandlers.clear();
    archive.reset();
    work = HeldFolder();
    workHanded = false;
    destinationHeld = HeldFolder();
    endRecord = {};
    {
        std::lock_guard<std::mutex> guard(failureLock);
        failure.clear();
    }
    // start accepts this state alone; the reset therefore also clears a cancel or failure of the
    // previous run.
    state = kExtractIdle;
    segmentSize = 0;
    lastSegment = 0;
    extractedBytes = 0;
    extractedEntries = 0;
    budgetUsed = 0;
}

// Taking each lock before notifying closes the gap in which a waiter has tested its condition but
// is not asleep yet; without it the wake-up could be lost for a whole poll interval.
void FileExtractManager::Impl::wakeAll() {
    {
        std::lock_guard<std::mutex> guard(segmentLock);
        ++generation;
    }
    segmentsChanged.notify_all();
    for (WorkQueue& queue : queues) {
        std::lock_guard<std::mutex> guard(queue.lock);
        queue.changed.notify_all();
    }
}

// Run when the download is complete: it also covers segments that were not reported one by one.
void FileExtractManager::Impl::markAllWritten() {
    {
        std::lock_guard<std::mutex> guard(segmentLock);
        std::fill(written.begin(), written.end(), 1);
        writtenCount = written.size();
        ++generation;
    }
    segmentsChanged.notify_all();
}

void FileExtractManager::Impl::waitForSegments(uint64_t seen, std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> guard(segmentLock);
    // The condition is tested before sleeping, so the call returns at once if the generation has
    // moved since the caller read it.
    segmentsChanged.wait_for(guard, time, [&] { return generation != seen || stopping(); });
}

bool FileExtractManager::Impl::rangeWritten(uint64_t from, uint64_t to, uint64_t* checked) {
    // An empty range needs no segment. For the rest, with segments of 100 bytes, the range from
    // 150 up to 250 covers segments 1 and 2, because the last byte is 249. start refuses a segment
    // size of 0, so the divisions are valid.
    if (to <= from) return true;
    uint64_t first = from / segmentSize;
    const uint64_t last = std::min((to - 1) / segmentSize, lastSegment);
    // Within a run a written segment stays written, so a later call for a large entry goes on
    // where the last one stopped.
    if (checked != nullptr && *checked > first) first = *checked;
    std::lock_guard<std::mutex> guard(segmentLock);
    for (uint64_t i = first; i <= last; ++i) {
        if (!written[i]) {
            if (checked != nullptr) *checked = i;
            return false;
        }
    }
    if (checked != nullptr) *checked = last + 1;
    return true;
}

// Runs on the extraction thread, in fixed steps: open the destination, wait for the directory,
// list the entries, start the helpers, hand out, join, make the links. A step that fails has
// already set the state through fail.
void FileExtractManager::Impl::run() {
    PDM_DEBUG("Starting the overlapped extraction.");
    // The extraction folder is reached once; every entry is made below the folder held here, as whom
    // the archive's folder is worked in as (the person, for a file in their home).
    std::string why;
    destinationHeld = OpenDestination(destination, work, &why);
    if (!destinationHeld.ok()) {
        fail("Cannot open the extraction folder " + destination +
             (work.person() ? " as the owner of the work folder" : "") + ": " + why);
    }
    if (destinationHeld.ok() && waitForCentralDirectory() && populateFileList()) {
        PDM_DEBUG("zip file list is populated");
        entryListReady = true;

        std::vector<std::thread> helpers;
        for (size_t i = 0; i < kHelperCount; ++i)
            helperHandlers.push_back(std::make_unique<UnzipHandler>(std::string(), layout.entryMode));
        for (size_t i = 0; i < kHelperCount && !stopping(); ++i) {
            try {
                helpers.emplace_back(&Impl::helperThread, this, i, zipPath, destination);
            } catch (const std::system_error&) {
                fail("Could not start helper thread " + std::to_string(i) + " for unzipping");
            }
        }
        // Entries are spread over all the queues, so with one helper missing some would lie in a
        // queue that nobody reads.
        if (helpers.size() == kHelperCount) handOut();

        PDM_DEBUG("All are added and waiting for helper threads to complete");
        for (size_t i = 0; i < helpers.size(); ++i) {
            {
                std::lock_guard<std::mutex> guard(queues[i].lock);
                // The end marker goes behind the last task, so a helper finishes its queue first.
                // Every helper that was started is joined, also after a failure: destroying a
                // joinable std::thread ends the process.
                queues[i].tasks.push_back(nullptr);
            }
            queues[i].changed.notify_all();
            helpers[i].join();
        }
        PDM_DEBUG("All helper threads have completed");

        if (!stopping()) {
            // Links are made after every other entry, as a whole-archive extraction makes them.
            bool linked = true;
            // createSymlinks stands before the && so that each handler makes its links even when
            // an earlier one failed.
            for (auto& handler : helperHandlers)
                linked = handler->createSymlinks(destinationHeld) && linked;
            if (!linked) {
                std::string why;
                for (auto& handler : helperHandlers)
                    if (why.empty()) why = handler->getLastFailure();
                fail("Failed to create the symbolic links of " + zipPath + (why.empty() ? "" : ": " + why));
            }
        }
        // Only a running extraction becomes completed; a cancel or a failure set meanwhile stays.
        uint32_t expected = kExtractRunning;
        state.compare_exchange_strong(expected, kExtractCompleted);
    }
    // Closed after the joins, since the helpers read through this very descriptor.
    archive.reset();
}

bool FileExtractManager::Impl::waitForCentralDirectory() {
    const uint64_t size = layout.assetSize;
    // The window is 65,557 bytes: for a file of 1,000,000 bytes the tail starts at 934,443, and
    // for a file smaller than the window at 0.
    const uint64_t tailStart = size - std::min(size, kEndWindow);
    unzip::ZipEndRecord record;
    for (;;) {
        if (stopping()) return false;
        // Both values are taken before the file is read. A segment that arrives during the attempt
        // then leads to another try, and complete means the whole file was already there when the
        // read began.
        const uint64_t seen = currentGeneration();
        const bool complete = everythingWritten();
        if (!rangeWritten(tailStart, size)) {
            waitForSegments(seen, kTailPoll);
            continue;
        }
        // Only the run's own regular file with one link, never through a link, never waited for.
        if (archive.get() < 0) archive.reset(work.OpenFile(fileName + gde::kTemporaryFileSuffix, O_RDONLY));
        struct stat file {};
        if (archive.get() < 0 || fstat(archive.get(), &file) != 0 || !S_ISREG(file.st_mode)) {
            // The structure starts zeroed, so a mode other than 0 shows that fstat succeeded and
            // the file is simply of the wrong kind; otherwise errno tells the reason.
            const bool opened = archive.get() >= 0 && file.st_mode != 0;
            fail("failed to open zip file " + zipPath + ": " +
                 (opened ? std::string("not a regular file") : OOBEUtils::GetErrorText(errno)));
            return false;
        }
        // The partial file must have its full length while segments are still missing; a different
        // length ends the run instead of being waited for.
        if (static_cast<uint64_t>(file.st_size) != size) {
            fail("Size of " + zipPath + " is " + std::to_string(file.st_size) +
                 " bytes instead of the expected " + std::to_string(size));
            return false;
        }
        // The record found is kept across the rounds that wait for the rest of the directory, and
        // is read anew only after the check below rejects it.
        if (!archiveOpened) {
            if (!unzip::ReadZipEndRecord(archive.get(), record)) {
                // Part of the end records may still be missing; with the whole file there, it is no ZIP.
                if (complete) {
                    fail(zipPath + " is not a readable zip archive");
                    return false;
                }
                waitForSegments(seen, kTailPoll);
                continue;
            }
            PDM_DEBUG("zip central directory marker is downloaded.");
            archiveOpened = true;
            centralDirectoryComplete = false;
        }
        // Offsets in the archive do not count data placed in front of it: with 512 bytes before
        // and a stored offset of 10,000 the directory starts at 10,512.
        const uint64_t centralStart = record.centralDirOffset + record.bytesBefore;
        if (!rangeWritten(centralStart, size)) {
            waitForSegments(seen, kDirectoryPoll);
            continue;
        }
        // Read again now that everything from the directory on is there: a ZIP64 record read too
        // early may have pointed elsewhere.
        unzip::ZipEndRecord final;
        if (!unzip::ReadZipEndRecord(archive.get(), final) || !SameEndRecord(final, record)) {
            // The first reading is dropped and the loop begins again without a wait, as the bytes
            // needed are already there.
            archiveOpened = false;
            continue;
        }
        endRecord = record;
        centralDirectoryComplete = true;
        PDM_DEBUG("zip central directory and filelist are downloaded ");
        return true;
    }
}

// Walks the central directory once, making folders on the spot and turning each other entry into a
// task filed under the segment where its local header begins.
bool FileExtractManager::Impl::populateFileList() {
    UnzipHandler central(std::string(), layout.entryMode);
    if (!central.openDescriptor(archive.get(), zipPath)) {
        fail("failed to open zip file " + zipPath);
        return false;
    }
    if (!central.goToFirstFile()) {
        fail("Failed to go to the first entry of " + zipPath);
        return false;
    }
    uint64_t count = 0;
    do {
        if (stopping()) return false;
        ++count;
        UnzipFileInfo info;
        if (!central.getCurrentFileInfo(info)) {
            fail("Failed to read entry " + std::to_string(count) + " of " + zipPath);
            return false;
        }
        // This happens before the helpers start, so the listed folders exist by the time files are
        // written into them.
        if (info.isDirectory) {
            // Folders need no data: made (and given their mode) through the same checks as files.
            if (!central.extractCurrentEntry(destinationHeld, false, -1, false)) {
                const std::string& why = central.getLastFailure();
                fail("Error in extracting folder " + info.name + ": " +
                     (why.empty() ? "its name or record was refused" : why));
                return false;
            }
            // In a do-while loop this goes to the condition, so goToNextFile still moves on to the
            // next entry.
            continue;
        }
        auto task = std::make_unique<ZipEntryTask>();
        // The offset comes from the archive, so it is tested here for room to add bytesBefore; the
        // sum further down could otherwise wrap round.
        if (!central.getFilePos(task->positionInCentralDir, task->entryNumber) ||
            info.localHeaderOffset > UINT64_MAX - endRecord.bytesBefore) {
            fail("Failed to read the entry " + info.name + " of " + zipPath);
            return false;
        }
        task->name = info.name;
        task->link = (info.unixMode & S_IFMT) == S_IFLNK;
        task->headerPosition = info.localHeaderOffset + endRecord.bytesBefore;
        task->compressedSize = info.compressedSize;
        task->uncompressedSize = info.uncompressedSize;
        // A position beyond the end of the file is filed under the last segment, which keeps the
        // index within the map of written segments.
        const uint64_t startSegment = std::min(task->headerPosition / segmentSize, lastSegment);
        task->checkedSegment = startSegment;
        entries[startSegment].tasks.push_back(task.get());
        tasks.push_back(std::move(task));
    } while (central.goToNextFile());
    // A walk that breaks off early looks just like the end of the list; comparing with the count
    // in the end record tells the two apart.
    if (count != endRecord.entryCount) {
        fail("Read " + std::to_string(count) + " entries of " + zipPath + " instead of " +
             std::to_string(endRecord.entryCount));
        return false;
    }
    return true;
}

// Works out how far the entry reaches in the file. False means that the header is not written yet
// and handOut should ask again later; a damaged header is no reason for false.
bool FileExtractManager::Impl::readLocalHeader(ZipEntryTask& task) {
    const uint64_t size = layout.assetSize;
    // Compared by subtraction, so a huge position cannot overflow: in a file of 1000 bytes a
    // header at 980 lies past 970, and its range ends at 1000.
    const uint64_t headerEnd = task.headerPosition > size - std::min(size, kLocalHeaderSize)
                                   ? size
                                   : task.headerPosition + kLocalHeaderSize;
    if (!rangeWritten(task.headerPosition, headerEnd)) return false;
    uint8_t header[kLocalHeaderSize];
    uint64_t end = headerEnd;
    if (headerEnd - task.headerPosition == kLocalHeaderSize &&
        unzip::ReadAt(archive.get(), task.headerPosition, header, sizeof header) &&
        Le32(header) == kLocalHeaderSignature) {
        // A header at 1000 with a name of 8 bytes, no extra field and 500 bytes of data ends at
        // 1000 + 38 + 500 = 1538. The compressed size comes from the central directory and is held
        // against the file size before it is added.
        const uint64_t fields = kLocalHeaderSize + Le16(header + 26) + Le16(header + 28);
        // Everything the reader touches: header, name, extra field and the compressed data.
        end = task.compressedSize > size ? size
                                         : std::min(size, task.headerPosition + fields + task.compressedSize);
    }
    // A damaged header is handed over as it is: the extraction rejects it.
    task.endPosition = std::max(end, headerEnd);
    // endPosition is one past the last byte, hence the - 1: with segments of 512 bytes an end of
    // 1538 gives segment 3.
    task.endSegment = static_cast<int64_t>(std::min((task.endPosition - 1) / segmentSize, lastSegment));
    return true;
}

// Sets the number of bytes that reserve takes from the shared budget and that extractEntry allows
// the entry. It runs once the entry's whole range is written, so its reads find the final bytes.
void FileExtractManager::Impl::planOutputSize(ZipEntryTask& task) {
    const int32_t mode = layout.entryMode;
    if (task.link) {
        task.outputSize = 0;  // a link's target is not written to a file
        return;
    }
    if (mode == 0 || mode == -1) {
        task.outputSize = task.uncompressedSize;
        return;
    }
    task.outputSize = 0;
    // In mode 1 the size is the decimal text in the local extra field; if that field is missing or
    // cannot be read, the claim stays 0, as it does in the remaining modes.
    if (mode != 1) return;
    uint8_t header[kLocalHeaderSize];
    if (!unzip::ReadAt(archive.get(), task.headerPosition, header, sizeof header)) return;
    // The name length is taken from the local header itself, since it decides where this extra
    // field starts.
    const uint64_t extraStart = task.headerPosition + kLocalHeaderSize + Le16(header + 26);
    const uint16_t extraLength = Le16(header + 28);
    std::string extra(extraLength, '\0');
    // The field must lie within the entry's own range, because that is the part known to be
    // written.
    if (extraLength > 0 && extraStart + extraLength <= task.endPosition &&
        unzip::ReadAt(archive.get(), extraStart, extra.data(), extra.size()))
        task.outputSize = LeadingDecimal(extra);
}

void FileExtractManager::Impl::handOut() {
    // A value the counter will not hold in practice, so the first pass over the entries runs
    // without waiting.
    uint64_t seen = ~uint64_t{0};
    for (;;) {
        if (stopping()) return;
        const uint64_t now = currentGeneration();
        if (now == seen) {
            waitForSegments(seen, kHandOutPoll);
            continue;
        }
        // The value was read before the pass, so a segment that arrives while the entries are
        // being walked brings another pass.
        seen = now;
        bool workLeft = false;
        for (auto& [segment, node] : entries) {
            if (node.done) continue;
            // Assumed done until one of its entries still lacks bytes; that entry sets it back,
            // and the next pass visits the node again.
            node.done = true;
            for (ZipEntryTask* task : node.tasks) {
                if (task->queued) continue;
                if (task->endSegment < 0 && !readLocalHeader(*task)) {
                    node.done = false;
                    workLeft = true;
                    continue;
                }
                // Needs every segment from the header to the end of the data; checkedSegment
                // spares the next pass the ones already seen.
                if (!rangeWritten(task->headerPosition, task->endPosition, &task->checkedSegment)) {
                    node.done = false;
                    workLeft = true;
                    continue;
                }
                // Set before the task is queued: the queue's lock then hands the finished values
                // over to the helper.
                planOutputSize(*task);
                // With three helpers, entry 7 goes to queue 1. Each queue has a single reader with
                // its own archive handler, so no handler is shared.
                WorkQueue& queue = queues[task->entryNumber % kHelperCount];
                {
                    std::lock_guard<std::mutex> guard(queue.lock);
                    queue.tasks.push_back(task);
                }
                queue.changed.notify_all();
                task->queued = true;
            }
            if (stopping()) return;
        }
        if (!workLeft) return;
    }
}

// Claims the entry's output from the budget of the whole run before anything is written. A refusal
// ends the run in helperThread, and claims are not given back.
bool FileExtractManager::Impl::reserve(ZipEntryTask& task) {
    if (task.reserved) return true;
    const uint64_t limit = UnzipHandler::kDefaultExtractionLimit;
    uint64_t used = budgetUsed.load();
    do {
        // Subtracting avoids an overflow, as used does not exceed the limit: with a limit of 100
        // and 70 used, 30 is granted and 31 refused. When another helper got in first, the
        // exchange reloads used and the test is repeated.
        if (task.outputSize > limit - used) return false;
    } while (!budgetUsed.compare_exchange_weak(used, used + task.outputSize));
    task.reserved = true;
    return true;
}

bool FileExtractManager::Impl::openArchive(UnzipHandler& handler, HelperArchive& state,
                                           const std::string& zip) {
    // Noted before opening: segments that arrive while the archive is being opened make it count
    // as stale, and the next entry opens it again.
    state.openedAt = currentGeneration();
    state.writtenSinceOpen = 0;
    state.open = handler.openDescriptor(archive.get(), zip);
    return state.open;
}

// Extracts one entry with the helper's reader. The limit is cumulative for one opening: entries of
// 100 and 50 bytes get limits of 100 and then 150, which leaves the second one just its own 50.
bool FileExtractManager::Impl::extractEntry(UnzipHandler& handler, HelperArchive& state, ZipEntryTask& task,
                                            const std::string& zip, const std::string& folder) {
    // During the download new segments force a fresh opening between entries; once they stop
    // arriving, the same reader serves one entry after another.
    if ((!state.open || currentGeneration() != state.openedAt) && !openArchive(handler, state, zip))
        return false;
    if (!handler.goToFilePos(task.positionInCentralDir, task.entryNumber)) {
        // Marked as not open, so that the retry starts with a fresh reader.
        state.open = false;
        return false;
    }
    // What the whole run may write is shared among the helpers; this entry gets its own part.
    handler.setExtractionLimit(state.writtenSinceOpen + task.outputSize);
    const bool ok = handler.extractCurrentEntry(destinationHeld, false, -1, true);
    if (ok)
        state.writtenSinceOpen += task.outputSize;
    else
        state.open = false;  // a failed entry may leave the reader anywhere
    return ok;
}

// Works through one queue until the end marker, a stop or a failure. An entry is tried twice, and
// a second failure ends the whole run.
void FileExtractManager::Impl::helperThread(size_t index, std::string zip, std::string folder) {
    PDM_DEBUG("Starting helper thread function for unzipping %s at %s", zip.c_str(), folder.c_str());
    UnzipHandler& handler = *helperHandlers[index];
    WorkQueue& queue = queues[index];
    HelperArchive opened;
    if (!openArchive(handler, opened, zip)) {
        // The thread may return at once: run still queues its end marker and joins it, and the
        // failed state stops the others.
        fail("failed to open zip file " + zip + " in seperate thread");
        PDM_DEBUG("Ending helper thread function for unzipping");
        return;
    }
    handler.setProgressCallback(&Impl::onProgress, this);
    for (;;) {
        if (stopping()) break;
        ZipEntryTask* task = nullptr;
        {
            std::unique_lock<std::mutex> guard(queue.lock);
            if (queue.tasks.empty()) {
                // Wakes for a task or a stop; either way the loop starts over, so the state is
                // looked at before a task is taken.
                queue.changed.wait_for(guard, kHelperPoll,
                                       [&] { return !queue.tasks.empty() || stopping(); });
                continue;
            }
            task = queue.tasks.front();
            // Removed before the work begins, so the queue is not locked while the entry is
            // extracted.
            queue.tasks.pop_front();
        }
        if (task == nullptr) break;
        if (!reserve(*task)) {
            fail("Extraction limit of " + std::to_string(UnzipHandler::kDefaultExtractionLimit) +
                 " bytes reached at " + task->name);
            break;
        }
        task->extracted = extractEntry(handler, opened, *task, zip, folder);
        if (task->extracted) ++extractedEntries;
        // After a stop this leads back to the top of the loop, which then ends; no retry is made.
        if (task->extracted || stopping()) continue;
        {
            std::unique_lock<std::mutex> guard(queue.lock);
            // The condition names a stop alone, so new tasks do not cut the pause before the retry
            // short.
            queue.changed.wait_for(guard, kRetryPause, [&] { return stopping(); });
        }
        if (stopping()) break;
        PDM_WARN(kFunction,
                 "Error in extracting file position %lu numfile %lu with end segment %lu (retrying)",
                 static_cast<unsigned long>(task->positionInCentralDir),
                 static_cast<unsigned long>(task->entryNumber), static_cast<unsigned long>(task->endSegment));
        // The failed attempt left the archive marked as not open, so this one opens it again. The
        // budget claimed by reserve still stands and is not claimed twice.
        task->extracted = extractEntry(handler, opened, *task, zip, folder);
        if (task->extracted) ++extractedEntries;
        // An entry that broke off because of a cancel, or of another helper's failure, is not
        // reported as an error of its own.
        if (!task->extracted && !stopping()) {
            const std::string& why = handler.getLastFailure();
            fail("Error in extracting file position " + std::to_string(task->positionInCentralDir) +
                 " numfile " + std::to_string(task->entryNumber) + " with end segment " +
                 std::to_string(task->endSegment) + ": the entry " + task->name +
                 (why.empty() ? " was refused (its name or its data)" : ": " + why));
            break;
        }
    }
    // Ends the reading only; the handler object stays in helperHandlers, since run calls
    // createSymlinks on it after the join.
    handler.close();
    PDM_DEBUG("Ending helper thread function for unzipping");
}

FileExtractManager::FileExtractManager(PDMInstance* owner) : impl_(new Impl), owner_(owner) {
    OOBEUtils::ThreadHandleInit(&impl_->thread, 0);
}

// The cancel comes first so that the join does not have to wait for the rest of the download;
// impl_ is deleted last because the thread works on it.
FileExtractManager::~FileExtractManager() {
    cancel();
    if (impl_->threadStarted) OOBEUtils::ThreadJoin(&impl_->thread);
    delete impl_;
}

// Returns false without starting a thread when the object is not ready. Where the setup data or
// the work folder is at fault, the state becomes failed and getFailure gives the reason.
bool FileExtractManager::start() {
    Impl& d = *impl_;
    if (d.threadStarted) {
        PDM_WARN(kFunction, "The overlapped extraction has already been started");
        return false;
    }
    if (d.fileName.empty()) {
        PDM_ERROR(kFunction, "The overlapped extraction has not been set up");
        return false;
    }
    const ExtractLayout& layout = d.layout;
    // setup leaves segmentSize at 0 for an asset size of 0 or one that would need too many
    // segments.
    if (d.segmentSize == 0 || layout.extractionFolder.empty()) {
        d.refuse("Cannot extract " + d.fileName + ": asset size " + std::to_string(layout.assetSize) +
                 ", extraction folder '" + layout.extractionFolder + "'");
        return false;
    }
    d.destination = layout.extractionFolder;
    d.zipPath = d.workFolder;
    // Names the engine's partial file, not the finished one. The path serves for messages; the
    // file itself is opened through the held work folder.
    OOBEUtils::AppendPathComponent(d.zipPath, d.fileName + gde::kTemporaryFileSuffix);
    if (!d.work.ok()) {
        std::string why = "the held folder cannot be used";
        // A folder handed over by the caller is not replaced by a lookup of its path: if it cannot
        // be used, the start is refused.
        if (!d.workHanded) d.work = HeldFolder::Open(d.workFolder, HeldFolder::Options{}, &why);
        if (!d.work.ok()) {
            d.refuse("Cannot open the work folder " + d.workFolder + ": " + why);
            return false;
        }
    }
    // Running from here on, so that a cancel before the thread's first step is not lost.
    uint32_t expected = kExtractIdle;
    // Fails when a cancel came after setup: the extraction then stays cancelled until the next
    // setup.
    if (!d.state.compare_exchange_strong(expected, kExtractRunning)) return false;
    if (!OOBEUtils::ThreadCreate(&d.thread, &Impl::threadMain, impl_)) {
        d.refuse("Could not start the overlapped extraction thread");
        return false;
    }
    // Stays true after the thread has ended, because the join is still owed; setup or the
    // destructor makes it.
    d.threadStarted = true;
    return true;
}

void FileExtractManager::setup(const std::string& assetUrl, const std::string& workFolder,
                               const std::string& fileName, const ExtractLayout& layout, const HeldFolder* work) {
    Impl& d = *impl_;
    // A run that is still going ends before its records are reset.
    cancel();
    if (d.threadStarted) OOBEUtils::ThreadJoin(&d.thread);
    d.threadStarted = false;
    // Comes after the join, and also turns the cancelled state set above back to idle, without
    // which start would refuse.
    d.reset();
    d.assetUrl = assetUrl;
    d.workFolder = workFolder;
    d.fileName = fileName;
    d.layout = layout;
    d.workHanded = work != nullptr;
    if (work != nullptr) d.work = work->Duplicate();
    // The engine keeps segment sizes within its limits; so does the layout that mirrors it.
    const uint64_t segmentSize = gde::EffectiveSegmentSize(layout.segmentSize);
    if (layout.assetSize > 0 && (layout.assetSize - 1) / segmentSize < kMaxSegments) {
        d.segmentSize = segmentSize;
        // The index of the last segment, counted from 0: with segments of 400 bytes, 1000 bytes
        // give 999 / 400 = 2, so three segments, and 800 bytes give 1, so two.
        d.lastSegment = (layout.assetSize - 1) / segmentSize;
        std::lock_guard<std::mutex> guard(d.segmentLock);
        d.written.assign(d.lastSegment + 1, 0);
    }
}

void FileExtractManager::onSegmentWritten(uint64_t segment) {
    Impl& d = *impl_;
    {
        std::lock_guard<std::mutex> guard(d.segmentLock);
        // A repeated report must not raise the count, or everythingWritten would be true while
        // segments are still missing. An index outside the map is ignored, as is any report before
        // a setup with a usable size.
        if (segment >= d.written.size() || d.written[segment]) return;
        d.written[segment] = 1;
        ++d.writtenCount;
        ++d.generation;
    }
    d.segmentsChanged.notify_all();
}

void FileExtractManager::onDownloadComplete() {
    impl_->markAllWritten();
}

// Does not wait for the threads to end; setup and the destructor do the join. A completed or
// failed run keeps its state, and a failed exchange reloads current, so the loop decides on the
// latest one.
void FileExtractManager::cancel() {
    Impl& d = *impl_;
    uint32_t current = d.state.load();
    while (current != kExtractCompleted && current != kExtractFailed &&
           !d.state.compare_exchange_weak(current, kExtractCancelled)) {
    }
    d.wakeAll();
}

FileExtractState FileExtractManager::getState() const {
    return static_cast<FileExtractState>(impl_->state.load());
}

// Copied under the lock, because a helper may be storing the reason at the same moment.
std::string FileExtractManager::getFailure() const {
    std::lock_guard<std::mutex> guard(impl_->failureLock);
    return impl_->failure;
}

uint64_t FileExtractManager::getExtractedBytes() const {
    return impl_->extractedBytes.load();
}

// Counts the files and links that the helpers finished; folders are made earlier and are not
// included.
uint64_t FileExtractManager::getExtractedEntryCount() const {
    return impl_->extractedEntries.load();
}

}  // namespace orvex::PackageDownloadManager

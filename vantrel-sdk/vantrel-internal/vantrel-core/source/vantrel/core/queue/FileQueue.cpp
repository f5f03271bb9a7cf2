/*
 * Keeps byte records, each behind a four-byte little-endian length, in one file and tracks them
 * with a State of counts and offsets. push asks FindSpace for a place, grows the file if needed,
 * writes the record and commits what PushStep makes of the state; pop, peek and Cursor move from
 * record to record with popStep. Offsets in a State start after the header, while readBytes and
 * writeBytes take file positions. Public methods that use the state lock the mutex, which is not
 * recursive, and the private helpers count on it being held.
 */
#include "vantrel/core/queue/FileQueue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <limits>

#include "vantrel/core/filesystem/FileSystem.h"
#include "vantrel/core/types/ErrorCategories.h"
#include "vantrel/core/types/Log.h"

namespace vantrel {
namespace {

// Header layout: the magic takes bytes 0 to 7, the selector byte 8, and the state copies start at
// 16 and 80, so 16 + 2 * 64 gives kHeaderSize, 144.
constexpr uint64_t kSelectorOffset = 8;
constexpr uint64_t kStateOffset = 16;
constexpr uint64_t kStateSize = 64;

uint64_t LoadLe64(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

void StoreLe64(uint8_t* bytes, uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The order here is the order on disk. recordsIn repeats it as fixed offsets (8 ringCount, 16
// extCount, 56 capacity), so a change here must be made there too.
std::array<uint64_t*, 8> Words(FileQueue::State& s) {
    return {&s.runCount, &s.ringCount, &s.extCount, &s.head, &s.tail, &s.ringEnd, &s.extTail, &s.capacity};
}

// The end of the area the record at offset lies in: the ring or the extension.
uint64_t LimitAt(const FileQueue::State& s, uint64_t offset) {
    return offset < s.ringEnd ? s.ringEnd : s.capacity;
}

// Callers save errno before they log, since logging may change it, and pass it in as error.
[[noreturn]] void ThrowIoFailure(int error, int code, const char* text) {
    if (error == ENOSPC || error == EDQUOT) throw makeSystemError(errc::disk_full);
    throw FQException(code, text);
}

// Where a record of size L goes, and whether the file must grow first. May set tail to 0 (wrap).
uint64_t FindSpace(FileQueue::State& s, uint64_t L, bool& grow) {
    grow = false;
    // head equals tail in an empty ring and in a full one; ringCount tells them apart.
    const bool ringFull = s.tail == s.head && s.ringCount != 0;
    // While an extension exists, new records go only there, even if pops have freed ring space: in
    // the ring they would be read before older records of the extension.
    if (s.ringEnd >= s.capacity && !ringFull) {
        if (s.tail >= s.head) {
            if (s.ringEnd - s.tail >= L) return s.tail;
            // A record is never split over the ring's end. With ringEnd 100, head 40 and tail 90,
            // a record of 20 bytes does not fit behind tail, so tail wraps to 0 and the 40 bytes
            // before head take it. The wrap stays even when that space is too small and the record
            // goes to the extension.
            s.tail = 0;
        }
        if (s.head - s.tail >= L) return s.tail;
    }
    // With no extension, extTail stands at capacity, so the room is 0 and the file must grow by at
    // least L.
    grow = s.capacity - s.extTail < L;
    return s.extTail;
}

// Makes the extension the ring's first run; the ring must hold no records. The old ring becomes
// free space for the next wrap. With ringEnd 100, extTail 160 and capacity 180, head becomes 100,
// tail 160, and ringEnd and extTail 180. tail and head must take the old values before those are
// overwritten.
void PromoteExtension(FileQueue::State& s) {
    s.runCount = s.ringCount = s.extCount;
    s.extCount = 0;
    s.tail = s.extTail;
    s.head = s.ringEnd;
    s.ringEnd = s.capacity;
    s.extTail = s.capacity;
}

// Counts a record of L bytes at the place FindSpace returned, so the two must choose alike.
// runCount covers the records from head towards the ring's end, ringCount also those that wrapped
// to the front.
void PushStep(FileQueue::State& s, uint64_t L) {
    if (s.ringCount == 0) {
        if (s.ringEnd < s.capacity) {
            // An empty ring takes over the grown area at once, so extension records never stand
            // behind an empty ring, which checkState would refuse.
            PromoteExtension(s);
        } else {
            // FindSpace may have wrapped tail to 0 for this record, so head follows it.
            s.head = s.tail;
        }
    } else if (s.ringEnd < s.capacity) {
        ++s.extCount;
        s.extTail += L;
        return;
    }
    ++s.ringCount;
    if (s.tail >= s.head) ++s.runCount;
    s.tail += L;
}

}  // namespace

namespace fq_detail {

// Changes only the state, not the file, so that pop, peek, checkState and Cursor share one order:
// first run, wrapped run, extension.
void popStep(FileQueue::State& s, uint64_t L) {
    if (s.runCount > 0) --s.runCount;
    if (s.ringCount > 0) {
        --s.ringCount;
        // The first run is used up while wrapped records remain: they start at offset 0 and become
        // the first run. With runCount 1 and ringCount 3, one pop gives head 0 and both counts 2.
        if (s.runCount == 0 && s.ringCount > 0) {
            s.head = 0;
            s.runCount = s.ringCount;
            return;
        }
        s.head += L;
        if (s.ringCount > 0) return;
    } else {
        s.head += L;
    }
    if (s.ringEnd < s.capacity) PromoteExtension(s);
}

}  // namespace fq_detail

// Replaces a file that fails validation, but one that openFile refuses makes the constructor throw
// and stays as it was.
FileQueue::FileQueue(int folderFd, const std::string& name, const Path& folder, uint64_t maxCapacity,
                     QueueKind kind)
    : folder_(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0)),
      name_(name),
      path_(folder.join(name)),
      maxFileSize_(maxCapacity + kHeaderSize),
      kind_(kind) {
    std::lock_guard lock(mutex_);
    // The name must be a plain entry of the folder: a slash, "." or ".." would lead openat
    // elsewhere.
    if (folder_ < 0 || name_.empty() || name_.find('/') != std::string::npos || name_ == "." || name_ == "..") {
        const int error = folder_ < 0 ? errno : EINVAL;
        if (folder_ >= 0) ::close(folder_);
        folder_ = -1;
        VANTREL_LOGF(error, "fq", "no folder to open the file in: path=%s", path_.string().c_str());
        ThrowIoFailure(error, fq_errc::file_open_failed, "open-failed");
    }
    struct stat found {};
    if (::fstatat(folder_, name_.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0) {
        std::string reason;
        if (validateExistingFile(reason)) return;
        VANTREL_LOGF(warn, "fq", "Invalid queue file, starting clean: reason=%s path=%s", reason.c_str(),
                     path_.string().c_str());
        closeDescriptor();
        removeFile();
    }
    createNewFile();
}

namespace {
// The folder of path held for the constructor below (closed once the queue took its own copy).
struct FolderOf {
    explicit FolderOf(const Path& path) : fd(fs::openDirectory(path.parentPath(), false)) {}
    ~FolderOf() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};
}  // namespace

FileQueue::FileQueue(const Path& path, uint64_t maxCapacity, QueueKind kind)
    : FileQueue(FolderOf(path).fd, path.filename(), path.parentPath(), maxCapacity, kind) {}

FileQueue::~FileQueue() {
    closeDescriptor();
    if (folder_ >= 0) ::close(folder_);
}

void FileQueue::removeFile() {
    // Only a regular file is removed: anything else at the name is left for the open to refuse.
    struct stat found {};
    if (::fstatat(folder_, name_.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(found.st_mode))
        ::unlinkat(folder_, name_.c_str(), 0);
}

void FileQueue::closeDescriptor() {
    if (fd_ != -1) ::close(fd_);
    fd_ = -1;
}

void FileQueue::openFile(bool create) {
    VANTREL_LOGF(trace, "fq", "Opening file path=%s", path_.string().c_str());
    closeDescriptor();
    if (create) {
        // Made here, under its name, never through what is there: the name is cleared first.
        removeFile();
        fd_ = ::openat(folder_, name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd_ == -1) {
            const int error = errno;
            VANTREL_LOGF(error, "fq", "failed to create a new file at path=%s", path_.string().c_str());
            ThrowIoFailure(error, fq_errc::file_open_failed, "creation-failed");
        }
    } else {
        fd_ = ::openat(folder_, name_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd_ == -1) {
            VANTREL_LOGF(error, "fq", "failed to open file at path=%s: %s", path_.string().c_str(),
                         errno == ELOOP ? "a link, never followed" : std::strerror(errno));
            throw FQException(fq_errc::file_open_failed, "open-failed");
        }
    }
    struct stat info {};
    // Checked on the open descriptor rather than the name, so the file checked is the file used.
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_uid != ::geteuid()) {
        VANTREL_LOGF(error, "fq", "not taken: path=%s is not a regular file of this user's with one link",
                     path_.string().c_str());
        closeDescriptor();
        throw FQException(fq_errc::file_open_failed, "open-failed");
    }
    fileSize_ = static_cast<uint64_t>(info.st_size);
}

// Tries the copy the selector names, then the other, and loads the first good one into state_.
// False, with reason filled, lets the constructor replace the file; errors from openFile pass
// through.
bool FileQueue::validateExistingFile(std::string& reason) {
    VANTREL_LOGF(trace, "fq", "Validating existing file path=%s", path_.string().c_str());
    openFile(false);
    if (fileSize_ < kHeaderSize) {
        VANTREL_LOGF(warn, "fq", "Invalid filesize: size=%" PRIu64 " path=%s", fileSize_, path_.string().c_str());
        reason = "file too short";
        return false;
    }
    uint8_t header[kHeaderSize];
    try {
        readBytes(0, header, kHeaderSize, "validateExistingFile");
    } catch (const std::system_error&) {
        reason = "header unreadable";
        return false;
    }
    const uint64_t magic = LoadLe64(header);
    if (magic != kind_.magic) {
        VANTREL_LOGF(warn, "fq", "Invalid magic=%" PRIu64 " path=%s", magic, path_.string().c_str());
        reason = "wrong magic number";
        return false;
    }
    const uint32_t current = header[kSelectorOffset] & 1u;
    for (const uint32_t copy : {current, 1u - current}) {
        const State state = readState(copy);
        std::string problem;
        if (checkState(state, problem)) {
            if (copy != current) {
                VANTREL_LOGF(warn, "fq", "Invalid state copy, using the other: reason=%s path=%s", reason.c_str(),
                             path_.string().c_str());
                // Later commits then overwrite the damaged copy first.
                const uint8_t selector = static_cast<uint8_t>(copy);
                writeBytes(kSelectorOffset, &selector, 1, "validateExistingFile");
            }
            state_ = state;
            return true;
        }
        reason += (reason.empty() ? "" : "; ") + std::string("state copy ") + std::to_string(copy) + ": " + problem;
    }
    return false;
}

FileQueue::State FileQueue::readState(uint32_t copy) {
    uint8_t bytes[kStateSize];
    readBytes(kStateOffset + kStateSize * copy, bytes, kStateSize, "readState");
    State state;
    auto words = Words(state);
    for (size_t i = 0; i < words.size(); ++i) *words[i] = LoadLe64(bytes + 8 * i);
    return state;
}

bool FileQueue::checkState(const State& s, std::string& reason) const {
    // fileSize_ is at least kHeaderSize here, so the subtraction cannot wrap. A file longer than
    // the capacity passes: a process killed between growing and committing leaves one.
    if (s.capacity > fileSize_ - kHeaderSize) {
        reason = "capacity beyond the file";
        return false;
    }
    if (s.ringEnd > s.capacity || s.head > s.ringEnd || s.tail > s.ringEnd || s.extTail < s.ringEnd ||
        s.extTail > s.capacity || s.runCount > s.ringCount) {
        reason = "offsets out of range";
        return false;
    }
    // Every record takes at least four bytes.
    if (s.ringCount > s.capacity / 4 || s.extCount > s.capacity / 4 || s.ringCount + s.extCount > s.capacity / 4) {
        // Each count is tested alone before the sum, so the sum cannot overflow. A capacity of 80
        // allows 20 records.
        reason = "record count out of range";
        return false;
    }
    // A ring that holds records has a first run; the extension only fills while the ring holds
    // records; a wrapped ring's second run (from 0 up to tail) lies before its head.
    if ((s.extCount == 0) != (s.extTail == s.ringEnd) || (s.ringCount > 0 && s.head >= s.ringEnd) ||
        (s.ringCount > 0 && s.runCount == 0) || (s.extCount > 0 && s.ringCount == 0) ||
        (s.runCount < s.ringCount && s.tail > s.head)) {
        reason = "inconsistent state";
        return false;
    }
    // Walk every record: each must lie whole in its area, and the areas must end where the state says.
    State walk = s;
    uint64_t ringLast = 0;
    const uint64_t total = s.ringCount + s.extCount;
    try {
        for (uint64_t i = 0; i < total; ++i) {
            const uint64_t at = walk.head;
            // The first ringCount records must lie below ringEnd, the others not. The test uses s,
            // because popStep changes walk.ringEnd when it promotes the extension.
            if ((i < s.ringCount) != (at < s.ringEnd)) {
                reason = "record outside its area";
                return false;
            }
            const uint64_t L = uint64_t{readLength(at, LimitAt(walk, at))} + 4;
            if (i + 1 == s.ringCount) ringLast = at + L;
            if (i + 1 == total && s.extCount > 0 && at + L != s.extTail) {
                reason = "extension does not end at its tail";
                return false;
            }
            fq_detail::popStep(walk, L);
        }
    } catch (const std::system_error&) {
        reason = "record length out of range";
        return false;
    }
    // tail may also stand at 0 with no wrapped record: FindSpace moved it there before it sent the
    // record to the extension.
    if (s.ringCount > 0 && s.tail != ringLast && !(s.tail == 0 && s.runCount == s.ringCount)) {
        reason = "ring does not end at its tail";
        return false;
    }
    return true;
}

// A limited queue takes its full size at once, so resize refuses any later growth. With no limit
// maxFileSize_ equals kHeaderSize, the capacity starts at 0 and the first push grows the file.
void FileQueue::createNewFile() {
    openFile(true);
    resize(maxFileSize_ > kHeaderSize ? maxFileSize_ - kHeaderSize : 0);
    const uint64_t K = fileSize_ - kHeaderSize;
    State state;
    state.ringEnd = state.extTail = state.capacity = K;
    // The magic goes in last, so a process killed before that leaves a file that fails validation
    // and is replaced. The new file's selector reads 0, so commit fills copy 1 and sets the
    // selector to 1.
    commit(state);
    uint8_t magic[8];
    StoreLe64(magic, kind_.magic);
    writeBytes(0, magic, sizeof magic, "createNewFile");
    state_ = state;
}

void FileQueue::resize(uint64_t newCapacity) {
    const uint64_t newSize = newCapacity + kHeaderSize;
    if (maxFileSize_ > kHeaderSize && newSize > maxFileSize_) throw FQException(fq_errc::file_limit_exceeded, "max-size-limit-exceeded");
    if (newSize == fileSize_) return;
    VANTREL_LOGF(trace, "fq", "Resizing file from %" PRIu64 " to %" PRIu64, fileSize_, newSize);
    if (::ftruncate(fd_, static_cast<off_t>(newSize)) != 0) {
        const int error = errno;
        VANTREL_LOGF(error, "fq", "Resizing failed: errno=%d size=%" PRIu64 " path=%s", error, newSize,
                     path_.string().c_str());
        ThrowIoFailure(error, fq_errc::file_corrupt, "write-failed");
    }
    fileSize_ = newSize;
}

// The whole state is written before the one selector byte changes, so a failure up to there leaves
// the old copy in force. Setting state_ is left to the caller, once this has returned.
void FileQueue::commit(const State& state) {
    uint8_t selector = 0;
    readBytes(kSelectorOffset, &selector, 1, "commit");
    const uint32_t target = 1u - (selector & 1u);
    uint8_t bytes[kStateSize];
    State copy = state;
    auto words = Words(copy);
    for (size_t i = 0; i < words.size(); ++i) StoreLe64(bytes + 8 * i, *words[i]);
    writeBytes(kStateOffset + kStateSize * target, bytes, kStateSize, "commit");
    const uint8_t flipped = static_cast<uint8_t>(target);
    writeBytes(kSelectorOffset, &flipped, 1, "commit");
}

// Reads exactly length bytes or throws. pread may return fewer or be interrupted, hence the loop;
// 0 means the file ended too early.
void FileQueue::readBytes(uint64_t position, void* out, uint64_t length, const char* function) const {
    auto* bytes = static_cast<uint8_t*>(out);
    uint64_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd_, bytes + done, length - done, static_cast<off_t>(position + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            VANTREL_LOGF(error, "fq", "Failed to read data of len=%" PRIu64 " at offset=%" PRIu64 " (%s)", length,
                         position, function);
            throw FQException(fq_errc::file_corrupt, "read-failed");
        }
        done += static_cast<uint64_t>(n);
    }
}

void FileQueue::writeBytes(uint64_t position, const void* data, uint64_t length, const char* function) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint64_t done = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(fd_, bytes + done, length - done, static_cast<off_t>(position + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            VANTREL_LOGF(error, "fq", "Failed to write data of len=%" PRIu64 " at offset=%" PRIu64 " errno=%d (%s)",
                         length, position, error, function);
            ThrowIoFailure(error, fq_errc::file_corrupt, "write-failed");
        }
        done += static_cast<uint64_t>(n);
    }
}

// Checks that the whole record fits below limit before a caller allocates by its length. With
// limit 100 and offset 90, a length up to 6 passes. Testing offset > limit first keeps the
// subtraction from wrapping.
uint32_t FileQueue::readLength(uint64_t offset, uint64_t limit) const {
    uint8_t bytes[4] = {};
    if (offset > limit || limit - offset < 4) {
        VANTREL_LOGF(error, "fq", "Failed to read data of len=4 at offset=%" PRIu64, offset);
        throw FQException(fq_errc::file_corrupt, "read-failed");
    }
    readBytes(kHeaderSize + offset, bytes, 4, "readData");
    const uint32_t length = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (uint32_t{bytes[3]} << 24);
    if (limit - offset - 4 < length) {
        VANTREL_LOGF(error, "fq", "Failed to read data of len=%u at offset=%" PRIu64, length, offset);
        throw FQException(fq_errc::file_corrupt, "read-failed");
    }
    return length;
}

std::string FileQueue::readData(uint64_t offset, const State& s) const {
    const uint32_t length = readLength(offset, LimitAt(s, offset));
    std::string bytes(length, '\0');
    readBytes(kHeaderSize + offset + 4, bytes.data(), length, "readData");
    return bytes;
}

// Writes to space that no committed state refers to, so a failure halfway leaves the queue intact.
// push has made sure the size fits in 32 bits.
void FileQueue::writeData(uint64_t offset, std::string_view bytes) {
    const auto n = static_cast<uint32_t>(bytes.size());
    const uint8_t length[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                               static_cast<uint8_t>(n >> 24)};
    writeBytes(kHeaderSize + offset, length, 4, "writeData");
    writeBytes(kHeaderSize + offset + 4, bytes.data(), bytes.size(), "writeData");
}

void FileQueue::push(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (bytes.size() > std::numeric_limits<uint32_t>::max() - 4)
        throw FQException(fq_errc::file_limit_exceeded, "max-size-limit-exceeded");
    const uint64_t L = bytes.size() + 4;
    State next = state_;
    bool grow = false;
    const uint64_t offset = FindSpace(next, L, grow);
    const uint64_t oldSize = fileSize_;
    // growthStep spares a resize for each small record: from capacity 160 with step 80, an L of 30
    // gives 240 and an L of 200 gives 360. ringEnd stays put, so the new area counts as extension
    // until PushStep decides.
    if (grow) {
        const uint64_t capacity = next.capacity + std::max(L, kind_.growthStep);
        resize(capacity);
        next.capacity = capacity;
    }
    try {
        writeData(offset, bytes);
        PushStep(next, L);
        commit(next);
    } catch (...) {
        // The committed state does not reach into the new area: give it back.
        if (grow && ::ftruncate(fd_, static_cast<off_t>(oldSize)) == 0) fileSize_ = oldSize;
        throw;
    }
    state_ = next;
}

// Each length must be read to find the next record, but there is a single commit, so a failed read
// removes none of the n. The bytes stay until overwritten.
void FileQueue::pop(uint64_t n) {
    std::lock_guard lock(mutex_);
    n = std::min(n, state_.ringCount + state_.extCount);
    if (n == 0) return;
    State next = state_;
    for (uint64_t i = 0; i < n; ++i)
        fq_detail::popStep(next, uint64_t{readLength(next.head, LimitAt(next, next.head))} + 4);
    commit(next);
    state_ = next;
}

std::vector<std::string> FileQueue::peek(uint64_t n) {
    std::lock_guard lock(mutex_);
    State walk = state_;
    n = std::min(n, walk.ringCount + walk.extCount);
    std::vector<std::string> records;
    records.reserve(static_cast<size_t>(std::min<uint64_t>(n, 1024)));
    for (uint64_t i = 0; i < n; ++i) {
        records.push_back(readData(walk.head, walk));
        fq_detail::popStep(walk, records.back().size() + 4);
    }
    return records;
}

uint64_t FileQueue::count() const {
    std::lock_guard lock(mutex_);
    return state_.ringCount + state_.extCount;
}

FileQueue::State FileQueue::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// A Cursor made before this still carries offsets of the old file, so make a new one.
void FileQueue::truncate() {
    std::lock_guard lock(mutex_);
    closeDescriptor();
    removeFile();
    createNewFile();
}

// count and state still answer from memory afterwards, while a push throws until truncate makes a
// new file.
void FileQueue::close() {
    std::lock_guard lock(mutex_);
    closeDescriptor();
}

// Looks only at the copy the selector names and walks no records, so it can report a count that
// opening would reject.
uint64_t FileQueue::recordsIn(int folderFd, const std::string& name, QueueKind kind) {
    const int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) return 0;
    uint8_t header[kHeaderSize];
    struct stat info {};
    const bool read = ::fstat(fd, &info) == 0 && ::pread(fd, header, kHeaderSize, 0) == kHeaderSize;
    ::close(fd);
    if (!read || LoadLe64(header) != kind.magic) return 0;
    const uint8_t* copy = header + kStateOffset + kStateSize * (header[kSelectorOffset] & 1u);
    const uint64_t capacity = LoadLe64(copy + 56);
    const uint64_t count = LoadLe64(copy + 8) + LoadLe64(copy + 16);
    const uint64_t dataSize = static_cast<uint64_t>(info.st_size) - kHeaderSize;
    if (capacity > dataSize || LoadLe64(copy + 8) > capacity / 4 || LoadLe64(copy + 16) > capacity / 4 ||
        count > capacity / 4)
        return 0;
    return count;
}

// Takes a snapshot: later pushes do not show, and the space of records popped meanwhile may be
// overwritten under it. The queue must outlive the cursor.
FileQueue::Cursor::Cursor(FileQueue& queue) : queue_(queue), state_(queue.state()) {}

// Needs count() above 0. Sets the bounds that read and write check against; after advance these
// still describe the previous record until the next call.
uint32_t FileQueue::Cursor::readLength() {
    std::lock_guard lock(queue_.mutex_);
    length_ = queue_.readLength(state_.head, LimitAt(state_, state_.head));
    payload_ = kHeaderSize + state_.head + 4;
    return length_;
}

std::string FileQueue::Cursor::read(uint64_t offset, uint64_t length) {
    if (offset > length_ || length > length_ - offset) throw FQException(fq_errc::file_corrupt, "read-failed");
    std::string bytes(static_cast<size_t>(length), '\0');
    std::lock_guard lock(queue_.mutex_);
    queue_.readBytes(payload_ + offset, bytes.data(), length, "read");
    return bytes;
}

// Needs no commit: the record's length and the queue's state stay the same, and bytes past the
// payload are refused.
void FileQueue::Cursor::write(uint64_t offset, std::string_view bytes) {
    if (offset > length_ || bytes.size() > length_ - offset) throw FQException(fq_errc::file_corrupt, "write-failed");
    std::lock_guard lock(queue_.mutex_);
    queue_.writeBytes(payload_ + offset, bytes.data(), bytes.size(), "write");
}

void FileQueue::Cursor::advance() {
    std::lock_guard lock(queue_.mutex_);
    fq_detail::popStep(state_, uint64_t{queue_.readLength(state_.head, LimitAt(state_, state_.head))} + 4);
}

}  // namespace vantrel

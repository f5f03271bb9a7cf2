#pragma once
// A persistent FIFO of byte records in one file: a 144-byte header (magic, selector byte, two
// state copies), then a data area used as a ring, with an extension behind it while the ring is
// full. A change writes the record first, then the inactive state copy, then flips the selector,
// so a killed process leaves either the old or the new queue, never a torn one.
//
// Opening checks the file: a wrong size or magic, or a state whose offsets or record lengths do
// not fit the file, falls back to the other state copy and otherwise starts a clean file (with a
// warn line naming the path and the reason). No read allocates more than the file holds.
//
// A failed operation changes nothing in memory or on disk (beyond bytes no state refers to).
// Failures: FQException (file_open_failed, file_limit_exceeded, file_corrupt), and a
// "vantrel_error" disk_full when the file system is full or over quota.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/core/filesystem/Path.h"
#include "vantrel/core/queue/FQError.h"

namespace vantrel {

struct QueueKind {
    uint64_t magic;
    uint64_t growthStep;
};
// Event-store manifest and part files.
inline constexpr QueueKind kEventStoreQueue{0x24792BC719CA965DULL, 80};
// Shard files of the multi-part queue.
inline constexpr QueueKind kMultiPartQueue{0x100000000000965DULL, 102400};

class FileQueue {
public:
    static constexpr uint64_t kHeaderSize = 144;

    struct State {
        uint64_t runCount = 0;
        uint64_t ringCount = 0;
        uint64_t extCount = 0;
        uint64_t head = 0;
        uint64_t tail = 0;
        uint64_t ringEnd = 0;
        uint64_t extTail = 0;
        uint64_t capacity = 0;
        bool operator==(const State&) const = default;
    };

    // Opens (validating) or creates the file name in the open folder folderFd (shown as folder/name in
    // messages): every open, make and removal is by name in that folder (a descriptor of its own),
    // never through a link, and a file found is taken only as a regular file of this process's user
    // with one link. A maximum capacity of 0 means no size limit.
    FileQueue(int folderFd, const std::string& name, const Path& folder, uint64_t maxCapacity,
              QueueKind kind = kEventStoreQueue);
    // The same in the folder of path, reached by fs::openDirectory (tests and tools; the stores
    // hand the folder they hold).
    FileQueue(const Path& path, uint64_t maxCapacity, QueueKind kind = kEventStoreQueue);
    ~FileQueue();
    FileQueue(const FileQueue&) = delete;
    FileQueue& operator=(const FileQueue&) = delete;

    void push(std::string_view bytes);
    // Removes the min(n, count) oldest records.
    void pop(uint64_t n);
    std::vector<std::string> peek(uint64_t n);
    uint64_t count() const;
    // Discards the file and starts a new empty one at the same path.
    void truncate();
    void close();
    const Path& path() const { return path_; }
    State state() const;
    // The record count the header of the file name in the open folder folderFd claims, without
    // opening it as a queue (nor through a link); 0 when the header is not one of this kind or is out
    // of range.
    static uint64_t recordsIn(int folderFd, const std::string& name, QueueKind kind = kEventStoreQueue);

    // A reader's private view: a copy of the state, advanced record by record.
    class Cursor {
    public:
        explicit Cursor(FileQueue& queue);
        uint64_t count() const { return state_.ringCount + state_.extCount; }
        // Length of the current record; remembers where its payload starts.
        uint32_t readLength();
        // Bytes of the current record's payload (readLength first).
        std::string read(uint64_t offset, uint64_t length);
        // Overwrites bytes of the current record's payload in place.
        void write(uint64_t offset, std::string_view bytes);
        void advance();

    private:
        FileQueue& queue_;
        State state_;
        uint64_t payload_ = 0;  // absolute file position
        uint32_t length_ = 0;
    };

private:
    void openFile(bool create);
    bool validateExistingFile(std::string& reason);
    void createNewFile();
    void resize(uint64_t newCapacity);
    void commit(const State& state);
    State readState(uint32_t copy);
    uint32_t readLength(uint64_t offset, uint64_t limit) const;
    std::string readData(uint64_t offset, const State& state) const;
    void writeData(uint64_t offset, std::string_view bytes);
    void readBytes(uint64_t position, void* out, uint64_t length, const char* function) const;
    void writeBytes(uint64_t position, const void* bytes, uint64_t length, const char* function);
    bool checkState(const State& state, std::string& reason) const;
    void closeDescriptor();
    void removeFile();

    int folder_ = -1;
    const std::string name_;
    const Path path_;
    int fd_ = -1;
    const uint64_t maxFileSize_;
    uint64_t fileSize_ = 0;
    State state_;
    const QueueKind kind_;
    mutable std::mutex mutex_;
};

// The event store's part file: a limited file queue of the event-store kind.
class PartFileQueue : public FileQueue {
public:
    PartFileQueue(int folderFd, const std::string& name, const Path& folder, uint64_t capacity)
        : FileQueue(folderFd, name, folder, capacity, kEventStoreQueue) {}
    PartFileQueue(const Path& path, uint64_t capacity) : FileQueue(path, capacity, kEventStoreQueue) {}
};

namespace fq_detail {
// The step that removes the oldest record (of total size recordSize) from a state.
void popStep(FileQueue::State& state, uint64_t recordSize);
}  // namespace fq_detail

}  // namespace vantrel

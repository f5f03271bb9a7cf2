#pragma once
// The multi-part file queue: records of events built over several calls (begin, parts, submit,
// final) kept in up to 256 shard files named by the first byte of the event guid ("3f"). Each
// shard has a worker that processes it on its own serial queue: once an event's final record
// is stored, its records are handed to the listener in file order and its begin record is
// marked; marked records are popped from the head of the file. At start, events an earlier run
// left incomplete are delivered with the records stored, closed by a synthetic empty final
// record. An emptied shard file is deleted, then the change callback is called.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "vantrel/core/filesystem/Path.h"
#include "vantrel/core/queue/FileQueue.h"
#include "vantrel/core/queue/MPRecord.h"
#include "vantrel/core/queue/QueueSettings.h"
#include "vantrel/core/utils/TaskEngine.h"

namespace vantrel {

using MPListener = std::function<bool(const MPRecord::Header& header, std::string payload)>;

class MPFQWorker {
public:
    // The shard file name in the open folder folderFd (shown as folder): opened, made and removed
    // by name in that folder (a descriptor of its own), never by its path.
    MPFQWorker(std::string name, int folderFd, std::string file, const Path& folder);
    ~MPFQWorker();
    MPFQWorker(const MPFQWorker&) = delete;
    MPFQWorker& operator=(const MPFQWorker&) = delete;

    void setCallbacks(MPListener listener, std::function<void()> onChange);
    void start();
    // Runs on the caller's task; a final record queues its event for delivery.
    void push(const std::string& record, const MPRecord::Header& header);

private:
    using GuidBytes = std::array<uint8_t, 16>;
    struct Found {
        bool found = false;
        GuidBytes guid{};
        uint64_t skipped = 0;
    };

    void init();
    bool open(bool create);
    void finalize(const GuidBytes& guid);
    void schedule();
    void step();
    Found findFirst();
    void popRecords(uint64_t n);
    void visit(const GuidBytes& guid, bool recovery, uint64_t remaining);
    void invalidate(const GuidBytes& guid);
    void close();

    SerialQueue queue_;
    const std::string name_;
    int folder_ = -1;
    const std::string file_name_;
    const Path path_;
    MPListener listener_;
    std::function<void()> onChange_;
    std::atomic<bool> closing_{false};
    std::atomic<uint64_t> count_{0};
    uint64_t previous_ = 0;
    std::deque<GuidBytes> pending_;
    std::atomic<bool> active_{false};
    std::atomic<uint64_t> busy_{0};
    std::mutex mutex_;
    std::unique_ptr<FileQueue> file_;
};

// The store's folder as its holder reaches it: open gives a descriptor of the very folder (made
// when create is set; -1 when there is none to use, the refusal said by the holder), remove takes
// the folder away once it is empty. Nothing below it is reached by a path.
struct MPFQFolder {
    std::function<int(bool create)> open;
    std::function<void(int folderFd)> remove;
};

class MPFQStore {
public:
    MPFQStore(Path folder, MPFQFolder reach, PurgeCallback purge, QueueSettings settings);
    // The same with the folder at folder, reached by fs::openDirectory (tests and tools).
    MPFQStore(Path folder, PurgeCallback purge, QueueSettings settings);
    ~MPFQStore();
    MPFQStore(const MPFQStore&) = delete;
    MPFQStore& operator=(const MPFQStore&) = delete;

    // Set both before start and before the first record.
    void setListener(MPListener listener);
    void setOnChange(std::function<void()> onChange);
    // Loads every shard file already in the folder (children named by two hex digits).
    void start();

    void begin(const utils::Guid& guid);
    void addPart(const utils::Guid& guid, std::string&& payload, uint64_t tag);
    void submit(const utils::Guid& guid, std::string&& payload);
    // Stores the final record: the event becomes deliverable.
    void invalidate(const utils::Guid& guid);
    bool isEmpty() const;

private:
    void post(MPRecord::Kind kind, const utils::Guid& guid, uint16_t flags, std::string_view payload);
    std::shared_ptr<MPFQWorker> getWorker(const std::string& shard);
    bool holdFolder(bool create) const;

    const Path folder_;
    const MPFQFolder reach_;
    mutable std::mutex folderMutex_;
    mutable int folderFd_ = -1;
    const PurgeCallback purge_;
    const QueueSettings settings_;
    MPListener listener_;
    std::function<void()> onChange_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<MPFQWorker>> workers_;
};

}  // namespace vantrel

#pragma once
// The event store: a FIFO of event payloads spread over size-limited part files (file queues)
// listed in order by a manifest, itself a file queue. Nothing is created on disk before the
// first push. A new part file is started only after a purge from the oldest end: empty files,
// files older than the retention period and files beyond the folder's budget are deleted and
// reported through the purge callback ("Empty" with a file count, "Expire" and "Overflow" with
// event counts). A manifest listing far too many files, or anything but part-file names, is
// wiped and reported as an overflow.
//
// A failed push leaves the stored events alone: disk_full when the file system is full, else
// the file queue's error. Folders are made 0700, files 0600.
//
// The store's folder is reached once from the folder it lies in, held (StoragePaths::storeLevel:
// never through a link, only a folder of the SDK's own that no other user may change), and every
// file of it is opened, listed, looked at and removed by name in the folder held, never by its path.
// A folder refused there stores nothing: the push fails with file_open_failed, its text and the log
// saying why.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/homefiles/HeldFolder.h"
#include "vantrel/core/filesystem/Path.h"
#include "vantrel/core/queue/FileQueue.h"
#include "vantrel/ingest/event/Queue.h"

namespace vantrel {

class EventStore : public Queue {
public:
    static std::unique_ptr<Queue> create(Path folder, PurgeCallback purge, QueueSettings settings);
    static std::unique_ptr<Queue> create(const lumaris::platform::homefiles::HeldFolder& parent, const std::string& name,
                                         PurgeCallback purge, QueueSettings settings);

    // Loads an existing store: the folder name below the held folder parent. Throws
    // invalid_argument for a zero rotation size.
    EventStore(const lumaris::platform::homefiles::HeldFolder& parent, const std::string& name, PurgeCallback purge,
               QueueSettings settings);
    // The same with the folder at folder, its parent reached by the walk (HeldFolder::Open).
    EventStore(Path folder, PurgeCallback purge, QueueSettings settings);
    ~EventStore() override;

    void push(const std::string& payload) override;
    void pop(uint64_t n) override;
    std::vector<std::string> peek(uint64_t n) override;
    uint64_t size() override { return balance_.load(); }
    void remove() override;

private:
    void loadEventStoreIfPresent();
    bool holdFolder(bool create, std::string* refusal = nullptr);
    void removeFiles();
    bool openManifest(bool create);
    void truncateIfTooManyFiles();
    void wipe(const char* why, uint64_t files);
    void ensureWriteFile();
    void advanceReadFile();
    void removePartFile(std::shared_ptr<PartFileQueue>& file);
    void truncatePartFile(PartFileQueue& file);
    void purgeEventFiles();
    void removeEventStore();
    std::shared_ptr<PartFileQueue> openPart(const std::string& name);
    void report(const char* reason, uint64_t count, uint64_t folderBytes);

    std::mutex mutex_;
    const lumaris::platform::homefiles::HeldFolder parent_;
    const std::string name_;
    const Path folder_;  // for messages only
    lumaris::platform::homefiles::HeldFolder held_;  // the store's folder, once reached
    const PurgeCallback purge_;
    const QueueSettings settings_;
    std::unique_ptr<FileQueue> manifest_;
    std::shared_ptr<PartFileQueue> write_;
    std::shared_ptr<PartFileQueue> read_;
    std::atomic<uint64_t> balance_{0};
    bool ignorePop_ = false;
};

}  // namespace vantrel

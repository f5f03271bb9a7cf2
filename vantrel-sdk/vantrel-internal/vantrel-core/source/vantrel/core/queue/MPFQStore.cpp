/*
 * Spreads records over shard files and hands each finished guid's records to a listener. post
 * appends in the caller's thread through getWorker and MPFQWorker::push; a final record then makes
 * finalize queue the guid, and step, run as a task on queue_, visits its records, marks its begin
 * record as no longer live and later pops what lies before the first live one. Guids left by an
 * earlier run come before the pending ones. A file with no records left is deleted, and the
 * store's destructor removes an empty folder.
 */
#include "vantrel/core/queue/MPFQStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <vector>

#include "vantrel/core/filesystem/FileSystem.h"
#include "vantrel/core/types/Log.h"

namespace vantrel {
namespace {

bool IsShardName(const std::string& name) {
    return name.size() == 2 && std::isxdigit(static_cast<unsigned char>(name[0])) &&
           std::isxdigit(static_cast<unsigned char>(name[1]));
}

}  // namespace

// ---- worker ----

MPFQWorker::MPFQWorker(std::string name, int folderFd, std::string file, const Path& folder)
    : name_(std::move(name)),
      folder_(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0)),
      file_name_(std::move(file)),
      path_(folder.join(file_name_)) {
    init();
}

// closing_ goes up first so that a step under way, whose loops test it, can end early.
MPFQWorker::~MPFQWorker() {
    closing_ = true;
    queue_.stop();
    close();
    if (folder_ >= 0) ::close(folder_);
}

void MPFQWorker::setCallbacks(MPListener listener, std::function<void()> onChange) {
    listener_ = std::move(listener);
    onChange_ = std::move(onChange);
}

// previous_ is the number of records at the front that stem from an earlier run; step recovers
// those without waiting for a final.
void MPFQWorker::init() {
    if (!open(false)) return;
    count_ = file_->count();
    previous_ = count_.load();
    VANTREL_LOG(info, "mpfqw", "loaded num_items=" << count_.load() << " name=" << name_);
}

// False means there is no file and create is not set. mutex_ makes a push wait for a close that is
// deleting the file, and then get a fresh one.
bool MPFQWorker::open(bool create) {
    std::lock_guard lock(mutex_);
    if (file_) return true;
    struct stat st {};
    if (!create && ::fstatat(folder_, file_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    file_ = std::make_unique<FileQueue>(folder_, file_name_, path_.parentPath(), 0, kMultiPartQueue);
    return true;
}

void MPFQWorker::start() {
    if (!open(false)) return;
    active_ = true;
    schedule();
}

void MPFQWorker::push(const std::string& record, const MPRecord::Header& header) {
    // busy_ rises before the open, and count_ rises before busy_ drops, so close can neither take
    // the file away from a push nor delete it with the new record uncounted.
    ++busy_;
    try {
        open(true);
        file_->push(record);
    } catch (...) {
        --busy_;
        throw;
    }
    ++count_;
    VANTREL_LOG(info, "mpfqw", "pushed guid=" << header.describe() << " balance=" << count_.load() << " name=" << name_);
    // The push is over before its event is queued, so the step that follows may close the file.
    --busy_;
    if (header.kind == MPRecord::final) finalize(header.guid);
}

void MPFQWorker::finalize(const GuidBytes& guid) {
    queue_.schedule([this, guid] {
        pending_.push_back(guid);
        active_ = true;
        schedule();
    });
}

void MPFQWorker::schedule() {
    queue_.schedule([this] {
        step();
        if (active_ && !closing_) schedule();
    });
}

// Does one piece of work per task: drops what lies before the first live begin, then recovers one
// guid of an earlier run, or else handles one pending guid, or else closes the file.
void MPFQWorker::step() {
    if (!open(false)) {
        // The file is gone: nothing to process until the next record.
        active_ = false;
        return;
    }
    const Found first = findFirst();
    if (first.skipped > 0) popRecords(first.skipped);
    if (closing_) return;
    // After the pop the found record is at the front, so previous_ above 0 means it is an earlier
    // run's. With previous_ 5, skipping 2 leaves 3, skipping 7 leaves 0.
    if (previous_ > 0 && first.found) {
        visit(first.guid, true, previous_);
        if (!closing_) invalidate(first.guid);
    } else if (pending_.empty()) {
        close();
        active_ = false;
    } else {
        const GuidBytes guid = pending_.front();
        visit(guid, false, 0);
        if (!closing_) {
            // The begin stays live until the visit is over, so a process that stops in between
            // visits the guid again in its next run.
            invalidate(guid);
            if (!closing_) pending_.pop_front();
        }
    }
}

// Counts the records before the first live begin as done with. This relies on a guid's begin being
// posted before its other records. Records too short or unreadable are skipped as well.
MPFQWorker::Found MPFQWorker::findFirst() {
    Found result;
    FileQueue::Cursor cursor(*file_);
    while (cursor.count() > 0) {
        MPRecord::Header header;
        const uint32_t length = cursor.readLength();
        const bool parsed = length >= MPRecord::kHeaderBytes &&
                            MPRecord::Header::parse(cursor.read(0, MPRecord::kHeaderBytes), header);
        if (parsed && header.kind == MPRecord::begin && QueueRecord::isLive(header)) {
            result.found = true;
            result.guid = header.guid;
            VANTREL_LOG(debug, "mpfqw", "found rec=" << header.describe());
            break;
        }
        VANTREL_LOG(debug, "mpfqw", "skip rec=" << (parsed ? header.describe() : std::string("unreadable")));
        ++result.skipped;
        cursor.advance();
        if (closing_) break;
    }
    return result;
}

void MPFQWorker::popRecords(uint64_t n) {
    file_->pop(n);
    count_ -= std::min(n, count_.load());
    previous_ = n <= previous_ ? previous_ - n : 0;
    VANTREL_LOG(info, "mpfqw", "popped=" << n << " balance=" << count_.load() << " prev=" << previous_ << " name=" << name_);
}

// Hands the guid's records to the listener in file order, up to its final. In recovery only the
// first remaining records are looked at, so none pushed in this run is mixed in; otherwise
// remaining has no effect.
void MPFQWorker::visit(const GuidBytes& guid, bool recovery, uint64_t remaining) {
    FileQueue::Cursor cursor(*file_);
    bool done = false;
    while (!closing_ && !done) {
        if (recovery && remaining == 0) break;
        if (cursor.count() == 0) break;
        const uint32_t length = cursor.readLength();
        MPRecord::Header header;
        if (length >= MPRecord::kHeaderBytes && MPRecord::Header::parse(cursor.read(0, MPRecord::kHeaderBytes), header) &&
            header.guid == guid) {
            done = header.kind == MPRecord::final;
            VANTREL_LOG(debug, "mpfqw", "visit rec=" << header.describe());
            std::string payload = cursor.read(MPRecord::kHeaderBytes, length - MPRecord::kHeaderBytes);
            // A false from the listener ends the visit with no made-up final; step still
            // invalidates the guid unless closing_ is set.
            if (listener_ && !listener_(header, std::move(payload))) return;
        }
        cursor.advance();
        if (remaining > 0) --remaining;
    }
    // The earlier run left no final for this guid, so the listener gets one made here, with an
    // empty payload.
    if (!done && recovery && remaining == 0 && listener_) {
        utils::Guid value;
        value.copy(guid.data());
        listener_(MPRecord::makeHeader(MPRecord::final, value, 1), std::string());
    }
}

// Rewrites only the header of the guid's begin record. The records themselves go later, when
// findFirst skips them and popRecords removes them.
void MPFQWorker::invalidate(const GuidBytes& guid) {
    FileQueue::Cursor cursor(*file_);
    while (cursor.count() > 0) {
        const uint32_t length = cursor.readLength();
        MPRecord::Header header;
        if (length >= MPRecord::kHeaderBytes && MPRecord::Header::parse(cursor.read(0, MPRecord::kHeaderBytes), header) &&
            header.kind == MPRecord::begin && QueueRecord::isLive(header) && header.guid == guid) {
            QueueRecord::clearLive(header);
            cursor.write(0, header.bytes());
            VANTREL_LOG(info, "mpfqw", "invalidate rec=" << header.describe());
            return;
        }
        cursor.advance();
        if (closing_) return;
    }
}

// Does nothing while a push is under way. A file that still holds records is closed but kept, and
// open brings it back.
void MPFQWorker::close() {
    std::unique_lock lock(mutex_);
    if (!file_ || busy_.load() != 0) return;
    file_->close();
    file_.reset();
    VANTREL_LOG(info, "mpfqw", "close num_items=" << count_.load() << " name=" << name_);
    if (count_.load() != 0) return;
    VANTREL_LOG(info, "mpfqw", "delete name=" << name_);
    struct stat st {};
    if (::fstatat(folder_, file_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        ::unlinkat(folder_, file_name_.c_str(), 0);
    // Unlocked first, so that onChange_ may call back into this worker without a deadlock on
    // mutex_.
    lock.unlock();
    if (onChange_) onChange_();
}

// ---- store ----

MPFQStore::MPFQStore(Path folder, MPFQFolder reach, PurgeCallback purge, QueueSettings settings)
    : folder_(std::move(folder)), reach_(std::move(reach)), purge_(std::move(purge)), settings_(std::move(settings)) {
    VANTREL_LOG(info, "mpfqs", "open name=" << settings_.name);
}

namespace {
// The folder at folder reached by fs::openDirectory; removed, once empty, below its parent reached so.
MPFQFolder ReachedByPath(const Path& folder) {
    MPFQFolder reach;
    reach.open = [folder](bool create) { return fs::openDirectory(folder, create); };
    reach.remove = [folder](int) {
        const int parent = fs::openDirectory(folder.parentPath(), false);
        if (parent < 0) return;
        ::unlinkat(parent, folder.filename().c_str(), AT_REMOVEDIR);
        ::close(parent);
    };
    return reach;
}
}  // namespace

MPFQStore::MPFQStore(Path folder, PurgeCallback purge, QueueSettings settings)
    : MPFQStore(folder, ReachedByPath(folder), std::move(purge), std::move(settings)) {}

MPFQStore::~MPFQStore() {
    {
        // Workers go first: each may delete its emptied file, and only then can isEmpty tell
        // whether the folder can go.
        std::lock_guard lock(mutex_);
        workers_.clear();
    }
    const bool remove = holdFolder(false) && isEmpty();
    if (remove && reach_.remove) reach_.remove(folderFd_);
    if (folderFd_ >= 0) ::close(folderFd_);
    VANTREL_LOG(info, "mpfqs", "close remove=" << (remove ? 1 : 0) << " name=" << settings_.name);
}

// Opens the folder on first need and keeps the descriptor; a failed open is tried again at the
// next call. It has its own mutex because getWorker calls it with mutex_ held.
bool MPFQStore::holdFolder(bool create) const {
    std::lock_guard lock(folderMutex_);
    if (folderFd_ < 0 && reach_.open) folderFd_ = reach_.open(create);
    return folderFd_ >= 0;
}

// getWorker copies the callbacks into a worker when it makes it, so set both before start and the
// first record.
void MPFQStore::setListener(MPListener listener) {
    listener_ = std::move(listener);
}

void MPFQStore::setOnChange(std::function<void()> onChange) {
    onChange_ = std::move(onChange);
}

void MPFQStore::start() {
    if (!holdFolder(false)) return;
    std::vector<std::string> shards;
    fs::listDirectoryAt(folderFd_, folder_, [&](const std::string& child) {
        if (IsShardName(child)) shards.push_back(child);
        return true;
    });
    // Done after the listing, since a started worker may delete its file while the folder is being
    // read.
    for (const std::string& shard : shards) getWorker(shard);
}

void MPFQStore::begin(const utils::Guid& guid) {
    post(MPRecord::begin, guid, 1, {});
}

void MPFQStore::addPart(const utils::Guid& guid, std::string&& payload, uint64_t tag) {
    // Bit 0 is set as in the other records and the tag sits above it: tag 3 gives 7. Sixteen bits
    // hold tags up to 32767.
    post(MPRecord::part, guid, static_cast<uint16_t>(1 + 2 * tag), payload);
}

void MPFQStore::submit(const utils::Guid& guid, std::string&& payload) {
    post(MPRecord::submit, guid, 1, payload);
}

// Posts the final record, which is what makes the worker deliver the guid to the listener.
void MPFQStore::invalidate(const utils::Guid& guid) {
    post(MPRecord::final, guid, 1, {});
}

bool MPFQStore::isEmpty() const {
    bool empty = true;
    if (holdFolder(false)) fs::listDirectoryAt(folderFd_, folder_, [&](const std::string&) { return empty = false; });
    return empty;
}

void MPFQStore::post(MPRecord::Kind kind, const utils::Guid& guid, uint16_t flags, std::string_view payload) {
    const MPRecord::Header header = MPRecord::makeHeader(kind, guid, flags);
    std::string record = header.bytes();
    record.append(payload);
    char shard[3];
    // The first guid byte picks the file, so all records of a guid share one and keep their order;
    // 0x0a gives "0a".
    std::snprintf(shard, sizeof shard, "%02x", header.guid[0]);
    getWorker(shard)->push(record, header);
}

std::shared_ptr<MPFQWorker> MPFQStore::getWorker(const std::string& shard) {
    std::lock_guard lock(mutex_);
    if (auto found = workers_.find(shard); found != workers_.end()) return found->second;
    if (!holdFolder(true)) throw FQException(fq_errc::file_open_failed, "open-failed");
    auto worker = std::make_shared<MPFQWorker>(shard + "." + settings_.name, folderFd_, shard, folder_);
    workers_.emplace(shard, worker);
    // Callbacks are set before start, as the first step may already need them.
    worker->setCallbacks(listener_, onChange_);
    worker->start();
    return worker;
}

}  // namespace vantrel

/*
 * Keeps a queue of event payloads on disk: push appends to the part file in write_, while peek and
 * pop work on the oldest one, in read_. The manifest holds the order of the parts, and both
 * pointers share one object when a single part is in use. balance_ counts the events over the
 * parts and is adjusted as events come and go. A reader peeks and then pops what it got; if a
 * purge or removal drops files in between, ignorePop_ makes the store skip pops until the next
 * peek. The private helpers rely on their caller holding mutex_.
 */
#include "vantrel/ingest/event/EventStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <ctime>

#include "vantrel/core/filesystem/FileSystem.h"
#include "vantrel/ingest/event/WorkFolders.h"
#include "vantrel/core/types/ErrorCategories.h"
#include "vantrel/core/types/Log.h"
#include "vantrel/core/utils/Guid.h"
#include "vantrel/core/utils/Time.h"

namespace vantrel {
namespace {

constexpr const char* kModule = "event.store";
// Attempts of a peek whose part files keep failing to read.
constexpr int kPeekAttempts = 4;

// A part file's name: the 36-character text of a guid, so a manifest never steers a path.
bool IsPartName(const std::string& name) {
    if (name.size() != 36) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        // The dashes split the name into groups of 8, 4, 4, 4 and 12 characters, which must be
        // hexadecimal digits of either case.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? name[i] != '-' : !std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
}

namespace home = lumaris::platform::homefiles;

// The store's own files: the manifest and the part files.
bool IsStoreFile(const std::string& name) {
    return name == "manifest" || IsPartName(name);
}

// The size and modification time of a file in the held folder, not followed; false when none.
bool FileFacts(const home::HeldFolder& folder, const std::string& name, uint64_t& size, int64_t* modified = nullptr) {
    struct stat st {};
    // On false, size and modified are left untouched, so callers set them to 0 beforehand.
    if (!folder.Stat(name, st) || !S_ISREG(st.st_mode)) return false;
    size = static_cast<uint64_t>(st.st_size);
    if (modified) *modified = static_cast<int64_t>(st.st_mtime);
    return true;
}

}  // namespace

std::unique_ptr<Queue> EventStore::create(Path folder, PurgeCallback purge, QueueSettings settings) {
    return std::make_unique<EventStore>(std::move(folder), std::move(purge), std::move(settings));
}

std::unique_ptr<Queue> EventStore::create(const home::HeldFolder& parent, const std::string& name,
                                          PurgeCallback purge, QueueSettings settings) {
    return std::make_unique<EventStore>(parent, name, std::move(purge), std::move(settings));
}

EventStore::EventStore(const home::HeldFolder& parent, const std::string& name, PurgeCallback purge,
                       QueueSettings settings)
    : parent_(parent.Duplicate()),
      name_(name),
      folder_(Path(parent.path()).join(name)),
      purge_(std::move(purge)),
      settings_(std::move(settings)) {
    // The rotation size is a divisor in truncateIfTooManyFiles, so zero has to be refused before
    // loading starts.
    if (settings_.rotationSize == 0) throw makeSystemError(errc::invalid_argument);
    loadEventStoreIfPresent();
}

EventStore::EventStore(Path folder, PurgeCallback purge, QueueSettings settings)
    : EventStore(home::HeldFolder::Open(folder.parentPath().string(), {}), folder.filename(), std::move(purge),
                 std::move(settings)) {}

// Reaches the store's folder below the held parent once (made 0700 when create is set); a refusal
// is logged with why. False when there is none to use.
bool EventStore::holdFolder(bool create, std::string* refusal) {
    if (held_.ok()) return true;
    std::string why;
    held_ = parent_.ok() ? ingest::StoragePaths::storeLevel(parent_, name_, create, &why) : home::HeldFolder();
    if (held_.ok()) return true;
    // Saved at once, since later calls may overwrite errno before the text is built.
    const int error = errno;
    if (!parent_.ok()) why = "its folder cannot be reached";
    // Without create, an empty reason means there is simply no folder to load, and nothing is
    // logged. With create, the saved system error supplies the reason.
    if (why.empty() && create) why = std::strerror(error);
    if (!why.empty())
        VANTREL_LOG(error, kModule, "Event store folder " << folder_.string() << " not used: " << why
                                                          << "; nothing is stored there");
    if (refusal) *refusal = "Event store folder " + folder_.string() + " not used: " + why;
    return false;
}

// Removes the store's own files from its held folder (anything else is left as it is).
void EventStore::removeFiles() {
    for (const std::string& child : held_.List())
        if (IsStoreFile(child)) held_.RemoveFile(child);
}

EventStore::~EventStore() {
    std::lock_guard lock(mutex_);
    try {
        // An empty store takes its folder with it; one that still holds events stays on disk for
        // the next load. Exceptions are swallowed because none may leave a destructor.
        if (balance_.load() == 0) removeEventStore();
    } catch (...) {
    }
    write_.reset();
    read_.reset();
    manifest_.reset();
}

std::shared_ptr<PartFileQueue> EventStore::openPart(const std::string& name) {
    return std::make_shared<PartFileQueue>(held_.fd(), name, folder_, settings_.rotationSize);
}

void EventStore::report(const char* reason, uint64_t count, uint64_t folderBytes) {
    // Runs with mutex_ held, so the callback must not call push, pop, peek or remove on this
    // store. size() takes no lock.
    if (count > 0 && purge_) purge_(settings_.name, reason, count, folderBytes);
}

void EventStore::loadEventStoreIfPresent() {
    std::lock_guard lock(mutex_);
    if (!openManifest(false)) return;
    VANTREL_LOG(info, kModule, "Loading eventstore: num_files=" << manifest_->count() << " name=" << settings_.name);
    // Comes before any part is opened: a wipe empties the manifest, and the loop below then has
    // nothing to load.
    truncateIfTooManyFiles();
    // Oldest first: the first part stays in read_ and the last in write_, while those between are
    // opened just to be counted. Parts with 3, 5 and 2 events give a balance of 10.
    for (const auto& name : manifest_->peek(manifest_->count())) {
        write_ = openPart(name);
        balance_ += write_->count();
        if (!read_) read_ = write_;
    }
    VANTREL_LOG(info, kModule, "Loaded eventstore: num_events=" << balance_.load() << " name=" << settings_.name);
}

bool EventStore::openManifest(bool create) {
    if (manifest_) return true;
    std::string refusal;
    if (!holdFolder(create, &refusal)) {
        if (create) throw FQException(fq_errc::file_open_failed, "open-failed: " + refusal);
        return false;
    }
    struct stat st {};
    // When loading, a missing manifest means there is no store yet, so the file queue is not
    // opened for it.
    if (!held_.Stat("manifest", st) && !create) return false;
    manifest_ = std::make_unique<FileQueue>(held_.fd(), "manifest", folder_, 0);
    if (create)
        VANTREL_LOG(info, kModule, "Created eventstore: num_files=" << manifest_->count() << " name=" << settings_.name);
    return true;
}

void EventStore::truncateIfTooManyFiles() {
    const uint64_t files = manifest_->count();
    // Ten times the number of full parts that fit the folder's budget: a folder size of 1000 and a
    // rotation size of 100 allow 100 files. Multiplying first keeps the fraction, so 15 and 10
    // give 15 and not 10.
    const uint64_t limit = settings_.folderSize * 10 / settings_.rotationSize;
    if (files > limit) {
        VANTREL_LOGF(warn, kModule, "too many files: num_files=%" PRIu64 " max_num_files=%" PRIu64, files, limit);
        wipe("too many files", files);
        return;
    }
    const auto names = manifest_->peek(files);
    // One bad name condemns the whole manifest, because its entries are later opened and removed
    // by name.
    if (!std::all_of(names.begin(), names.end(), IsPartName)) {
        VANTREL_LOG(warn, kModule, "manifest lists a name that is not a part file; starting clean path="
                                       << manifest_->path().string());
        wipe("bad manifest", files);
    }
}

// Deletes the folder and starts an empty manifest; the lost events are reported as an overflow.
void EventStore::wipe(const char* why, uint64_t files) {
    uint64_t lost = 0;
    uint64_t bytes = 0;
    for (const std::string& child : held_.List()) {
        if (child == "manifest") continue;
        // Losses are counted from the files found in the folder, so parts the manifest does not
        // list are included.
        if (IsPartName(child)) lost += FileQueue::recordsIn(held_.fd(), child);
        uint64_t size = 0;
        if (FileFacts(held_, child, size)) bytes += size;
    }
    VANTREL_LOG(warn, kModule, "wiping eventstore (" << why << "): num_files=" << files << " num_events=" << lost
                                                     << " name=" << settings_.name);
    // The manifest's own file is among those removeFiles deletes, so it is closed first and
    // truncated afterwards to begin empty.
    manifest_->close();
    removeFiles();
    manifest_->truncate();
    report("Overflow", lost, bytes);
}

void EventStore::push(const std::string& payload) {
    std::lock_guard lock(mutex_);
    // At most two attempts: a full part file is replaced once by an empty one.
    for (int attempt = 0;; ++attempt) {
        ensureWriteFile();
        try {
            write_->push(payload);
            break;
        } catch (const FQException& e) {
            if (e.code().value() != fq_errc::file_limit_exceeded) {
                VANTREL_LOGF(error, kModule, "push failed: code=%d path=%s", e.code().value(),
                             write_->path().string().c_str());
                throw;
            }
            // If even an empty part refuses the payload, the payload alone exceeds the limit and
            // another new file would not help.
            if (write_->count() == 0 || attempt > 0) throw makeSystemError(errc::event_too_big);
            // Letting go of the full part makes ensureWriteFile start a new one in the next round.
            // The full one stays listed, and read_ may still be using it.
            write_.reset();
        }
    }
    // Reached only after a successful write, so a failed push leaves the count alone.
    ++balance_;
    VANTREL_LOG(info, kModule, "pushed=1 balance=" << balance_.load() << " name=" << settings_.name);
}

void EventStore::ensureWriteFile() {
    openManifest(true);
    if (write_) return;
    // Purging happens only when a new part is due, and before that part exists, so it is neither
    // counted against the budget nor dropped.
    purgeEventFiles();
    const std::string name = utils::Guid::generate().toString();
    std::shared_ptr<PartFileQueue> part;
    try {
        part = openPart(name);
        // The name is listed only once its file has been opened, and write_ is set only after both
        // steps succeed.
        manifest_->push(name);
    } catch (...) {
        // Never leave a part file the manifest does not list.
        if (part) part->close();
        held_.RemoveFile(name);
        throw;
    }
    write_ = std::move(part);
    // read_ is null for a store that had no parts or whose parts were all purged; reader and
    // writer then share this one.
    if (!read_) read_ = write_;
}

void EventStore::pop(uint64_t n) {
    std::lock_guard lock(mutex_);
    // Files were dropped since the last peek, so the events the caller wants to pop may already be
    // gone, and popping now would discard events it has not seen.
    if (ignorePop_) {
        VANTREL_LOG(info, kModule, "ignore pop=" << n << " name=" << settings_.name);
        return;
    }
    if (!read_) return;
    // Never more than the read file holds.
    const uint64_t popped = std::min(n, read_->count());
    read_->pop(popped);
    balance_ -= popped;
    advanceReadFile();
    VANTREL_LOG(info, kModule, "popped=" << popped << " balance=" << balance_.load() << " name=" << settings_.name);
}

void EventStore::advanceReadFile() {
    while (read_ && read_->count() == 0) {
        // With no events left the empty part is kept open and listed, so a later push can go on
        // using it.
        if (balance_.load() == 0) return;
        removePartFile(read_);
        // The read part is the manifest's first entry, so removing its file and popping one name
        // belong together.
        manifest_->pop(1);
        const auto names = manifest_->peek(1);
        if (names.empty()) {
            // Nothing listed any more: the count was off; the store is empty.
            balance_ = 0;
            write_.reset();
            return;
        }
        const Path path = folder_.join(names.front());
        // When the next part is also the one being written, its object is shared, so that pushes
        // and pops go through the same queue.
        read_ = write_ && write_->path() == path ? write_ : openPart(names.front());
    }
}

void EventStore::removePartFile(std::shared_ptr<PartFileQueue>& file) {
    const uint64_t n = file->count();
    const std::string path = file->path().string();
    if (n > 0) {
        VANTREL_LOGF(warn, kModule, "remove file loses num_events=%" PRIu64 " path=%s", n, path.c_str());
    } else {
        VANTREL_LOGF(debug, kModule, "remove file loses num_events=%" PRIu64 " path=%s", n, path.c_str());
    }
    // The name is taken now because file is let go below, before the removal that needs it.
    const std::string name = file->path().filename();
    file->close();
    // Callers pass read_ itself, so the comparison must come before the reset. If the writer used
    // the same part, it is let go too, and the next push starts a new one.
    if (write_ == file) write_.reset();
    file.reset();
    held_.RemoveFile(name);
}

void EventStore::truncatePartFile(PartFileQueue& file) {
    const uint64_t n = file.count();
    VANTREL_LOGF(warn, kModule, "truncate file loses num_events=%" PRIu64 " path=%s", n,
                 file.path().string().c_str());
    file.truncate();
    // The balance is unsigned; taking at most what is there keeps it from wrapping below zero. The
    // emptied part stays listed until advanceReadFile passes over it.
    balance_ -= std::min(n, balance_.load());
}

std::vector<std::string> EventStore::peek(uint64_t n) {
    std::lock_guard lock(mutex_);
    // A new batch is about to be handed out, so the pop that follows refers to events really
    // present and counts again.
    ignorePop_ = false;
    for (int attempt = 0;; ++attempt) {
        if (!read_) return {};
        // An empty read file (replaced after damage) is passed over while events remain.
        advanceReadFile();
        if (!read_) return {};
        try {
            return read_->peek(n);
        } catch (const FQException& e) {
            // Only corruption is retried, and each retry costs the events of the damaged part.
            // With a limit of 4, attempts 0 to 2 truncate and go on, and attempt 3 passes the
            // error to the caller.
            if (e.code().value() != fq_errc::file_corrupt || attempt + 1 >= kPeekAttempts) throw;
            const uint64_t m = read_->count();
            truncatePartFile(*read_);
            VANTREL_LOGF(error, kModule, "peek failed: truncating fq with num_events=%" PRIu64 " batchSize=%" PRIu64,
                         m, n);
        }
    }
}

void EventStore::remove() {
    std::lock_guard lock(mutex_);
    removeEventStore();
}

void EventStore::removeEventStore() {
    if (!holdFolder(false)) return;
    VANTREL_LOG(info, kModule, "Delete eventstore: num_events=" << balance_.load() << " name=" << settings_.name);
    // The queues are let go before their files are deleted.
    write_.reset();
    read_.reset();
    manifest_.reset();
    // A caller may still hold a batch from an earlier peek; its pop must not touch events pushed
    // after the removal.
    if (balance_.load() != 0) ignorePop_ = true;
    balance_ = 0;
    // Its own files, then the folder itself when that left it empty (and it is still the one held).
    removeFiles();
    parent_.RemoveFolder(name_, home::IdentityOf(held_.fd()));
    // With the folder released, a later push goes through holdFolder again and can make it anew.
    held_ = home::HeldFolder();
}

void EventStore::purgeEventFiles() {
    uint32_t micros = 0;
    const int64_t now = utils::nowSeconds(micros);
    // The retention period is in milliseconds and file times are in seconds, so 90500 becomes 90.
    const int64_t ttl = static_cast<int64_t>(settings_.retentionPeriod / 1000);
    uint64_t total = 0;
    for (const std::string& child : held_.List()) {
        uint64_t size = 0;
        if (child != "manifest" && FileFacts(held_, child, size)) total += size;
    }
    const uint64_t before = total;
    uint64_t emptyFiles = 0, expiredFiles = 0, expiredEvents = 0, overflowFiles = 0, overflowEvents = 0;
    // Works from the oldest part and stops at the first that holds events, has not expired and
    // fits the budget. With three such parts of 40 bytes and a folder size of 100, the total of
    // 120 drops the first, and at 80 the loop ends.
    while (manifest_->count() > 0) {
        const std::string name = manifest_->peek(1).front();
        uint64_t size = 0;
        int64_t modified = 0;
        const bool found = FileFacts(held_, name, size, &modified);
        // removePartFile clears read_, so each further round opens the part that is now first.
        // write_ is null throughout, as ensureWriteFile purges only then.
        if (!read_) read_ = openPart(name);
        const uint64_t c = read_->count();
        if (c == 0) {
            ++emptyFiles;
        } else if (now - modified >= ttl) {
            expiredEvents += c;
            ++expiredFiles;
        } else if (total <= settings_.folderSize) {
            break;
        } else {
            overflowEvents += c;
            ++overflowFiles;
        }
        // Capped so that a file that grew since the listing cannot wrap the unsigned total.
        if (found) total -= std::min(size, total);
        removePartFile(read_);
        manifest_->pop(1);
    }
    balance_ -= std::min(expiredEvents + overflowEvents, balance_.load());
    const uint64_t dropped = emptyFiles + expiredFiles + overflowFiles;
    if (dropped > 0) {
        // Even when only empty files were dropped, pops are ignored until the next peek.
        ignorePop_ = true;
        VANTREL_LOG(warn, kModule, "dropped files=" << dropped << " num_events=" << expiredEvents + overflowEvents
                                                    << " ttl=" << settings_.retentionPeriod
                                                    << "ms name=" << settings_.name);
    }
    // The reports wait until the files are gone and the balance is corrected; each carries the
    // folder's size from before the purge.
    report("Empty", emptyFiles, before);
    report("Expire", expiredEvents, before);
    report("Overflow", overflowEvents, before);
}

}  // namespace vantrel

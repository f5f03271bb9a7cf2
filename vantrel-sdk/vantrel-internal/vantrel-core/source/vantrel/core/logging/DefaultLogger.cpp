/*
 * Appends log lines to a file on the calling thread and trims the log folder on a serial queue.
 * write() holds lock_ while it rotates and appends; opening a new file, starting the logger or
 * changing its settings queues a purge. The purge limits are changed and read on that queue,
 * whereas file_ is shared with writers and is touched under lock_ once logging runs. The folder
 * descriptor is opened in the constructor and must outlast both the file's use of it and the purge
 * tasks.
 */
#include "vantrel/core/logging/DefaultLogger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <limits>
#include <map>
#include <utility>

#include "vantrel/core/filesystem/FileSystem.h"
#include "vantrel/core/filesystem/StoragePaths.h"
#include "vantrel/core/types/Log.h"

namespace vantrel {
namespace {

constexpr const char* kTokenNotice = "Found access/device token. Log skipped.";

// Set while this thread is inside write() of any DefaultLogger.
thread_local bool tInWrite = false;

// Clears the flag on leaving write(), also when an exception passes through. Guards never nest,
// because write() returns before making one if the flag is set.
struct WriteGuard {
    WriteGuard() { tInWrite = true; }
    ~WriteGuard() { tInWrite = false; }
};

// The shape of a JSON web token: a base64 JSON header and, further on, a base64 JSON payload.
bool holdsWebToken(const std::string& line) {
    // The second search starts at the header, so a payload mark before it does not count:
    // "eyJa.eyJb" matches, ".eyJb" alone does not.
    const size_t first = line.find("eyJ");
    return first != std::string::npos && line.find(".eyJ", first) != std::string::npos;
}

// The line with its text replaced by the notice; header and place are kept.
std::string redacted(const std::string& line, const char* module) {
    // Relies on the layout built by FormattedLogger::emit: for module json the text starts after
    // ": json: ". Without that marker the text cannot be located, so the notice replaces the whole
    // line.
    const std::string marker = std::string(": ") + (module ? module : "") + ": ";
    const size_t at = line.find(marker);
    if (at == std::string::npos) return kTokenNotice;
    const size_t textStart = at + marker.size();
    std::string out = line.substr(0, textStart) + kTokenNotice;
    const size_t place = line.rfind(" (");
    // The place is kept only if it lies after the start of the text and holds no token itself. So
    // "...: json: eyJa.eyJb (f.a.cpp.7)" keeps its header and " (f.a.cpp.7)" around the notice.
    if (place != std::string::npos && place >= textStart && !holdsWebToken(line.substr(place))) out += line.substr(place);
    return out;
}

bool plainFileNamePart(const std::string& prefix) {
    // The prefix becomes part of a file name; a slash would lead into another folder, and a NUL
    // would cut the name short in system calls.
    return !prefix.empty() && prefix != "." && prefix != ".." && prefix.find('/') == std::string::npos &&
           prefix.find('\0') == std::string::npos;
}

time_t systemSeconds() {
    return ::time(nullptr);
}

}  // namespace

std::unique_ptr<DefaultLogger> DefaultLogger::create(LogLevel level, PurgeCallback purgeCallback) {
    return std::make_unique<DefaultLogger>(level, std::move(purgeCallback), StoragePaths::logRoot(true),
                                           &systemSeconds);
}

// Members are initialised in the order the header declares them. file_ is built from folder_,
// prefix_, the rotation size and clock_, so it has to stay declared after them.
DefaultLogger::DefaultLogger(LogLevel level, PurgeCallback purgeCallback, Path folder, Clock clock)
    : FormattedLogger(level),
      purgeCallback_(std::move(purgeCallback)),
      folder_(std::move(folder)),
      clock_(std::move(clock)),
      file_(folder_, prefix_, logFileRotationSize_, clock_) {
    if (folder_.empty()) return;
    folderFd_ = fs::openDirectory(folder_, true);
    file_.setFolderDescriptor(folderFd_);
}

DefaultLogger::~DefaultLogger() {
    // The queue stops first because its tasks use the descriptor and members that are destroyed
    // before engine_, which is declared first. file_ then gives up the descriptor before it is
    // closed, since its number may be reused.
    engine_.stop();
    file_.setFolderDescriptor(-1);
    if (folderFd_ >= 0) ::close(folderFd_);
}

void DefaultLogger::write(LogLevel, const char* module, const std::string& line) {
    // A log call made from within this function on the same thread would lock lock_ a second time,
    // which std::mutex does not allow, so that line is dropped.
    if (tInWrite) return;
    WriteGuard guard;
    bool opened = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        opened = file_.rotateIfNeeded();
        file_.append(holdsWebToken(line) ? redacted(line, module) : line);
    }
    // Queued after lock_ is released, so scheduling does not hold up other writers.
    if (opened) queuePurgeTask();
}

void DefaultLogger::setLogFileParams(const FileParams& params) {
    // params is captured by value because the task can run after the caller's object is gone. The
    // warning is given before lock_ is taken, as it would need the same lock if it were routed to
    // this logger.
    engine_.schedule([this, params] {
        std::string prefix = params.prefix;
        if (!plainFileNamePart(prefix)) {
            VANTREL_LOG(warn, "log", "log file prefix is not a plain file name; using " << kDefaultPrefix);
            prefix = kDefaultPrefix;
        }
        prefix_ = prefix;
        logFileRotationSize_ = params.logFileRotationSize;
        logFolderSize_ = params.logFolderSize;
        logFileRetentionPeriod_ = params.logFileRetentionPeriod;
        std::lock_guard<std::mutex> hold(lock_);
        file_.setMaxSize(params.logFileRotationSize);
        file_.setPrefix(std::move(prefix));
    });
    // The queue is serial, so this purge runs after the task above and sees the new limits.
    queuePurgeTask();
}

void DefaultLogger::start() {
    // Must be cleared before queuePurgeTask(), which does nothing while it is set.
    stopped_ = false;
    engine_.start();
    queuePurgeTask();
}

void DefaultLogger::stop() {
    // Set before the queue is stopped, so that a purge in progress leaves its loops at the next
    // file.
    stopped_ = true;
    engine_.stop();
}

void DefaultLogger::waitForQueuedTasks() {
    // A dropped task destroys the promise, which also ends the wait.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    engine_.schedule([done = std::move(done)] { done->set_value(); });
    // wait() is used rather than get(), which would throw for a promise destroyed unfulfilled.
    ran.wait();
}

void DefaultLogger::queuePurgeTask() {
    if (stopped_) return;
    engine_.schedule([this] { purgeLogs(); });
}

void DefaultLogger::purgeLogs() {
    struct Entry {
        uint64_t size;
        bool expired;
    };
    const int64_t now = clock_();
    // The period is in milliseconds while file times are in seconds: the default 7776000000
    // becomes 7776000 seconds, or 90 days.
    const uint64_t retentionSeconds = logFileRetentionPeriod_ / 1000;
    const int64_t retention = retentionSeconds > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                                  ? std::numeric_limits<int64_t>::max()
                                  : static_cast<int64_t>(retentionSeconds);
    // Without a log folder there is nothing to purge (and no relative path is listed).
    if (folder_.empty() || folderFd_ < 0) return;
    // Oldest first; equal times by name. Only the folder's own regular files take part, found and
    // removed through its descriptor.
    std::map<std::pair<int64_t, std::string>, Entry> entries;
    uint64_t total = 0;
    // Opens the folder anew because closedir() closes the descriptor it was given, and folderFd_
    // must stay open. The new one also has its own reading position.
    const int listFd = ::openat(folderFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* folder = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!folder && listFd >= 0) ::close(listFd);
    while (folder && !stopped_) {
        const struct dirent* child = ::readdir(folder);
        if (!child) break;
        const std::string name = child->d_name;
        if (name.empty() || name[0] == '.') continue;
        struct stat info {};
        if (::fstatat(folderFd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
        const time_t modified = info.st_mtime;
        const uint64_t size = static_cast<uint64_t>(info.st_size);
        const int64_t age = now - static_cast<int64_t>(modified);
        // Older files get smaller keys: at time 1000, files changed at 100 and 900 sort as -900
        // and -100. A file exactly as old as the retention period is not yet expired.
        entries.emplace(std::make_pair(static_cast<int64_t>(modified) - now, name), Entry{size, age > retention});
        total += size;
    }
    if (folder) ::closedir(folder);
    const uint64_t totalBefore = total;
    uint64_t expired = 0;
    uint64_t overflow = 0;
    for (const auto& [key, entry] : entries) {
        if (stopped_) break;
        // Expired files sort first, so the break cannot pass one over. With a limit of 100 and
        // sizes 60 (expired), 50, 70 and 20, the total goes from 200 to 140, then the 50 overflows
        // and leaves 90, and the rest stay.
        if (entry.expired) {
            ::unlinkat(folderFd_, key.second.c_str(), 0);
            ++expired;
        } else if (total <= logFolderSize_) {
            break;
        } else {
            ::unlinkat(folderFd_, key.second.c_str(), 0);
            ++overflow;
        }
        total -= entry.size;
    }
    if (expired > 0) purgeCallback_("Expire", expired, totalBefore);
    if (overflow > 0) purgeCallback_("Overflow", overflow, totalBefore);
}

}  // namespace vantrel

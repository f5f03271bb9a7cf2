#include "signin/platform/LogTargetDefault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "platform/folders/Profile.h"
#include "platform/homefiles/HeldFolder.h"
#include "platform/homefiles/HomeFiles.h"
#include "signin/platform/FileUtils.h"
#include "signin/platform/FolderChain.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/WriteAll.h"
#include "signin/platform/ZolTimeUtils.h"

namespace orvex::zol::internal {
namespace {

constexpr mode_t kLogFileMode = 0600;
constexpr char kDefaultLogName[] = "ZOLClient_default.log";

// The clock the tests set for new targets; set while other threads make targets.
std::mutex& DefaultClockMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
LogClock& DefaultClock() {
    static auto* clock = new LogClock;
    return *clock;
}

struct timeval RealNow() {
    struct timeval now {};
    ZolTimeUtils::GetTimeOfDay(now);
    return now;
}

LogClock StartClock() {
    std::lock_guard<std::mutex> lock(DefaultClockMutex());
    return DefaultClock() ? DefaultClock() : LogClock(RealNow);
}

namespace home = lumaris::platform::homefiles;

std::mutex gHookMutex;
std::function<void(const char*)> gBeforeOpen;

// The test hook before a log file is opened in its held folder ("open", "rotation").
void RunBeforeOpen(const char* moment) {
    std::function<void(const char*)> hook;
    {
        std::lock_guard<std::mutex> lock(gHookMutex);
        hook = gBeforeOpen;
    }
    if (hook) hook(moment);
}

// Both installer instances (the console user's and root's) write these files: in the console user's
// home a file is made (and one there opened) as that user; one that is there is taken only as the one
// rule for files in a home says. Whom it acts as is the person the walk to the folder acted as,
// however its path is spelt and wherever the folder is moved after.
home::FileAccess LogFileAccess(int flags, const home::HeldFolder& folder) {
    home::FileAccess access;
    access.flags = flags;
    access.create = true;
    access.mode = kLogFileMode;
    access.rule.person = folder.person();
    return access;
}

// The folder a log file lies in, held with whom the walk to it acted as: the library's own log folder
// is walked from the home without following a link, as the console user; any other folder is reached
// by its path as every folder is (HoldFolderByPath: in the console user's home, as that user).
home::HeldFolder OpenLogFolder(const std::string& folder) {
    std::string homePath;
    if (OSUtils::GetConsoleUserHomeFolder(homePath) && folder == homePath + "/Library/Logs/ZOL") {
        std::optional<home::Owner> person;
        const int fd = OSUtils::OpenZolLogsFolder(nullptr, nullptr, &person);
        return fd < 0 ? home::HeldFolder() : home::HeldFolder::Adopt(fd, person, folder);
    }
    std::string why;
    home::HeldFolder held = HoldFolderByPath(folder, &why);
    const int error = errno;
    if (!held.ok() && error != ENOENT) {
        // Said once per folder, whatever is found there later.
        static std::mutex saidMutex;
        static std::set<std::string> said;
        std::lock_guard<std::mutex> lock(saidMutex);
        if (said.insert(folder).second) std::fprintf(stderr, "The log folder is not used: %s\n", why.c_str());
        errno = error;
    }
    return held;
}

// Splits a file path into its folder and its name.
void SplitPath(const std::string& path, std::string& folder, std::string& name) {
    const size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace testhooks {
void SetBeforeLogFileOpen(std::function<void(const char* moment)> hook) {
    std::lock_guard<std::mutex> lock(gHookMutex);
    gBeforeOpen = std::move(hook);
}

void SetLogClock(LogClock clock) {
    LogClock previous;  // dropped after the lock
    std::lock_guard<std::mutex> lock(DefaultClockMutex());
    previous = std::exchange(DefaultClock(), std::move(clock));
}
}  // namespace testhooks

int FormatLogMessageV(char* buffer, size_t size, const char* format, va_list* args) {
    if (!args || size < 2) return 0;
    return std::vsnprintf(buffer, size - 1, format, *args);
}

LogTargetDefault::LogTargetDefault(const char* name) : clock_(StartClock()) {
    SetTargetName(name);
}

LogTargetDefault::~LogTargetDefault() {
    CloseFile();
}

bool LogTargetDefault::OpenLogFile(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    std::string folder;
    std::string name;
    SplitPath(path_, folder, name);
    // Held for the rotation too: its copy is made in this very folder, as the same person.
    folder_ = OpenLogFolder(folder);
    if (!folder_.ok()) return false;
    RunBeforeOpen("open");
    // Anything at the log's name that is not taken is left as it is and said.
    fd = home::OpenLogFileAt(folder_.fd(), name, LogFileAccess(O_RDWR | O_APPEND, folder_), path_);
    return fd >= 0;
}

bool LogTargetDefault::BuildLogFilePath() {
    std::string folder;
    if (OSUtils::GetZolLogsFolderPath(folder) != 0) return false;
    path_ = folder + "/" + fileName_;
    return true;
}

bool LogTargetDefault::Open() {
    if (!enabled_) return false;
    if (path_.empty() && !BuildLogFilePath()) return false;
    if (!OpenLogFile(fd_)) return false;
    lastRotationTime_ = lastWriteTime_ = clock_().tv_sec;
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        RotateLogFile();
    }
    opened_ = true;
    return true;
}

bool LogTargetDefault::Close() {
    std::lock_guard<std::mutex> lock(writeMutex_);
    CloseFile();
    opened_ = false;
    return true;
}

bool LogTargetDefault::ReadFileSize(uint64_t& size) const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool LogTargetDefault::CopyToRotatedFile(const std::string& name, uint64_t size) {
    if (!folder_.ok()) return false;
    RunBeforeOpen("rotation");
    // A new file only, never one that is there, in the folder the log was opened in.
    const int out = home::OpenFileAt(folder_.fd(), name, LogFileAccess(O_WRONLY | O_EXCL, folder_));
    if (out < 0) return false;
    const home::FileIdentity made = home::IdentityOf(out);
    bool ok = true;
    char buffer[64 * 1024];
    // At most kRotatedCopyLimit bytes, the last ones, whatever the file does meanwhile.
    off_t offset = static_cast<off_t>(size > kRotatedCopyLimit ? size - kRotatedCopyLimit : 0);
    uint64_t left = kRotatedCopyLimit;
    while (left > 0) {
        ssize_t n = ::pread(fd_, buffer, static_cast<size_t>(std::min<uint64_t>(sizeof buffer, left)), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (!WriteAll(out, buffer, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
        offset += n;
        left -= static_cast<uint64_t>(n);
    }
    if (::close(out) != 0) ok = false;
    if (!ok) folder_.RemoveFile(name, &made);
    return ok;
}

bool LogTargetDefault::RotateLogFile() {
    uint64_t size = 0;
    if (!ReadFileSize(size)) return false;
    if (size == 0) return true;
    if (path_.find(kDefaultLogName) != std::string::npos && size < kDefaultFileRotationSize) return false;
    std::string folder;
    std::string rotated;
    SplitPath(path_, folder, rotated);
    FileUtils::AddTimestampToFileName(rotated);
    // The copy is read and the file emptied through the open descriptor, never by its name. A file
    // longer than a copy keeps is emptied even when the copy failed, so no later rotation copies it again.
    const bool copied = CopyToRotatedFile(rotated, size);
    if ((copied || size > kRotatedCopyLimit) && ::ftruncate(fd_, 0) != 0) return false;
    return fd_ >= 0;
}

void LogTargetDefault::WriteLine(std::string line) {
    if (fd_ < 0) return;
    line += '\n';
    WriteAll(fd_, line.data(), line.size());
}

bool LogTargetDefault::WriteFormattedMessage(int32_t level, const char* sessionId, const char* targetName,
                                             const char* libraryName, const char* componentName,
                                             const char* tag, const char* secondTag, const char* format,
                                             va_list* args, int64_t timeMillis) {
    if (GetLogLevel() > level) return true;
    std::lock_guard<std::mutex> lock(writeMutex_);
    int64_t elapsed = lastWriteTime_ - lastRotationTime_;
    uint64_t size = 0;
    bool sized = ReadFileSize(size);
    if (elapsed >= rotationInterval_ && sized && size >= kRotationSizeThreshold && RotateLogFile()) {
        lastRotationTime_ = lastWriteTime_;
    }
    std::string message;
    if (!format) {
    } else if (!args) {
        message = format;
    } else {
        char buffer[kMessageBuffer];
        if (FormatLogMessageV(buffer, sizeof buffer, format, args) > 0) message = buffer;
    }
    WriteLine(ComposeMessageRecord(timeMillis, level, sessionId, targetName, libraryName, componentName, tag,
                                   secondTag, message));
    return sized;
}

bool LogTargetDefault::WriteMessage(const char* sessionId, const char* codecId, const char* deviceId,
                                    const char* osUserId, const char* value) {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (lastWriteTime_ - lastRotationTime_ >= rotationInterval_ && RotateLogFile()) {
        lastRotationTime_ = lastWriteTime_;
    }
    WriteLine(ComposeIdentityRecord(sessionId, codecId, deviceId, osUserId, value));
    return true;
}

}  // namespace orvex::zol::internal

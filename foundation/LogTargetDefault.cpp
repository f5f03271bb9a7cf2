#include "foundation/LogTargetDefault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/FileUtils.h"
#include "foundation/LogFolder.h"
#include "foundation/SystemInfo.h"
#include "foundation/WriteAll.h"
#include "platform/homefiles/HomeFiles.h"
#include "platform/homefiles/ShownPath.h"

namespace oobe {
namespace {

constexpr int kLockProjectId = 11;
constexpr int64_t kMaintenanceInterval = 900;  // seconds of logging between size checks
constexpr size_t kMaxMessage = 4094;           // at most 4094 characters of a message are kept

}  // namespace

LogTargetDefault::LogTargetDefault(const char* name) {
    SetName(name);
    OOBEUtils::OSVersion version;
    if (OOBEUtils::GetCurrentOSVersion(version)) {
        // Systems before 10.6 give no system-wide thread ids.
        threadIdsAvailable_ = !(version.major < 11 && version.minor < 6);
    }
    InitSensitiveKeys();
    BuildHeaderInfo();
    headerPending_ = false;
}

LogTargetDefault::~LogTargetDefault() {
    if (fileLock_) {
        fileLock_->Close();
        fileLock_.reset();
    }
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

bool LogTargetDefault::OpenLogFile(int& fd) {
    if (folderFd_ < 0) return false;
    const char* name = fileName_.c_str();
    // As the walk that reached the folder acted (in the console user's home that user: a log root
    // left there earlier, which that user cannot write, is left as it is and refused).
    const lumaris::platform::homefiles::ActAs as(folderPerson_);
    if (!as.ok()) return false;
    // A link at the name is removed (it is an entry of the log's own folder) and a file made instead.
    struct stat st {};
    if (fstatat(folderFd_, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
        unlinkat(folderFd_, name, 0) != 0) {
        return false;
    }
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
    // Both installer instances (the console user's and root's) append to this file: a file made
    // here belongs to the console user and nobody else may write it. A file that was already there
    // is only used when it is a regular file with one link, of root or the console user, that the
    // user acted as may write; anything else is left and said.
    int opened = logfolder::OpenLogFileAt(folderFd_, name, O_APPEND, 0644, path_);
    if (opened < 0) return false;
    fd = opened;
    return true;
}

bool LogTargetDefault::Initialize() {
    std::lock_guard<std::mutex> guard(writeMutex_);
    if (!enabled_) return false;
    if (path_.empty() || folderFd_ < 0) {
        std::string folder;
        std::optional<lumaris::platform::homefiles::Owner> person;
        const int logs = logfolder::OpenUserLogs(&folder, &person);
        if (logs < 0) return false;
        if (folderFd_ >= 0) close(folderFd_);
        folderFd_ = logs;
        folderPerson_ = person;
        path_ = folder + "/" + fileName_;
    }
    if (!OpenLogFile(fd_)) return false;
    if (!fileLock_) {
        fileLock_ = std::make_unique<LogFileLock>();
        // A lock that cannot be opened leaves lines serialised by this process only.
        fileLock_->Open(fd_, kLockProjectId);
    }
    lastMaintenance_ = lastLineTime_ = static_cast<int64_t>(std::time(nullptr));
    if (fileLock_->Lock()) {
        Maintain();
        fileLock_->Unlock();
    }
    initialized_ = true;
    return true;
}

bool LogTargetDefault::Close() {
    std::lock_guard<std::mutex> guard(writeMutex_);
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    if (fileLock_) {
        fileLock_->Close();
        fileLock_.reset();
    }
    initialized_ = false;
    return true;
}

bool LogTargetDefault::Log(int32_t level, const char* processKind, const char* mode, const char* module,
                           const char* className, const char* function, const char* tag, const char* format,
                           va_list* args, int64_t time, bool lockFlag) {
    if (threshold_.load() > level) return true;

    std::unique_lock<std::mutex> guard(writeMutex_, std::defer_lock);
    bool sharedLock = false;
    if (lockFlag) {
        guard.lock();
        sharedLock = fileLock_ && fileLock_->Lock();
        // Rotation needs every writer of the file excluded, so it only runs under the shared lock.
        if (sharedLock && (lastLineTime_ - lastMaintenance_ >= kMaintenanceInterval || PastItsBound()) &&
            Maintain()) {
            lastMaintenance_ = lastLineTime_;
        }
    }

    if (headerPending_) WriteHeader(kLogInfo, processKind, mode, module, className, nullptr, false);

    // The format is the program's own text, kept as written (a banner's empty lines too); a name or
    // a server's text it brings in may hold a newline or a bidirectional control, and is shown so that
    // it cannot split or turn the line.
    std::string message;
    if (format == nullptr) {
        // nothing to print
    } else if (args != nullptr) {
        message = lumaris::platform::homefiles::FormatShown(format, *args);
    } else {
        message =
            lumaris::platform::homefiles::OneLine(std::string_view(format, strnlen(format, kMaxMessage)));
    }
    if (message.size() > kMaxMessage) message.resize(kMaxMessage);

    std::string line;
    FormatLine(time, level, processKind, mode, module, className, function, tag, message, line);
    WriteLine(line);

    if (sharedLock) fileLock_->Unlock();
    return true;
}

void LogTargetDefault::WriteHeader(int32_t level, const char* processKind, const char* mode,
                                   const char* module, const char* className, const LogHeaderInfo* header,
                                   bool lockFlag) {
    headerPending_ = false;
    const LogHeaderInfo* record = &header_;
    if (header != nullptr && header->merge) {
        if (!header->topLine.empty()) header_.topLine = header->topLine;
        if (!header->bottomLine.empty()) header_.bottomLine = header->bottomLine;
        for (const auto& [label, value] : header->entries)
            header_.entries[label] = value;
    } else if (header != nullptr) {
        record = header;
    }
    auto writeText = [&](const std::string& text) {
        Log(level, processKind, mode, module, className, "", "", text.c_str(), nullptr, 0, lockFlag);
    };
    if (!record->topLine.empty()) writeText(record->topLine);
    for (const auto& [label, value] : record->entries)
        writeText(label + value);
    if (!record->bottomLine.empty()) writeText(record->bottomLine);
}

void LogTargetDefault::WriteLine(const std::string& text) {
    // A log past its bound that could not be rotated (its lock not taken) gets nothing more.
    if (fd_ < 0 || PastItsBound()) return;
    // One write per line: appends of other writers land before or after it, never inside.
    std::string out = text;
    out += '\n';
    (void)WriteAll(fd_, out.data(), out.size());
}

}  // namespace oobe

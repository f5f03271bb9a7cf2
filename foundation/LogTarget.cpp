#include "foundation/LogTarget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/FileUtils.h"

namespace oobe {
namespace {

// A folder of the log path made for the console user: readable by all, writable by its owner only.
bool MakeUserFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0) {
        struct stat st {};
        if (errno != EEXIST || lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

void FixUserFolder(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        (void)fchmod(fd, 0755);
        close(fd);
    }
    OOBEUtils::GiveToConsoleUser(path);
}

bool IsRegularFileAt(const std::string& folder, const std::string& name) {
    bool isFolder = false;
    return OOBEUtils::PathExists(folder + "/" + name, isFolder) && !isFolder;
}

}  // namespace

LogTargetBase::LogTargetBase() {
    SetLogLevel(kLogInfo);
}

LogTargetBase::~LogTargetBase() {
    std::lock_guard<std::mutex> lock(useMutex_);
    useCount_ = 0;
}

void LogTargetBase::SetName(const char* name) {
    if (name) name_ = name;
}

bool LogTargetBase::Open(const char* fileName, const char* folder) {
    std::string path;
    if (folder == nullptr || *folder == '\0') {
        std::string logs;
        if (!OOBEUtils::GetWellKnownFolder(kUserLogsFolder, logs)) {
            enabled_ = false;
            return false;
        }
        const std::string lumaris = logs + "/Lumaris";
        path = lumaris + "/OQW";
        // Never create or hand over anything below a linked folder.
        if (OOBEUtils::CheckPathLinks(path, true, false) != OOBEUtils::kLinkCheckOk) {
            enabled_ = false;
            return false;
        }
        bool isFolder = false;
        if (!(OOBEUtils::PathExists(path, isFolder) && isFolder)) {
            if (!MakeUserFolder(lumaris) || !MakeUserFolder(path)) {
                enabled_ = false;
                return false;
            }
            uid_t uid;
            gid_t gid;
            if (OOBEUtils::GetConsoleUserIds(uid, gid)) {
                FixUserFolder(lumaris);
                FixUserFolder(path);
            }
        }
    } else {
        path = folder;
    }

    std::string name = fileName_;
    if (fileName != nullptr && *fileName != '\0') {
        std::string last = fileName;
        OOBEUtils::GetLastPathComponent(fileName, last);
        if (last != fileName) {
            enabled_ = false;
            return false;
        }
        name = fileName;
    }
    if (!OOBEUtils::AppendPathComponent(path, name)) {
        enabled_ = false;
        return false;
    }
    path_ = path;
    OOBEUtils::GetLastPathComponent(path_, fileName_);

    if (initialized_) {
        enabled_ = OpenLogFile(fd_);
    } else {
        int probe = -1;
        enabled_ = OpenLogFile(probe);
        if (probe >= 0) close(probe);
    }
    return enabled_;
}

void LogTargetBase::SetLogLevel(int32_t level) {
    threshold_ = level;
    std::string folder;
    if (!OOBEUtils::GetWellKnownFolder(kUserLogsFolder, folder)) return;
    if (IsRegularFileAt(folder, OOBEUtils::ReplaceExtension(fileName_, ".trace"))) {
        threshold_ = kLogTrace;
        return;
    }
    if (IsRegularFileAt(folder, OOBEUtils::ReplaceExtension(fileName_, ".debug"))) {
        if (level > kLogDebug) threshold_ = kLogDebug;
        return;
    }
    if (IsRegularFileAt(folder, "kzu.trace")) {
        threshold_ = kLogTrace;
        return;
    }
    if (IsRegularFileAt(folder, "kzu.debug") && level > kLogDebug) threshold_ = kLogDebug;
}

void LogTargetBase::AddRef() {
    std::lock_guard<std::mutex> lock(useMutex_);
    ++useCount_;
}

int32_t LogTargetBase::Release() {
    std::lock_guard<std::mutex> lock(useMutex_);
    return --useCount_;
}

int32_t LogTargetBase::GetUseCount() const {
    std::lock_guard<std::mutex> lock(useMutex_);
    return useCount_;
}

}  // namespace oobe

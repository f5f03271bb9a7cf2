/*
 * Keeps what log targets have in common: the folder and file a log goes to, the threshold for its
 * lines and a use count. Open and OpenAt differ in how they get the folder's descriptor; both hand
 * it to OpenIn, which settles the file name and has the derived class open the file. enabled_ then
 * tells whether that worked, and Initialize of the file target refuses to run without it.
 */
#include "foundation/LogTarget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/FileUtils.h"
#include "foundation/LogFolder.h"
#include "platform/homefiles/HeldFolder.h"

namespace oobe {
LogTargetBase::LogTargetBase() {
    // fileName_ is still the default here, so markers named after another file count only once
    // SetLogLevel is called again after Open.
    SetLogLevel(kLogInfo);
}

LogTargetBase::~LogTargetBase() {
    // fd_ is left to the derived class, whose destructor has already run.
    if (folderFd_ >= 0) close(folderFd_);
    std::lock_guard<std::mutex> lock(useMutex_);
    useCount_ = 0;
}

void LogTargetBase::SetName(const char* name) {
    if (name) name_ = name;
}

bool LogTargetBase::Open(const char* fileName, const char* folder) {
    std::string path;
    int folderFd = -1;
    std::optional<lumaris::platform::homefiles::Owner> person;
    if (folder == nullptr || *folder == '\0') {
        // Made for the console user when missing; never created or entered below a link.
        folderFd = logfolder::OpenSuiteLogFolder(true, &path, &person);
    } else {
        path = folder;
        const auto held = lumaris::platform::homefiles::HeldFolder::Open(path, {});
        // The target needs a descriptor of its own, because held ends with this block.
        folderFd = held.ok() ? fcntl(held.fd(), F_DUPFD_CLOEXEC, 0) : -1;
        person = held.person();
    }
    if (folderFd < 0) {
        enabled_ = false;
        return false;
    }
    return OpenIn(fileName, folderFd, path, person);
}

bool LogTargetBase::OpenAt(const char* fileName, int folderFd, const std::string& folderPath,
                           std::optional<lumaris::platform::homefiles::Owner> person) {
    struct stat st {};
    if (folderFd < 0 || fstat(folderFd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        // The descriptor was handed over with the call, so it is closed on refusal too.
        if (folderFd >= 0) close(folderFd);
        enabled_ = false;
        return false;
    }
    return OpenIn(fileName, folderFd, folderPath, person);
}

bool LogTargetBase::OpenIn(const char* fileName, int folderFd, const std::string& folderPath,
                           std::optional<lumaris::platform::homefiles::Owner> person) {
    if (folderFd_ >= 0) close(folderFd_);
    folderFd_ = folderFd;
    folderPerson_ = person;
    std::string path = folderPath;
    std::string name = fileName_;
    if (fileName != nullptr && *fileName != '\0') {
        std::string last = fileName;
        OOBEUtils::GetLastPathComponent(fileName, last);
        // A name with a folder part differs from its last component: "a/b.log" against "b.log".
        // Such a name could lead out of the folder.
        if (last != fileName || last == "." || last == "..") {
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
    fileName_ = name;

    if (initialized_) {
        enabled_ = OpenLogFile(fd_);
    } else {
        // Before Initialize the file is only created and tried; the descriptor is closed again and
        // fd_ stays unset.
        int probe = -1;
        enabled_ = OpenLogFile(probe);
        if (probe >= 0) close(probe);
    }
    return enabled_;
}

void LogTargetBase::SetLogLevel(int32_t level) {
    // Set first, so that the requested level stands when the folder or a marker is missing.
    threshold_ = level;
    // The markers are looked up through the folder's descriptor; a link never counts.
    const int logs = logfolder::OpenUserLogs(nullptr);
    if (logs < 0) return;
    auto present = [&](const std::string& name) { return logfolder::IsRegularFileAt(logs, name.c_str()); };
    if (present(OOBEUtils::ReplaceExtension(fileName_, ".trace"))) {
        threshold_ = kLogTrace;
    } else if (present(OOBEUtils::ReplaceExtension(fileName_, ".debug"))) {
        // A debug marker never raises the threshold: kLogInfo becomes kLogDebug, kLogTrace stays.
        // Being tested earlier, the file's own marker also wins over kzu.trace.
        if (level > kLogDebug) threshold_ = kLogDebug;
    } else if (present("kzu.trace")) {
        threshold_ = kLogTrace;
    } else if (present("kzu.debug") && level > kLogDebug) {
        threshold_ = kLogDebug;
    }
    close(logs);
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

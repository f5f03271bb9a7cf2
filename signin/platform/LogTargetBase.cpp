#include "signin/platform/LogTargetBase.h"

#include <fcntl.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "platform/json/ReadJson.h"
#include "signin/platform/LogControl.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/RegularFile.h"
#include "signin/platform/ZolFileUtils.h"

namespace orvex::zol::internal {
namespace {

constexpr char kDefaultFileName[] = "ZOLClientDefault.log";
constexpr char kOverwriteControlFile[] = "OverwriteZolLogControl.config";

// True when the folder holds a marker of that name: an entry that is not a folder (a link is not
// followed).
bool HasEntry(int folder, const std::string& name) {
    struct stat st {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode);
}

// The application's log-control document, when the file holds one.
bool ReadControlDocument(int folder, const std::string& name, Json::Value& doc) {
    // Through the folder, only a file of the user, not beyond the cap; anything else reads as empty.
    std::string text = ReadUsersFileAt(folder, name, kLogControlMaxBytes).value_or("");
    return lumaris::platform::ReadJson(text, doc);
}

}  // namespace

LogTargetBase::LogTargetBase() {
    InitDefaults();
}

LogTargetBase::~LogTargetBase() {
    userCount_ = 0;
    CloseFile();
}

void LogTargetBase::InitDefaults() {
    separator_ = " ";
    fileName_ = kDefaultFileName;
    path_.clear();
    enabled_ = true;
    ApplyLogControl(30, "");
    opened_ = false;
    userCount_ = 0;
}

void LogTargetBase::CloseFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void LogTargetBase::SetTargetName(const char* name) {
    if (name) name_ = name;
}

void LogTargetBase::AddUser() {
    std::lock_guard<std::mutex> lock(userCountMutex_);
    ++userCount_;
}

void LogTargetBase::RemoveUser() {
    std::lock_guard<std::mutex> lock(userCountMutex_);
    --userCount_;
}

void LogTargetBase::ApplyLogControl(int32_t level, const char* applicationName) {
    level_ = level;
    bool owned = false;
    const int folder = OSUtils::OpenZolLogsFolder(nullptr, &owned);
    if (folder < 0) return;
    if (owned) ApplyLogControlAt(folder, level, applicationName ? applicationName : "");
    ::close(folder);
}

void LogTargetBase::ApplyLogControlAt(int folder, int32_t level, const std::string& application) {
    if (!HasEntry(folder, kOverwriteControlFile) && !application.empty()) {
        Json::Value doc;
        if (ReadControlDocument(folder, "ZOLClient_" + application + ".zollogcontrolconfig", doc)) {
            LogControl control;
            control.Deserialize(doc);
            level_ = control.GetLogLevel();
            return;
        }
    }

    std::string trace = fileName_;
    std::string debug = fileName_;
    if (!ZolFileUtils::ReplacePathExtension(trace, "trace")) return;
    if (HasEntry(folder, trace)) {
        level_ = 10;
        return;
    }
    if (!ZolFileUtils::ReplacePathExtension(debug, "debug")) return;
    if (HasEntry(folder, debug)) {
        if (level > 20) level_ = 20;
        return;
    }
    if (HasEntry(folder, "kzu.trace")) {
        level_ = 10;
        return;
    }
    if (HasEntry(folder, "kzu.debug") && level > 20) level_ = 20;
}

bool LogTargetBase::Open(const char* fileName, const char* directory) {
    bool givenName = fileName && *fileName;
    std::string name = givenName ? fileName : fileName_;
    if (!directory || !*directory) {
        std::string folder;
        OSUtils::GetZolLogsFolderPath(folder);  // the path comes back even when the owner cannot be set
        // The folder is made there, link-safely; a folder that cannot be made or is refused leaves
        // the target off.
        if (folder.empty()) {
            enabled_ = false;
            return false;
        }
        path_ = folder;
    } else {
        path_ = directory;
    }
    if (givenName && !ZolFileUtils::IsBareFileName(name)) {
        enabled_ = false;
        return false;
    }
    if (!ZolFileUtils::AppendPathComponent(path_, name)) {
        enabled_ = false;
        return false;
    }
    CloseFile();
    ZolFileUtils::GetBaseName(path_, fileName_);
    if (opened_) {
        enabled_ = OpenLogFile(fd_);
    } else {
        int probe = -1;
        enabled_ = OpenLogFile(probe);
        if (probe >= 0) ::close(probe);
    }
    return enabled_;
}

}  // namespace orvex::zol::internal

#include "signin/platform/LogTargetBase.h"

#include <json/value.h>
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

std::string InFolder(const std::string& folder, const std::string& name) {
    std::string path = folder;
    ZolFileUtils::AppendPathComponent(path, name);
    return path;
}

// The application's log-control document, when the file holds one.
bool ReadControlDocument(const std::string& path, Json::Value& doc) {
    // Not read through a link and not beyond 64 KiB; anything else reads as empty.
    std::string text = ReadRegularFile(path, {.followLinks = false, .maxBytes = 64 * 1024}).value_or("");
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
    std::string folder;
    if (OSUtils::GetZolLogsFolderPath(folder) != 0) return;

    std::string application = applicationName ? applicationName : "";
    if (!ZolFileUtils::IsFileExists(InFolder(folder, kOverwriteControlFile)) && !application.empty()) {
        Json::Value doc;
        if (ReadControlDocument(InFolder(folder, "ZOLClient_" + application + ".zollogcontrolconfig"), doc)) {
            LogControl control;
            control.Deserialize(doc);
            level_ = control.GetLogLevel();
            return;
        }
    }

    std::string trace = fileName_;
    std::string debug = fileName_;
    if (!ZolFileUtils::ReplacePathExtension(trace, "trace")) return;
    if (ZolFileUtils::IsFileExists(InFolder(folder, trace))) {
        level_ = 10;
        return;
    }
    if (!ZolFileUtils::ReplacePathExtension(debug, "debug")) return;
    if (ZolFileUtils::IsFileExists(InFolder(folder, debug))) {
        if (level > 20) level_ = 20;
        return;
    }
    if (ZolFileUtils::IsFileExists(InFolder(folder, "kzu.trace"))) {
        level_ = 10;
        return;
    }
    if (ZolFileUtils::IsFileExists(InFolder(folder, "kzu.debug")) && level > 20) level_ = 20;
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

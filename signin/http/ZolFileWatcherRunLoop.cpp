// Starting and stopping the watch of ZolFileWatcher on the folder of the watched file.
#include <sys/stat.h>

#include <mutex>

#include "platform/fsevents/FolderWatch.h"
#include "signin/base/ZolFileWatcher.h"
#include "signin/http/FileWatchObserver.h"
#include "signin/http/NotificationFileTrust.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/NotificationFiles.h"
#include "signin/platform/ZolFileUtils.h"

namespace orvex::zol::internal {
namespace fswatch {
namespace {
std::mutex gObserverMutex;
std::function<void(const std::string&)> gObserver;
}  // namespace

void SetWatchStartedObserver(std::function<void(const std::string&)> observer) {
    std::lock_guard<std::mutex> lock(gObserverMutex);
    gObserver = std::move(observer);
}

void NotifyWatchStarted(const std::string& path) {
    std::function<void(const std::string&)> observer;
    {
        std::lock_guard<std::mutex> lock(gObserverMutex);
        observer = gObserver;
    }
    if (observer) observer(path);
}
}  // namespace fswatch

namespace {

using lumaris::platform::fsevents::FolderEvent;

std::string FolderOf(const std::string& path) {
    std::string folder = path;
    if (!ZolFileUtils::GetParentDirectory(folder)) folder.clear();
    return folder;
}

// A create event of a file that is still empty is followed by its write event.
bool IsEmptyNewFile(const FolderEvent& event) {
    if (event.kinds != lumaris::platform::fsevents::kCreated) return false;
    struct stat st {};
    return ::lstat(event.path.c_str(), &st) == 0 && st.st_size == 0;
}

}  // namespace

void ZolFileWatcher::StartWatching() {
    const std::string folder = FolderOf(path);
    // The watch (and its stop) exists before the flag says that the loop runs.
    auto watch = std::make_shared<lumaris::platform::fsevents::FolderWatch>(folder);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopRequested) return;
        auto data = std::make_shared<ZolPlatformData>();
        data->stopRunLoop = [watch] { watch->Stop(); };
        platformData = data;
        watching = true;
    }
    std::string watchedName;
    ZolFileUtils::GetBaseName(path, watchedName);
    const std::string statusPath = folder + "/" + kStatusNotificationFileName;
    bool folderRefused = false;

    auto onEvent = [&](const FolderEvent& event) {
        if (IsEmptyNewFile(event)) return;
        if (!IsTrustedNotificationFolder(folder)) {
            if (!folderRefused)
                WithLibraryLogger("SSOWatcher", [&](Logger& log) {
                    log.LogError("", "%s: %s is open to other users; its changes are ignored", "StartWatching",
                                 folder.c_str());
                });
            folderRefused = true;
            return;
        }
        folderRefused = false;
        auto readWatched = [&] {
            if (IsTrustedNotificationFile(path)) NotifyChange(Changed, "");
        };
        auto readStatus = [&](const std::string& changed) {
            if (IsTrustedNotificationFile(changed)) NotifyChange(Changed, changed);
        };
        if (event.kinds & lumaris::platform::fsevents::kOverflow) {  // events were lost: look at both again
            readWatched();
            if (watchedName != kStatusNotificationFileName) readStatus(statusPath);
        } else if (event.name == watchedName) {
            readWatched();
        } else if (event.name == kStatusNotificationFileName) {
            readStatus(event.path);
        }
    };

    auto result = watch->Run(onEvent, [&] { fswatch::NotifyWatchStarted(path); });
    {
        std::lock_guard<std::mutex> lock(mutex);
        watching = false;
    }
    if (result == lumaris::platform::fsevents::WatchResult::kCannotWatch) NotifyChange(StartFailed, "");
}

}  // namespace orvex::zol::internal

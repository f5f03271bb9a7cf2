// Starting and stopping the watch of ZolFileWatcher on the folder of the watched file.
#include <sys/stat.h>

#include <mutex>

#include "platform/fsevents/FolderWatch.h"
#include "platform/homefiles/HomeFiles.h"
#include "signin/base/ZolFileWatcher.h"
#include "signin/http/FileWatchObserver.h"
#include "signin/http/NotificationFileTrust.h"
#include "signin/platform/FolderChain.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/NotificationFiles.h"
#include "signin/platform/OSUtils.h"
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

// A folder in the console user's home is followed from the folder above the home: whichever folder
// from the home down is moved away or made again, the folder at the path is the one watched. The
// folders above the home are the system's (a link among them is resolved once, by the watch); the
// home and the folders below it are the person's, and a link there is not followed.
std::string FollowedFrom(const std::string& folder) {
    std::string home;
    if (!OSUtils::GetConsoleUserHomeFolder(home)) return {};
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (home.size() < 2 || folder.compare(0, home.size() + 1, home + "/") != 0) return {};
    std::string above = home;
    return ZolFileUtils::GetParentDirectory(above) ? above : std::string();
}

// A create event of a file that is still empty is followed by its write event.
bool IsEmptyNewFile(const FolderEvent& event) {
    if (event.kinds != lumaris::platform::fsevents::kCreated) return false;
    struct stat st {};
    return LookAtPath(event.path, st) && st.st_size == 0;
}

}  // namespace

void ZolFileWatcher::StartWatching() {
    const std::string folder = FolderOf(path);
    // The watch (and its stop) exists before the flag says that the loop runs.
    const std::string followFrom = FollowedFrom(folder);
    auto watch = std::make_shared<lumaris::platform::fsevents::FolderWatch>(folder, followFrom);
    if (!followFrom.empty()) {
        // The folders from the home down are walked as the person (root's watcher too): one the person
        // may not read for a moment is said and followed again once it may, as the person's watcher does.
        watch->SetWalkAs(
            [person = lumaris::platform::homefiles::ConsoleUserOwner()](const std::function<void()>& walk) {
                return lumaris::platform::homefiles::WithPersonIds(person, walk);
            });
    }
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
    std::string refusal;  // why the folder's changes are ignored now (said once)
    // While the folder is not watched (no folder at the path, or one that may not be read), what the log
    // says once it is watched again; null while it is watched.
    const char* back = nullptr;

    auto refuse = [&](const std::string& why) {
        if (why != refusal)
            WithLibraryLogger("SSOWatcher", [&](Logger& log) {
                log.LogError("", "%s: %s %s; its changes are ignored", "StartWatching", folder.c_str(), why.c_str());
            });
        refusal = why;
    };
    auto onEvent = [&](const FolderEvent& event) {
        if (event.kinds & lumaris::platform::fsevents::kGone) {
            // Moved away (itself or a folder above it) or removed: what is done in it now is not seen.
            back = "is at its path again";
            return refuse("is no longer at its path");
        }
        if (event.kinds & lumaris::platform::fsevents::kUnreadable) {
            // It, or a folder above it, may not be read for a while: followed again once it may.
            back = "can be read again";
            return refuse(event.path == folder ? std::string("cannot be read now")
                                               : "cannot be read now (" + event.path + " may not be read)");
        }
        if (back != nullptr && (event.kinds & lumaris::platform::fsevents::kOverflow)) {
            WithLibraryLogger("SSOWatcher", [&](Logger& log) {
                log.LogInfo("%s: %s %s; it is watched", "StartWatching", folder.c_str(), back);
            });
            back = nullptr;
            refusal.clear();  // the next refusal, the folder gone again among them, is said
        }
        if (IsEmptyNewFile(event)) return;
        std::string why;
        if (!IsTrustedNotificationFolder(folder, &why)) {
            // A folder on the way that may not be read now: looked at again once it may (the watch's mark).
            if (why == "cannot be read now") back = "can be read again";
            return refuse(why);
        }
        refusal.clear();
        // A file that is not believed is said, each change, and its word is not read.
        auto believed = [&](const std::string& file) {
            std::string why;
            if (IsTrustedNotificationFile(file, &why)) return true;
            if (why != "is not there")
                WithLibraryLogger("SSOWatcher", [&](Logger& log) {
                    log.LogError("", "%s: %s %s; its change is ignored", "StartWatching", file.c_str(),
                                 why.c_str());
                });
            return false;
        };
        auto readWatched = [&] {
            if (believed(path)) NotifyChange(Changed, "");
        };
        auto readStatus = [&](const std::string& changed) {
            if (believed(changed)) NotifyChange(Changed, changed);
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
    if (result == lumaris::platform::fsevents::WatchResult::kCannotWatch) {
        WithLibraryLogger("SSOWatcher", [&](Logger& log) {
            log.LogError("", "%s: %s cannot be watched: %s", "StartWatching", folder.c_str(), watch->Why().c_str());
        });
        NotifyChange(StartFailed, "");
    }
}

}  // namespace orvex::zol::internal

#include "signin/base/ZolFileWatcher.h"

#include "signin/platform/ZolFileUtils.h"

namespace orvex::zol::internal {

ZolFileWatcher::ZolFileWatcher(std::string path, ChangeCallback changeCallback)
    : path(std::move(path)), changeCallback(std::move(changeCallback)) {}

ZolFileWatcher::~ZolFileWatcher() {
    StopWatching();
}

void ZolFileWatcher::StopWatching() {
    std::shared_ptr<ZolPlatformData> data;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopRequested = true;
        if (!watching) return;
        data = platformData;
    }
    if (data && data->stopRunLoop) data->stopRunLoop();
}

void ZolFileWatcher::NotifyChange(ZolFileWatcher_Status status, const std::string& changedPath) {
    if (!changeCallback) return;
    try {
        std::string content;
        if (readContent && status == Changed) {
            if (!ZolFileUtils::ReadFile(changedPath.empty() ? path : changedPath, content)) {
                content.clear();
                status = ReadFailed;
            }
        }
        changeCallback(status, content);
    } catch (...) {
    }
}

}  // namespace orvex::zol::internal

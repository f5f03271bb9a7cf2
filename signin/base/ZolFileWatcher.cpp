#include "signin/base/ZolFileWatcher.h"

#include "signin/platform/RegularFile.h"

namespace orvex::zol::internal {
namespace {

// Flag and status files hold a word or a small document.
constexpr size_t kMostNotificationBytes = 64 * 1024;

}  // namespace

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
            // Another user may write the folder: a link, a FIFO, a device, a hard link or another
            // user's file is not read, nor a file beyond the bound.
            auto text = ReadTrustedFile(changedPath.empty() ? path : changedPath, kMostNotificationBytes);
            if (text) {
                content = std::move(*text);
            } else {
                status = ReadFailed;
            }
        }
        changeCallback(status, content);
    } catch (...) {
    }
}

}  // namespace orvex::zol::internal

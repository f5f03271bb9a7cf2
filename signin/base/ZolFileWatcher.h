#pragma once
// The object half of the library's file watcher: the watched path, the change callback and the
// notification of a change. Starting the watch belongs to the watching code, which sets `watching`
// and `platformData` under `mutex` while its loop runs and calls NotifyChange on its own thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace orvex::zol::internal {

// What the watching code keeps of its loop: the way to stop it (called without the watcher's mutex).
struct ZolPlatformData {
    std::function<void()> stopRunLoop;
};

class ZolFileWatcher {
public:
    enum ZolFileWatcher_Status : int32_t {
        Changed = 0,       // the file changed and its content was read
        StartFailed = 1,   // watching could not be started
        ReadFailed = 2,    // the file changed but could not be read
    };
    using ChangeCallback = std::function<void(ZolFileWatcher_Status, std::string&)>;

    ZolFileWatcher(std::string path, ChangeCallback changeCallback);
    // Stops watching first.
    ~ZolFileWatcher();
    ZolFileWatcher(const ZolFileWatcher&) = delete;
    ZolFileWatcher& operator=(const ZolFileWatcher&) = delete;

    // With status 0 (and readContent) reads the file (the given path, or the watched one when it is empty) and passes
    // its content on, or status 2 and "" when it cannot be read or is not a regular file of at most 64 KiB
    // (a link is not followed); any other status goes on unchanged
    // with "". Nothing happens without a callback. Never throws.
    void NotifyChange(ZolFileWatcher_Status status, const std::string& changedPath);

    // Watches the file's folder on the calling thread until stopped (defined by the watching code,
    // signin/http); returns at once after an earlier StopWatching.
    void StartWatching();
    // Stops the loop through platformData when it runs; a stop before the loop runs is remembered.
    void StopWatching();

    const std::string& GetPath() const { return path; }

    std::string path;
    ChangeCallback changeCallback;
    bool readContent = true;
    bool watching = false;  // guarded by mutex
    bool stopRequested = false;  // guarded by mutex
    std::mutex mutex;
    std::shared_ptr<ZolPlatformData> platformData;  // guarded by mutex
};

}  // namespace orvex::zol::internal

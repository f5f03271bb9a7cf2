#pragma once
// The engine object behind one download handle: prepares and plans a run, owns its download threads,
// its serializer thread and a manager thread that reports progress, dispatches errors, cancels hung
// connections, adapts the number of active threads and completes the download.
//
// Operations may be called from any thread and are serialised on one lock. The manager thread takes
// that lock only to pause itself (error action 0) and to clean up after a changed file. The
// preference fields that setPreference may change while paused are read by the manager thread only
// under the preference lock (taken after the operations' lock, never before it).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "download/engine/DownloadGlobalData.h"
#include "download/engine/DownloadThreadPool.h"
#include "download/engine/ResponseChecks.h"
#include "download/engine/WorkerThread.h"

namespace gde {

enum DleState : uint32_t {
    DLE_PAUSE_PENDING = 0,
    DLE_PAUSED = 1,
    DLE_STOPPING = 2,
    DLE_IDLE = 3,
    DLE_RUNNING = 4,
    DLE_COMPLETE = 5,
    DLE_RENAME_FAILED = 6,
    DLE_FAILED = 7,
};

// Seconds without data after which the watchdog cancels a connection's job.
constexpr uint64_t kDeadConnectionSeconds = 101;
constexpr uint32_t kDeadConnectionLimit = 100;

class FileDownloadManager {
public:
    // Communicators over the real HTTP transport.
    FileDownloadManager();
    explicit FileDownloadManager(std::shared_ptr<CommunicatorFactory> factory);
    ~FileDownloadManager();
    FileDownloadManager(const FileDownloadManager&) = delete;
    FileDownloadManager& operator=(const FileDownloadManager&) = delete;

    int32_t init(const DownloadInput& input);
    int32_t start();
    int32_t pause();
    int32_t resume();
    // Always 0; waits for the manager thread.
    int32_t stop();
    int32_t setPreference(const DownloadPreference& preference);
    int32_t getRemoteFileSize(uint64_t& size, uint8_t& rangeSupported);
    int32_t getErrorInfo(DownloadErrorInfo& out) const;
    int32_t addIntercept(uint32_t kind, IDleIntercept* intercept);

    uint32_t state() const { return state_.load(); }
    bool isInitialised() const { return initialised_.load(); }
    DownloadGlobalData& globalData() { return globalData_; }
    // Length of one manager tick (tests shorten it).
    void setTickLength(std::chrono::milliseconds tick) { tick_ = tick; }

private:
    int32_t stopLocked();
    int32_t terminate();
    int32_t cleanupOutput();
    void setState(uint32_t state);
    int32_t planFromScratch();
    int32_t planFromResumeFile();
    // A HEAD of the file; true with the answer's validators when it was answered (none when another
    // URL than the one that named the run's version answered it: DownloadGlobalData::answeredByVersionUrl).
    bool fetchETAGValueFromServer(FileVersion& answer);
    // What the server says now about this run's version (Unknown when it does not answer).
    ValidatorVerdict serverVersionVerdict();
    // The version this run fetches, as its size request named it.
    FileVersion runVersion();
    void runThisThread();
    void complete();
    // The run ends failed with this error after every byte came in.
    void failCompletion(const DownloadErrorInfo& error);
    // True when the run is over.
    bool dispatchNextError();
    void watchdog();
    // downloadedBytes as reported: at most the download's length, never less than reported before.
    uint64_t progressBytes();
    void notifyProgress();
    void notifyStatistics();
    void joinManagerThread();

    std::thread managerThread_;
    std::atomic<bool> initialised_{false};
    std::atomic<uint64_t> reportedBytes_{0};
    std::mutex lock_;
    std::mutex preferenceLock_;
    uint32_t deadConnectionCount_ = 0;
    uint64_t adaptiveTickCount_ = 0;
    std::unique_ptr<DownloadThreadPool> threadPool_;
    std::unique_ptr<WorkerThread> serializerThread_;
    DownloadGlobalData globalData_;
    DownloadInput input_;
    std::chrono::steady_clock::time_point startTime_;
    std::atomic<uint32_t> state_{DLE_IDLE};
    std::atomic<bool> runDone_{false};
    std::chrono::milliseconds tick_{10};
};

}  // namespace gde

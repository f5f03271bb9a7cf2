#pragma once
// The SDK's file logger. Every line is appended to the current log file and flushed at once, in
// every state. After start() it purges the log folder on its own serial queue: files older than
// the retention period go first ("Expire"), then the oldest files while the folder is larger than
// its limit ("Overflow"); the purge callback gets the reason, the count and the folder's size
// before the purge. A line holding a web token is written as a notice instead.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "vantrel/core/filesystem/Path.h"
#include "vantrel/core/logging/FormattedLogger.h"
#include "vantrel/core/logging/LogFile.h"
#include "vantrel/core/utils/TaskEngine.h"

namespace vantrel {

class DefaultLogger : public FormattedLogger {
public:
    // (reason, number of files, folder bytes before the purge)
    using PurgeCallback = std::function<void(const std::string&, uint64_t, uint64_t)>;
    // Seconds since the epoch: names new files and dates the purge.
    using Clock = LogFile::Clock;

    static constexpr const char* kDefaultPrefix = "vantrel";

    // Logs into the user's SDK log folder (made, owner-only, when missing). Without a home folder
    // for the process's user, or when the folder is refused (fs::openDirectory), nothing is written
    // to files.
    static std::unique_ptr<DefaultLogger> create(LogLevel level, PurgeCallback purgeCallback);
    // Logs into the given folder (made, owner-only, when missing; refused as fs::openDirectory
    // refuses) on the given clock. The folder is held open: files are made and purged through it.
    DefaultLogger(LogLevel level, PurgeCallback purgeCallback, Path folder, Clock clock);
    ~DefaultLogger() override;

    void write(LogLevel level, const char* module, const std::string& line) override;
    // Applies from the next file. A prefix that is not a plain file-name part is replaced by the
    // default, with a warning.
    void setLogFileParams(const FileParams& params) override;
    void start() override;
    void stop() override;

    // Waits until the tasks queued so far on the logger's queue have run or been dropped. Not to
    // be called from the logger's own tasks (purge callback).
    void waitForQueuedTasks();

private:
    void queuePurgeTask();
    void purgeLogs();

    SerialQueue engine_;
    std::atomic<bool> stopped_{true};
    std::mutex lock_;
    PurgeCallback purgeCallback_;
    std::string prefix_ = kDefaultPrefix;
    uint64_t logFileRotationSize_ = 104857600;
    uint64_t logFolderSize_ = 1073741824;
    uint64_t logFileRetentionPeriod_ = 7776000000;
    Path folder_;
    int folderFd_ = -1;
    Clock clock_;
    LogFile file_;
};

}  // namespace vantrel

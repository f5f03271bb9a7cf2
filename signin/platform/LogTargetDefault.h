#pragma once
// The sign-in library's file log target: one key=value line per entry, appended to a file in the
// library log folder, with rotation to a time-stamped copy beside it.
//
// The file is created 0600 (given to the console user when root creates it); only a regular file
// with one link of root, the console user or the process's user is opened, never through a link and
// without blocking (platform/homefiles). The log's folder is held from the open on, with whom the
// walk to it acted as (in the console user's home, that user): rotation copies the file to a new
// sibling (created exclusively) in that very folder, as that person, and empties the file through its
// descriptor.
#include <sys/time.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/homefiles/HeldFolder.h"
#include "signin/platform/LogTargetBase.h"

namespace orvex::zol::internal {

// Wall-clock source of a target (time stamps and rotation times).
using LogClock = std::function<struct timeval()>;

class LogTargetDefault : public LogTargetBase {
public:
    static constexpr uint64_t kRotationSizeThreshold = 102400;
    static constexpr uint64_t kDefaultFileRotationSize = 2097152;
    // The most a rotated copy keeps (the file's newest bytes); a longer file is emptied even when its
    // copy fails.
    static constexpr uint64_t kRotatedCopyLimit = 10485760;
    static constexpr size_t kMessageBuffer = 4096;
    static constexpr char kIdentityValueKey[] = "AccountID";

    explicit LogTargetDefault(const char* name);
    ~LogTargetDefault() override;

    using LogTargetBase::Open;
    bool OpenLogFile(int& fd) override;
    bool Open() override;
    bool Close() override;
    bool WriteMessage(const char* sessionId, const char* codecId, const char* deviceId, const char* osUserId,
                      const char* value) override;
    bool WriteFormattedMessage(int32_t level, const char* sessionId, const char* targetName,
                               const char* libraryName, const char* componentName, const char* tag,
                               const char* secondTag, const char* format, va_list* args,
                               int64_t timeMillis) override;

    // Line composition; called with the write lock held.
    std::string ComposeMessageRecord(int64_t timeMillis, int32_t level, const char* sessionId,
                                     const char* targetName, const char* libraryName,
                                     const char* componentName, const char* tag, const char* secondTag,
                                     const std::string& message);
    std::string ComposeIdentityRecord(const char* sessionId, const char* codecId, const char* deviceId,
                                      const char* osUserId, const char* value);
    // Local time "YYYY-MM-DDTHH:MM:SS:mmm+zzzz" of the time (0: now); notes the last write time.
    std::string FormatTimestamp(int64_t timeMillis);
    static std::string GetThreadIdString();
    std::string JoinRecordFields(const std::vector<std::pair<std::string, std::string>>& fields) const;

    void SetClock(LogClock clock) { clock_ = std::move(clock); }
    int64_t LastRotationTime() const { return lastRotationTime_; }

private:
    bool BuildLogFilePath();
    bool RotateLogFile();
    // Copies the file to name in the held folder.
    bool CopyToRotatedFile(const std::string& name, uint64_t size);
    bool ReadFileSize(uint64_t& size) const;
    void WriteLine(std::string line);

    int64_t lastRotationTime_ = 0;
    int64_t lastWriteTime_ = 0;
    std::mutex writeMutex_;
    LogClock clock_;
    lumaris::platform::homefiles::HeldFolder folder_;  // the log's folder, held from the open on
};

// Replaces a message that carries a JSON web token or a "password=" assignment.
void RedactLogMessage(std::string& message);
// printf-style formatting into a buffer of the given size (at most size - 2 characters are kept).
int FormatLogMessageV(char* buffer, size_t size, const char* format, va_list* args)
    __attribute__((format(printf, 3, 0)));

namespace testhooks {
// The clock that targets made from now on start with (empty: the real clock).
void SetLogClock(LogClock clock);
// Runs before a log file is opened in its held folder, with the moment: "open" (the log itself) or
// "rotation" (its copy). A test moves the folder meanwhile. An empty function removes it.
void SetBeforeLogFileOpen(std::function<void(const char* moment)> hook);
}  // namespace testhooks

}  // namespace orvex::zol::internal

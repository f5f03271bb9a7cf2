#pragma once
// The file log target: appends one line per message to its log file.
//
// Every locked line is written under a process-local mutex and, when the file's cross-process lock
// is available within its bounded wait, under that lock too; each line is one O_APPEND write, so
// lines of all threads and processes that write the file never interleave. A file over its size limit
// is copied to a dated file and emptied once the copy is complete. A file longer than its limit and
// 1 MiB (more than its writers add between two checks) gives the copy only its newest limit bytes and
// is emptied whatever the copy did. Old dated copies are removed; the header block then opens the
// fresh file.
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/LogFileLock.h"
#include "foundation/LogTarget.h"
#include "platform/homefiles/HomeFiles.h"

namespace oobe {

class LogTargetDefault : public LogTargetBase {
public:
    explicit LogTargetDefault(const char* name);
    ~LogTargetDefault() override;

    bool OpenLogFile(int& fd) override;
    bool Initialize() override;
    bool Close() override;
    bool Log(int32_t level, const char* processKind, const char* mode, const char* module,
             const char* className, const char* function, const char* tag, const char* format, va_list* args,
             int64_t time, bool lockFlag) override;
    void WriteHeader(int32_t level, const char* processKind, const char* mode, const char* module,
                     const char* className, const LogHeaderInfo* header, bool lockFlag) override;
    virtual void WriteLine(const std::string& text);

    // Line layout: time stamp, [LEVEL], processKind, mode, module, className, function, tag,
    // thread id, effective user id, message, separated by " | ". Messages holding a JSON web token
    // are replaced; credential elements of XML messages are masked.
    void FormatLine(int64_t time, int32_t level, const char* processKind, const char* mode,
                    const char* module, const char* className, const char* function, const char* tag,
                    const std::string& message, std::string& out);
    void FormatTimestamp(int64_t time, std::string& out);
    static const char* LevelName(int32_t level);
    std::string ThreadIdText() const;
    void MaskSensitiveXml(const std::string& message, std::string& copy) const;
    static void MaskRange(std::string& text, size_t start, size_t end, size_t openLength);

    // Size check and, when due, rotation and clean-up. Runs under the cross-process lock. Every file
    // is reached through the folder's descriptor; the clean-up removes only regular files with one
    // link, of root or the console user, in the folder itself (no subfolder, no link, no folder).
    bool Maintain();
    void MakeRotatedName(const std::string& path, std::string& out) const;
    bool TruncateLogFile();
    void CleanupOldLogs(int keptDays);
    // The size at which the log is rotated for a threshold.
    static uint64_t RotationLimit(int32_t threshold);
    // Whether the open log is past its rotation size and the slack its writers may add between two
    // checks: no line is added to it then, until it is rotated (a log is never grown without bound).
    bool PastItsBound() const;

    const LogHeaderInfo& Header() const { return header_; }
    bool HeaderPending() const { return headerPending_; }
    int64_t LastLineTime() const { return lastLineTime_; }
    const LogFileLock* FileLock() const { return fileLock_.get(); }

protected:
    void InitSensitiveKeys();
    void BuildHeaderInfo();

private:
    // Copies the last limit bytes (at most) of the log (a name in the log's folder) to a new file of
    // that folder.
    bool CopyForRotation(const std::string& source, const std::string& destination, uint64_t limit);

    std::unique_ptr<LogFileLock> fileLock_;
    LogHeaderInfo header_;
    bool headerPending_ = false;
    bool threadIdsAvailable_ = true;
    int64_t lastMaintenance_ = 0;
    int64_t lastLineTime_ = 0;
    std::vector<std::string> sensitiveKeys_;
    // Serialises this process's writers; the only exclusion when the cross-process lock is unavailable.
    std::mutex writeMutex_;
};

}  // namespace oobe

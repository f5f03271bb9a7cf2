#pragma once
// Log targets: what receives the lines of the loggers registered under the target's name.
//
// A target filters lines by its threshold (lowered by marker files in the console user's
// Library/Logs) and writes them to its log file. The registry calls Initialize when a target is
// added and Close when its last registration is removed; the target's creator deletes it.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/Logger.h"
#include "platform/homefiles/HomeFiles.h"

namespace oobe {

// The block of lines written at the top of a log file after a rotation.
struct LogHeaderInfo {
    std::string topLine = std::string(78, '*');
    std::map<std::string, std::string> entries;  // label -> value, written as label followed by value
    std::string bottomLine = std::string(78, '*');
    bool merge = false;  // WriteHeader: merge into the target's own header instead of replacing it
};

class LogTargetBase {
public:
    LogTargetBase();
    virtual ~LogTargetBase();
    LogTargetBase(const LogTargetBase&) = delete;
    LogTargetBase& operator=(const LogTargetBase&) = delete;

    // Opens (creating when missing) the log file at the target's path into fd; false when refused.
    virtual bool OpenLogFile(int& fd) = 0;
    virtual bool Initialize() = 0;
    virtual bool Close() = 0;
    // One line. args is null when format is the finished text; time is milliseconds since the
    // epoch, 0 meaning now. lockFlag: take the target's locks for this line. Always true.
    virtual bool Log(int32_t level, const char* processKind, const char* mode, const char* module,
                     const char* className, const char* function, const char* tag, const char* format,
                     va_list* args, int64_t time, bool lockFlag) = 0;
    // Writes the header block with the given context values; header null means the target's own.
    virtual void WriteHeader(int32_t level, const char* processKind, const char* mode, const char* module,
                             const char* className, const LogHeaderInfo* header, bool lockFlag) = 0;

    void SetName(const char* name);
    const std::string& GetName() const { return name_; }

    // Chooses the file: a plain fileName (null or empty keeps the current one) in folder (null or
    // empty: the console user's Library/Logs/Lumaris/OQW, created for that user). Creates the file.
    // The folder is reached by the walk (platform/homefiles HeldFolder::Open), and its descriptor and
    // whom the walk acted as are kept for the log's whole life: every later file operation goes
    // through it, as that person. A refused name or folder disables the target.
    bool Open(const char* fileName, const char* folder);
    // The same with a folder the caller already opened (O_DIRECTORY, no link followed on its way) as
    // person (none: this process itself); the target takes folderFd over. folderPath names it in
    // GetPath.
    bool OpenAt(const char* fileName, int folderFd, const std::string& folderPath,
                std::optional<lumaris::platform::homefiles::Owner> person);

    // Sets the threshold; marker files named after the log file ("<name>.trace", "<name>.debug")
    // or "kzu.trace"/"kzu.debug" in the console user's Library/Logs lower it to 10 or 20. Only a
    // regular file counts, looked up through the folder's descriptor (no link is followed).
    void SetLogLevel(int32_t level);
    int32_t GetLogLevel() const { return threshold_.load(); }

    void AddRef();
    // Returns the use count after the decrement.
    int32_t Release();
    int32_t GetUseCount() const;

    const std::string& GetPath() const { return path_; }
    const std::string& GetFileName() const { return fileName_; }
    bool IsEnabled() const { return enabled_; }
    bool IsInitialized() const { return initialized_; }

protected:
    std::string name_;
    std::string separator_ = " | ";
    std::string fileName_ = "OOBE.log";
    std::string path_;
    std::atomic<int32_t> threshold_{kLogInfo};
    int fd_ = -1;
    int folderFd_ = -1;  // the log file's folder
    // Whom the walk that reached folderFd_ acted as: every file operation in it acts so.
    std::optional<lumaris::platform::homefiles::Owner> folderPerson_;
    bool enabled_ = true;
    bool initialized_ = false;

private:
    bool OpenIn(const char* fileName, int folderFd, const std::string& folderPath,
                std::optional<lumaris::platform::homefiles::Owner> person);

    int32_t useCount_ = 0;
    mutable std::mutex useMutex_;
};

}  // namespace oobe

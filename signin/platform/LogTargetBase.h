#pragma once
// Base of the sign-in library's log targets: name, file and path, level threshold, rotation
// interval, the open file, and a user count kept by the registry. It chooses the level from a
// per-application log-control file or from marker files in the library log folder.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

namespace orvex::zol::internal {

class LogTargetBase {
public:
    LogTargetBase();
    virtual ~LogTargetBase();
    LogTargetBase(const LogTargetBase&) = delete;
    LogTargetBase& operator=(const LogTargetBase&) = delete;

    // Opens fd on the path for appending (an open fd is closed first).
    virtual bool OpenLogFile(int& fd) = 0;
    // Makes the target ready to write; called by the registry on registration.
    virtual bool Open() = 0;
    // Closes the file; called when the last registration goes.
    virtual bool Close() = 0;
    // An identity record.
    virtual bool WriteMessage(const char* sessionId, const char* codecId, const char* deviceId,
                              const char* osUserId, const char* value) = 0;
    // A leveled message; args null means the format is the message.
    virtual bool WriteFormattedMessage(int32_t level, const char* sessionId, const char* targetName,
                                       const char* libraryName, const char* componentName, const char* tag,
                                       const char* secondTag, const char* format, va_list* args,
                                       int64_t timeMillis) = 0;

    // Sets the level to the requested one, then lets the library log folder decide: the
    // application's log-control file (unless "OverwriteZolLogControl.config" is there), else the
    // ".trace"/".debug" markers named after the file, else "kzu.trace"/"kzu.debug".
    void ApplyLogControl(int32_t level, const char* applicationName);
    // Places the file: a bare file name (null or empty: the current one) in the directory (null or
    // empty: the library log folder, created when missing) and checks that it can be opened. False,
    // and the target disabled, when it cannot.
    bool Open(const char* fileName, const char* directory);

    void SetTargetName(const char* name);
    const std::string& GetTargetName() const { return name_; }
    int32_t GetLogLevel() const { return level_.load(std::memory_order_relaxed); }
    int64_t GetRotationInterval() const { return rotationInterval_; }
    const std::string& GetFileName() const { return fileName_; }
    const std::string& GetPath() const { return path_; }
    bool IsEnabled() const { return enabled_; }
    bool IsOpened() const { return opened_; }

    void AddUser();
    void RemoveUser();
    int32_t GetUserCount() const { return userCount_.load(std::memory_order_relaxed); }

protected:
    void CloseFile();

    std::string name_;
    std::string separator_;
    std::string fileName_;
    std::string path_;
    std::atomic<int32_t> level_{30};
    int64_t rotationInterval_ = 1800;
    int fd_ = -1;
    bool enabled_ = true;
    bool opened_ = false;

private:
    void InitDefaults();
    // The log-control decision, read through the library log folder's descriptor.
    void ApplyLogControlAt(int folder, int32_t level, const std::string& application);

    std::atomic<int32_t> userCount_{0};
    std::mutex userCountMutex_;
};

}  // namespace orvex::zol::internal

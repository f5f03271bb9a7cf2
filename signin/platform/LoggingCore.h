#pragma once
// The process-wide registry of log targets: a name maps to the targets registered under it, in
// registration order. The registry owns its targets. It takes no lock: registration happens in the
// factory's serialised set-up, dispatch under LoggerAccessMutex, removal at teardown.
#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orvex::zol::internal {

class LogTargetBase;

class LoggingCore {
public:
    // The process-wide instance, made on first use and kept until the process ends.
    static std::shared_ptr<LoggingCore> GetInstance();

    LoggingCore() = default;
    // Puts the library in its shutdown state, then removes every target.
    ~LoggingCore();
    LoggingCore(const LoggingCore&) = delete;
    LoggingCore& operator=(const LoggingCore&) = delete;

    // Opens and registers the target under its name. False (the target stays with the caller) when it
    // is null or does not open. A target already in its list is not counted twice.
    bool AddTarget(LogTargetBase* target);
    // Takes the target out of its list; when its user count reaches 0 it is closed and deleted.
    // True when its name has no entry; false when the list does not hold it.
    bool RemoveTarget(LogTargetBase* target);
    void RemoveAllTargets();

    void DispatchRecord(const char* loggerName, const char* sessionId, const char* codecId,
                        const char* deviceId, const char* osUserId, const char* value);
    // args may be null: the format is then the message. Each target formats from its own copy.
    void DispatchMessage(const char* loggerName, int32_t level, const char* sessionId, const char* targetName,
                         const char* libraryName, const char* componentName, const char* tag,
                         const char* secondTag, const char* format, va_list* args, int64_t timeMillis);

    // The targets registered under a name (empty when none).
    std::vector<LogTargetBase*> TargetsOf(const std::string& name) const;

private:
    std::map<std::string, std::vector<LogTargetBase*>> targets_;
};

}  // namespace orvex::zol::internal

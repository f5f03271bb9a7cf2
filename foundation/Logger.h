/*
 * Declares printf-style logging in three layers: an interface, the concrete logger behind it and a
 * singleton registry that hands lines to targets. A logger holds a pointer to the registry and
 * names its destination by string, so it never refers to a target directly. The format and its
 * va_list reach the registry's Dispatch still unexpanded, beside the level and context strings. A
 * target therefore has to be registered before lines sent to its name can reach it.
 */
#pragma once
// Loggers and the process-wide registry of log targets.
//
// A logger carries four context strings and a target name; every line it produces goes to each
// target registered under that name. The registry does not own its targets.
#include <cstdarg>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace oobe {

// Values rise with severity, so levels compare as plain numbers. The fixed int32_t base matches
// the level parameters below, and kLogWarn passes as 40 without a cast.
enum LogLevel : int32_t {
    kLogTrace = 10,
    kLogDebug = 20,
    kLogInfo = 30,
    kLogWarn = 40,
    kLogError = 50,
    kLogFatal = 60,
    // Above every message level: a threshold of 70 tested as level >= threshold lets none of 10 to
    // 60 through.
    kLogNone = 70,
};

class LogTargetBase;

class AbstractLogger {
public:
    virtual void Trace(const char* format, ...) = 0;
    virtual void Debug(const char* format, ...) = 0;
    virtual void Info(const char* format, ...) = 0;
    // The function name comes before the format. Leaving it out can still compile: Warn("failed:
    // %s", name) takes "failed: %s" as the function and name as the format.
    virtual void Warn(const char* function, const char* format, ...) = 0;
    virtual void Error(const char* function, const char* format, ...) = 0;
    virtual void Fatal(const char* function, const char* format, ...) = 0;
    virtual void Log(int32_t level, const char* function, const char* tag, const char* format, ...) = 0;
    // The caller owns args and must call va_end. Its value is unspecified once read by the callee,
    // so a second use needs va_copy first.
    virtual void VLog(int32_t level, const char* function, const char* tag, const char* format,
                      va_list args) = 0;
    virtual void TraceEx(const char* classForLine, const char* format, ...) = 0;
    virtual void DebugEx(const char* classForLine, const char* format, ...) = 0;
    virtual void InfoEx(const char* classForLine, const char* format, ...) = 0;
    virtual void WarnEx(const char* classForLine, const char* function, const char* format, ...) = 0;
    virtual void ErrorEx(const char* classForLine, const char* function, const char* format, ...) = 0;
    virtual void FatalEx(const char* classForLine, const char* function, const char* format, ...) = 0;

protected:
    // Protected and not virtual, so deleting through an AbstractLogger pointer does not compile;
    // the interface only lends a logger.
    ~AbstractLogger() = default;
};

class LogTargetRegistry;

class Logger : public AbstractLogger {
public:
    Logger(const char* targetName, const char* processKind, const char* mode, const char* module,
           const char* className);
    explicit Logger(const char* targetName);
    virtual ~Logger() = default;

    void SetModuleName(const char* name);
    void SetClassName(const char* name);

    // These accessors return references into the logger: copy the string if it must outlive the
    // logger or a later setter call.
    const std::string& TargetName() const { return targetName_; }
    const std::string& ProcessKind() const { return processKind_; }
    const std::string& Mode() const { return mode_; }
    const std::string& Module() const { return module_; }
    const std::string& ClassName() const { return className_; }

    // The implicit this counts as argument 1, so the format is 2 and its values start at 3. Calls
    // through AbstractLogger lack this check, as the attribute stands only here.
    void Trace(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    void Debug(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    void Info(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    void Warn(const char* function, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    void Error(const char* function, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    void Fatal(const char* function, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    void Log(int32_t level, const char* function, const char* tag, const char* format, ...) override
        __attribute__((format(printf, 5, 6)));
    void VLog(int32_t level, const char* function, const char* tag, const char* format,
              va_list args) override;
    void TraceEx(const char* classForLine, const char* format, ...) override
        __attribute__((format(printf, 3, 4)));
    void DebugEx(const char* classForLine, const char* format, ...) override
        __attribute__((format(printf, 3, 4)));
    void InfoEx(const char* classForLine, const char* format, ...) override
        __attribute__((format(printf, 3, 4)));
    void WarnEx(const char* classForLine, const char* function, const char* format, ...) override
        __attribute__((format(printf, 4, 5)));
    void ErrorEx(const char* classForLine, const char* function, const char* format, ...) override
        __attribute__((format(printf, 4, 5)));
    void FatalEx(const char* classForLine, const char* function, const char* format, ...) override
        __attribute__((format(printf, 4, 5)));

private:
    // Takes a va_list because a variadic method cannot pass its "..." on directly.
    void DispatchEx(int32_t level, const char* classForLine, const char* function, const char* format,
                    va_list args);

    // Not freed by the defaulted destructor; a copied logger shares the same registry.
    LogTargetRegistry* registry_;
    std::string processKind_;
    std::string mode_;
    std::string module_;
    std::string className_;
    std::string targetName_;
};

class LogTargetRegistry {
public:
    // Bind the result to a reference: plain auto would copy the map into a separate registry.
    static LogTargetRegistry& Instance();

    bool AddTarget(LogTargetBase* target);
    // Call this before the target is destroyed, since the map holds raw pointers.
    void RemoveTarget(LogTargetBase* target);
    // time: milliseconds since the epoch, 0 meaning now.
    void Dispatch(const char* targetName, int32_t level, const char* processKind, const char* mode,
                  const char* module, const char* className, const char* function, const char* tag,
                  const char* format, va_list args, int64_t time);

private:
    LogTargetRegistry() = default;
    // One name can hold several targets, and the vector itself does not reject a duplicate
    // pointer.
    std::map<std::string, std::vector<LogTargetBase*>> targets_;
};

}  // namespace oobe

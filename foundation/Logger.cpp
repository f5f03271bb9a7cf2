/*
 * Carries a line from a Logger to the targets registered under its target name. The variadic
 * methods pack their arguments into a va_list, the logger adds its stored context strings, and
 * Dispatch hands the result to each target in the list for that name. Filtering by level is left
 * to the targets. A target must be added before lines reach it; the registry initializes and
 * closes targets but does not delete them.
 */
#include "foundation/Logger.h"

#include <algorithm>

#include "foundation/LogTarget.h"

namespace oobe {
namespace {
// Building a std::string from a null pointer is undefined, so null texts become empty ones before
// they are stored or passed on.
const char* OrEmpty(const char* text) {
    return text ? text : "";
}
}  // namespace

Logger::Logger(const char* targetName, const char* processKind, const char* mode, const char* module,
               const char* className)
    : registry_(&LogTargetRegistry::Instance()),
      processKind_(OrEmpty(processKind)),
      mode_(OrEmpty(mode)),
      module_(OrEmpty(module)),
      className_(OrEmpty(className)),
      targetName_(OrEmpty(targetName)) {}

Logger::Logger(const char* targetName) : Logger(targetName, nullptr, nullptr, nullptr, nullptr) {}

void Logger::SetModuleName(const char* name) {
    // Null keeps the current name; an empty string clears it.
    if (name) module_ = name;
}

void Logger::SetClassName(const char* name) {
    if (name) className_ = name;
}

// A macro rather than a function, since va_start has to run in the variadic method itself and name
// its last parameter, format. The early return leaves that method before va_start, so no va_end is
// owed.
#define OOBE_FORWARD_TO_VLOG(level, function, tag) \
    do {                                           \
        if (format == nullptr) return;             \
        va_list args;                              \
        va_start(args, format);                    \
        VLog(level, function, tag, format, args);  \
        va_end(args);                              \
    } while (0)

void Logger::Trace(const char* format, ...) {
    OOBE_FORWARD_TO_VLOG(kLogTrace, "", "");
}
void Logger::Debug(const char* format, ...) {
    OOBE_FORWARD_TO_VLOG(kLogDebug, "", "");
}
void Logger::Info(const char* format, ...) {
    OOBE_FORWARD_TO_VLOG(kLogInfo, "", "");
}
void Logger::Warn(const char* function, const char* format, ...) {
    OOBE_FORWARD_TO_VLOG(kLogWarn, OrEmpty(function), "");
}
void Logger::Error(const char* function, const char* format, ...) {
    OOBE_FORWARD_TO_VLOG(kLogError, OrEmpty(function), "");
}
void Logger::Fatal(const char* function, const char* format, ...) {
    OOBE_FORWARD_TO_VLOG(kLogFatal, OrEmpty(function), "");
}
void Logger::Log(int32_t level, const char* function, const char* tag, const char* format, ...) {
    OOBE_FORWARD_TO_VLOG(level, OrEmpty(function), OrEmpty(tag));
}
#undef OOBE_FORWARD_TO_VLOG

// The caller that started args also ends it; this method just passes it on. The final 0 is the
// time, which targets read as now.
void Logger::VLog(int32_t level, const char* function, const char* tag, const char* format, va_list args) {
    if (format == nullptr) return;
    registry_->Dispatch(targetName_.c_str(), level, processKind_.c_str(), mode_.c_str(), module_.c_str(),
                        className_.c_str(), OrEmpty(function), OrEmpty(tag), format, args, 0);
}

// Puts classForLine in place of className_ for this one line and leaves the logger unchanged. The
// pointers go on unchecked, so callers must have ruled out null.
void Logger::DispatchEx(int32_t level, const char* classForLine, const char* function, const char* format,
                        va_list args) {
    registry_->Dispatch(targetName_.c_str(), level, processKind_.c_str(), mode_.c_str(), module_.c_str(),
                        classForLine, function, "", format, args, 0);
}

// Has no null check of its own: each method using it must return on null before this point.
#define OOBE_FORWARD_EX(level, function)                         \
    do {                                                         \
        va_list args;                                            \
        va_start(args, format);                                  \
        DispatchEx(level, classForLine, function, format, args); \
        va_end(args);                                            \
    } while (0)

void Logger::TraceEx(const char* classForLine, const char* format, ...) {
    // A null class drops the line here, rather than falling back to the logger's own class name.
    if (classForLine == nullptr || format == nullptr) return;
    OOBE_FORWARD_EX(kLogTrace, "");
}
void Logger::DebugEx(const char* classForLine, const char* format, ...) {
    if (classForLine == nullptr || format == nullptr) return;
    OOBE_FORWARD_EX(kLogDebug, "");
}
void Logger::InfoEx(const char* classForLine, const char* format, ...) {
    if (classForLine == nullptr || format == nullptr) return;
    OOBE_FORWARD_EX(kLogInfo, "");
}
void Logger::WarnEx(const char* classForLine, const char* function, const char* format, ...) {
    // Stricter than Warn, which turns a null function into an empty one and still logs.
    if (classForLine == nullptr || function == nullptr || format == nullptr) return;
    OOBE_FORWARD_EX(kLogWarn, function);
}
void Logger::ErrorEx(const char* classForLine, const char* function, const char* format, ...) {
    if (classForLine == nullptr || function == nullptr || format == nullptr) return;
    OOBE_FORWARD_EX(kLogError, function);
}
void Logger::FatalEx(const char* classForLine, const char* function, const char* format, ...) {
    if (classForLine == nullptr || function == nullptr || format == nullptr) return;
    OOBE_FORWARD_EX(kLogFatal, function);
}
#undef OOBE_FORWARD_EX

// The static is built on the first call, so a Logger constructed during static initialization in
// another source file still finds a working registry. The language makes that first construction
// thread-safe.
LogTargetRegistry& LogTargetRegistry::Instance() {
    static LogTargetRegistry registry;
    return registry;
}

// Registers a target under the name it has now. The name must stay the same while it is
// registered, as RemoveTarget looks it up by GetName again.
bool LogTargetRegistry::AddTarget(LogTargetBase* target) {
    if (target == nullptr) return false;
    // Done before the map is touched, so a target that fails leaves no empty list behind. It also
    // runs again for a target that is already registered.
    if (!target->Initialize()) return false;
    std::vector<LogTargetBase*>& list = targets_[target->GetName()];
    // A repeated add succeeds without a second reference, so a single RemoveTarget undoes both.
    if (std::find(list.begin(), list.end(), target) != list.end()) return true;
    target->AddRef();
    list.push_back(target);
    return true;
}

void LogTargetRegistry::RemoveTarget(LogTargetBase* target) {
    if (target == nullptr) return;
    auto entry = targets_.find(target->GetName());
    if (entry == targets_.end()) return;
    std::vector<LogTargetBase*>& list = entry->second;
    auto pos = std::find(list.begin(), list.end(), target);
    if (pos == list.end()) return;
    // The use count may include references taken elsewhere: from 1 it drops to 0 and the target is
    // closed, from 2 it drops to 1 and the target stays open, though it gets no more lines from
    // this list.
    if (target->Release() == 0) target->Close();
    list.erase(pos);
    // list refers into entry, so the entry may go only after the last use of list.
    if (list.empty()) targets_.erase(entry);
}

void LogTargetRegistry::Dispatch(const char* targetName, int32_t level, const char* processKind,
                                 const char* mode, const char* module, const char* className,
                                 const char* function, const char* tag, const char* format, va_list args,
                                 int64_t time) {
    if (targetName == nullptr) return;
    auto entry = targets_.find(targetName);
    // A line for a name without targets is dropped silently.
    if (entry == targets_.end()) return;
    for (LogTargetBase* target : entry->second) {
        // Each target formats from its own copy of the arguments.
        va_list copy;
        // Reading a va_list uses it up, so with two targets under one name the second would
        // otherwise start from an indeterminate state.
        va_copy(copy, args);
        // The copy goes by pointer because null there would mean that format is finished text. The
        // last argument has the target take its own locks for the line.
        target->Log(level, processKind, mode, module, className, function, tag, format, &copy, time, true);
        va_end(copy);
    }
}

}  // namespace oobe

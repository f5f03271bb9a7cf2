#pragma once
// The installer's module log function. Every installer class logs through the process-wide
// function pointer with the module tag "YVMB" and its own class tag; the function forwards to the
// installer's logger while one is installed.
#include <atomic>
#include <cstdint>

namespace oobe {
class Logger;
}

using ModuleLogFunction = int (*)(int32_t level, const char* module, const char* className, const char* file,
                                  const char* function, const char* format, ...);

// Logs one line through the installed logger; drops it when there is none. Always 0.
int logMessage(int32_t level, const char* module, const char* className, const char* file,
               const char* function, const char* format, ...) __attribute__((format(printf, 6, 7)));

// The module log function pointer (logMessage from process start) and the module tag ("YVMB"). Atomic:
// it may be replaced (tests capture lines) while other threads log through it.
extern std::atomic<ModuleLogFunction> g_moduleLogFunction;
extern const char* const g_moduleTag;

// Installs (or, with null, removes) the logger that logMessage writes through.
void SetInstallerLogger(oobe::Logger* logger);

#define YVM_LOG(level, className, ...)                                                          \
    do {                                                                                        \
        if (ModuleLogFunction yvmLog_ = g_moduleLogFunction.load())                             \
            yvmLog_((level), g_moduleTag, (className), "", "", __VA_ARGS__);                    \
    } while (0)

#define YVM_LOG_TAGGED(level, className, tag, ...)                                              \
    do {                                                                                        \
        if (ModuleLogFunction yvmLog_ = g_moduleLogFunction.load())                             \
            yvmLog_((level), g_moduleTag, (className), "", (tag), __VA_ARGS__);                 \
    } while (0)

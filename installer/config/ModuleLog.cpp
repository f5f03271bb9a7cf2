/*
 * Passes printf-style log lines to one installed logger under a shared lock. SetInstallerLogger
 * swaps the pointer under that lock, so it waits for a line being written.
 */
#include "installer/config/ModuleLog.h"

#include <cstdarg>
#include <mutex>

#include "foundation/Logger.h"

std::atomic<ModuleLogFunction> g_moduleLogFunction{&logMessage};
const char* const g_moduleTag = "YVMB";

namespace {
// Recursive, so a logger that logs again on the same thread does not block itself.
std::recursive_mutex gLoggerMutex;
// Not owned; it must stay alive while installed.
oobe::Logger* gLogger = nullptr;
}  // namespace

void SetInstallerLogger(oobe::Logger* logger) {
    std::lock_guard<std::recursive_mutex> lock(gLoggerMutex);
    gLogger = logger;
}

int logMessage(int32_t level, const char* module, const char* className, const char* file,
               const char* function, const char* format, ...) {
    // One lock keeps each line paired with the module and class set for it.
    std::lock_guard<std::recursive_mutex> lock(gLoggerMutex);
    if (gLogger == nullptr || format == nullptr) return 0;
    gLogger->SetModuleName(module);
    gLogger->SetClassName(className);
    va_list args;
    va_start(args, format);
    gLogger->VLog(level, function ? function : "", module, format, args);
    va_end(args);
    return 0;
}

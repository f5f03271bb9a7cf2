#pragma once
// The engine log: every line of the download engine goes to "DLM.log" through one logger with the
// target name "GDE" (threshold info; the target's marker files can lower it). The log sets itself up
// on the first line when nobody opened it.
//
// The log folder is <console user's home>/Library/Logs/Lumaris/OQW/OrvexDownload. Folders are created
// owner-only (0700), never through a symbolic link, and given to the console user when the process
// runs as root; the log file is never opened through a link.
#include <cstdint>
#include <functional>
#include <string>

namespace gde {

enum EngineLogLevel : int32_t {
    kEngineTrace = 10,
    kEngineInfo = 30,
    kEngineWarn = 40,
    kEngineError = 50,
};

void logTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logWarn(const char* function, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logError(const char* function, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Sets the log up when it is not; true when the log file is open.
bool openEngineLog();
// Unregisters and deletes the target and the logger. A later line sets the log up again.
void closeEngineLog();
bool engineLogIsOpen();

// The folder of "DLM.log" for the current console user (nothing is created).
std::string engineLogFolder();

// Sees every engine line (level and formatted message) before the threshold applies. It runs under
// the log's lock and must not log.
using EngineLogObserver = std::function<void(int32_t level, const std::string& message)>;
void setEngineLogObserver(EngineLogObserver observer);

}  // namespace gde

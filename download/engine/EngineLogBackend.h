#pragma once
// Where engine log lines are written once the log folder is ready (internal to the engine log).
#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/homefiles/HomeFiles.h"

namespace gde::detail {

// Creates the "GDE" logger and file target, opens "DLM.log" in the folder (folderFd, taken over;
// folder is its path; reached as person) at threshold info and registers the target.
bool engineLogBackendOpen(const std::string& folder, int folderFd,
                          std::optional<lumaris::platform::homefiles::Owner> person);
// Writes the line of format and its arguments: the format as written, what %s and %c bring in shown
// on one line (the logger's rule).
void engineLogBackendWrite(int32_t level, const char* function, const char* format, va_list args);
void engineLogBackendClose();

}  // namespace gde::detail

/*
 * Holds one process-wide logger record and, per thread, the first error line noted since the last
 * clear, so a step that clears it beforehand can report the original cause of its failure.
 */
#include <cstdarg>
#include <cstdio>
#include <string>

#include "download/pdm/PackageDownloadManager.h"
#include "download/pdm/PdmLog.h"

namespace orvex::PackageDownloadManager {

PdmLogger& PdmLogger::instance() {
    static PdmLogger record;
    return record;
}

void PdmLogger::set(PdmLogger& record, oobe::Logger* logger, const std::string& moduleName) {
    record.logger = logger;
    record.moduleName = moduleName;
}

oobe::Logger* PdmLogger::get(const PdmLogger& record) {
    return record.logger;
}

namespace {
thread_local std::string firstErrorLine;
}

void NoteErrorLine(const char* /*function*/, const char* format, ...) {
    if (!firstErrorLine.empty()) return;
    char line[2048];
    va_list args;
    va_start(args, format);
    // Text beyond 2047 characters is cut off. After a negative result the buffer is not read, and
    // the line stays empty for the next error to fill.
    const int written = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    firstErrorLine = written < 0 ? std::string() : std::string(line);
}

void ClearErrorLine() {
    firstErrorLine.clear();
}

std::string FirstErrorLine() {
    return firstErrorLine;
}

}  // namespace orvex::PackageDownloadManager

/*
 * Installs a log callback for the object's lifetime and stores every formatted line in one
 * process-wide list under a mutex. The callback is a plain function with no object to write to, so
 * captures alive together would share their lines, and the first one destroyed would unhook the
 * logger for all.
 */
#include "testing/support/LogCapture.h"

#include <cstdarg>
#include <cstdio>

#include "foundation/FoundationLog.h"

namespace lumaris::testing {
namespace {
std::mutex gMutex;
std::vector<CapturedLine> gLines;

int Capture(int32_t level, const char* module, const char* className, const char*, const char*,
            const char* format, ...) {
    // Longer messages are cut to 8191 characters.
    char buf[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(gMutex);
    gLines.push_back({level, module ? module : "", className ? className : "", buf});
    return 0;
}
}  // namespace

LogCapture::LogCapture() {
    // Lines left by an earlier capture go before the hook is set, so none recorded from then on
    // are lost.
    Clear();
    OOBEUtils::SetLogger(&Capture, nullptr);
}

LogCapture::~LogCapture() {
    OOBEUtils::SetLogger(nullptr, nullptr);
}

std::vector<CapturedLine> LogCapture::Lines() const {
    std::lock_guard<std::mutex> lock(gMutex);
    return gLines;
}

bool LogCapture::Has(const std::string& text) const {
    std::lock_guard<std::mutex> lock(gMutex);
    for (const auto& l : gLines) {
        if (l.message == text) return true;
    }
    return false;
}

std::vector<CapturedLine> LogCapture::WithText(const std::string& text) const {
    std::vector<CapturedLine> found;
    // Lines() takes the mutex itself and returns a copy; holding the lock here as well would
    // deadlock.
    for (const auto& l : Lines()) {
        if (l.message == text) found.push_back(l);
    }
    return found;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> lock(gMutex);
    gLines.clear();
}

}  // namespace lumaris::testing

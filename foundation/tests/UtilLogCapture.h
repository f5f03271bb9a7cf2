/*
 * Installs a logging callback when constructed, formats each reported message into a stored line,
 * and removes the callback when destroyed. The lines live in static storage because the callback
 * is a plain function with no object to write to.
 */
#pragma once
// Captures what the foundation reports through its log hook, for the duration of a scope.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/FoundationLog.h"

namespace lumaris::testing {

struct CapturedLine {
    int32_t level;
    std::string module;
    std::string className;
    std::string text;
};

// Objects share one list and one logger slot, so keep a single capture alive at a time: a second
// one clears the first one's lines, and its end stops logging for both.
class UtilLogCapture {
public:
    UtilLogCapture() {
        Lines().clear();
        OOBEUtils::SetLogger(&Callback, nullptr);
    }
    ~UtilLogCapture() { OOBEUtils::SetLogger(nullptr, nullptr); }
    UtilLogCapture(const UtilLogCapture&) = delete;
    UtilLogCapture& operator=(const UtilLogCapture&) = delete;

    // Returns a copy and leaves the stored lines in place, so later calls see them again.
    std::vector<CapturedLine> Take() {
        std::lock_guard<std::mutex> guard(Mutex());
        return Lines();
    }

    // Lines whose text equals `text` exactly.
    std::vector<CapturedLine> WithText(const std::string& text) {
        std::vector<CapturedLine> found;
        for (const CapturedLine& line : Take()) {
            if (line.text == text) found.push_back(line);
        }
        return found;
    }

private:
    static std::vector<CapturedLine>& Lines() {
        static std::vector<CapturedLine> lines;
        return lines;
    }
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static int Callback(int32_t level, const char* module, const char* className, const char* file,
                        const char* function, const char* format, ...) {
        // Messages longer than 4095 characters are cut to fit the buffer.
        char buf[4096];
        va_list args;
        va_start(args, format);
        vsnprintf(buf, sizeof buf, format, args);
        va_end(args);
        std::lock_guard<std::mutex> guard(Mutex());
        Lines().push_back({level, module ? module : "", className ? className : "", buf});
        return 0;
    }
};

}  // namespace lumaris::testing

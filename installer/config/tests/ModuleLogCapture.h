/*
 * Puts a recording function in place of the global module log function and brings the former one
 * back on destruction. That function is a plain pointer with no object behind it, so the lines go
 * to one static list under one static mutex, shared by all captures. Starting a second capture
 * therefore empties the list of the first.
 */
#pragma once
// Captures what installer classes log through the module log function while the scope lives.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "installer/config/ModuleLog.h"
#include "platform/homefiles/ShownPath.h"

struct ModuleLogLine {
    int32_t level;
    std::string className;
    std::string message;
    std::string shown;  // the message as the log file writes it (FormatShown)
};

class ModuleLogCapture {
public:
    ModuleLogCapture() : previous_(g_moduleLogFunction) {
        // The list is emptied before the pointer is switched, so lines of an earlier capture are
        // not taken for new ones.
        std::lock_guard<std::mutex> lock(Mutex());
        Lines().clear();
        g_moduleLogFunction = &Capture;
    }
    ~ModuleLogCapture() { g_moduleLogFunction = previous_; }
    ModuleLogCapture(const ModuleLogCapture&) = delete;
    ModuleLogCapture& operator=(const ModuleLogCapture&) = delete;

    // Returns a copy made under the lock, so a caller can walk it while other threads keep
    // logging.
    std::vector<ModuleLogLine> All() const {
        std::lock_guard<std::mutex> lock(Mutex());
        return Lines();
    }
    bool Has(int32_t level, const std::string& message) const {
        for (const auto& l : All()) {
            if (l.level == level && l.message == message) return true;
        }
        return false;
    }
    // A line at level that starts with prefix.
    bool HasStart(int32_t level, const std::string& prefix) const {
        for (const auto& l : All()) {
            if (l.level == level && l.message.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(Mutex());
        Lines().clear();
    }

private:
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<ModuleLogLine>& Lines() {
        static std::vector<ModuleLogLine> lines;
        return lines;
    }
    static int Capture(int32_t level, const char*, const char* className, const char*, const char*,
                       const char* format, ...) {
        // A longer message is cut to 4095 characters in message.
        char buf[4096];
        va_list args;
        va_start(args, format);
        va_list copy;
        // A va_list cannot be read twice: vsnprintf uses up the copy, and args stays fresh for
        // FormatShown.
        va_copy(copy, args);
        vsnprintf(buf, sizeof buf, format, copy);
        va_end(copy);
        std::string shown = lumaris::platform::homefiles::FormatShown(format, args);
        va_end(args);
        // Locked after the formatting, so threads wait for each other only during the append.
        std::lock_guard<std::mutex> lock(Mutex());
        Lines().push_back({level, className ? className : "", buf, std::move(shown)});
        return 0;
    }
    ModuleLogFunction previous_;
};

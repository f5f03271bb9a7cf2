/*
 * Turns printf-style engine lines into text for one observer and into writes to the log backend.
 * The four log functions differ only in level and function name and all end in emit, which sets
 * the log up on the first line, writes under the lock and then calls the observer. One mutex
 * guards the open state, the failed set-up flag and the observer, so lines from several threads
 * reach the backend one at a time.
 */
#include "download/engine/EngineLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "download/engine/EngineFileUtils.h"
#include "download/engine/EngineLogBackend.h"
#include "download/engine/EngineLogFolder.h"
#include "foundation/FileUtils.h"

namespace gde {
namespace {

std::mutex gMutex;
bool gOpen = false;
bool gSetUpFailed = false;  // no new attempt per line after a failed set-up
EngineLogObserver gObserver;
bool gCloseAtExit = false;

// Runs at process exit. Setting gSetUpFailed makes emit skip both the set-up and the write,
// whereas closeEngineLog clears that flag so that a later line opens the log again.
void closeAtExit() {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gOpen) detail::engineLogBackendClose();
    gOpen = false;
    gSetUpFailed = true;  // lines of threads still running at exit are not written
}

// Formats into the stack buffer first and, when that is too small, once more into a string of the
// exact size. 2047 characters still fit; 2048 need the second pass, because the terminator takes a
// byte. Both passes use copies, so args is still unread when emit hands it to the backend.
std::string vformat(const char* format, va_list args) {
    char buf[2048];
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(buf, sizeof buf, format, copy);
    va_end(copy);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
    std::string text(static_cast<size_t>(n) + 1, '\0');
    va_copy(copy, args);
    std::vsnprintf(text.data(), text.size(), format, copy);
    va_end(copy);
    text.resize(static_cast<size_t>(n));
    return text;
}

// The caller holds gMutex. This ignores gSetUpFailed, so an explicit openEngineLog tries again
// after a failure while emit does not.
bool openLocked() {
    if (gOpen) return true;
    try {
        std::string home;
        getConsoleUserHome(home);
        std::optional<LogFolderOwner> owner;
        uid_t uid = 0;
        gid_t gid = 0;
        if (OOBEUtils::GetConsoleUserIds(uid, gid)) owner = LogFolderOwner{uid, gid};
        std::string folder;
        int folderFd = -1;
        std::optional<lumaris::platform::homefiles::Owner> person;
        gOpen = prepareEngineLogFolder(home, owner, folder, folderFd, &person) &&
                detail::engineLogBackendOpen(folder, folderFd, person);
        if (gOpen && !gCloseAtExit) {
            // A process that ends without closeEngineLog still leaves the log's lock set.
            gCloseAtExit = true;
            std::atexit(closeAtExit);
        }
    } catch (const std::exception&) {
        gOpen = false;  // an unreadable platform profile: no log rather than a throwing log call
    }
    gSetUpFailed = !gOpen;
    return gOpen;
}

void emit(int32_t level, const char* function, const char* format, va_list args) {
    if (format == nullptr) return;
    std::string text = vformat(format, args);
    EngineLogObserver observer;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (gOpen || (!gSetUpFailed && openLocked())) {
            va_list copy;
            va_copy(copy, args);
            detail::engineLogBackendWrite(level, function, format, copy);
            va_end(copy);
        }
        // Copied under the lock so that another thread can replace gObserver while this call runs.
        // A replaced observer may therefore still receive a line already under way.
        observer = gObserver;
    }
    // Outside the log's lock: whatever the observer locks never nests inside it.
    if (observer) observer(level, text);
}

}  // namespace

void logTrace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit(kEngineTrace, "", format, args);
    va_end(args);
}

void logInfo(const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit(kEngineInfo, "", format, args);
    va_end(args);
}

void logWarn(const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit(kEngineWarn, function, format, args);
    va_end(args);
}

void logError(const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit(kEngineError, function, format, args);
    va_end(args);
}

bool openEngineLog() {
    std::lock_guard<std::mutex> lock(gMutex);
    return openLocked();
}

void closeEngineLog() {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gOpen) detail::engineLogBackendClose();
    gOpen = false;
    gSetUpFailed = false;
}

bool engineLogIsOpen() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gOpen;
}

std::string engineLogFolder() {
    std::string home;
    getConsoleUserHome(home);
    return home + "/" + kEngineLogFolder;
}

void setEngineLogObserver(EngineLogObserver observer) {
    std::lock_guard<std::mutex> lock(gMutex);
    gObserver = std::move(observer);
}

}  // namespace gde

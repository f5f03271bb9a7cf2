/*
 * Opens time-stamped log files in one folder, appends lines to them and moves on to a new file
 * when needed. The caller runs rotateIfNeeded before append, because append opens nothing itself
 * and drops the line while good_ is false. A failed write clears good_, which makes the next
 * rotateIfNeeded close the file and try another name.
 */
#include "vantrel/core/logging/LogFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/ownfiles/OwnFiles.h"

namespace vantrel {
namespace {

// Largest number that fits the six suffix digits, so the names of one second sort in the order
// they were made.
constexpr int kMaxSuffix = 999999;

std::string stamp(time_t when) {
    struct tm utc {};
    char text[32] = {};
    if (!::gmtime_r(&when, &utc) || std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &utc) == 0) return "0000";
    return text;
}

}  // namespace

LogFile::LogFile(Path folder, std::string prefix, uint64_t maxSize, Clock clock)
    : folder_(std::move(folder)), prefix_(std::move(prefix)), maxSize_(maxSize), clock_(std::move(clock)) {}

LogFile::~LogFile() {
    close();
}

bool LogFile::rotateIfNeeded() {
    // Strictly greater: a file of exactly maxSize_ bytes still takes another line.
    if (!needsNewFile_ && good_ && bytesWritten_ <= maxSize_) return false;
    close();
    needsNewFile_ = false;
    return openNext();
}

bool LogFile::openNext() {
    bytesWritten_ = 0;
    if (folder_.empty() || folderFd_ < 0) return false;
    const std::string base = prefix_ + "-" + stamp(clock_());
    for (int n = 1; n <= kMaxSuffix; ++n) {
        std::string name = base;
        if (n > 1) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, "_%06d", n);
            name += suffix;
        }
        name += ".log";
        // O_EXCL: a name that exists (or appears meanwhile) is never reused or followed as a link.
        const int fd = lumaris::platform::ownfiles::OpenOwnFile(folderFd_, name,
                                                                O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            fd_ = fd;
            good_ = true;
            current_ = folder_.join(name);
            return true;
        }
        // Only a taken name is worth trying with the next number.
        if (errno != EEXIST) break;
    }
    return false;
}

void LogFile::append(const std::string& line) {
    if (!good_) return;
    std::string out;
    out.reserve(line.size() + 1);
    out.append(line).push_back('\n');
    const char* data = out.data();
    size_t left = out.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, data, left);
        // A signal before any byte was written is no failure, so the same bytes are tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            good_ = false;
            break;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    bytesWritten_ += line.size() + 1;
}

void LogFile::close() {
    if (fd_ >= 0 && ::close(fd_) != 0) good_ = false;
    fd_ = -1;
    good_ = false;
}

}  // namespace vantrel

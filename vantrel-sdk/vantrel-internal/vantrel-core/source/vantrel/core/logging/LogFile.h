#pragma once
// The file a DefaultLogger writes: <folder>/<prefix>-<UTC yyyy-mm-dd_hh-mm-ss>[_nnnnnn].log.
// Files are created new (never reused), readable and writable by the owner only, by name below the
// folder's descriptor (platform/ownfiles: never through a link, without waiting). Not locked: the
// owner serialises every call.
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "vantrel/core/filesystem/Path.h"

namespace vantrel {

class LogFile {
public:
    using Clock = std::function<time_t()>;

    LogFile(Path folder, std::string prefix, uint64_t maxSize, Clock clock);
    // The open folder files are made in (not owned); without one (-1) no file is opened.
    void setFolderDescriptor(int folderFd) { folderFd_ = folderFd; }
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Starts a new file when none is open, the last write failed, or the current one has grown
    // beyond the rotation size. True when it opened one.
    bool rotateIfNeeded();
    // Appends the line and a newline, unbuffered.
    void append(const std::string& line);

    void setMaxSize(uint64_t maxSize) { maxSize_ = maxSize; }
    void setPrefix(std::string prefix) { prefix_ = std::move(prefix); }
    const Path& current() const { return current_; }
    uint64_t bytesWritten() const { return bytesWritten_; }

private:
    bool openNext();
    void close();

    Path folder_;
    std::string prefix_;
    Path current_;
    bool needsNewFile_ = true;
    uint64_t bytesWritten_ = 0;
    uint64_t maxSize_;
    int folderFd_ = -1;
    int fd_ = -1;
    bool good_ = false;
    Clock clock_;
};

}  // namespace vantrel

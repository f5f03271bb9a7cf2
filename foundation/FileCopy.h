#pragma once
// The one way root copies a file that another user may be able to change: a regular file with one
// link and an owner of root, the console user or this process's user, reached through its folder's
// descriptor without following a link, opened without blocking, and copied within a byte budget
// into a new file (O_EXCL, no link followed) below a folder descriptor. A copy that fails leaves no
// file behind.
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

namespace OOBEUtils {

// An open descriptor, closed with its owner.
class ScopedFd {
public:
    explicit ScopedFd(int fd = -1) : fd_(fd) {}
    ~ScopedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Copies name below fromDir to the new file toName below toDir. The source's size counts against
// budget (reduced by what was copied); a larger source, or one that grows while it is read, is
// refused. The copy gets mode, or without one the source's permission bits less group and others'
// write and the set-id bits. False (errno set) when refused or failed.
bool CopyRegularFileAt(int fromDir, const char* name, int toDir, const char* toName, uint64_t& budget,
                       std::optional<mode_t> mode = std::nullopt);

// The same from a file the caller opened itself (its own program, for one): only the budget and
// the writing side apply.
bool CopyOpenFileAt(int from, int toDir, const char* toName, uint64_t& budget,
                    std::optional<mode_t> mode = std::nullopt);

}  // namespace OOBEUtils

#pragma once
// Writes a whole buffer to a descriptor, resuming after short writes and interruptions.
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace orvex::zol::internal {

inline bool WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace orvex::zol::internal

#pragma once
// A file a tool is given on its command line, read as the project reads any file at a path another
// user may control (homefiles::OpenFileAtPath): reached from "/" through no link, from a folder of
// another user's only into what that user owns, taken only as a regular file with one link of a
// trusted owner, opened without waiting and read up to maxBytes. A relative path is taken from the
// working folder. False with why set: the walk's own reason, or what else went wrong.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/homefiles/FileAtPath.h"
#include "platform/homefiles/HomeFiles.h"

namespace lumaris::tools {

inline bool ReadNamedFile(const std::string& named, size_t maxBytes, std::string& out, std::string& why) {
    std::string path = named;
    if (path.empty() || path[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            why = std::string("the working folder cannot be named: ") + std::strerror(errno);
            return false;
        }
        path = std::string(cwd) + "/" + path;
    }
    const int fd = platform::homefiles::OpenFileAtPath(path, &why);
    if (fd < 0) {
        if (why.empty()) why = std::strerror(errno);
        return false;
    }
    bool tooLarge = false;
    const bool read = platform::homefiles::ReadOpenFile(fd, maxBytes, out, &tooLarge);
    const int error = errno;
    ::close(fd);
    if (read) return true;
    out.clear();
    why = tooLarge ? "it holds more than " + std::to_string(maxBytes) + " bytes"
                   : std::string(std::strerror(error));
    return false;
}

}  // namespace lumaris::tools

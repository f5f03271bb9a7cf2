/*
 * Reads files whole; the optional results hold the full text or nothing. ReadRegularFileAt has its
 * entry opened and checked here, while the other named readers leave opening and ownership checks
 * to the homefiles layer, with kPersonsFile for the user's own files and that layer's default rule
 * for the rest.
 */
#include "signin/platform/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/homefiles/HomeFiles.h"

namespace orvex::zol::internal {

namespace {

namespace home = lumaris::platform::homefiles;

// The person's own files: a root process never takes a file of its own or of anyone else from the
// user's folders.
const home::Rule kPersonsFile{home::Trust::Person, std::nullopt};

// Takes ownership of fd and closes it on success and failure alike. The type is checked on the
// open descriptor, not by name, so the file cannot be swapped between check and read.
std::optional<std::string> ReadOpened(int fd, const RegularFileRead& how) {
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string text;
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ReadBounded(fd, how.maxBytes, text);
    ::close(fd);
    if (!ok) return std::nullopt;
    return text;
}

int Flags(const RegularFileRead& how) {
    // O_NONBLOCK keeps the open of a FIFO without a writer from waiting; the S_ISREG test in
    // ReadOpened then refuses it.
    return O_RDONLY | O_CLOEXEC | O_NONBLOCK | (how.followLinks ? 0 : O_NOFOLLOW);
}

bool IsBareName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

bool ReadBounded(int fd, size_t maxBytes, std::string& text) {
    text.clear();
    return home::ReadOpenFile(fd, maxBytes, text);
}

std::optional<std::string> ReadRegularFileAt(int dir, const std::string& name, const RegularFileRead& how) {
    // A name with slashes could lead openat out of dir, and an absolute path would ignore dir
    // altogether.
    if (!IsBareName(name)) return std::nullopt;
    return ReadOpened(::openat(dir, name.c_str(), Flags(how)), how);
}

bool IsUsersFile(const struct stat& st) {
    return home::IsTrustedFile(st, kPersonsFile);
}

int OpenUsersFileAt(int dir, const std::string& name, struct stat& st) {
    home::FileAccess access;
    access.rule = kPersonsFile;
    const int fd = home::OpenFileAt(dir, name, access);
    // On success the caller owns fd and must close it; if st cannot be filled, fd is closed here.
    if (fd >= 0 && ::fstat(fd, &st) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<std::string> ReadUsersFileAt(int dir, const std::string& name, size_t maxBytes) {
    std::string text;
    if (!home::ReadFileAt(dir, name, maxBytes, text, kPersonsFile)) return std::nullopt;
    return text;
}

std::optional<std::string> ReadTrustedFileAt(int dir, const std::string& name, size_t maxBytes) {
    std::string text;
    if (!home::ReadFileAt(dir, name, maxBytes, text)) return std::nullopt;
    return text;
}

std::optional<std::string> ReadTrustedFile(const std::string& path, size_t maxBytes) {
    std::string text;
    if (!home::ReadFileAtPath(path, maxBytes, text)) return std::nullopt;
    return text;
}

}  // namespace orvex::zol::internal

#include "signin/platform/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/folders/Profile.h"

namespace orvex::zol::internal {

namespace {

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
    return O_RDONLY | O_CLOEXEC | O_NONBLOCK | (how.followLinks ? 0 : O_NOFOLLOW);
}

bool IsBareName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

bool ReadBounded(int fd, size_t maxBytes, std::string& text) {
    text.clear();
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > maxBytes) return false;
    }
}

std::optional<std::string> ReadRegularFile(const std::string& path, const RegularFileRead& how) {
    return ReadOpened(::open(path.c_str(), Flags(how)), how);
}

std::optional<std::string> ReadRegularFileAt(int dir, const std::string& name, const RegularFileRead& how) {
    if (!IsBareName(name)) return std::nullopt;
    return ReadOpened(::openat(dir, name.c_str(), Flags(how)), how);
}

bool IsUsersFile(const struct stat& st) {
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
    const auto profile = lumaris::platform::Profile::Current();
    const auto& user = profile->GetConsoleUser();
    return st.st_uid == (user ? user->uid : ::geteuid());
}

int OpenUsersFileAt(int dir, const std::string& name, struct stat& st) {
    if (!IsBareName(name)) return -1;
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0 || !IsUsersFile(st)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<std::string> ReadUsersFileAt(int dir, const std::string& name, size_t maxBytes) {
    struct stat st {};
    const int fd = OpenUsersFileAt(dir, name, st);
    if (fd < 0) return std::nullopt;
    std::string text;
    const bool ok = ReadBounded(fd, maxBytes, text);
    ::close(fd);
    if (!ok) return std::nullopt;
    return text;
}

}  // namespace orvex::zol::internal

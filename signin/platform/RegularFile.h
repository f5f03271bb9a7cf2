#pragma once
// Reading a file that must be a regular file: a FIFO or device must not block or feed the process.
#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>

namespace orvex::zol::internal {

struct RegularFileRead {
    bool followLinks = false;
    size_t maxBytes = static_cast<size_t>(-1);  // a longer file reads as missing
};

// The whole text of one entry of an open folder (name is a bare name, never a path) when it is a
// regular file; nothing when it is missing, not regular, a link (unless followLinks) or longer than
// maxBytes. A file named by its path is read through the walk (ReadTrustedFile).
std::optional<std::string> ReadRegularFileAt(int dir, const std::string& name, const RegularFileRead& how = {});
// A regular file of the console user (without one, of the process user) with a single link: a root
// process never takes a file of its own or of anyone else from the user's folders.
bool IsUsersFile(const struct stat& st);
// Opens one entry of an open folder for reading, not through a link and without blocking; -1 unless
// it is one of the user's files (st filled in).
int OpenUsersFileAt(int dir, const std::string& name, struct stat& st);
// The whole text of one of the user's files, when it is at most maxBytes long.
std::optional<std::string> ReadUsersFileAt(int dir, const std::string& name, size_t maxBytes);
// The whole text of a file another user may place (a home, a shared folder), at most maxBytes, read
// as platform/homefiles takes it (a regular file with one link, of root, the console user or the
// process user, not a link, without blocking). The absolute path is walked from "/" without a link,
// as the console user when it lies in their home, so nothing the person could not read is read.
std::optional<std::string> ReadTrustedFile(const std::string& path, size_t maxBytes);
// The same for one entry of a folder already open (root's own places: read with this process's ids).
std::optional<std::string> ReadTrustedFileAt(int dir, const std::string& name, size_t maxBytes);
// Reads an open file to its end, or to maxBytes + 1 bytes; false on a read error or past maxBytes.
bool ReadBounded(int fd, size_t maxBytes, std::string& text);

}  // namespace orvex::zol::internal

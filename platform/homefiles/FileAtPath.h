#pragma once
// A file named by an absolute path, opened as every file read by name is reached (ReadFileAtPath):
// from "/" one folder at a time, from a folder of another user's only into what that user owns, and
// taken only as a regular file with one link of a trusted owner, without blocking; acting as the
// console user when root opens one in that user's home, through no link there. Elsewhere a link on
// the way or at the name is followed only when it is root's (or this process's user's) in a folder of
// root's (or this process's user's) that no one else may change, sticky or not (ReadTrustedLink with
// LinkFolders::OwnerOnly), and not of the process file system: the very link checked is read, its text
// walked by the same rules (from "/" or from its folder, ".." only where UpRefusal lets it, never into
// the console user's home), nothing made; ELOOP after kMostLinksFollowed links.
#include <string>

namespace lumaris::platform::homefiles {

// The open file (read-only), or -1 with errno (ELOOP a link not followed or too many, EPERM refused,
// EACCES not readable by the user acted as or ".." in path) and why (when given): the walk's own
// reason for what it refused, one line naming the path (and both owners where ownership is why).
int OpenFileAtPath(const std::string& path, std::string* why = nullptr);

}  // namespace lumaris::platform::homefiles

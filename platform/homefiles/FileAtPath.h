#pragma once
// A file named by an absolute path, opened as every file read by name is reached (ReadFileAtPath):
// from "/" one folder at a time without a link, from a folder of another user's only into what that
// user owns, and taken only as a regular file with one link of a trusted owner, without blocking;
// acting as the console user when root opens one in that user's home.
#include <string>

#include "platform/homefiles/HomeFiles.h"

namespace lumaris::platform::homefiles {

// The open file (read-only), or -1 with errno (ELOOP a link, EPERM refused, EACCES not readable by
// the user acted as) and why (when given): the walk's own reason for what it refused.
int OpenFileAtPath(const std::string& path, std::string* why = nullptr);

// Why OpenFileAt refused name below dirFd (error: its errno), told by what is there: a link, the
// owner or the writers the rule does not take, else the errno's text.
std::string FileRefusal(int dirFd, const std::string& name, const Rule& rule, int error);

// The whole of a file that a profile, a manifest or a command line names (a relative path is taken
// from the working folder), read up to maxBytes: opened by OpenFileAtPath or, with trustedLinks, by
// OpenFileAtPathThroughTrustedLinks (a CA file, a key or a certificate a library is handed as
// bytes). False with why set: the walk's own reason, or what else went wrong.
bool ReadNamedFile(const std::string& named, size_t maxBytes, bool trustedLinks, std::string& out,
                   std::string& why);

}  // namespace lumaris::platform::homefiles

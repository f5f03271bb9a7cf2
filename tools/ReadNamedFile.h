#pragma once
// A file a tool is given on its command line, read as the project reads any file at a path another
// user may control (homefiles::OpenFileAtPath): reached from "/" through no link, from a folder of
// another user's only into what that user owns, taken only as a regular file with one link of a
// trusted owner, opened without waiting and read up to maxBytes. A relative path is taken from the
// working folder. False with why set: the walk's own reason, or what else went wrong.
#include <string>

#include "platform/homefiles/FileAtPath.h"

namespace lumaris::tools {

inline bool ReadNamedFile(const std::string& named, size_t maxBytes, std::string& out, std::string& why) {
    return platform::homefiles::ReadNamedFile(named, maxBytes, false, out, why);
}

}  // namespace lumaris::tools

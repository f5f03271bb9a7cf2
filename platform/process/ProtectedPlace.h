#pragma once
// Where a program (or code) that root runs must lie: a place only root or this process's user can
// change.
#include <string>

namespace lumaris::platform {

// True when nobody but root or this process's effective user can replace or change the file at
// path: it is a regular file (not a link) and it and every folder above it, as named and as links
// resolve, are owned by root or the effective user and writable by neither the group nor others; a
// sticky folder writable by all (such as /tmp) is refused too. The folders are walked up to "/", or
// up to the profile's system root for a path under it (a test's system lies in a temporary folder).
// why names the first offender.
bool IsProtectedPlace(const std::string& path, std::string& why);

}  // namespace lumaris::platform

#pragma once
// Where a program (or code) that root runs must lie: a place only root or this process's user can
// change.
#include <string>

namespace lumaris::platform {

// True when nobody but root or this process's effective user can replace or change the file at
// path: it is a regular file (not a link) and it and every folder above it, as named and as links
// resolve, are owned by root or the effective user and no one else may write them (OthersMayChange). A
// sticky folder others may write (such as /tmp) is passed only onto an entry of root's or the
// effective user's that is not a link (root's own temporary folder there), which only its owner can
// rename or remove; another user's entry or a link in it is refused. The folders are walked up to
// "/", or up to the profile's system root for a path under it (a test's system lies in a temporary
// folder). why names the first offender.
bool IsProtectedPlace(const std::string& path, std::string& why);

}  // namespace lumaris::platform

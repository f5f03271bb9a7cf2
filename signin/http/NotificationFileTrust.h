#pragma once
// Which notification files may be believed: any process can write into a shared folder.
#include <string>

namespace orvex::zol::internal {

// True for a regular file with one link (not a link) owned by root, the process's user or the console
// user that no other user may write (its word is read), in a folder owned by one of them that nobody
// else may write to (platform/homefiles' rule). Both are looked at below their folders reached by the
// walk (LookAtPath: in the console user's home as that user), never through a link of another user's.
// why (when given) says what the file is not: "is not there", "is a file of uid 1000's that every
// user (mode 0666) may write", "lies in a folder that is open to other users".
bool IsTrustedNotificationFile(const std::string& path, std::string* why = nullptr);
// The folder half of the rule alone; why (when given) says what the folder at the path is not, such as
// "is no longer at its path", "cannot be read now" (a folder on the way may not be searched), "is open
// to other users" or "is not reached (<the walk's reason>)".
bool IsTrustedNotificationFolder(const std::string& folder, std::string* why = nullptr);

}  // namespace orvex::zol::internal

#pragma once
// Which notification files may be believed: any process can write into a shared folder.
#include <string>

namespace orvex::zol::internal {

// True for a regular file with one link (not a link) owned by root, the process's user or the console
// user, in a folder owned by one of them that nobody else may write to (platform/homefiles' rule).
bool IsTrustedNotificationFile(const std::string& path);
// The folder half of the rule alone; why (when given) says what the folder at the path is not, such as
// "is no longer at its path", "cannot be read now" (a folder on the way may not be searched) or "is open
// to other users".
bool IsTrustedNotificationFolder(const std::string& folder, std::string* why = nullptr);

}  // namespace orvex::zol::internal

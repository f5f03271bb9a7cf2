#pragma once
// Which notification files may be believed: any process can write into a shared folder.
#include <string>

namespace orvex::zol::internal {

// True for a regular file with one link (not a link) owned by root, the process's user or the console
// user, in a folder owned by one of them that nobody else may write to (platform/homefiles' rule).
bool IsTrustedNotificationFile(const std::string& path);
// The folder half of the rule alone.
bool IsTrustedNotificationFolder(const std::string& folder);

}  // namespace orvex::zol::internal

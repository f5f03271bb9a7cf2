#include "signin/http/NotificationFileTrust.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/homefiles/HomeFiles.h"
#include "signin/platform/FolderChain.h"
#include "signin/platform/ZolFileUtils.h"

namespace orvex::zol::internal {

namespace home = lumaris::platform::homefiles;

bool IsTrustedNotificationFolder(const std::string& folder, std::string* why) {
    struct stat st {};
    std::string refused;
    if (folder.empty() || !LookAtPath(folder, st, &refused)) {
        if (why != nullptr) {
            if (!folder.empty() && errno == EACCES)
                *why = "cannot be read now";
            else if (!refused.empty() && errno != ENOENT && errno != ENOTDIR)
                *why = "is not reached (" + refused + ")";
            else
                *why = "is no longer at its path";
        }
        return false;
    }
    home::FolderAccess access;
    access.refuseShared = true;
    std::string reason;
    if (home::IsTrustedFolder(st, access, &reason)) return true;
    if (why != nullptr)
        *why = reason == "writable by group or others" ? "is open to other users" : "is " + reason;
    return false;
}

bool IsTrustedNotificationFile(const std::string& path) {
    struct stat st {};
    // Only a change of it counts, its content is never read: its own write bits do not matter.
    home::Rule rule;
    rule.othersMayWrite = true;
    if (!LookAtPath(path, st) || !home::IsTrustedFile(st, rule)) return false;
    std::string folder = path;
    if (!ZolFileUtils::GetParentDirectory(folder)) return false;
    return IsTrustedNotificationFolder(folder);
}

}  // namespace orvex::zol::internal

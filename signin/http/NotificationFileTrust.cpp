#include "signin/http/NotificationFileTrust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/homefiles/HomeFiles.h"
#include "signin/platform/ZolFileUtils.h"

namespace orvex::zol::internal {

namespace home = lumaris::platform::homefiles;

bool IsTrustedNotificationFolder(const std::string& folder, std::string* why) {
    struct stat st {};
    if (folder.empty() || ::lstat(folder.c_str(), &st) != 0) {
        if (why != nullptr)
            *why = !folder.empty() && errno == EACCES ? "cannot be read now" : "is no longer at its path";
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
    if (::lstat(path.c_str(), &st) != 0 || !home::IsTrustedFile(st)) return false;
    std::string folder = path;
    if (!ZolFileUtils::GetParentDirectory(folder)) return false;
    return IsTrustedNotificationFolder(folder);
}

}  // namespace orvex::zol::internal

#include "signin/http/NotificationFileTrust.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/homefiles/HomeFiles.h"
#include "signin/platform/ZolFileUtils.h"

namespace orvex::zol::internal {

namespace home = lumaris::platform::homefiles;

bool IsTrustedNotificationFolder(const std::string& folder) {
    struct stat st {};
    home::FolderAccess access;
    access.refuseShared = true;
    return !folder.empty() && ::lstat(folder.c_str(), &st) == 0 && home::IsTrustedFolder(st, access);
}

bool IsTrustedNotificationFile(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !home::IsTrustedFile(st)) return false;
    std::string folder = path;
    if (!ZolFileUtils::GetParentDirectory(folder)) return false;
    return IsTrustedNotificationFolder(folder);
}

}  // namespace orvex::zol::internal

#include "signin/http/NotificationFileTrust.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/folders/Profile.h"
#include "signin/platform/ZolFileUtils.h"

namespace orvex::zol::internal {
namespace {

bool TrustedOwner(uid_t owner) {
    if (owner == 0 || owner == ::geteuid()) return true;
    const auto profile = lumaris::platform::Profile::Current();
    const auto& user = profile->GetConsoleUser();
    return user && user->uid == owner;
}

}  // namespace

bool IsTrustedNotificationFolder(const std::string& folder) {
    struct stat st {};
    if (folder.empty() || ::stat(folder.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && TrustedOwner(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsTrustedNotificationFile(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || !TrustedOwner(st.st_uid)) return false;
    std::string folder = path;
    if (!ZolFileUtils::GetParentDirectory(folder)) return false;
    return IsTrustedNotificationFolder(folder);
}

}  // namespace orvex::zol::internal

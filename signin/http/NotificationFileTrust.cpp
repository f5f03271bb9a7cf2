/*
 * Decides from a path's file status whether a notification file or its folder may be believed, and
 * words the reason when not. The file check looks at the file first, then cuts the path to its
 * parent and applies the folder check to that, so both must pass. Each refusal text is a phrase
 * that continues a sentence about the path.
 */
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
    // The empty path is tested first: LookAtPath then does not run, errno says nothing about this
    // folder, and the chain below ends at its last text.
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
    // Matches the rule's reason by its exact words; other reasons are passed on after "is ".
    if (why != nullptr)
        *why = reason == "writable by group or others" ? "is open to other users" : "is " + reason;
    return false;
}

bool IsTrustedNotificationFile(const std::string& path, std::string* why) {
    struct stat st {};
    std::string refused;
    if (!LookAtPath(path, st, &refused)) {
        if (why != nullptr)
            *why = errno == ENOENT || refused.empty() ? "is not there" : "is not reached (" + refused + ")";
        return false;
    }
    // Its word is read (SIGNIN, SIGNOUT, NEWDT): a file another user may write is no one's word.
    std::string reason;
    if (!home::IsTrustedFile(st, {}, &reason)) {
        if (why != nullptr) *why = "is " + reason;
        return false;
    }
    // GetParentDirectory changes its argument in place, so it works on a copy of the path.
    std::string folder = path;
    if (!ZolFileUtils::GetParentDirectory(folder)) {
        if (why != nullptr) *why = "has no folder";
        return false;
    }
    std::string folderWhy;
    if (IsTrustedNotificationFolder(folder, &folderWhy)) return true;
    // The folder's phrase is nested, as in "lies in a folder that is no longer at its path".
    if (why != nullptr) *why = "lies in a folder that " + folderWhy;
    return false;
}

}  // namespace orvex::zol::internal

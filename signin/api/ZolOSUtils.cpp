/*
 * Builds the file paths the sign-in library works with and reads or writes small files at them.
 * Paths start from one of two folders: the user's own maker folder, created on demand, or the
 * machine-wide one, which is only looked up. Lookups report a missing folder through their result,
 * and the path-list methods append to the caller's vector without clearing it.
 */
#include "signin/api/ZolOSUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>

#include "signin/api/LibraryLog.h"
#include "signin/api/ZolConstants.h"
#include "signin/api/ZolLibFactory.h"
#include "signin/platform/NotificationFiles.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/ZolFileUtils.h"

namespace orvex::zol::internal {
namespace {

// "<user Application Support>/Orvex", created when missing.
bool UserMakerFolder(std::string& folder) {
    std::string base;
    if (OSUtils::GetUserAppSupportFolderPath(base) != 0) return false;
    folder = base + "/" + constants::kMakerFolderName;
    return ZolFileUtils::IsDirectoryExists(folder) || ZolFileUtils::CreateDirectoryTree(folder);
}

}  // namespace

// Tries the shared-components location before the installer framework and takes the first that is
// a regular file. On failure the path is empty, and the status is that of the folder lookup, or 1
// when neither file exists.
int32_t ZolOSUtils::GetHelperAppPath(std::string& path) {
    std::string base;
    int32_t status = OSUtils::GetOrvexAppSupportFolderPath(base);
    if (status != 0) {
        path.clear();
        return status;
    }
    // The machine-wide base already ends in a slash, so the folder names follow it directly,
    // unlike in UserMakerFolder.
    const std::string candidates[] = {
        base + kHelperSharedComponentsFolder + "/" + kHelperComponentFolder + "/" + kHelperExecutablePath,
        base + kHelperInstallerFrameworkFolder + "/" + kHelperInstallerFrameworkSubFolder + "/" +
            kHelperExecutablePath,
    };
    for (const auto& candidate : candidates) {
        if (OSUtils::CheckRegularFileExists(candidate) == 0) {
            path = candidate;
            return 0;
        }
    }
    path.clear();
    return 1;
}

// Adds the user's notification file and, when there is one, the container's. Starting from an
// empty list, a declared sandbox gives container then user, and otherwise user then container.
int32_t ZolOSUtils::GetSSOFilePaths(std::vector<std::string>& paths) {
    std::string folder;
    if (!UserMakerFolder(folder)) return 1;
    paths.push_back(folder + "/" + kSignOnNotificationFileName);

    std::string containerPath;
    // Having no container path is not a failure: the user's path is already in the list and is
    // enough.
    if (OSUtils::GetSandboxedNotificationFilePath(containerPath) != 0 || containerPath.empty()) return 0;
    const bool declared = ZolLibFactory::GetInstance()->IsAppSandboxed();
    bool computed = false;
    // A computed sandbox state that differs from the declared one is only logged; the declared one
    // decides the order below.
    if (OSUtils::IsAppSandboxed(computed) == 0 && computed != declared) {
        WithLibraryLogger("ZolOSUtils", [&](Logger& log) {
            log.LogError("", "%s: lSandboxed=%d, lSandboxedCalculated=%d", "GetSSOFilePaths", declared ? 1 : 0,
                         computed ? 1 : 0);
        });
    }
    // Inserts just before the user path pushed above, so entries the caller already had keep their
    // places at the front.
    if (declared)
        paths.insert(paths.begin() + static_cast<std::ptrdiff_t>(paths.size() - 1), containerPath);
    else
        paths.push_back(containerPath);
    return 0;
}

int32_t ZolOSUtils::AddStatusNotificationFilePath(std::vector<std::string>& paths) {
    std::string folder;
    if (!UserMakerFolder(folder)) return 1;
    paths.push_back(folder + "/" + kStatusNotificationFileName);
    return 0;
}

int32_t ZolOSUtils::GetOperatingConfigsFolder(std::string& path) {
    std::string base;
    if (OSUtils::GetOrvexAppSupportFolderPath(base) != 0) return 1;
    path = base + kOperatingConfigsFolderName;
    return 0;
}

bool ZolOSUtils::IsKeychainRouteConfigPresent() {
    std::string folder;
    if (GetOperatingConfigsFolder(folder) != 0) return false;
    return ZolFileUtils::IsFileExists(folder + "/" + kKeychainRouteConfigFileName);
}

// Writes a temporary file beside the target and renames it over the target, so a reader sees the
// old content or the new, never a part. The same folder matters because rename cannot cross file
// systems.
int32_t ZolOSUtils::WriteStringToFile(const std::string& content, const std::string& path) {
    if (path.empty()) return 1;
    struct stat old {};
    const bool replacing = ::stat(path.c_str(), &old) == 0;
    if (replacing && !S_ISREG(old.st_mode)) return 1;
    std::string temp;
    int fd = -1;
    std::random_device random;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random()));
        temp = path + suffix;
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name already taken is worth another random suffix; other errors would come back
        // on each attempt.
        if (fd < 0 && errno != EEXIST) return 1;
    }
    if (fd < 0) return 1;
    // A replaced file passes its permission bits on to its successor; a new one keeps the 0600 it
    // was opened with.
    bool ok = !replacing || ::fchmod(fd, old.st_mode & 07777) == 0;
    for (size_t done = 0; ok && done < content.size();) {
        // write may take fewer bytes than asked, so the loop goes on from what was done, and an
        // interrupted call is simply repeated.
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    ok = ok && ::fsync(fd) == 0;
    // close stands first in the expression so that the descriptor is released even when an earlier
    // step failed.
    ok = ::close(fd) == 0 && ok;
    ok = ok && std::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok ? 0 : 1;
}

bool ZolOSUtils::ReadFirstLineFromMakerFolder(const std::string& fileName, std::string& line) {
    line.clear();
    std::string folder;
    if (OSUtils::GetOrvexAppSupportFolderPath(folder) != 0) return false;
    std::ifstream in(folder + fileName, std::ios::binary);
    if (!in) return false;
    // A file that starts with a line feed gives true with an empty line; only a file with no bytes
    // fails here. A carriage return before the line feed stays in the line.
    return static_cast<bool>(std::getline(in, line));
}

}  // namespace orvex::zol::internal

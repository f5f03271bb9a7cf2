/*
 * Builds the paths of the library's helper application, notification files and setting files, and
 * reads or replaces small files. Two roots are used: the console user's maker folder, walked by
 * descriptor and created where missing, and the folder OSUtils reports, to which names are joined
 * without a separator, so it has to end in a slash. The getters for user files open the maker
 * folder just to make it and prove it usable, then return text, while OpenUserMakerFolder hands
 * the descriptor on. No state is kept between calls.
 */
#include "signin/base/ZolOSUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform/folders/Profile.h"
#include "platform/homefiles/FileAtPath.h"
#include "platform/homefiles/HeldFolder.h"
#include "platform/homefiles/HomeFiles.h"
#include "platform/homefiles/ShownPath.h"
#include "signin/base/ZolConstants.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/platform/FolderChain.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/NotificationFiles.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/ZolFileUtils.h"

namespace orvex::zol::internal {
namespace {

// "<user Application Support>/Orvex", walked from the console user's home without following a link.
// Folders made on the way get the modes the user's own run gives them (0755, the maker folder 0700)
// and, when root makes them, the console user as owner. The descriptor, or -1 (a refusal is logged).
int OpenMakerFolderChain(std::string& folder) {
    std::string home;
    if (!OSUtils::GetConsoleUserHomeFolder(home)) return -1;
    FolderChainOptions options;
    options.mode = 0755;
    options.lastMode = 0700;
    // Without a console user the owner option stays unset.
    if (auto user = lumaris::platform::Profile::Current()->GetConsoleUser())
        options.owner = FolderOwner{user->uid, user->gid};
    std::string why;
    int fd = OpenFolderChain(home, {"Library", "Application Support", constants::kMakerFolderName}, options, &why);
    if (fd < 0) {
        // The walk may fail without giving a reason; errno is then turned into text at once,
        // before the logging calls can overwrite it.
        if (why.empty()) why = std::strerror(errno);
        WithLibraryLogger("ZolOSUtils", [&](Logger& log) {
            log.LogError("", "%s: cannot use the maker folder: %s", "UserMakerFolder", why.c_str());
        });
        return -1;
    }
    // Set only on success, so a caller's string is untouched on failure. The text has to name the
    // same components as the walk above.
    folder = home + "/Library/Application Support/" + constants::kMakerFolderName;
    return fd;
}

// Creates the folder if needed and yields its path; the descriptor is closed at once because these
// callers need only the text.
bool UserMakerFolder(std::string& folder) {
    int fd = OpenMakerFolderChain(folder);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

int32_t ZolOSUtils::GetHelperAppPath(std::string& path, std::string* why) {
    std::string base;
    int32_t status = OSUtils::GetOrvexAppSupportFolderPath(base);
    if (status != 0) {
        path.clear();
        if (why != nullptr) *why = "no application support folder";
        return status;
    }
    // Order is preference. With a base of "/B/" the first candidate is "/B/SharedComponents/ZOLU/"
    // followed by the executable path.
    const std::string candidates[] = {
        base + kHelperSharedComponentsFolder + "/" + kHelperComponentFolder + "/" + kHelperExecutablePath,
        base + kHelperInstallerFrameworkFolder + "/" + kHelperInstallerFrameworkSubFolder + "/" +
            kHelperExecutablePath,
    };
    std::string notes;
    for (const auto& candidate : candidates) {
        // Zeroed so that the S_ISDIR tests below are false when the look fails before filling it
        // in.
        struct stat st {};
        std::string reason;
        if (lumaris::platform::homefiles::LookAtPath(candidate, st, &reason) && !S_ISDIR(st.st_mode)) {
            path = candidate;
            return 0;
        }
        const std::string shown = lumaris::platform::homefiles::ShownPath(candidate);
        // A folder replaces whatever reason was given, since the look itself succeeded; otherwise
        // errno text serves only when no reason came back.
        if (reason.empty() || S_ISDIR(st.st_mode))
            reason = shown + ": " + (S_ISDIR(st.st_mode) ? "a folder" : std::strerror(errno));
        notes += (notes.empty() ? "" : "; ") + reason;
    }
    path.clear();
    if (why != nullptr) *why = "no helper application: " + notes;
    return 1;
}

// Appends to the caller's list. Only the user folder is required: a missing container path still
// returns 0 with the one entry added.
int32_t ZolOSUtils::GetSSOFilePaths(std::vector<std::string>& paths) {
    std::string folder;
    if (!UserMakerFolder(folder)) return 1;
    paths.push_back(folder + "/" + kSignOnNotificationFileName);

    std::string containerPath;
    if (OSUtils::GetSandboxedNotificationFilePath(containerPath) != 0 || containerPath.empty()) return 0;
    const bool declared = ZolLibFactory::GetInstance()->IsAppSandboxed();
    bool computed = false;
    // A mismatch between the declared and the computed sandbox state is only logged; the declared
    // one decides the order below.
    if (OSUtils::IsAppSandboxed(computed) == 0 && computed != declared) {
        WithLibraryLogger("ZolOSUtils", [&](Logger& log) {
            log.LogError("", "%s: lSandboxed=%d, lSandboxedCalculated=%d", "GetSSOFilePaths", declared ? 1 : 0,
                         computed ? 1 : 0);
        });
    }
    // The container path goes just before the entry pushed above, not at the front of the list:
    // with two entries already from the caller, the size is now 3 and it lands at index 2, leaving
    // the caller's entries first.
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

// The file's content is not read; being able to open it is the whole answer.
bool ZolOSUtils::IsKeychainRouteConfigPresent() {
    std::string folder;
    if (GetOperatingConfigsFolder(folder) != 0) return false;
    const std::string path = folder + "/" + kKeychainRouteConfigFileName;
    std::string why;
    const int fd = lumaris::platform::homefiles::OpenFileAtPath(path, &why);
    if (fd < 0) {
        // Copied before the logging below can change errno. ENOENT is the ordinary case of no
        // setting and stays silent; other failures are logged and also count as absent.
        const int error = errno;
        if (error != ENOENT) {
            WithLibraryLogger("ZolOSUtils", [&](Logger& log) {
                log.LogError("", "%s: the setting file %s is not taken: %s", "IsKeychainRouteConfigPresent",
                             path.c_str(), why.empty() ? std::strerror(error) : why.c_str());
            });
        }
        return false;
    }
    ::close(fd);
    return true;
}

int32_t ZolOSUtils::WriteStringToFile(const std::string& content, const std::string& path) {
    if (path.empty()) return 1;
    const size_t slash = path.rfind('/');
    // A bare "a.txt" is written in the current folder, and "/a.txt" needs the special case because
    // the text before its slash is empty. "/x/a.txt" splits into "/x" and "a.txt".
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    int dir = OpenFolderByPath(folder);
    if (dir < 0) return 1;
    int32_t status = WriteStringToFileAt(content, dir, name, false);
    ::close(dir);
    return status;
}

int32_t ZolOSUtils::WriteStringToFileAt(const std::string& content, int dir, const std::string& name,
                                        bool forConsoleUser, std::optional<mode_t> mode) {
    return ZolFileUtils::WriteStringToFileAt(dir, name, content, forConsoleUser, mode) ? 0 : 1;
}

int ZolOSUtils::OpenUserMakerFolder() {
    std::string folder;
    return OpenMakerFolderChain(folder);
}

bool ZolOSUtils::ReadFirstLineFromMakerFolder(const std::string& fileName, std::string& line) {
    line.clear();
    std::string folder;
    if (OSUtils::GetOrvexAppSupportFolderPath(folder) != 0) return false;
    // Through the home door: no link, no wait, bounded, as the console user in that user's home.
    std::string text;
    // The limit is 65536 bytes.
    if (!lumaris::platform::homefiles::ReadFileAtPath(folder + fileName, 64 * 1024, text)) return false;
    std::istringstream in(text);
    // getline fails only when there is nothing to extract: an empty file gives false, a file
    // holding just a line feed gives true with an empty line, and a last line without a line feed
    // still counts.
    return static_cast<bool>(std::getline(in, line));
}

}  // namespace orvex::zol::internal

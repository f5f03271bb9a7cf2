#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/folders/Profile.h"
#include "platform/folders/SystemFolders.h"
#include "platform/homefiles/HeldFolder.h"
#include "signin/platform/FolderChain.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/NotificationFiles.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/RegularFile.h"
#include "signin/platform/ZolFileUtils.h"

namespace orvex::zol::internal {
namespace {

constexpr mode_t kPrivateFolderMode = 0700;
constexpr size_t kWorkflowIdLength = 38;

std::optional<lumaris::platform::ConsoleUser> ConsoleUser() {
    return lumaris::platform::Profile::Current()->GetConsoleUser();
}

std::optional<FolderOwner> ConsoleUserAsOwner() {
    auto user = ConsoleUser();
    if (!user) return std::nullopt;
    return FolderOwner{user->uid, user->gid};
}

// Whether path names a folder the walk reaches (OpenFolderByPath).
bool IsFolder(const std::string& path) {
    const int fd = OpenFolderByPath(path);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::string Joined(const std::string& base, const std::vector<std::string>& components) {
    std::string path = base;
    for (const auto& name : components)
        path += "/" + name;
    return path;
}

// Makes the chain below the console user's home and sets folder to its path; the descriptor of its
// last folder, or -1 with folder untouched.
int ConsoleUserFolderChain(const std::vector<std::string>& components, std::string& folder) {
    std::string home;
    if (!OSUtils::GetConsoleUserHomeFolder(home)) return -1;
    int fd = OpenFolderChain(home, components, kPrivateFolderMode, ConsoleUserAsOwner());
    if (fd >= 0) folder = Joined(home, components);
    return fd;
}

// The same for the library's log folders (Library, Logs, ZOL): each used only as the console user's
// own (or this process's user's), anything else there left as it is and said. The walk acts as owner.
int ConsoleUserLogFolders(const std::vector<std::string>& components, const std::optional<FolderOwner>& owner,
                          std::string& folder) {
    std::string home;
    if (!OSUtils::GetConsoleUserHomeFolder(home)) return -1;
    FolderChainOptions options;
    options.mode = kPrivateFolderMode;
    options.owner = owner;
    int fd = OpenLogFolderChain(home, components, options);
    if (fd >= 0) folder = Joined(home, components);
    return fd;
}

int32_t ConsoleUserFolder(const std::vector<std::string>& components, std::string& folder) {
    int fd = ConsoleUserFolderChain(components, folder);
    if (fd < 0) return 1;
    ::close(fd);
    return 0;
}

void LogFolderError(const char* operation, const char* failure) {
    WithLibraryLogger("OSUtils", [&](Logger& log) { log.LogError("", "%s: %s", operation, failure); });
}

// Opens a chain below the process user's home; -1 when it cannot be made or is refused (logged with
// the path and why).
int ProcessHomeChain(const std::vector<std::string>& chain, std::string& path) {
    auto home = lumaris::platform::ProcessUserHome();
    if (!home) return -1;
    FolderChainOptions options;
    options.mode = kPrivateFolderMode;
    std::string why;
    int fd = OpenFolderChain(*home, chain, options, &why);
    if (fd >= 0) {
        path = Joined(*home, chain);
    } else if (!why.empty()) {
        WithLibraryLogger("FolderChain", [&](Logger& log) { log.LogError("", "Folder refused: %s", why.c_str()); });
    }
    return fd;
}

// The app-group container in the process user's home, with "licflags" below it when asked: its
// descriptor, or -1.
int AppGroupFolderFd(const char* operation, bool licflags, std::string& path) {
    try {
        std::vector<std::string> chain{"Library", "Group Containers", kAppGroupIdentifier};
        std::string folder;
        int fd = ProcessHomeChain(chain, folder);
        if (fd < 0) {
            LogFolderError(operation, "Failed in creating app group folder in mac");
            return -1;
        }
        if (licflags) {
            ::close(fd);
            chain.emplace_back("licflags");
            fd = ProcessHomeChain(chain, folder);
            if (fd < 0) {
                LogFolderError(operation, "Failed in creating licflags folder in mac");
                return -1;
            }
        }
        path = folder;
        return fd;
    } catch (...) {
        LogFolderError(operation, "Exception retrieving app group folder in mac");
        return -1;
    }
}

int32_t AppGroupFolder(const char* operation, bool licflags, std::string& path) {
    int fd = AppGroupFolderFd(operation, licflags, path);
    if (fd < 0) return 1;
    ::close(fd);
    return 0;
}

std::mutex gWidMutex;
bool gWidAttempted = false;

}  // namespace

bool OSUtils::GetConsoleUserHomeFolder(std::string& path) {
    auto user = ConsoleUser();
    if (user && !user->home.empty()) {
        path = user->home;
        return true;
    }
    auto own = lumaris::platform::ProcessUserHome();
    if (!own) return false;
    path = *own;
    return true;
}

int32_t OSUtils::SetOwnerToConsoleUser(int fd) {
    auto user = ConsoleUser();
    if (!user || fd < 0) return 1;
    // Through "" at the descriptor: a folder held only to pass through (O_PATH) is given too.
    return ::fchownat(fd, "", user->uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) == 0 ? 0 : 1;
}

int32_t OSUtils::GetLogsFolderPath(std::string& path) {
    std::string folder;
    const int fd = ConsoleUserLogFolders({"Library", "Logs"}, ConsoleUserAsOwner(), folder);
    if (fd < 0) return 1;
    ::close(fd);
    path = folder;
    return 0;
}

int OSUtils::OpenLogsFolder(std::string* path) {
    std::string folder;
    int fd = ConsoleUserLogFolders({"Library", "Logs"}, ConsoleUserAsOwner(), folder);
    if (fd >= 0 && path) *path = folder;
    return fd;
}

int OSUtils::OpenZolLogsFolder(std::string* path, bool* owned,
                               std::optional<lumaris::platform::homefiles::Owner>* person) {
    // Made as the console user, the folders are theirs; one found is never given away and is used only
    // as their own (or this process's user's).
    std::string folder;
    const auto walker = ConsoleUserAsOwner();
    const int fd = ConsoleUserLogFolders({"Library", "Logs", "ZOL"}, walker, folder);
    if (fd < 0) return -1;
    if (person && walker) *person = lumaris::platform::homefiles::Owner{walker->uid, walker->gid};
    auto user = ConsoleUser();
    struct stat st {};
    const bool theirs = user && ::fstat(fd, &st) == 0 && st.st_uid == user->uid;
    if (owned) *owned = theirs;
    if (path) *path = folder;
    return fd;
}

int32_t OSUtils::GetZolLogsFolderPath(std::string& path) {
    bool owned = false;
    int fd = OpenZolLogsFolder(&path, &owned);
    if (fd < 0) return 1;
    ::close(fd);
    return owned ? 0 : 1;
}

int32_t OSUtils::GetLibraryZolFolderPath(std::string& path) {
    return ConsoleUserFolder({"Library", "ZOL"}, path);
}

int OSUtils::OpenLibraryZolFolder(std::string* path) {
    std::string folder;
    const int fd = ConsoleUserFolderChain({"Library", "ZOL"}, folder);
    if (fd >= 0 && path) *path = folder;
    return fd;
}

int32_t OSUtils::GetUserAppSupportFolderPath(std::string& path) {
    std::string home;
    if (!GetConsoleUserHomeFolder(home)) return 1;
    path = home + "/Library/Application Support";
    return 0;
}

int32_t OSUtils::GetOrvexAppSupportFolderPath(std::string& path) {
    auto folder = lumaris::platform::SystemFolderPath(lumaris::platform::FolderDomain::Local,
                                                      lumaris::platform::FolderKind::ApplicationSupport);
    if (!folder) return 1;
    path = *folder + "/" + "Orvex" + "/";
    return 0;
}

int32_t OSUtils::GetOrvexAppSupportFolder(std::string& path) {
    return GetOrvexAppSupportFolderPath(path);
}

int32_t OSUtils::GetTempFolderPath(std::string& path) {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string result =
        (tmpdir && *tmpdir) ? std::string(tmpdir) : lumaris::platform::Profile::Current()->SystemPath("/tmp");
    if (result.empty() || result.back() != '/') result += "/";
    path = result;
    return 0;
}

std::mutex& OSUtils::TempPxbWidMutex() {
    return gWidMutex;
}

bool OSUtils::TempPxbWidAttempted() {
    return gWidAttempted;
}

void OSUtils::GetTempPxbWid(PxbWorkflowIdRecord& record) {
    std::lock_guard<std::mutex> lock(gWidMutex);
    if (gWidAttempted) return;
    std::string path;
    if (auto home = lumaris::platform::ProcessUserHome()) path = *home + "/Library/Application Support";
    path += "/Orvex/OOBE/temp_pxb_wid";
    // A regular file of a few bytes, reached by the walk (no link): anything else reads as missing.
    const std::string content = ReadTrustedFile(path, 64 * 1024).value_or("");
    if (content.size() >= kWorkflowIdLength) {
        record.id = content.substr(0, kWorkflowIdLength);
        record.status = 0;
    } else {
        record.status = 1;
    }
    gWidAttempted = true;
}

int32_t OSUtils::CheckRegularFileExists(const std::string& path) {
    struct stat st {};
    if (!LookAtPath(path, st)) return 1;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

int32_t OSUtils::CheckDirectoryExists(const std::string& path) {
    return !path.empty() && IsFolder(path) ? 0 : 1;
}

int32_t OSUtils::CreateDirectoryRecursive(const std::string& path) {
    if (path.empty()) return 1;
    // Reached and made through the walk (no link of another user's on the way; the folders made get
    // exactly 0775 through their descriptors). The mode is set through the folder held, and only on a
    // folder of this process's user: another user's folder keeps its mode.
    lumaris::platform::homefiles::HeldFolder::Options options;
    options.create = true;
    options.mode = 0775;
    const auto folder = lumaris::platform::homefiles::HeldFolder::Open(path, options);
    struct stat st {};
    bool ok = folder.ok() && ::fstat(folder.fd(), &st) == 0;
    if (ok && !folder.made() && st.st_uid == ::geteuid())
        ok = lumaris::platform::homefiles::ChangeFolderMode(folder.fd(), 0775) == 0;
    return ok ? 0 : 1;
}

int32_t OSUtils::GetFsStorageFolderLocation(std::string& path) {
    return AppGroupFolder("GetFsStorageFolderLocation", false, path);
}

int OSUtils::OpenFsStorageFolder(std::string* path) {
    std::string folder;
    int fd = AppGroupFolderFd("GetFsStorageFolderLocation", false, folder);
    if (fd >= 0 && path) *path = folder;
    return fd;
}

int32_t OSUtils::GetSandboxedFolderPath(std::string& path) {
    return AppGroupFolder("GetSandboxedFolderPath", true, path);
}

int32_t OSUtils::GetSandboxedNotificationFilePath(std::string& path) {
    std::string folder;
    if (GetSandboxedFolderPath(folder) != 0 || folder.empty()) return 1;
    path = folder + "/" + kSignOnNotificationFileNameV2;
    return 0;
}

namespace testhooks {
void ResetTempPxbWid() {
    std::lock_guard<std::mutex> lock(gWidMutex);
    gWidAttempted = false;
}
}  // namespace testhooks

}  // namespace orvex::zol::internal

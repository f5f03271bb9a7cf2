#include "foundation/FileUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "foundation/FileCopy.h"
#include "foundation/FoundationLog.h"
#include "foundation/LogFolder.h"
#include "platform/folders/Profile.h"
#include "platform/homefiles/FileAtPath.h"
#include "platform/homefiles/HeldFolder.h"
#include "platform/homefiles/HomeFiles.h"
#include "platform/homefiles/ShownPath.h"
#include "platform/homefiles/TrustedLink.h"

namespace fs = std::filesystem;

namespace OOBEUtils {
namespace {

constexpr const char* kTag = "FileUtils";

std::recursive_mutex& SwitchMutex() {
    static std::recursive_mutex m;  // "SwitchToLoginUserCriticalSection"
    return m;
}

// What is at path, its last name not followed, looked at below its folder held by the walk.
bool LStat(const std::string& path, struct stat& st) {
    return lumaris::platform::homefiles::LookAtPath(path, st);
}

bool IsDirNoFollow(const std::string& path) {
    struct stat st {};
    return LStat(path, st) && S_ISDIR(st.st_mode);
}

// Opens an existing folder. With home set (root making folders in the console user's home), the
// home is opened as its path says and no component below it may be a link.
// Whom work below home acts as: the console user (none outside a home).
std::optional<lumaris::platform::homefiles::Owner> HomePerson(const std::string& home) {
    if (home.empty()) return std::nullopt;
    return lumaris::platform::homefiles::ConsoleUserOwner();
}

// walkedAs (when given) receives whom the walk acted as: the one to act as for all work in the folder.
int OpenExistingFolder(const std::string& path, const std::string& home,
                       std::optional<lumaris::platform::homefiles::Owner>* walkedAs = nullptr) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (home.empty() || path.size() <= home.size()) {
        // Walked as every folder a run reaches is: a link only of root's or this user's, nothing of
        // someone else's taken from a folder another user controls.
        const auto held = lumaris::platform::homefiles::HeldFolder::Open(path, {});
        if (held.ok() && walkedAs != nullptr) *walkedAs = held.person();
        return held.ok() ? ::fcntl(held.fd(), F_DUPFD_CLOEXEC, 0) : -1;
    }
    // No way back out of the home, no link, and every folder opened as the person.
    lumaris::platform::homefiles::FolderAccess walk;
    walk.checkOwner = false;
    walk.rule.person = HomePerson(home);
    const int fd = lumaris::platform::homefiles::OpenFolderPathAt(::open(home.c_str(), flags), path, home.size(),
                                                                 walk, true);
    if (fd >= 0 && walkedAs != nullptr) *walkedAs = walk.rule.person;
    return fd;
}

bool IsInside(const std::string& path, const std::string& folder);
std::string SystemPath(const char* macPath);

// Makes path and its missing parents with mode (not subject to the umask). Each folder is made
// through its parent's descriptor, and only a folder this call made gets the mode and is handed to
// onCreated(fd). home: see OpenExistingFolder; below it the folders are made as the console user.
// floor (when given) and the folders above it are never made: false with ENOENT when it is missing.
template <typename F>
bool MakeDirs(const std::string& path, mode_t mode, F onCreated, const std::string& home = {},
              const std::string& floor = {}) {
    if (path.empty()) return false;
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    int fd = OpenExistingFolder(trimmed, home);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    if (errno != ENOENT) return false;  // a link below the home, not a folder, or no way in
    if (!floor.empty() && IsInside(floor, trimmed)) {
        errno = ENOENT;
        return false;
    }
    const auto slash = trimmed.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
    const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (slash != std::string::npos && slash > 0 && !MakeDirs(parent, mode, onCreated, home, floor)) return false;
    const int parentFd = OpenExistingFolder(parent, home);
    if (parentFd < 0) return false;
    // Below the home what was opened, made here or not, must be of a trusted owner.
    lumaris::platform::homefiles::FolderAccess access;
    access.create = true;
    access.mode = mode;
    access.checkOwner = !home.empty();
    access.rule.person = HomePerson(home);
    bool made = false;
    fd = lumaris::platform::homefiles::OpenFolderAt(parentFd, name, access, &made);
    ::close(parentFd);
    if (fd < 0) return false;
    if (made) onCreated(fd);
    ::close(fd);
    return true;
}

// The console user's home when this process is root and path lies in it: MakeDirs then follows no
// link below the home.
std::string GuardedHome(const std::string& path);

bool IsInside(const std::string& path, const std::string& folder) {
    if (folder.empty()) return false;
    if (path == folder) return true;
    std::string f = folder;
    if (f.back() != '/') f += '/';
    return path.compare(0, f.size(), f) == 0;
}

// Resolves a user or local folder and creates it when missing; folders created inside the console
// user's home are given to that user. A system root the profile names is never made, nor what is
// above it: a missing one is the profile's fault.
bool ResolveSystemFolder(FolderDomain domain, FolderKind kind, std::string& out) {
    auto path = lumaris::platform::SystemFolderPath(domain, kind);
    if (!path) return false;
    const std::string home = GuardedHome(*path);
    const std::string root = SystemPath("");
    bool ok = MakeDirs(
        *path, 0755,
        [](int) {},  // below a home the folders are made as the person: theirs already
        home, IsInside(*path, root) ? root : std::string());
    if (!ok) return false;
    out = *path;
    return true;
}

bool UserFolder(FolderKind kind, std::string& out) {
    LoginUserSwitch sw;
    return GetSystemFolder(FolderDomain::User, kind, out);
}

std::string SystemPath(const char* macPath) {
    return lumaris::platform::Profile::Current()->SystemPath(macPath);
}

bool IsValidUtf8(const std::string& s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > n) return false;
        if (len == 2 && c < 0xC2) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        if (len == 3) {
            unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
            if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) return false;
        }
        if (len == 4) {
            unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
            if ((c == 0xF0 && c1 < 0x90) || c > 0xF4 || (c == 0xF4 && c1 >= 0x90)) return false;
        }
        i += len;
    }
    return true;
}

std::string Latin1ToUtf8(const std::string& s) {
    std::string out;
    out.reserve(s.size() * 2);
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string Dirname(const std::string& path) {
    std::string copy = path;
    return ::dirname(copy.data());
}

// The deepest folder of path that is there, reached and held by the walk, and its path: false (errno)
// when the walk refuses a folder on the way, or when nothing of path is there.
bool HoldDeepestFolder(const std::string& path, lumaris::platform::homefiles::HeldFolder& held,
                       std::string& at) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (p.empty()) {
        errno = ENOENT;
        return false;
    }
    while (true) {
        held = lumaris::platform::homefiles::HeldFolder::Open(p, {});
        if (held.ok()) {
            at = p;
            return true;
        }
        if (errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG) return false;
        const std::string parent = Dirname(p);
        if (parent.empty() || parent == p) return false;
        p = parent;
    }
}

}  // namespace

LoginUserSwitch::LoginUserSwitch() : lock_(SwitchMutex()) {}
LoginUserSwitch::~LoginUserSwitch() = default;

bool GetConsoleUserIds(uid_t& uid, gid_t& gid) {
    auto profile = lumaris::platform::Profile::Current();
    const auto& user = profile->GetConsoleUser();
    if (!user) return false;
    uid = user->uid;
    gid = user->gid;
    return true;
}

void GiveToConsoleUser(int fd) {
    uid_t uid;
    gid_t gid;
    if (!GetConsoleUserIds(uid, gid)) return;
    if (geteuid() != 0) return;
    (void)!::fchown(fd, uid, gid);
}

namespace {

std::string GuardedHome(const std::string& path) {
    std::string home;
    if (::geteuid() != 0 || !GetConsoleUserHome(home) || home.empty()) return {};
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    return IsInside(path, home) ? home : std::string();
}

}  // namespace

// ---- Folder resolution -------------------------------------------------------------------------

bool GetSystemFolder(FolderDomain domain, FolderKind kind, std::string& out) {
    return ResolveSystemFolder(domain, kind, out);
}

bool GetConsoleUserHome(std::string& out) {
    LoginUserSwitch sw;
    auto home = lumaris::platform::ConsoleUserHome();
    if (!home) return false;
    out = *home;
    return true;
}

bool GetConsoleUserLibrary(std::string& out) {
    return UserFolder(FolderKind::Library, out);
}

bool GetConsoleUserMakerFolder(std::string& out) {
    std::string support;
    if (!UserFolder(FolderKind::ApplicationSupport, support)) return false;
    out = support + "/Orvex";
    return true;
}

bool GetRunningProgramPath(std::string& out) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return false;
    fs::path dir = exe.parent_path();
    // Inside a bundle the executable lies in <bundle>.app/Contents/MacOS.
    if (dir.filename() == "MacOS" && dir.parent_path().filename() == "Contents" &&
        dir.parent_path().parent_path().extension() == ".app") {
        out = dir.parent_path().parent_path().string();
    } else {
        out = exe.string();
    }
    return true;
}

bool GetWellKnownFolder(WellKnownFolderId id, std::string& out) {
    if (id >= kWellKnownFolderCount) return false;
    std::string base;
    auto local = [&](FolderKind kind, const char* suffix) {
        if (!GetSystemFolder(FolderDomain::Local, kind, base)) return false;
        out = base + suffix;
        return true;
    };
    auto user = [&](FolderKind kind, const char* suffix) {
        if (!UserFolder(kind, base)) return false;
        out = base + suffix;
        return true;
    };
    switch (id) {
        case 0:
            return local(FolderKind::Applications, "");
        case 2:
        case 3:
            return local(FolderKind::ApplicationSupport, "");
        case 9:
            return GetConsoleUserHome(out);
        case 10:
            // The console user's home from the user database; the profile holds it.
            return GetConsoleUserHome(out);
        case 11:
            return user(FolderKind::Documents, "");
        case 13:
            return user(FolderKind::ApplicationSupport, "");
        case 14:
            return local(FolderKind::Users, "/Shared");
        case 16:
            return local(FolderKind::Applications, "/Utilities");
        case 17:
            return local(FolderKind::ApplicationSupport, "/../LaunchAgents/");
        case 18:
            out = SystemPath("/tmp");
            return true;
        case 19:
            return GetRunningProgramPath(out);
        case 20:
            if (!GetRunningProgramPath(base)) return false;
            out = Dirname(base);
            return true;
        case 21:
        case 22:
        case 23:
            return local(FolderKind::ApplicationSupport, "/Orvex");
        case 24:
            return user(FolderKind::ApplicationSupport, "/Orvex");
        case 25:
            out = SystemPath("/Users/Shared/Orvex");
            return true;
        case 26:
            return local(FolderKind::ApplicationSupport, "/Orvex/OOBE");
        case 27:
            return user(FolderKind::ApplicationSupport, "/Orvex/OOBE");
        case 28:
            out = SystemPath("/Users/Shared/Orvex/OOBE");
            return true;
        case 29:
            return local(FolderKind::Applications, "/Utilities/Orvex Kit Manager/");
        case 30:
            return local(FolderKind::ApplicationSupport, "/Orvex/OOBE/Tarnel");
        case 31:
            return user(FolderKind::ApplicationSupport, "/Orvex/OOBE/Tarnel");
        case 32:
            return local(FolderKind::ApplicationSupport, "/Orvex/OrvexKitManager/OKMRefs");
        case 33:
        case 34:
            return local(FolderKind::ApplicationSupport, "/Orvex/ODCRefs");
        case 35:
        case 36:
            return local(FolderKind::ApplicationSupport, "/Orvex/Orvex Desktop Common");
        case 37:
        case 38:
            return local(FolderKind::Applications, "/Utilities/Orvex Lumaris/");
        case 39:
            return local(FolderKind::Library, "/Preferences");
        case 40:
            return user(FolderKind::Library, "/Preferences");
        case 41: {
            // Made (and given to the user) one folder at a time below the home, never through a link.
            const int fd = oobe::logfolder::OpenUserLogs(&out);
            if (fd < 0) return false;
            ::close(fd);
            return true;
        }
        case 42:
            return local(FolderKind::Library, "");
        case 43:
            return GetConsoleUserLibrary(out);
        case 44:
            return user(FolderKind::Desktop, "");
        case 45:
            return user(FolderKind::Downloads, "");
        case 46:
        case 47:
            return local(FolderKind::ApplicationSupport, "/Orvex/QEX");
        default:
            return false;  // 1, 4-8, 12, 15: not supported
    }
}

bool EnsureWellKnownFolder(WellKnownFolderId id, std::string& out, bool setPermissions) {
    std::string path;
    if (!GetWellKnownFolder(id, path)) return false;
    out = path;
    // Below a home MakeDirs opens what is there without a link, as the person.
    // Elsewhere the folder is walked to as every folder a run reaches.
    if (GuardedHome(path).empty() && lumaris::platform::homefiles::HeldFolder::Open(path, {}).ok())
        return true;
    const bool userOwned = (id == 24 || id == 27);
    if (userOwned && setPermissions) {
        // The user's folders, 0755 and given to the console user as they are made (never one that
        // was already there, never through a link).
        const std::string home = GuardedHome(path);
        return MakeDirs(
            path, 0755,
            [&](int fd) {
                if (!home.empty()) GiveToConsoleUser(fd);
            },
            home);
    }
    return CreateDirectoryWithPermissions(path, nullptr, setPermissions);
}

// ---- Tests and path text ------------------------------------------------------------------------

bool FileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool PathExists(const std::string& path, bool& isFolder) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        isFolder = false;
        return false;
    }
    isFolder = S_ISDIR(st.st_mode);
    return true;
}

bool IsSymbolicLink(const std::string& path) {
    struct stat st {};
    return LStat(path, st) && S_ISLNK(st.st_mode);
}

bool GetVolumeMountPoint(const std::string& path, std::string& out) {
    if (path.empty() || path.front() != '/') return false;
    // The deepest folder of the path that is there, reached by the walk.
    lumaris::platform::homefiles::HeldFolder held;
    std::string p;
    struct stat st {};
    if (!HoldDeepestFolder(path, held, p) || ::fstat(held.fd(), &st) != 0) return false;
    // Volumes named by the profile come first: the longest mount point that holds the path.
    auto profile = lumaris::platform::Profile::Current();
    const Json::Value& volumes = profile->Raw()["volumes"];
    std::string best;
    if (volumes.isArray()) {
        for (const auto& v : volumes) {
            std::string mp = profile->SystemPath(v.get("mountPoint", "").asString());
            while (mp.size() > 1 && mp.back() == '/')
                mp.pop_back();
            if (IsInside(p, mp) && mp.size() > best.size()) best = mp;
        }
    }
    if (!best.empty()) {
        out = best;
        return true;
    }
    // Otherwise the highest folder above it on the same device, climbed through ".." of the held
    // folder (only looked at, nothing is done there).
    std::string cur = p;
    int fd = ::fcntl(held.fd(), F_DUPFD_CLOEXEC, 0);
    while (fd >= 0 && cur != "/") {
        const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat ust {};
        if (up < 0 || ::fstat(up, &ust) != 0) {
            if (up >= 0) ::close(up);
            ::close(fd);
            return false;
        }
        if (ust.st_dev != st.st_dev) {
            ::close(up);
            break;
        }
        ::close(fd);
        fd = up;
        cur = Dirname(cur);
    }
    if (fd < 0) return false;
    ::close(fd);
    out = cur;
    return true;
}

bool IsVolumeRoot(const std::string& path) {
    std::string mp;
    return GetVolumeMountPoint(path, mp) && mp == path;
}

bool IsVolumeCaseSensitive(const std::string& path, bool& caseSensitive) {
    auto profile = lumaris::platform::Profile::Current();
    const Json::Value& volumes = profile->Raw()["volumes"];
    if (volumes.isArray() && volumes.size() > 0) {
        std::string mp;
        if (!GetVolumeMountPoint(path, mp)) return false;
        for (const auto& v : volumes) {
            std::string vmp = profile->SystemPath(v.get("mountPoint", "").asString());
            while (vmp.size() > 1 && vmp.back() == '/')
                vmp.pop_back();
            if (vmp == mp && v.isMember("caseSensitive")) {
                caseSensitive = v["caseSensitive"].asBool();
                return true;
            }
        }
    }
    // Probe: make a file below the folder's descriptor and look for it under another case; below a
    // home the folder is reached without a link and the probe made and removed as the person.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    if (!IsDirNoFollow(trimmed)) return false;
    const std::string home = GuardedHome(trimmed);
    const int folderFd = OpenExistingFolder(trimmed, home);
    if (folderFd < 0) return false;
    lumaris::platform::homefiles::ActAs as(HomePerson(home));
    if (!as.ok()) {
        ::close(folderFd);
        return false;
    }
    const std::string probe = ".lumaris-case-probe-" + std::to_string(::getpid());
    const std::string upper = ".LUMARIS-CASE-PROBE-" + std::to_string(::getpid());
    const int fd = ::openat(folderFd, probe.c_str(),
                            O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        ::close(folderFd);
        return false;
    }
    ::close(fd);
    struct stat st {};
    const bool foundUpper = ::fstatat(folderFd, upper.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    ::unlinkat(folderFd, probe.c_str(), 0);
    ::close(folderFd);
    caseSensitive = !foundUpper;
    return true;
}

std::string FindExistingAncestor(const std::string& path) {
    lumaris::platform::homefiles::HeldFolder held;
    std::string at;
    return HoldDeepestFolder(path, held, at) ? at : std::string();
}

bool GetLastPathComponent(const std::string& path, std::string& out) {
    auto slash = path.find_last_of('/');
    if (slash != std::string::npos) out = path.substr(slash + 1);
    return true;
}

bool RemoveLastPathComponent(std::string& path) {
    if (path.empty()) return false;
    path = Dirname(path);
    return true;
}

bool AppendPathComponent(std::string& path, const std::string& component) {
    if (path.empty() || component.empty()) return false;
    size_t start = component.find_first_not_of('/');
    if (path.back() != '/') path += '/';
    if (start != std::string::npos) path += component.substr(start);
    return true;
}

std::string ReplaceExtension(const std::string& path, const std::string& extension) {
    auto dot = path.find_last_of('.');
    if (dot == std::string::npos) return path + extension;
    return path.substr(0, dot) + extension;
}

bool GetPosixPermissions(const std::string& path, std::string& out) {
    if (path.empty()) return false;
    struct stat st {};
    if (!LStat(path, st)) return false;
    out = std::to_string(st.st_mode & 07777);
    return true;
}

bool GetFileSize(const std::string& path, uint64_t& size) {
    size = 0;
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

void PrependKeyValue(std::string& list, const std::string& name, int64_t value) {
    std::string item = name + ":" + std::to_string(value);
    list = list.empty() ? item : item + "," + list;
}

// ---- Changes ----------------------------------------------------------------------------------

bool CreateDirectory(const std::string& path, bool copyParentPermissions, oobe::Logger* logger) {
    return CreateDirectoryWithPermissions(path, logger, copyParentPermissions);
}

bool MakeUserFolders(const std::string& path, mode_t mode) {
    const std::string home = GuardedHome(path);
    return MakeDirs(
        path, mode,
        [](int) {},  // below a home the folders are made as the person: theirs already
        home);
}

bool CreateDirectoryWithPermissions(const std::string& path, oobe::Logger* logger,
                                    bool copyParentPermissions) {
    bool chownNew = false;
    uid_t owner = 0;
    gid_t group = 0;
    if (copyParentPermissions) {
        // The deepest folder there, reached by the walk and looked at through its descriptor.
        lumaris::platform::homefiles::HeldFolder held;
        std::string ancestor;
        const bool found = HoldDeepestFolder(path, held, ancestor);
        Report(logger, 30, kTag, " shouldSetPermission is true, parent folder found  =  %s ",
               ancestor.c_str());
        struct stat st {};
        if (found && ::fstat(held.fd(), &st) == 0) {
            Report(logger, 30, kTag, "shouldSetPermission is true,owner =%d,group =%d",
                   static_cast<int>(st.st_uid), static_cast<int>(st.st_gid));
            owner = st.st_uid;
            group = st.st_gid;
            chownNew = true;
        }
    }
    const std::string home = GuardedHome(path);
    bool ok = MakeDirs(
        path, 0775,
        [&](int fd) {
            // Below a home the folders are made as the person: theirs already.
            if (chownNew && home.empty()) (void)!::fchown(fd, owner, group);
        },
        home);
    if (!ok) {
        Report(logger, 50, kTag, "Failed to create directory at path ex %s ", path.c_str());
        return false;
    }
    return true;
}

bool CopyDirectory(const std::string& source, const std::string& destination) {
    if (!IsDirNoFollow(source) || destination.empty()) return false;
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return false;
    fs::copy(
        source, destination,
        fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing,
        ec);
    return !ec;
}

bool RenameDirectory(const std::string& from, const std::string& to, oobe::Logger* logger) {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    int err = errno;
    Report(logger, 50, kTag, "Failed to rename Error code (%d:%s) the directory from %s to %s.", err,
           strerror(err), from.c_str(), to.c_str());
    return false;
}

void GetSpecialPaths(std::vector<std::string>& list) {
    for (const char* p :
         {"/Applications", "/Library", "/Library/Application Support", "/Library/Preferences", "/System",
          "/Users", "/usr", "/var", "/bin", "/sbin", "/etc", "/private", "/usr/local"}) {
        list.push_back(SystemPath(p));
    }
    std::string home;
    if (GetConsoleUserHome(home)) list.push_back(home);
}

bool IsSpecialPath(const std::string& path, oobe::Logger* logger) {
    if (IsVolumeRoot(path)) {
        Report(logger, 40, kTag, "Path %s is a special path: Volume Root", path.c_str());
        return true;
    }
    std::vector<std::string> special;
    GetSpecialPaths(special);
    if (std::find(special.begin(), special.end(), path) != special.end()) {
        Report(logger, 40, kTag, "Path %s is a special path: System path", path.c_str());
        return true;
    }
    return false;
}

bool DeleteDirectory(const std::string& path, bool recursive, oobe::Logger* logger, bool logSuccess,
                     bool checkSpecial) {
    if (path.empty()) return false;
    if (checkSpecial && IsSpecialPath(path, nullptr)) {
        Report(logger, 40, kTag, "Directory to delete: %s is a special path, skipping.", path.c_str());
        return false;
    }
    if (!recursive && IsDirNoFollow(path)) {
        std::error_code ec;
        if (fs::directory_iterator(path, ec) != fs::directory_iterator()) return false;
    }
    std::error_code ec;
    struct stat st {};
    if (!LStat(path, st)) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    } else {
        fs::remove_all(path, ec);
    }
    if (ec) {
        Report(logger, 40, kTag, "Failed to remove file. Error: %s", ec.message().c_str());
        return false;
    }
    if (logSuccess) {
        Report(logger, 30, kTag, "Successfully deleted directory from path: %s. Recursive: %d", path.c_str(),
               recursive ? 1 : 0);
    }
    return true;
}

int32_t CheckPathLinks(const std::string& path, bool checkParents, bool checkHardLinks) {
    // Each look reaches its folder by the walk: a folder on the way the walk refuses (another user's
    // link, root's folder in a folder of theirs) counts as a linked parent.
    const auto refused = [] { return errno != ENOENT && errno != ENOTDIR; };
    struct stat st {};
    if (LStat(path, st)) {
        if (S_ISLNK(st.st_mode)) return kLinkCheckIsSymlink;
        if (checkHardLinks && !S_ISDIR(st.st_mode) && st.st_nlink >= 2) return kLinkCheckHardLinks;
    } else if (refused()) {
        return kLinkCheckParentIsSymlink;
    }
    if (checkParents) {
        const std::string var = SystemPath("/var");
        std::string cur = path;
        while (true) {
            std::string parent = cur;
            RemoveLastPathComponent(parent);
            if (parent == cur || parent.empty() || parent == "/var" || parent == var) break;
            if (LStat(parent, st) ? S_ISLNK(st.st_mode) : refused()) return kLinkCheckParentIsSymlink;
            cur = parent;
        }
    }
    return kLinkCheckOk;
}

namespace {
void Enumerate(const std::string& folder, const std::string& relative, bool recursive,
               const std::function<void(const std::string&, bool)>& visit) {
    std::string dirPath = relative.empty() ? folder : folder + "/" + relative;
    DIR* dir = ::opendir(dirPath.c_str());
    if (!dir) return;
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string rel = relative.empty() ? name : relative + "/" + name;
        // Looked at in the very folder listed, not followed.
        struct stat st {};
        entries.emplace_back(
            rel, ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode));
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end());
    for (const auto& [rel, isDir] : entries) {
        if (isDir && !recursive) continue;
        visit(rel, isDir);
        if (isDir) Enumerate(folder, rel, recursive, visit);
    }
}
}  // namespace

bool ListDirectory(const std::string& folder, std::vector<std::string>& paths, bool recursive) {
    Enumerate(folder, "", recursive, [&](const std::string& rel, bool) {
        std::string full = folder;
        AppendPathComponent(full, rel);
        paths.push_back(full);
    });
    return true;
}

bool FindFilesWithExtension(const std::string& folder, const std::string& extension,
                            std::vector<std::string>& paths, bool recursive) {
    std::string suffix = (!extension.empty() && extension.front() == '.') ? extension : "." + extension;
    Enumerate(folder, "", recursive, [&](const std::string& rel, bool) {
        if (rel.size() > suffix.size() &&
            rel.compare(rel.size() - suffix.size(), suffix.size(), suffix) == 0) {
            std::string full = folder;
            AppendPathComponent(full, rel);
            paths.push_back(full);
        }
    });
    return true;
}

namespace {

// The last component of path; empty when there is none to write.
std::string LeafName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return (name == "." || name == "..") ? std::string() : name;
}

// The folder holding a path, and whom work in it acts as.
struct ParentFolder {
    int fd = -1;
    std::optional<lumaris::platform::homefiles::Owner> person;
    std::string why;  // a refusal's reason, naming the folder, when the folder is not had
};

// Opens the folder holding path. Below the console user's home (as root) no component is followed
// when it is a link, and the work there is the person's. Elsewhere, unless skipLinkCheck, a folder on
// the way that is a link refuses (ELOOP or ENOTDIR): the walk from "/" follows none
// (OpenParentNoFollow); with skipLinkCheck the walk follows a link of root's or this user's
// (HeldFolder::Open). Either walk takes from another user's folder only what is theirs, and the work in
// a folder of another user's is that user's. A folder others may change is refused (EPERM).
ParentFolder OpenParentFolder(const std::string& path, bool skipLinkCheck) {
    namespace home = lumaris::platform::homefiles;
    ParentFolder out;
    const std::string parent = Dirname(path);
    const std::string homePath = GuardedHome(path);
    if (!homePath.empty()) {
        out.fd = OpenExistingFolder(parent, homePath);
        out.person = HomePerson(homePath);
        return out;
    }
    if (skipLinkCheck || path.empty() || path[0] != '/') {
        const auto held = home::HeldFolder::Open(parent, {}, &out.why);
        if (!held.ok()) return out;
        out.fd = ::fcntl(held.fd(), F_DUPFD_CLOEXEC, 0);
        out.person = held.person();
        return out;
    }
    std::string name;
    std::string walked;
    out.fd = OpenParentNoFollow(path, name, &walked);
    struct stat st {};
    if (out.fd < 0) {
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR) {
            out.why =
                home::ShownPath(parent) + ": a link or not a folder on the way, which is never followed";
        } else {
            // The folder the walk stopped at and its reason; the caller adds the system's text.
            const std::string text = std::string(": ") + std::strerror(error);
            if (walked.size() >= text.size() && walked.compare(walked.size() - text.size(), text.size(), text) == 0)
                walked.resize(walked.size() - text.size());
            out.why = walked;
        }
        errno = error;
        return out;
    }
    const std::string others =
        ::fstat(out.fd, &st) != 0 ? std::string("cannot be examined") : home::OthersMayChange(out.fd, st);
    if (!others.empty()) {
        ::close(out.fd);
        out.fd = -1;
        out.why = home::ShownPath(parent) + ": a folder of " + home::OwnerWord(st.st_uid) + " that " +
                  others + " may change: nothing is made or followed in it";
        errno = EPERM;
        return out;
    }
    if (home::IsAnotherUsersFolder(st.st_uid)) out.person = home::FolderOwner(st);
    return out;
}

std::function<void(const std::string&)>& BetweenLookAndAct() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

void LookedAt(const std::string& path) {
    if (BetweenLookAndAct()) BetweenLookAndAct()(path);
}

// Says line in *why (when given and nothing was said yet) with errno error; false.
bool Stays(std::string* why, const std::string& line, int error) {
    if (why != nullptr && why->empty()) *why = line;
    errno = error;
    return false;
}

// Whether name below dirFd holds the very entry st (0), nothing (ENOENT) or another entry (EBUSY).
int HoldsTheVeryEntry(int dirFd, const char* name, const struct stat& st) {
    struct stat now {};
    if (::fstatat(dirFd, name, &now, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    return now.st_dev == st.st_dev && now.st_ino == st.st_ino ? 0 : EBUSY;
}

// Whom an entry looked at (st) below dirFd is changed as: held in scope for the change, as the one
// rule (EntryChanger) says; said names both owners when it is another user. False (why said) when
// that user cannot be acted as.
bool ChangeAs(int dirFd, const struct stat& st, std::optional<lumaris::platform::homefiles::ActAs>& scope,
              std::string& said, const std::string& shown, std::string* why) {
    namespace home = lumaris::platform::homefiles;
    const auto changer = home::EntryChanger(dirFd, st, &said);
    if (!changer) return true;
    scope.emplace(changer);
    return scope->ok() || Stays(why, home::ShownPath(shown) + ": " + said + ", who cannot be acted as", errno);
}

// Removes name below dirFd (shown: its path, for messages), following no link: a folder with
// everything in it, at most depth folders deep (at 0 only an empty one), each entry only while its
// name still holds the very entry looked at, and another user's entry in a sticky folder as that
// user (ChangeAs). True when nothing is left there; else false with errno, why naming the first entry
// that stays.
bool RemoveEntryAt(int dirFd, const char* name, int depth, const std::string& shown, std::string* why) {
    namespace home = lumaris::platform::homefiles;
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT || Stays(why, home::ShownPath(shown) + ": " + std::strerror(errno), errno);
    std::optional<home::ActAs> as;
    std::string said;
    if (!ChangeAs(dirFd, st, as, said, shown, why)) return false;
    LookedAt(shown);
    // Refused as a user other than root: the entry, both owners and whom the call acts as.
    const auto fails = [&](int error, const char* what) {
        std::string reason = std::strerror(error);
        struct stat folder {};
        const uid_t uid = home::ActingUid();
        if ((error == EACCES || error == EPERM) && uid != 0 && ::fstat(dirFd, &folder) == 0)
            reason = home::NoAccessRefusal(st, folder, uid, what) + ": " + reason;
        return Stays(why, home::ShownPath(shown) + ": " + (said.empty() ? "" : said + ": ") + reason, error);
    };
    const auto another = [&] {
        return Stays(why, home::ShownPath(shown) + ": another entry is at its name now: it is left as it is",
                     EBUSY);
    };
    if (S_ISDIR(st.st_mode) && depth > 0) {
        // Emptied through the very folder looked at.
        const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat opened {};
        if (fd < 0 || ::fstat(fd, &opened) != 0) {
            const int error = errno;
            if (fd >= 0) ::close(fd);
            return error == ENOENT || (error == ELOOP || error == ENOTDIR ? another() : fails(error, "open"));
        }
        if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
            ::close(fd);
            return another();
        }
        std::vector<std::string> names;
        bool ok = ListNamesAt(fd, names) || fails(errno, "open");
        for (const auto& child : names)
            ok = RemoveEntryAt(fd, child.c_str(), depth - 1, shown + "/" + child, why) && ok;
        const int error = errno;
        ::close(fd);
        errno = error;
        if (!ok) {
            // What stays below another user's entry stayed for them: the line names both owners.
            if (why != nullptr && !said.empty()) *why = home::ShownPath(shown) + ": " + said + ": " + *why;
            return false;
        }
    }
    const int holds = HoldsTheVeryEntry(dirFd, name, st);
    if (holds == ENOENT) return true;
    if (holds == EBUSY) return another();
    if (holds != 0) return fails(holds, "look at");
    if (::unlinkat(dirFd, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
        return fails(errno, "remove");
    return true;
}

// Puts a new file at name below dirFd (shown: its path, for messages). make(dirFd, temporary,
// asTheProcess) makes it under a fresh temporary name (O_EXCL, its mode given through its
// descriptor; false with errno, EEXIST for a name taken); it is named last. With replace only the
// very entry looked at first goes (a file or a link, never a folder), without only where nothing is.
// person: made and named as that user (the console user's home, another user's folder); another
// user's entry in a sticky folder is replaced as that user (ChangeAs). False with errno and why.
bool PlaceNewFileAt(int dirFd, const char* name, const std::optional<lumaris::platform::homefiles::Owner>& person,
                    bool replace, const std::function<bool(int, const char*, bool)>& make,
                    const std::string& shown, std::string* why) {
    namespace home = lumaris::platform::homefiles;
    if (dirFd < 0 || name == nullptr || *name == '\0') return Stays(why, home::ShownPath(shown) + ": no name", EINVAL);
    static thread_local std::mt19937 random{std::random_device{}()};
    const home::ActAs as(person);
    if (!as.ok()) return Stays(why, home::ShownPath(shown) + ": its folder's owner cannot be acted as", errno);
    struct stat there {};
    const bool found = ::fstatat(dirFd, name, &there, AT_SYMLINK_NOFOLLOW) == 0;
    if (!found && errno != ENOENT) return Stays(why, home::ShownPath(shown) + ": " + std::strerror(errno), errno);
    if (found && !replace)
        return Stays(why, home::ShownPath(shown) + ": something is at its name already", EEXIST);
    if (found && S_ISDIR(there.st_mode))
        return Stays(why, home::ShownPath(shown) + ": a folder is at its name", EISDIR);
    std::optional<home::ActAs> owner;
    std::string said;
    if (found && !ChangeAs(dirFd, there, owner, said, shown, why)) return false;
    LookedAt(shown);
    const auto fails = [&](int error) {
        return Stays(why, home::ShownPath(shown) + ": " + (said.empty() ? "" : said + ": ") + std::strerror(error),
                     error);
    };
    char tmp[32] = {};
    bool made = false;
    for (int attempt = 0; attempt < 100 && !made; ++attempt) {
        std::snprintf(tmp, sizeof tmp, ".tmp-%08x", static_cast<unsigned>(random()));
        made = make(dirFd, tmp, !person && !owner);
        if (!made && errno != EEXIST) break;
    }
    if (!made) return fails(errno);
    int error = 0;
    if (!found) {
        if (::renameat2(dirFd, tmp, dirFd, name, RENAME_NOREPLACE) != 0) {
            error = errno;
            // A file system without RENAME_NOREPLACE: a second name refuses a name taken as well.
            if (error == EINVAL) error = ::linkat(dirFd, tmp, dirFd, name, 0) == 0 ? 0 : errno;
        }
    } else if (::renameat2(dirFd, tmp, dirFd, name, RENAME_EXCHANGE) == 0) {
        // The temporary name holds what was at the name: the very entry looked at, or all goes back.
        if (HoldsTheVeryEntry(dirFd, tmp, there) != 0) {
            ::renameat2(dirFd, tmp, dirFd, name, RENAME_EXCHANGE);
            error = EBUSY;
        }
    } else if (errno == EINVAL) {
        // A file system without RENAME_EXCHANGE: named while the name holds that very entry.
        error = HoldsTheVeryEntry(dirFd, name, there);
        if (error == 0 && ::renameat(dirFd, tmp, dirFd, name) != 0) error = errno;
    } else {
        error = errno;
    }
    // The temporary name goes: the new file not named, its second name, or the entry replaced.
    ::unlinkat(dirFd, tmp, 0);
    if (error == EBUSY || error == ENOENT)
        return Stays(why, home::ShownPath(shown) + ": another entry is at its name now: it is left as it is", EBUSY);
    if (error == EEXIST) return Stays(why, home::ShownPath(shown) + ": something is at its name now", EEXIST);
    return error == 0 || fails(error);
}

}  // namespace

namespace testhooks {
void SetBetweenLookAndAct(std::function<void(const std::string& path)> hook) {
    BetweenLookAndAct() = std::move(hook);
}
}  // namespace testhooks

bool ListNamesAt(int dirFd, std::vector<std::string>& names) {
    const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return false;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return false;
    }
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    return true;
}

namespace {

// Writes content as the new file at name below dirFd (PlaceNewFileAt, replacing what was looked at).
// giveMade: the file made goes to the console user when it is made as the process.
bool ReplaceFileAtAs(int dirFd, const char* name, const std::string& content,
                     const std::optional<lumaris::platform::homefiles::Owner>& person, bool giveMade,
                     const std::string& shown, std::string* why) {
    const auto write = [&](int dir, const char* tmp, bool asTheProcess) {
        lumaris::platform::homefiles::FileAccess access;
        access.flags = O_WRONLY | O_EXCL;
        access.create = true;
        access.mode = 0644;
        const int fd = lumaris::platform::homefiles::OpenFileAt(dir, tmp, access);
        if (fd < 0) return false;
        if (giveMade && asTheProcess) GiveToConsoleUser(fd);  // made by this call (O_EXCL)
        bool ok = true;
        size_t done = 0;
        while (ok && done < content.size()) {
            const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                ok = false;
            else
                done += static_cast<size_t>(n);
        }
        ok = ok && ::fsync(fd) == 0;
        ok = (::close(fd) == 0) && ok;
        if (!ok) {
            const int error = errno;
            ::unlinkat(dir, tmp, 0);
            errno = error == EEXIST ? EIO : error;
        }
        return ok;
    };
    return PlaceNewFileAt(dirFd, name, person, true, write, shown, why);
}

}  // namespace

bool CreateFileWithContentAtPath(const std::string& path, const std::string& content, oobe::Logger* logger,
                                 bool skipLinkCheck, bool giveToConsoleUser, std::string* why) {
    const std::string name = LeafName(path);
    if (path.empty() || name.empty()) {
        if (why != nullptr) *why = "not a path to a file: " + lumaris::platform::homefiles::ShownPath(path);
        return false;
    }
    const ParentFolder folder = OpenParentFolder(path, skipLinkCheck);
    if (folder.fd < 0) {
        const int error = errno;
        const std::string line = "Cannot open the folder of " + lumaris::platform::homefiles::ShownPath(path) +
                                 " without following a link: " + folder.why + (folder.why.empty() ? "" : ": ") +
                                 std::strerror(error);
        Report(logger, 40, kTag, "%s", line.c_str());
        if (why != nullptr) *why = line;
        return false;
    }
    // In the console user's home or another user's folder the file is that person's, made as them;
    // elsewhere one made here may be given to the console user.
    std::string failure;
    const bool ok = ReplaceFileAtAs(folder.fd, name.c_str(), content, folder.person,
                                    giveToConsoleUser && !folder.person, path, &failure);
    ::close(folder.fd);
    if (!ok) Report(logger, 40, kTag, "Cannot write %s", failure.c_str());
    if (!ok && why != nullptr) *why = "Cannot write " + failure;
    return ok;
}

bool ReplaceFileAt(int dirFd, const char* name, const std::string& content, bool giveToConsoleUser) {
    return ReplaceFileAtAs(dirFd, name, content, std::nullopt, giveToConsoleUser, name ? name : "", nullptr);
}

namespace {

// Removes what is at path (trailing slashes aside) below its folder held (OpenParentFolder with
// skipLinkCheck) as RemoveEntryAt removes it, depth folders deep. Nothing is there to remove when a
// folder on the way is missing (or, with notAFolder, is no folder).
bool RemoveAtPath(const std::string& path, bool skipLinkCheck, int depth, bool notAFolder, std::string* why) {
    namespace home = lumaris::platform::homefiles;
    if (why != nullptr) why->clear();
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const std::string name = LeafName(trimmed);
    if (name.empty() || trimmed == "/") return Stays(why, "not a path to an entry: " + home::ShownPath(path), EINVAL);
    const ParentFolder folder = OpenParentFolder(trimmed, skipLinkCheck);
    if (folder.fd < 0) {
        const int error = errno;
        if (error == ENOENT || (notAFolder && error == ENOTDIR)) return true;
        return Stays(why, (folder.why.empty() ? home::ShownPath(Dirname(trimmed)) : folder.why) + ": " +
                              std::strerror(error),
                     error);
    }
    bool ok = false;
    {
        home::ActAs as(folder.person);
        ok = as.ok() ? RemoveEntryAt(folder.fd, name.c_str(), depth, trimmed, why)
                     : Stays(why, home::ShownPath(trimmed) + ": its folder's owner cannot be acted as", errno);
    }
    const int error = errno;
    ::close(folder.fd);
    errno = error;
    return ok;
}

}  // namespace

bool RemoveEntryNoFollow(const std::string& path, std::string* why) {
    return RemoveAtPath(path, false, 64, false, why);
}

bool DeleteFile(const std::string& path, std::string* why) {
    // The folder reached by the walk, following root's links as every walk does.
    return path.empty() || RemoveAtPath(path, true, 0, true, why);
}

bool CopyFile(const std::string& source, const std::string& destination, bool overwrite,
              oobe::Logger* logger) {
    namespace home = lumaris::platform::homefiles;
    const auto refused = [&](const std::string& reason) {
        Report(logger, 50, kTag, "Error Failed to copy src file '%s' to dst file '%s'.", source.c_str(),
               destination.c_str());
        Report(logger, 50, kTag, "Not copied: %s", reason.c_str());
        return false;
    };
    // The source opened once by the walk: a regular file with one link of a trusted owner.
    std::string why;
    const int from = home::OpenFileAtPath(source, &why);
    if (from < 0) return refused(home::ShownPath(source) + ": " + why);
    const std::string name = LeafName(destination);
    if (destination.empty() || name.empty()) {
        ::close(from);
        return refused(home::ShownPath(destination) + ": not a path to a file");
    }
    CreateDirectoryWithPermissions(Dirname(destination), nullptr, false);
    const ParentFolder folder = OpenParentFolder(destination, true);
    if (folder.fd < 0) {
        const int error = errno;
        ::close(from);
        return refused((folder.why.empty() ? home::ShownPath(Dirname(destination)) : folder.why) + ": " +
                       std::strerror(error));
    }
    const auto copy = [from](int dir, const char* tmp, bool) {
        uint64_t budget = kCopyFileMaxBytes;
        return CopyOpenFileAt(from, dir, tmp, budget);
    };
    const bool ok = PlaceNewFileAt(folder.fd, name.c_str(), folder.person, overwrite, copy, destination, &why);
    ::close(folder.fd);
    ::close(from);
    return ok || refused(why);
}

std::string FormatFileIdentity(const FileIdentity& id) {
    return std::to_string(id.device) + ":" + std::to_string(id.inode);
}

bool ParseFileIdentity(const std::string& text, FileIdentity& id) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) return false;
    auto number = [](const std::string& digits, uint64_t& out) {
        if (digits.empty() || digits.size() > 20) return false;
        uint64_t value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            const uint64_t digit = static_cast<uint64_t>(c - '0');
            if (value > (UINT64_MAX - digit) / 10) return false;
            value = value * 10 + digit;
        }
        out = value;
        return true;
    };
    FileIdentity parsed;
    if (!number(text.substr(0, colon), parsed.device) || !number(text.substr(colon + 1), parsed.inode))
        return false;
    id = parsed;
    return true;
}

int OpenParentNoFollow(const std::string& path, std::string& name, std::string* why) {
    namespace home = lumaris::platform::homefiles;
    if (why != nullptr) why->clear();
    name = LeafName(path);
    if (path.empty() || path[0] != '/' || name.empty()) {
        errno = EINVAL;
        if (why != nullptr) *why = home::ShownPath(path) + ": not an absolute path to a file";
        return -1;
    }
    const std::string parent = Dirname(path);
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    std::string homePath;
    if (GetConsoleUserHome(homePath)) {
        while (homePath.size() > 1 && homePath.back() == '/')
            homePath.pop_back();
    }
    // Below the home, as the person (root).
    if (!homePath.empty() && homePath != "/" && IsInside(parent, homePath)) {
        const int fd = OpenExistingFolder(parent, homePath);
        if (fd < 0 && why != nullptr) *why = home::ShownPath(parent) + ": " + std::strerror(errno);
        return fd;
    }
    // One folder at a time from "/", following no link, so that a refusal names the folder refused.
    home::FolderAccess walk;
    walk.checkOwner = false;
    int fd = ::open("/", flags);
    std::string sofar;
    for (size_t start = 1; fd >= 0 && start < parent.size();) {
        size_t slash = parent.find('/', start);
        if (slash == std::string::npos) slash = parent.size();
        const std::string component = parent.substr(start, slash - start);
        start = slash + 1;
        if (component.empty() || component == ".") continue;
        sofar += "/" + component;
        std::string reason;
        int next = -1;
        if (component == "..") {
            errno = EACCES;
            reason = "\"..\" is not followed";
        } else {
            next = home::OpenFolderAt(fd, component, walk, nullptr, &reason);
        }
        const int saved = errno;
        ::close(fd);
        errno = saved;
        fd = next;
        if (fd < 0 && why != nullptr)
            *why = home::ShownPath(sofar) + ": " + (reason.empty() ? std::strerror(saved) : reason);
    }
    if (fd < 0 && why != nullptr && why->empty()) *why = "/: " + std::string(std::strerror(errno));
    return fd;
}

int OpenFolderGuarded(const std::string& path, std::optional<lumaris::platform::homefiles::Owner>* walkedAs) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    return OpenExistingFolder(trimmed, GuardedHome(trimmed), walkedAs);
}

bool ReadGuardedFileAt(int dirFd, const char* name, const std::optional<lumaris::platform::homefiles::Owner>& person,
                       std::string& out, size_t maxBytes) {
    out.clear();
    if (!person) return ReadFileToStringAt(dirFd, name, out, maxBytes);
    std::string data;
    lumaris::platform::homefiles::Rule rule;
    rule.person = person;
    if (!lumaris::platform::homefiles::ReadFileAt(dirFd, name, maxBytes, data, rule)) return false;
    out = IsValidUtf8(data) ? data : Latin1ToUtf8(data);
    return true;
}

bool RegularFileIdentityAt(int dirFd, const char* name, FileIdentity& id) {
    struct stat st {};
    if (dirFd < 0 || ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EPERM;
        return false;
    }
    id.device = static_cast<uint64_t>(st.st_dev);
    id.inode = static_cast<uint64_t>(st.st_ino);
    return true;
}

bool RegularFileIdentityNoFollow(const std::string& path, FileIdentity& id) {
    // As whom the walk that reached the folder went, never decided again from the path.
    const ParentFolder parent = OpenParentFolder(path, false);
    const int dirFd = parent.fd;
    const std::string name = LeafName(path);
    if (dirFd < 0 || name.empty()) {
        if (dirFd >= 0) ::close(dirFd);
        return false;
    }
    lumaris::platform::homefiles::ActAs as(parent.person);
    const bool ok = as.ok() && RegularFileIdentityAt(dirFd, name.c_str(), id);
    const int saved = errno;
    ::close(dirFd);
    errno = saved;
    return ok;
}

bool RemoveEntryAtNoFollow(int dirFd, const char* name) {
    return dirFd >= 0 && name != nullptr && RemoveEntryAt(dirFd, name, 64, name, nullptr);
}

bool ReadFileToString(const std::string& path, std::string& out) {
    if (!FileExists(path)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return false;
    std::string data = ss.str();
    // Not UTF-8: read it as a single-byte text.
    out = IsValidUtf8(data) ? data : Latin1ToUtf8(data);
    return true;
}

namespace {

// Reads at most maxBytes of the open file fd (a regular file), closing it.
bool ReadOpenFile(int fd, std::string& out, size_t maxBytes, bool* tooLarge) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        if (tooLarge != nullptr) *tooLarge = true;
        return false;
    }
    std::string data;
    data.reserve(static_cast<size_t>(st.st_size));
    char piece[64 * 1024];
    bool ok = true;
    while (true) {
        const ssize_t n = ::read(fd, piece, sizeof(piece));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        // The file may have grown since it was measured.
        if (static_cast<size_t>(n) > maxBytes - data.size()) {
            if (tooLarge != nullptr) *tooLarge = true;
            ok = false;
            break;
        }
        data.append(piece, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!ok) return false;
    out.swap(data);
    return true;
}

}  // namespace

bool ReadFileBytes(const std::string& path, std::string& out, size_t maxBytes, bool* tooLarge,
                   std::string* why) {
    out.clear();
    if (tooLarge != nullptr) *tooLarge = false;
    if (why != nullptr) why->clear();
    const std::string home = GuardedHome(path);
    if (!home.empty()) {
        // Root reading in the console user's home: through the home door, as the person.
        const std::string name = LeafName(path);
        const int dirFd = name.empty() ? -1 : OpenExistingFolder(Dirname(path), home);
        if (dirFd < 0) {
            if (why != nullptr) *why = std::strerror(errno);
            return false;
        }
        lumaris::platform::homefiles::Rule rule;
        rule.person = HomePerson(home);
        const bool ok = lumaris::platform::homefiles::ReadFileAt(dirFd, name, maxBytes, out, rule, tooLarge);
        ::close(dirFd);
        return ok;
    }
    // Elsewhere as every file named by its path is reached: from "/" through no link but root's in root's own
    // folders, a regular file with one link of a trusted owner, from another user's folder only theirs.
    const int fd = lumaris::platform::homefiles::OpenFileAtPathThroughTrustedLinks(path, why);
    if (fd < 0) return false;
    return ReadOpenFile(fd, out, maxBytes, tooLarge);
}

namespace {

bool ReadFileBytesAt(int dirFd, const char* name, std::string& out, size_t maxBytes) {
    out.clear();
    int fd = -1;
    do {
        fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    return fd >= 0 && ReadOpenFile(fd, out, maxBytes, nullptr);
}

}  // namespace

bool ReadFileToStringAt(int dirFd, const char* name, std::string& out, size_t maxBytes) {
    std::string data;
    out.clear();
    if (!ReadFileBytesAt(dirFd, name, data, maxBytes)) return false;
    out = IsValidUtf8(data) ? data : Latin1ToUtf8(data);
    return true;
}

bool ReadFileBytesNoFollow(const std::string& path, std::string& out, size_t maxBytes) {
    out.clear();
    const std::string name = LeafName(path);
    if (path.empty() || name.empty()) return false;
    const ParentFolder folder = OpenParentFolder(path, false);
    if (folder.fd < 0) return false;
    lumaris::platform::homefiles::ActAs as(folder.person);
    const bool ok = as.ok() && ReadFileBytesAt(folder.fd, name.c_str(), out, maxBytes);
    ::close(folder.fd);
    return ok;
}

bool ReadFileToString(const std::string& path, std::string& out, size_t maxBytes, bool* tooLarge) {
    std::string data;
    if (!ReadFileBytes(path, data, maxBytes, tooLarge)) {
        out.clear();
        return false;
    }
    out = IsValidUtf8(data) ? data : Latin1ToUtf8(data);
    return true;
}

}  // namespace OOBEUtils

/*
 * Checks that the temporary folder can be used, starts a system monitor, tells whether a path
 * holds an acceptable file or folder, and turns architecture and error numbers into short names.
 * The accessibility check tries to make a folder first and falls back to comparing permission
 * texts when that does not succeed. File and folder access goes through the homefiles walks rather
 * than plain path calls, so a path can be refused as well as missing. The functions keep no state
 * between calls; failures come back as false or an empty string, with many of them also logged.
 */
#include "installer/config/YVMUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "foundation/FileUtils.h"
#include "foundation/ProcessUtils.h"
#include "foundation/StringUtils.h"
#include "foundation/SystemInfo.h"
#include "installer/config/ModuleLog.h"
#include "platform/folders/Profile.h"
#include "platform/homefiles/FileAtPath.h"
#include "platform/homefiles/HeldFolder.h"
#include "platform/homefiles/MadeFolder.h"
#include "platform/homefiles/OwnerWord.h"
#include "platform/homefiles/ProgramAtPath.h"
#include "platform/homefiles/ShownPath.h"
#include "platform/process/Spawn.h"

namespace {

constexpr const char* kTag = "YVMUtils";
constexpr OOBEUtils::WellKnownFolderId kTempFolder = 18;

// A system monitor found along PATH, to be started for the console user (as root) or as this
// process's user: the walks' search of PATH as it will run (OpenProgramOnPath), each folder not
// searched logged once.
std::string FindSystemMonitor() {
    namespace homefiles = lumaris::platform::homefiles;
    const std::vector<std::string> monitors{"gnome-system-monitor", "plasma-systemmonitor", "ksysguard",
                                            "mate-system-monitor",  "xfce4-taskmanager",    "lxtask"};
    // Only root has to choose another user to run as. An empty optional stands for this process's
    // own user.
    const std::optional<homefiles::Owner> runAs =
        ::geteuid() == 0 ? homefiles::ConsoleUserOwner() : std::optional<homefiles::Owner>();
    // The fallback list applies when PATH is unset; a PATH that is set but empty is passed on as
    // it is.
    const char* path = std::getenv("PATH");
    std::string found;
    const int fd = homefiles::OpenProgramOnPath(monitors, path ? path : "/usr/local/bin:/usr/bin:/bin", runAs,
                                                &found, nullptr, [](const std::string& line) {
                                                    YVM_LOG(40, kTag, "%s", line.c_str());
                                                });
    if (fd < 0) return {};
    ::close(fd);
    // The descriptor only proved that the program could be opened, so it is closed and the path is
    // what the caller gets.
    return found;
}

// The permission bits of the entry at path itself (not followed), as decimal text: read through its
// parent folder, reached by the walks.
bool EntryPermission(const std::string& path, std::string& permission) {
    // Splits the path into parent and entry name: "/private/tmp" gives "/private" and "tmp", while
    // "/tmp" has its slash at 0 and gives "/" and "tmp". A path without a slash, or one that ends
    // in a slash, has no entry name and fails.
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash + 1 == path.size()) return false;
    const auto parent =
        lumaris::platform::homefiles::HeldFolder::Open(slash == 0 ? "/" : path.substr(0, slash), {});
    struct stat st {};
    if (!parent.ok() || !parent.Stat(path.substr(slash + 1), st)) return false;
    // The mask drops the file type but keeps the set-id and sticky bits. The text is decimal, so
    // octal 01777 becomes "1023" and 0755 becomes "493". On failure the caller's string is left
    // untouched.
    permission = std::to_string(st.st_mode & 07777);
    return true;
}

}  // namespace

bool YVMUtils::getPrivateTmpDirectoryPermission(std::string& permission) {
    std::string tmp;
    if (!OOBEUtils::GetWellKnownFolder(kTempFolder, tmp) || tmp.empty()) {
        YVM_LOG(50, kTag, "Inside getPrivateTmpDirectoryPermission. Error in fetching privateTmp path");
        return false;
    }
    // The path checked is the profile's place for /private/tmp; the folder fetched above is only a
    // precondition and is not what gets measured.
    const std::string path = lumaris::platform::Profile::Current()->SystemPath("/private/tmp");
    if (!EntryPermission(path, permission)) {
        YVM_LOG(50, kTag, "Inside getPrivateTmpDirectoryPermission. Error in fetching privateTmp permission");
        return false;
    }
    YVM_LOG(30, kTag, "Inside getPrivateTmpDirectoryPermission. Permission of /private/tmp is %s",
            permission.c_str());
    return true;
}

bool YVMUtils::getTmpDirectoryPermission(std::string& permission) {
    std::string tmp;
    if (!OOBEUtils::GetWellKnownFolder(kTempFolder, tmp) || tmp.empty()) {
        YVM_LOG(50, kTag, "Inside getTmpDirectoryPermission. Error in fetching tmp path");
        return false;
    }
    // Reads the entry itself, so if the temporary folder's path is a link, the bits are the link's
    // own and not its target's.
    if (!EntryPermission(tmp, permission)) {
        YVM_LOG(50, kTag, "Inside getTmpDirectoryPermission. Error in fetching tmp permission");
        return false;
    }
    YVM_LOG(30, kTag, "Inside getTmpDirectoryPermission. Permission of /tmp is %s", permission.c_str());
    return true;
}

bool YVMUtils::isPrivateTmpPermissionValid(const std::string& permission) {
    return permission == "1023";
}

bool YVMUtils::isTmpPermissionValid(const std::string& permission) {
    return permission == "493";
}

// Making a folder is the direct proof, so the permission texts are consulted only when the folder
// lookup, the GUID or the probe fails. The GUID serves as a name unlikely to clash with an
// existing entry.
bool YVMUtils::isTmpAccessible() {
    std::string tmp, guid;
    if (OOBEUtils::GetWellKnownFolder(kTempFolder, tmp) && OOBEUtils::CreateGUID(guid)) {
        // Made and removed through the held temporary folder: only the very probe folder made.
        auto probe = lumaris::platform::homefiles::MadeFolder::MakeInSystemTemporaryFolder(guid, 0700, "a probe folder");
        if (probe.ok()) {
            probe.Remove();
            return true;
        }
    }
    // Both results are ignored on purpose of the comparison below: a failed read leaves its string
    // empty, which equals neither valid text, so the check then ends in false.
    std::string tmpPermission, privatePermission;
    getPrivateTmpDirectoryPermission(privatePermission);
    getTmpDirectoryPermission(tmpPermission);
    if (isPrivateTmpPermissionValid(privatePermission) && isTmpPermissionValid(tmpPermission)) return true;
    YVM_LOG(30, kTag, "Inside isTmpAccessible. /tmp(%s) & /private/tmp(%s) are inaccessible on the machine",
            tmpPermission.c_str(), privatePermission.c_str());
    return false;
}

bool YVMUtils::openActivityMonitor() {
    // The profile's entry takes precedence, and PATH is searched only when that entry is empty.
    std::string monitor = lumaris::platform::ToolPath("activity_monitor", "");
    if (monitor.empty()) monitor = FindSystemMonitor();
    if (monitor.empty()) return false;
    // Opened for the person, and possibly found on a PATH that another user can write: as root it
    // runs as the console user (ProcessUtils.h).
    return ProcessUtils::StartForConsoleUser({monitor}, false);
}

namespace {

// What the walks refused at path, in one line, for the caller or (without one) the log.
void SayRefused(const std::string& path, const std::string& why, std::string* refusal) {
    // Uses the walk's own reason when there is one, otherwise the text for errno, so errno must
    // still hold the walk's error when this is called.
    const std::string line = lumaris::platform::homefiles::ShownPath(path) + " is not taken: " +
                             lumaris::platform::homefiles::OneLine(why.empty() ? std::strerror(errno) : why);
    if (refusal != nullptr)
        *refusal = line;
    else
        YVM_LOG(40, kTag, "%s", line.c_str());
}

}  // namespace

bool IsFileAt(const std::string& path, std::string* refusal) {
    if (path.empty()) return false;
    std::string why;
    const int fd = lumaris::platform::homefiles::OpenFileAtPath(path, &why);
    if (fd < 0) {
        // ENOENT and ENOTDIR mean that nothing is there, which is an ordinary answer and stays
        // silent. Other errors are reported, so that a refused file can be told from a missing
        // one.
        if (errno != ENOENT && errno != ENOTDIR) SayRefused(path, why, refusal);
        return false;
    }
    ::close(fd);
    return true;
}

bool IsFolderAt(const std::string& path, std::string* refusal) {
    if (path.empty()) return false;
    std::string why;
    const auto folder = lumaris::platform::homefiles::HeldFolder::Open(path, {}, &why);
    // Same split as in IsFileAt: absence is silent and a refusal is reported, but both return
    // false.
    if (!folder.ok() && errno != ENOENT && errno != ENOTDIR) SayRefused(path, why, refusal);
    return folder.ok();
}

std::string getPlatformName() {
    // Starts as x64, so "osx10" is the answer unless the query stores the ARM64 value.
    uint32_t architecture = OOBEUtils::OS_ARCH_X64;
    OOBEUtils::GetCurrentOSArchitecture(architecture);
    return architecture == OOBEUtils::OS_ARCH_ARM64 ? "macarm64" : "osx10";
}

std::string getErrorTypeName(int32_t errorType) {
    switch (errorType) {
        case 1:
            return "voz";
        case 2:
            return "qwim";
        case 3:
            return "yvm";
        default:
            return "invalid";
    }
}

#pragma once
// Small installer utilities (class tag "YVMUtils"): temporary-folder checks, the system monitor,
// and the platform and error-type names used in analytics and the application list.
#include <cstdint>
#include <string>

class YVMUtils {
public:
    // Permission bits of "/private/tmp" and of the "/tmp" entry itself, as decimal text.
    static bool getPrivateTmpDirectoryPermission(std::string& permission);
    static bool getTmpDirectoryPermission(std::string& permission);
    // "1023" (01777) and "493" (0755).
    static bool isPrivateTmpPermissionValid(const std::string& permission);
    static bool isTmpPermissionValid(const std::string& permission);
    // Whether a folder can be made in the temporary folder (the probe folder is removed again), or
    // else whether both permission texts are the valid ones.
    static bool isTmpAccessible();
    // Starts the desktop's system monitor (the profile's tools entry "activity_monitor", else the
    // first known monitor program on PATH). True when it was started.
    static bool openActivityMonitor();
};

// Whether the walks find a regular file at path (homefiles::OpenFileAtPath: from "/" through no
// link, from another user's folder only into that user's own, a file with one link of a trusted
// owner; as the console user in that user's home). What they refuse there is logged in one line
// with the walk's reason and counts as absent; a missing file says nothing. With refusal given, that
// line is put there instead of the log (left as it was when nothing was refused), for a caller
// that must not take a refused file for a missing one.
bool IsFileAt(const std::string& path, std::string* refusal = nullptr);
// Whether the walks reach a folder at path (homefiles::HeldFolder::Open); a refusal is said as for
// IsFileAt.
bool IsFolderAt(const std::string& path, std::string* refusal = nullptr);

// "macarm64" for a translated process, else "osx10".
std::string getPlatformName();
// 1 "voz", 2 "qwim", 3 "yvm", else "invalid".
std::string getErrorTypeName(int32_t errorType);

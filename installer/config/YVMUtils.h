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

// "macarm64" for a translated process, else "osx10".
std::string getPlatformName();
// 1 "voz", 2 "qwim", 3 "yvm", else "invalid".
std::string getErrorTypeName(int32_t errorType);

#pragma once
// The sign-in library's static platform operations. Each returns a 32-bit status, 0 for success and
// 1 for failure, unless noted, and writes its out value only on success.
#include <cstdint>
#include <mutex>
#include <string>

namespace orvex::zol::internal {

// The installer's workflow id as read from its file: exactly 38 characters when read.
struct PxbWorkflowIdRecord {
    std::string id;
    int32_t status = 1;  // 0 read, 1 not read
};

class OSUtils {
public:
    // Threads.
    // Names the calling thread "com.orvex.zol-" + name + "-" + thread handle ("com.orvex.zol-" +
    // handle for an empty name) and returns the thread's full earlier name. A name the platform
    // refuses leaves the old one in place, unreported.
    static std::string SetThreadName(const std::string& name);
    // Gives the calling thread the name as it is (used to restore a saved name).
    static void SetThreadNameVerbatim(const std::string& name);

    // Folders. The console user comes from the platform layer (the profile or the session user);
    // the process never changes its identity to find a home folder.
    static bool GetConsoleUserHomeFolder(std::string& path);
    static int32_t SetOwnerToConsoleUser(const std::string& path);
    // home + "/Library/Logs"; "Library" and "Logs" are created 0700 when missing.
    static int32_t GetLogsFolderPath(std::string& path);
    // home + "/Library/Logs/ZOL", created 0700 and given to the console user on every call. The path
    // is stored even when the owner cannot be set; the status is then 1 (always so without a console
    // user).
    static int32_t GetZolLogsFolderPath(std::string& path);
    // home + "/Library/ZOL", created 0700 when missing.
    static int32_t GetLibraryZolFolderPath(std::string& path);
    static int32_t GetUserAppSupportFolderPath(std::string& path);
    // The machine-wide Application Support folder + "/Orvex/".
    static int32_t GetOrvexAppSupportFolderPath(std::string& path);
    static int32_t GetOrvexAppSupportFolder(std::string& path);
    // TMPDIR, else the system root's "/tmp"; always ends in "/". Always 0.
    static int32_t GetTempFolderPath(std::string& path);
    // Reads the installer's workflow id once per process (the first 38 characters of the file
    // "Orvex/OOBE/temp_pxb_wid" in the process user's Application Support folder). Later calls leave
    // the record alone.
    static void GetTempPxbWid(PxbWorkflowIdRecord& record);
    // The mutex GetTempPxbWid holds and the flag it sets once it has tried; holders read the flag
    // under that mutex.
    static std::mutex& TempPxbWidMutex();
    static bool TempPxbWidAttempted();  // call with TempPxbWidMutex held
    static int32_t CheckRegularFileExists(const std::string& path);
    static int32_t CheckDirectoryExists(const std::string& path);
    // Creates the folder and its missing parents with mode 0775 whatever the umask; the folder's own
    // mode is set to 0775 also when it existed.
    static int32_t CreateDirectoryRecursive(const std::string& path);
    // The application-group container in the process user's home (created 0700 when missing).
    static int32_t GetFsStorageFolderLocation(std::string& path);
    // The container's "licflags" folder (created 0700 when missing).
    static int32_t GetSandboxedFolderPath(std::string& path);
    // The version-2 notification file in the "licflags" folder (path only).
    static int32_t GetSandboxedNotificationFilePath(std::string& path);

    // Environment.
    // True and the value (possibly empty) when the variable is set; false, out unchanged, otherwise.
    static bool GetEnvironmentVariable(const std::string& name, std::string& value);

    // Identity.
    // A new UUID as 36 lower-case hexadecimal digits in groups of 8-4-4-4-12 joined by "-". Always 0.
    static int32_t GenerateUuidString(std::string& uuid);
};

namespace testhooks {
// Forgets that GetTempPxbWid has tried, so that a test can read the file again.
void ResetTempPxbWid();
}  // namespace testhooks

}  // namespace orvex::zol::internal

#pragma once
// The sign-in library's static platform operations. Each returns a 32-bit status, 0 for success and
// 1 for failure, unless noted, and writes its out value only on success.
#include <json/value.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/homefiles/HomeFiles.h"
#include "signin/platform/ZolStringUtils.h"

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
    // Gives the file or folder open at fd (one this process made) to the console user, its group
    // unchanged: 0, or 1 with nobody at the console or when the change fails.
    static int32_t SetOwnerToConsoleUser(int fd);
    // home + "/Library/Logs"; "Library" and "Logs" are created 0700 when missing.
    static int32_t GetLogsFolderPath(std::string& path);
    // The same folder as an open descriptor (the caller closes it) or -1; path set when given.
    static int OpenLogsFolder(std::string* path = nullptr);
    // home + "/Library/Logs/ZOL", created 0700 and given to the console user on every call. The path
    // is stored even when the owner cannot be set; the status is then 1 (always so without a console
    // user).
    static int32_t GetZolLogsFolderPath(std::string& path);
    // The same folder, made and given away the same way, as an open descriptor (the caller closes it)
    // or -1. path, owned (the console user now owns it) and person (whom the walk to it acted as: what
    // is opened in it acts as that person) are set when given.
    static int OpenZolLogsFolder(std::string* path = nullptr, bool* owned = nullptr,
                                 std::optional<lumaris::platform::homefiles::Owner>* person = nullptr);
    // home + "/Library/ZOL", created 0700 when missing.
    static int32_t GetLibraryZolFolderPath(std::string& path);
    // The same folder as an open descriptor (the caller closes it) or -1; path set when given.
    static int OpenLibraryZolFolder(std::string* path = nullptr);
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
    // 0 when an entry that is not a folder (a link not followed) is at path, looked at below its
    // folder reached by the walk (LookAtPath); 1 otherwise.
    static int32_t CheckRegularFileExists(const std::string& path);
    static int32_t CheckDirectoryExists(const std::string& path);
    // Creates the folder and its missing parents with mode 0775 whatever the umask; the folder's own
    // mode is set to 0775 also when it existed.
    static int32_t CreateDirectoryRecursive(const std::string& path);
    // The application-group container in the process user's home (created 0700 when missing).
    static int32_t GetFsStorageFolderLocation(std::string& path);
    // The same folder as an open descriptor (the caller closes it), or -1. Existing folders on the way
    // are refused (and logged) when a user other than the process user or root owns them or when group
    // or others may write them.
    static int OpenFsStorageFolder(std::string* path = nullptr);
    // The container's "licflags" folder (created 0700 when missing).
    static int32_t GetSandboxedFolderPath(std::string& path);
    // The version-2 notification file in the "licflags" folder (path only).
    static int32_t GetSandboxedNotificationFilePath(std::string& path);

    // Environment.
    // True and the value (possibly empty) when the variable is set; false, out unchanged, otherwise.
    static bool GetEnvironmentVariable(const std::string& name, std::string& value);

    // Identity. Digests are SHA-256 as 64 lower-case hexadecimal digits.
    // A new UUID as 36 lower-case hexadecimal digits in groups of 8-4-4-4-12 joined by "-". Always 0.
    static int32_t GenerateUuidString(std::string& uuid);
    // The digest of the machine's serial number, else kMachineFallbackDigest. Always 0.
    static int32_t GetHardwareSerialDigest(std::string& digest);
    // The digest of the console user's name followed by the hardware-serial digest; with nobody at
    // the console kUserFallbackDigest. 1 when the digest fails.
    static int32_t GetConsoleUserDigest(std::string& digest);
    // The digest of the platform UUID + "." + "1" in a virtual machine, "0" otherwise; else
    // kMachineFallbackDigest. Always 0.
    static int32_t GetPlatformUuidDigest(std::string& digest);
    static int32_t IsVirtualEnvironment(bool& isVirtual);  // always 0
    static int32_t IsVDIEnvironment(bool& isVdi);          // always 0, false
    // There is no application sandbox or signing information to ask here: always 1, out untouched.
    static int32_t IsAppSandboxed(bool& sandboxed);
    static int32_t GetOsName(std::string& name);  // always 0, "MAC"
    // The reported system version (platform profile "osVersion"); 1 when it cannot be had.
    static int32_t GetOsVersionNumbers(int64_t& major, int64_t& minor, int64_t& patch);
    // "major.minor.patch"; the status of GetOsVersionNumbers.
    static int32_t GetOsVersion(std::string& version);
    // "WK-" and the installed WebKitGTK 4.1 version, else "WK-UNKNOWN"; computed once per process.
    // Always 0.
    static int32_t GetEmbeddedBrowserVersion(std::string& version);
    // True when the bytes up to the first zero byte are valid UTF-8.
    static bool IsValidUtf8(const std::string& text);

    // Encryption. Selector 1 is AES-CBC (key of 16, 24 or 32 bytes, zero initialisation vector,
    // PKCS#7 padding), any other value or null RC4; the zero vector and RC4 are what the stored items
    // need. 0 with the out result; 1 with it untouched, after an error log and a storage telemetry
    // event (446/506 encryption, 447/507 decryption). The flag changes nothing.
    static int32_t EncryptDataWithKeyNew(const std::string& data, const std::string& key, bool vdi,
                                         std::string& out, const int32_t* selector);
    static int32_t DecryptDataWithKeyNew(const std::string& data, const std::string& key, bool vdi,
                                         std::string& out, const int32_t* selector);
    // The same ciphers, reported in the form of the key-object and transform steps.
    static int32_t EncryptDataWithKey(const std::string& data, const std::string& key, bool vdi,
                                      std::string& out, const int32_t* selector);
    static int32_t DecryptDataWithKey(const std::string& data, const std::string& key, bool vdi,
                                      std::string& out, const int32_t* selector);

    // Device-configured settings (property lists under the platform's system root).
    // The "AuthInfo" dictionary of the machine preferences file, else of the preferences store's file,
    // else of the managed preferences file, as a JSON object. 0 when found, 1 otherwise.
    static int32_t GetTavAuthInfoParamsFromDevice(Json::Value& params);
    // The decimal text of the setting's entry in the library settings file; 0 with "" when the file or
    // the entry is missing.
    static int32_t GetConfigValueFromRegOrPlist(int32_t settingId, std::string& value);
    static bool IsConfigSettingEnabled(int32_t settingId);
    static bool IsExternalBrowserAuthEnabled();
    // "SyncAuth" of the process user's preference file; 1 and false when it cannot be read.
    static int32_t IsSyncAuthEnabled(bool& enabled);

    // Process launch. Runs the program with the arguments (no shell), standard input from /dev/null
    // and no other inherited descriptor. Without wait: in the program's folder, output discarded,
    // reaped in the background, 0 at once. With wait: reads the helper output (HelperOutput.h) into
    // status, text and pairs. 1 when the path is empty or names nothing, or the program cannot be run;
    // 1 also for a single-form output with nothing after the marker. `reserved` is unused.
    static int32_t CreateNewProcess(const std::string& path, const std::vector<std::string>& arguments,
                                    int32_t& status, std::string& text, KeyValueList* pairs, bool wait,
                                    int32_t reserved = 0);
};

// Fixed stand-ins for a digest that cannot be computed; they never change between releases.
inline constexpr const char* kMachineFallbackDigest =
    "86456f4912cc1a16660fd4f859c25871faab926e7071c293b21f8c650e57e182";
inline constexpr const char* kUserFallbackDigest =
    "dc798ac4a857db4089845d53f0e2c8fc027e4ee4f687f2c92451ed0fd8c34201";

namespace testhooks {
// Forgets that GetTempPxbWid has tried, so that a test can read the file again.
void ResetTempPxbWid();
}  // namespace testhooks

// The embedded-browser version text from the named library (dlopen, webkit_get_*_version).
std::string EmbeddedBrowserVersionFrom(const char* libraryName);

}  // namespace orvex::zol::internal

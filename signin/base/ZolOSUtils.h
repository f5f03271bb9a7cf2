#pragma once
// Operating-system paths and small file helpers shared by the sign-in library's layers. Statuses
// are 0 for success and 1 for failure.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvex::zol::internal {

// Where the helper application is installed, below the machine-wide maker folder
// ("<Application Support>/Orvex/"): first the shared-components candidate, then the installer
// framework's.
constexpr const char* kHelperSharedComponentsFolder = "SharedComponents";
constexpr const char* kHelperComponentFolder = "ZOLU";
constexpr const char* kHelperInstallerFrameworkFolder = "OOBE/LumarisFramework";
constexpr const char* kHelperInstallerFrameworkSubFolder = "Helpers";
constexpr const char* kHelperExecutablePath = "ZOLUHelper.app/Contents/MacOS/ZOLUHelper";

constexpr const char* kOperatingConfigsFolderName = "OperatingConfigs";
constexpr const char* kKeychainRouteConfigFileName = "KeychainRouteToZOLU.CONFIG";

class ZolOSUtils {
public:
    // The helper application's executable: the first candidate that names a regular file. Status 1,
    // path empty, when the maker folder is unknown or neither exists.
    // why (when given) says, when none is found, what each candidate was.
    static int32_t GetHelperAppPath(std::string& path, std::string* why = nullptr);

    // The sign-on notification files: "<user Application Support>/Orvex/" + the sign-on file (the folder
    // is created when missing), and the container's version-2 file when there is a container: first
    // when the application declares itself sandboxed, else last. 1 when the user folder cannot be had.
    static int32_t GetSSOFilePaths(std::vector<std::string>& paths);
    // Appends "<user Application Support>/Orvex/" + the status notification file (folder created when
    // missing); 1 when the folder cannot be had.
    static int32_t AddStatusNotificationFilePath(std::vector<std::string>& paths);
    // The same (the name the storage and watching layers use).
    static int32_t GetTAVStatusFilePaths(std::vector<std::string>& paths) {
        return AddStatusNotificationFilePath(paths);
    }

    // "<Application Support>/Orvex/OperatingConfigs"; 1, path unchanged, when the folder is unknown.
    static int32_t GetOperatingConfigsFolder(std::string& path);
    // True when the OperatingConfigs folder holds the file "KeychainRouteToZOLU.CONFIG".
    static bool IsKeychainRouteConfigPresent();

    // Replaces the file's content: written to a temporary file beside it, flushed and renamed into
    // place (a new file gets mode 0600, a replaced one keeps its mode). 1 on any error, the old
    // content then left as it was.
    static int32_t WriteStringToFile(const std::string& content, const std::string& path);
    // The same for the file name in the open folder; a link or other non-regular file there is not
    // replaced. With forConsoleUser, a root process gives the file to the console user; with a mode,
    // the file gets exactly that mode.
    static int32_t WriteStringToFileAt(const std::string& content, int dir, const std::string& name,
                                       bool forConsoleUser, std::optional<mode_t> mode = std::nullopt);
    // "<user Application Support>/Orvex" (made as GetSSOFilePaths makes it) as an open descriptor the
    // caller closes, or -1.
    static int OpenUserMakerFolder();

    // The first line (without its line feed) of the file in the machine-wide maker folder. False,
    // line empty, when the folder or file cannot be had or the file is empty.
    static bool ReadFirstLineFromMakerFolder(const std::string& fileName, std::string& line);
};

}  // namespace orvex::zol::internal

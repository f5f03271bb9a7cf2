/*
 * Keeps each item as one encrypted file in the store folder, named after its service; the account
 * is checked and logged but takes no part in the name. A save goes through validation, encryption,
 * Base64 and a file write, and a read runs the last three backwards. Attributes take the same path
 * into a file of the same name in a subfolder. One shared instance holds two switches, feature and
 * legacy storage, which its constructor settles from a marker, the flag files and a capability
 * file, in that order. Item operations open the folder afresh and work relative to its descriptor.
 */
#include "signin/storage/DataStorageFs.h"

#include "signin/platform/ZolTelemetryPort.h"
#include <dirent.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/folders/Profile.h"
#include "platform/folders/SystemFolders.h"
#include "platform/homefiles/HomeFiles.h"
#include "platform/json/ReadJson.h"
#include "signin/base/LibraryVersion.h"
#include "signin/platform/Encoding.h"
#include "signin/platform/FolderChain.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/StringUtils.h"
#include "signin/platform/ZolFileUtils.h"
#include "signin/storage/DataStorageDataValidator.h"
#include "signin/storage/FileHandlingUtilsWithLocking.h"

namespace orvex::zol::internal {
namespace {

constexpr char kComponent[] = "DataStorageFs";
constexpr int32_t kAesSelector = 1;
constexpr int32_t kOperationRead = 2;
constexpr int32_t kOperationWrite = 3;
constexpr int32_t kOperationDelete = 4;
constexpr size_t kKeyLength = 32;
// The built-in key, used when the profile names no key file. Every process sharing a store must
// use the same key.
constexpr char kDefaultKey[] = "ZolFileStoreDefaultKey-0135-0019";

std::mutex gInstanceMutex;
DataStorageFs* gInstance = nullptr;

template <typename... Args>
void LogInfo(const char* format, Args... args) {
    WithLibraryLogger(kComponent, [&](Logger& log) { log.LogInfo(format, args...); });
}
template <typename... Args>
void LogDebug(const char* format, Args... args) {
    WithLibraryLogger(kComponent, [&](Logger& log) { log.LogDebug(format, args...); });
}
template <typename... Args>
void LogError(const char* format, Args... args) {
    WithLibraryLogger(kComponent, [&](Logger& log) { log.LogError("", format, args...); });
}

// The file-store key, or nothing when the configured key file cannot be used.
std::optional<std::string> StoreKey() {
    std::string keyFile;
    try {
        // A profile that cannot be read, or a setting that is not a string, leaves the name empty
        // and so selects the built-in key.
        const Json::Value& setting = lumaris::platform::Profile::Current()->Raw()[kFsStoreKeyFileSetting];
        if (setting.isString()) keyFile = setting.asString();
    } catch (...) {
    }
    if (keyFile.empty()) return std::string(kDefaultKey, kKeyLength);
    std::string key;
    int32_t osError = 0;
    // Once a key file is configured, a failure ends without a key instead of falling back to the
    // built-in one: items written under a different key could not be read by processes that have
    // the right one.
    if (const auto status = FileHandlingUtilsWithLocking::ReadFile(keyFile, key, osError); status != STORAGE_SUCCESS) {
        const std::string why = osError != 0 ? std::strerror(osError) : "storage status " + std::to_string(status);
        LogError("%s: Cannot read the key file %s: %s", "StoreKey", keyFile.c_str(), why.c_str());
        return std::nullopt;
    }
    // One trailing newline is dropped, so a file of 33 bytes ending in a newline gives a valid
    // 32-byte key. A key whose own last byte is a newline shrinks to 31 bytes and is refused.
    if (!key.empty() && key.back() == '\n') key.pop_back();
    if (key.size() != kKeyLength) {
        LogError("%s: The key file %s does not hold a key of %d bytes", "StoreKey", keyFile.c_str(),
                 static_cast<int>(kKeyLength));
        return std::nullopt;
    }
    return key;
}

long long MicrosSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

std::string OsErrorText(int32_t osError) {
    return osError != 0 ? std::to_string(osError) : "-1";
}

std::string StatusMessage(SecureStorageStatus result, int32_t osError) {
    std::string message = SecureStorageStatusToString(result);
    if (osError != 0) message += std::string("|") + "OsErrorCodeDesc:" + std::strerror(osError);
    return message;
}

void ReportItemStatus(const std::string& entryAccount, SecureStorageStatus result, int32_t operation,
                      int32_t osError) {
    // A missing item is an ordinary answer to a read or delete, so it is not sent as a failure.
    if (result == STORAGE_SUCCESS || result == STORAGE_ERROR_DATA_NOT_FOUND) return;
    telemetry_port::SubmitZolStorageIngestEventForItem(entryAccount, operation, OsErrorText(osError), true,
                                       StatusMessage(result, osError), ZolStorageEventDetails(1), false);
}

void ReportConfigFileStatus(SecureStorageStatus result, int32_t operation, const std::string& path,
                            int32_t osError) {
    if (result == STORAGE_SUCCESS || result == STORAGE_ERROR_DATA_NOT_FOUND) return;
    telemetry_port::SubmitZolStorageIngestEventForItem("Config", operation, OsErrorText(osError), true,
                                       StatusMessage(result, osError) + "|" + path, ZolStorageEventDetails(1), false);
}

void ReportFailure(SecureStorageStatus result, const std::string& text) {
    if (result == STORAGE_SUCCESS || result == STORAGE_ERROR_DATA_NOT_FOUND) return;
    const int32_t osError = -1;
    telemetry_port::SubmitZolStorageIngestEvent(400, 503, "-1", SecureStorageStatusToString(result) + "|" + text, osError,
                                ZolStorageEventDetails(1), false);
}

bool Deserialize(const std::string& text, Json::Value& value) {
    LogDebug("%s: Deserializing string: %s", "Deserialize", text.c_str());
    if (!lumaris::platform::ReadJson(text, value)) {
        LogError("%s: Error in parsing json string: %s", "Deserialize", text.c_str());
        return false;
    }
    return true;
}

// The member's text; "" when absent or not a text.
std::string TextMember(const Json::Value& value, const char* name) {
    // JsonCpp treats a lookup by name in an array or a number as an error, so text that is valid
    // JSON but no object is turned away first. The lookup on a const value adds nothing: an absent
    // member comes back as null and fails isString.
    if (!value.isObject()) return {};
    const Json::Value& member = value[name];
    return member.isString() ? member.asString() : std::string();
}

// An open folder, closed at the end of the scope.
class FolderFd {
public:
    explicit FolderFd(int fd) : fd_(fd) {}
    ~FolderFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderFd(const FolderFd&) = delete;
    FolderFd& operator=(const FolderFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A folder below the open store folder (made 0700 when asked), or -1 when it is missing or refused.
int OpenSubfolder(int store, const char* name, bool create) {
    if (store < 0) return -1;
    // The result is ignored because the folder may well exist already; whether it can be used is
    // decided by the open and the check below.
    if (create) ::mkdirat(store, name, 0700);
    int fd = ::openat(store, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    std::string why;
    // The check looks at the open descriptor, not the name, so the folder that was checked is the
    // one the caller works in, even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !IsTrustedFolder(st, std::nullopt, why)) {
        LogError("%s: refused: %s", name, why.c_str());
        ::close(fd);
        return -1;
    }
    return fd;
}

int OpenAttributesFolder(int store, bool create) {
    return OpenSubfolder(store, kFsAttributesFolder, create);
}

// The machine-wide "<Application Support>/Orvex/ZOL" folder when it exists and may be trusted (owned
// by root or the process user, not writable by group or others), else -1.
int OpenMachineZolFolder() {
    auto support = lumaris::platform::SystemFolderPath(lumaris::platform::FolderDomain::Local,
                                                       lumaris::platform::FolderKind::ApplicationSupport);
    if (!support) return -1;
    FolderChainOptions options;
    options.create = false;
    std::string why;
    int fd = OpenFolderChain(*support, {"Orvex", "ZOL"}, options, &why);
    if (fd < 0 && !why.empty()) LogError("%s: Folder refused: %s", "OpenMachineZolFolder", why.c_str());
    return fd;
}

bool IsRegularFileAt(int dir, const char* name) {
    // Links are not followed, so a symbolic link to a regular file gives false. A negative folder
    // also gives false, which lets callers pass on the result of a failed open.
    struct stat st {};
    return dir >= 0 && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool ModificationSecondsAt(int dir, const std::string& name, uint64_t& seconds) {
    struct stat st {};
    // On false, seconds keeps its old value. Only whole seconds are taken, so two writes within
    // the same second cannot be told apart.
    if (dir < 0 || ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
    seconds = static_cast<uint64_t>(st.st_mtime);
    return true;
}

}  // namespace

// Creates the object on the first call. The constructor runs with the mutex held, and std::mutex
// is not recursive, so nothing the constructor reaches may call GetInstance.
DataStorageFs* DataStorageFs::GetInstance() {
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    if (gInstance == nullptr) gInstance = new DataStorageFs;
    return gInstance;
}

DataStorageFs::~DataStorageFs() = default;

DataStorageFs::DataStorageFs() {
    {
        FolderFd store(OpenFolder());
        if (store.get() >= 0) {
            size_t removed = FileHandlingUtilsWithLocking::RemoveStaleTemporaryFiles(store.get());
            FolderFd attributes(OpenAttributesFolder(store.get(), false));
            if (attributes.get() >= 0) removed += FileHandlingUtilsWithLocking::RemoveStaleTemporaryFiles(attributes.get());
            if (removed > 0) LogInfo("%s: removed %d stale temporary files", "DataStorageFs", static_cast<int>(removed));
        }
    }
    // The marker decides first: it turns the feature off and sets featureTurnedOff_, after which
    // SetFeatureSupported and ProcessFsFlags do nothing but log.
    if (IsLegacyFallbackMarkerPresent()) {
        featureSupported_ = false;
        featureTurnedOff_ = true;
        LogInfo("%s: Feature turned off due to 'LEGACY_FALLBACK' marker file exists", "DataStorageFs");
    }
    LogInfo("%s: mFeatureSupported set to %d at start", "DataStorageFs", featureSupported_.load() ? 1 : 0);
    // Cleared here so that, once the flag files are applied, it tells whether they set the legacy
    // switch. The capability file is asked only if they did not; asked every time, it could
    // overrule them.
    legacySet_ = false;
    SetFsFlagsFromConfigFile();
    if (!legacySet_) SetLegacyStorageSupportedFromCapabilityFile();
}

int DataStorageFs::OpenFolder(std::string* path) {
    std::string folder;
    int fd = OSUtils::OpenFsStorageFolder(&folder);
    if (fd >= 0 && (folder.empty() || folder[0] != '/')) {
        ::close(fd);
        return -1;
    }
    if (path) *path = folder;
    return fd;
}

std::string DataStorageFs::GetFsStorageFolderLocation() {
    // Only a successful lookup is kept, so a failed one returns an empty string and is tried again
    // on the next call. Callers must treat empty as having no store.
    std::lock_guard<std::mutex> lock(folderMutex_);
    if (!folder_.empty()) return folder_;
    std::string folder;
    if (OSUtils::GetFsStorageFolderLocation(folder) != 0 || folder.empty() || folder[0] != '/') {
        LogError("%s: Failed in setting up FsStorageFolderLocation", "GetFsStorageFolderLocation");
        ReportFailure(STORAGE_ERROR_GENERIC, "Failed in SetFsStorageFolderLocation");
        return folder_;
    }
    folder_ = folder;
    return folder_;
}

int DataStorageFs::OpenStoreSubfolder(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return -1;
    // The store descriptor closes on return; the subfolder's stays open and belongs to the caller,
    // who must close it.
    FolderFd store(OpenFolder());
    return OpenSubfolder(store.get(), name.c_str(), true);
}

bool DataStorageFs::IsValidServiceName(const std::string& service) {
    if (service.empty() || service == "." || service == "..") return false;
    // The unsigned type keeps UTF-8 bytes above 0x7f valid: 0xc3 is 195 here, but as a signed char
    // it would be negative and fail the test against 0x20.
    for (unsigned char c : service)
        if (c == '/' || c < 0x20 || c == 0x7f) return false;
    return true;
}

std::string DataStorageFs::GetItemFilePath(const std::string& service) {
    std::string path = GetFsStorageFolderLocation();
    if (path.empty()) return {};
    ZolFileUtils::AppendPathComponent(path, service);
    return path;
}

std::string DataStorageFs::GetAttributesFilePath(const std::string& service) {
    std::string path = GetFsStorageFolderLocation();
    if (path.empty()) return {};
    ZolFileUtils::AppendPathComponent(path, kFsAttributesFolder);
    ZolFileUtils::AppendPathComponent(path, service);
    return path;
}

bool DataStorageFs::IsLegacyFallbackMarkerPresent() {
    FolderFd store(OpenFolder());
    return IsRegularFileAt(store.get(), kLegacyFallbackMarker);
}

void DataStorageFs::SetFeatureSupported(bool value) {
    if (featureTurnedOff_) {
        LogInfo("%s: mFeatureTurnedOff = true, so don't overwrite mFeatureSupported", "SetFeatureSupported");
        return;
    }
    featureSupported_ = value;
    LogInfo("%s: mFeatureSupported set to %d", "SetFeatureSupported", value ? 1 : 0);
}

void DataStorageFs::SetLegacyStorageSupported(bool value) {
    legacySupported_ = value;
    legacySet_ = true;
    LogInfo("%s: mLegacyStorageSupported set to %d", "SetLegacyStorageSupported", value ? 1 : 0);
}

SecureStorageStatus DataStorageFs::SetFsFlagsFromConfigFile() {
    SecureStorageStatus status = STORAGE_SUCCESS;
    int32_t osError = 0;
    const std::string folder = GetFsStorageFolderLocation();
    FolderFd store(OpenFolder());
    // The local flags file of the store folder, else the machine-wide one; each read only from a
    // trusted folder, as a regular file of a trusted owner.
    std::string localText, serverText;
    // The machine-wide file counts only when the store has no regular flags file. A local file
    // that exists but cannot be read does not lead to it; the status keeps the failure.
    if (IsRegularFileAt(store.get(), kLocalFlagsFile)) {
        status = FileHandlingUtilsWithLocking::ReadFileAt(store.get(), kLocalFlagsFile, localText, osError);
    } else {
        FolderFd machine(OpenMachineZolFolder());
        if (IsRegularFileAt(machine.get(), kLocalFlagsFile)) {
            SecureStorageStatus read =
                FileHandlingUtilsWithLocking::ReadFileAt(machine.get(), kLocalFlagsFile, localText, osError);
            if (read != STORAGE_SUCCESS) status = read;
        }
    }
    if (status != STORAGE_SUCCESS) localText.clear();
    const std::string serverPath = folder.empty() ? std::string() : folder + "/" + kServerFlagsFile;
    if (store.get() >= 0) {
        // The server flags are read even after a local failure. A missing file is normal and
        // leaves the status alone, while another failure replaces the local one.
        SecureStorageStatus read = FileHandlingUtilsWithLocking::ReadFileAt(store.get(), kServerFlagsFile, serverText, osError);
        if (read != STORAGE_SUCCESS) serverText.clear();
        if (read != STORAGE_SUCCESS && read != STORAGE_ERROR_DATA_NOT_FOUND) status = read;
    }
    ApplyFsFlags(localText, serverText);
    LogInfo("%s: status: %d", "SetFsFlagsFromConfigFile", static_cast<int>(status));
    ReportConfigFileStatus(status, kOperationRead, serverPath, osError);
    return status;
}

// Decides without touching any switch. An override list naming this library version, in either
// file, turns the feature off, and the full-enable list is then not looked at. That second list
// counts only from the local file and turns the legacy storage off. Empty or malformed text
// contributes nothing.
FsFlagsDecision EvaluateFsFlags(const std::string& localText, const std::string& serverText) {
    std::string localOverride, fullEnable, serverOverride;
    Json::Value value;
    if (!localText.empty() && Deserialize(localText, value)) {
        localOverride = TextMember(value, "MAC_FS_OVERRIDE");
        fullEnable = TextMember(value, "MAC_FS_FULL_ENABLE");
    }
    if (!serverText.empty() && Deserialize(serverText, value)) serverOverride = TextMember(value, "MAC_FS_OVERRIDE");
    FsFlagsDecision decision;
    if ((!localOverride.empty() && IsLibVersionInList(localOverride)) ||
        (!serverOverride.empty() && IsLibVersionInList(serverOverride)))
        decision.featureOff = true;
    else if (!fullEnable.empty() && IsLibVersionInList(fullEnable))
        decision.legacyOff = true;
    return decision;
}

std::string ServerFlagsFileText(const std::string& flags) {
    std::string lower = flags;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // An empty header, "null" in upper or lower case, malformed JSON and a missing or non-text
    // member all give an empty result, which ProcessFsFlags takes as nothing to store.
    if (flags.empty() || lower == "null") return {};
    Json::Value value;
    if (!Deserialize(flags, value) || !value.isObject() || !value.isMember("MAC_FS_OVERRIDE")) return {};
    if (!value["MAC_FS_OVERRIDE"].isString()) return {};
    std::string list = value["MAC_FS_OVERRIDE"].asString();
    // A server writes 1x35x0x19 for the version 1.35.0.19 and no other.
    StringUtils::ReplaceAll(list, "x", "\\.");
    // Only this one member is written back, so other server flags are dropped. For 1x35x0x19 the
    // list is now 1\.35\.0\.19; a backslash makes a dot literal in a regular expression, and the
    // JSON writer doubles it in the file.
    Json::Value stored(Json::objectValue);
    stored["MAC_FS_OVERRIDE"] = list;
    Json::StreamWriterBuilder builder;
    return Json::writeString(builder, stored);
}

void DataStorageFs::ApplyFsFlags(const std::string& localText, const std::string& serverText) {
    // Flags can only switch off here: a decision with nothing set leaves both switches as they
    // were. Turning the feature off this way does not set featureTurnedOff_, so a later
    // SetFeatureSupported(true) still takes effect.
    const FsFlagsDecision decision = EvaluateFsFlags(localText, serverText);
    if (decision.featureOff) SetFeatureSupported(false);
    if (decision.legacyOff) SetLegacyStorageSupported(false);
}

SecureStorageStatus DataStorageFs::SetLegacyStorageSupportedFromCapabilityFile() {
    const std::string folder = GetFsStorageFolderLocation();
    const std::string path = folder.empty() ? std::string() : folder + "/" + kCapabilityFile;
    std::string text;
    int32_t osError = 0;
    FolderFd store(OpenFolder());
    SecureStorageStatus result =
        store.get() < 0 ? STORAGE_ERROR_NOT_AVAILABLE
                        : FileHandlingUtilsWithLocking::ReadFileAt(store.get(), kCapabilityFile, text, osError);
    // A missing file turns the legacy storage on. Failures other than that leave the switch and
    // legacySet_ unchanged.
    if (result == STORAGE_ERROR_DATA_NOT_FOUND) {
        SetLegacyStorageSupported(true);
    } else if (result == STORAGE_SUCCESS) {
        std::istringstream in(text);
        long long number = 0;
        // Reads a leading number and ignores what follows it: "2" switches the legacy storage off,
        // while "1", "20", an empty file or plain words switch it on.
        const bool read = static_cast<bool>(in >> number);
        SetLegacyStorageSupported(!(read && number == 2));
    }
    LogInfo("%s: status: %d", "SetLegacyStorageSupportedFromCapabilityFile", static_cast<int>(result));
    ReportConfigFileStatus(result, kOperationRead, path, osError);
    return result;
}

void DataStorageFs::ProcessFsFlags(const std::string& flags) {
    if (featureTurnedOff_) {
        LogDebug("%s: mFeatureTurnedOff = true, so not processing FsFlags header", "ProcessFsFlags");
        return;
    }
    // The flags are only written to the store. The switches of this object change when
    // SetFsFlagsFromConfigFile next reads the file, as the constructor does.
    const std::string text = ServerFlagsFileText(flags);
    if (!text.empty()) StoreFsFlags(text);
}

SecureStorageStatus DataStorageFs::StoreFsFlags(const std::string& text) {
    const std::string folder = GetFsStorageFolderLocation();
    FolderFd store(OpenFolder());
    if (folder.empty() || store.get() < 0) return STORAGE_ERROR_NOT_AVAILABLE;
    const std::string path = folder + "/" + kServerFlagsFile;
    int32_t osError = 0;
    SecureStorageStatus result = FileHandlingUtilsWithLocking::WriteFileAt(store.get(), kServerFlagsFile, text, osError);
    LogInfo("%s: status: %d", "StoreFsFlags", static_cast<int>(result));
    ReportConfigFileStatus(result, kOperationWrite, path, osError);
    return result;
}

// Shared by read and delete. The message is itself the format and must hold exactly one %s, which
// the operation fills. Bad parameters are answered before the folder is looked up, so they give
// the same status with or without a store.
SecureStorageStatus DataStorageFs::CheckItemParameters(const char* operation, const char* message,
                                                       const std::string& service, const std::string& account) {
    if (!DataStorageDataValidator::ValidateDataResourceName(service) ||
        !DataStorageDataValidator::ValidateDataKey(account) || !IsValidServiceName(service)) {
        LogError(message, operation);
        return STORAGE_ERROR_INVALID_PARAM;
    }
    if (GetFsStorageFolderLocation().empty()) return STORAGE_ERROR_NOT_AVAILABLE;
    return STORAGE_SUCCESS;
}

SecureStorageStatus DataStorageFs::SaveItemToFsStorage(const std::string& service, const std::string& account,
                                                       const std::string& data, const KeyValueList* attributes) {
    const auto started = std::chrono::steady_clock::now();
    // Everything the caller passed is checked before the first write, so a call refused here
    // leaves an existing item as it was. The attribute list may be null, but the data may not be
    // empty.
    if (!DataStorageDataValidator::ValidateDataKey(account) ||
        !DataStorageDataValidator::ValidateDataResourceName(service) || !IsValidServiceName(service) ||
        !DataStorageDataValidator::ValidateAttributes(attributes) ||
        !DataStorageDataValidator::ValidateFsDataLength(data)) {
        LogError("%s: Invalid Storage Param", "SaveItemToFsStorage");
        return STORAGE_ERROR_INVALID_PARAM;
    }
    if (GetFsStorageFolderLocation().empty()) return STORAGE_ERROR_NOT_AVAILABLE;
    FolderFd store(OpenFolder());
    if (store.get() < 0) return STORAGE_ERROR_NOT_AVAILABLE;
    SecureStorageStatus result = SaveItemToFsStorageImpl(store.get(), service, account, data);
    if (attributes != nullptr && result == STORAGE_SUCCESS) {
        const std::string attributeAccount = account + kFsAttributesAccountSuffix;
        // The suffix counts towards the 513-byte limit: an account of 513 bytes passes the check
        // at the top but is too long once the suffix is added. The item just written is then
        // deleted again, so that a failed save does not leave an item without its attributes.
        if (!DataStorageDataValidator::ValidateDataKey(attributeAccount)) {
            LogError("%s: Invalid Storage Data", "SaveItemToFsStorage");
            result = STORAGE_ERROR_INVALID_PARAM;
            DeleteItemFromFsStorage(service, account);
        } else {
            std::string text;
            ZolStringUtils::EncodeKeyValueString(attributes, text);
            // Created on the first save with attributes. If it cannot be opened, or the write
            // fails, the item is removed as above.
            FolderFd folder(OpenAttributesFolder(store.get(), true));
            result = folder.get() < 0 ? STORAGE_ERROR_DATA_RETRIEVAL
                                      : SaveItemToFsStorageImpl(folder.get(), service, attributeAccount, text);
            if (result != STORAGE_SUCCESS) DeleteItemFromFsStorage(service, account);
        }
    }
    LogDebug("%s: Time taken for pKey %s for sync: %lld microseconds", "SaveItemToFsStorage", account.c_str(),
             MicrosSince(started));
    return result;
}

// Serves both an item and its attributes: dir and name choose the file, while entryAccount only
// goes to the log and telemetry. A save for another account under the same service therefore
// replaces the file.
SecureStorageStatus DataStorageFs::SaveItemToFsStorageImpl(int dir, const std::string& name,
                                                           const std::string& entryAccount, const std::string& text) {
    SecureStorageStatus result = STORAGE_SUCCESS;
    int32_t osError = 0;
    std::string encrypted;
    const std::optional<std::string> key = StoreKey();
    const int32_t selector = kAesSelector;
    // Testing the key first keeps an absent one from being dereferenced. A key file that cannot be
    // used thus shows up as an encryption failure, and nothing is written.
    if (!key || OSUtils::EncryptDataWithKeyNew(text, *key, false, encrypted, &selector) != 0) {
        result = STORAGE_ERROR_ENCRYPTION_FAILED;
    } else {
        const std::string encoded =
            Base64Encode(reinterpret_cast<const unsigned char*>(encrypted.data()), static_cast<int32_t>(encrypted.size()));
        result = FileHandlingUtilsWithLocking::WriteFileAt(dir, name, encoded, osError);
    }
    LogInfo("%s: key: %s; status: %d", "SaveItemToFsStorageImpl", entryAccount.c_str(), static_cast<int>(result));
    ReportItemStatus(entryAccount, result, kOperationWrite, osError);
    return result;
}

SecureStorageStatus DataStorageFs::GetItemFromFsStorage(const std::string& service, const std::string& account,
                                                        std::string& data, KeyValueList* attributes) {
    const auto started = std::chrono::steady_clock::now();
    SecureStorageStatus result =
        CheckItemParameters("GetItemFromFsStorage", "%s: Error invalid storage parameter", service, account);
    if (result != STORAGE_SUCCESS) return result;
    FolderFd store(OpenFolder());
    if (store.get() < 0) return STORAGE_ERROR_NOT_AVAILABLE;
    result = GetItemFromFsStorageImpl(store.get(), service, account, data);
    if (result == STORAGE_SUCCESS && attributes != nullptr) {
        std::string text;
        FolderFd folder(OpenAttributesFolder(store.get(), false));
        // Attributes are optional: a missing folder, a missing file or a failed decryption leaves
        // out the stored pairs but does not change the result of the read.
        if (IsRegularFileAt(folder.get(), service.c_str()) &&
            GetItemFromFsStorageImpl(folder.get(), service, account + kFsAttributesAccountSuffix, text) ==
                STORAGE_SUCCESS)
            ZolStringUtils::DecodeKeyValueString(text, attributes);
        // The time comes from the item's own file, not the attributes file, so it is added even
        // when no attributes were saved. A failure here is reported but not returned.
        PopulateOrvexTime(store.get(), service, account, attributes);
    }
    LogDebug("%s: Time taken for pKey %s for sync: %lld microseconds", "GetItemFromFsStorage", account.c_str(),
             MicrosSince(started));
    return result;
}

SecureStorageStatus DataStorageFs::GetItemFromFsStorageImpl(int dir, const std::string& name,
                                                            const std::string& entryAccount, std::string& text) {
    std::string content;
    int32_t osError = 0;
    SecureStorageStatus result = FileHandlingUtilsWithLocking::ReadFileAt(dir, name, content, osError);
    // An empty file is a first write that never finished: there is no item yet.
    if (result == STORAGE_SUCCESS && content.empty()) result = STORAGE_ERROR_DATA_NOT_FOUND;
    if (result == STORAGE_SUCCESS) {
        std::string encrypted;
        Base64DecodeTo(encrypted, content);
        std::string plain;
        const std::optional<std::string> key = StoreKey();
        const int32_t selector = kAesSelector;
        if (!key || encrypted.empty() || OSUtils::DecryptDataWithKeyNew(encrypted, *key, false, plain, &selector) != 0)
            result = STORAGE_ERROR_DECRYPTION_FAILED;
        else
            text = plain;
    }
    LogInfo("%s: key: %s; status: %d", "GetItemFromFsStorageImpl", entryAccount.c_str(), static_cast<int>(result));
    ReportItemStatus(entryAccount, result, kOperationRead, osError);
    return result;
}

SecureStorageStatus DataStorageFs::PopulateOrvexTime(int dir, const std::string& service, const std::string& account,
                                                     KeyValueList* attributes) {
    SecureStorageStatus result = STORAGE_SUCCESS;
    uint64_t seconds = 0;
    if (attributes == nullptr) {
        result = STORAGE_ERROR_INVALID_PARAM;
    } else if (!ModificationSecondsAt(dir, service, seconds)) {
        WithLibraryLogger(kComponent, [&](Logger& log) {
            log.LogError("", "Failed in populating OrvexTime for pKey: %s", account.c_str());
        });
        result = STORAGE_ERROR_DATA_RETRIEVAL;
    } else {
        // Milliseconds as decimal text: a file time of 1700000000 seconds becomes "1700000000000".
        // The pair is appended, so it comes after what the list already holds.
        attributes->emplace_back("OrvexTime", std::to_string(seconds * 1000));
    }
    ReportFailure(result, "Failed in populating OrvexTime; pKey: " + account);
    return result;
}

SecureStorageStatus DataStorageFs::DeleteItemFromFsStorage(const std::string& service, const std::string& account,
                                                           bool) {
    const auto started = std::chrono::steady_clock::now();
    SecureStorageStatus result =
        CheckItemParameters("DeleteItemFromFsStorage", "%s: Invalid Storage Param", service, account);
    if (result != STORAGE_SUCCESS) return result;
    FolderFd store(OpenFolder());
    if (store.get() < 0) return STORAGE_ERROR_NOT_AVAILABLE;
    result = DeleteItemFromFsStorageImpl(store.get(), service, account);
    // The attributes file is also removed when the item was already gone, which clears one left
    // behind without its item. On other failures it stays. The caller gets the status of the
    // item's file, whatever happens to the attributes.
    if (result == STORAGE_SUCCESS || result == STORAGE_ERROR_DATA_NOT_FOUND) {
        FolderFd folder(OpenAttributesFolder(store.get(), false));
        if (folder.get() >= 0)
            DeleteItemFromFsStorageImpl(folder.get(), service, account + kFsAttributesAccountSuffix);
    }
    LogDebug("%s: Time taken for pKey %s for sync: %lld microseconds", "DeleteItemFromFsStorage", account.c_str(),
             MicrosSince(started));
    return result;
}

SecureStorageStatus DataStorageFs::DeleteItemFromFsStorageImpl(int dir, const std::string& name,
                                                               const std::string& entryAccount) {
    int32_t osError = 0;
    SecureStorageStatus result = FileHandlingUtilsWithLocking::RemoveFileAt(dir, name, osError);
    LogInfo("%s: key: %s; status: %d", "DeleteItemFromFsStorageImpl", entryAccount.c_str(), static_cast<int>(result));
    ReportItemStatus(entryAccount, result, kOperationDelete, osError);
    return result;
}

SecureStorageStatus DataStorageFs::ClearUserStorageHavingInputKey(const std::string& resourcePrefix,
                                                                  const std::string& account) {
    SecureStorageStatus result = STORAGE_SUCCESS;
    // Names are collected first and deleted after the listing is closed, because POSIX leaves open
    // whether readdir still returns entries that are removed during the scan.
    std::vector<std::string> names;
    std::string folder;
    FolderFd store(OpenFolder(&folder));
    std::string why;
    // A store the user may only pass through is not listed: why says so.
    int listFd = store.get() < 0 ? -1 : lumaris::platform::homefiles::OpenFolderToRead(store.get(), folder, &why);
    // On success fdopendir takes over the descriptor, and closedir closes it. If it fails, the
    // descriptor still belongs to this method, hence the close on the next line.
    DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (dir == nullptr && listFd >= 0) ::close(listFd);
    if (dir == nullptr) {
        result = STORAGE_ERROR_DATA_RETRIEVAL;
        if (why.empty()) why = store.get() < 0 ? "the store folder cannot be opened" : std::strerror(errno);
        LogError("%s: the store folder is not listed: %s", "ClearUserStorageHavingInputKey", why.c_str());
    } else {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            // The prefix must stand at the start of the name: "app" takes "app.one" but not
            // "my.app". An empty prefix matches every name.
            if (name == "." || name == ".." || name.compare(0, resourcePrefix.size(), resourcePrefix) != 0) continue;
            // Folders (lock folders, the attributes folder) hold no item.
            if (!IsRegularFileAt(store.get(), name.c_str())) continue;
            names.push_back(name);
        }
        ::closedir(dir);
    }
    for (const std::string& name : names) {
        // Each file goes through the full delete, which checks the account and removes the
        // attributes too. A failure does not stop the loop; the last status other than success is
        // answered, and a listing without a match is a success.
        SecureStorageStatus status = DeleteItemFromFsStorage(name, account);
        if (status != STORAGE_SUCCESS) result = status;
    }
    LogInfo("%s: pResourcePrefix %s; pKey: %s; status: %d", "ClearUserStorageHavingInputKey", resourcePrefix.c_str(),
            account.c_str(), static_cast<int>(result));
    ReportFailure(result, "Failed in ClearUserStorageHavingInputKey; pResourcePrefix:" + resourcePrefix +
                              "; pKey: " + account + (why.empty() ? std::string() : "; " + why));
    return result;
}

SecureStorageStatus DataStorageFs::GetItemModificationDate(const std::string& service, const std::string&,
                                                           uint64_t& value) {
    if (!IsValidServiceName(service) || service.size() > kMaxResourceNameLength) return STORAGE_ERROR_INVALID_PARAM;
    FolderFd store(OpenFolder());
    uint64_t seconds = 0;
    // A store that cannot be opened is answered as not found too, since a negative descriptor
    // fails the same test. The caller's value is then unchanged.
    if (!ModificationSecondsAt(store.get(), service, seconds)) return STORAGE_ERROR_DATA_NOT_FOUND;
    // Microseconds, where PopulateOrvexTime gives milliseconds: 1700000000 seconds become
    // 1700000000000000. The sub-second part is always zero.
    value = seconds * 1000000;
    return STORAGE_SUCCESS;
}

namespace testhooks {
// Pointers handed out earlier dangle after this, so no other thread may still be using the store.
// The next GetInstance builds a new object, which reads the marker and the flag files again.
void ResetDataStorageFs() {
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    delete gInstance;
    gInstance = nullptr;
}
}  // namespace testhooks

}  // namespace orvex::zol::internal

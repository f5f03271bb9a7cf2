#pragma once
// The sign-in library's encrypted file store: one file per service in the store folder (the
// application-group container, 0700), holding the item's data AES-256-CBC encrypted (zero IV,
// PKCS#7) and Base64-encoded, written 0600 through the locked whole-file operations. An item's
// attributes live in a file of the same name in the store folder's ".ItemAttributes" folder.
//
// It also owns the two switches of the storage facade: the store may be used (feature) and the
// keychain is still used beside it (legacy). They are set at construction from the marker file
// "LEGACY_FALLBACK", the flags files and ".CAPABILITY", and later flags reads only turn them off.
//
// The key: the profile key "signinFsStoreKeyFile" names a file holding the 32-byte key (one
// trailing line feed ignored); without it a built-in key is used. The key is never logged.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "signin/platform/ZolStringUtils.h"
#include "signin/storage/SecureStorageStatus.h"

namespace orvex::zol::internal {

class DataStorageFs;
namespace testhooks {
// Drops the instance, so that the next GetInstance constructs it again (under the current profile).
void ResetDataStorageFs();
}  // namespace testhooks

inline constexpr const char* kFsAttributesAccountSuffix = "{|}ATTRIBUTES";
inline constexpr const char* kFsAttributesFolder = ".ItemAttributes";
inline constexpr const char* kLegacyFallbackMarker = "LEGACY_FALLBACK";
inline constexpr const char* kLocalFlagsFile = "FS_FLAGS_LOCAL.CONFIG";
inline constexpr const char* kServerFlagsFile = ".FS_FLAGS_SERVER.CONFIG";
inline constexpr const char* kCapabilityFile = ".CAPABILITY";
inline constexpr const char* kFsStoreKeyFileSetting = "signinFsStoreKeyFile";

// What flags texts decide (the first rule that holds): the local "MAC_FS_OVERRIDE", then the
// server's, listing this library version turn the store off; else the local "MAC_FS_FULL_ENABLE"
// listing it turns legacy storage off. Texts that are not JSON decide nothing.
struct FsFlagsDecision {
    bool featureOff = false;
    bool legacyOff = false;
};
FsFlagsDecision EvaluateFsFlags(const std::string& localText, const std::string& serverText);
// The server flags file's text for a server's flags document, or "" when it stores nothing (empty,
// "null" in any case, not a JSON object, no text member "MAC_FS_OVERRIDE").
std::string ServerFlagsFileText(const std::string& flags);

class DataStorageFs {
public:
    static DataStorageFs* GetInstance();
    ~DataStorageFs();

    bool IsFeatureSupported() const { return featureSupported_.load(); }
    bool IsLegacyStorageSupported() const { return legacySupported_.load(); }

    // Item operations. The service is the file name: 1 to 255 bytes, without "/", control
    // characters or NUL, and neither "." nor "..". 5 for a refused parameter, 4 while the store
    // folder cannot be set up.
    SecureStorageStatus SaveItemToFsStorage(const std::string& service, const std::string& account,
                                            const std::string& data, const KeyValueList* attributes);
    SecureStorageStatus GetItemFromFsStorage(const std::string& service, const std::string& account,
                                             std::string& data, KeyValueList* attributes);
    SecureStorageStatus DeleteItemFromFsStorage(const std::string& service, const std::string& account,
                                                bool deleteFlag = true);
    // Deletes the items whose service starts with the prefix (compared literally). 0 also for an
    // empty store folder; 3 when it cannot be listed.
    SecureStorageStatus ClearUserStorageHavingInputKey(const std::string& resourcePrefix, const std::string& account);
    // The item file's modification time in whole seconds x 1,000,000; 8 without the file.
    SecureStorageStatus GetItemModificationDate(const std::string& service, const std::string& account,
                                                uint64_t& value);

    // Reads the flags files again; the last failed read's status, else 0.
    SecureStorageStatus SetFsFlagsFromConfigFile();
    // Stores the server's flags document (its "MAC_FS_OVERRIDE" with each "x" as "\.") for the next
    // SetFsFlagsFromConfigFile.
    void ProcessFsFlags(const std::string& flags);
    // The store folder; "" while it cannot be set up (tried again at the next call).
    std::string GetFsStorageFolderLocation();

    // Internal steps, public for tests and the driver.
    void SetFeatureSupported(bool value);
    void SetLegacyStorageSupported(bool value);
    void ApplyFsFlags(const std::string& localText, const std::string& serverText);
    std::string GetItemFilePath(const std::string& service);
    // The attributes entry's file of a service.
    std::string GetAttributesFilePath(const std::string& service);
    static bool IsValidServiceName(const std::string& service);
    // A folder of the store folder (its name without "/"), made 0700 when missing and reached without
    // following a link; its descriptor (the caller closes it), or -1 when it cannot be had or another
    // user owns it or group or others may write it.
    int OpenStoreSubfolder(const std::string& name);

private:
    friend void testhooks::ResetDataStorageFs();
    DataStorageFs();

    SecureStorageStatus SetLegacyStorageSupportedFromCapabilityFile();
    SecureStorageStatus StoreFsFlags(const std::string& text);
    bool IsLegacyFallbackMarkerPresent();
    // The store folder, walked from the home without following a link; -1 when it cannot be made or
    // is refused. The caller closes it. path, when given, is set to the folder's path.
    int OpenFolder(std::string* path = nullptr);
    SecureStorageStatus SaveItemToFsStorageImpl(int dir, const std::string& name, const std::string& entryAccount,
                                                const std::string& text);
    SecureStorageStatus GetItemFromFsStorageImpl(int dir, const std::string& name, const std::string& entryAccount,
                                                 std::string& text);
    SecureStorageStatus DeleteItemFromFsStorageImpl(int dir, const std::string& name, const std::string& entryAccount);
    SecureStorageStatus PopulateOrvexTime(int dir, const std::string& service, const std::string& account,
                                          KeyValueList* attributes);
    // Common checks of an item operation: 0, 5 (refused parameter) or 4 (no store folder).
    SecureStorageStatus CheckItemParameters(const char* operation, const char* message, const std::string& service,
                                            const std::string& account);

    std::mutex folderMutex_;
    std::string folder_;
    std::atomic<bool> featureSupported_{true};
    std::atomic<bool> legacySupported_{true};
    std::atomic<bool> legacySet_{false};
    std::atomic<bool> featureTurnedOff_{false};
};

}  // namespace orvex::zol::internal

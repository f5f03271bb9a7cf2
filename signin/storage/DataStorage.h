#pragma once
// The storage facade of the sign-in library and its keychain backend. For each operation it picks the
// keychain, the encrypted file store or the helper application from the file store's two switches
// (feature, legacy keychain storage), the routing switches and the mirror's state (SyncManager).
// With both stores in use, a save or delete writes the keychain and then the file store under one lock
// of the service between processes (the synchronisation thread's), and answers the first failure.
// One object is used by one thread at a time; several objects may work at once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/keychain/Keychain.h"
#include "signin/base/ZolPlatformErrorList.h"
#include "signin/storage/SecureStorage.h"

namespace orvex::zol::internal {

// 0 user, 1 system.
using StorageDomain = int32_t;
inline constexpr StorageDomain kUserDomain = 0;
inline constexpr StorageDomain kSystemDomain = 1;

// 1 file store, 2 keychain.
using StorageKind = int32_t;
inline constexpr StorageKind kFileStore = 1;
inline constexpr StorageKind kKeychainStore = 2;

using KeychainItemRef = lumaris::platform::keychain::ItemRef;

// Suffix of the account of the item that holds an item's attributes.
inline constexpr char kAttributesAccountSuffix[] = "{|}ATTRIBUTES";

class DataStorage : public SecureStorage {
public:
    static std::unique_ptr<DataStorage> Create(uint32_t vdi, uint32_t firstOption, uint64_t secondOption);
    ~DataStorage() override = default;

    SecureStorageStatus Save(const std::string& service, const std::string& account, const std::string& data,
                             const KeyValueList* attributes, const StorageOptions& options) override;
    SecureStorageStatus Get(const std::string& service, const std::string& account, std::string& data,
                            KeyValueList* attributes, const StorageOptions& options) override;
    SecureStorageStatus Delete(const std::string& service, const std::string& account, bool deleteFlag) override;
    SecureStorageStatus SaveInSystemDomain(const std::string& service, const std::string& account,
                                           const std::string& data, const KeyValueList* attributes) override;
    SecureStorageStatus GetFromSystemDomain(const std::string& service, const std::string& account, std::string& data,
                                            KeyValueList* attributes) override;
    SecureStorageStatus DeleteFromSystemDomain(const std::string& service, const std::string& account,
                                               bool deleteFlag) override;

    // Choose the stores.
    SecureStorageStatus LocateAndGetFromStorage(const std::string& service, const std::string& account,
                                                std::string& data, KeyValueList* attributes, StorageDomain domain);
    SecureStorageStatus LocateAndSaveToStorage(const std::string& service, const std::string& account,
                                               const std::string& data, const KeyValueList* attributes,
                                               StorageDomain domain);
    SecureStorageStatus LocateAndDeleteFromStorage(const std::string& service, const std::string& account,
                                                   bool deleteFlag, StorageDomain domain);

    // One store; an unknown kind gives 4.
    SecureStorageStatus GetFromStorage(StorageDomain domain, const std::string& service, const std::string& account,
                                       std::string& data, KeyValueList* attributes, StorageKind kind);
    SecureStorageStatus SaveToStorage(StorageDomain domain, const std::string& service, const std::string& account,
                                      const std::string& data, const KeyValueList* attributes, StorageKind kind,
                                      bool allowRouting);
    SecureStorageStatus DeleteFromStorage(StorageDomain domain, const std::string& service,
                                          const std::string& account, bool deleteFlag, StorageKind kind);

    // Deletes the account's items whose service contains the prefix (any, when empty) in the stores in use.
    SecureStorageStatus ClearUserStorageHavingInputKey(const std::string& prefix, const std::string& account);

    // Keychain backend.
    SecureStorageStatus GetItemFromKcStorage(StorageDomain domain, const std::string& service,
                                             const std::string& account, std::string& data, KeyValueList* attributes,
                                             KeychainItemRef* item, bool lockHeld);
    SecureStorageStatus SaveItemToKcStorage(StorageDomain domain, const std::string& service,
                                            const std::string& account, const std::string& data,
                                            const KeyValueList* attributes, bool lockHeld);
    SecureStorageStatus DeleteItemFromKcStorage(StorageDomain domain, const std::string& service,
                                                const std::string& account, bool lockHeld);
    SecureStorageStatus ClearKcStorageHavingInputKey(const std::string& prefix, const std::string& account);
    // The keychain item's modification time in microseconds since 1970 (sub-second part kept).
    SecureStorageStatus GetItemModificationDate(const std::string& service, const std::string& account,
                                                uint64_t& time);

    static SecureStorageStatus MapOSErrorToSecureStorageError(int64_t osStatus);

    const ZolPlatformErrorList& Errors() const { return errors_; }
    bool UnlockRetried() const { return unlockRetried_.load(); }

private:
    DataStorage(uint32_t vdi, uint32_t firstOption, uint64_t secondOption)
        : vdi_(vdi), firstOption_(firstOption), secondOption_(secondOption) {}

    SecureStorageStatus GetItemFromKcStorageImpl(const std::string& service, const std::string& account,
                                                 std::string& data, KeychainItemRef* item);
    SecureStorageStatus SaveItemToKcStorageImpl(StorageDomain domain, const std::string& service,
                                                const std::string& account, const std::string& data, bool retry,
                                                bool lockHeld);
    SecureStorageStatus DeleteItemFromKcStorageImpl(const std::string& service, const std::string& account);
    SecureStorageStatus AddModificationDateAttribute(const KeychainItemRef& item, KeyValueList* attributes);
    int32_t CreateAccess(lumaris::platform::keychain::AccessRef& access);
    int32_t PopulateACLForKeychainItem(const KeychainItemRef& item);
    int32_t GetKeychainHandle(lumaris::platform::keychain::KeychainRef& keychain, StorageDomain domain);

    ZolPlatformErrorList errors_;
    const char* componentName_ = "DataStorage";
    uint32_t vdi_ = 0;
    uint32_t firstOption_ = 0;
    uint64_t secondOption_ = 0;
    std::atomic<bool> unlockRetried_{false};
};

namespace testhooks {
// Runs in a save with both stores in use, after the keychain write and before the file store's.
void SetBetweenStoresHook(std::function<void()> hook);
}  // namespace testhooks

// Rewrites every ACL entry of the access object to no application list and prompt selector 0x40.
// 0 when every entry was rewritten, else 1.
int32_t PopulateACLForAccess(const lumaris::platform::keychain::AccessRef& access, const char* componentName);
// Telemetry of one item call (1 create, 2 read, 3 update, 4 delete) and of one other keychain call.
void ReportKeychainItemStatus(const std::string& account, int32_t osStatus, int32_t operation);
void ReportKeychainCallStatus(int32_t osStatus, int32_t kind, int32_t subType);

}  // namespace orvex::zol::internal

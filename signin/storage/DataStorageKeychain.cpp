// The keychain backend of DataStorage.
#include "signin/platform/ZolTelemetryPort.h"
#include <unistd.h>

#include <chrono>
#include <new>

#include "platform/keychain/Keychain.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/base/ZolPlatformErrorRegistry.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/ZolFileUtils.h"
#include "signin/storage/BinaryLock.h"
#include "signin/storage/DataStorage.h"
#include "signin/storage/DataStorageDataValidator.h"
#include "signin/storage/DataStorageFs.h"
#include "signin/storage/StorageLog.h"

namespace orvex::zol::internal {

namespace kc = lumaris::platform::keychain;

namespace {

constexpr char kComponent[] = "DataStorage";
// The leading slash is skipped with kLockFolder + 1 where the folder is opened, because
// OpenStoreSubfolder takes a name without "/".
constexpr char kLockFolder[] = "/.KcOpsSyncronisationLocks";
constexpr char kAccessLabel[] = "Orvex sign-in library item";
constexpr uint16_t kPromptSelector = 0x40;
// Inclusive limit in nanoseconds: a refusal after 499,999,999 ns is still asked again, one after
// 500,000,000 ns is not.
constexpr int64_t kQuickRefusalNs = 499999999;

#define DS_LOG(call) ZOL_STORAGE_LOG(kComponent, call)

// A lock file name must be one path component.
bool IsSafeFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass; as signed char they
    // would be negative, fall below 0x20 and be refused.
    for (unsigned char c : name)
        if (c == '/' || c < 0x20) return false;
    return true;
}

// The keychain-operation lock of one service, when lock files are switched on.
class KcOpsLock {
public:
    // Each early return leaves taken_ false and the keychain operation goes on without the lock.
    // Code that must know whether the lock was obtained asks Taken().
    KcOpsLock(const std::string& service, bool lockHeld) {
        // A call nested in an operation that already holds this service's lock neither takes it
        // again nor releases it; the outer KcOpsLock stays the owner.
        if (lockHeld) return;
        ZolLibFactory* factory = ZolLibFactory::GetInstance();
        if (!factory->GetIsKcOpsSyncroEnabled()) return;
        if (!IsSafeFileName(service)) return;
        // The lock file is reached through the lock folder's descriptor, never through a link.
        const int folder = DataStorageFs::GetInstance()->OpenStoreSubfolder(kLockFolder + 1);
        if (folder < 0) return;
        // The limit has to be set before createAt, which does the waiting. The factory's wait time
        // is used as a number of attempts, not as a duration.
        lock_.SetMaxAttempts(factory->GetKcOpsSyncroWaitTime());
        // The descriptor belongs to this constructor once OpenStoreSubfolder has returned it, so
        // it is closed whether or not the lock was taken.
        taken_ = lock_.createAt(folder, service);
        ::close(folder);
    }
    // The lock lasts for the scope of the operation that declared this object. An object that
    // skipped locking must not release, or it would end the lock of the outer operation.
    ~KcOpsLock() {
        if (taken_) lock_.Release();
    }
    // Not copyable, since two copies with taken_ set would both release the same lock.
    KcOpsLock(const KcOpsLock&) = delete;
    KcOpsLock& operator=(const KcOpsLock&) = delete;
    bool Taken() const { return taken_; }

private:
    BinaryLock lock_;
    bool taken_ = false;
};

// Publishes the error list for the thread and logs the operation's time, on every path.
class OperationEnd {
public:
    // The account and the error list are kept by reference, so both must outlive this object. The
    // reference to the list is also what lets the destructor publish errors added after
    // construction.
    OperationEnd(const char* operation, const std::string& account, const ZolPlatformErrorList& errors)
        : operation_(operation), account_(account), errors_(errors), start_(std::chrono::steady_clock::now()) {}
    // Operations declare this object before their KcOpsLock, so it is destroyed after the lock is
    // released and the logged time includes waiting for the lock. Nested operations publish the
    // same list earlier; the outermost one publishes last, with everything added by then.
    ~OperationEnd() {
        // An exception leaving a destructor ends the process, so a failure to publish is dropped
        // and the operation's own status still reaches the caller.
        try {
            ZolPlatformErrorRegistry::GetInstance()->SetStorageErrors(GetCurrentThreadId(), errors_);
        } catch (...) {
        }
        long long micros = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - start_).count() / 1000;
        DS_LOG(LogDebug("%s: Time taken for pKey %s for sync: %lld microseconds", operation_, account_.c_str(), micros));
    }

private:
    const char* operation_;
    const std::string& account_;
    const ZolPlatformErrorList& errors_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace

// The operation numbers passed here are 1 for a create, 2 for a read, 3 for a modify and 4 for a
// delete. A status other than 0 is reported as a failure, which includes an item that was simply
// not found.
void ReportKeychainItemStatus(const std::string& account, int32_t osStatus, int32_t operation) {
    telemetry_port::SubmitZolStorageIngestEventForItem(account, operation, std::to_string(osStatus), osStatus != 0, "",
                                       ZolStorageEventDetails(kKeychainStore), false);
}

// Used for calls that are not tied to an account. The subType tells the call sites apart, for
// example 439 for listing the ACL entries and 440 for reading the modification date.
void ReportKeychainCallStatus(int32_t osStatus, int32_t kind, int32_t subType) {
    telemetry_port::SubmitZolStorageIngestEventForRead(kind, std::to_string(osStatus), subType, osStatus != 0,
                                       ZolStorageEventDetails(kKeychainStore), false);
}

// An item is up to two keychain entries: the data under the account, and the encoded attributes
// under the account plus kAttributesAccountSuffix. The returned status is that of the data entry
// alone; a missing attributes entry leaves it at success, though its OS status is still added to
// errors_.
SecureStorageStatus DataStorage::GetItemFromKcStorage(StorageDomain domain, const std::string& service,
                                                      const std::string& account, std::string& data,
                                                      KeyValueList* attributes, KeychainItemRef* item,
                                                      bool lockHeld) {
    OperationEnd end("GetItemFromKcStorage", account, errors_);
    if (!DataStorageDataValidator::ValidateDataResourceName(service) ||
        !DataStorageDataValidator::ValidateDataKey(account)) {
        DS_LOG(LogError("", "%s: Error invalid storage parameter", "GetItemFromKcStorage"));
        return STORAGE_ERROR_INVALID_PARAM;
    }
    KcOpsLock lock(service, lockHeld);
    KeychainItemRef found;
    SecureStorageStatus status = GetItemFromKcStorageImpl(service, account, data, &found);
    if (status == STORAGE_SUCCESS && attributes) {
        std::string encoded;
        // No reference is requested here, so found keeps pointing at the data entry, whose date is
        // added below.
        if (GetItemFromKcStorageImpl(service, account + kAttributesAccountSuffix, encoded, nullptr) ==
            STORAGE_SUCCESS) {
            ZolStringUtils::DecodeKeyValueString(encoded, attributes);
        }
        // The result is ignored: an item whose date cannot be read is still returned, only without
        // "OrvexTime".
        AddModificationDateAttribute(found, attributes);
    }
    // Set on failure too, then to an empty reference. SaveItemToKcStorageImpl relies on this to
    // choose between modifying and creating.
    if (item) *item = found;
    return status;
}

// One lookup that yields both the value and the item reference. It takes no lock and checks no
// names; that is left to the callers. data and item are written only on success, and a refused
// lookup may be repeated once through recursion.
SecureStorageStatus DataStorage::GetItemFromKcStorageImpl(const std::string& service, const std::string& account,
                                                          std::string& data, KeychainItemRef* item) {
    auto start = kc::SteadyNow();
    kc::Query query;
    query.service = service;
    query.account = account;
    query.returnRef = true;
    query.returnData = true;
    std::vector<kc::Match> found;
    int32_t osStatus = kc::Current()->ItemCopyMatching(query, found);
    DS_LOG(LogError("", "%s lOsStatus: GetItemFromStorage: %d", "GetItemFromKcStorageImpl", osStatus));
    ReportKeychainItemStatus(account, osStatus, 2);
    auto afterReport = kc::SteadyNow();
    if (osStatus == kc::errSecSuccess) {
        // at() throws on an empty result list, so a success without a match ends in the handler
        // below, with the same status as a failed allocation, instead of reading past the end.
        try {
            // An empty stored value reads as an empty text.
            data = found.at(0).data.value_or(std::string());
            if (item) *item = found.at(0).ref;
        } catch (const std::exception&) {
            DS_LOG(LogError("", "%s: Exception thrown becuase of insufficient memory", "GetItemFromKcStorageImpl"));
            return STORAGE_ERROR_INSUFFICIENT_MEMORY;
        }
        return STORAGE_SUCCESS;
    }
    SecureStorageStatus status = MapOSErrorToSecureStorageError(osStatus);
    // Recorded before a possible second attempt, so the first refusal stays in errors_ even when
    // asking again succeeds.
    errors_.Add(kZolPlatformErrorStorage, osStatus);
    // unlockRetried_ belongs to the object, not to the call: after one repeat, later refusals for
    // any item skip this block and return the same access-denied status below.
    if (status == STORAGE_ERROR_ACCESS_DENIED && !unlockRetried_.load()) {
        // The measured time covers the lookup with its logging and reporting. A refusal after 120
        // ms is asked again; one after 2,000 ms is returned as it is.
        int64_t elapsedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(afterReport - start).count();
        long long elapsedMs = elapsedNs / 1000000;
        if (elapsedNs <= kQuickRefusalNs) {
            // Must be set before the recursive call, which otherwise could recurse again on every
            // quick refusal.
            unlockRetried_.store(true);
            DS_LOG(LogError("", "%s: Keychain refused access after %lld ms, asking again", "GetItemFromKcStorageImpl",
                            elapsedMs));
            return GetItemFromKcStorageImpl(service, account, data, item);
        }
        DS_LOG(LogError("", "%s: Keychain refused access after %lld ms, not asking again", "GetItemFromKcStorageImpl",
                        elapsedMs));
        return STORAGE_ERROR_ACCESS_DENIED;
    }
    return status;
}

// Looks the item up by reference rather than by name, so the date belongs to exactly the entry
// just read. The list is changed only on success.
SecureStorageStatus DataStorage::AddModificationDateAttribute(const KeychainItemRef& item, KeyValueList* attributes) {
    if (!item || !attributes) return STORAGE_ERROR_INVALID_PARAM;
    kc::Query query;
    query.useItemList = {item};
    query.returnAttributes = true;
    std::vector<kc::Match> found;
    int32_t osStatus = kc::Current()->ItemCopyMatching(query, found);
    ReportKeychainCallStatus(osStatus, 5, 440);
    if (osStatus != kc::errSecSuccess) return MapOSErrorToSecureStorageError(osStatus);
    // A time of zero or less counts as no date, which also keeps the conversion below free of
    // negative values.
    if (found.empty() || !found[0].attributes || found[0].attributes->modificationNs <= 0) {
        DS_LOG(LogError("", "SecItemCopyMatching successful but without modification date"));
        return STORAGE_ERROR_NOT_AVAILABLE;
    }
    // Dividing first drops the fraction of a second, so the result is milliseconds in whole
    // seconds: 1700000000987654321 ns becomes 1700000000000.
    int64_t millis = found[0].attributes->modificationNs / 1000000000 * 1000;
    std::string text;
    ZolStringUtils::ConvertStringToNativeString(std::to_string(millis), text);
    attributes->emplace_back("OrvexTime", text);
    return STORAGE_SUCCESS;
}

// Asks for attributes only, so the secret itself is not read. It takes no lock and adds nothing to
// errors_; failures show only in the status, and time is then left unchanged.
SecureStorageStatus DataStorage::GetItemModificationDate(const std::string& service, const std::string& account,
                                                         uint64_t& time) {
    kc::Query query;
    query.service = service;
    query.account = account;
    query.returnAttributes = true;
    std::vector<kc::Match> found;
    int32_t osStatus = kc::Current()->ItemCopyMatching(query, found);
    if (osStatus != kc::errSecSuccess) return MapOSErrorToSecureStorageError(osStatus);
    if (found.empty() || !found[0].attributes || found[0].attributes->modificationNs <= 0) {
        return STORAGE_ERROR_NOT_AVAILABLE;
    }
    // Microseconds, with the fraction of the second kept: 1700000000987654321 ns becomes
    // 1700000000987654. This differs from "OrvexTime", which is in milliseconds and cut to whole
    // seconds.
    time = static_cast<uint64_t>(found[0].attributes->modificationNs / 1000);
    return STORAGE_SUCCESS;
}

// Writes the data entry first and the attributes entry second, under one lock for both. All
// parameters are checked before the lock is taken, so a refused call touches nothing in the
// keychain.
SecureStorageStatus DataStorage::SaveItemToKcStorage(StorageDomain domain, const std::string& service,
                                                     const std::string& account, const std::string& data,
                                                     const KeyValueList* attributes, bool lockHeld) {
    OperationEnd end("SaveItemToKcStorage", account, errors_);
    if (!DataStorageDataValidator::ValidateDataKey(account) ||
        !DataStorageDataValidator::ValidateDataResourceName(service) ||
        !DataStorageDataValidator::ValidateAttributes(attributes) ||
        !DataStorageDataValidator::ValidateKeychainDataLength(data)) {
        DS_LOG(LogError("", "%s: Invalid Storage Param", "SaveItemToKcStorage"));
        return STORAGE_ERROR_INVALID_PARAM;
    }
    KcOpsLock lock(service, lockHeld);
    // True when either the caller or this call holds the lock. If it could not be taken, the value
    // stays false and the nested operations try for it themselves.
    bool nestedLockHeld = lockHeld || lock.Taken();
    SecureStorageStatus status = SaveItemToKcStorageImpl(domain, service, account, data, false, nestedLockHeld);
    if (status == STORAGE_SUCCESS && attributes) {
        std::string attributeAccount = account + kAttributesAccountSuffix;
        // The suffix makes the key longer, so an account that passed the check above can still
        // fail here. The data entry is already written at this point, which is why this case also
        // ends in the delete below.
        if (!DataStorageDataValidator::ValidateDataKey(attributeAccount)) {
            DS_LOG(LogError("", "%s: Invalid Storage Data", "SaveItemToKcStorage"));
            status = STORAGE_ERROR_INVALID_PARAM;
        } else {
            std::string encoded;
            ZolStringUtils::EncodeKeyValueString(attributes, encoded);
            status = SaveItemToKcStorageImpl(domain, service, attributeAccount, encoded, false, nestedLockHeld);
        }
        // No item stays without its attributes.
        if (status != STORAGE_SUCCESS) DeleteItemFromKcStorage(domain, service, account, nestedLockHeld);
    }
    return status;
}

// Looks for an existing entry, then modifies it in place or creates a new one. retry is true only
// in the second pass after a duplicate was deleted, which limits the recursion to one level.
SecureStorageStatus DataStorage::SaveItemToKcStorageImpl(StorageDomain domain, const std::string& service,
                                                         const std::string& account, const std::string& data,
                                                         bool retry, bool lockHeld) {
    if (service.empty() || account.empty()) {
        DS_LOG(LogError("", "%s: Error invalid storage parameter", "SaveItemToKcStorageImpl"));
        return STORAGE_ERROR_INVALID_PARAM;
    }
    auto keychain = kc::Current();
    kc::ItemContent content{kc::kTypeNote, service, account};
    // Common end of a failed write: records the OS status for the thread's error list and returns
    // it mapped to the library's status.
    auto fail = [&](int32_t osStatus) {
        errors_.Add(kZolPlatformErrorStorage, osStatus);
        SecureStorageStatus mapped = MapOSErrorToSecureStorageError(osStatus);
        DS_LOG(LogError("", "%s Error: Failed in writing to storage with return val: %d", "SaveItemToKcStorageImpl",
                        osStatus));
        return mapped;
    };
    std::string scratch;
    KeychainItemRef item;
    // The old value is read into scratch only because the lookup returns it together with the
    // reference. Passing lockHeld on keeps this nested read from trying for a lock the save
    // already has.
    SecureStorageStatus lookup = GetItemFromKcStorage(domain, service, account, scratch, nullptr, &item, lockHeld);
    // Every other outcome, a refused lookup as well as a missing item, goes to the create branch,
    // where the keychain's answer to the create decides the result.
    if (lookup == STORAGE_SUCCESS && item) {
        int32_t osStatus = keychain->ItemModifyAttributesAndData(item, &content, &data);
        ReportKeychainItemStatus(account, osStatus, 3);
        errors_.Add(kZolPlatformErrorStorage, osStatus);
        if (osStatus == kc::errSecSuccess) {
            // A modified item keeps its existing access object, so its ACL entries are brought to
            // the same contents a new item gets. The new data is already stored when this fails,
            // yet the save reports the failure.
            int32_t result = PopulateACLForKeychainItem(item);
            if (result != 0) {
                DS_LOG(LogError("", "%s Error: Failed in populating ACL for storage item with return val: %d",
                                "SaveItemToKcStorageImpl", result));
                DS_LOG(LogError("", "%s Error: Failed in writing to storage with return val: %d",
                                "SaveItemToKcStorageImpl", result));
                return static_cast<SecureStorageStatus>(result);
            }
        } else if (osStatus == kc::errSecDuplicateItem && !retry) {
            DS_LOG(LogError("", "%s Got error %d, trying delete and write.", "SaveItemToKcStorageImpl", osStatus));
            // The Impl form removes just this entry, without locking again and without touching
            // the attributes entry of the account.
            if (DeleteItemFromKcStorageImpl(service, account) == STORAGE_SUCCESS) {
                return SaveItemToKcStorageImpl(domain, service, account, data, true, lockHeld);
            }
            DS_LOG(LogError("", "%s Failed to delete data to try delete and write.", "SaveItemToKcStorageImpl"));
            return fail(osStatus);
        } else if (osStatus == kc::errSecDuplicateItem) {
            DS_LOG(LogError("", "%s Got error %d again, returning error.", "SaveItemToKcStorageImpl", osStatus));
            return fail(osStatus);
        } else {
            return fail(osStatus);
        }
    } else {
        // The access object and the target keychain are both prepared before the create call needs
        // them, so a failure in either leaves the keychain without a new item.
        kc::AccessRef access;
        int32_t result = CreateAccess(access);
        if (result != 0) {
            DS_LOG(LogError("", "%s Error: Failed in populating ACL for storage item with return val: %d",
                            "SaveItemToKcStorageImpl", result));
            DS_LOG(LogError("", "%s Error: Failed in writing to storage with return val: %d", "SaveItemToKcStorageImpl",
                            result));
            return static_cast<SecureStorageStatus>(result);
        }
        kc::KeychainRef target;
        result = GetKeychainHandle(target, domain);
        if (result != 0) {
            DS_LOG(LogError("", "%s Error: Failed to Get Keychain handle with return val: %d", "SaveItemToKcStorageImpl",
                            result));
            DS_LOG(LogError("", "%s Error: Failed in writing to storage with return val: %d", "SaveItemToKcStorageImpl",
                            result));
            return static_cast<SecureStorageStatus>(result);
        }
        int32_t osStatus =
            keychain->ItemCreateFromContent(kc::kClassGenericPassword, content, data, &target, access, nullptr);
        ReportKeychainItemStatus(account, osStatus, 1);
        if (osStatus != kc::errSecSuccess) return fail(osStatus);
    }
    DS_LOG(LogInfo("%s: New note created", "SaveItemToKcStorageImpl"));
    return STORAGE_SUCCESS;
}

// Builds the access object for a new item. It is handed out only after its ACL entries were set,
// so on failure the caller's reference is unchanged and 1 is returned.
int32_t DataStorage::CreateAccess(kc::AccessRef& access) {
    kc::AccessRef created;
    int32_t osStatus = kc::Current()->AccessCreate(kAccessLabel, nullptr, created);
    int32_t result = 1;
    if (osStatus != kc::errSecSuccess) {
        DS_LOG(LogError("", "%s Error: Failed in SecAccessCreate with return val: %d", "CreateAccess", osStatus));
    } else {
        result = PopulateACLForAccess(created, componentName_);
        if (result == 0) access = std::move(created);
    }
    // Reports the status of AccessCreate alone; a failure while setting the ACL entries shows in
    // the result and in that function's own reports.
    telemetry_port::SubmitZolStorageIngestEventForError(1, std::to_string(osStatus), osStatus != 0,
                                        ZolStorageEventDetails(kKeychainStore), false);
    return result;
}

// Shared by new items, through CreateAccess, and existing ones, through
// PopulateACLForKeychainItem. Returns 0 when every entry was updated, which includes an empty
// list, and 1 when the list or at least one entry failed.
int32_t PopulateACLForAccess(const kc::AccessRef& access, const char* componentName) {
    auto keychain = kc::Current();
    std::vector<kc::AclRef> entries;
    int32_t osStatus = keychain->AccessCopyACLList(access, entries);
    ReportKeychainCallStatus(osStatus, 5, 439);
    if (osStatus != kc::errSecSuccess) {
        ZOL_STORAGE_LOG(componentName, LogError("", "%s Error %d : Failed in SecAccessCopyMatchingACLList",
                                                "PopulateACLForAccess", osStatus));
        return 1;
    }
    int32_t result = 0;
    for (const kc::AclRef& entry : entries) {
        std::optional<std::vector<std::string>> applications;
        std::string description;
        uint16_t prompt = 0;
        osStatus = keychain->ACLCopyContents(entry, applications, description, prompt);
        ReportKeychainCallStatus(osStatus, 2, 437);
        if (osStatus != kc::errSecSuccess) {
            ZOL_STORAGE_LOG(componentName,
                            LogError("", "%s Error: %d Failed in SecACLCopyContents", "PopulateACLForAccess", osStatus));
            result = 1;
            // One unreadable entry does not stop the loop; the remaining entries are still updated
            // and the result stays 1.
            continue;
        }
        // The description just read is written back unchanged, while the application list and the
        // prompt selector are replaced. That is why the contents have to be copied first.
        osStatus = keychain->ACLSetContents(entry, std::nullopt, description, kPromptSelector);
        ReportKeychainCallStatus(osStatus, 3, 438);
        if (osStatus != kc::errSecSuccess) result = 1;
    }
    return result;
}

int32_t DataStorage::PopulateACLForKeychainItem(const KeychainItemRef& item) {
    kc::AccessRef access;
    int32_t osStatus = kc::Current()->ItemCopyAccess(item, access);
    ReportKeychainCallStatus(osStatus, 5, 441);
    if (osStatus != kc::errSecSuccess) {
        DS_LOG(LogError("", "%s Error: %d Failed in SecKeychainItemCopyAccess", "PopulateACLForKeychainItem",
                        osStatus));
        return 1;
    }
    return PopulateACLForAccess(access, componentName_);
}

// Finds the default keychain of a domain for a new item. Returns 0 on success,
// STORAGE_ERROR_ACCESS_DENIED when there is no default to be had, and 1 when the keychain found
// belongs to another domain; the output is set only on success.
int32_t DataStorage::GetKeychainHandle(kc::KeychainRef& keychain, StorageDomain domain) {
    auto store = kc::Current();
    // Any domain other than kUserDomain is treated as the system domain.
    kc::Domain wanted = domain == kUserDomain ? kc::Domain::User : kc::Domain::System;
    kc::KeychainRef found;
    int32_t osStatus = store->CopyDomainDefault(wanted, found);
    ReportKeychainCallStatus(osStatus, 5, domain == kUserDomain ? 443 : 444);
    if (osStatus != kc::errSecSuccess) {
        DS_LOG(LogError("", "%s Error: Failed in SecKeychainCopyDomainDefault with return val: %d", "GetKeychainHandle",
                        osStatus));
        return STORAGE_ERROR_ACCESS_DENIED;
    }
    // The result of unlocking is not used here; the create call that follows reports its own
    // status.
    store->Unlock(found);
    if (found.domain != wanted) return 1;
    keychain = found;
    return 0;
}

SecureStorageStatus DataStorage::DeleteItemFromKcStorage(StorageDomain domain, const std::string& service,
                                                         const std::string& account, bool lockHeld) {
    OperationEnd end("DeleteItemFromKcStorage", account, errors_);
    if (!DataStorageDataValidator::ValidateDataResourceName(service) ||
        !DataStorageDataValidator::ValidateDataKey(account)) {
        DS_LOG(LogError("", "%s: Invalid Storage Param", "DeleteItemFromKcStorage"));
        return STORAGE_ERROR_INVALID_PARAM;
    }
    KcOpsLock lock(service, lockHeld);
    SecureStorageStatus status = DeleteItemFromKcStorageImpl(service, account);
    // The attributes entry is removed even when the data entry was not found, which clears one
    // left over on its own. Any other failure keeps the attributes, since the data entry may still
    // exist.
    if (status == STORAGE_SUCCESS || status == STORAGE_ERROR_DATA_NOT_FOUND) {
        // Its status is not returned, but a failure is added to errors_. Deleting an item that had
        // no attributes can therefore succeed and still leave a not-found entry in the list.
        DeleteItemFromKcStorageImpl(service, account + kAttributesAccountSuffix);
    }
    return status;
}

// Deletes every entry matching this service and account in one call. Callers handle the lock, the
// parameter checks and the attributes entry.
SecureStorageStatus DataStorage::DeleteItemFromKcStorageImpl(const std::string& service, const std::string& account) {
    kc::Query query;
    query.service = service;
    query.account = account;
    query.matchAll = true;
    int32_t osStatus = kc::Current()->ItemDelete(query);
    ReportKeychainItemStatus(account, osStatus, 4);
    if (osStatus != kc::errSecSuccess) {
        DS_LOG(LogError("", "%s: Got an error while deleting item from keychain %d, key: %s",
                        "DeleteItemFromKcStorageImpl", osStatus, account.c_str()));
        errors_.Add(kZolPlatformErrorStorage, osStatus);
        return MapOSErrorToSecureStorageError(osStatus);
    }
    DS_LOG(LogInfo("%s: Resource successfully deleted, key: %s", "DeleteItemFromKcStorageImpl", account.c_str()));
    return STORAGE_SUCCESS;
}

// Lists all items of the account and filters them by service here. The result is the status of the
// last deletion attempted, or STORAGE_ERROR_NOT_AVAILABLE when the listing fails or nothing
// matches.
SecureStorageStatus DataStorage::ClearKcStorageHavingInputKey(const std::string& prefix, const std::string& account) {
    kc::Query query;
    query.account = account;
    query.matchAll = true;
    query.returnAttributes = true;
    std::vector<kc::Match> found;
    SecureStorageStatus status = STORAGE_ERROR_NOT_AVAILABLE;
    if (kc::Current()->ItemCopyMatching(query, found) != kc::errSecSuccess) return status;
    for (const kc::Match& match : found) {
        // Without a service name the item could not be addressed by the delete below.
        if (!match.attributes || match.attributes->service.empty()) continue;
        const std::string& service = match.attributes->service;
        // The text may stand anywhere in the service name: "app" selects "app.one" and also
        // "my.app". An empty prefix selects every item of the account.
        if (prefix.empty() || service.find(prefix) != std::string::npos) {
            // The matches were collected before the loop, so deleting does not disturb the
            // iteration. A failed deletion does not stop the remaining ones.
            status = DeleteFromStorage(kUserDomain, service, account, true, kKeychainStore);
        }
    }
    return status;
}

}  // namespace orvex::zol::internal

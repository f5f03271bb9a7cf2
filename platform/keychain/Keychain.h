#pragma once
// A keychain of generic-password items, one call per keychain call the sign-in storage makes, each
// answering the keychain's OSStatus numbers. Current() is the file-backed store (FileKeychain.h)
// unless a test or tool put another one (FakeKeychain.h) in its place.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumaris::platform::keychain {

using OSStatus = int32_t;

inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecDskFull = -34;
inline constexpr OSStatus errSecIO = -36;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecWrPerm = -61;
inline constexpr OSStatus errSecAllocate = -108;
inline constexpr OSStatus errSecUserCanceled = -128;
inline constexpr OSStatus errSecAuthFailed = -25293;
inline constexpr OSStatus errSecNoSuchKeychain = -25294;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecInvalidItemRef = -25304;
inline constexpr OSStatus errSecNoDefaultKeychain = -25307;
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;
inline constexpr OSStatus errSecDecode = -26275;  // a damaged record

inline constexpr uint32_t kClassGenericPassword = 0x67656E70;  // "genp"
inline constexpr uint32_t kTypeNote = 0x6E6F7465;              // "note"

enum class Domain : int32_t { User = 0, System = 1 };

// One ACL entry of an access object. No application list (nullopt) admits any application.
struct AclEntry {
    std::optional<std::vector<std::string>> applications;
    std::string description;
    uint16_t promptSelector = 0;
    std::vector<std::string> authorizations;
};
using AclRef = std::shared_ptr<AclEntry>;

struct Access {
    std::string label;
    std::vector<AclRef> entries;
};
using AccessRef = std::shared_ptr<Access>;

struct KeychainRef {
    Domain domain = Domain::User;
    std::string folder;
};

// Names one stored item: its keychain folder and record name.
struct ItemId {
    Domain domain = Domain::User;
    std::string folder;
    std::string record;
};
using ItemRef = std::shared_ptr<const ItemId>;

// Attributes written by a create or a modify.
struct ItemContent {
    uint32_t type = kTypeNote;
    std::string service;
    std::string account;
};

// Attributes of a stored item as a query returns them.
struct ItemAttributes {
    uint32_t itemClass = kClassGenericPassword;
    uint32_t type = 0;
    std::string service;
    std::string account;
    std::string label;
    int64_t creationNs = 0;      // since 1970-01-01 UTC
    int64_t modificationNs = 0;  // since 1970-01-01 UTC
    std::vector<AclEntry> acl;
    Domain domain = Domain::User;
};

// Matches items of the class by service and account (each when given), or the items listed.
struct Query {
    uint32_t itemClass = kClassGenericPassword;
    std::optional<std::string> service;
    std::optional<std::string> account;
    std::vector<ItemRef> useItemList;
    bool returnData = false;
    bool returnRef = false;
    bool returnAttributes = false;
    bool matchAll = false;  // else the first match only
};

struct Match {
    ItemRef ref;
    std::optional<std::string> data;
    std::optional<ItemAttributes> attributes;
};

class Keychain {
public:
    virtual ~Keychain() = default;

    // Items matching the query (the user keychain first, then the system one); errSecItemNotFound
    // when none. `out` is replaced on success only.
    virtual OSStatus ItemCopyMatching(const Query& query, std::vector<Match>& out) = 0;
    // Deletes every matching item; errSecItemNotFound when none.
    virtual OSStatus ItemDelete(const Query& query) = 0;
    // A new item in the keychain given (the user keychain when none), with the access object's ACL
    // entries; errSecDuplicateItem when one with this class, service and account is there.
    virtual OSStatus ItemCreateFromContent(uint32_t itemClass, const ItemContent& content, const std::string& data,
                                           const KeychainRef* keychain, const AccessRef& access, ItemRef* out) = 0;
    // Replaces attributes and/or data of the item (null leaves them); errSecDuplicateItem when the new
    // service and account name another item, errSecInvalidItemRef when the item is gone.
    virtual OSStatus ItemModifyAttributesAndData(const ItemRef& item, const ItemContent* content,
                                                 const std::string* data) = 0;
    // A copy of the item's access object (its ACL entries as stored).
    virtual OSStatus ItemCopyAccess(const ItemRef& item, AccessRef& out) = 0;
    // A new access object with the default entries; trusted applications (none: this process only).
    virtual OSStatus AccessCreate(const std::string& label, const std::vector<std::string>* trustedApplications,
                                  AccessRef& out) = 0;
    virtual OSStatus AccessCopyACLList(const AccessRef& access, std::vector<AclRef>& out) = 0;
    virtual OSStatus ACLCopyContents(const AclRef& acl, std::optional<std::vector<std::string>>& applications,
                                     std::string& description, uint16_t& promptSelector) = 0;
    virtual OSStatus ACLSetContents(const AclRef& acl, const std::optional<std::vector<std::string>>& applications,
                                    const std::string& description, uint16_t promptSelector) = 0;
    // The default keychain of the domain; errSecNoSuchKeychain when its folder cannot be named.
    virtual OSStatus CopyDomainDefault(Domain domain, KeychainRef& out) = 0;
    // Nothing to unlock here: errSecSuccess for a keychain that can be named.
    virtual OSStatus Unlock(const KeychainRef& keychain) = 0;
};

// The keychain in force. Never null.
std::shared_ptr<Keychain> Current();
// Puts a keychain in force; null restores the file-backed store.
void SetCurrent(std::shared_ptr<Keychain> keychain);

// The steady clock that callers time keychain calls with. A fake keychain adds its scripted latency
// here instead of sleeping.
std::chrono::steady_clock::time_point SteadyNow();
void AdvanceSteadyClock(std::chrono::nanoseconds by);

}  // namespace lumaris::platform::keychain

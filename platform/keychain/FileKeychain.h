#pragma once
// The keychain kept in files. One 0700 folder per domain: the user keychain in the process user's
// "Library/Keychains", the system keychain in "<systemRoot>/Library/Keychains". Each item is a 0600
// record named by a digest of class, service and account, sealed with AES-256-GCM under the key in
// the 0600 file ".keychain.key" beside it. Writes go through a temporary file and a rename while the
// folder's lock file is held exclusively; reads hold it shared. The lock is waited for about two
// seconds at most (then errSecInteractionNotAllowed); temporary files left by dead writers are removed
// whenever the lock is taken. The folder modes are the protection: the ACL entries of an item are
// recorded and enforce nothing. So a folder that belongs to another user than the process user or
// root, or that group or others may write, is refused (errSecWrPerm), and only regular files of those
// owners are read, never through a link and never beyond 1 MiB.
#include <chrono>
#include <optional>
#include <string>

#include "platform/keychain/Keychain.h"

namespace lumaris::platform::keychain {

class FileKeychain : public Keychain {
public:
    // Folders resolved from the platform profile at each call.
    FileKeychain() = default;
    // Fixed folders (tools and tests); an empty system folder leaves the system keychain out.
    FileKeychain(std::string userFolder, std::string systemFolder);

    OSStatus ItemCopyMatching(const Query& query, std::vector<Match>& out) override;
    OSStatus ItemDelete(const Query& query) override;
    OSStatus ItemCreateFromContent(uint32_t itemClass, const ItemContent& content, const std::string& data,
                                   const KeychainRef* keychain, const AccessRef& access, ItemRef* out) override;
    OSStatus ItemModifyAttributesAndData(const ItemRef& item, const ItemContent* content,
                                         const std::string* data) override;
    OSStatus ItemCopyAccess(const ItemRef& item, AccessRef& out) override;
    OSStatus AccessCreate(const std::string& label, const std::vector<std::string>* trustedApplications,
                          AccessRef& out) override;
    OSStatus AccessCopyACLList(const AccessRef& access, std::vector<AclRef>& out) override;
    OSStatus ACLCopyContents(const AclRef& acl, std::optional<std::vector<std::string>>& applications,
                             std::string& description, uint16_t& promptSelector) override;
    OSStatus ACLSetContents(const AclRef& acl, const std::optional<std::vector<std::string>>& applications,
                            const std::string& description, uint16_t promptSelector) override;
    OSStatus CopyDomainDefault(Domain domain, KeychainRef& out) override;
    OSStatus Unlock(const KeychainRef& keychain) override;

    // The folder of the domain's keychain; nothing when it cannot be named.
    std::optional<std::string> FolderOf(Domain domain) const;

private:
    std::optional<std::string> userFolder_;
    std::optional<std::string> systemFolder_;
    bool fixed_ = false;
};

namespace testhooks {
// How long the folder's lock is waited for (two seconds unless set).
void SetLockDeadline(std::chrono::milliseconds deadline);
}  // namespace testhooks

}  // namespace lumaris::platform::keychain

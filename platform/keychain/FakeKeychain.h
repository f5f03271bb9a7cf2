#pragma once
// A keychain for tests over another one (by default the file-backed store): each call kind takes its
// scripted answers in turn (a status and a latency; status 0 passes the call on), counts its calls,
// and modification times can be set per item. The latency advances SteadyNow() instead of sleeping.
#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include "platform/keychain/Keychain.h"

namespace lumaris::platform::keychain {

enum class KeychainCall {
    CopyMatching,
    Delete,
    Create,
    Modify,
    CopyAccess,
    AccessCreate,
    CopyACLList,
    ACLCopyContents,
    ACLSetContents,
    CopyDomainDefault,
    Unlock,
};

struct ScriptedAnswer {
    OSStatus status = errSecSuccess;
    std::chrono::milliseconds latency{0};
    bool raise = false;  // the call throws std::runtime_error instead
};

class FakeKeychain : public Keychain {
public:
    explicit FakeKeychain(std::shared_ptr<Keychain> inner = nullptr);

    // Appends answers for the next calls of the kind; calls past the script pass through.
    void Script(KeychainCall call, std::initializer_list<ScriptedAnswer> answers);
    void ClearScripts();
    int Calls(KeychainCall call) const;
    // The item's modification time as queries report it, until it is created or modified again.
    void SetModificationTime(const std::string& service, const std::string& account, int64_t ns);
    Keychain& Inner() { return *inner_; }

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

private:
    // The scripted failure of this call, or 0 to pass it on.
    OSStatus Take(KeychainCall call);
    void ForgetTime(const std::string& service, const std::string& account);
    void ForgetTime(const ItemRef& item);

    std::shared_ptr<Keychain> inner_;
    mutable std::mutex mutex_;
    std::map<KeychainCall, std::deque<ScriptedAnswer>> scripts_;
    std::map<KeychainCall, int> calls_;
    std::map<std::pair<std::string, std::string>, int64_t> times_;
};

}  // namespace lumaris::platform::keychain

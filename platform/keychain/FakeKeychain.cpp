/*
 * Wraps another keychain so that tests can make its calls fail, throw or seem slow. Each
 * overridden operation first goes through Take, which counts the call and uses up one scripted
 * answer; a nonzero status is returned at once, otherwise the inner keychain does the work. Times
 * set by a test are laid over query results and dropped when the item is created or modified. One
 * mutex guards scripts, counts and times, and it is not held while the inner keychain runs.
 */
#include "platform/keychain/FakeKeychain.h"

#include <stdexcept>

#include "platform/keychain/FileKeychain.h"

namespace lumaris::platform::keychain {

FakeKeychain::FakeKeychain(std::shared_ptr<Keychain> inner)
    : inner_(inner ? std::move(inner) : std::make_shared<FileKeychain>()) {}

void FakeKeychain::Script(KeychainCall call, std::initializer_list<ScriptedAnswer> answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& queue = scripts_[call];
    queue.insert(queue.end(), answers.begin(), answers.end());
}

// Drops the answers not yet used; call counts and set modification times stay.
void FakeKeychain::ClearScripts() {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.clear();
}

int FakeKeychain::Calls(KeychainCall call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = calls_.find(call);
    return it == calls_.end() ? 0 : it->second;
}

void FakeKeychain::SetModificationTime(const std::string& service, const std::string& account, int64_t ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    times_[{service, account}] = ns;
}

OSStatus FakeKeychain::Take(KeychainCall call) {
    ScriptedAnswer answer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before the script is looked at, so calls that are made to fail or throw count
        // too.
        ++calls_[call];
        auto& queue = scripts_[call];
        if (queue.empty()) return errSecSuccess;
        answer = queue.front();
        queue.pop_front();
    }
    // The lock is released by now, and the latency passes before the outcome: an answer of 500 ms
    // with raise set moves the clock by 500 ms and then throws.
    AdvanceSteadyClock(answer.latency);
    if (answer.raise) throw std::runtime_error("scripted keychain failure");
    return answer.status;
}

void FakeKeychain::ForgetTime(const std::string& service, const std::string& account) {
    std::lock_guard<std::mutex> lock(mutex_);
    times_.erase({service, account});
}

// Finds the service and account behind a reference, since times are kept under that pair. It asks
// the inner keychain directly, so the lookup neither counts as a call nor uses up a scripted
// answer. The mutex is not recursive and the other overload takes it, so callers must not hold it.
void FakeKeychain::ForgetTime(const ItemRef& item) {
    Query query;
    query.useItemList = {item};
    query.returnAttributes = true;
    std::vector<Match> found;
    if (item && inner_->ItemCopyMatching(query, found) == errSecSuccess && found[0].attributes) {
        ForgetTime(found[0].attributes->service, found[0].attributes->account);
    }
}

OSStatus FakeKeychain::ItemCopyMatching(const Query& query, std::vector<Match>& out) {
    if (OSStatus s = Take(KeychainCall::CopyMatching)) return s;
    OSStatus status = inner_->ItemCopyMatching(query, out);
    if (status != errSecSuccess) return status;
    std::lock_guard<std::mutex> lock(mutex_);
    for (Match& match : out) {
        // Matches carry attributes only when the query asked for them; without them there is no
        // time to replace.
        if (!match.attributes) continue;
        auto it = times_.find({match.attributes->service, match.attributes->account});
        if (it != times_.end()) match.attributes->modificationNs = it->second;
    }
    return status;
}

// A set time outlives the deletion, but creating the same service and account again clears it.
OSStatus FakeKeychain::ItemDelete(const Query& query) {
    if (OSStatus s = Take(KeychainCall::Delete)) return s;
    return inner_->ItemDelete(query);
}

OSStatus FakeKeychain::ItemCreateFromContent(uint32_t itemClass, const ItemContent& content, const std::string& data,
                                             const KeychainRef* keychain, const AccessRef& access, ItemRef* out) {
    // A scripted failure returns before the inner call, so nothing is stored and the out parameter
    // stays as it was. The remaining operations follow the same pattern.
    if (OSStatus s = Take(KeychainCall::Create)) return s;
    OSStatus status = inner_->ItemCreateFromContent(itemClass, content, data, keychain, access, out);
    if (status == errSecSuccess) ForgetTime(content.service, content.account);
    return status;
}

OSStatus FakeKeychain::ItemModifyAttributesAndData(const ItemRef& item, const ItemContent* content,
                                                   const std::string* data) {
    if (OSStatus s = Take(KeychainCall::Modify)) return s;
    // Looked up before the change, because in the file-backed store a new service or account gives
    // the record another name and the old reference no longer finds it.
    ForgetTime(item);
    OSStatus status = inner_->ItemModifyAttributesAndData(item, content, data);
    // Clears a time set under the new service and account as well, which the lookup by the old
    // reference does not reach.
    if (status == errSecSuccess && content) ForgetTime(content->service, content->account);
    return status;
}

OSStatus FakeKeychain::ItemCopyAccess(const ItemRef& item, AccessRef& out) {
    if (OSStatus s = Take(KeychainCall::CopyAccess)) return s;
    return inner_->ItemCopyAccess(item, out);
}

OSStatus FakeKeychain::AccessCreate(const std::string& label, const std::vector<std::string>* trustedApplications,
                                    AccessRef& out) {
    if (OSStatus s = Take(KeychainCall::AccessCreate)) return s;
    return inner_->AccessCreate(label, trustedApplications, out);
}

OSStatus FakeKeychain::AccessCopyACLList(const AccessRef& access, std::vector<AclRef>& out) {
    if (OSStatus s = Take(KeychainCall::CopyACLList)) return s;
    return inner_->AccessCopyACLList(access, out);
}

OSStatus FakeKeychain::ACLCopyContents(const AclRef& acl, std::optional<std::vector<std::string>>& applications,
                                       std::string& description, uint16_t& promptSelector) {
    if (OSStatus s = Take(KeychainCall::ACLCopyContents)) return s;
    return inner_->ACLCopyContents(acl, applications, description, promptSelector);
}

OSStatus FakeKeychain::ACLSetContents(const AclRef& acl, const std::optional<std::vector<std::string>>& applications,
                                      const std::string& description, uint16_t promptSelector) {
    if (OSStatus s = Take(KeychainCall::ACLSetContents)) return s;
    return inner_->ACLSetContents(acl, applications, description, promptSelector);
}

OSStatus FakeKeychain::CopyDomainDefault(Domain domain, KeychainRef& out) {
    if (OSStatus s = Take(KeychainCall::CopyDomainDefault)) return s;
    return inner_->CopyDomainDefault(domain, out);
}

OSStatus FakeKeychain::Unlock(const KeychainRef& keychain) {
    if (OSStatus s = Take(KeychainCall::Unlock)) return s;
    return inner_->Unlock(keychain);
}

}  // namespace lumaris::platform::keychain

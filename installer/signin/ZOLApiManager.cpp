/*
 * Keeps a table in which one thread waits under a name until another has delivered an answer. The
 * requester calls addElement, starts its asynchronous work and calls waitForAPIEvent; the
 * answering side calls setData and setError before setEvent, so the woken thread finds both filled
 * in. The requester then reads them and calls cleanResponse, which frees the name for the next
 * request. Table access happens under lock_, while the blocking itself does not.
 */
#include "installer/signin/ZOLApiManager.h"

#include "installer/config/ModuleLog.h"

namespace {
constexpr const char* kClass = "ZOLAsyncAPIManager";
}

ZOLApiManager::ZOLApiManager() : lock_("QWDI.ZOL.API.MANAGER.LOCK.ID") {
    YVM_LOG(30, kClass, "ZOLApiManager::ZOLApiManager");
}

ZOLApiManager::~ZOLApiManager() {
    YVM_LOG(30, kClass, "ZOLApiManager::~ZOLApiManager");
    OOBEUtils::ScopedLock guard(lock_);
    for (auto& [name, entry] : table_) {
        // Clearing the table alone would not wake anybody: a waiter's own share keeps its event
        // alive, and it would sit out its timeout.
        if (entry.event) OOBEEvents::SetEvnt(entry.event.get());
    }
    // A waiter still holds its share of the event; the last share destroys it.
    table_.clear();
}

// The deleter ties DestroyEvent to the last share, whether the table or a waiter holds it.
std::shared_ptr<OOBE_Event_t> ZOLApiManager::NewEvent() {
    OOBE_Event_t* event = OOBEEvents::CreateEvnt();
    if (!event) return nullptr;
    return std::shared_ptr<OOBE_Event_t>(event, [](OOBE_Event_t* e) { OOBEEvents::DestroyEvent(e); });
}

bool ZOLApiManager::addElement(const std::string& name) {
    YVM_LOG(30, kClass, "Inside addElement for API %s", name.c_str());
    OOBEUtils::ScopedLock guard(lock_);
    // A name can be pending only once; the entry already there keeps its event, data and status.
    if (table_.count(name)) return false;
    // The entry is added, and true returned, even when no event could be made.
    table_[name].event = NewEvent();
    return true;
}

bool ZOLApiManager::checkEntry(const std::string& name) {
    YVM_LOG(30, kClass, "Inside checkEntry for API %s", name.c_str());
    OOBEUtils::ScopedLock guard(lock_);
    return table_.count(name) != 0;
}

bool ZOLApiManager::setData(const std::string& name, const std::string& data) {
    YVM_LOG(30, kClass, "Inside setData for API %s", name.c_str());
    OOBEUtils::ScopedLock guard(lock_);
    auto it = table_.find(name);
    if (it == table_.end()) return false;
    it->second.data = data;
    return true;
}

bool ZOLApiManager::setError(const std::string& name, std::error_code status) {
    YVM_LOG(30, kClass, "Inside setError for API %s", name.c_str());
    OOBEUtils::ScopedLock guard(lock_);
    auto it = table_.find(name);
    if (it == table_.end()) return false;
    it->second.status = status;
    return true;
}

bool ZOLApiManager::setEvent(const std::string& name) {
    YVM_LOG(30, kClass, "Inside setEvent for API %s", name.c_str());
    OOBEUtils::ScopedLock guard(lock_);
    auto it = table_.find(name);
    if (it == table_.end()) return false;
    OOBEEvents::SetEvnt(it->second.event.get());
    return true;
}

int ZOLApiManager::waitForAPIEvent(const std::string& name, int32_t timeoutMs) {
    std::shared_ptr<OOBE_Event_t> event;
    {
        OOBEUtils::ScopedLock guard(lock_);
        auto it = table_.find(name);
        if (it == table_.end()) it = table_.emplace(name, APIEntry{NewEvent(), {}, {}}).first;
        event = it->second.event;
        // Logged once the event is held: from here on the wait no longer touches the table.
        YVM_LOG(30, kClass, "Inside waitForAPIEvent for API %s", name.c_str());
    }
    // Without the clamp, a timeout of -1 would convert to 18446744073709551615; it becomes 0
    // instead.
    const uint64_t timeout = timeoutMs < 0 ? 0 : static_cast<uint64_t>(timeoutMs);
    return OOBEEvents::WaitforEvent(event.get(), timeout);
}

std::string ZOLApiManager::getData(const std::string& name) {
    OOBEUtils::ScopedLock guard(lock_);
    auto it = table_.find(name);
    // A missing entry reads like one without data; checkEntry tells them apart.
    return it == table_.end() ? std::string() : it->second.data;
}

std::error_code ZOLApiManager::getError(const std::string& name) {
    OOBEUtils::ScopedLock guard(lock_);
    auto it = table_.find(name);
    return it == table_.end() ? std::error_code() : it->second.status;
}

bool ZOLApiManager::cleanResponse(const std::string& name) {
    YVM_LOG(30, kClass, "Inside cleanResponse for API %s", name.c_str());
    std::shared_ptr<OOBE_Event_t> event;
    {
        OOBEUtils::ScopedLock guard(lock_);
        auto it = table_.find(name);
        if (it == table_.end()) return false;
        // Moved to a variable that outlives the guard, so if this is the last share, the event is
        // destroyed after the lock is released.
        event = std::move(it->second.event);
        table_.erase(it);
    }
    if (!event) OOBEEvents::DestroyEvent(nullptr);  // logs the missing event, as the entry had none
    return true;
}

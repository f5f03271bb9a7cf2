/*
 * Keeps one principal text for the whole process and decides which status codes count as a local
 * sign-out. GetInstance creates the single object on first use, and callers share it. One mutex
 * outside the object guards both its creation and the principal, so the methods may be called from
 * several threads.
 */
#include "signin/storage/InMemoryStorage.h"

#include <mutex>

#include "signin/platform/LibraryLog.h"

namespace orvex::zol::internal {
namespace {

constexpr char kComponent[] = "InMemoryStorage";

// Guards the instance pointer and the principal.
std::mutex& SessionMutex() {
    // Never deleted, so it can still be locked while other static objects are destroyed at exit.
    static auto* mutex = new std::mutex;
    return *mutex;
}

}  // namespace

InMemoryStorage* InMemoryStorage::GetInstance() {
    static std::unique_ptr<InMemoryStorage> instance;
    std::lock_guard<std::mutex> lock(SessionMutex());
    if (!instance) instance.reset(new InMemoryStorage);
    return instance.get();
}

void InMemoryStorage::SetPrincipal(const std::string& principal) {
    // Logged before the mutex is taken, and without the principal's text.
    WithLibraryLogger(kComponent, [](Logger& log) { log.LogDebug("%s: invoked", "SetPrincipal"); });
    std::lock_guard<std::mutex> lock(SessionMutex());
    principal_ = principal;
}

std::string InMemoryStorage::GetPrincipal() const {
    std::lock_guard<std::mutex> lock(SessionMutex());
    // The copy is made while the lock is still held.
    return principal_;
}

void InMemoryStorage::Flush() {
    WithLibraryLogger(kComponent, [](Logger& log) { log.LogDebug("%s: invoked", "Flush"); });
    std::lock_guard<std::mutex> lock(SessionMutex());
    principal_.clear();
}

bool InMemoryStorage::Clear() {
    std::lock_guard<std::mutex> lock(SessionMutex());
    principal_.clear();
    return true;
}

ZolStatusCode InMemoryStorage::GetOverrideStatusForLocalSignout() const {
    std::lock_guard<std::mutex> lock(SessionMutex());
    const ZolStatusCode status = static_cast<ZolStatusCode>(404);
    WithLibraryLogger(kComponent, [&](Logger& log) {
        log.LogInfo("%s: local sign-out reported as status %d", "GetOverrideStatusForLocalSignout",
                    static_cast<int>(status));
    });
    return status;
}

bool InMemoryStorage::IsLocalSignoutStatusCode(const std::error_code& code) {
    static const int kLocal[] = {0, 402, 403, 404, 405, 406, 407, 408};
    for (int value : kLocal) {
        // Equality compares category and value, so a 404 of another category does not match, nor
        // does 401 of this one.
        if (code == make_error_code(static_cast<ZolStatusCode>(value))) return true;
    }
    return false;
}

}  // namespace orvex::zol::internal

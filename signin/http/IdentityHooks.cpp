/*
 * Hands three identity events to replaceable callbacks and, where a callback is empty, records the
 * event instead. Callbacks and records share one process-wide state under one mutex, but replacing
 * the hooks leaves the records alone and clearing the records leaves the hooks alone.
 */
#include "signin/http/IdentityHooks.h"

#include <mutex>

namespace orvex::zol::internal {
namespace {

struct HookState {
    std::mutex mutex;
    IdentityHooks hooks;
    RecordedIdentityHookCalls recorded;
};

HookState& State() {
    // Never deleted, so a call made while static objects are destroyed at exit still finds a live
    // mutex.
    static auto* state = new HookState;
    return *state;
}

IdentityHooks Current() {
    std::lock_guard<std::mutex> lock(State().mutex);
    return State().hooks;
}

}  // namespace

void SetIdentityHooks(IdentityHooks hooks) {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().hooks = std::move(hooks);
}

void ResetIdentityHooks() {
    SetIdentityHooks({});
}

void SetTriggerUpdateTAVStatusHook(std::function<int32_t()> hook) {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().hooks.triggerUpdateTAVStatus = std::move(hook);
}

int32_t CallHandleNewDeviceTokenStorage(const std::string& deviceToken, const std::string& profile) {
    // Current() copies the hooks and drops the lock before the hook runs. The mutex is not
    // recursive, so a hook that itself sets hooks or reads the records would otherwise deadlock. A
    // hook replaced meanwhile may still finish its running call.
    if (auto hook = Current().handleNewDeviceTokenStorage) return hook(deviceToken, profile);
    std::lock_guard<std::mutex> lock(State().mutex);
    State().recorded.storedDeviceTokens.emplace_back(deviceToken, profile);
    return 0;
}

void CallHandleTokenInvalidation() {
    if (auto hook = Current().handleTokenInvalidation) return hook();
    std::lock_guard<std::mutex> lock(State().mutex);
    ++State().recorded.tokenInvalidations;
}

int32_t CallTriggerUpdateTAVStatus() {
    if (auto hook = Current().triggerUpdateTAVStatus) return hook();
    std::lock_guard<std::mutex> lock(State().mutex);
    ++State().recorded.statusTriggers;
    return 0;
}

RecordedIdentityHookCalls RecordedIdentityHooks() {
    std::lock_guard<std::mutex> lock(State().mutex);
    return State().recorded;
}

void ClearRecordedIdentityHooks() {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().recorded = {};
}

}  // namespace orvex::zol::internal

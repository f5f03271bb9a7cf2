#pragma once
// What the identity connector hands to the library above it: a replaced device token, a token
// invalidation and the identity-status refresh. Until the library's own parts are installed, the
// defaults record each call (RecordedIdentityHookCalls) and do nothing else. InstallSigninProviders()
// installs the identity-status trigger.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvex::zol::internal {

struct IdentityHooks {
    // ZolCommonLib::HandleNewDeviceTokenStorage(device token, profile text).
    std::function<int32_t(const std::string& deviceToken, const std::string& profile)> handleNewDeviceTokenStorage;
    // ZolCommonLib::HandleTokenInvalidation().
    std::function<void()> handleTokenInvalidation;
    // ZoluHelper::TriggerUpdateTAVStatus().
    std::function<int32_t()> triggerUpdateTAVStatus;
};

// Replaces the hooks; an empty member falls back to its recorder.
void SetIdentityHooks(IdentityHooks hooks);
void ResetIdentityHooks();

// Replaces only the identity-status trigger (InstallSigninProviders: the helper bridge's).
void SetTriggerUpdateTAVStatusHook(std::function<int32_t()> hook);

int32_t CallHandleNewDeviceTokenStorage(const std::string& deviceToken, const std::string& profile);
void CallHandleTokenInvalidation();
int32_t CallTriggerUpdateTAVStatus();

struct RecordedIdentityHookCalls {
    std::vector<std::pair<std::string, std::string>> storedDeviceTokens;  // (token, profile text)
    uint32_t tokenInvalidations = 0;
    uint32_t statusTriggers = 0;
};
RecordedIdentityHookCalls RecordedIdentityHooks();
void ClearRecordedIdentityHooks();

}  // namespace orvex::zol::internal

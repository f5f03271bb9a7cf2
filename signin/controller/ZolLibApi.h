#pragma once
// The sign-in library as the controller sees it: every library and factory operation the controller
// calls, and nothing else. The product's implementation forwards to the library; tests script it.
// Any number of operations may run at once from the controller's threads.
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "signin/api/APIStatusResult.h"
#include "signin/api/GetZolProfileResult.h"
#include "signin/api/WorkflowResult.h"
#include "signin/api/ZolApiResults.h"
#include "signin/api/ZolAppLibConfig.h"

namespace orvex::zol::internal {
class InMemoryStorage;
}

namespace orvex::zolcontroller {

class ZolLibApi {
public:
    virtual ~ZolLibApi() = default;

    virtual zol::APIStatusResult<zol::internal::SetConfigResultInternal> SetConfig(
        const zol::ZolAppLibConfig& config) = 0;
    virtual std::error_code SetAppRuntimeConfig(const zol::ZolAppRuntimeConfig& config) = 0;
    // The process-wide session store (never null).
    virtual zol::internal::InMemoryStorage* GetInMemoryStorage() = 0;
    // Cancels the library's requests in flight and refuses new ones.
    virtual void CancelAllRequests() = 0;
    // Lets requests out again and shuts the library down so that it can be configured anew; true when
    // a library instance existed.
    virtual bool ReInit() = 0;
    // The user's latest profile: synchronous; takes the workflow result (may be null). subsequent is the
    // caller's subsequent-response value, freshSignIn 1 on a request's first run, else 0.
    virtual zol::APIStatusResult<zol::internal::GetZolProfileResultInternal> GetLatestZolProfile(
        std::unique_ptr<zol::WorkflowResult> workflowResult, int32_t subsequent, int32_t freshSignIn) = 0;
    virtual void HandleTokenInvalidation() = 0;

    // Factory steps of the controller's life.
    virtual void StartSyncManager() = 0;
    virtual void StopSyncManager() = 0;
    virtual void StartIngest(int32_t startValue) = 0;
    virtual void ShutdownIngest() = 0;
    // The library logger writes nothing afterwards.
    virtual void SetShutdownState() = 0;
    // Hands a profile answer to the library's telemetry context.
    virtual void SetIngestUserFromProfile(const zol::APIStatusResult<zol::GetZolProfileResult>& result) = 0;
    virtual std::string GetPlatformIdentifier() = 0;
};

}  // namespace orvex::zolcontroller

#pragma once
// The sign-in library as the controller sees it: every library and factory operation the controller
// calls, and nothing else. The product's implementation forwards to the library; tests script it.
// Any number of operations may run at once from the controller's threads.
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "signin/api/LogFolders.h"
#include "signin/api/ZolCommonLib.h"
#include "signin/base/APIStatusResult.h"
#include "signin/base/GetZolProfileResult.h"
#include "signin/base/WorkflowResult.h"
#include "signin/base/ZolApiResults.h"
#include "signin/base/ZolAppLibConfig.h"
#include "signin/http/HttpRestData.h"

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

    // Tokens, principal, authorization and proxy credentials. Doubles that do not script one get
    // status 503 ("Generic Failure") and nothing else.
    virtual zol::internal::TavCachedAccessTokenResult TavCachedAccessToken();
    virtual zol::APIStatusResult<zol::GetTavAccessTokenApiResult> TavAccessToken(bool forceRefresh);
    virtual zol::APIStatusResult<zol::GetTavContinueTokenApiResult> TavContinueToken(
        const std::string& bearer, const std::string& targetClientId, const std::string& targetRedirectUri,
        const std::string& targetScope, const std::string& targetResponseType);
    virtual zol::APIStatusResult<zol::GetPrincipalApiResult> GetPrincipal();
    virtual zol::APIStatusResult<zol::ProcessAuthResultApiResult> ProcessAuthorizationResult(
        const zol::WorkflowResult& result);
    virtual std::error_code SetProxyCredentials(const std::string& user, const std::string& password, bool store);
    virtual zol::APIStatusResult<zol::GetProxyCredentialsApiResult> GetProxyCredentials();
    // Fills the sign-in URLs for the application's web view and for the system browser.
    virtual int32_t GetTavSusiInternalExternalBrowserUrls(std::string& internalUrl, std::string& externalUrl);
    virtual void LocalSignOutPlatformStep() {}

    // The library's log files, worked on directly (not through the library), through the log folders
    // opened for one posting. Names of this application start with "ZOLClient_" or "ZOLClientWF_" and
    // the application id; the part from the first space orders them, oldest first; a posted file ends
    // in "-x.log".
    virtual std::unique_ptr<zol::LogFolders> OpenLogFolders();
    virtual std::vector<std::string> ListCurrentVersionLogFiles(const zol::LogFolders& folders);
    virtual std::vector<std::string> ListAllVersionLogFiles(const zol::LogFolders& folders);
    virtual bool IsLogFilePosted(const std::string& path);
    virtual bool MarkLogFilePosted(const zol::LogFolders& folders, const std::string& path);
    // POSTs the text to the log-collection service with the bearer token; the request status (16 when
    // no request could be made), response filled in.
    virtual int32_t SendLogFile(const std::string& body, const std::string& token,
                                zol::internal::HttpRestResponseData& response);
    static bool CompareLogFileNames(const std::string& a, const std::string& b);
};

}  // namespace orvex::zolcontroller

#pragma once
// The controller's handle on the sign-in library: holds nothing; each operation forwards to the
// same-named ZolAppLib operation (CancelAllRequests and ReInit to the HTTP layer first).
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "signin/api/LogFolders.h"
#include "signin/api/ZolAppLib.h"
#include "signin/http/HttpRestData.h"

namespace orvex::zol {

class ZolLibApi {
public:
    ZolLibApi() = default;

    APIStatusResult<internal::SetConfigResultInternal> SetConfig(const ZolAppLibConfig& config);
    std::error_code SetAppRuntimeConfig(const ZolAppRuntimeConfig& config);
    internal::InMemoryStorage* GetInMemoryStorage();
    void LocalSignOutPlatformStep();
    // Stops every request in flight; later requests fail as cancelled until ReInit.
    void CancelAllRequests();
    APIStatusResult<GetPrincipalApiResult> GetPrincipal();
    APIStatusResult<ProcessAuthResultApiResult> ProcessAuthorizationResult(const WorkflowResult& result);
    APIStatusResult<internal::GetZolProfileResultInternal> GetLatestZolProfile(
        std::unique_ptr<WorkflowResult> workflowResult, int32_t subsequent, int32_t freshSignIn);
    std::error_code SetProxyCredentials(const std::string& user, const std::string& password, bool store);
    APIStatusResult<GetProxyCredentialsApiResult> GetProxyCredentials();
    int32_t GetTavSusiInternalExternalBrowserUrls(std::string& internalUrl, std::string& externalUrl);
    APIStatusResult<GetTavAccessTokenApiResult> TavAccessToken(bool forceRefresh);
    void HandleTokenInvalidation();
    internal::TavCachedAccessTokenResult TavCachedAccessToken();
    APIStatusResult<GetTavContinueTokenApiResult> TavContinueToken(const std::string& bearer,
                                                                   const std::string& targetClientId,
                                                                   const std::string& targetRedirectUri,
                                                                   const std::string& targetScope,
                                                                   const std::string& targetResponseType);
    // Accepts requests again, then shuts the library down; true when a library instance existed.
    bool ReInit();

    // The configured application's log files in the open folders (the library log folder, then the
    // user's Logs folder), sorted by CompareLogFileNames: this version's files (posted or not), or
    // every version's ".log" files. Empty without a configuration.
    std::vector<std::string> ListCurrentVersionLogFiles(const LogFolders& folders);
    std::vector<std::string> ListAllVersionLogFiles(const LogFolders& folders);
    // The path ends with "-x.log".
    static bool IsLogFilePosted(const std::string& path);
    // Renames the file, in its folder, to its name without extension + "-x.log".
    static bool MarkLogFilePosted(const LogFolders& folders, const std::string& path);
    // POSTs the text to the configured environment's log-collection service, authorised by the bearer
    // token, through the stored proxy credentials; the request status (16 when none could be made).
    int32_t SendLogFile(const std::string& body, const std::string& token, internal::HttpRestResponseData& response);
    // Orders by the part of each name from its first space (whole names when either has none).
    static bool CompareLogFileNames(const std::string& a, const std::string& b);
};

}  // namespace orvex::zol

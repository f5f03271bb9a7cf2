/*
 * Passes the controller's calls to the ZolAppLib singleton and hands back its answers unchanged.
 * The singleton is looked up on each forwarded call and not kept, so a handle stays usable after
 * ReInit has shut the library down. Statuses are not translated and exceptions are not caught
 * here, so both reach the controller as ZolAppLib produces them. Cancelling and reopening requests
 * acts on HttpRequest's static state, which all handles share.
 */
#include "signin/api/ZolLibApi.h"

#include "signin/http/HttpRequest.h"

namespace orvex::zol {

APIStatusResult<internal::SetConfigResultInternal> ZolLibApi::SetConfig(const ZolAppLibConfig& config) {
    return ZolAppLib::GetInstance()->SetConfig(config);
}

std::error_code ZolLibApi::SetAppRuntimeConfig(const ZolAppRuntimeConfig& config) {
    return ZolAppLib::GetInstance()->SetAppRuntimeConfig(config);
}

// The pointer is ZolAppLib's own and is passed through as it is; the handle neither keeps nor
// frees the storage.
internal::InMemoryStorage* ZolLibApi::GetInMemoryStorage() {
    return ZolAppLib::GetInstance()->GetInMemoryStorage();
}

void ZolLibApi::LocalSignOutPlatformStep() {
    ZolAppLib::GetInstance()->LocalSignOutPlatformStep();
}

// Goes straight to the HTTP layer without GetInstance, so cancelling does not depend on the
// application library.
void ZolLibApi::CancelAllRequests() {
    internal::HttpRequest::CancelAllRequests();
}

APIStatusResult<GetPrincipalApiResult> ZolLibApi::GetPrincipal() {
    return ZolAppLib::GetInstance()->GetPrincipal();
}

APIStatusResult<ProcessAuthResultApiResult> ZolLibApi::ProcessAuthorizationResult(const WorkflowResult& result) {
    return ZolAppLib::GetInstance()->ProcessAuthorizationResult(result);
}

std::error_code ZolLibApi::SetProxyCredentials(const std::string& user, const std::string& password, bool store) {
    return ZolAppLib::GetInstance()->SetProxyCredentials(user, password, store);
}

APIStatusResult<GetProxyCredentialsApiResult> ZolLibApi::GetProxyCredentials() {
    return ZolAppLib::GetInstance()->GetProxyCredentials();
}

// Both strings are outputs filled further down; the return value tells whether they may be read.
int32_t ZolLibApi::GetTavSusiInternalExternalBrowserUrls(std::string& internalUrl, std::string& externalUrl) {
    return ZolAppLib::GetInstance()->GetTavSusiInternalExternalBrowserUrls(internalUrl, externalUrl);
}

APIStatusResult<GetTavAccessTokenApiResult> ZolLibApi::TavAccessToken(bool forceRefresh) {
    return ZolAppLib::GetInstance()->TavAccessToken(forceRefresh);
}

void ZolLibApi::HandleTokenInvalidation() {
    ZolAppLib::GetInstance()->HandleTokenInvalidation();
}

internal::TavCachedAccessTokenResult ZolLibApi::TavCachedAccessToken() {
    return ZolAppLib::GetInstance()->TavCachedAccessToken();
}

APIStatusResult<GetTavContinueTokenApiResult> ZolLibApi::TavContinueToken(const std::string& bearer,
                                                                          const std::string& targetClientId,
                                                                          const std::string& targetRedirectUri,
                                                                          const std::string& targetScope,
                                                                          const std::string& targetResponseType) {
    return ZolAppLib::GetInstance()->TavContinueToken(bearer, targetClientId, targetRedirectUri, targetScope,
                                                      targetResponseType);
}

bool ZolLibApi::ReInit() {
    // The shutdown mark in the HTTP layer is separate from the library instance, and
    // ZolAppLib::Shutdown is not what clears it here. Without this call, requests made after an
    // earlier CancelAllRequests would go on failing.
    internal::HttpRequest::ResetShutdown();
    return ZolAppLib::Shutdown();
}

}  // namespace orvex::zol

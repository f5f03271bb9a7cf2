// Continue tokens and the sign-in addresses of the browser-delegation service.
#include "signin/api/ZolCommonLib.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/http/IdentityMgtSystemConnector.h"
#include "signin/http/ZolInternalStatus.h"
#include "signin/platform/LibraryLog.h"

namespace orvex::zol::internal {
namespace {

constexpr char kComponent[] = "ZolCommonLib";

// The anonymous namespace keeps this helper private to its source file, so the same mapping is
// written here again and must stay in step with the one used for finished sign-ins.
int32_t Translate(ZolInternalStatus status) {
    return static_cast<int32_t>(MapInternalStatusToZolStatusCode(static_cast<uint32_t>(status)));
}

}  // namespace

// Validates the input, asks the connector for a continue token and wraps the response. The result
// pointer is set only for statuses 0 and 324, so callers must test it before use.
APIStatusResult<GetTavContinueTokenApiResult> ZolCommonLib::TavContinueToken(const std::string& bearer,
                                                                             const std::string& targetClientId,
                                                                             const std::string& targetRedirectUri,
                                                                             const std::string& targetScope,
                                                                             const std::string& targetResponseType) {
    int32_t status = 0;
    std::string response;
    if (bearer.empty() || targetClientId.empty()) {
        // An empty bearer or client id ends with status 5 before a connector is made; the other
        // three arguments may be empty and are passed on as they are.
        status = 5;
    } else if (auto connector = ZolLibFactory::GetInstance()->CreateTAVConnector("", "", "")) {
        // The scope goes before the redirect URI here, the reverse of this method's own parameter
        // order. All are strings, so the compiler would not notice a swap.
        const ZolInternalStatus connectorStatus = connector->FetchContinueToken(
            bearer, targetClientId, targetScope, targetRedirectUri, targetResponseType, response);
        status = Translate(connectorStatus);
        if (connectorStatus != 0) {
            WithLibraryLogger(kComponent, [&](Logger& log) {
                log.LogError(std::to_string(status).c_str(), "%s Error in fetching Continue Token", "TavContinueToken");
            });
        }
    } else {
        status = 501;
    }
    APIStatusResult<GetTavContinueTokenApiResult> result(static_cast<ZolStatusCode>(status));
    // Status 324 also hands the response to the caller, although it is not 0. After 5 or 501, for
    // example, the pointer stays null.
    if (status == 0 || status == 324) result.result = std::make_shared<GetTavContinueTokenApiResult>(response, "");
    WithLibraryLogger(kComponent, [&](Logger& log) {
        log.LogInfo("%s - returned with ZolStatusCode:%d", "TavContinueToken", status);
    });
    return result;
}

// Uses the same client choice as the code exchange of an external browser sign-in, so the
// addresses and the later exchange belong to one client id.
int32_t ZolCommonLib::GetTavSusiInternalExternalBrowserUrls(std::string& internalUrl, std::string& externalUrl) {
    const ZolConfigEntry client = GetExternalBrowserClient();
    ZolLibFactory* factory = ZolLibFactory::GetInstance();
    auto connector = client.ClientID.empty() ? factory->CreateTAVConnector("", "", "")
                                             : factory->CreateTAVConnector("", client.ClientID, client.ClientSecret);
    // Without a connector neither output string is touched, so callers must check the status
    // before they read them.
    if (!connector) return 501;
    return Translate(connector->GetTavSusiInternalExternalBrowserUrls(internalUrl, externalUrl));
}

}  // namespace orvex::zol::internal

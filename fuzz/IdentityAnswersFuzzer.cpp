// Feeds arbitrary text to the sign-in library's readers of the identity service's answers: the
// token, continue-token and jump answers, the profile (through the controller's user record), error
// answers, and, after the first line feed, a Retry-After or Cache-Control header value. Nothing may
// throw or crash.
#include <json/value.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "FuzzProfile.h"
#include "signin/base/GetZolProfileResult.h"
#include "signin/base/ZolStatusCode.h"
#include "signin/controller/ZolController.h"
#include "signin/controller/ZolControllerMapHandler.h"
#include "signin/http/TAVConnector.h"

namespace {

lumaris_fuzz::FuzzProfile gProfile;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvex::zol::internal;
    using orvex::zolcontroller::ZolController;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t split = text.find('\n');
    const std::string body = text.substr(0, split);
    const std::string header = split == std::string::npos ? std::string() : text.substr(split + 1);

    TAVConnector connector(
        std::make_unique<TAVConnectorSettings>("client", "secret", "openid", "https://127.0.0.1:9"));
    TAVTokenRecord record;
    connector.ParseTAVFetchAccessTokenResponse(text, record);
    std::string continueToken;
    connector.ParseTAVFetchContinueTokenResponse(text, continueToken);
    ZolController::ParseJumpUrl(text);
    ZolController::ExtractAccessToken(text);
    ZolController::RedactQueryValues(text);
    TAVConnector::MapTavErrorToInternalStatus(TAVConnector::GetErrorFromResponse(text));

    auto profile = std::make_shared<orvex::zol::GetZolProfileResult>(
        "", orvex::zol::ZolProfileData(body, 0), std::error_code());
    ZolController::DeriveUserRecord(orvex::zolcontroller::ProfileApiResult(std::error_code(), profile));

    KeyValueList headers;
    headers.emplace_back("Retry-After", header);
    std::string retryAfter;
    TAVConnector::ExtractRetryAfterValueFromTavResponseHeader(headers, retryAfter);
    TAVConnector::ProfileLifetimeMillis(header);
    return 0;
}

#pragma once
// Payload records of the library's token, principal, proxy, configuration and authorization
// operations. Plain values: copies are deep, nothing is validated.
#include <cstdint>
#include <string>

namespace orvex::zol {

// accessToken: the identity service's token response (JSON with "access_token"); workflow: empty, or
// the workflow descriptor JSON the application must show.
class GetTavAccessTokenApiResult {
public:
    GetTavAccessTokenApiResult() = default;
    GetTavAccessTokenApiResult(std::string accessToken, std::string workflow)
        : accessToken(std::move(accessToken)), workflow(std::move(workflow)) {}
    const std::string& GetAccessToken() const { return accessToken; }
    const std::string& GetWorkflow() const { return workflow; }

    std::string accessToken;
    std::string workflow;
};

// continueToken: the jump-token response (JSON with "jump"); the second text is built empty.
class GetTavContinueTokenApiResult {
public:
    GetTavContinueTokenApiResult() = default;
    GetTavContinueTokenApiResult(std::string continueToken, std::string extra)
        : continueToken(std::move(continueToken)), extra(std::move(extra)) {}
    const std::string& GetContinueToken() const { return continueToken; }
    const std::string& GetExtra() const { return extra; }

    std::string continueToken;
    std::string extra;
};

class GetPrincipalApiResult {
public:
    GetPrincipalApiResult() = default;
    GetPrincipalApiResult(std::string identifierForTavInteraction, std::string deviceToken, std::string userGuid,
                          std::string extra = {})
        : identifierForTavInteraction(std::move(identifierForTavInteraction)),
          deviceToken(std::move(deviceToken)),
          userGuid(std::move(userGuid)),
          extra(std::move(extra)) {}
    const std::string& GetIdentifierForTavInteraction() const { return identifierForTavInteraction; }
    const std::string& GetDeviceToken() const { return deviceToken; }
    const std::string& GetUserGuid() const { return userGuid; }
    const std::string& GetExtra() const { return extra; }

    std::string identifierForTavInteraction;
    std::string deviceToken;
    std::string userGuid;
    std::string extra;
};

class GetProxyCredentialsApiResult {
public:
    GetProxyCredentialsApiResult() = default;
    GetProxyCredentialsApiResult(std::string userName, std::string password)
        : userName(std::move(userName)), password(std::move(password)) {}
    const std::string& GetUserName() const { return userName; }
    const std::string& GetPassword() const { return password; }

    std::string userName;
    std::string password;
};

// Always built empty; the envelope's status carries the outcome.
class ProcessAuthResultApiResult {
public:
    ProcessAuthResultApiResult() = default;
    explicit ProcessAuthResultApiResult(std::string text) : text(std::move(text)) {}
    const std::string& GetText() const { return text; }

    std::string text;
};

// Results of this type carry a status only.
class AdhocWorkflowResponse {};

namespace internal {

// Always 0.
class SetConfigResultInternal {
public:
    SetConfigResultInternal() = default;
    explicit SetConfigResultInternal(int32_t value) : value(value) {}
    int32_t GetValue() const { return value; }

    int32_t value = 0;
};

}  // namespace internal
}  // namespace orvex::zol

// Authorization-code grants: the embedded and jump-workflow sign-in, the system-browser sign-in and
// the plain grant.
#include "signin/base/DeviceToken.h"
#include "signin/base/ZolStatusCode.h"
#include "signin/http/TAVConnector.h"
#include "signin/http/TAVConnectorRequest.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/UrlEncode.h"
#include "signin/platform/ZolTelemetryPort.h"

namespace orvex::zol::internal {
namespace {

constexpr const char* kComponent = "TAVConnector";
// The step names are passed to PostTokenForm, which uses them in its log lines and hands them to
// ClassifyTokenOutcome for the same purpose.
constexpr const char* kDeviceGrantStep = "FetchDeviceTokenForAuthCodeInternal";
constexpr const char* kSystemBrowserStep = "FetchDeviceTokenFromAuthCodeForSystemBrowserInternal";
constexpr const char* kPlainGrantStep = "FetchAccessTokenForAuthCodeInternal";
// The sub types tell the telemetry events of the different grants apart; PostTokenForm forwards
// the one it is given.
constexpr int32_t kSubTypeGetTavAccessToken = 100;
constexpr int32_t kSubTypeDeviceTokenFromAuthCode = 108;
constexpr int32_t kSubTypeClientIdMismatch = 112;
constexpr int32_t kSubTypeSystemBrowserAuth = 114;
constexpr int32_t kInvalidClientStatus = 302;
constexpr int32_t kClientIdMismatchTag = 221;

// Escapes the value but not the key, so keys must be plain literals that need no escaping.
std::string Field(const char* key, const std::string& value) {
    return std::string(key) + "=" + EscapeFormValueAsGiven(value);
}

// Removes a used workflow-configuration entry when the step ends, on every path.
class ConfigEntryUse {
public:
    // Runs when the enclosing function returns, after the request has been sent and classified. An
    // empty key means that no entry was used, and nothing is removed.
    ~ConfigEntryUse() {
        if (!key_.empty()) TAVConnector::RemoveTAVConfigFromMap(key_);
    }
    // Call this only once the lookup has hit; until then the destructor does nothing.
    void Use(const std::string& key) { key_ = key; }

private:
    std::string key_;
};

}  // namespace

// Common tail of the three grants: posts the form, classifies the answer and reports it. The
// caller must have checked settings_, which is dereferenced here without a test. On return
// response holds the body after a 200 or 400 and the Retry-After text, or nothing, after a
// throttling answer; other failures leave it as it was.
ZolInternalStatus TAVConnector::PostTokenForm(const char* step, int32_t subType, const std::string& clientId,
                                              const std::string& body, std::string& response) {
    auto endpoints = tavrequest::Endpoints();
    const std::string path = endpoints ? endpoints->GetTavTokenPath() : std::string();
    // Without a host the URL stays empty instead of turning into a bare path.
    const std::string url = settings_->IdentityHost.empty() ? std::string() : settings_->IdentityHost + path;
    const KeyValueList headers{{"Content-Type", "application/x-www-form-urlencoded"},
                               {"X-TAV-ClientId", clientId},
                               {"Connection", "close"},
                               {"User-Agent", tavrequest::UserAgent()}};
    // No retries are asked for. OAuth authorization codes are meant for a single use, so repeating
    // a request whose answer was lost could not be relied on to succeed.
    tavrequest::Outcome outcome = tavrequest::Send(HttpRestConnectorForPost(url, headers, {}, body), 0);
    // Returns before the telemetry call, so a request object that could not be made is logged but
    // not reported as a network event.
    if (!outcome.sent) {
        WithLibraryLogger(kComponent,
                          [&](Logger& log) { log.LogFatal("", "HttpRequest instance not found in %s", step); });
        return TAV_ERROR_INTERNAL;
    }
    const ZolInternalStatus result = tavrequest::ClassifyTokenOutcome(step, outcome, response);
    // Raised for a 200 answer before its body is parsed; HandOutDeviceTokenGrant may still reject
    // the content afterwards.
    if (result == TAV_SUCCESS) tavrequest::TriggerStatusUpdate();
    SubmitTavNetworkIngestEvent(subType, result, outcome.answer.httpCode, outcome.error, outcome.status, path,
                                outcome.debugId);
    LogHttpResponse(step, outcome.status, outcome.answer.httpCode, outcome.error, outcome.debugId);
    return result;
}

// Chooses the client id, builds the device grant and posts it. A workflow entry found under
// configKey overrides the client id from the settings; an empty key or a missing entry falls back
// to the settings without an error.
ZolInternalStatus TAVConnector::FetchDeviceTokenForAuthCodeInternal(const std::string& code,
                                                                    const std::string& deviceId,
                                                                    const std::string& configKey,
                                                                    std::string& response) {
    if (!settings_) return TAV_ERROR_INVALID_PARAM;
    std::string clientId = settings_->ClientId;
    // Declared ahead of the early returns below, so that its destructor covers each of them as
    // well as the final return.
    ConfigEntryUse entryUse;
    std::string entryClientId, entrySecret, entryScope, entryRedirect;
    if (!configKey.empty() && GetTAVConfigFromMap(configKey, entryClientId, entrySecret, entryScope, entryRedirect)) {
        clientId = entryClientId;
        std::string codeDeviceId, codeUserId, codeId, codeClientId;
        const bool parsed = ParseDeviceToken("DeviceTokenParser", code, codeDeviceId, codeUserId, codeId, codeClientId);
        // A failed parse may have left something in the output, so it is cleared and the event
        // shows an empty value for the code's client.
        if (!parsed) codeClientId.clear();
        if (!parsed || codeClientId != entryClientId) {
            // Reported only: the service checks the code against the client it receives.
            WithLibraryLogger(kComponent, [&](Logger& log) {
                log.LogError(ZolStatusToString(static_cast<ZolStatusCode>(kClientIdMismatchTag)).c_str(),
                             "%s failed in parsing auth code", kDeviceGrantStep);
            });
            // With an entry for client A and a code issued to client B the text reads "Map val A
            // Auth val B", and the request below still goes out with client_id A.
            telemetry_port::SubmitZolStorageIngestEvent(kSubTypeClientIdMismatch, kInvalidClientStatus, "-1",
                                                        "Map val " + entryClientId + " Auth val " + codeClientId, -1,
                                                        ZolStorageEventDetails(), false);
        }
        // Marks the entry for removal whether or not the client ids matched and whatever the
        // request returns, so a second attempt with the same configKey will not find it.
        entryUse.Use(configKey);
    }
    // Checked after the lookup and not at the top, because the workflow entry can supply the
    // client id when the settings have none.
    if (clientId.empty()) return TAV_ERROR_INVALID_PARAM;
    const std::string body = Field("grant_type", "device") + "&" + Field("code", code) + "&" +
                             Field("client_id", clientId) + "&" + Field("device_id", deviceId);
    return PostTokenForm(kDeviceGrantStep, kSubTypeDeviceTokenFromAuthCode, clientId, body, response);
}

// Differs from the embedded grant in its grant type and in sending the client secret, so both the
// id and the secret must be set before anything is posted.
ZolInternalStatus TAVConnector::FetchDeviceTokenFromAuthCodeForSystemBrowserInternal(const std::string& code,
                                                                                     const std::string& deviceId,
                                                                                     std::string& response) {
    if (!settings_ || settings_->ClientId.empty() || settings_->ClientSecret.empty()) return TAV_ERROR_INVALID_PARAM;
    const std::string body = Field("grant_type", "bearer_authorization_code_device") + "&" + Field("code", code) +
                             "&" + Field("client_id", settings_->ClientId) + "&" + Field("device_id", deviceId) +
                             "&" + Field("client_secret", settings_->ClientSecret);
    return PostTokenForm(kSystemBrowserStep, kSubTypeSystemBrowserAuth, settings_->ClientId, body, response);
}

// Needs a scope in addition to the client id, since the scope is part of this form. No device id
// is sent, and the caller looks for no device token in the answer.
ZolInternalStatus TAVConnector::FetchAccessTokenForAuthCodeInternal(const std::string& code, std::string& response) {
    if (!settings_ || settings_->ClientId.empty() || settings_->Scope.empty()) return TAV_ERROR_INVALID_PARAM;
    std::string scope;
    // The scope is encoded by UrlEncode and appended as it is, not passed through Field like the
    // other values.
    UrlEncode(settings_->Scope, scope);
    const std::string body = Field("grant_type", "authorization_code") + "&" + Field("code", code) + "&" +
                             Field("client_id", settings_->ClientId) + "&" +
                             Field("client_secret", settings_->ClientSecret) + "&scope=" + scope;
    return PostTokenForm(kPlainGrantStep, kSubTypeGetTavAccessToken, settings_->ClientId, body, response);
}

// Turns a classified answer into tokens. The outputs are written only after every check has
// passed, so on failure the caller's variables keep their values. The raw answer is already in the
// caller's response, which is where the jump address can be read when TAV_ERROR_JUMP_URL_REQUIRED
// comes back.
ZolInternalStatus TAVConnector::HandOutDeviceTokenGrant(ZolInternalStatus result, const std::string& response,
                                                        std::string& deviceToken, std::string& accessToken,
                                                        uint64_t& expiresIn, bool* profileInResponse) {
    // Other results carry no answer text worth parsing, and response may still hold what the
    // caller put there.
    if (!tavrequest::HandsOutAnswer(result)) return result;
    TAVTokenRecord record;
    const ParseOutcome parsed = Parse(response, record);
    // Tested before the result, so a 400 whose body has both error and jump is reported as a
    // required jump and not as the plain OAuth error. Moving this below the next check would lose
    // that case.
    if (!record.error.empty() && !record.jump.empty()) return TAV_ERROR_JUMP_URL_REQUIRED;
    // From here on the request itself succeeded, and the remaining checks deal only with the
    // content of a 200 answer.
    if (result != TAV_SUCCESS) return result;
    if (parsed == ParseOutcome::WrongShape) return TAV_ERROR_RESPONSE_PARSE;
    // An answer that is no JSON, or that carries an error beside its tokens, grants nothing.
    if (parsed != ParseOutcome::Parsed || !record.error.empty()) {
        WithLibraryLogger(kComponent, [](Logger& log) {
            log.LogError("", "%s : The 200 answer is not a token answer", "HandOutDeviceTokenGrant");
        });
        return TAV_ERROR_RESPONSE_PARSE;
    }
    // A 200 without a device token grants nothing.
    if (record.device_token.empty()) {
        WithLibraryLogger(kComponent, [](Logger& log) {
            log.LogError("", "%s : No device token in the answer", "HandOutDeviceTokenGrant");
        });
        return TAV_ERROR_GENERIC;
    }
    deviceToken = record.device_token;
    accessToken = record.access_token;
    expiresIn = record.expires_in;
    // The entry is filed under the device token just received, so a later lookup has to build its
    // key from the new token. settings_ is not null here, because success can only come from a
    // grant step that has checked it.
    AddAccessTokenToMap(BuildTokenCacheKey(settings_->ClientId, settings_->Scope, record.device_token),
                        record.access_token, tavrequest::NowMillis() + record.expires_in, response);
    // Sets the flag to true but never to false, so the caller must initialise it. The
    // system-browser path passes null and gets no such information.
    if (profileInResponse && !record.email.empty() && !record.userId.empty()) *profileInResponse = true;
    return TAV_SUCCESS;
}

ZolInternalStatus TAVConnector::FetchDeviceTokenForAuthCode(const std::string& code, const std::string& deviceId,
                                                            const std::string& configKey, std::string& deviceToken,
                                                            std::string& accessToken, uint64_t& expiresIn,
                                                            bool& profileInResponse, std::string& response) {
    // Returns before the workflow entry is looked up, so an empty code leaves that entry in the
    // map for another attempt.
    if (code.empty()) return TAV_ERROR_INVALID_PARAM;
    const ZolInternalStatus result = FetchDeviceTokenForAuthCodeInternal(code, deviceId, configKey, response);
    return HandOutDeviceTokenGrant(result, response, deviceToken, accessToken, expiresIn, &profileInResponse);
}

ZolInternalStatus TAVConnector::FetchDeviceTokenFromAuthCodeForSystemBrowser(const std::string& code,
                                                                             const std::string& deviceId,
                                                                             std::string& deviceToken,
                                                                             std::string& accessToken,
                                                                             uint64_t& expiresIn,
                                                                             std::string& response) {
    if (code.empty()) return TAV_ERROR_INVALID_PARAM;
    const ZolInternalStatus result = FetchDeviceTokenFromAuthCodeForSystemBrowserInternal(code, deviceId, response);
    return HandOutDeviceTokenGrant(result, response, deviceToken, accessToken, expiresIn, nullptr);
}

// Hands out the raw answer instead of single tokens and, unlike the device grants, puts nothing in
// the token cache.
ZolInternalStatus TAVConnector::FetchAccessTokenForAuthCode(const std::string& code, std::string& response,
                                                            uint64_t& expiresIn) {
    if (code.empty()) return TAV_ERROR_INVALID_PARAM;
    // The answer is kept in a local first, so a 200 that turns out not to be a token answer leaves
    // the caller's response unchanged.
    std::string answer;
    const ZolInternalStatus result = FetchAccessTokenForAuthCodeInternal(code, answer);
    if (!tavrequest::HandsOutAnswer(result)) return result;
    TAVTokenRecord record;
    const ParseOutcome parsed = Parse(answer, record);
    // Has to come before the token check, because an answer with error and jump would otherwise
    // risk being refused as a parse error before the caller sees the address.
    if (result == TAV_SUCCESS && !record.jump.empty() && !record.error.empty()) {
        response = answer;
        return TAV_ERROR_JUMP_URL_REQUIRED;
    }
    // Applied to success only: an error body or a Retry-After text is not expected to be a token
    // answer and is passed on below.
    if (result == TAV_SUCCESS && !IsTokenAnswer(parsed, record, false)) return TAV_ERROR_RESPONSE_PARSE;
    response = answer;
    expiresIn = record.expires_in;
    // Reached with a 400 that asks for a jump: the two success checks are skipped, the body is
    // handed out, and the OAuth error is replaced by the jump result.
    if (!record.error.empty() && !record.jump.empty()) return TAV_ERROR_JUMP_URL_REQUIRED;
    return result;
}

}  // namespace orvex::zol::internal

// Browser-delegation sign-in: the sign-in URLs, the polling of the delegated request and the
// exchange of its authorisation code for a device token.
#include <algorithm>

#include "foundation/HTTPConnector.h"
#include "foundation/StringUtils.h"
#include "installer/config/ConfigXml.h"
#include "installer/config/JsonCi.h"
#include "installer/config/ModuleLog.h"
#include "installer/signin/UserProfileCore.h"
#include "ui/SigninRedirect.h"

namespace {

constexpr const char* kClass = "UserProfile";
constexpr int64_t kPollingWindowSeconds = 600;
// Seconds between polls when the answer names no usable retry_interval.
constexpr int64_t kDefaultPollInterval = 5;
// Counts consecutive failures: five are retried and the sixth ends the sign-in.
constexpr int32_t kPollErrorLimit = 6;

// Takes its argument by value because URLEncode changes the string in place, which leaves the
// settings and the caller's strings untouched.
std::string Encoded(std::string text) {
    OOBEUtils::URLEncode(text);
    return text;
}

std::string Text(const Json::Value& object, const char* name) {
    const Json::Value& value = JsonCi::Get(object, name);
    // A value of another type reads as empty, so the callers' empty checks cover a missing member
    // and a wrongly typed one alike.
    return value.isString() ? value.asString() : std::string();
}

}  // namespace

std::string UserProfileCore::redirectUri() const {
    return SigninRedirectOrigin(
               context_.config->getSetting("signinRedirectHost", SigninRedirectOrigin::kDefaultHost))
               .origin() +
           "/";
}

bool UserProfileCore::getWebSSOUrls(std::string& internalUrl, std::string& externalUrl) {
    // The lock is held through a request that may take up to its 60-second timeout.
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    const std::string locale = context_.locale ? context_.locale() : std::string();
    HTTPRequestInfo request;
    // Each value is encoded on its own, so that the ":" and "/" of the redirect URI, or an "&" in
    // a value, cannot alter the query.
    request.url = settings_.delegationHost + "/vlun/delegation/browser/v1/urls?client_id=" +
                  Encoded(settings_.webClientId) + "&redirect_uri=" + Encoded(redirectUri()) +
                  "&scope=" + Encoded(settings_.webScope) + "&locale=" + Encoded(locale);
    request.method = "GET";
    request.timeoutSeconds = 60;
    request.maxResponseBytes = kMaxIdentityAnswerBytes;
    HTTPConnector connector;
    const auto [user, password] = proxy();
    connector.SetProxyCredentials(user, password);
    HTTPHeaderMap headers;
    std::string body;
    const HTTPConnectorResponse result = connector.SendHTTPRequest(request, headers, body);
    auto debug = headers.find("X-DEBUG-ID");
    if (debug == headers.end()) {
        // Header names are case-insensitive in HTTP, so when the exact spelling is missing the
        // fields are searched again without regard to case.
        debug = std::find_if(headers.begin(), headers.end(), [](const auto& field) {
            return JsonCi::Compare(field.first, "X-DEBUG-ID") == 0;
        });
    }
    // Stored before the result is judged, so a failed request leaves its id for diagnosis too. An
    // answer without the header clears the id of the previous request.
    debugId_ = debug == headers.end() ? std::string() : debug->second;
    // Only a 2xx body is an answer: a 3xx is not followed and carries no addresses.
    if (result != kHTTPSuccess || !connector.LastResponseIsData()) {
        YVM_LOG(50, kClass, "Failed to get webSSO urls");
        return false;
    }
    YVM_LOG(30, kClass, "Got webSSO url response successfully");
    Json::Value root;
    if (!JsonCi::Parse(body, root)) {
        YVM_LOG(50, kClass, "Unable to parse webSSO url response");
        return false;
    }
    const std::string internal = Text(root, "internal_url");
    std::string external = Text(root, "external_url");
    YVM_LOG(30, kClass, "internal_url is %s and external_url is %s", UrlWithoutQueryValues(internal).c_str(),
            UrlWithoutQueryValues(external).c_str());
    if (internal.empty() || external.empty()) {
        YVM_LOG(50, kClass, "webSSO urls empty");
        return false;
    }
    // Only the external URL gets the context id. It is appended with "&", which relies on the
    // service's URL already having a query.
    const std::string context = context_.config->getContextID();
    if (!context.empty())
        external += (context_.config->isContextIDType2() ? "&dctx_id=" : "&ctx_id=") + Encoded(context);
    // The outputs are written last, so on every false return the caller's strings are unchanged.
    internalUrl = internal;
    externalUrl = external;
    return true;
}

void UserProfileCore::setDelegatedRequestId(const std::string& id) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Must run before the first poll: a poll with an empty id fails at once, and the time limit is
    // measured from this call.
    delegatedRequestId_ = id;
    delegationStartTime_ = now();
    pollErrorCount_ = 0;
}

DelegationPollResult UserProfileCore::pollBrowserDelegation(std::string& authCode) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // One call makes at most one request and never sleeps; the caller repeats it while the result
    // is kDelegationWait or kDelegationPending.
    if (delegatedRequestId_.empty()) {
        YVM_LOG(50, kClass, "Delegated request ID is empty");
        return kDelegationFailed;
    }
    const int64_t start = now();
    // Checked before the retry time, so a long retry_interval cannot hide the timeout. A poll
    // exactly 600 seconds after the start is still sent; at 601 it times out.
    if (static_cast<int32_t>(start - delegationStartTime_) > kPollingWindowSeconds) {
        YVM_LOG(50, kClass, "Browser polling Timeout");
        return kDelegationTimedOut;
    }
    if (nextPollTime_ > start) {
        YVM_LOG(10, kClass, "Waiting till next polling retry time");
        return kDelegationWait;
    }
    // Provisional: a parsed answer or a retried failure sets its own time below, so this one
    // stands only when the error limit ends the step.
    nextPollTime_ = start + kDefaultPollInterval;

    HTTPRequestInfo request;
    request.url = settings_.delegationHost + "/vlun/delegation/browser/v1/requests?delegated_request_id=" +
                  Encoded(delegatedRequestId_) + "&client_id=" + Encoded(settings_.webClientId);
    request.method = "GET";
    request.timeoutSeconds = 60;
    request.maxResponseBytes = kMaxIdentityAnswerBytes;
    HTTPConnector connector;
    const auto [user, password] = proxy();
    connector.SetProxyCredentials(user, password);
    HTTPHeaderMap headers;
    std::string body;
    const HTTPConnectorResponse result = connector.SendHTTPRequest(request, headers, body);
    if (result == kHTTPSuccess && connector.LastResponseIsData()) {
        YVM_LOG(30, kClass, "Browser polling url response successfully reponseCode=%d", result);
        Json::Value root;
        if (JsonCi::Parse(body, root)) {
            // Any answer that parses ends a run of failures, so five failures, one pending answer
            // and five more failures do not reach the limit.
            pollErrorCount_ = 0;
            const Json::Value& retry = JsonCi::Get(root, "retry_interval");
            int64_t interval = 0;
            // Only a whole number in int range is taken. A string "10", true or 5000000000 leaves
            // 0, which falls back to the default like any value below 1.
            if (retry.isIntegral() && !retry.isBool() && retry.isInt()) interval = retry.asInt();
            // Counted from the end of the request, so its duration does not eat into the interval:
            // sent at 100, answered at 130 with an interval of 10, the next poll is due at 140.
            nextPollTime_ = now() + (interval < 1 ? kDefaultPollInterval : interval);
            const std::string status = Text(root, "status");
            YVM_LOG(30, kClass, "Recieved status: %s from polling", status.c_str());
            // Letter case is ignored, and any other status, a missing one included, means keep
            // polling.
            if (OOBEUtils::ToUpper(status) != "COMPLETE") return kDelegationPending;
            authCode = Text(root, "authorization_code");
            if (authCode.empty()) {
                // A completion without its code cannot be exchanged: the sign-in fails.
                YVM_LOG(50, kClass, "Browser polling completed without an authorization code");
                return kDelegationFailed;
            }
            return kDelegationComplete;
        }
        // A body that is not JSON counts towards the same limit as a failed request.
        ++pollErrorCount_;
        YVM_LOG(50, kClass, "Unable to parse Browser polling url response. ssoPollingErrorCount: %d",
                pollErrorCount_);
    } else {
        ++pollErrorCount_;
        YVM_LOG(50, kClass, "Failed to get successful response from TAV reponseCode=%d ssoPollingErrorCount: %d",
                result != kHTTPSuccess ? result : connector.GetLastHTTPStatus(), pollErrorCount_);
    }
    if (pollErrorCount_ < kPollErrorLimit) {
        // Failures are retried sooner than the default, one second after this poll began: a poll
        // begun at 100 may be repeated from 101, so after a slow request the next call polls at
        // once.
        nextPollTime_ = start + 1;
        return kDelegationWait;
    }
    // The count stays at the limit, so another failing poll also ends here until a parsed answer
    // or a new request id resets it.
    return kDelegationFailed;
}

bool UserProfileCore::getDeviceTokenFromAuthCode(const std::string& code, const std::string& deviceId) {
    // On each false return deviceTokenOrCode_ keeps its earlier value, because it is assigned only
    // after every check has passed.
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    HTTPRequestInfo request;
    request.url = settings_.tavHost;
    request.path = "/tav/token/v4";
    request.method = "POST";
    request.headers["X-TAV-ClientId"] = settings_.webClientId;
    request.headers["Content-Type"] = "application/x-www-form-urlencoded";
    // The body is form-encoded, where a raw "&", "=" or "+" in the code or the secret would change
    // the fields the service reads.
    request.body = "grant_type=bearer_authorization_code_device&device_id=" + Encoded(deviceId) +
                   "&code=" + Encoded(code) + "&client_id=" + Encoded(settings_.webClientId) +
                   "&client_secret=" + Encoded(settings_.webClientSecret);
    request.timeoutSeconds = 20;
    request.maxResponseBytes = kMaxIdentityAnswerBytes;
    HTTPConnector connector;
    const auto [user, password] = proxy();
    connector.SetProxyCredentials(user, password);
    HTTPHeaderMap headers;
    std::string body;
    const HTTPConnectorResponse result = connector.SendHTTPRequest(request, headers, body);
    if (result != kHTTPSuccess || !connector.LastResponseIsData()) {
        // When the connector reported success but the answer was no data, the HTTP status is
        // logged, since the result alone would read as success.
        YVM_LOG(50, kClass, "Failed to get device token from authentication code with error code %d",
                result != kHTTPSuccess ? result : connector.GetLastHTTPStatus());
        return false;
    }
    YVM_LOG(20, kClass, "Got device token response successfully");
    Json::Value root;
    if (!JsonCi::Parse(body, root)) {
        YVM_LOG(50, kClass, "Failed to parse response to get device token");
        return false;
    }
    const std::string token = Text(root, "device_token");
    if (token.empty()) {
        YVM_LOG(50, kClass, "Device token response holds no device token");
        return false;
    }
    // An answer that also carries an error (a jump, say) grants nothing: its token is not kept.
    if (!Text(root, "error").empty()) {
        YVM_LOG(50, kClass, "Device token response holds an error");
        return false;
    }
    // Replaces an authorisation code or older token held in the same field.
    deviceTokenOrCode_ = token;
    return true;
}

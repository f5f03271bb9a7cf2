// Profile fetch, continue token and the authorize and sign-out addresses, device-token revocation
// and the browser sign-in addresses.
#include <json/value.h>

#include <cctype>
#include <cstring>
#include <limits>

#include "platform/json/ReadJson.h"
#include "signin/base/CryptoUtils.h"
#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/http/TAVConnector.h"
#include "signin/http/TAVConnectorRequest.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/ThrottlingConfig.h"
#include "signin/platform/UrlEncode.h"

namespace orvex::zol::internal {
namespace {

constexpr const char* kComponent = "TAVConnector";
constexpr const char* kCommonLibComponent = "ZolCommonLib";
constexpr const char* kProfileName = "FetchProfile";
constexpr const char* kContinueName = "FetchContinueToken";
constexpr const char* kRevokeName = "RevokeDeviceToken";
constexpr const char* kBrowserUrlsName = "GetTavSusiInternalExternalBrowserUrls";
// Fixed here and not taken from the endpoint configuration; the telemetry event reports the same
// path.
constexpr const char* kBrowserUrlsPath = "/vlun/delegation/browser/v1/urls";
constexpr int32_t kSubTypeProfile = 101;
constexpr int32_t kSubTypeContinueToken = 102;
constexpr int32_t kSubTypeRevoke = 103;
constexpr int32_t kSubTypeBrowserUrls = 113;
constexpr uint32_t kProfileRetries = 2;
// Five minutes, used when the answer gives no readable max-age.
constexpr uint64_t kDefaultProfileLifetimeMs = 300000;

template <typename Write>
void Log(const char* component, Write&& write) {
    WithLibraryLogger(component, std::forward<Write>(write));
}

std::string Field(const char* key, const std::string& value) {
    return std::string(key) + "=" + EscapeFormValueAsGiven(value);
}

// Strips spaces only; tabs and other white space stay and make a number unreadable for
// ReadSeconds.
std::string Trim(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && text[begin] == ' ') ++begin;
    while (end > begin && text[end - 1] == ' ') --end;
    return text.substr(begin, end - begin);
}

// An unsigned decimal number that fits; false for anything else.
bool ReadSeconds(const std::string& text, uint64_t& seconds) {
    if (text.empty()) return false;
    uint64_t value = 0;
    for (char c : text) {
        // The cast is needed because std::isdigit is undefined for negative char values. A sign, a
        // space or a quote makes the whole text invalid, so "+60" and " 60" are both refused.
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With
        // 1844674407370955161 read so far, a next digit of 5 gives exactly the 64-bit maximum and
        // is accepted, while 6 is refused.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
        value = value * 10 + digit;
    }
    // Written only on success, so a failed read leaves the caller's value alone.
    seconds = value;
    return true;
}

// Stops at the maximum instead of wrapping. A wrapped sum would be a small number, and a profile
// with a huge lifetime would count as expired at once.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// A text member of an object: false when it is an object or an array.
bool TextMember(const Json::Value& root, const char* name, std::string& out) {
    // Json::Value::find works on objects, so callers check isObject first. The end pointer is
    // needed because find takes the name as a range.
    const Json::Value* member = root.find(name, name + std::strlen(name));
    // A missing or null member counts as an empty text, not as an error; callers that need a value
    // must test for it.
    if (!member || member->isNull()) {
        out.clear();
        return true;
    }
    // asString throws for objects and arrays, so they are refused beforehand. Numbers and booleans
    // are converted, so 42 becomes "42".
    if (member->isObject() || member->isArray()) return false;
    out = member->asString();
    return true;
}

}  // namespace

// Asks the client-side throttle before a request goes out. When it allows the call, response is
// left alone; when it refuses, response receives the waiting time as JSON, so the caller gets a
// text to hand on even though nothing was sent. The parameters decide which calls count as the
// same request.
ZolInternalStatus TAVConnector::ThrottleOrRefuse(const char* operation, uint32_t type,
                                                 const std::vector<std::string>& parameters, int32_t subType,
                                                 const std::string& path, std::string& response) {
    const std::string key = BuildRequestThrottleKey(parameters);
    Log(kCommonLibComponent, [&](Logger& log) {
        log.LogDebug("RequestThrottleKey: %s for func call: TAVConnector::%s() with a specific set of params",
                     key.c_str(), operation);
    });
    uint64_t retryAfter = 0;
    const ZolInternalStatus throttled = ThrottleRequest(key, type, retryAfter);
    if (throttled == TAV_SUCCESS) return TAV_SUCCESS;
    // Sends at most one event per sub type until the sent set is cleared, while the log line below
    // is written for each refusal.
    SubmitZolThrottleIngestEventIfRequired(subType, throttled, path);
    Log(kCommonLibComponent, [&](Logger& log) {
        log.LogError("", "TAVConnector::%s: TAV_ERROR_CLIENT_THROTTLING: Retry-After is %llu secs", operation,
                     static_cast<unsigned long long>(retryAfter));
    });
    response = RetryAfterToJson(retryAfter);
    return throttled;
}

// Turns a Cache-Control value into milliseconds. "public, Max-Age=600" gives 600000. If several
// parts are readable the last one wins, so "max-age=60, max-age=120" gives 120000. An empty value
// or "no-store" gives the default of 300000.
uint64_t TAVConnector::ProfileLifetimeMillis(const std::string& field) {
    // Directive names compare without regard to case (RFC 9111, 5.2).
    std::string cacheControl = field;
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    for (char& c : cacheControl)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (cacheControl.find("max-age") == std::string::npos) return kDefaultProfileLifetimeMs;
    bool found = false;
    uint64_t lifetime = kDefaultProfileLifetimeMs;
    size_t start = 0;
    // The comparison includes equality so that a value ending in a comma still gets its last,
    // empty part; substr accepts a start equal to the size.
    while (start <= cacheControl.size()) {
        size_t comma = cacheControl.find(',', start);
        // The last part has no comma after it and runs to the end; start then becomes size plus
        // one, which ends the loop.
        if (comma == std::string::npos) comma = cacheControl.size();
        const std::string part = Trim(cacheControl.substr(start, comma - start));
        start = comma + 1;
        if (part.find("max-age") == std::string::npos) continue;
        const size_t equals = part.find('=');
        // Whatever follows the first equals sign must be digits to the end, so a quoted number or
        // "max-age = 60" with inner spaces is skipped.
        uint64_t seconds = 0;
        // An unreadable part sets nothing.
        if (equals == std::string::npos || !ReadSeconds(part.substr(equals + 1), seconds)) continue;
        // Checked before multiplying, so a count of seconds too large for milliseconds becomes the
        // maximum rather than a wrapped small value.
        lifetime = seconds > std::numeric_limits<uint64_t>::max() / 1000 ? std::numeric_limits<uint64_t>::max()
                                                                          : seconds * 1000;
        found = true;
    }
    return found ? lifetime : kDefaultProfileLifetimeMs;
}

// Answers from the cache while the entry is fresh, otherwise asks the service and stores what
// comes back. On failure profile may hold an error body, a Retry-After text or nothing, so callers
// must look at the result before treating it as a profile.
ZolInternalStatus TAVConnector::FetchProfile(const std::string& bearerToken, std::string& profile, bool bypassCache) {
    if (!settings_) return TAV_ERROR_INVALID_PARAM;
    std::string cached;
    uint64_t cachedExpiry = 0;
    // Looked up even when bypassCache is set: the flag skips the early return below, but the entry
    // still serves as a fallback if the request fails.
    const bool found = GetTAVProfileFromMap(bearerToken, cached, cachedExpiry);
    if (found && !bypassCache && tavrequest::NowMillis() < cachedExpiry) {
        profile = cached;
        return TAV_SUCCESS;
    }

    auto endpoints = tavrequest::Endpoints();
    const std::string path = endpoints ? endpoints->GetTavProfilePath() : std::string();
    std::string output;
    // Comes after the cache check, so fresh cache hits don't count against the throttle. A refusal
    // returns the waiting time directly and doesn't fall back to the cached profile.
    ZolInternalStatus result =
        ThrottleOrRefuse(kProfileName, kThrottleProfile, {bearerToken}, kSubTypeProfile, path, output);
    if (result != TAV_SUCCESS) {
        profile = output;
        return result;
    }

    const std::string url = settings_->IdentityHost.empty() ? std::string() : settings_->IdentityHost + path;
    const KeyValueList headers{{"Content-Type", "application/x-www-form-urlencoded"},
                               {"User-Agent", tavrequest::UserAgent()}};
    tavrequest::Outcome outcome =
        tavrequest::Send(HttpRestConnectorForPost(url, headers, {}, Field("bearer_token", bearerToken)),
                         kProfileRetries);
    // Stays false when the service gave no clear verdict, and that is what permits the fallback to
    // the cache. A profile, a 400, a throttling answer and an unauthorized status set it, because
    // the caller has to see those results.
    bool definite = false;
    if (!outcome.sent) {
        Log(kComponent, [&](Logger& log) { log.LogFatal("", "HttpRequest instance not found in %s", kProfileName); });
        result = TAV_ERROR_INTERNAL;
    } else {
        const HttpRequestStatus status = outcome.status;
        const int32_t code = outcome.answer.httpCode;
        // An empty body is excluded here, so that a 200 without content isn't cached as a profile
        // and goes to the generic error instead.
        if (status == HTTP_REQUEST_SUCCESS && code == 200 && !outcome.answer.body.empty()) {
            result = TAV_SUCCESS;
            output = outcome.answer.body;
            definite = true;
            tavrequest::TriggerStatusUpdate();
        } else if (status == HTTP_REQUEST_SUCCESS) {
            // No profile in the answer: a failure, which the cache may still answer.
            result = TAV_ERROR_GENERIC;
        } else if (code == 400) {
            Log(kComponent, [&](Logger& log) {
                log.LogError("", "%s : Got http error 400 with Error response %s", kProfileName,
                             outcome.error.c_str());
            });
            // The body is handed out beside the mapped error, so the caller can read the details
            // of the OAuth answer.
            result = MapTavErrorToInternalStatus(outcome.error);
            output = outcome.answer.body;
            definite = true;
        } else if ((status == HTTP_REQUEST_TOO_MANY_REQUESTS && code == 429) ||
                   (status == HTTP_REQUEST_SERVER_ERROR && code == 503)) {
            // Clears the text when the header can't be used, so the caller isn't given a waiting
            // time that was not sent.
            if (!ExtractRetryAfterValueFromTavResponseHeader(outcome.answer.headers, output)) output.clear();
            result = TAV_ERROR_SERVER_THROTTLING;
            definite = true;
        } else if (status == HTTP_REQUEST_UNAUTHORIZED) {
            // The token was rejected, so its profile must not be served again. Erasing the map
            // entry covers later calls, and the definite flag keeps this call from using the copy
            // it already holds.
            RemoveTAVProfileFromMap(bearerToken);
            result = TAV_ERROR_UNAUTHORISED_CALL;
            definite = true;
        } else {
            Log(kComponent, [&](Logger& log) {
                log.LogError("", "%s : Http error %d occurred with Error response %s", kProfileName,
                             static_cast<int>(code), outcome.error.c_str());
            });
            result = MapRequestStatusToInternalStatus(status);
        }
        // Runs before the cache fallback, so telemetry records the real outcome of the request
        // even when the caller ends up with a success from the cache.
        SubmitTavNetworkIngestEvent(kSubTypeProfile, result, code, outcome.error, status, path, outcome.debugId);
        LogHttpResponse(kProfileName, status, code, outcome.error, outcome.debugId);
        if (result == TAV_SUCCESS) {
            std::string cacheControl;
            // The return value isn't needed: the text starts out empty, and an empty text gives
            // the default lifetime.
            FindHeaderValue(outcome.answer.headers, "Cache-Control", cacheControl);
            // With max-age=60 the entry expires 60000 ms from now. With max-age=0 it expires
            // immediately, so it never satisfies the freshness check, yet it can still be used as
            // a fallback.
            AddTAVProfileToMap(bearerToken, output,
                               SaturatingAdd(tavrequest::NowMillis(), ProfileLifetimeMillis(cacheControl)));
        }
    }
    // Uses the copy taken at the start, whatever its age; an expired profile is preferred to a
    // network failure. This also covers a request object that could not be made.
    if (!definite && found) {
        Log(kComponent, [&](Logger& log) { log.LogError("", "%s : Got error, using cache entry", kProfileName); });
        output = cached;
        result = TAV_SUCCESS;
    }
    // Overwrites the caller's text on failures too, with an empty string when the service supplied
    // nothing to pass on.
    profile = output;
    return result;
}

// Requests a token for continuing in another client. The throttle comes first and all five
// arguments enter its key, so calls that differ in any of them are counted separately. On refusal,
// and on a throttling answer, response carries the waiting time and not a token answer.
ZolInternalStatus TAVConnector::FetchContinueToken(const std::string& bearerToken, const std::string& targetClientId,
                                                   const std::string& targetScope,
                                                   const std::string& targetRedirectUri,
                                                   const std::string& targetResponseType, std::string& response) {
    if (!settings_) return TAV_ERROR_INVALID_PARAM;
    auto endpoints = tavrequest::Endpoints();
    const std::string path = endpoints ? endpoints->GetTavJumpTokenPath() : std::string();
    ZolInternalStatus result =
        ThrottleOrRefuse(kContinueName, kThrottleContinueToken,
                         {bearerToken, targetClientId, targetRedirectUri, targetScope, targetResponseType},
                         kSubTypeContinueToken, path, response);
    if (result != TAV_SUCCESS) return result;

    const std::string locale = tavrequest::Locale();
    std::string body = Field("bearer_token", bearerToken) + "&" + Field("target_client_id", targetClientId) + "&" +
                       Field("client_id", settings_->ClientId);
    // Optional values are left out altogether when empty, so the service sees a missing field and
    // not a blank one.
    if (!targetRedirectUri.empty()) body += "&" + Field("target_redirect_uri", targetRedirectUri);
    if (!targetScope.empty()) {
        std::string scope;
        UrlEncode(targetScope, scope);
        // Already encoded by UrlEncode, so it is appended directly and not passed through Field.
        body += "&target_scope=" + scope;
    }
    if (!targetResponseType.empty()) body += "&" + Field("target_response_type", targetResponseType);
    if (!locale.empty()) body += "&" + Field("locale", locale);

    const std::string url = settings_->IdentityHost.empty() ? std::string() : settings_->IdentityHost + path;
    // The client id header names the target client, while the client_id field in the body names
    // the client from the settings.
    const KeyValueList headers{{"Content-Type", "application/x-www-form-urlencoded"},
                               {"X-TAV-ClientId", targetClientId},
                               {"User-Agent", tavrequest::UserAgent()}};
    tavrequest::Outcome outcome = tavrequest::Send(HttpRestConnectorForPost(url, headers, {}, body), 0);
    // Leaves before classification, so neither telemetry nor the response log sees a request that
    // was never sent.
    if (!outcome.sent) {
        Log(kComponent, [&](Logger& log) { log.LogFatal("", "HttpRequest instance not found in %s", kContinueName); });
        return TAV_ERROR_INTERNAL;
    }
    result = tavrequest::ClassifyTokenOutcome(kContinueName, outcome, response);
    SubmitTavNetworkIngestEvent(kSubTypeContinueToken, result, outcome.answer.httpCode, outcome.error, outcome.status,
                                path, outcome.debugId);
    LogHttpResponse(kContinueName, outcome.status, outcome.answer.httpCode, outcome.error, outcome.debugId);
    return result;
}

// Reads the continue token from the jump member of the answer. A missing or null jump still
// returns success with an empty token, so callers have to test the token as well as the result.
ZolInternalStatus TAVConnector::ParseTAVFetchContinueTokenResponse(const std::string& response,
                                                                   std::string& continueToken) {
    if (response.empty()) return TAV_ERROR_INVALID_PARAM;
    try {
        Json::Value root;
        std::string jump;
        // isObject must be tested before TextMember, which searches members and needs an object.
        // The chain stops at the first failure.
        if (!lumaris::platform::ReadJson(response, root) || !root.isObject() || !TextMember(root, "jump", jump)) {
            Log(kComponent, [&](Logger& log) {
                log.LogError("", "%s : Parsing Failed", "ParseTAVFetchContinueTokenResponse");
            });
            return TAV_ERROR_RESPONSE_PARSE;
        }
        // Assigned only after everything was read, so a failed parse leaves the caller's token
        // unchanged.
        continueToken = jump;
        return TAV_SUCCESS;
    } catch (...) {
        // jsoncpp reports some misuse by throwing; turning that into a result code keeps
        // exceptions from reaching the caller.
        return TAV_ERROR_RESPONSE_PARSE;
    }
}

// Builds the address without sending anything and returns an empty string when there are no
// settings, which callers must be ready for.
std::string TAVConnector::BuildDeviceAuthorizationQuery(const std::string& deviceId) {
    if (!settings_) return {};
    auto endpoints = tavrequest::Endpoints();
    const std::string path = endpoints ? endpoints->GetTavAuthorizePath() : std::string();
    std::string hashed;
    // The address carries the SHA-256 of the device id in base64url form and not the id itself;
    // that alphabet needs no further escaping in a query.
    CryptoUtils::GetSha256Base64Url(deviceId, hashed);
    return settings_->IdentityHost + path + "?client_id=" + settings_->ClientId +
           "&response_type=device&hashed_device_id=" + hashed + "&prompt=none&scope=" + settings_->Scope;
}

std::string TAVConnector::BuildLogoutQuery() {
    if (!settings_) return {};
    auto endpoints = tavrequest::Endpoints();
    const std::string path = endpoints ? endpoints->GetTavLogoutPath() : std::string();
    std::string origin;
    // Without a library configuration the origin stays empty, and the address is still built with
    // an empty redirect_uri.
    if (auto config = ZolLibFactory::GetInstance()->GetLibConfig()) UrlEncode(config->GetRedirectOrigin(), origin);
    return settings_->IdentityHost + path + "?client_id=" + settings_->ClientId + "&redirect_uri=" + origin +
           "&prompt=none";
}

// Revokes the device token at the service and drops the local caches after a 200. A failed attempt
// leaves the caches as they were, so the caller may go on using them or try again.
ZolInternalStatus TAVConnector::RevokeDeviceToken(const std::string& deviceToken, const int32_t& version) {
    if (!settings_ || settings_->ClientId.empty()) return TAV_ERROR_INVALID_PARAM;
    auto endpoints = tavrequest::Endpoints();
    const std::string v1 = endpoints ? endpoints->GetTavInvalidateTokenPath() : std::string();
    // Version 1 selects the V2 path; any other value, 0 and 2 included, selects the first one.
    const std::string path = version == 1 ? (endpoints ? endpoints->GetTavInvalidateTokenV2Path() : std::string()) : v1;
    const std::string url = settings_->IdentityHost.empty() ? std::string() : settings_->IdentityHost + path;
    const KeyValueList headers{{"X-TAV-ClientId", settings_->ClientId},
                               {"Content-Type", "application/x-www-form-urlencoded"},
                               {"User-Agent", tavrequest::UserAgent()}};
    const std::string body = "token_type=device_token&" + Field("token", deviceToken) + "&" +
                             Field("client_id", settings_->ClientId) + "&cascading=all";
    tavrequest::Outcome outcome = tavrequest::Send(HttpRestConnectorForPost(url, headers, {}, body), 0);
    if (!outcome.sent) {
        Log(kComponent, [&](Logger& log) { log.LogFatal("", "HttpRequest instance not found in %s", kRevokeName); });
        return TAV_ERROR_INTERNAL;
    }
    // A failed status returns here without a telemetry event. A success status with a code other
    // than 200 goes on and is reported as a generic error.
    if (outcome.status != HTTP_REQUEST_SUCCESS) {
        Log(kComponent, [&](Logger& log) { log.LogError("", "Http error occurred in %s", kRevokeName); });
        return MapRequestStatusToInternalStatus(outcome.status);
    }
    ZolInternalStatus result = TAV_SUCCESS;
    if (outcome.answer.httpCode != 200) {
        Log(kComponent, [&](Logger& log) { log.LogError("", "Http error occurred in %s", kRevokeName); });
        result = TAV_ERROR_GENERIC;
    }
    SubmitTavNetworkIngestEvent(kSubTypeRevoke, result, outcome.answer.httpCode, outcome.error, outcome.status, v1,
                                outcome.debugId);
    LogHttpResponse(kRevokeName, outcome.status, outcome.answer.httpCode, outcome.error, outcome.debugId);
    // Must wait for the confirmed result: clearing earlier would throw away entries for a token
    // that the service still accepts.
    if (result == TAV_SUCCESS) ClearCaches();
    return result;
}

// Fetches the two sign-in addresses for the embedded and the external browser. They are written
// together or not at all, so a failure leaves both of the caller's strings unchanged.
ZolInternalStatus TAVConnector::GetTavSusiInternalExternalBrowserUrls(std::string& internalUrl,
                                                                      std::string& externalUrl) {
    auto config = ZolLibFactory::GetInstance()->GetLibConfig();
    // The configuration is required as well as the settings, because the host comes from it and
    // not from IdentityHost.
    if (!settings_ || settings_->ClientId.empty() || !config) return TAV_ERROR_INVALID_PARAM;
    const std::string host = config->GetDelegationServiceHost();
    const std::string url = host.empty() ? std::string() : host + kBrowserUrlsPath;
    const KeyValueList headers{{"Content-Type", "application/x-www-form-urlencoded"},
                               {"X-TAV-ClientId", settings_->ClientId},
                               {"Connection", "close"},
                               {"User-Agent", tavrequest::UserAgent()}};
    const KeyValueList query{{"locale", tavrequest::Locale()},
                             {"client_id", settings_->ClientId},
                             {"redirect_uri", kBrowserSigninRedirectUri},
                             {"scope", kBrowserSigninScope}};
    // This is a GET, so the parameters travel in the query list and no form body is built.
    tavrequest::Outcome outcome = tavrequest::Send(HttpRestConnectorForGet(url, headers, query, "", true), 0);
    if (!outcome.sent) {
        Log(kComponent,
            [&](Logger& log) { log.LogFatal("", "HttpRequest instance not found in %s", kBrowserUrlsName); });
        return TAV_ERROR_INTERNAL;
    }
    const int32_t code = outcome.answer.httpCode;
    // Filled only for a failed status; for a wrong code or an unreadable body the event is sent
    // with an empty error text and the result code tells the cases apart.
    std::string errorText;
    ZolInternalStatus result = TAV_SUCCESS;
    if (outcome.status != HTTP_REQUEST_SUCCESS) {
        errorText = outcome.error;
        Log(kComponent, [&](Logger& log) {
            log.LogError("", "%s : Fetch External SUSI URL Failed. Http error %d occurred with Error response %s",
                         kBrowserUrlsName, static_cast<int>(code), errorText.c_str());
        });
        result = MapRequestStatusToInternalStatus(outcome.status);
    } else if (code != 200) {
        // A success status without a 200 answer carries no addresses.
        result = TAV_ERROR_GENERIC;
    } else {
        Log(kComponent, [](Logger& log) { log.LogInfo("Fetch External SUSI URL Success"); });
        Json::Value root;
        std::string internalText, externalText;
        bool read = false;
        try {
            // Both members are read into locals first, so one good address beside a malformed one
            // isn't handed out alone. A missing member counts as an empty text and doesn't fail
            // the read.
            read = lumaris::platform::ReadJson(outcome.answer.body, root) && root.isObject() &&
                   TextMember(root, "internal_url", internalText) && TextMember(root, "external_url", externalText);
        } catch (...) {
            read = false;
        }
        if (read) {
            internalUrl = internalText;
            externalUrl = externalText;
        } else {
            Log(kComponent, [](Logger& log) { log.LogError("", "%s : Parsing Failed", kBrowserUrlsName); });
            result = TAV_ERROR_RESPONSE_PARSE;
        }
    }
    // Every outcome of a request that was sent arrives here, parse failures included, because none
    // of the branches above returns early.
    SubmitTavNetworkIngestEvent(kSubTypeBrowserUrls, result, code, errorText, outcome.status, kBrowserUrlsPath,
                                outcome.debugId);
    LogHttpResponse(kBrowserUrlsName, outcome.status, code, outcome.error, outcome.debugId);
    return result;
}

}  // namespace orvex::zol::internal

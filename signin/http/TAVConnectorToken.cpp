// Access tokens from the device token: the exchange, the cache, replaced device tokens and the
// jump workflow.
#include <json/reader.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "platform/json/ReadJson.h"
#include "signin/base/CryptoUtils.h"
#include "signin/base/OrvexEndpointConfig.h"
#include "signin/base/ZolAppLibConfig.h"
#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/http/HttpRequest.h"
#include "signin/http/IdentityHooks.h"
#include "signin/http/TAVConnector.h"
#include "signin/http/TAVConnectorRequest.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/UrlEncode.h"
#include "signin/platform/ZolTelemetryPort.h"
#include "signin/platform/ZolTimeUtils.h"
#include "signin/storage/StorageManager.h"

namespace orvex::zol::internal {
namespace {

constexpr const char* kComponent = "TAVConnector";
constexpr const char* kCommonLibComponent = "ZolCommonLib";
constexpr const char* kInternalName = "FetchAccessTokenFromDeviceTokenInternal";
constexpr const char* kFetchName = "FetchAccessTokenFromDeviceToken";
// Telemetry event subtypes. 100 covers the exchange, whether it was throttled locally or went to
// the server; the others mark details noticed in an accepted answer that replaces the device
// token.
constexpr int32_t kSubTypeGetTavAccessToken = 100;
constexpr int32_t kSubTypeNewDeviceToken = 107;
constexpr int32_t kSubTypePbaFieldNonEmpty = 110;
constexpr int32_t kSubTypeDtFormatChanged = 111;
constexpr uint32_t kTokenRequestTimeout = 60;
constexpr uint32_t kTokenRequestRetries = 2;

// Replaceable time source for cache expiry. The mutex guards the function object itself, which one
// thread may swap while another copies it.
struct CacheClock {
    std::mutex mutex;
    std::function<uint64_t()> clock;
};
// Allocated once and never deleted, so code that still asks for the time during static destruction
// finds a live mutex.
CacheClock& TheCacheClock() {
    static auto* clock = new CacheClock;
    return *clock;
}

// Gives an empty string when no endpoint config can be created, so callers never dereference a
// null config.
std::string TokenPath() {
    auto endpoints = ZolLibFactory::GetInstance()->CreateEndpointConfig();
    return endpoints ? endpoints->GetTavTokenPath() : std::string();
}

template <typename Write>
void Log(const char* component, Write&& write) {
    WithLibraryLogger(component, std::forward<Write>(write));
}

using tavrequest::HandsOutAnswer;
using tavrequest::NowMillis;

}  // namespace

// Time source for both writing and checking cache expiries, so a clock installed through
// SetCacheClock moves the two together. Without one, the system time is used.
uint64_t tavrequest::NowMillis() {
    std::function<uint64_t()> clock;
    {
        // The clock is copied under the lock and called after it is released. Calling it inside
        // would deadlock if the clock itself called SetCacheClock, because std::mutex is not
        // recursive.
        std::lock_guard<std::mutex> lock(TheCacheClock().mutex);
        clock = TheCacheClock().clock;
    }
    return clock ? clock() : ZolTimeUtils::GetCurrentTimeMillis(0);
}

// Performs one token exchange without touching the token cache. What lands in response depends on
// the outcome: the body for a 200 or a 400, retry information when throttled, and nothing new for
// other failures. The caller must therefore look at the status before it reads response.
ZolInternalStatus TAVConnector::FetchAccessTokenFromDeviceTokenInternal(const std::string& deviceToken,
                                                                        const std::string& deviceId,
                                                                        std::string& response, std::string& debugId) {
    // Cleared first so that the early returns below leave no ID from an earlier request behind.
    debugId.clear();
    if (!settings_ || settings_->ClientId.empty() || settings_->Scope.empty()) return TAV_ERROR_INVALID_PARAM;

    // The key is built from client ID and scope alone, so requests for different device tokens
    // under the same client and scope share one throttle.
    const std::string key = BuildRequestThrottleKey({settings_->ClientId, settings_->Scope});
    Log(kCommonLibComponent, [&](Logger& log) {
        log.LogDebug("RequestThrottleKey: %s for func call: TAVConnector::%s() with a specific set of params",
                     key.c_str(), kInternalName);
    });
    uint64_t retryAfter = 0;
    ZolInternalStatus throttled = ThrottleRequest(key, kThrottleAccessToken, retryAfter);
    if (throttled != TAV_SUCCESS) {
        SubmitZolThrottleIngestEventIfRequired(kSubTypeGetTavAccessToken, throttled, TokenPath());
        Log(kCommonLibComponent, [&](Logger& log) {
            log.LogError("", "TAVConnector::%s: TAV_ERROR_CLIENT_THROTTLING: Retry-After is %llu secs", kInternalName,
                         static_cast<unsigned long long>(retryAfter));
        });
        // A locally throttled call still gives the caller the wait time, as JSON in response,
        // though no HTTP request was made and no debug ID exists.
        response = RetryAfterToJson(retryAfter);
        return throttled;
    }

    // The default holds unless the runtime config exists and names a non-empty locale.
    std::string locale = "en_US";
    if (auto runtime = ZolLibFactory::GetInstance()->GetAppRuntimeConfig(); runtime && !runtime->AppLocale.empty())
        locale = runtime->AppLocale;

    // Checked after the throttle, so a throttled call reports throttling even when the device ID
    // is empty.
    if (deviceId.empty()) {
        Log(kComponent, [&](Logger& log) { log.LogError("", "Device ID not found in %s", kInternalName); });
        return TAV_ERROR_INTERNAL;
    }

    const std::string path = TokenPath();
    // An empty host makes the whole URL empty rather than leaving a bare path.
    const std::string url = settings_->IdentityHost.empty() ? std::string() : settings_->IdentityHost + path;
    std::string encodedDeviceId, encodedScope;
    UrlEncode(deviceId, encodedDeviceId);
    UrlEncode(settings_->Scope, encodedScope);
    // The body is joined by hand, so each variable value must be escaped before it goes in; a raw
    // & or = would otherwise split a value into extra form fields. Device ID and scope go through
    // UrlEncode, the other values through EscapeFormValueAsGiven.
    std::string body = "grant_type=device&device_id=" + encodedDeviceId +
                       "&device_token=" + EscapeFormValueAsGiven(deviceToken) +
                       "&client_id=" + EscapeFormValueAsGiven(settings_->ClientId) + "&scope=" + encodedScope;
    if (!locale.empty()) body += "&locale=" + EscapeFormValueAsGiven(locale);

    auto config = ZolLibFactory::GetInstance()->GetLibConfig();
    const std::string userAgent = config ? config->GetUserAgent() : std::string();
    KeyValueList headers{{"Content-Type", "application/x-www-form-urlencoded"},
                         {"X-TAV-ClientId", settings_->ClientId},
                         {"Connection", "close"},
                         {"User-Agent", userAgent}};
    auto request = HttpRestConnectorForPost(url, headers, {}, body);
    if (!request) {
        Log(kComponent, [&](Logger& log) { log.LogFatal("", "HttpRequest instance not found in %s", kInternalName); });
        return TAV_ERROR_INTERNAL;
    }
    // Proxy credentials are optional. With no storage manager, or a non-zero result from the
    // lookup, the request goes out without them.
    if (auto storage = ZolLibFactory::GetInstance()->CreateStorageManager(1)) {
        std::string user, password;
        if (storage->GetProxyCredentials(user, password) == 0) request->SetProxyCredentials(user, password);
    }

    HttpRestResponseData answer;
    const HttpRequestStatus status = request->SendHttpRequestSync(answer, kTokenRequestTimeout, kTokenRequestRetries);
    // Read before the branches because the 400 mapping, the log lines and the telemetry event all
    // use it.
    const std::string error = GetErrorFromResponse(answer.body);
    ZolInternalStatus result;
    if (status == HTTP_REQUEST_SUCCESS && answer.httpCode == 200) {
        response = answer.body;
        result = TAV_SUCCESS;
    } else if (status == HTTP_REQUEST_SUCCESS) {
        // A success status without a 200 answer carries no token answer.
        result = TAV_ERROR_GENERIC;
    } else if (status == HTTP_REQUEST_CLIENT_ERROR && answer.httpCode == 400) {
        // The body is kept for a 400 because FetchAccessTokenFromDeviceToken may still find a jump
        // URL or an error name in it.
        response = answer.body;
        Log(kComponent, [&](Logger& log) {
            log.LogError("", "%s : Got http error 400 with Error response %s", kInternalName, error.c_str());
        });
        result = MapTavErrorToInternalStatus(error);
    } else if ((status == HTTP_REQUEST_TOO_MANY_REQUESTS && answer.httpCode == 429) ||
               (status == HTTP_REQUEST_SERVER_ERROR && answer.httpCode == 503)) {
        // For server throttling, response carries the Retry-After value instead of the body, and
        // is emptied when the headers yield none. Status and code must match as a pair: a 503
        // reported with any status other than HTTP_REQUEST_SERVER_ERROR takes the general branch
        // below.
        if (!ExtractRetryAfterValueFromTavResponseHeader(answer.headers, response)) response.clear();
        result = TAV_ERROR_SERVER_THROTTLING;
    } else {
        Log(kComponent, [&](Logger& log) {
            log.LogError("", "%s : Http error %d occurred with Error response %s", kInternalName,
                         static_cast<int>(answer.httpCode), error.c_str());
        });
        result = MapRequestStatusToInternalStatus(status);
    }
    // Runs after every branch, so failed exchanges report their debug ID as well as successful
    // ones.
    debugId = GetResponseHeaderValue(answer.headers, "X-DEBUG-ID");
    SubmitTavNetworkIngestEvent(kSubTypeGetTavAccessToken, result, answer.httpCode, error, status, path, debugId);
    LogHttpResponse(kInternalName, status, answer.httpCode, error, debugId);
    return result;
}

// Wraps the exchange with the cache and interprets the answer. Without bypassCache, a live entry
// is returned with no request. With it, the exchange always runs, and the old entry is dropped
// only after success, so a failed refresh leaves the cached token usable.
ZolInternalStatus TAVConnector::FetchAccessTokenFromDeviceToken(const std::string& deviceToken,
                                                                const std::string& deviceId, std::string& response,
                                                                bool& newDeviceToken, bool bypassCache) {
    newDeviceToken = false;
    if (deviceToken.empty()) {
        Log(kComponent, [&](Logger& log) {
            log.LogInfo("%s : Empty device token given!!: %d", kFetchName, static_cast<int>(TAV_ERROR_INVALID_PARAM));
        });
        return TAV_ERROR_INVALID_PARAM;
    }
    if (!settings_) return TAV_ERROR_INVALID_PARAM;

    // Includes the device token, so entries for an old and a replacing device token never share a
    // slot.
    const std::string key = BuildTokenCacheKey(settings_->ClientId, settings_->Scope, deviceToken);
    std::string buffer, previousResponse, debugId;
    ZolInternalStatus result;
    if (!bypassCache) {
        std::string accessToken;
        ZolInternalStatus cached = GetCachedAccessToken(deviceToken, accessToken, buffer);
        Log(kComponent, [&](Logger& log) {
            log.LogInfo("%s : FetchCachedAccessToken returned : %d", kFetchName, static_cast<int>(cached));
        });
        if (cached == TAV_SUCCESS) {
            response = buffer;
            return TAV_SUCCESS;
        }
        RemoveAccessTokenFromMap(key);
        // An expired entry's answer is never handed out again.
        buffer.clear();
        result = FetchAccessTokenFromDeviceTokenInternal(deviceToken, deviceId, buffer, debugId);
    } else {
        result = FetchAccessTokenFromDeviceTokenInternal(deviceToken, deviceId, buffer, debugId);
        if (result == TAV_SUCCESS) {
            std::string accessToken;
            // The old answer is fetched before its entry is removed, because HandleNewDeviceToken
            // compares its dt_format with the new one. The returned status does not matter here;
            // only previousResponse is used.
            GetCachedAccessToken(deviceToken, accessToken, previousResponse);
            RemoveAccessTokenFromMap(key);
        }
    }
    Log(kComponent,
        [&](Logger& log) { log.LogInfo("%s : FetchAccessToken returned : %d", kFetchName, static_cast<int>(result)); });
    // Statuses that hand out no answer leave the caller's response as it was.
    if (!HandsOutAnswer(result)) return result;

    response = buffer;
    TAVTokenRecord record;
    // Empty and NotJson do not end the call here: a failed exchange with an unreadable body keeps
    // its own status, while a 200 is turned into a parse error by the check below. WrongShape ends
    // it whatever the status was.
    const ParseOutcome parsed = Parse(buffer, record);
    if (parsed == ParseOutcome::WrongShape) return TAV_ERROR_RESPONSE_PARSE;
    // A jump needs both fields. A 200 with an error but no jump is not a token answer and fails
    // the next check.
    const bool jump = !record.error.empty() && !record.jump.empty();
    if (result == TAV_SUCCESS && !jump && !IsTokenAnswer(parsed, record, false)) {
        Log(kComponent, [&](Logger& log) {
            log.LogError("", "%s : The 200 answer is not a token answer", kFetchName);
        });
        return TAV_ERROR_RESPONSE_PARSE;
    }

    // Only an answer the call accepts is stored: an error answer that also carries a token (a 400,
    // a jump) is handed out, but its device token and its access token are not kept.
    const bool accepted = result == TAV_SUCCESS && !jump;
    // A device token that is missing or equal to the one sent means nothing was replaced, and the
    // access token is cached under the existing key.
    if (accepted && !record.device_token.empty() && record.device_token != deviceToken) {
        newDeviceToken = true;
        HandleNewDeviceToken(deviceToken, record, buffer, previousResponse, debugId);
    } else if (accepted && record.expires_in != 0 && !record.access_token.empty()) {
        // An expires_in of 0 is not stored, since such an entry would already count as expired at
        // the next lookup.
        AddAccessTokenToMap(key, record.access_token, NowMillis() + record.expires_in, buffer);
    }

    // Skipped when the device token was replaced, as HandleNewDeviceToken has then already run.
    // Cache hits return earlier and do not trigger it either.
    if (!newDeviceToken && result == TAV_SUCCESS) {
        Log(kComponent, [&](Logger& log) { log.LogInfo("TAV http request success, trigger update TAV status"); });
        CallTriggerUpdateTAVStatus();
    }

    // The jump is tested first, so it wins over whatever status the exchange gave, including a
    // 400. Only then is an access denial mapped again from the parsed error field.
    if (!record.error.empty() && !record.jump.empty()) return TAV_ERROR_JUMP_URL_REQUIRED;
    if (result == TAV_ERROR_ACCESS_DENIED) return MapTavErrorToInternalStatus(record.error);
    return result;
}

// Stores a replacing device token and reports the change. Expects settings_ to be set and record
// to be parsed from response, both of which the caller has checked; the caller has also removed
// the old token's cache entry by now.
void TAVConnector::HandleNewDeviceToken(const std::string& deviceToken, const TAVTokenRecord& record,
                                        const std::string& response, const std::string& previousResponse,
                                        const std::string& debugId) {
    // The full answer is passed along only when it names both an email and a userId; otherwise
    // storage receives the new device token with an empty string.
    CallHandleNewDeviceTokenStorage(record.device_token,
                                    !record.email.empty() && !record.userId.empty() ? response : std::string());

    std::string previousFormat;
    // previousResponse is filled only on the bypassCache path and only if an entry existed. In
    // other cases the previous format counts as empty, so a new format of "b" is reported as a
    // change from <empty> to b, while two empty formats report nothing.
    if (!previousResponse.empty()) {
        TAVTokenRecord previous;
        if (Parse(previousResponse, previous) == ParseOutcome::Parsed) previousFormat = previous.dt_format;
    }
    if (previousFormat != record.dt_format) {
        SubmitNetworkEventWithDetails(kSubTypeDtFormatChanged, TokenPath(),
                                      "DT Format changed from " + (previousFormat.empty() ? "<empty>" : previousFormat) +
                                          " to " + record.dt_format,
                                      "");
    }

    // Filed under the new device token, which later calls will send. There is no expires_in check
    // here: a value of 0 gives an expiry equal to the current time, which GetCachedAccessToken
    // already treats as expired.
    AddAccessTokenToMap(BuildTokenCacheKey(settings_->ClientId, settings_->Scope, record.device_token),
                        record.access_token, NowMillis() + record.expires_in, response);

    // The message holds SHA-512 digests, so the change can be followed in telemetry and logs
    // without the device tokens themselves appearing there.
    const std::string message = "DT Hash changed from " + CryptoUtils::GetSha512HexDigest(deviceToken) + " to " +
                                CryptoUtils::GetSha512HexDigest(record.device_token);
    SubmitNetworkEventWithDetails(kSubTypeNewDeviceToken, TokenPath(), debugId, message);
    Log(kComponent,
        [&](Logger& log) { log.LogInfo("%s : New DT event detected, %s", kFetchName, message.c_str()); });

    if (!record.pba.empty()) {
        // The flag is static, so this event is sent at most once per process, across all
        // connectors and tokens.
        static std::once_flag pbaOnce;
        std::call_once(pbaOnce, [&] { SubmitNetworkEventWithDetails(kSubTypePbaFieldNonEmpty, TokenPath(), "PBA set", ""); });
    }
}

// Reports details of an exchange that succeeded, hence the fixed 200. The details are not passed
// side by side: secondDetail goes before the path and firstDetail after it. Requires settings_ to
// be set.
void TAVConnector::SubmitNetworkEventWithDetails(int32_t subType, const std::string& path,
                                                 const std::string& firstDetail, const std::string& secondDetail) {
    telemetry_port::SubmitZolNetworkIngestEventWithDetails(subType, settings_->ClientId, settings_->Scope, 0, 200,
                                                           secondDetail, 0, path, firstDetail, 0);
}

ZolInternalStatus TAVConnector::GetCachedAccessToken(const std::string& deviceToken, std::string& accessToken) {
    std::string response;
    return GetCachedAccessToken(deviceToken, accessToken, response);
}

// Sets accessToken only on success. response goes straight to the map lookup, before the expiry
// test, so it can hold an expired entry's answer alongside a failure status; callers must check
// the status or clear it.
ZolInternalStatus TAVConnector::GetCachedAccessToken(const std::string& deviceToken, std::string& accessToken,
                                                     std::string& response) {
    if (!settings_) return TAV_ERROR_INVALID_PARAM;
    const std::string key = BuildTokenCacheKey(settings_->ClientId, settings_->Scope, deviceToken);
    std::string token;
    uint64_t expiry = 0;
    GetAccessTokenFromMap(key, token, expiry, response);
    if (token.empty()) return TAV_ERROR_GENERIC;
    // The expiry instant itself no longer counts as valid: with an expiry of 5000, a lookup at
    // 4999 succeeds and one at 5000 removes the entry.
    if (expiry > NowMillis()) {
        accessToken = token;
        return TAV_SUCCESS;
    }
    RemoveAccessTokenFromMap(key);
    return TAV_ERROR_GENERIC;
}

// Fills record only when the whole answer is well formed; for every other outcome it stays
// untouched. The separate outcomes let callers tell a missing or non-JSON body from JSON with
// unexpected types.
TAVConnector::ParseOutcome TAVConnector::Parse(const std::string& response, TAVTokenRecord& record) {
    if (response.empty()) return ParseOutcome::Empty;
    try {
        Json::Value root;
        if (!lumaris::platform::ReadJson(response, root)) {
            Log(kComponent, [&](Logger& log) { log.LogError("", "%s : Parsing Failed", "ParseTAVFetchAccessTokenResponse"); });
            return ParseOutcome::NotJson;
        }
        // Valid JSON such as an array or a number stops here, since the member lookups below need
        // an object.
        if (!root.isObject()) return ParseOutcome::WrongShape;
        TAVTokenRecord parsed;
        bool shapeOk = true;
        // Distinguishes three cases: an absent member takes the fallback, an explicit null becomes
        // an empty string, and any other non-string marks the answer as misshapen. find takes a
        // begin and end pointer and, unlike operator[], does not insert missing members.
        auto text = [&](const char* name, const std::string& fallback = std::string()) {
            const Json::Value* member = root.find(name, name + std::strlen(name));
            if (!member) return fallback;
            if (member->isNull()) return std::string();
            if (!member->isString()) {
                shapeOk = false;
                return std::string();
            }
            return member->asString();
        };
        parsed.access_token = text("access_token");
        parsed.device_token = text("device_token");
        if (const Json::Value* expires = root.find("expires_in", "expires_in" + std::strlen("expires_in"));
            expires && !expires->isNull()) {
            // Accepts 3600 but not -1, 1.5 or the string "3600". An absent or null value is no
            // error and leaves the field at its default.
            if (expires->isUInt64() && !expires->isBool()) parsed.expires_in = expires->asUInt64();
            else shapeOk = false;
        }
        parsed.jump = text("jump");
        parsed.error = text("error");
        parsed.redirect_uri = text("redirect_uri");
        parsed.userId = text("userId");
        // Falls back to userId only when authId is absent; an explicit null gives an empty authId.
        parsed.authId = text("authId", parsed.userId);
        parsed.email = text("email");
        parsed.last_name = text("last_name");
        parsed.first_name = text("first_name");
        parsed.account_type = text("account_type");
        parsed.countryCode = text("countryCode");
        parsed.displayName = text("displayName");
        parsed.pba = text("pba");
        parsed.dt_format = text("dt_format");
        // Tested once after all fields are read, so one field of the wrong type rejects the whole
        // answer instead of yielding a partly filled record.
        if (!shapeOk) return ParseOutcome::WrongShape;
        record = parsed;
        return ParseOutcome::Parsed;
    } catch (...) {
        // Exceptions from the JSON library end here and are reported as a bad shape, so none reach
        // the caller.
        return ParseOutcome::WrongShape;
    }
}

// grantsDeviceToken chooses which token must be present: the device token if true, the access
// token if false. An answer with an error never qualifies, even if it carries a token.
bool TAVConnector::IsTokenAnswer(ParseOutcome parsed, const TAVTokenRecord& record, bool grantsDeviceToken) {
    if (parsed != ParseOutcome::Parsed || !record.error.empty()) return false;
    return grantsDeviceToken ? !record.device_token.empty() : !record.access_token.empty();
}

// Reduces the parse outcomes to status codes: an empty response counts as a bad parameter, while
// non-JSON text and a wrong shape both become a parse error.
ZolInternalStatus TAVConnector::ParseTAVFetchAccessTokenResponse(const std::string& response, TAVTokenRecord& record) {
    switch (Parse(response, record)) {
        case ParseOutcome::Parsed: return TAV_SUCCESS;
        case ParseOutcome::Empty: return TAV_ERROR_INVALID_PARAM;
        default: return TAV_ERROR_RESPONSE_PARSE;
    }
}

// Builds the embedded browser workflow for a jump URL and registers the client settings under its
// instance ID. That ID is the link between the two, so the JSON and the map entry must use the
// same value.
ZolInternalStatus TAVConnector::BuildJumpUrlWorkflow(const std::string& jumpUrl, const std::string& redirectUrl,
                                                     std::string& workflow) {
    if (jumpUrl.empty()) return TAV_ERROR_INVALID_URL;
    if (!settings_) return TAV_ERROR_INVALID_PARAM;
    std::string instanceId;
    OSUtils::GenerateUuidString(instanceId);
    const std::string intercept = redirectUrl.empty() ? DefaultInterceptUrl() : redirectUrl;
    // The JSON is assembled as text, so the three variable values are escaped; a quote in a URL
    // would otherwise end its string early.
    workflow = "{\"chainedWorkflow\":false,\"entryUrl\":\"" + JsonEscapeText(jumpUrl) +
               "\",\"id\":\"jump_url_handling_required\",\"initialContent\":\"Loading...\","
               "\"initialDimensions\":{\"height\":800,\"width\":800},\"instanceId\":\"" +
               JsonEscapeText(instanceId) + "\",\"interceptUrl\":\"" + JsonEscapeText(intercept) +
               "\",\"maxDimensions\":{\"height\":800,\"width\":800},"
               "\"minDimensions\":{\"height\":800,\"width\":800},\"retryOnAbort\":false,"
               "\"type\":\"EMBEDDED_BROWSER_WORKFLOW\",\"version\":\"1\","
               "\"postAuthWorkflow\":{\"entryUrl\":\"\",\"retryOnAbort\":false}}";
    // Keeps redirectUrl as given, even when empty; the default intercept URL appears only in the
    // workflow. The client secret goes into this map and not into the JSON.
    AddTAVConfigToMap(instanceId, settings_->ClientId, settings_->ClientSecret, settings_->Scope, redirectUrl);
    return TAV_SUCCESS;
}

// Always bypasses the cache, so each call attempts a fresh exchange. On statuses other than
// success and jump, accessToken and workflow are left unchanged, while newDeviceToken is always
// reset or set.
ZolInternalStatus TAVConnector::FetchAccessToken(const std::string& deviceToken, const std::string& deviceId,
                                                 std::string& accessToken, std::string& workflow,
                                                 bool& newDeviceToken) {
    std::string buffer;
    ZolInternalStatus status = FetchAccessTokenFromDeviceToken(deviceToken, deviceId, buffer, newDeviceToken, true);
    if (status != TAV_SUCCESS && status != TAV_ERROR_JUMP_URL_REQUIRED) return status;
    TAVTokenRecord parsed;
    if (ParseTAVFetchAccessTokenResponse(buffer, parsed) == TAV_SUCCESS) accessToken = parsed.access_token;
    if (status == TAV_ERROR_JUMP_URL_REQUIRED) {
        // Cleared first so that no earlier workflow survives if the build returns without writing
        // one.
        workflow.clear();
        BuildJumpUrlWorkflow(parsed.jump, parsed.redirect_uri, workflow);
    }
    return status;
}

// Same flow as the overload above, but hands back the whole parsed record. For a jump, the record
// carries the error and jump fields as well.
ZolInternalStatus TAVConnector::FetchAccessToken(const std::string& deviceToken, const std::string& deviceId,
                                                 TAVTokenRecord& record, std::string& workflow,
                                                 bool& newDeviceToken) {
    std::string buffer;
    ZolInternalStatus status = FetchAccessTokenFromDeviceToken(deviceToken, deviceId, buffer, newDeviceToken, true);
    if (status != TAV_SUCCESS && status != TAV_ERROR_JUMP_URL_REQUIRED) return status;
    TAVTokenRecord parsed;
    if (ParseTAVFetchAccessTokenResponse(buffer, parsed) == TAV_SUCCESS) record = parsed;
    if (status == TAV_ERROR_JUMP_URL_REQUIRED) {
        workflow.clear();
        BuildJumpUrlWorkflow(parsed.jump, parsed.redirect_uri, workflow);
    }
    return status;
}

namespace testhooks {
// Passing an empty function restores the system time, because NowMillis tests the clock before
// calling it.
void SetCacheClock(std::function<uint64_t()> clock) {
    std::lock_guard<std::mutex> lock(TheCacheClock().mutex);
    TheCacheClock().clock = std::move(clock);
}
}  // namespace testhooks

}  // namespace orvex::zol::internal

// Construction, outcome mapping, telemetry and the response log line of the identity connector.
#include "signin/http/TAVConnector.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cctype>
#include <cstdio>
#include <map>

#include "platform/json/ReadJson.h"
#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/base/ZolPlatformErrorRegistry.h"
#include "signin/http/HttpRequest.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/ZolTelemetryPort.h"
#include "ui/SigninRedirect.h"

namespace orvex::zol::internal {

// Takes ownership of the settings, which may be null, so the methods below test settings_ before
// reading it. The pointer GetSettings() hands out lives only as long as the connector.
TAVConnector::TAVConnector(std::unique_ptr<TAVConnectorSettings> settings) : settings_(std::move(settings)) {}

TAVConnector::~TAVConnector() = default;

// Empty text means no "error" member as well as an empty or unreadable body, so it is no proof of
// success. An "error" that is an object or array makes asString() throw, which the catch also
// turns into empty text.
std::string TAVConnector::GetErrorFromResponse(const std::string& body) {
    if (body.empty()) return {};
    try {
        Json::Value root;
        if (!lumaris::platform::ReadJson(body, root)) return {};
        return root.get("error", "").asString();
    } catch (...) {
        return {};
    }
}

// Looks the text up in a table built once and never freed, so it stays usable during exit.
// "invalid_credentials" and "login_deny" give the same status as a text that is not listed, so
// callers cannot tell these apart by status.
ZolInternalStatus TAVConnector::MapTavErrorToInternalStatus(const std::string& error) {
    static const auto* table = new std::map<std::string, ZolInternalStatus>{
        {"invalid_credentials", TAV_ERROR_UNKNOWN},
        {"login_deny", TAV_ERROR_UNKNOWN},
        {"invalid_client", TAV_ERROR_INVALID_CLIENT},
        {"invalid_scope", TAV_ERROR_INVALID_SCOPE},
        {"unauthorized_client", TAV_ERROR_UNAUTHORIZED_CLIENT},
        {"unsupported_grant_type", TAV_ERROR_UNSUPPORTED_GRANT_TYPE},
        {"invalid_grant", TAV_ERROR_INVALID_GRANT},
        {"access_denied", TAV_ERROR_ACCESS_DENIED},
        {"access_denied_non_t1", TAV_ERROR_ACCESS_DENIED_NON_T1},
        {"access_denied_t1", TAV_ERROR_ACCESS_DENIED_T1},
        {"unsupported_response_type", TAV_ERROR_UNSUPPORTED_RESPONSE_TYPE},
        {"ride_OrvexID_acct_password_update", TAV_ERROR_ACCT_PASSWORD_UPDATE},
        {"ride_OrvexID_acct_dob_age", TAV_ERROR_ACCT_DOB_AGE},
        {"ride_OrvexID_subs_no_sub", TAV_ERROR_SUBS_NO_SUB},
        {"ride_OrvexID_acct_migrate", TAV_ERROR_ACCT_MIGRATE},
        {"ride_OrvexID_subs_actreq", TAV_ERROR_SUBS_ACTREQ},
        {"ride_OrvexID_acct_actreq", TAV_ERROR_ACCT_ACTREQ},
        {"ride_OrvexID_acct_disabled", TAV_ERROR_ACCT_DISABLED},
        {"ride_OrvexID_acct_evs", TAV_ERROR_ACCT_EVS},
        {"ride_OrvexID_acct_terms", TAV_ERROR_ACCT_TERMS},
        {"ride_OrvexID_acct_ppe", TAV_ERROR_ACCT_PPE},
        {"ride_OrvexID_acct_eoaChoose", TAV_ERROR_ACCT_EOA_CHOOSE},
        {"bad_request", TAV_ERROR_BAD_REQUEST},
        {"invalid_request", TAV_ERROR_INVALID_REQUEST},
    };
    auto found = table->find(error);
    return found == table->end() ? TAV_ERROR_UNKNOWN : found->second;
}

// Reads only the seconds form of the header: "120" is accepted, while a value that starts with a
// weekday, as an HTTP date does, is refused at its first letter. The json output is assigned only
// after a number was read in full.
bool TAVConnector::ExtractRetryAfterValueFromTavResponseHeader(const KeyValueList& headers, std::string& json) {
    try {
        std::string value;
        if (!FindHeaderValue(headers, "Retry-After", value) && !FindHeaderValue(headers, "retry-after", value))
            return false;
        size_t at = 0;
        while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
        if (at == value.size() || !std::isdigit(static_cast<unsigned char>(value[at]))) return false;
        uint64_t seconds = 0;
        // Stops at the first character that is no digit and ignores the rest, so "30 s" gives 30.
        for (; at < value.size() && std::isdigit(static_cast<unsigned char>(value[at])); ++at) {
            const uint64_t digit = static_cast<uint64_t>(value[at] - '0');
            // Tests before multiplying, as unsigned arithmetic would wrap silently. With seconds
            // at 1844674407370955161, a next digit of 5 still fits and gives exactly UINT64_MAX;
            // for 6 the limit drops to 1844674407370955160 and the value is refused.
            if (seconds > (UINT64_MAX - digit) / 10) return false;
            seconds = seconds * 10 + digit;
        }
        Json::Value root(Json::objectValue);
        // Stored as a JSON number, not as text, which whoever reads the value back must expect.
        root["Retry-After"] = Json::UInt64(seconds);
        json = Json::writeString(Json::StreamWriterBuilder(), root);
        WithLibraryLogger("TAVConnector", [&](Logger& log) {
            log.LogError("", "%s : Got http error 429/503 with Retry-After %s",
                         "ExtractRetryAfterValueFromTavResponseHeader", json.c_str());
        });
        return true;
    } catch (...) {
        return false;
    }
}

// Tries the name as given, then all lower case, then all upper case: "X-Debug-Id", "x-debug-id",
// "X-DEBUG-ID". An empty result stands for a missing header and for one with an empty value.
std::string TAVConnector::GetResponseHeaderValue(const KeyValueList& headers, const std::string& name) {
    if (name.empty()) return {};
    std::string value;
    if (FindHeaderValue(headers, name, value)) return value;
    std::string lower = name, upper = name;
    // The cast to unsigned char is needed because tolower and toupper are undefined for negative
    // values, which a plain char can hold.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (FindHeaderValue(headers, lower, value) || FindHeaderValue(headers, upper, value)) return value;
    return {};
}

// Reports one finished request to telemetry. Exceptions are swallowed, so a failed report cannot
// change the outcome of the request it describes.
void TAVConnector::SubmitTavNetworkIngestEvent(int32_t subType, ZolInternalStatus status, int32_t httpCode,
                                               const std::string& error, int32_t platformError,
                                               const std::string& path, const std::string& debugId) {
    try {
        // Only 200 and 204 count as success; any other code, such as 201 or 0, is reported as a
        // failure.
        const bool failure = httpCode != 200 && httpCode != 204;
        if (failure) {
            ZolPlatformErrorList errors;
            // Errors are looked up by the calling thread's id, so call this on the thread that
            // made the request. The first error found replaces the caller's platformError; without
            // one the caller's value stays.
            ZolPlatformErrorRegistry::GetInstance()->GetNetworkErrors(GetCurrentThreadId(), errors);
            if (errors.HasError()) platformError = static_cast<int32_t>(errors.First().osStatus);
        }
        const std::string clientId = settings_ ? settings_->ClientId : std::string();
        const std::string scope = settings_ ? settings_->Scope : std::string();
        telemetry_port::SubmitZolNetworkIngestEventForTavResponse(subType, clientId, scope,
                                                                  MapInternalStatusToZolStatusCode(status), httpCode,
                                                                  error, platformError, path, debugId, failure);
    } catch (...) {
    }
}

// The level follows requestStatus, not the HTTP code: a request that completed with a 500 is
// logged as information, and its error text is left out. Missing configuration or settings leave
// their fields empty.
void TAVConnector::LogHttpResponse(const std::string& operation, int32_t requestStatus, int32_t httpCode,
                                   const std::string& error, const std::string& debugId) {
    auto config = ZolLibFactory::GetInstance()->GetLibConfig();
    const std::string userAgent = config ? config->GetUserAgent() : std::string();
    const std::string clientId = settings_ ? settings_->ClientId : std::string();
    const std::string scope = settings_ ? settings_->Scope : std::string();
    WithLibraryLogger(componentName_, [&](Logger& log) {
        if (requestStatus == 0) {
            log.LogInfo("%s -> %s : clientId: %s | ScopeId: %s | UserAgent: %s | HttpRequestStatus: %d | "
                        "HttpResponseCode: %d | X-Debug-Id: %s",
                        operation.c_str(), "LogHttpResponse", clientId.c_str(), scope.c_str(), userAgent.c_str(),
                        requestStatus, httpCode, debugId.c_str());
        } else {
            log.LogError("",
                         "%s -> %s : ERROR - clientId: %s | Scope: %s | UserAgent: %s | HttpRequestStatus: %d | "
                         "HttpResponseCode: %d | X-Debug-Id: %s | HttpResponseError: %s",
                         operation.c_str(), "LogHttpResponse", clientId.c_str(), scope.c_str(), userAgent.c_str(),
                         requestStatus, httpCode, debugId.c_str(), error.c_str());
        }
    });
}

std::string TAVConnector::BuildTokenCacheKey(const std::string& clientId, const std::string& scope,
                                             const std::string& deviceToken) {
    // Storing and looking up must pass the same three texts in the same order to meet at one key.
    // std::hash promises equal results only within one run of the program, so the key suits the
    // in-memory cache but must not be saved.
    return std::to_string(static_cast<uint64_t>(std::hash<std::string>{}(clientId + scope + deviceToken)));
}

std::string TAVConnector::DefaultInterceptUrl() {
    auto config = ZolLibFactory::GetInstance()->GetLibConfig();
    // The default host is used when there is no configuration and also when its redirect origin is
    // empty.
    if (config && !config->GetRedirectOrigin().empty()) return config->GetRedirectOrigin();
    return std::string("https://") + SigninRedirectOrigin::kDefaultHost;
}

// Turns "a+b=c" into "a%2bb%3dc". Spaces and bytes from 0x80 up stay as they are. Since "%" is
// itself encoded, text that is already escaped is escaped again: "%20" becomes "%2520".
std::string EscapeFormValueAsGiven(const std::string& value) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    // Unsigned bytes matter here: as negative chars, bytes from 0x80 up would pass the test for
    // values below 0x20 and index outside kHex.
    for (unsigned char c : value) {
        if (c == '&' || c == '=' || c == '+' || c == '%' || c < 0x20 || c == 0x7f) {
            out += '%';
            // The high half of the byte comes first: "=" is 0x3d, giving "3" and then "d".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Lets JsonCpp write the value as a JSON string and cuts off the quotes, so a"b becomes a\"b,
// ready to be placed between quotes in JSON text built by hand.
std::string JsonEscapeText(const std::string& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    std::string quoted = Json::writeString(builder, Json::Value(value));
    // The size check keeps size() - 2 from wrapping around; an empty value is written as two
    // quotes and gives empty text.
    return quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : std::string();
}

}  // namespace orvex::zol::internal

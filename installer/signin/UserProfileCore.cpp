/*
 * Turns the identity service's token response into the signed-in user's fields, runs the CDN
 * health check and completes the sign-in page URL. parseUserProfile drives the main path: it reads
 * the user fields and the access token, fetches the organisations with that token, then stores the
 * text again with their ids added. The fields are shared under one recursive mutex, which stays
 * held across network requests, so a getter can wait for a request to end. Requests take the proxy
 * credentials from the context at the time of the call, and an answer counts only when the
 * connector reports both success and data.
 */
#include "installer/signin/UserProfileCore.h"

#include <chrono>

#include "analytics/IngestWrapper.h"
#include "foundation/HTTPConnector.h"
#include "foundation/HTTPLogRedaction.h"
#include "foundation/StringUtils.h"
#include "installer/config/ConfigXml.h"
#include "installer/config/JsonCi.h"
#include "installer/config/ModuleLog.h"
#include "ui/SigninRedirect.h"

namespace {

constexpr const char* kClass = "UserProfile";
constexpr const char* kOrganizationsClientId = "LumarisInstaller_v1_0";
constexpr const char* kHealthCheckPath = "/OrvexESD/QWD/healthcheck";

// A member that is not a string is converted by JsonCi::AsText instead of being dropped.
std::string Text(const Json::Value& object, const char* name) {
    const Json::Value& value = JsonCi::Get(object, name);
    return value.isString() ? value.asString() : JsonCi::AsText(value);
}

}  // namespace

std::string UrlWithoutQueryValues(const std::string& url) {
    const size_t query = url.find('?');
    if (query == std::string::npos) return url;
    const size_t fragment = url.find('#', query);
    const std::string params = url.substr(query + 1, fragment == std::string::npos ? std::string::npos
                                                                                      : fragment - query - 1);
    std::string out = url.substr(0, query + 1);
    size_t start = 0;
    // The "<=" gives a last, empty pair its turn: for "a=1&" the second round starts at 4, the
    // size, and keeps the trailing "&". An empty query also takes one round and adds nothing.
    while (start <= params.size()) {
        size_t end = params.find('&', start);
        if (end == std::string::npos) end = params.size();
        const std::string pair = params.substr(start, end - start);
        const size_t equals = pair.find('=');
        if (start > 0) out += '&';
        out += equals == std::string::npos ? pair : pair.substr(0, equals + 1) + OOBEUtils::kRedacted;
        start = end + 1;
    }
    return out;
}

UserProfileCore::UserProfileCore(Context context) : context_(std::move(context)) {
    // Reads context_ and not the parameter, which has been moved from. The config pointer is
    // dereferenced here, so it must be set before construction.
    settings_ = IdentitySettings::ForEnvironment(std::string(), *context_.config);
}

int64_t UserProfileCore::now() const {
    if (context_.clock) return context_.clock();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::pair<std::string, std::string> UserProfileCore::proxy() const {
    // Without a callback both strings are empty, and they are still handed to the connector.
    return context_.proxyCredentials ? context_.proxyCredentials() : std::pair<std::string, std::string>();
}

void UserProfileCore::setEnvironment(const std::string& environment) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Only the settings change: a user already parsed keeps the profile fields and token.
    settings_ = IdentitySettings::ForEnvironment(environment, *context_.config);
}

IdentitySettings UserProfileCore::settings() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return settings_;
}

// ---- Profile ------------------------------------------------------------------------------------

void UserProfileCore::parseUserProfile(const std::string& text) {
    // The mutex is recursive, so a caller that already holds lock() can call this without blocking
    // itself.
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (text.empty()) return;
    profileJson_ = text;
    Json::Value root;
    if (!JsonCi::Parse(text, root)) return;

    userId_ = Text(root, "userId");
    email_ = Text(root, "email");
    countryCode_ = Text(root, "countryCode");
    accountType_ = Text(root, "account_type");
    authId_ = Text(root, "authId");
    // The part before the last "@" is the guid: "AB12@Org" gives "AB12", and an id without "@" is
    // used whole.
    const size_t at = userId_.rfind('@');
    userGuid_ = at == std::string::npos ? userId_ : userId_.substr(0, at);
    // Must be set before fetchTAVOrganizations, which sends this token in its request.
    accessToken_ = Text(root, "access_token");

    const Json::Value& appended = JsonCi::Get(root, "yvmAppendedOrgIds");
    // A non-empty list marks a text that has already been through the steps below, such as one
    // stored by an earlier run, so it is kept as given and no request is made. An empty array does
    // not count and goes on to the fetch.
    if (appended.isArray() && !appended.empty()) {
        signedIn_ = true;
        return;
    }

    // A failed fetch does not stop the sign-in: the ids stay empty, an empty list is stored and
    // signedIn_ still becomes true. After one successful fetch the call returns at once, and the
    // same ids are joined again: "A" and "B" give "A,B".
    fetchTAVOrganizations();
    orgIdList_.clear();
    for (size_t i = 0; i < orgIds_.size(); ++i) {
        if (i) orgIdList_ += ",";
        orgIdList_ += orgIds_[i];
    }
    Json::Value list(Json::arrayValue);
    for (const std::string& id : orgIds_)
        list.append(id);
    // Replaces a member of that name whatever its letter case.
    for (const JsonCi::Member& member : JsonCi::Members(root)) {
        if (JsonCi::Compare(member.name, "yvmAppendedOrgIds") == 0) root.removeMember(member.name);
    }
    // The removal above leaves this as the only spelling of the name, so a later case-insensitive
    // lookup finds this list.
    root["yvmAppendedOrgIds"] = list;
    const Json::Value& accounts = JsonCi::Get(root, "serviceAccounts");
    // Only the first account is read. With no accounts, the level and code keep their earlier
    // values.
    if (accounts.isArray() && !accounts.empty()) {
        serviceLevel_ = Text(accounts[0], "serviceLevel");
        serviceCode_ = Text(accounts[0], "serviceCode");
    }
    // Replaces the raw text stored at the start, so readers of profileJson() see the added list.
    profileJson_ = JsonCi::FastString(root);
    signedIn_ = true;
}

void UserProfileCore::fetchTAVOrganizations() {
    // One successful answer is enough for the life of the object. The flag is separate from the
    // list because a user may have no organisations: the list is then empty, yet the question is
    // not asked again. A failed request leaves the flag false, so the next parse retries.
    if (orgsFetched_ || !orgIds_.empty()) return;
    // URLEncode works in place, so it gets a copy; accessToken_ must stay unencoded for the
    // Authorization header.
    std::string token = accessToken_;
    OOBEUtils::URLEncode(token);
    HTTPRequestInfo request;
    request.url = settings_.tavHost;
    // The service reads the bearer token from the query; the connector masks it in its log.
    request.path = std::string("/tav/organizations/v2?client_id=") + kOrganizationsClientId + "&bearer_token=" + token;
    request.method = "GET";
    request.headers["X-TAV-ClientId"] = kOrganizationsClientId;
    request.timeoutSeconds = 80;
    request.maxResponseBytes = kMaxIdentityAnswerBytes;
    HTTPConnector connector;
    const auto [user, password] = proxy();
    connector.SetProxyCredentials(user, password);
    HTTPHeaderMap headers;
    std::string body;
    // Both tests are needed, because a redirect can also be reported as kHTTPSuccess without
    // carrying data.
    if (connector.SendHTTPRequest(request, headers, body) != kHTTPSuccess || !connector.LastResponseIsData()) return;
    orgsFetched_ = true;
    // The collector below appends, so it has to start from an empty list.
    orgIds_.clear();
    orgIdList_.clear();
    parseTAVOrganizationsAPIResponse(body);
}

bool UserProfileCore::parseTAVOrganizationsAPIResponse(const std::string& body) {
    Json::Value root;
    if (!JsonCi::Parse(body, root)) {
        YVM_LOG(30, kClass, "parseTAVOrganizationsAPIResponse: Not able to parse json payload");
        return false;
    }
    std::string text;
    collectOrganizationIds(root, std::string(), text, orgIds_);
    // True says only that the body was JSON; it may have held no ids.
    return true;
}

void UserProfileCore::collectOrganizationIds(const Json::Value& value, const std::string& path, std::string& text,
                                             std::vector<std::string>& ids) {
    // Finds ids by their path from the nearest array element or the root. In
    // [{"orgRef":{"ident":"A1"}},{"orgRef":{"ident":"B2"}}] each element restarts with an empty
    // path, "orgRef" is entered as ".orgRef", and its "ident" matches ".orgRef.ident", which gives
    // A1 and B2 in document order. An "ident" outside an "orgRef" is passed over, and duplicates
    // are kept.
    switch (value.type()) {
        case Json::nullValue:
            text.clear();
            break;
        case Json::stringValue:
            text = value.asString();
            break;
        case Json::arrayValue:
            for (const Json::Value& element : value)
                collectOrganizationIds(element, std::string(), text, ids);
            break;
        case Json::objectValue:
            for (const JsonCi::Member& member : JsonCi::Members(value)) {
                const std::string child = path + "." + member.name;
                if (JsonCi::Compare(child, ".orgRef") == 0) {
                    collectOrganizationIds(*member.value, child, text, ids);
                } else if (JsonCi::Compare(child, ".orgRef.ident") == 0) {
                    std::string id;
                    // An ident that is not a string still adds an entry, an empty one.
                    if (member.value->isString()) id = member.value->asString();
                    ids.push_back(id);
                }
            }
            break;
        default:
            break;
    }
}

std::string UserProfileCore::getBearerAuthHeader() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return accessToken_.empty() ? std::string() : "Bearer " + accessToken_;
}

bool UserProfileCore::isType1Signin() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Letter case does not matter: "Type1" and "TYPE1" both match.
    return OOBEUtils::ToLower(accountType_) == "type1";
}

void UserProfileCore::markSigninStartTime() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    signinStartTime_ = now();
}

std::string UserProfileCore::getSigninElapsedSeconds() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // With a start of 1000 and a current time of 1042 this gives "42". Before markSigninStartTime
    // the start is 0, so the result is the full epoch time.
    return std::to_string(now() - signinStartTime_);
}

std::string UserProfileCore::appendAdditionalSUSIURLParams(const std::string& url) const {
    // Every parameter is appended with a leading "&", so the URL passed in must already have a
    // query.
    std::string out = url;
    std::string state = "{\"ac\":\"ZORadadevav\",\"av\":\"2.12.0.23\"}";
    // The quotes and braces of the JSON text cannot stand raw in a query value.
    OOBEUtils::URLEncode(state);
    if (!state.empty()) out += "&state=" + state;
    out += "&force_marketing_permission=true";
    std::string context = context_.config->getContextID();
    if (!context.empty()) {
        OOBEUtils::URLEncode(context);
        // The context id goes under one of two names, never both: "ABC" adds "&dctx_id=ABC" for
        // type 2 and "&ctx_id=ABC" otherwise. An empty id adds neither.
        out += (context_.config->isContextIDType2() ? "&dctx_id=" : "&ctx_id=") + context;
    }
    YVM_LOG(10, kClass, "Inside _appendAdditionalSUSIURLParams. Final URL:%s", UrlWithoutQueryValues(out).c_str());
    return out;
}

// ---- CDN health check -----------------------------------------------------------------------------

int32_t UserProfileCore::getCDNNetworkState(bool check) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (check) {
        std::string errorCode, errorDescription;
        // The new state must be stored before the event is sent, because sendNetworkCheckEvent
        // picks its event type from cdnState_.
        cdnState_ = serverCallForNetworkCheck(context_.config->getServiceBaseUrl(true) + kHealthCheckPath, "HEAD",
                                              errorCode, errorDescription);
        sendNetworkCheckEvent(errorCode, errorDescription);
    }
    YVM_LOG(30, kClass, "Inside getCDNNetworkState, NetworkState %d ", cdnState_);
    return cdnState_;
}

int32_t UserProfileCore::serverCallForNetworkCheck(const std::string& url, const std::string& method,
                                                   std::string& errorCode, std::string& errorDescription) {
    HTTPRequestInfo request;
    request.url = url;
    request.method = method;
    request.headers["User-Agent"] = HTTPConnector::BuildUserAgent("LumarisInstaller");
    request.timeoutSeconds = 10;
    request.maxResponseBytes = 16u << 20;
    HTTPConnector connector;
    const auto [user, password] = proxy();
    connector.SetProxyCredentials(user, password);
    HTTPHeaderMap headers;
    std::string body;
    HTTPConnectorResponse result = connector.SendHTTPRequest(request, headers, body);
    // Only the health check's own success says the CDN is there: a redirect (a captive portal's, say)
    // is an answer of something else on the way, and fails with its status.
    if (result == kHTTPSuccess && connector.LastResponseIsData()) return 1;
    // Here the connector reported success but the answer was no data. Taking the HTTP status makes
    // a portal's 302 appear as error code "302" instead of the success value.
    if (result == kHTTPSuccess) result = connector.GetLastHTTPStatus();
    YVM_LOG(50, kClass, "serverCallForNetworkCheck request type Failed with errorCode %d", result);
    errorCode = std::to_string(result);
    // A HEAD answer normally has no body, in which case the description is empty and the event
    // leaves it out.
    errorDescription = body;
    return 3;
}

void UserProfileCore::sendNetworkCheckEvent(const std::string& errorCode, const std::string& errorDescription) {
    IngestWrapper::Attributes extra{{"event.workflow", "Debug"},
                                    {"qwi.event_code", "QWI_NETWORK_CHECK"},
                                    {"qwi.event_type", cdnState_ == 1 ? "CDN_SERVER_SUCCESS" : "CDN_SERVER_ERROR"}};
    if (!errorCode.empty()) extra["event.error_code"] = errorCode;
    if (!errorDescription.empty()) extra["event.error_desc"] = errorDescription;
    IngestWrapper::getInstance()->sendEvent("", "Network Error", "debug", "log", "error", extra);
}

// ---- Fields ---------------------------------------------------------------------------------------

#define LOCKED_GETTER(type, name, field)                     \
    type UserProfileCore::name() const {                     \
        std::lock_guard<std::recursive_mutex> guard(mutex_); \
        return field;                                        \
    }
// Each getter returns a copy made under the lock, so the value stays valid while another thread
// parses a new profile. Two calls in a row may fall on either side of such a parse; a caller that
// needs matching fields, such as userId() and accessToken(), must hold lock() around both.
LOCKED_GETTER(std::string, profileJson, profileJson_)
LOCKED_GETTER(std::string, accessToken, accessToken_)
LOCKED_GETTER(std::string, userId, userId_)
LOCKED_GETTER(std::string, userGuid, userGuid_)
LOCKED_GETTER(std::string, email, email_)
LOCKED_GETTER(std::string, countryCode, countryCode_)
LOCKED_GETTER(std::string, accountType, accountType_)
LOCKED_GETTER(std::string, authId, authId_)
LOCKED_GETTER(std::string, orgIdList, orgIdList_)
LOCKED_GETTER(std::vector<std::string>, orgIds, orgIds_)
LOCKED_GETTER(std::string, serviceLevel, serviceLevel_)
LOCKED_GETTER(std::string, serviceCode, serviceCode_)
LOCKED_GETTER(bool, signedIn, signedIn_)
LOCKED_GETTER(std::string, debugId, debugId_)
LOCKED_GETTER(std::string, deviceTokenOrCode, deviceTokenOrCode_)
LOCKED_GETTER(int64_t, nextPollTime, nextPollTime_)
LOCKED_GETTER(int32_t, pollErrorCount, pollErrorCount_)
#undef LOCKED_GETTER

void UserProfileCore::setDeviceTokenOrCode(const std::string& value) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    deviceTokenOrCode_ = value;
}

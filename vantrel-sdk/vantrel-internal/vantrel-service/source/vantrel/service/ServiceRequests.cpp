/*
 * Builds HTTP requests for three services and copies the JSON answers of two of them into plain
 * structs. The builders return requests by value and leave sending to the caller; for ingest, one
 * step sets body and headers and a second adds the API key. The parsers write through raw pointers
 * into structs the caller owns, so those must outlive the parsing.
 */
#include "vantrel/service/ServiceRequests.h"

#include <utility>

namespace vantrel::service {

std::string joinUrl(const std::string& base, const std::string& path) {
    std::string url = base;
    // An empty base also gets a slash, so joinUrl("", "a") is "/a". Only one slash is dropped from
    // the path: "h/" with "//a" gives "h//a".
    if (url.empty() || url.back() != '/') url.push_back('/');
    url.append(!path.empty() && path.front() == '/' ? path.substr(1) : path);
    return url;
}

}  // namespace vantrel::service

namespace vantrel::service::ingest {

std::string hostFor(Environment environment) {
    return std::string("https://") + (environment == Environment::stage ? kStageHost : kProductionHost);
}

std::string url(const std::string& base) { return joinUrl(base, "ingest"); }

// The compressed flag only sets the header; nothing here compresses, so the body must already be
// gzip data when it is true.
http::Request makeBatchRequest(const std::string& url, std::string body, bool compressed) {
    http::Request request;
    request.method = http::method::POST;
    request.url = url;
    request.headers["content-type"] = "application/json";
    if (compressed) request.headers["content-encoding"] = "gzip";
    request.body = std::move(body);
    return request;
}

http::Request makeRequest(http::Request request, const config::ingest::Config& credentials) {
    // The request was taken by value, so a caller that passes a named request keeps its own copy
    // without the key.
    request.headers["x-api-key"] = credentials.apiKey;
    return request;
}

}  // namespace vantrel::service::ingest

namespace vantrel::service::tav {

namespace {

// Fills one element of the profile's account list; keys it does not know are ignored.
class ServiceAccountParser : public JsonDefaultParser {
public:
    explicit ServiceAccountParser(ServiceAccount* account) : account_(account) {}
    void onString(const std::string& key, const std::string& value) override {
        if (key == "ident") account_->ident = value;
        else if (key == "serviceCode") account_->serviceCode = value;
        else if (key == "serviceLevel") account_->serviceLevel = value;
        else if (key == "serviceStatus") account_->serviceStatus = value;
    }

private:
    ServiceAccount* account_;
};

}  // namespace

http::Request makeProfileRequest(const std::string& base, const std::string& accessToken) {
    http::Request request;
    request.method = http::method::GET;
    request.url = joinUrl(base, "tav/profile");
    request.headers["Authorization"] = "Bearer " + accessToken;
    return request;
}

void ProfileParser::onString(const std::string& key, const std::string& value) {
    if (key == "account_type") profile_->accountType = value;
    else if (key == "userId") profile_->userId = value;
    else if (key == "email") profile_->email = value;
    else if (key == "name") profile_->name = value;
    else if (key == "mrktPerm") profile_->mrktPerm = value;
    else if (key == "mrktPermEmail") profile_->mrktPermEmail = value;
}

// The parser returned here takes over the elements of the array and writes them into the profile's
// own vector.
std::shared_ptr<JsonParser> ProfileParser::onArray(const std::string& key) {
    if (key == "preferred_languages") return std::make_shared<ArrayParser<std::string>>(&profile_->preferredLanguages);
    if (key == "serviceAccounts")
        return std::make_shared<ArrayParser<ServiceAccount, ServiceAccountParser>>(&profile_->serviceAccounts);
    return JsonDefaultParser::onArray(key);
}

}  // namespace vantrel::service::tav

namespace vantrel::service::vorn {

bool TrackingFlag::isOptOut() const {
    static const std::string kOptOut = "OPT-OUT";
    // The length test keeps the index into kOptOut in range and refuses longer text such as
    // "Opt-out " with a trailing blank. An empty value, as when no flag was read, counts as not
    // opted out.
    if (value.size() != kOptOut.size()) return false;
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        // Folding by hand covers ASCII letters only, so the result does not depend on the locale.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != kOptOut[i]) return false;
    }
    return true;
}

http::Request makeTrackingFlagRequest(const std::string& base, const std::string& accessToken) {
    http::Request request;
    request.method = http::method::GET;
    request.url = joinUrl(base, "fetch_user_tracking_flag");
    // The token goes in bare, without the "Bearer " prefix that the profile request uses.
    request.headers["Access-Token"] = accessToken;
    return request;
}

void TrackingFlagParser::onString(const std::string& key, const std::string& value) {
    if (key == "tracking_flag") flag_->value = value;
}

}  // namespace vantrel::service::vorn

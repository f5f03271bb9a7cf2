#pragma once
// Requests to the ingest, identity and tracking-preference services, and the parsers of the
// latter two's answers. The builders keep no state and check nothing.
#include <string>

#include "vantrel/core/http/Http.h"
#include "vantrel/core/json/JsonParser.h"
#include "vantrel/core/types/Enumerations.h"
#include "vantrel/service/TavProfile.h"
#include "vantrel/service/config/IngestConfig.h"

namespace vantrel::service {

// base + "/" + path, with exactly one slash between them (a leading '/' of path dropped).
std::string joinUrl(const std::string& base, const std::string& path);

}  // namespace vantrel::service

namespace vantrel::service::ingest {

// The two hosts of the ingest service, the same the installer's settings name.
constexpr const char* kProductionHost = "ingest.vantrel.orvex.com";
constexpr const char* kStageHost = "ingest-stage.vantrel.orvex.com";

// "https://" and the stage host for stage, the production host for any other value.
std::string hostFor(Environment environment);
// The ingest endpoint under the base URL.
std::string url(const std::string& base);
// POST with "content-type: application/json" and, when compressed, "content-encoding: gzip".
http::Request makeBatchRequest(const std::string& url, std::string body, bool compressed);
// Adds "x-api-key" with the record's API key.
http::Request makeRequest(http::Request request, const config::ingest::Config& credentials);

}  // namespace vantrel::service::ingest

namespace vantrel::service::tav {

// GET <base>/tav/profile with "Authorization: Bearer <token>".
http::Request makeProfileRequest(const std::string& base, const std::string& accessToken);

// Fills the profile from the identity service's answer; unknown members and wrongly typed values
// leave their fields empty.
class ProfileParser : public JsonDefaultParser {
public:
    explicit ProfileParser(Profile* profile) : profile_(profile) {}
    void onString(const std::string& key, const std::string& value) override;
    std::shared_ptr<JsonParser> onArray(const std::string& key) override;

private:
    Profile* profile_;
};

}  // namespace vantrel::service::tav

namespace vantrel::service::vorn {

struct TrackingFlag {
    std::string value;  // "tracking_flag"
    // True for "Opt-out" in any letter case, exactly.
    bool isOptOut() const;
};

// GET <base>/fetch_user_tracking_flag with "Access-Token: <token>".
http::Request makeTrackingFlagRequest(const std::string& base, const std::string& accessToken);

class TrackingFlagParser : public JsonDefaultParser {
public:
    explicit TrackingFlagParser(TrackingFlag* flag) : flag_(flag) {}
    void onString(const std::string& key, const std::string& value) override;

private:
    TrackingFlag* flag_;
};

}  // namespace vantrel::service::vorn

// Feeds arbitrary text to the SDK's parsers of the identity service's profile answer and the
// tracking-preference service's answer: each answers a json_error code and never crashes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "vantrel/core/json/JsonParser.h"
#include "vantrel/service/ServiceRequests.h"

namespace {

void CheckCode(const std::error_code& result) {
    if (&result.category() != &vantrel::jsonCategory() || result.value() < 0 || result.value() > 18) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    vantrel::service::tav::Profile profile;
    CheckCode(vantrel::JsonParser::parseStream(text, std::make_shared<vantrel::service::tav::ProfileParser>(&profile)));
    vantrel::service::vorn::TrackingFlag flag;
    CheckCode(vantrel::JsonParser::parseStream(text, std::make_shared<vantrel::service::vorn::TrackingFlagParser>(&flag)));
    flag.isOptOut();
    return 0;
}

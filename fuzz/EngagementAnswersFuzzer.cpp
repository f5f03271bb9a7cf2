// Feeds arbitrary text to the engagement readers: as a survey or onboarding service answer, and as
// a survey report from the page whose "data" member holds the answers. An answer that reads as JSON
// reaches the page as that value; any other gives the failure payload. Nothing throws.
#include <json/value.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/json/ReadJson.h"
#include "ui/ViewJson.h"
#include "ui/engagement/OnboardingCarouselManager.h"

using lumaris::platform::JsonLimits;
using lumaris::platform::ReadJson;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::string payload = OnboardingCarouselManager::SuccessPayload(text);
    JsonLimits wrapped;
    wrapped.maxDepth = JsonLimits::kDefaultMaxDepth + 1;
    Json::Value sent;
    if (payload.empty() || payload.back() != '\n' || !ReadJson(payload, sent, nullptr, wrapped) || !sent.isObject())
        std::abort();
    Json::Value answer;
    if (ReadJson(text, answer)) {
        if (sent["error"] != "false" || sent["data"] != answer) std::abort();
    } else if (payload != OnboardingCarouselManager::FailurePayload()) {
        std::abort();
    }

    Json::Value report;
    if (view_json::ParseObject(text, report)) {
        if (!report.isObject()) std::abort();
        const std::string answers = view_json::Text(report, "data");
        Json::Value parsed;
        std::string errors;
        if (!ReadJson(answers, parsed, &errors) && errors.empty()) std::abort();
        view_json::Text(report, "type");
        view_json::Text(report, "intentCategory");
    }
    return 0;
}

// Feeds arbitrary text to the feature-service reader. A self-update version, when one is chosen, is
// handed on exactly once with the id of a self-update feature; every listed log-collection code is
// recognised once the tool has a location.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/StringUtils.h"
#include "installer/services/FeaturesData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FeaturesData features;
    features.featureResponse.assign(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> sent;
    FeatureListInputs inputs;
    inputs.currentOSVersion = "12.6.1";
    inputs.sapCode = "KQWQ";
    inputs.sendSelfUpdateVersion = [&](const std::string& version) { sent.push_back(version); };
    if (!features.checkFeatureList(inputs)) {
        if (!sent.empty() || !features.selfUpdateVersion.empty()) std::abort();
        return 0;
    }
    if (features.selfUpdateVersion.empty()) {
        if (!sent.empty()) std::abort();
    } else if (sent != std::vector<std::string>{features.selfUpdateVersion} ||
               features.selfUpdateFeatureId.find("qwd.fw.update") == std::string::npos) {
        std::abort();
    }
    features.setLctLocation("https://cdn.example.test/lct.xml");
    std::vector<std::string> codes;
    OOBEUtils::Split(codes, features.lctErrorCodeList(), "|");
    for (const std::string& code : codes)
        if (!code.empty() && features.lctEnabled.load() && !features.isLctErrorCode(code)) std::abort();
    return 0;
}

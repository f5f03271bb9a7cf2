// Feeds arbitrary text to the products-service reader. Versions come newest first; the latest
// version is "0.0" or a usable listed version; a range that is reported is not empty.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/StringUtils.h"
#include "installer/services/ProductsData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ProductsData products;
    ProductsHostFacts facts;
    // Locale and architecture come from the input's length, so all of its bytes stay available as
    // response text: 9 bytes give "fr_FR" and 2, 10 bytes give "en_US" and 1.
    facts.locale = size % 2 ? "fr_FR" : "en_US";
    facts.architecture = size % 3 == 0 ? 2 : 1;
    facts.platformPriority = {"MACUNIVERSAL", "MACARM64", "OSX10-64", "OSX10", "OSX"};
    products.setHostFacts(facts);
    if (!products.loadProductsResponse(std::string(reinterpret_cast<const char*>(data), size))) {
        // After a refused response, hasProductVersions() must still return true and the latest
        // version must read "0.0".
        if (!products.hasProductVersions() || products.getLatestVersion() != "0.0") std::abort();
        return 0;
    }
    const std::vector<std::string> versions = products.getProductVersions();
    // Starting at 1 lets empty and one-entry lists pass; equal neighbours pass too, since only a
    // negative comparison aborts.
    for (size_t i = 1; i < versions.size(); ++i)
        if (OOBEUtils::CompareVersionStrings(versions[i - 1], versions[i]) < 0) std::abort();
    const std::string latest = products.getLatestVersion();
    if (latest != "0.0" &&
        (std::find(versions.begin(), versions.end(), latest) == versions.end() || !products.isVersionUsable(latest)))
        std::abort();
    for (const std::string& version : versions) {
        // Declared inside the loop so that one version's range cannot count towards the next one's
        // size check.
        std::vector<std::string> ranges;
        if (products.getOSRange(version, ranges) && (ranges.size() != 1 || ranges[0].empty())) std::abort();
        products.getCompatibilityCheckScript(version);
    }
    // These results are not checked; the calls only have to return without crashing.
    std::string bundle;
    products.getBundleId(bundle);
    products.isTranslationModeEnabled();
    products.getSystemRequirementURL();
    return 0;
}

// Feeds arbitrary text to the manifest reader. A manifest that reads gives an asset whose required
// values are there, and no asset URL left on plain HTTP to a built-in package host; a manifest that
// does not read leaves the error record at -3, not recoverable.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "download/pdm/Asset.h"
#include "download/pdm/Manifest.h"
#include "download/pdm/PackageHosts.h"
#include "foundation/StringUtils.h"

namespace pdm = orvex::PackageDownloadManager;

namespace {

// The host of an "http" URL, lower case; empty for any other URL.
std::string PlainHttpHost(const std::string& url) {
    const size_t sep = url.find("://");
    if (sep == std::string::npos || OOBEUtils::ToLower(url.substr(0, sep)) != "http") return {};
    std::string authority = url.substr(sep + 3, url.find_first_of("/?#", sep + 3) - (sep + 3));
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    return OOBEUtils::ToLower(authority.substr(0, authority.find(':')));
}

void Check(const std::string& text, const std::string& baseUrl) {
    pdm::AssetFactory factory;
    std::string version;
    std::unique_ptr<pdm::AssetBase> asset;
    pdm::PdmError error;
    const bool ok = pdm::ReadManifestText(text, baseUrl, factory, version, asset, error);
    if (error.code != pdm::PDM_ERROR_MANIFEST || error.recoverable) std::abort();
    if (!ok) return;
    if (!asset || asset->getSequenceNumber() == 0 || asset->getAssetSize() == 0) std::abort();
    if (!asset->hasValidationDataString() && asset->getValidationUrl().empty()) std::abort();
    const std::string host = PlainHttpHost(asset->getAssetPath());
    if (host == pdm::kProductionPackageHost || host == pdm::kStagePackageHost) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Check(text, "https://base.test/root/");
    Check(text, "http://pkgdl.orvex.com/root/");
    return 0;
}

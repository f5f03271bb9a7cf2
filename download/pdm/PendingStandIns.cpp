// Stand-ins until the document readers land; removed then.
#include "download/pdm/Asset.h"
#include "download/pdm/AssetSignature.h"
#include "download/pdm/Manifest.h"

namespace orvex::PackageDownloadManager {

// Both out-parameters, version and asset, stay as the caller passed them; the failure shows in the
// return value and in error, which becomes a non-recoverable -3 with an empty text.
bool ReadManifestText(const std::string&, const std::string&, AssetFactory&, std::string&,
                      std::unique_ptr<AssetBase>&, PdmError& error) {
    error = PdmError(-3, false, "");
    return false;
}
// Fails with the same record as the text variant, without opening the path.
bool ReadManifestFile(const std::string&, const std::string&, AssetFactory&, std::string&,
                      std::unique_ptr<AssetBase>&, PdmError& error) {
    error = PdmError(-3, false, "");
    return false;
}
// True for one combination alone: honourFlag set and checkSignature clear. A false honourFlag
// gives false whatever checkSignature says.
bool validateAssetSignature(const std::string&, bool honourFlag, bool checkSignature) {
    return honourFlag && !checkSignature;
}
bool ActionBase::initialize(const std::string&) {
    return false;
}
std::unique_ptr<ActionBase> ActionFactory::create(const std::string&) {
    return nullptr;
}
bool AssetBase::initialize(const std::string&) {
    return false;
}
void AssetBase::setLocations(const std::string& localPath, const std::string& operationLocation) {
    localPath_ = localPath;
    operationLocation_ = operationLocation;
}
// Neither out-parameter is written, so callers keep the values they passed in.
int32_t AssetBase::executeActions(uint32_t&, int64_t&) {
    return 0;
}
std::unique_ptr<AssetBase> AssetFactory::create(const std::string&, const std::string&) {
    return nullptr;
}

}  // namespace orvex::PackageDownloadManager

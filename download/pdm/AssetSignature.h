#pragma once
// The signer check of a downloaded file.
#include <string>

namespace orvex::PackageDownloadManager {

bool validateAssetSignature(const std::string& assetLocalPath, bool honourFlag, bool checkSignature);

}  // namespace orvex::PackageDownloadManager

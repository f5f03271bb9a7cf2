#include "download/pdm/AssetSignature.h"

#include <sys/stat.h>

#include "download/pdm/PdmLog.h"
#include "foundation/CryptUtils.h"

namespace orvex::PackageDownloadManager {

bool validateAssetSignature(const std::string& assetLocalPath, bool honourFlag, bool checkSignature,
                            const std::string& signatureOf) {
    if (honourFlag && !checkSignature) return true;
    // The file is opened where nobody else can change it, checked, and must still be the same file.
    CryptUtils::CheckedCode checked(assetLocalPath, signatureOf);
    switch (checked.result()) {
        case CryptUtils::CheckedCode::kVerified:
            return true;
        case CryptUtils::CheckedCode::kNoSignerChain:
            return false;
        case CryptUtils::CheckedCode::kNotMaker:
            PDM_ERROR("validateAssetSignature",
                      "OKM Helper: Process certificate didnt match to Orvex certificate!");
            return false;
        case CryptUtils::CheckedCode::kNotProtected:
            // Nothing at the path has no signer, like an unsigned file.
            if (struct stat st{}; ::lstat(assetLocalPath.c_str(), &st) != 0) return false;
            PDM_ERROR("validateAssetSignature",
                      "The asset %s is not in a location that only the installer can change: %s",
                      assetLocalPath.c_str(), checked.why().c_str());
            return false;
        case CryptUtils::CheckedCode::kChanged:
            PDM_ERROR("validateAssetSignature", "The asset is refused: %s", checked.why().c_str());
            return false;
    }
    return false;
}

}  // namespace orvex::PackageDownloadManager

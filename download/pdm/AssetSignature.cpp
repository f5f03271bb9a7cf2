#include "download/pdm/AssetSignature.h"

#include <sys/stat.h>

#include <cerrno>

#include "download/pdm/PdmLog.h"
#include "foundation/CryptUtils.h"
#include "platform/homefiles/HeldFolder.h"

namespace orvex::PackageDownloadManager {
namespace {

using lumaris::platform::homefiles::HeldFolder;

// Whether anything (a link too, not followed) is at path, looked at in its folder reached by the walk;
// a folder the walk refuses (others may change it) may hold anything.
bool EntryAt(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const HeldFolder held = HeldFolder::Open(folder, HeldFolder::Options{});
    if (!held.ok()) return errno == EPERM;
    struct stat st {};
    return held.Stat(slash == std::string::npos ? path : path.substr(slash + 1), st);
}

}  // namespace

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
            if (!EntryAt(assetLocalPath)) return false;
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

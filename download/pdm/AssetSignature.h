#pragma once
// The signer check of a downloaded file.
#include <string>

namespace orvex::PackageDownloadManager {

// With honourFlag set and checkSignature clear: true, and the file is not examined. Otherwise
// true only when the file at assetLocalPath is in a location that only root or the installer's own
// user can change (the file and every folder above it), its signature verifies against the trust
// store with the pinned maker's anchor, its signer is the maker, and the path still names the very
// file that was checked afterwards. Refusals are logged at Error (function "validateAssetSignature"),
// except a file without a trusted signature. signatureOf, when not empty, is the name the file will
// have: the file is checked under its temporary name with the signature that lies beside that name.
bool validateAssetSignature(const std::string& assetLocalPath, bool honourFlag, bool checkSignature,
                            const std::string& signatureOf = "");

}  // namespace orvex::PackageDownloadManager

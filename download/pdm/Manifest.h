#pragma once
// Reading a package manifest: its version and its asset.
#include <memory>
#include <string>

#include "download/pdm/Asset.h"
#include "download/pdm/PackageDownloadManager.h"

namespace orvex::PackageDownloadManager {

bool ReadManifestText(const std::string& text, const std::string& baseUrl, AssetFactory& factory,
                      std::string& version, std::unique_ptr<AssetBase>& asset, PdmError& error);
bool ReadManifestFile(const std::string& path, const std::string& baseUrl, AssetFactory& factory,
                      std::string& version, std::unique_ptr<AssetBase>& asset, PdmError& error);

}  // namespace orvex::PackageDownloadManager

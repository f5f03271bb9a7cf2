#pragma once
// The manifest reader: a manifest holds a version and a list of asset documents, each turned into an
// asset by the asset factory. Failures are logged at Error (function "PackageDownloadManager").
#include <memory>
#include <string>

#include "download/pdm/Asset.h"
#include "download/pdm/PackageDownloadManager.h"

namespace orvex::PackageDownloadManager {

// Reads the manifest text (or the file at path). error is first set to code -3, not recoverable,
// and every failure returns false with it. version is set when the manifest names one; every asset
// created replaces asset (a later asset element replaces an earlier one), so the caller takes the
// asset size from asset. False when the document cannot be parsed, has no version or no asset
// element, or an asset element gives no asset (reading stops there); error.reason then says why in
// one line (for text that is no document, where parsing stopped: never the text itself). file: the
// path the text was read from, named in the log.
bool ReadManifestText(const std::string& text, const std::string& baseUrl, AssetFactory& factory,
                      std::string& version, std::unique_ptr<AssetBase>& asset, PdmError& error,
                      const std::string* file = nullptr);
bool ReadManifestFile(const std::string& path, const std::string& baseUrl, AssetFactory& factory,
                      std::string& version, std::unique_ptr<AssetBase>& asset, PdmError& error);

}  // namespace orvex::PackageDownloadManager

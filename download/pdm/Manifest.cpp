#include "download/pdm/Manifest.h"

#include "download/pdm/PdmLog.h"
#include "foundation/XmlDocument.h"

namespace orvex::PackageDownloadManager {
namespace {

constexpr const char* kFunction = "PackageDownloadManager";

bool ReadAssets(const XmlDocument& manifest, const std::string& baseUrl, AssetFactory& factory,
                std::string& version, std::unique_ptr<AssetBase>& asset) {
    if (!manifest.SelectValue("//manifest/version", version)) {
        PDM_ERROR(kFunction, "Could not find manifest version");
        return false;
    }
    uint32_t count = 0;
    const XmlDocument::NodeVector nodes = manifest.SelectNodeList("//manifest/asset_list/asset", &count);
    if (count == 0) {
        PDM_ERROR(kFunction, "Could not find the asset info in manifest file");
        return false;
    }
    for (const auto& node : nodes) {
        std::string document;
        std::unique_ptr<AssetBase> created;
        if (manifest.NodeToString(node, document)) created = factory.create(document, baseUrl);
        if (!created) {
            PDM_ERROR(kFunction, "This asset type is not supported");
            return false;
        }
        asset = std::move(created);
    }
    return true;
}

}  // namespace

bool ReadManifestText(const std::string& text, const std::string& baseUrl, AssetFactory& factory,
                      std::string& version, std::unique_ptr<AssetBase>& asset, PdmError& error,
                      const std::string* file) {
    error = PdmError(PDM_ERROR_MANIFEST, false, "");
    XmlDocument manifest;
    manifest.Create();
    if (text.empty() || !manifest.LoadString(text)) {
        if (file != nullptr)
            PDM_ERROR(kFunction, "Could not init xml parser with download manifest file at %s", file->c_str());
        else
            PDM_ERROR(kFunction, "Could not init xml parser with download manifest XML at %s", text.c_str());
        return false;
    }
    return ReadAssets(manifest, baseUrl, factory, version, asset);
}

bool ReadManifestFile(const std::string& path, const std::string& baseUrl, AssetFactory& factory,
                      std::string& version, std::unique_ptr<AssetBase>& asset, PdmError& error) {
    error = PdmError(PDM_ERROR_MANIFEST, false, "");
    XmlDocument manifest;
    manifest.Create();
    if (path.empty() || !manifest.LoadFile(path)) {
        PDM_ERROR(kFunction, "Could not init xml parser with download manifest file at %s", path.c_str());
        return false;
    }
    return ReadAssets(manifest, baseUrl, factory, version, asset);
}

}  // namespace orvex::PackageDownloadManager

/*
 * Turns a manifest, given as text or as a file path, into a version string and an asset built by
 * the caller's factory. Both entry points reset the error, load the XML and hand the document to
 * one shared reader, which takes the version first and then the asset elements in turn. Failures
 * go through one helper that logs the reason and stores it in the error. Text that does not load
 * is parsed a second time, just to find where parsing stopped.
 */
#include "download/pdm/Manifest.h"

#include <algorithm>
#include <cstddef>

#include "download/pdm/PdmLog.h"
#include "foundation/XmlDocument.h"

namespace orvex::PackageDownloadManager {
namespace {

constexpr const char* kFunction = "PackageDownloadManager";

// Why and where the text is no XML document ("<why> at line <l>, column <c>"), never quoting it.
std::string ParseFailure(const std::string& text) {
    if (text.empty()) return "the text is empty";
    pugi::xml_document document;
    const pugi::xml_parse_result result =
        document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    // The forced UTF-8 encoding keeps this offset in bytes of text; clamping it to 0..size keeps
    // the loop below in bounds.
    const size_t offset = std::min(text.size(), static_cast<size_t>(std::max<ptrdiff_t>(result.offset, 0)));
    size_t line = 1;
    size_t lineStart = 0;
    for (size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    }
    return std::string(result ? "it holds no manifest" : result.description()) + " at line " +
           std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1);
}

// Logs why the manifest cannot be used and keeps it as the error's reason.
bool Refuse(PdmError& error, const std::string& why) {
    // Passed as an argument, not as the format, since why can contain a path with percent signs.
    PDM_ERROR(kFunction, "%s", why.c_str());
    error.reason = why;
    return false;
}

bool ReadAssets(const XmlDocument& manifest, const std::string& baseUrl, AssetFactory& factory,
                std::string& version, std::unique_ptr<AssetBase>& asset, PdmError& error) {
    if (!manifest.SelectValue("//manifest/version", version))
        return Refuse(error, "Could not find manifest version");
    uint32_t count = 0;
    const XmlDocument::NodeVector nodes = manifest.SelectNodeList("//manifest/asset_list/asset", &count);
    if (count == 0) return Refuse(error, "Could not find the asset info in manifest file");
    for (const auto& node : nodes) {
        std::string document;
        std::unique_ptr<AssetBase> created;
        // A node that cannot be turned into text leaves created null, so it is refused like an
        // unsupported type. An asset from an earlier element then stays in asset despite the false
        // result.
        if (manifest.NodeToString(node, document)) created = factory.create(document, baseUrl);
        if (!created) return Refuse(error, "This asset type is not supported");
        asset = std::move(created);
    }
    return true;
}

}  // namespace

bool ReadManifestText(const std::string& text, const std::string& baseUrl, AssetFactory& factory,
                      std::string& version, std::unique_ptr<AssetBase>& asset, PdmError& error,
                      const std::string* file) {
    // Refuse fills in only the reason, so the code must be set before anything can fail.
    error = PdmError(PDM_ERROR_MANIFEST, false, "");
    XmlDocument manifest;
    manifest.Create();
    if (text.empty() || !manifest.LoadString(text)) {
        const std::string where = ParseFailure(text);
        // Where parsing stopped, never the text: a manifest may be read from a file of another's.
        return Refuse(error,
                      file != nullptr
                          ? "Could not init xml parser with download manifest file at " + *file + ": " + where
                          : "Could not init xml parser with download manifest XML: " + where);
    }
    return ReadAssets(manifest, baseUrl, factory, version, asset, error);
}

bool ReadManifestFile(const std::string& path, const std::string& baseUrl, AssetFactory& factory,
                      std::string& version, std::unique_ptr<AssetBase>& asset, PdmError& error) {
    error = PdmError(PDM_ERROR_MANIFEST, false, "");
    XmlDocument manifest;
    manifest.Create();
    if (path.empty() || !manifest.LoadFile(path))
        return Refuse(error, "Could not init xml parser with download manifest file at " + path);
    return ReadAssets(manifest, baseUrl, factory, version, asset, error);
}

}  // namespace orvex::PackageDownloadManager

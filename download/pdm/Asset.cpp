/*
 * Turns the XML text of an asset into an object that knows its download URL, validation source,
 * size and post-download actions. AssetFactory::create picks the class from asset_type, sets the
 * base URL and only then calls initialize, because relative URLs are joined to that base while
 * parsing. initialize cuts out each action element as XML text and hands it to
 * ActionFactory::create, which parses it as a document of its own. Both factories return null
 * rather than a half-read object. executeActions later walks the actions and keeps its place in
 * the asset between calls.
 */
#include "download/pdm/Asset.h"

#include <unistd.h>

#include <cctype>
#include <limits>

#include "download/pdm/Assets.h"
#include "download/pdm/PackageHosts.h"
#include "download/pdm/PdmLog.h"
#include "foundation/XmlDocument.h"

namespace orvex::PackageDownloadManager {
namespace {

// The decimal number of the leading digits (after white space); 0 when there are none. Values
// beyond the type saturate.
template <typename T>
T ReadDecimal(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    T value = 0;
    // A sign is not a digit, so "-5" reads as 0, which the callers below refuse; "12abc" reads as
    // 12.
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const T digit = static_cast<T>(text[i] - '0');
        // Tested before multiplying, so that the arithmetic cannot wrap. For uint32_t at
        // 429496729, a next digit 5 gives the limit 429496729 and passes, making 4294967295; a
        // digit 6 gives the limit 429496728 and saturates.
        if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::numeric_limits<T>::max();
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

bool LoadDocument(XmlDocument& document, const std::string& text) {
    document.Create();
    return !text.empty() && document.LoadString(text);
}

// The XML text of every node the query selects, in document order.
std::vector<std::string> NodeTexts(const XmlDocument& document, const std::string& query) {
    uint32_t count = 0;
    std::vector<std::string> texts;
    for (const auto& node : document.SelectNodeList(query, &count)) {
        std::string text;
        if (document.NodeToString(node, text)) texts.push_back(text);
    }
    return texts;
}

}  // namespace

bool ActionBase::initialize(const std::string& document) {
    XmlDocument xml;
    if (!LoadDocument(xml, document)) {
        PDM_WARN("Action", "Could not initialize the action xml");
        return false;
    }
    std::string text;
    if (!xml.SelectValue("//action/sequence_no", text)) {
        PDM_WARN("Action", "Sequence number could not be determined for action");
        return false;
    }
    sequenceNumber_ = ReadDecimal<uint32_t>(text);
    // Zero means either a written 0 or text without leading digits, so usable sequence numbers
    // start at 1.
    if (sequenceNumber_ == 0) {
        PDM_WARN("Action", "Invalid sequence number specified for action");
        return false;
    }
    uint32_t count = 0;
    for (const auto& node : xml.SelectNodeList("//action/action_data/data", &count)) {
        const XmlDocument::TextMap items = XmlDocument::GetChildTextMap(node);
        auto key = items.find("key");
        if (key == items.end()) continue;
        auto value = items.find("value");
        // Being a multimap, data_ keeps every value of a repeated key; a key without a value is
        // stored with an empty string.
        data_.emplace(key->second, value == items.end() ? std::string() : value->second);
    }
    return true;
}

std::unique_ptr<ActionBase> ActionFactory::create(const std::string& document) {
    XmlDocument xml;
    std::string name;
    if (!LoadDocument(xml, document) || !xml.SelectValue("//action/name", name)) return nullptr;
    std::string type;
    xml.SelectValue("//action/type", type);  // read, with no effect
    if (name != "extract") {
        PDM_ERROR("", "The action name %s does not correspond to any action type", name.c_str());
        return nullptr;
    }
    std::unique_ptr<ActionBase> action = std::make_unique<ExtractAction>();
    if (!action->initialize(document)) {
        PDM_WARN("", "The action initialization failed");
        return nullptr;
    }
    return action;
}

// Fields are filled as they are read, so after false the object may be partly set and has to be
// discarded, as AssetFactory::create does.
bool AssetBase::initialize(const std::string& document) {
    XmlDocument xml;
    if (!LoadDocument(xml, document)) {
        PDM_WARN("Asset", "Could not initialize the asset xml.");
        return false;
    }

    std::string text;
    // An inline string does not end the search for a URL: an asset may carry both, and the flag
    // only makes the URL optional.
    if (xml.SelectValue("//asset/validation_data_string", text)) {
        validationText_ = text;
        hasValidationText_ = true;
    }

    // The first match wins: relative URL, type2, type1, then validation_data. The type2 and type1
    // queries start at the document root, so they match only when asset is the root element.
    if (xml.SelectValue("//asset/validation_data_rel_url", text)) {
        validationUrl_ = baseUrl_ + text;
    } else if (xml.SelectValue("/asset/validation_urls/type2", text)) {
        validationUrl_ = text;
        PDM_INFO("Using Type2 validation URL");
    } else if (xml.SelectValue("/asset/validation_urls/type1", text)) {
        validationUrl_ = text;
        PDM_INFO("Using Type1 validation URL");
    } else if (xml.SelectValue("//asset/validation_data", text)) {
        validationUrl_ = text;
    } else if (!hasValidationText_) {
        PDM_WARN("Asset",
                 "Neither relative, absolute Validation data url nor validation String not found for asset.");
        return false;
    }

    if (xml.SelectValue("//asset/asset_rel_path", text)) {
        // Joined as plain text with no slash added, so the base and the relative path must supply
        // the separator between them.
        assetUrl_ = baseUrl_ + text;
    } else if (xml.SelectValue("//asset/asset_path", text)) {
        assetUrl_ = text;
    } else {
        PDM_WARN("Asset", "Neither relative nor absolute Asset path not found for asset.");
        return false;
    }
    assetUrl_ = SecurePackageUrl(assetUrl_);

    if (!xml.SelectValue("//asset/sequence_no", text)) {
        PDM_WARN("Asset", "Sequence number is not found or is invalid");
        return false;
    }
    sequenceNumber_ = ReadDecimal<uint32_t>(text);
    if (sequenceNumber_ == 0) {
        PDM_WARN("Asset", "Sequence number (%s) is invalid", text.c_str());
        return false;
    }

    if (!xml.SelectValue("//asset/asset_size", text)) {
        PDM_WARN("Asset", "Asset size not specified for asset");
        return false;
    }
    assetSize_ = ReadDecimal<uint64_t>(text);
    if (assetSize_ == 0) {
        PDM_WARN("Asset", "Specified asset size (%s) is invalid", text.c_str());
        return false;
    }

    for (const std::string& actionDocument : NodeTexts(xml, "//asset/actions/action")) {
        std::unique_ptr<ActionBase> action = actionFactory_.create(actionDocument);
        if (!action) {
            PDM_WARN("Asset", "Actions specified for asset are invalid");
            actions_.clear();
            return false;
        }
        // The map orders by number, not by place in the document: actions listed as 10, 2 run as
        // 2, 10. Of two actions with the same number, the later one in the document replaces the
        // earlier.
        const uint32_t sequence = action->getSequenceNumber();
        actions_[sequence] = std::move(action);
    }
    return true;
}

AssetBase::~AssetBase() {
    setLocalFile(-1, std::nullopt);
}

void AssetBase::setLocalFile(int fd, const std::optional<lumaris::platform::homefiles::Owner>& sourcePerson) {
    // Handing in the descriptor already held must not close it, or the asset would keep a dead
    // number; any other value, -1 included, closes the old one.
    if (localFile_ >= 0 && localFile_ != fd) ::close(localFile_);
    localFile_ = fd;
    localFilePerson_ = sourcePerson;
}

void AssetBase::setLocations(const std::string& localPath, const std::string& operationLocation) {
    localPath_ = localPath;
    operationLocation_ = operationLocation;
}

// With actions 1, 2 and 3, a failure of 2 makes the next call begin again at 1. Once all are done
// next_ stays at the end, so further calls return done without running anything. When no action
// runs, neither output is written.
int32_t AssetBase::executeActions(uint32_t& actionType, int64_t& resultValue) {
    if (!executionStarted_) {
        // Set here and not at construction, because initialize fills actions_ only later.
        next_ = actions_.begin();
        executionStarted_ = true;
    }
    while (next_ != actions_.end()) {
        ActionBase& action = *next_->second;
        const int32_t result = action.execute(this);
        actionType = action.getType();
        // next_ is not advanced, so the next call resumes with this same action; resultValue keeps
        // what it held before.
        if (result == kActionPending) return kActionPending;
        resultValue = action.getResultValue();
        if (result != kActionDone) {
            // Anything but done or pending is a failure; the next call starts over.
            executionStarted_ = false;
            return kActionFailed;
        }
        ++next_;
    }
    return kActionDone;
}

std::unique_ptr<AssetBase> AssetFactory::create(const std::string& document, const std::string& baseUrl) {
    XmlDocument xml;
    std::string type;
    if (!LoadDocument(xml, document) || !xml.SelectValue("//asset/asset_type", type)) return nullptr;
    std::unique_ptr<AssetBase> asset;
    // The comparison is exact and case-sensitive: "zip" is refused as an unknown type.
    if (type == "BINARY") {
        asset = std::make_unique<BinaryAsset>();
    } else if (type == "ZIP") {
        asset = std::make_unique<ZIPAsset>();
    } else if (type == "DMG") {
        asset = std::make_unique<DMGAsset>();
    } else {
        PDM_WARN("AssetFactory", "The type %s does not correspond to any asset type", type.c_str());
        return nullptr;
    }
    asset->setBaseUrl(baseUrl);
    if (!asset->initialize(document)) {
        PDM_WARN("AssetFactory", "The asset initialization failed");
        return nullptr;
    }
    return asset;
}

}  // namespace orvex::PackageDownloadManager

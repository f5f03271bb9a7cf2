/*
 * Fetches the feature service's XML answer, walks its entries and hands each known id to a handler
 * or a switch. fetchFeatures stores the body in featureResponse and checkFeatureList parses it
 * from there, with facts about the machine and product taken from the application context or
 * passed by the caller. Handlers reach those facts through inputs_, which is set only while the
 * entries are walked. Self-update entries compete for one version, which is sent after the walk.
 * The two log-collector strings are reached through accessors that take mutex_.
 */
#include "installer/services/FeaturesData.h"

#include <json/value.h>

#include "foundation/StringUtils.h"
#include "foundation/SystemInfo.h"
#include "installer/app/ApplicationContext.h"
#include "installer/config/JsonCi.h"
#include "installer/instances/MessageGateway.h"
#include "installer/config/ModuleLog.h"
#include "installer/services/ServiceRequest.h"
#include "installer/services/VersionRange.h"
#include "installer/signin/UserProfile.h"

namespace {

constexpr const char* kTag = "FeaturesData";
constexpr const char* kActionListsFeature = "com.orvex.oobe.oqw.v1.appsActions";
constexpr const char* kSelfUpdateFeature = "qwd.fw.update";
constexpr const char* kReferenceProductsFeature = "com.orvex.qwi.additional.reference.products";
constexpr const char* kLctFeature = "com.orvex.qwi.fg.feature.enableLct";
constexpr const char* kLctPrecheckFeature = "com.orvex.qwi.fg.feature.lctPrecheckDisable";
constexpr const char* kVcRedistFeature = "com.orvex.qwi.fg.feature.vcRedistHandlingDisable";

// A missing key reads as empty text, so the handlers treat an absent attribute or child like an
// empty one.
std::string Value(const XmlDocument::TextMap& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

FeatureListInputs ContextInputs() {
    ApplicationContext* ctx = ApplicationContext::getInstance();
    FeatureListInputs inputs;
    // This word is also the key under which a self-update entry's rules are looked up, so it must
    // match the service's spelling exactly.
    inputs.platformWord = ctx->isTranslatedProcess() ? "macarm64" : "osx10";
    OOBEUtils::OSVersion version;
    if (OOBEUtils::GetCurrentOSVersion(version))
        OOBEUtils::GetOSVersionStringFromOSVersion(version, inputs.currentOSVersion);
    inputs.sapCode = ctx->config.getSapCode();
    inputs.secondarySapCode = ctx->config.getSecondarySapCode();
    // The gateway is looked up when the version is sent, not when the inputs are built. Without
    // one, the version is stored in the context instead.
    inputs.sendSelfUpdateVersion = [ctx](const std::string& version) {
        if (ctx->messageGateway) {
            ctx->messageGateway->sendOqwVersion(version);
        } else {
            ctx->setTargetAppVersion(version);
        }
    };
    return inputs;
}

}  // namespace

bool FeaturesData::fetchFeatures() {
    ApplicationContext* ctx = ApplicationContext::getInstance();
    HTTPRequestInfo request = ServiceGetRequest(ctx->config.getFeatureServiceUrl());
    request.headers["x-orvex-app-version"] = ApplicationContext::kInstallerVersion;
    const std::string bearer = ctx->userProfile ? ctx->userProfile->getBearerAuthHeader() : std::string();
    // Without a signed-in user the request still goes out, just without an Authorization header.
    if (!bearer.empty()) request.headers["Authorization"] = bearer;
    const std::string body = FetchServiceBody(request);
    if (body.empty()) {
        YVM_LOG(40, kTag, "Could not get FeaturesData data since it is empty");
        return false;
    }
    // Stored before parsing because checkFeatureList reads this field. A body that is not XML
    // therefore stays here although the method returns false; an empty body leaves the earlier
    // response in place.
    featureResponse = body;
    return checkFeatureList();
}

bool FeaturesData::checkFeatureList() {
    const FeatureListInputs inputs = ContextInputs();
    return checkFeatureList(inputs);
}

// The result tells only whether the response was well-formed. An entry that its handler rejects is
// dropped without changing it.
bool FeaturesData::checkFeatureList(const FeatureListInputs& inputs) {
    XmlDocument document;
    document.Create();
    if (!document.LoadString(featureResponse)) return false;
    uint32_t count = 0;
    const XmlDocument::NodeVector entries = document.SelectNodeList("//feature-response/feature-entry", &count);
    if (count == 0) return true;
    // The handlers have no parameter for the inputs, so they find them through this pointer. It
    // refers to the caller's object and is cleared after the loop so that it does not outlive it.
    inputs_ = &inputs;
    for (const XmlDocument::Node& entry : entries) {
        const XmlDocument::TextMap attributes = XmlDocument::GetAttributes(entry);
        const XmlDocument::TextMap children = XmlDocument::GetChildTextMap(entry);
        const std::string id = Value(attributes, "id");
        // Only some features depend on this: action lists and reference products are taken
        // whatever their state, and checkSelfUpdateFeature tests the state itself.
        const bool enabled = Value(attributes, "state") == "ENABLED";
        const std::string data = Value(children, "data");
        if (id.empty()) continue;
        if (id == kActionListsFeature) {
            parseActionLists(document, entry);
        } else if (id.find(kSelfUpdateFeature) != std::string::npos) {
            // The id only has to contain the marker, so several entries can each offer a version;
            // the handler keeps the highest.
            checkSelfUpdateFeature(document, entry, attributes);
        } else if (id == kReferenceProductsFeature) {
            parseReferenceProductList(data);
        } else if (id == kLctFeature) {
            if (enabled) {
                lctEnabled = true;
                // The return value is not needed: without a code list the feature stays on, but
                // isLctErrorCode matches nothing.
                parseLctErrorCodeList(data);
            }
        } else if (id == kLctPrecheckFeature) {
            // The feature is a switch for turning off, so enabling it clears the flag; a disabled
            // or absent entry leaves the pre-check on.
            if (enabled) lctPrecheckEnabled = false;
        } else if (id == kVcRedistFeature) {
            if (enabled) vcRedistHandlingDisabled = true;
        }
    }
    inputs_ = nullptr;
    // Sending waits until the loop has ended, so the receiver gets the highest version once and
    // not each intermediate choice.
    if (!selfUpdateVersion.empty()) {
        YVM_LOG(30, kTag, "Inside checkFeatureList | SelfUpdateVersion found for user: %s for feature:%s",
                selfUpdateVersion.c_str(), selfUpdateFeatureId.c_str());
        // A caller may leave the function unset, and calling an empty std::function throws.
        if (inputs.sendSelfUpdateVersion) inputs.sendSelfUpdateVersion(selfUpdateVersion);
    }
    return true;
}

// The entry's "data" child holds XML as text, which is parsed as a document of its own. A list
// that cannot be copied out is skipped and the others are still read.
void FeaturesData::parseActionLists(const XmlDocument& /*document*/, XmlDocument::Node entry) {
    XmlDocument data;
    data.Create();
    if (!data.LoadString(Value(XmlDocument::GetChildTextMap(entry), "data"))) return;
    uint32_t count = 0;
    for (const XmlDocument::Node& list : data.SelectNodeList("//actionLists/actionList", &count)) {
        const std::string id = Value(XmlDocument::GetAttributes(list), "id");
        std::string text;
        XmlDocument own;
        own.Create();
        // Each list is parsed again as a separate document because "//actions" searches from the
        // root: run on data, it would return the actions of all lists.
        if (!data.NodeToString(list, text) || !own.LoadString(text)) continue;
        std::map<std::string, std::string> phases;
        uint32_t actions = 0;
        for (const XmlDocument::Node& element : own.SelectNodeList("//actions", &actions)) {
            std::string xml;
            if (!own.NodeToString(element, xml)) continue;
            // emplace keeps the first element when a phase occurs twice; the same holds for list
            // ids below.
            phases.emplace(Value(XmlDocument::GetAttributes(element), "phase"), xml);
        }
        actionLists.emplace(id, phases);
    }
}

// Accepts the entry's version when the running system lies in the interval given for this
// platform. With the rule "[10.15-12)", 11.5.0 is accepted, while 12.0.0 equals the exclusive
// upper bound and is rejected. Each missing or unusable part ends the method without touching the
// version chosen so far.
void FeaturesData::checkSelfUpdateFeature(const XmlDocument& /*document*/, XmlDocument::Node entry,
                                          const XmlDocument::TextMap& attributes) {
    // Outside checkFeatureList the defaults apply: platform word "osx10" and an empty system
    // version.
    const FeatureListInputs fallback;
    const FeatureListInputs& inputs = inputs_ ? *inputs_ : fallback;
    const std::string& platform = inputs.platformWord;
    const std::string& current = inputs.currentOSVersion;
    YVM_LOG(30, kTag, "Platform:%s CurrentOSVersion: %s", platform.c_str(), current.c_str());
    const std::string id = Value(attributes, "id");
    if (Value(attributes, "state") != "ENABLED") {
        YVM_LOG(30, kTag, "Update feature flag is disabled: %s", id.c_str());
        return;
    }
    Json::Value value;
    if (!JsonCi::Parse(Value(XmlDocument::GetChildTextMap(entry), "data"), value)) {
        YVM_LOG(40, kTag, "Inside checkFeatureList | Unable to parse featureJsonStr");
        return;
    }
    const std::string version = JsonCi::AsText(JsonCi::Get(value, "version"));
    if (version.empty()) {
        YVM_LOG(40, kTag, "Inside checkFeatureList | version is missing from featureValue");
        return;
    }
    const Json::Value& rules = JsonCi::Get(value, "rules");
    if (rules.isNull()) {
        YVM_LOG(40, kTag, "Inside checkFeatureList | RulesNode is missing from featureValue");
        return;
    }
    const std::string rule = JsonCi::AsText(JsonCi::Get(rules, platform));
    if (rule.empty()) {
        YVM_LOG(10, kTag, "Inside checkFeatureList | No rule is defined for current platform:(%s)", platform.c_str());
        return;
    }
    // The first character is the lower bracket; a rule without "-" after it names no interval.
    const size_t dash = rule.size() < 2 ? std::string::npos : rule.find('-', 1);
    if (dash == std::string::npos) return;
    // For "[10.15-12)" the dash is at index 6 of 10 characters: the lower bound is the 5
    // characters from index 1, "10.15", and the upper bound the 10 - 6 - 2 = 2 characters from
    // index 7, "12".
    const std::string lower = rule.substr(1, dash - 1);
    const std::string upper = rule.substr(dash + 1, rule.size() - dash - 2);
    // Only a square bracket includes the bound; with another character the bound itself is
    // excluded.
    const bool lowerInclusive = rule.front() == '[';
    const bool upperInclusive = rule.back() == ']';
    YVM_LOG(10, kTag,
            "Inside checkFeatureList | LowerBound:(%s) UpperBound:(%s) lowerBoundInclusive:(%d) "
            "upperBoundInclusive:(%d)",
            lower.c_str(), upper.c_str(), lowerInclusive ? 1 : 0, upperInclusive ? 1 : 0);
    // Bounds and the three-part system version compare with missing parts as 0.
    const int lowerResult = lower.empty() ? -1 : VersionRange::Compare(lower, current);
    // The operands are swapped against the lower comparison, so 1 means outside the interval on
    // both sides. An empty bound gives -1, which leaves that side open.
    const int upperResult = upper.empty() ? -1 : VersionRange::Compare(current, upper);
    YVM_LOG(10, kTag, "Inside checkFeatureList | LowerBoundResult:(%d) UpperBoundResult:(%d)", lowerResult,
            upperResult);
    const bool lowerRejects = lowerResult == 1 || (lowerResult == 0 && !lowerInclusive);
    const bool upperRejects = upperResult == 1 || (upperResult == 0 && !upperInclusive);
    if (lowerRejects || upperRejects) return;
    YVM_LOG(10, kTag, "Inside checkFeatureList | Feature compatible with SUVersion:(%s)", version.c_str());
    // On equal versions the earlier entry stays. A version kept from a previous parse also takes
    // part, and the feature id changes together with the version.
    if (selfUpdateVersion.empty() || OOBEUtils::CompareVersionStrings(version, selfUpdateVersion) == 1) {
        YVM_LOG(10, kTag, "Inside checkFeatureList | Updating highestCompatibleSelfUpdateVersion with:(%s)",
                version.c_str());
        selfUpdateVersion = version;
        selfUpdateFeatureId = id;
    }
}

// True means that the data was parsed, even if no product was added. For a requested code "AB", a
// product with the parents "CD{|}AB" is added through its second entry.
bool FeaturesData::parseReferenceProductList(const std::string& data) {
    YVM_LOG(30, kTag, "Inside parseReferenceProductList. FeatureData: %s", data.c_str());
    if (data.empty()) {
        YVM_LOG(40, kTag, "Inside parseReferenceProductList. Ignoring parsing due to empty feature data");
        return false;
    }
    XmlDocument document;
    document.Create();
    if (!document.LoadString(data)) {
        YVM_LOG(40, kTag, "Inside parseReferenceProductList. Ignoring parsing due to invalid feature data");
        return false;
    }
    const FeatureListInputs fallback;
    const FeatureListInputs& inputs = inputs_ ? *inputs_ : fallback;
    uint32_t count = 0;
    for (const XmlDocument::Node& product : document.SelectNodeList("//refProductList/refProduct", &count)) {
        const XmlDocument::TextMap children = XmlDocument::GetChildTextMap(product);
        const std::string name = Value(children, "name");
        const std::string parents = Value(children, "parentProductList");
        // One incomplete product is skipped without giving up the rest of the list.
        if (name.empty() || parents.empty()) {
            YVM_LOG(40, kTag, "Inside parseReferenceProductList. Invalid reference product");
            continue;
        }
        std::vector<std::string> codes;
        if (OOBEUtils::Split(codes, parents, "{|}") == 0) {
            YVM_LOG(40, kTag,
                    "Inside parseReferenceProductList. Ignoring %s reference product as parentProductList data is "
                    "missing",
                    name.c_str());
            continue;
        }
        for (const std::string& code : codes) {
            // "*" applies to every requested product. The emptiness tests keep an unset code from
            // matching an empty piece of the list.
            if (code == "*" || (!inputs.sapCode.empty() && code == inputs.sapCode) ||
                (!inputs.secondarySapCode.empty() && code == inputs.secondarySapCode)) {
                YVM_LOG(30, kTag, "Inside parseReferenceProductList. Adding %s to the refProductList", name.c_str());
                refProductList.push_back(name);
                // One match is enough; going on could add the name again when both codes are
                // listed.
                break;
            }
        }
    }
    YVM_LOG(30, kTag, "Inside parseReferenceProductList. %d reference product(s) added for %s",
            static_cast<int>(refProductList.size()), inputs.sapCode.c_str());
    return true;
}

bool FeaturesData::parseLctErrorCodeList(const std::string& data) {
    YVM_LOG(30, kTag, "Inside parseLctErrorCodeList. FeatureData: %s", data.c_str());
    if (data.empty()) {
        YVM_LOG(40, kTag, "Inside parseLctErrorCodeList. Ignoring parsing due to empty feature data");
        return false;
    }
    Json::Value value;
    if (!JsonCi::Parse(data, value)) {
        YVM_LOG(40, kTag, "Inside parseLctErrorCodeList. Parsing failed");
        return false;
    }
    const std::string list = JsonCi::AsText(JsonCi::Get(value, "errorCodeList"));
    // Stored before the emptiness test, so valid JSON without a list clears the earlier codes,
    // while empty or unparsable data leaves them alone.
    setLctErrorCodeList(list);
    if (list.empty()) {
        YVM_LOG(40, kTag, "Inside parseLctErrorCodeList. errorCodeList not found");
        return false;
    }
    return true;
}

// Compares whole entries: with the list "12|120", the code "12" matches but "1" does not, as it
// would in a substring search. Nothing matches until lctLocation_ has been set.
bool FeaturesData::isLctErrorCode(const std::string& code) const {
    if (!isLctEnabled() || code.empty()) return false;
    // Works on a copy, so the lock is not held while the list is split and compared.
    const std::string list = lctErrorCodeList();
    std::vector<std::string> entries;
    OOBEUtils::Split(entries, list, "|");
    for (const std::string& entry : entries)
        if (entry == code) return true;
    return false;
}

// Returns a copy made under the lock, so the caller's text cannot change when another thread sets
// a new location. mutex_ is not recursive: code that holds it must not call these accessors or
// isLctEnabled.
std::string FeaturesData::lctLocation() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lctLocation_;
}

// A non-empty location is the second condition of isLctEnabled, so this call can switch log
// collection on or off.
void FeaturesData::setLctLocation(const std::string& location) {
    std::lock_guard<std::mutex> lock(mutex_);
    lctLocation_ = location;
}

std::string FeaturesData::lctErrorCodeList() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lctErrorCodeList_;
}

// The list is replaced as a whole under the lock, so a reader gets either the old codes or the new
// ones, not a mixture.
void FeaturesData::setLctErrorCodeList(const std::string& list) {
    std::lock_guard<std::mutex> lock(mutex_);
    lctErrorCodeList_ = list;
}

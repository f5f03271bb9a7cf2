/*
 * Collects installer settings from XML, embedded JSON and setters into one text table, and answers
 * questions about them through getters that mostly read a single key. Later sources overwrite
 * earlier ones key by key, except that loading XML replaces the whole table, so XML has to come
 * before JSON or individual setters. A recursive mutex guards the shared state, because locked
 * methods call getters that lock again. Values derived while JSON is merged, such as the campaign
 * lists and the platform order, are stored then and do not follow later changes. createProductXml
 * turns the settings and the supplied inputs into a small XML document on disk.
 */
#include "installer/config/ConfigXml.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "foundation/FileUtils.h"
#include "foundation/StringUtils.h"
#include "foundation/XmlDocument.h"
#include "installer/config/JsonCi.h"
#include "installer/config/ModuleLog.h"
#include "installer/config/ProductXmlInputs.h"

namespace {

constexpr const char* kTag = "ConfigXml";
constexpr const char* kFeaturePrefix = "com.orvex.qwi.fg.static.";
// Must equal the length of kFeaturePrefix, here 24 characters. It serves both to compare the
// prefix and to cut it off, so changing one constant alone would reject valid keys or store wrong
// names.
constexpr size_t kFeaturePrefixLength = 24;
constexpr const char* kDefaultInstallerWaitTime = "300";

// Built-in service hosts: origin and CDN for each environment.
struct ServiceHosts {
    ConfigXml::ServiceEnvironment environment;
    // Neither host ends in a slash, because the URL getters append paths that begin with one.
    const char* origin;
    const char* cdn;
};
constexpr ServiceHosts kServiceHosts[] = {
    {ConfigXml::ServiceEnvironment::Production, "https://services.orvex.io", "https://cdn.services.orvex.io"},
    {ConfigXml::ServiceEnvironment::Stage, "https://stage.services.orvex.io",
     "https://stage-cdn.services.orvex.io"},
    {ConfigXml::ServiceEnvironment::QE, "https://qe.services.orvex.io", "https://qe-cdn.services.orvex.io"},
};

// Embedded JSON members copied as they are: member name, configuration key.
constexpr std::pair<const char*, const char*> kScalarMembers[] = {
    {"sapcode", "sapCode"},
    {"version", "version"},
    {"yvmFeature", "yvmFeature"},
    {"environment", "environment"},
    {"packageServiceUrl", "packageServiceUrl"},
    {"win32Version", "win32Version"},
};

// Expects text that is already upper case, as getEnvironment returns it; "stage" in lower case
// would not match.
bool IsStage(const std::string& upperEnvironment) {
    return upperEnvironment == "STG" || upperEnvironment == "STAGE" || upperEnvironment == "TEST";
}

// Returns 0 to 15, or -1 for anything that is not a hexadecimal digit, so callers must test the
// sign before combining digits. 'C' gives 'C' - 'A' + 10 = 12.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A JSON number as a signed 32-bit integer; values outside the range are clamped to it.
int32_t ToInt32(const Json::Value& value) {
    constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    switch (value.type()) {
        case Json::intValue: {
            const int64_t v = value.asLargestInt();
            // Clamping comes before the narrowing cast, so 3000000000 becomes 2147483647 instead
            // of wrapping to a negative number.
            return static_cast<int32_t>(v < kMin ? kMin : v > kMax ? kMax : v);
        }
        case Json::uintValue: {
            const uint64_t v = value.asLargestUInt();
            // kMax is cast to unsigned so that both sides of the comparison have the same
            // signedness. There is no lower bound to check, since an unsigned value is never below
            // zero.
            return static_cast<int32_t>(v > static_cast<uint64_t>(kMax) ? kMax : v);
        }
        case Json::realValue: {
            const double d = value.asDouble();
            // NaN compares false with everything, so it would slip past both range checks below
            // and reach a cast whose result is undefined.
            if (std::isnan(d)) return 0;
            if (d >= static_cast<double>(kMax)) return static_cast<int32_t>(kMax);
            if (d <= static_cast<double>(kMin)) return static_cast<int32_t>(kMin);
            // Only values strictly inside the 32-bit range get here, which keeps the cast defined:
            // 2.7 gives 2 and -2.7 gives -2.
            return static_cast<int32_t>(d);  // toward zero
        }
        default:
            return 0;
    }
}

void RemoveLineBreaks(std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\n' && c != '\r') out += c;
    }
    text.swap(out);
}

void StripBraces(std::string& text) {
    std::string out;
    for (char c : text) {
        if (c != '{' && c != '}') out += c;
    }
    text.swap(out);
}

// The neutral answers used while the context has supplied no inputs.
class NoProductXmlInputs : public ProductXmlInputs {
public:
    // With these answers createProductXml writes the SAPCode whenever it is asked for and the
    // installation is not skipped, adds an empty refProductList, includes a non-empty user GUID
    // and reports the mode as "fresh".
    bool isProductInfoXMLPassed() const override { return false; }
    bool isWorkflowInLaunchQwd() const override { return false; }
    bool isWorkflowInLaunchOds() const override { return false; }
    bool shouldSkipTranslatedAppDialog() const override { return false; }
    std::vector<std::string> getRefProductList() const override { return {}; }
    bool isUpdate() const override { return false; }
};

}  // namespace

ConfigXml::ConfigXml() {
    std::string folder;
    // When the folder cannot be found the marker stays false. The check runs once per object, so a
    // marker file created later has no effect on isWebSSOEnabled.
    if (OOBEUtils::GetWellKnownFolder(24, folder)) {
        // A regular file, reached without a link (as the console user below the home).
        OOBEUtils::FileIdentity id;
        ssoDebugMarker_ = OOBEUtils::RegularFileIdentityNoFollow(folder + "/sso.debug", id);
    }
}

// ---- Input ------------------------------------------------------------------------------------

bool ConfigXml::initWithXmlString(const std::string& xml) {
    // Parsing and collecting happen in local objects without the lock. Other threads therefore see
    // either the old table or the complete new one, and an early return has changed nothing.
    XmlDocument doc;
    doc.Create();
    if (!doc.LoadString(xml)) return false;
    XmlDocument::Node root;
    if (!doc.GetRootElement(root) || root.type() != pugi::node_element) return false;
    TextMap entries;
    for (XmlDocument::Node child : root.children()) {
        // Comments and whitespace between elements are nodes too and carry no setting.
        if (child.type() != pugi::node_element) continue;
        const TextMap pair = XmlDocument::GetNodeNameValue(child);
        entries.insert(pair.begin(), pair.end());  // the first of a name wins
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Only the main table is replaced. The context parameter maps, the campaign and variation
    // lists and the generated-GUID flag keep what they held.
    values_ = std::move(entries);
    return true;
}

bool ConfigXml::initWithEmbeddedJson(const std::string& json) {
    Json::Value root;
    if (!JsonCi::Parse(json, root)) return false;
    // Held for the whole merge, so no other thread reads a half-merged table. The getters called
    // below lock the same mutex again, which only a recursive mutex permits.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const auto& [member, key] : kScalarMembers) {
        const std::string value = JsonCi::AsText(JsonCi::Get(root, member));
        // An absent or empty member leaves a value from an earlier source in place instead of
        // blanking it.
        if (!value.empty()) values_[key] = value;
    }
    // The order decides who wins: a context parameter replaces a scalar member stored under the
    // same key, and a feature value replaces both.
    parseContextParams(root);
    readValuesFromFGFeaturesList(root);
    // Has to follow the two steps above, since either may supply campaign_id or variation_id. The
    // lists are filled only here, so a later setValue on those keys changes getCampaignId but not
    // getCampaignIds.
    OOBEUtils::Split(campaignIds_, OOBEUtils::ToLower(getCampaignId()), "|");
    OOBEUtils::Split(variationIds_, OOBEUtils::ToLower(getVariationId()), "|");
    readArchitectureProductSize(root);
    return true;
}

void ConfigXml::parseContextParams(const Json::Value& root) {
    const Json::Value& params = JsonCi::Get(root, "contextParams");
    // Only this one-line copy is percent-decoded; the single members stored further down keep
    // their text as it stands in the JSON. Line breaks are removed after decoding, so those
    // written as %0A or %0D disappear as well.
    std::string oneLine = decodePercentEscapes(JsonCi::StyledString(params));
    RemoveLineBreaks(oneLine);
    values_["contextParams"] = oneLine;
    if (oneLine.empty()) return;

    for (const JsonCi::Member& member : JsonCi::Members(params)) {
        const Json::Value& value = *member.value;
        std::string text;
        switch (value.type()) {
            case Json::stringValue:
                text = value.asString();
                // Inside the switch, continue moves on to the next member of the loop, so an empty
                // string never replaces an existing value.
                if (text.empty()) continue;
                break;
            case Json::objectValue:
                // Objects are followed one level deep and only their non-empty strings are kept.
                // They go to nestedContextParams_ alone, so text() does not find them;
                // getDeepLinkParams reads them from there.
                for (const JsonCi::Member& inner : JsonCi::Members(value)) {
                    if (!inner.value->isString()) continue;
                    std::string innerText = inner.value->asString();
                    if (!innerText.empty())
                        nestedContextParams_[member.name][inner.name] = std::move(innerText);
                }
                continue;
            case Json::intValue:
            case Json::uintValue:
            case Json::realValue:
                // Every number is stored as a whole 32-bit value, so 2.7 becomes "2" and
                // 5000000000 becomes "2147483647".
                text = std::to_string(ToInt32(value));
                break;
            case Json::arrayValue:
                text = JsonCi::FastString(value);
                break;
            default:
                continue;  // booleans and null
        }
        // Stored twice on purpose of use: values_ lets the ordinary getters find the parameter by
        // name, while contextParams_ keeps the context parameters apart for getContextParamsMap.
        values_[member.name] = text;
        contextParams_[member.name] = text;
    }
}

void ConfigXml::readValuesFromFGFeaturesList(const Json::Value& root) {
    const Json::Value& features = JsonCi::Get(root, "features");
    if (!features.isArray() || features.empty()) {
        YVM_LOG(40, kTag, "Inside readValuesFromFGFeaturesList. featureList is empty");
        return;
    }
    // An unusable entry is logged and passed over, so it does not stop the ones after it. When two
    // entries name the same feature, the later non-empty one wins.
    for (Json::ArrayIndex i = 0; i < features.size(); ++i) {
        const Json::Value& feature = features[i];
        const std::string key = JsonCi::AsText(JsonCi::Get(feature, "feature"));
        if (key.empty()) {
            YVM_LOG(40, kTag, "Inside readValuesFromFGFeaturesList. featureKey is empty");
        } else if (key.size() >= kFeaturePrefixLength &&
                   key.compare(0, kFeaturePrefixLength, kFeaturePrefix) == 0) {
            const std::string value = JsonCi::AsText(JsonCi::Get(feature, "data"));
            if (!value.empty()) {
                // The rest of the key becomes the setting's name.
                // "com.orvex.qwi.fg.static.enableWebSSOView1" is stored as "enableWebSSOView1",
                // the key isWebSSOEnabled reads, so data of "true" switches that feature on.
                const std::string name = key.substr(kFeaturePrefixLength);
                values_[name] = value;
                YVM_LOG(30, kTag, "Inside readValuesFromFGFeaturesList. Adding param:: %s : %s", name.c_str(),
                        value.c_str());
            } else {
                YVM_LOG(40, kTag, "Inside readValuesFromFGFeaturesList. featureValue is empty for key %s",
                        key.c_str());
            }
        } else {
            YVM_LOG(40, kTag, "Inside readValuesFromFGFeaturesList. featureKeyPrefix mismatch for key:%s",
                    key.c_str());
        }
    }
}

void ConfigXml::readArchitectureProductSize(const Json::Value& root) {
    const Json::Value& architectures = JsonCi::Get(root, "architectures");
    // The first platform in priority order with a non-empty entry decides, and the search ends
    // there even if its size converts to 0. In that case an earlier productSize stays as it was.
    for (const std::string& platform : initPlatformPriorityList()) {
        const Json::Value& entry = JsonCi::Get(architectures, OOBEUtils::ToLower(platform));
        if (entry.empty()) continue;
        const std::string size = JsonCi::AsText(JsonCi::Get(entry, "productSize"));
        if (OOBEUtils::StringToInt64(size) != 0) values_["productSize"] = size;
        return;
    }
}

void ConfigXml::setValue(const std::string& key, const std::string& value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    values_[key] = value;
}

void ConfigXml::setEnvironment(const std::string& environment) {
    setValue("environment", environment);
}

void ConfigXml::setIgnoreProductInstall() {
    setValue("ignoreProductInstall", "true");
}

void ConfigXml::setContextGuid(const std::string& guid, const std::string& generated) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    values_["context_guid"] = guid;
    // The flag is only raised here; any other text leaves its current state alone.
    if (generated == "true") contextGuidGenerated_ = true;
}

void ConfigXml::setSigninHereChosen(bool chosen) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    signinHereChosen_ = chosen;
}

void ConfigXml::setArchitecture(uint32_t architecture) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    architecture_ = architecture;
}

void ConfigXml::setSilentRun(bool silent) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    silentRun_ = silent;
}

void ConfigXml::setUserLoggedInCheck(std::function<bool()> check) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    userLoggedInCheck_ = std::move(check);
}

void ConfigXml::setProductXmlInputs(const ProductXmlInputs* inputs) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Only the pointer is kept, and createProductXml uses it after releasing the lock, so the
    // object has to live until that call returns. Null brings back the neutral answers.
    productXmlInputs_ = inputs;
}

// ---- Getters ------------------------------------------------------------------------------------

std::string ConfigXml::text(const std::string& key) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Uses find instead of the index operator, which would insert an empty entry for each key
    // asked about and make has() report it as present.
    auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
}

bool ConfigXml::has(const std::string& key) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Counts a key whose text is empty as present, unlike getSetting, which treats it as missing.
    return values_.count(key) != 0;
}

bool ConfigXml::isTrue(const std::string& key) const {
    // The match is exact, so "True", "1" and an absent key all read as false.
    return text(key) == "true";
}

std::string ConfigXml::getCampaignId() const {
    return text("campaign_id");
}

std::string ConfigXml::getVariationId() const {
    return text("variation_id");
}

std::vector<std::string> ConfigXml::getCampaignIds() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return campaignIds_;
}

std::vector<std::string> ConfigXml::getVariationIds() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return variationIds_;
}

std::string ConfigXml::getEnvironment() const {
    // Upper case here lets the environment comparisons ignore how the setting was typed.
    return OOBEUtils::ToUpper(text("environment"));
}

bool ConfigXml::isStageEnvironment() const {
    return IsStage(getEnvironment());
}

std::string ConfigXml::serviceBaseUrlFor(ServiceEnvironment environment, bool cdn) {
    for (const ServiceHosts& hosts : kServiceHosts) {
        if (hosts.environment == environment) return cdn ? hosts.cdn : hosts.origin;
    }
    return {};
}

std::string ConfigXml::getServiceBaseUrl(bool cdn) const {
    const std::string environment = getEnvironment();
    // An empty or unknown environment ends up on the production hosts. For example, "test" is
    // raised to "TEST" and selects Stage, while "dev" stays with Production.
    ServiceEnvironment which = ServiceEnvironment::Production;
    if (IsStage(environment))
        which = ServiceEnvironment::Stage;
    else if (environment == "QE")
        which = ServiceEnvironment::QE;
    return serviceBaseUrlFor(which, cdn);
}

std::string ConfigXml::getPackageServiceUrl() const {
    // A configured key wins even when its text is empty; the built-in address is used only if the
    // key is absent.
    if (has("packageServiceUrl")) return text("packageServiceUrl");
    return getServiceBaseUrl(true) + "/core/v1/applications";
}

std::string ConfigXml::getFeatureServiceUrl() const {
    if (has("featureServiceUrl")) return text("featureServiceUrl");
    return getServiceBaseUrl(false) + "/orvex-ffc-external/core/v3/features";
}

std::string ConfigXml::getProductServiceUrl() const {
    if (has("productServiceUrl")) return text("productServiceUrl");
    std::function<bool()> check;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // The check is copied under the lock and called after its release, so it may take its own
        // locks or wait for a thread that is using this configuration without causing a deadlock.
        check = userLoggedInCheck_;
    }
    const bool signedIn = check ? check() : false;
    // Signed-in users are sent to the origin host and everyone else to the CDN. Without a check
    // the user counts as not signed in.
    return getServiceBaseUrl(!signedIn) +
           "/core/v5/products/all?channel=qwm&channel=sti&channel=services&channel=mobileApps";
}

std::string ConfigXml::getManifestUrl() const {
    return text("manifestUrl");
}

std::string ConfigXml::getSetting(const std::string& key, const std::string& fallback) const {
    const std::string value = text(key);
    return value.empty() ? fallback : value;
}

std::string ConfigXml::getSapCode() const {
    return OOBEUtils::ToUpper(text("sapCode"));
}

std::string ConfigXml::getVersion() const {
    return text("version");
}

std::string ConfigXml::getProductName() const {
    return text("productName");
}

std::string ConfigXml::getLocale() const {
    return text("locale");
}

int64_t ConfigXml::getProductSize() const {
    return OOBEUtils::ParseNumber(text("productSize"));
}

bool ConfigXml::isContextIDType2() const {
    return isTrue("isContextIDType2");
}

std::string ConfigXml::getContextID() const {
    // The staging ID needs both the type 2 setting and a stage environment. If contextIDSTG is
    // then absent the result is empty; contextID is not tried instead.
    return (isContextIDType2() && isStageEnvironment()) ? text("contextIDSTG") : text("contextID");
}

std::string ConfigXml::getActionList() const {
    return text("actionList");
}

std::string ConfigXml::getComponent() const {
    return text("component");
}

std::string ConfigXml::getVisitorGuid() const {
    return text("visitor_guid");
}

ConfigXml::TextMap ConfigXml::getContextParamsMap() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return contextParams_;
}

ConfigXml::TextMap ConfigXml::getDeepLinkParams() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = nestedContextParams_.find("deepLinkParams");
    return it == nestedContextParams_.end() ? TextMap() : it->second;
}

std::string ConfigXml::getContextParamsString() const {
    return text("contextParams");
}

std::string ConfigXml::getAdditionalProducts() const {
    return text("additionalProducts");
}

std::string ConfigXml::getUserGuid() const {
    return text("userGuid");
}

std::string ConfigXml::getSecondarySapCode() const {
    return text("secondarySapCode");
}

std::string ConfigXml::getBrowser() const {
    return text("browser");
}

std::string ConfigXml::getContextGuid(std::string& generated) {
    // Held from the lookup to the store, so two threads asking at once receive the same GUID
    // instead of each creating one.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    generated = contextGuidGenerated_ ? "true" : "false";
    auto it = values_.find("context_guid");
    // A stored key is returned as it is, even if empty, and generated then reports the flag as
    // read above. After this process has created a GUID, later calls therefore still report
    // "true".
    if (it != values_.end()) return it->second;
    contextGuidGenerated_ = true;
    generated = "true";
    std::string guid;
    OOBEUtils::CreateGUID(guid);
    // The stored form has no braces, so each reader gets the same text that goes into the product
    // file.
    StripBraces(guid);
    values_["context_guid"] = guid;
    return guid;
}

std::string ConfigXml::getContextGuid() {
    std::string generated;
    return getContextGuid(generated);
}

std::string ConfigXml::getProductContextParams() const {
    return text("context_params");
}

bool ConfigXml::shouldSkipProductInstall() const {
    const std::string sapCode = getSapCode();
    // The two codes are skipped whatever ignoreProductInstall says. They are compared in upper
    // case because getSapCode raises the text.
    return sapCode == "KQWQ" || sapCode == "KKZU" || isIgnoreProductInstall();
}

bool ConfigXml::isInAppInstaller() const {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // A silent run overrides the configured value, and so does ignoreProductInstall below.
        if (silentRun_) return false;
    }
    const std::string value = text("isInAppInstaller");
    if (value.empty() || isIgnoreProductInstall()) return false;
    return value == "true";
}

std::string ConfigXml::getContextComName() const {
    const std::string value = text("contextComName");
    // Empty stays empty so that createProductXml can put plain "QWI" in its place; otherwise "abc"
    // becomes "abc:QWI".
    return value.empty() ? value : value + ":QWI";
}

std::string ConfigXml::getContextSvcName() const {
    return text("contextSvcName");
}

std::string ConfigXml::getContextOrigin() const {
    return text("contextOrigin");
}

bool ConfigXml::isIgnoreProductInstall() const {
    return isTrue("ignoreProductInstall");
}

std::string ConfigXml::getInstallerWaitTime() const {
    const std::string value = text("installerWaitTime");
    return value.empty() ? kDefaultInstallerWaitTime : value;
}

bool ConfigXml::shouldUpdateQWD() const {
    return isTrue("updateQWD");
}

bool ConfigXml::isLegacyVossenAvailable() const {
    return isTrue("legacyVossenAvailable");
}

bool ConfigXml::isWebSSOEnabled() const {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Both conditions are needed: the marker file alone or the choice alone leaves the
        // configured setting in force.
        if (ssoDebugMarker_ && signinHereChosen_) return false;
    }
    return isTrue("enableWebSSOView1");
}

bool ConfigXml::isSSOPollingEnabled() const {
    // With web sign-in off, this method and isSSOPollingDisabled both return false, so one must
    // not be used as the negation of the other.
    if (!isWebSSOEnabled()) return false;
    return !isTrue("disableSSOPollingView1");
}

bool ConfigXml::isSSOPollingDisabled() const {
    return isWebSSOEnabled() && isTrue("disableSSOPollingView1");
}

bool ConfigXml::isSigninHereEnabled() const {
    // On by default: an absent key gives true, and only the exact text "true" turns it off.
    return !isTrue("disableSigninHereView1");
}

std::vector<std::string> ConfigXml::initPlatformPriorityList() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Built once and then kept, so a later setArchitecture no longer changes the order.
    if (platformPriority_.empty()) {
        YVM_LOG(30, kTag, "Inside initPlatformPriorityList ");
        platformPriority_.push_back("MACUNIVERSAL");
        // For 2 the order is MACUNIVERSAL, MACARM64, OSX10-64, OSX10, OSX. Any other value gives
        // the same list without MACARM64.
        if (architecture_ == 2) {
            platformPriority_.push_back("MACARM64");
            platformPriority_.push_back("OSX10-64");
        } else {
            platformPriority_.push_back("OSX10-64");
        }
        platformPriority_.push_back("OSX10");
        platformPriority_.push_back("OSX");
    }
    return platformPriority_;
}

std::string ConfigXml::decodePercentEscapes(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // An escape is decoded only when it ends before the last two characters.
    const size_t limit = text.size() >= 2 ? text.size() - 2 : 0;
    size_t i = 0;
    while (i < limit) {
        if (text[i] == '%' && i + 2 < limit) {
            const int high = HexValue(text[i + 1]);
            const int low = HexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // "%2F" gives 2 * 16 + 15 = 47, a slash. Decoded output is not scanned again, so
                // "%2541" becomes "%41" and not "A".
                out += static_cast<char>(high * 16 + low);
                i += 3;
                continue;
            }
        }
        out += text[i++];
    }
    // i never passes limit, since an escape is taken only if i + 2 < limit. The append therefore
    // starts inside the text or at its end and copies the untouched tail.
    out.append(text, i, std::string::npos);
    return out;
}

// ---- Product description file -------------------------------------------------------------------

bool ConfigXml::createProductXml(const std::string& path, bool addActionList, bool addSapCode) {
    YVM_LOG(30, kTag, "Inside createProductXml. addActionList(%d) addSapCode(%d)", addActionList ? 1 : 0,
            addSapCode ? 1 : 0);
    XmlDocument doc;
    doc.Create();
    if (!doc.LoadString("<product_info></product_info>")) {
        YVM_LOG(40, kTag, "Could not make root node with initWithString");
        return false;
    }
    XmlDocument::Node root;
    if (!doc.GetRootElement(root)) {
        YVM_LOG(40, kTag, "Not able to retrieve rootnode of uriInfoXml");
        return false;
    }

    static const NoProductXmlInputs kNoInputs;
    const ProductXmlInputs* inputs = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        inputs = productXmlInputs_;
    }
    // From here on inputs is never null, so the calls below need no test.
    if (inputs == nullptr) inputs = &kNoInputs;

    // Elements are appended directly under the root, so the order of the calls is the order in the
    // file.
    auto add = [&root](const char* name, const std::string& value) {
        XmlDocument::AppendTextElement(name, value, root);
    };

    if (addSapCode) {
        // A skipped installation names the secondary product if there is one and otherwise writes
        // no SAPCode at all.
        if (shouldSkipProductInstall()) {
            const std::string secondary = getSecondarySapCode();
            if (!secondary.empty()) add("SAPCode", secondary);
        } else if (!(inputs->isProductInfoXMLPassed() && isInAppInstaller() &&
                     inputs->isWorkflowInLaunchQwd())) {
            // Left out only when all three conditions above hold: a description was already
            // passed, this is the in-app installer and the workflow is in its QWD launch state. If
            // one of them is false, the product is written.
            add("SAPCode", getSapCode());
            if (inputs->shouldSkipTranslatedAppDialog()) add("skipTranslatedAppDialog", "true");
            const std::string additional = getAdditionalProducts();
            if (!additional.empty()) add("additionalProducts", additional);
        }
    }
    if (!inputs->isWorkflowInLaunchOds()) {
        YVM_LOG(30, kTag, "Inside createProductXml. Adding params for QWD UI");
        // No text node, so that its children are laid out one per line.
        XmlDocument::Node list = root.append_child("refProductList");
        for (const std::string& product : inputs->getRefProductList())
            XmlDocument::AppendTextElement("refProduct", product, list);
    }
    if (addActionList) add("actionList", getActionList());
    add("locale", getLocale());
    // May create and store the GUID on this call. Later getContextGuid calls then return the same
    // one that was written to the file.
    add("context_guid", getContextGuid());
    add("context_params", getProductContextParams());
    if (!inputs->isProductInfoXMLPassed()) {
        const std::string userGuid = getUserGuid();
        if (!userGuid.empty()) add("context_user_guid", userGuid);
    }
    const std::string comName = getContextComName();
    // The getter has already added ":QWI" to a configured name, so only the fallback is chosen
    // here. The origin below comes without a suffix and gets it on the spot.
    add("context_com_name", comName.empty() ? "QWI" : comName);
    const std::string svcName = getContextSvcName();
    if (!svcName.empty()) add("context_svc_name", svcName);
    const std::string origin = getContextOrigin();
    add("context_origin", origin.empty() ? "QWI" : origin + ":QWI");
    add("context_qwd_installation_mode", inputs->isUpdate() ? "update" : "fresh");
    add("showCME", "true");

    // Written through its folder's descriptor (a link at the name is replaced, never followed),
    // 0644 so that the desktop service and application can read it, and given to the console user.
    if (!doc.SaveFile(path, false, true)) {
        YVM_LOG(40, kTag, "Could not write xml at path=\"%s\"", path.c_str());
        return false;
    }

    std::string serialised;
    doc.ToString(serialised);
    YVM_LOG(30, kTag, "Inside createProductXml. ProductXml data : %s", serialised.c_str());
    return true;
}

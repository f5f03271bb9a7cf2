/*
 * Fetches the products XML, inline or on a thread, and answers questions about versions and
 * platforms with XPath queries on the stored document. A fetch builds the URL, sends the request
 * and passes the body to loadProductsResponse, which replaces the document and drops the cached
 * version list and latest version. Public readers typically join the fetch thread, then take
 * mutex_, then call the *Locked helpers. That order matters, because the fetch thread needs mutex_
 * to finish. threadMutex_ guards just the thread handle.
 */
#include "installer/services/ProductsData.h"

#include <algorithm>

#include "foundation/StringUtils.h"
#include "installer/app/ApplicationContext.h"
#include "installer/config/ModuleLog.h"
#include "installer/services/ServiceRequest.h"
#include "installer/signin/UserProfile.h"

namespace {

constexpr const char* kTag = "ProductsData";
// Ends inside an open quote and bracket; productPath adds the version and closes both.
constexpr const char* kVersionPrefix = "/channels/channel/products/product[@version='";

bool IsTrueIgnoringCase(const std::string& text) {
    return OOBEUtils::ToLower(text) == "true";
}

}  // namespace

ProductsData::ProductsData() {
    document_.Create();
    // The handle must be initialised before the first join, which asks it whether a thread is
    // running even if none was ever started.
    OOBEUtils::ThreadHandleInit(&fetchThread_, 0);
}

ProductsData::~ProductsData() {
    // The thread works on this object, so it has to end before the document and the other members
    // go away.
    joinFetchThread();
    document_.Destroy();
}

void ProductsData::setHostFacts(const ProductsHostFacts& facts) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    hostFacts_ = facts;
}

// Returns a copy, either of the facts set by setHostFacts or of ones read afresh from the context.
// Helpers call this while they hold mutex_, which is one reason the mutex is recursive.
ProductsHostFacts ProductsData::hostFacts() const {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (hostFacts_) return *hostFacts_;
    }
    ApplicationContext* ctx = ApplicationContext::getInstance();
    ProductsHostFacts facts;
    facts.architecture = ctx->architecture;
    facts.locale = ctx->locale;
    facts.platformPriority = ctx->config.initPlatformPriorityList();
    return facts;
}

void ProductsData::joinFetchThread() const {
    // Held through the join so that two readers can't join the same thread at once and
    // fetchProductsData can't reuse the handle meanwhile. Must not be reached from the fetch
    // thread, which would wait for itself.
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (OOBEUtils::ThreadIsRunning(&fetchThread_)) OOBEUtils::ThreadJoin(&fetchThread_);
}

int32_t ProductsData::fetchStatus() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return status_;
}

std::string ProductsData::productCode() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return productCode_;
}

// Runs on the fetch thread too, so it uses only hostFacts and productCode, which lock but don't
// join.
std::string ProductsData::buildProductsQueryUrl() const {
    const ProductsHostFacts facts = hostFacts();
    std::string url = ApplicationContext::getInstance()->config.getProductServiceUrl();
    std::string query;
    if (facts.architecture == 2) {
        query = "&platform=macarm64,macuniversal,osx10-64,osx10&filterTranslatedApps=true";
    } else if (facts.architecture == 1) {
        query = "&platform=macuniversal,osx10-64,osx10";
    } else {
        query = "&platform=osx10";
    }
    query += "&_type=xml&productType=Desktop";
    query += "&payload=true";
    const std::string code = productCode();
    if (!code.empty()) query += "&sapCode=" + code;
    // A service URL without a query starts one.
    if (url.find('?') == std::string::npos) query[0] = '?';
    return url + query;
}

bool ProductsData::fetchProductsData(const std::string& productCode, bool onThread) {
    ++fetchCalls;
    {
        // This lock ends with its block, before the join below; a fetch that is still running
        // needs mutex_ to store its result.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (signedInFetchDone_) return true;
        if (!productCode.empty()) productCode_ = productCode;
    }
    // An earlier fetch is waited for before its handle is reused, so even a threaded call can
    // block. True here means only that the thread started; the outcome shows later in fetchStatus.
    if (onThread) {
        std::lock_guard<std::mutex> lock(threadMutex_);
        if (OOBEUtils::ThreadIsRunning(&fetchThread_)) OOBEUtils::ThreadJoin(&fetchThread_);
        pthread_t id = 0;
        if (!OOBEUtils::ThreadCreate(&fetchThread_, &ProductsData::fetchThreadProc, this, &id) || id == 0) {
            YVM_LOG(40, kTag, "failed to create a new thread for getting products data.");
            return false;
        }
        return true;
    }
    return fetchNow();
}

// Nobody receives fetchNow's result on this path; status_ carries it to the readers.
void* ProductsData::fetchThreadProc(void* argument) {
    // The instance that started the thread (the context's own in the installer).
    static_cast<ProductsData*>(argument)->fetchNow();
    return nullptr;
}

// Does the blocking work of a fetch on the calling thread. Without a signed-in user the request
// goes out without the token headers and signedInFetchDone_ stays as it was, so a later call after
// sign-in fetches again.
bool ProductsData::fetchNow() {
    YVM_LOG(30, kTag, "Getting Products Data");
    ApplicationContext* ctx = ApplicationContext::getInstance();
    HTTPRequestInfo request = ServiceGetRequest(buildProductsQueryUrl());
    const bool signedIn = ctx->userProfile && ctx->userProfile->checkIfUserLoggedIn();
    if (signedIn) {
        request.headers["x-api-key"] = ctx->config.getSetting("productServiceApiKey", kDefaultApiKey);
        request.headers["Authorization"] = ctx->userProfile->getBearerAuthHeader();
        request.headers["x-context-guid"] = ctx->config.getContextGuid();
        // The flag is set before the request goes out, so calls made meanwhile return at once;
        // loadProductsResponse takes it back on failure. The lock covers only this block and is
        // free during the network wait.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        signedInFetchDone_ = true;
    }
    const std::string body = FetchServiceBody(request);
    return loadProductsResponse(body);
}

// Stores a response or records the failure. Clearing signedInFetchDone_ on both failure paths is
// what allows a retry; left set, each later fetch would report success without a request.
bool ProductsData::loadProductsResponse(const std::string& body) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (body.empty()) {
        YVM_LOG(40, kTag, "Could not get ProductSpecific data since it is empty");
        status_ = kFetchFailed;
        signedInFetchDone_ = false;
        return false;
    }
    // Parsed into a local document first, so text that isn't XML doesn't disturb the stored one.
    XmlDocument loaded;
    loaded.Create();
    if (!loaded.LoadString(body)) {
        YVM_LOG(40, kTag, "failed in to init products data with XML Parser");
        status_ = kFetchFailed;
        signedInFetchDone_ = false;
        return false;
    }
    document_ = loaded;
    // Both caches were computed from the old document and must go together with it, or readers
    // would get versions the new response may not contain.
    latestVersion_ = "0.0";
    versions_.clear();
    status_ = kFetched;
    return true;
}

// Public readers wait for a running fetch, then hold the lock; the *Locked helpers never wait.

std::vector<std::string> ProductsData::versionsLocked() const {
    // An empty list also stands for "not read yet", so a response without products is queried
    // again on each call.
    if (versions_.empty()) {
        uint32_t count = 0;
        std::vector<std::string> found;
        document_.SelectValues("/channels/channel/products/product/@version", found, &count);
        YVM_LOG(20, kTag, "Product Versions Count is: %d", static_cast<int>(found.size()));
        // Newest first. The stable sort keeps versions that compare equal in response order, and
        // duplicates are not removed.
        std::stable_sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
            return OOBEUtils::CompareVersionStrings(a, b) == 1;
        });
        versions_ = found;
    }
    return versions_;
}

std::string ProductsData::latestVersionLocked() const {
    // "0.0" means both "not computed" and "none usable", so the search repeats while no version is
    // usable.
    if (latestVersion_ != "0.0") return latestVersion_;
    std::string candidate = "0.0";
    for (const std::string& version : versionsLocked()) {
        // The cheap comparison comes first, so usability is checked only for versions above the
        // candidate. With 5.2 disabled and 5.1 and 5.0 usable, 5.2 is rejected, 5.1 becomes the
        // candidate and 5.0 fails the comparison without further queries.
        if (OOBEUtils::CompareVersionStrings(candidate, version) == -1 && usableLocked(version)) candidate = version;
    }
    YVM_LOG(20, kTag, "Latest version for the product is %s", candidate.c_str());
    latestVersion_ = candidate;
    return candidate;
}

std::string ProductsData::productPath(const std::string& version, const std::string& tail) const {
    // Version "5.1" with tail "/platforms/platform" gives
    // "/channels/channel/products/product[@version='5.1']/platforms/platform".
    return kVersionPrefix + version + "']" + tail;
}

// A version is usable when it isn't disabled, has a French build if the locale is exactly "fr_FR",
// and has a platform from this host's priority list.
bool ProductsData::usableLocked(const std::string& version) const {
    if (disabledLocked(version)) return false;
    if (hostFacts().locale == "fr_FR" && !frenchLocked(version)) return false;
    XmlDocument::Node node;
    return platformNodeLocked(version, node);
}

bool ProductsData::disabledLocked(const std::string& version) const {
    // customEntryLocked takes the version by reference and fills in an empty one, hence the
    // working copy, set again before the second query. The entry may sit on the product or on the
    // platform that applies to this host; either one disables the version.
    std::string v = version;
    if (IsTrueIgnoringCase(customEntryLocked("isVersionDisabled", v, false))) return true;
    v = version;
    if (IsTrueIgnoringCase(customEntryLocked("isVersionDisabled", v, true))) {
        YVM_LOG(20, kTag, "Product Version %s Disabled. So skipping this version.", version.c_str());
        return true;
    }
    return false;
}

bool ProductsData::frenchLocked(const std::string& version) const {
    // A "mul" locale counts as French too. The path covers all platforms of the version, not just
    // the one this host would use.
    const std::string path =
        productPath(version, "/platforms/platform/languageSet/locales/locale[@name='fr_FR' or @name='mul']");
    if (document_.SelectNode(path)) return true;
    YVM_LOG(20, kTag, "French build unavailable for product Version %s : . So skipping this version",
            version.c_str());
    return false;
}

uint32_t ProductsData::platformNodesLocked(const std::string& key, XmlDocument::NodeVector& nodes,
                                           std::string& version) const {
    // Without a successful last fetch the result is 0 and nodes and version stay untouched, so
    // callers see no platforms.
    if (status_ != kFetched) {
        YVM_LOG(50, kTag, "Inside isPlatformsKeyNodeListType, productDataXMLParser init failed ");
        return 0;
    }
    // An empty version is replaced in the caller's variable as well. latestVersionLocked comes
    // back here through usableLocked, but with a version already filled in, which ends the
    // recursion.
    if (version.empty()) version = latestVersionLocked();
    uint32_t count = 0;
    nodes = document_.SelectNodeList(productPath(version, "/platforms" + key), &count);
    return count;
}

bool ProductsData::platformNodeLocked(const std::string& version, XmlDocument::Node& node) const {
    std::string v = version;
    XmlDocument::NodeVector platforms;
    if (platformNodesLocked("/platform", platforms, v) == 0) return false;
    const std::vector<std::string> priority = hostFacts().platformPriority;
    if (priority.empty()) return false;
    // The priority list is the outer loop, so the host's order wins over the document's. With
    // priority MACARM64, MACUNIVERSAL, OSX10-64 and a document listing osx10-64 before
    // macuniversal, macuniversal is chosen. Only the document's id is converted to upper case, so
    // entries in lower case would not match.
    for (const std::string& entry : priority) {
        for (const XmlDocument::Node& platform : platforms) {
            if (OOBEUtils::ToUpper(platform.attribute("id").value()) == entry) {
                node = platform;
                return true;
            }
        }
    }
    YVM_LOG(40, kTag, "Inside getApplicablePlatformNode, no Supported platformID present for version %s", v.c_str());
    return false;
}

std::string ProductsData::customEntryFromPlatformLocked(const std::string& key, const std::string& version) const {
    XmlDocument::Node node;
    if (!platformNodeLocked(version, node)) return {};
    // The path starts at "/platform" because the node is reparsed with itself as the root.
    return getValueForKeyFromPlatformNode("/platform/custom-data/custom-entry[@key='" + key + "']/value", node);
}

std::string ProductsData::customEntryLocked(const std::string& key, std::string& version, bool platformLevel) const {
    // The caller's empty version is filled with the latest one, so it can learn which version was
    // used. A missing entry and an empty value both come back as an empty string.
    if (version.empty()) version = latestVersionLocked();
    if (platformLevel) return customEntryFromPlatformLocked(key, version);
    std::string value;
    if (!document_.SelectValue(productPath(version, "/custom-data/custom-entry[@key='" + key + "']/value"), value))
        return {};
    YVM_LOG(20, kTag, "Custom Entry Value For key %s is: %s", key.c_str(), value.c_str());
    return value;
}

std::vector<std::string> ProductsData::getProductVersions() const {
    // Joining comes before locking here and in the readers below. Waiting with mutex_ held would
    // deadlock, as the fetch thread locks it to store its response, and a recursive mutex helps
    // only the thread that owns it.
    joinFetchThread();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return versionsLocked();
}

std::string ProductsData::getLatestVersion() const {
    joinFetchThread();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return latestVersionLocked();
}

bool ProductsData::isVersionUsable(const std::string& version) const {
    joinFetchThread();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return usableLocked(version);
}

bool ProductsData::isVersionDisabled(const std::string& version) const {
    joinFetchThread();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return disabledLocked(version);
}

bool ProductsData::isFrenchBuildAvailable(const std::string& version) const {
    joinFetchThread();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return frenchLocked(version);
}

uint32_t ProductsData::isPlatformsKeyNodeListType(const std::string& key, XmlDocument::NodeVector& nodes,
                                                  std::string& version) const {
    joinFetchThread();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return platformNodesLocked(key, nodes, version);
}

bool ProductsData::getApplicablePlatformNode(const std::string& version, XmlDocument::Node& node) const {
    joinFetchThread();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return platformNodeLocked(version, node);
}

// Serialises the node and queries the copy, so path is relative to that one element and can't
// match a sibling platform. It takes no lock and doesn't join; the helpers call it with mutex_
// already held. An empty result covers a missing value as well as each failure.
std::string ProductsData::getValueForKeyFromPlatformNode(const std::string& path, XmlDocument::Node node) const {
    if (path.empty()) {
        YVM_LOG(50, kTag, "Inside getValueForKeyFromPlatformNode, key is empty");
        return {};
    }
    std::string text;
    if (!document_.NodeToString(node, text)) {
        YVM_LOG(50, kTag, "Inside getValueForKeyFromPlatformNode, Error in getting XML string of platformNode");
        return {};
    }
    XmlDocument own;
    own.Create();
    if (!own.LoadString(text)) {
        YVM_LOG(50, kTag, "Inside getValueForKeyFromPlatformNode, Invalid/corrupt platformNodeXMLString : %s",
                text.c_str());
        return {};
    }
    std::string value;
    if (!own.SelectValue(path, value)) return {};
    YVM_LOG(30, kTag, "Inside getValueForKeyFromPlatformNode, Value For key %s is: %s", path.c_str(), value.c_str());
    return value;
}

std::string ProductsData::getCustomEntryFromPlatformNode(const std::string& key, const std::string& version) const {
    joinFetchThread();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return customEntryFromPlatformLocked(key, version);
}

std::string ProductsData::getCustomEntryValue(const std::string& key, std::string& version, bool platformLevel) const {
    joinFetchThread();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return customEntryLocked(key, version, platformLevel);
}

std::string ProductsData::getCompatibilityCheckScript(const std::string& version) const {
    std::string v = version;
    return getCustomEntryValue("compatibilityCheckScript", v, false);
}

std::string ProductsData::getSystemRequirementURL() const {
    // An empty version asks for the latest usable one.
    std::string latest;
    return getCustomEntryValue("systemRequirementURL", latest, false);
}

bool ProductsData::getOSRange(const std::string& version, std::vector<std::string>& ranges) const {
    joinFetchThread();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (status_ != kFetched) return false;
    XmlDocument::Node node;
    if (!platformNodeLocked(version, node)) return false;
    // The first range found is the one used. It is appended, so entries already in ranges stay,
    // and on false the vector is unchanged.
    const std::string range =
        getValueForKeyFromPlatformNode("/platform/systemCompatibility/operatingSystem/range", node);
    if (range.empty()) return false;
    ranges.push_back(range);
    return true;
}

bool ProductsData::getBundleId(std::string& bundleId) const {
    joinFetchThread();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const std::string latest = latestVersionLocked();
    std::string value;
    // Takes the first bundle id among the latest version's platforms, without consulting the
    // priority list. bundleId is written only when a non-empty value was found.
    if (!document_.SelectValue(productPath(latest, "/platforms/platform/languageSet/@bundleId"), value) ||
        value.empty())
        return false;
    bundleId = value;
    return true;
}

bool ProductsData::isTranslationModeEnabled() const {
    // Other architectures get their answer at once, without waiting for a running fetch. The entry
    // is read from the applicable platform of the latest version and must be exactly "true".
    if (hostFacts().architecture != 2) return false;
    std::string latest;
    return getCustomEntryValue("translationModeEnabled", latest, true) == "true";
}

bool ProductsData::hasProductVersions() const {
    // A first fetch may still be running while the status is kNotFetched, so it is awaited before
    // the status is read again. If that is still not kFetched, because the fetch failed or none
    // was started, the answer is true.
    if (fetchStatus() == kNotFetched) joinFetchThread();
    if (fetchStatus() != kFetched) return true;
    return !getProductVersions().empty();
}

#pragma once
// The products service's description of the requested product (every released version with its
// platforms, operating-system ranges, languages and custom entries) and the answers read from it:
// the newest usable version, the platform entry that applies to this machine, its operating-system
// range, the compatibility script, the system requirements page, translation mode.
//
// One fetch at a time, inline or on a thread of its own; every reader first waits for a running
// fetch to end. Readers may be called from any thread.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Threads.h"
#include "foundation/XmlDocument.h"

// What the products data needs of the host (taken from the application context unless set).
struct ProductsHostFacts {
    // 1 native (64-bit Intel), 2 translated on Apple silicon, other values: neither.
    uint32_t architecture = 1;
    std::string locale;
    // Upper-case platform ids in priority order.
    std::vector<std::string> platformPriority;
};

class ProductsData {
public:
    // Fetch status.
    enum : int32_t { kNotFetched = -1, kFetched = 0, kFetchFailed = 1 };
    // The products service's client identifier sent as "x-api-key" (configuration key
    // "productServiceApiKey" replaces it).
    static constexpr const char* kDefaultApiKey = "LumarisInstaller1";

    ProductsData();
    ~ProductsData();
    ProductsData(const ProductsData&) = delete;
    ProductsData& operator=(const ProductsData&) = delete;

    // Fetches the product's data (a non-empty code replaces the stored one), now or on a thread.
    // True at once, without a request, once a fetch carried the signed-in user's token and has not
    // failed since. Only a 2xx answer's body is data.
    bool fetchProductsData(const std::string& productCode, bool onThread);
    static void* fetchThreadProc(void* argument);
    // Loads a response body as the fetched data: false (status failed) when it is empty or not XML.
    bool loadProductsResponse(const std::string& body);
    // The service URL with this host's query.
    std::string buildProductsQueryUrl() const;

    int32_t fetchStatus() const;
    std::string productCode() const;
    // Every version of the response, newest first.
    std::vector<std::string> getProductVersions() const;
    // The newest usable version; "0.0" when none is.
    std::string getLatestVersion() const;
    bool isVersionUsable(const std::string& version) const;
    bool isVersionDisabled(const std::string& version) const;
    bool isFrenchBuildAvailable(const std::string& version) const;
    // The version's platform element that this host's priority list names first. An empty version
    // means the latest one.
    bool getApplicablePlatformNode(const std::string& version, XmlDocument::Node& node) const;
    uint32_t isPlatformsKeyNodeListType(const std::string& key, XmlDocument::NodeVector& nodes,
                                        std::string& version) const;
    std::string getCustomEntryValue(const std::string& key, std::string& version, bool platformLevel) const;
    std::string getCustomEntryFromPlatformNode(const std::string& key, const std::string& version) const;
    std::string getValueForKeyFromPlatformNode(const std::string& path, XmlDocument::Node node) const;
    std::string getCompatibilityCheckScript(const std::string& version) const;
    std::string getSystemRequirementURL() const;
    // Appends the applicable platform's operating-system range; false when there is none.
    bool getOSRange(const std::string& version, std::vector<std::string>& ranges) const;
    bool getBundleId(std::string& bundleId) const;
    bool isTranslationModeEnabled() const;
    // True unless a fetch succeeded and found no version (a failed fetch never blocks the install).
    bool hasProductVersions() const;

    // Host facts to use instead of the application context's.
    void setHostFacts(const ProductsHostFacts& facts);
    // Number of fetchProductsData calls.
    std::atomic<int> fetchCalls{0};

private:
    ProductsHostFacts hostFacts() const;
    void joinFetchThread() const;
    bool fetchNow();
    std::string productPath(const std::string& version, const std::string& tail) const;
    // Helpers for callers that hold mutex_; they never wait for the fetch thread.
    std::vector<std::string> versionsLocked() const;
    std::string latestVersionLocked() const;
    bool usableLocked(const std::string& version) const;
    bool disabledLocked(const std::string& version) const;
    bool frenchLocked(const std::string& version) const;
    uint32_t platformNodesLocked(const std::string& key, XmlDocument::NodeVector& nodes, std::string& version) const;
    bool platformNodeLocked(const std::string& version, XmlDocument::Node& node) const;
    std::string customEntryLocked(const std::string& key, std::string& version, bool platformLevel) const;
    std::string customEntryFromPlatformLocked(const std::string& key, const std::string& version) const;

    mutable std::recursive_mutex mutex_;  // the fields below
    int32_t status_ = kNotFetched;
    std::string productCode_;
    mutable std::vector<std::string> versions_;
    mutable std::string latestVersion_ = "0.0";
    XmlDocument document_;
    bool signedInFetchDone_ = false;
    std::optional<ProductsHostFacts> hostFacts_;

    mutable std::mutex threadMutex_;  // the fetch thread's handle
    mutable OOBEThreadHandle fetchThread_;
};

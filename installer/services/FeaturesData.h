#pragma once
// What the feature service tells this user's installer: the desktop-application version to install
// as a self update (by platform and operating-system rules), per-product action lists, reference
// products, and the log collector tool's switches and error codes.
//
// fetchFeatures and the parsing run on the workflow thread; the log-collector fields may be read
// and written from any thread.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/XmlDocument.h"

// What parsing needs of the machine and the configuration (checkFeatureList() takes them from the
// application context).
struct FeatureListInputs {
    // "macarm64" for a translated process on an arm64 Mac, else "osx10".
    std::string platformWord = "osx10";
    // major.minor.patch of the running system.
    std::string currentOSVersion;
    std::string sapCode;
    std::string secondarySapCode;
    // Receives the chosen self-update version (the gateway sends it to the other instance).
    std::function<void(const std::string&)> sendSelfUpdateVersion;
};

class FeaturesData {
public:
    // Action-list id -> (phase -> XML of that phase's actions element).
    using ActionLists = std::map<std::string, std::map<std::string, std::string>>;

    // Requests the feature service (signed in: with the user's bearer token) and parses a 2xx
    // answer's body. False when there is no such body or it is not XML.
    bool fetchFeatures();
    // Parses featureResponse; true when it is well-formed XML.
    bool checkFeatureList();
    bool checkFeatureList(const FeatureListInputs& inputs);

    // Feature handlers.
    void parseActionLists(const XmlDocument& document, XmlDocument::Node entry);
    void checkSelfUpdateFeature(const XmlDocument& document, XmlDocument::Node entry,
                                const XmlDocument::TextMap& attributes);
    bool parseReferenceProductList(const std::string& data);
    bool parseLctErrorCodeList(const std::string& data);

    // Log collection is offered and the tool has a location.
    bool isLctEnabled() const { return lctEnabled.load() && !lctLocation().empty(); }
    // isLctEnabled and the code is one of the "|"-separated log-collection codes (whole entries).
    bool isLctErrorCode(const std::string& code) const;

    // The log collector tool's manifest URL, taken from the application list.
    std::string lctLocation() const;
    void setLctLocation(const std::string& location);
    // Installer error codes separated by "|" for which the log collector tool is offered.
    std::string lctErrorCodeList() const;
    void setLctErrorCodeList(const std::string& list);

    // The service's last non-empty response body (XML).
    std::string featureResponse;
    ActionLists actionLists;
    // The highest self-update version whose rules match this machine, and its feature's id.
    std::string selfUpdateVersion;
    std::string selfUpdateFeatureId;
    // Reference products that apply to the requested product.
    std::vector<std::string> refProductList;
    std::atomic<bool> lctEnabled{false};
    // The log collector's pre-check is done.
    std::atomic<bool> lctPrecheckEnabled{true};
    // Handed on to the elevated child; nothing else reads it.
    std::atomic<bool> vcRedistHandlingDisabled{false};

private:
    mutable std::mutex mutex_;
    std::string lctLocation_;
    std::string lctErrorCodeList_;
    const FeatureListInputs* inputs_ = nullptr;  // during checkFeatureList
};

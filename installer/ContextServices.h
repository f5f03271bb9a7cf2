#pragma once
// Long-lived services that the application context owns. Some of their work belongs to later parts
// of the installer; until then each such operation is a stand-in that logs what it was asked and
// reports that nothing was done. The engagement features live in ui/engagement.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "installer/ModuleLog.h"
#include "ui/engagement/LctWorkflowHandler.h"
#include "ui/engagement/MessagingClientConfig.h"
#include "ui/engagement/OnboardingCarouselManager.h"
#include "ui/engagement/SurveyManager.h"

class CompatibilityCheck {};

class ProductsData {
public:
    // Starts fetching the products data for a product code. Stand-in: nothing is fetched.
    bool fetchProductsData(const std::string& productCode, bool onThread) {
        YVM_LOG(20, "ProductsData", "Fetching products data for %s is not available in this build.",
                productCode.c_str());
        ++fetchCalls;
        return false;
    }
    // The products data's "translationModeEnabled" value is "true". Stand-in: no data, false.
    bool isTranslationModeEnabled() const { return false; }
    // The system requirements URL of this platform. Stand-in: no data, empty.
    std::string getSystemRequirementURL() const { return {}; }
    // The first bundle id of the latest version. Stand-in: no data, false.
    bool getBundleId(std::string&) const { return false; }
    std::atomic<int> fetchCalls{0};
};

// What the feature service switched on for this user. Only the log-collector fields are kept here;
// fetching and parsing the service's answer belong to a later part of the installer.
class FeaturesData {
public:
    // Log collection is offered; the application list clears it when the log collector tool has
    // no manifest URL.
    std::atomic<bool> lctEnabled{false};
    // Log collection asks for consent before the error screen.
    std::atomic<bool> lctPrecheckEnabled{false};
    std::atomic<bool> vcRedistHandlingDisabled{false};
    // Error codes that offer log collection, as the feature service lists them.
    std::string lctErrorCodeList() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lctErrorCodeList_;
    }
    void setLctErrorCodeList(const std::string& list) {
        std::lock_guard<std::mutex> lock(mutex_);
        lctErrorCodeList_ = list;
    }

    // The log collector tool's manifest URL, taken from the application list.
    std::string lctLocation() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lctLocation_;
    }
    void setLctLocation(const std::string& location) {
        std::lock_guard<std::mutex> lock(mutex_);
        lctLocation_ = location;
    }
    // Log collection is offered and the tool has a location.
    bool isLctEnabled() const { return lctEnabled.load() && !lctLocation().empty(); }
    // Reference products that apply to the requested product. Stand-in: none.
    std::vector<std::string> refProductList;
    // Log collection is switched on and the code is one of the "|"-separated log-collection codes.
    bool isLctErrorCode(const std::string& code) const {
        if (!lctEnabled.load() || code.empty()) return false;
        const std::string list = lctErrorCodeList();
        size_t start = 0;
        while (start <= list.size()) {
            size_t end = list.find('|', start);
            if (end == std::string::npos) end = list.size();
            if (list.compare(start, end - start, code) == 0) return true;
            start = end + 1;
        }
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::string lctLocation_;
    std::string lctErrorCodeList_;
};


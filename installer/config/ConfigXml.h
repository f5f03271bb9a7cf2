#pragma once
// The installer's merged configuration: one table of texts filled from the bundle's config.xml, the
// context data embedded in the installer's disk image, an installed desktop application's
// configuration file and the command line. Every setting is read through one getter; an absent key
// reads as an empty text. Keys are case-sensitive; JSON member names are matched without regard to
// case.
//
// Thread safety: every operation may be called from any thread; getters return copies.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

class ProductXmlInputs;

class ConfigXml {
public:
    using TextMap = std::map<std::string, std::string>;
    using NestedTextMap = std::map<std::string, TextMap>;

    enum class ServiceEnvironment { Production, Stage, QE };

    // Notes whether the "sso.debug" marker exists in the console user's maker folder.
    ConfigXml();
    ConfigXml(const ConfigXml&) = delete;
    ConfigXml& operator=(const ConfigXml&) = delete;

    // ---- Input --------------------------------------------------------------------------------
    // Replaces the table by the root element's children (first of a name wins). False, with the
    // table unchanged, when the text does not parse or has no root element.
    bool initWithXmlString(const std::string& xml);
    // Merges the embedded context data. False when it is not JSON.
    bool initWithEmbeddedJson(const std::string& json);
    void setValue(const std::string& key, const std::string& value);
    void setEnvironment(const std::string& environment);
    void setIgnoreProductInstall();
    // Sets context_guid; the GUID counts as generated when generated is exactly "true".
    void setContextGuid(const std::string& guid, const std::string& generated);
    void setSigninHereChosen(bool chosen);

    // ---- Supplied by the application context ----------------------------------------------------
    // 1 native, 2 translated (OOBEUtils::GetCurrentOSArchitecture); 1 until set. Set it before the
    // platform priority list is first used (initWithEmbeddedJson uses it).
    void setArchitecture(uint32_t architecture);
    void setSilentRun(bool silent);
    // Whether a user is signed in (UserProfile::checkIfUserLoggedIn); not signed in until set. Called
    // without the configuration's lock held.
    void setUserLoggedInCheck(std::function<bool()> check);
    // Inputs of createProductXml; not owned, must outlive its use. Without it: no description passed
    // yet, neither launch state, no dialog skip, no reference products, a fresh install.
    void setProductXmlInputs(const ProductXmlInputs* inputs);

    // ---- Getters --------------------------------------------------------------------------------
    std::string getCampaignId() const;
    std::string getVariationId() const;
    std::vector<std::string> getCampaignIds() const;
    std::vector<std::string> getVariationIds() const;
    std::string getEnvironment() const;
    bool isStageEnvironment() const;
    std::string getServiceBaseUrl(bool cdn) const;
    std::string getPackageServiceUrl() const;
    std::string getFeatureServiceUrl() const;
    std::string getProductServiceUrl() const;
    std::string getManifestUrl() const;
    std::string getSapCode() const;
    std::string getVersion() const;
    std::string getProductName() const;
    std::string getLocale() const;
    int64_t getProductSize() const;
    bool isContextIDType2() const;
    std::string getContextID() const;
    std::string getActionList() const;
    std::string getComponent() const;
    std::string getVisitorGuid() const;
    TextMap getContextParamsMap() const;
    TextMap getDeepLinkParams() const;
    std::string getContextParamsString() const;
    std::string getAdditionalProducts() const;
    std::string getUserGuid() const;
    std::string getSecondarySapCode() const;
    std::string getBrowser() const;
    // The configured GUID, or one generated (without braces) and stored on the first call.
    // generated receives "true" when this process generated it, else "false".
    std::string getContextGuid(std::string& generated);
    std::string getContextGuid();
    std::string getProductContextParams() const;
    bool shouldSkipProductInstall() const;
    bool isInAppInstaller() const;
    std::string getContextComName() const;
    std::string getContextSvcName() const;
    std::string getContextOrigin() const;
    bool isIgnoreProductInstall() const;
    std::string getInstallerWaitTime() const;
    bool shouldUpdateQWD() const;
    bool isLegacyVossenAvailable() const;
    bool isWebSSOEnabled() const;
    bool isSSOPollingEnabled() const;
    // Web sign-in is enabled and its polling is switched off.
    bool isSSOPollingDisabled() const;
    bool isSigninHereEnabled() const;
    // The value of a key, or fallback when the key is absent or empty.
    std::string getSetting(const std::string& key, const std::string& fallback) const;
    // Platform words in priority order, built on first use.
    std::vector<std::string> initPlatformPriorityList();

    // ---- Product description file -------------------------------------------------------------
    // Writes the product_info document at path; true on success.
    bool createProductXml(const std::string& path, bool addActionList, bool addSapCode);

    // The built-in service origins and CDNs ("https://" and a host, no path).
    static std::string serviceBaseUrlFor(ServiceEnvironment environment, bool cdn);
    // Decodes %XX escapes; a "%" without two hexadecimal digits, and the last two characters of the
    // text, are copied unchanged.
    static std::string decodePercentEscapes(const std::string& text);

private:
    std::string text(const std::string& key) const;
    bool has(const std::string& key) const;
    bool isTrue(const std::string& key) const;
    void parseContextParams(const Json::Value& root);
    void readValuesFromFGFeaturesList(const Json::Value& root);
    void readArchitectureProductSize(const Json::Value& root);

    mutable std::recursive_mutex mutex_;
    TextMap values_;
    TextMap contextParams_;
    NestedTextMap nestedContextParams_;
    std::vector<std::string> campaignIds_;
    std::vector<std::string> variationIds_;
    std::vector<std::string> platformPriority_;
    bool contextGuidGenerated_ = false;
    bool ssoDebugMarker_ = false;
    bool signinHereChosen_ = false;

    uint32_t architecture_ = 1;
    bool silentRun_ = false;
    std::function<bool()> userLoggedInCheck_;
    const ProductXmlInputs* productXmlInputs_ = nullptr;
};

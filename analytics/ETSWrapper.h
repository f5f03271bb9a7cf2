#pragma once
// The analytics wrapper. Its event filter refuses every event, so nothing is transmitted; events
// are kept in memory so that runs can be observed.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct VOZProgressRecord;

class ETSWrapper {
public:
    static ETSWrapper* getInstance();
    static void destroyInstance();

    void sendEvent(const std::string& eventType);
    void sendEvent(const std::string& eventType, std::map<std::string, std::string> data);

    // "pxb-pii-already-accepted" or "pxb-pii-notice-continue" with the consent data.
    void sendPiiConsentEvent(std::map<std::string, std::string> data, bool alreadyAccepted);
    // "pxb-proxy-mode".
    void sendProxyModeEvent();
    // "pxb-carousel-load-start" (non-zero) or "pxb-carousel-load-end" (0); the first of each kind only.
    void sendCarouselLoadEvent(int isStart);

    void setInstallType(const std::string& type);
    std::string installType() const;
    void setInstalledVersion(const std::string& version);
    std::string installedVersion() const;

    // Credentials for the analytics framework's requests; the password is never logged or recorded.
    void setProxyCredentials(const std::string& user, const std::string& password);
    std::string proxyUser() const;
    // The user's GUID and country code for the events.
    void setUserGuid(const std::string& guid);
    std::string userGuid() const;
    void setCountryCode(const std::string& code);
    std::string countryCode() const;

    void sendQuitReport();
    void sendDownloadRetryEvent(const std::string& errorText);

    // Download and install events of the desktop-application install.
    void sendDownloadStartEvent();
    void sendDownloadEndEvent(const VOZProgressRecord& record);
    void sendDownloadFatalErrorEvent(const std::string& error, const std::string& subError, bool cancelled,
                                     const VOZProgressRecord& record);
    void sendInstallStartEvent();
    void sendInstallEndEvent();
    void sendInstallFatalErrorEvent(const std::string& error);

    // The install-library's result text after a failed install.
    void setInstallStatus(const std::string& text);
    std::string installStatus() const;

    // The analytics name of an installer or download error code; false when the table has none.
    bool getErrorName(int32_t code, std::string& name) const;

    std::vector<std::map<std::string, std::string>> submittedEvents() const;

private:
    ETSWrapper();
    mutable std::mutex mutex_;
    std::string proxyUser_;
    std::string proxyPassword_;
    std::string userGuid_;
    std::string countryCode_;
    std::string installType_;
    std::string installedVersion_;
    std::string installStatus_;
    std::map<int32_t, std::string> errorNames_;
    bool carouselStartSent_ = false;
    bool carouselEndSent_ = false;
    std::vector<std::map<std::string, std::string>> submitted_;
};

#pragma once
// The analytics wrapper: front of the analytics framework (set up on first use, shut down by
// destroyInstance) with one builder per analytics event. Its event filter refuses every event: a
// builder that reaches it logs the refusal and sends nothing. Builders return 0, or 1 when the
// event's precondition is not met (then nothing is logged). Every event handed to a builder is
// also kept, newest last and at most kRecordLimit of them, so that runs can be observed.
#include <atomic>
#include <cstddef>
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

    static constexpr size_t kRecordLimit = 512;

    // Logs "Inside ETSWrapper::isAllowedETSEvent | ETS Event not allowed <name>"; always false.
    static bool isAllowedETSEvent(const std::string& eventName);

    int32_t sendEvent(const std::string& eventType);
    int32_t sendEvent(const std::string& eventType, std::map<std::string, std::string> data);

    // "pxb-pii-already-accepted" or "pxb-pii-notice-continue" with the consent data.
    int32_t sendPiiConsentEvent(std::map<std::string, std::string> data, bool alreadyAccepted);
    // "pxb-proxy-mode".
    int32_t sendProxyModeEvent();
    // "pxb-carousel-load-start" or "pxb-carousel-load-end"; only the first of each kind.
    int32_t sendCarouselLoadEvent(bool isStart);

    void setInstallType(const std::string& type);
    std::string installType() const;
    void setInstalledVersion(const std::string& version);
    std::string installedVersion() const;

    // Credentials for the analytics framework's requests; the password is only handed on.
    void setProxyCredentials(const std::string& user, const std::string& password);
    std::string proxyUser() const;
    // The user's GUID and country code for the events.
    void setUserGuid(const std::string& guid);
    std::string userGuid() const;
    void setCountryCode(const std::string& code);
    std::string countryCode() const;

    int32_t sendQuitReport();
    // Only between the download's start and the install's start.
    int32_t sendDownloadRetryEvent(const std::string& errorText);

    // Download and install events of the desktop-application install. The download's end and
    // fatal error need its start, the install's end and fatal error need its start.
    int32_t sendDownloadStartEvent();
    int32_t sendDownloadEndEvent(const VOZProgressRecord& record);
    int32_t sendDownloadFatalErrorEvent(const std::string& error, const std::string& subError, bool cancelled,
                                        const VOZProgressRecord& record);
    int32_t sendInstallStartEvent();
    int32_t sendInstallEndEvent();
    int32_t sendInstallFatalErrorEvent(const std::string& error);

    // The install-library's result text after a failed install.
    void setInstallStatus(const std::string& text);
    std::string installStatus() const;

    // The analytics name of an installer or download error code; false when the table has none.
    bool getErrorName(int32_t code, std::string& name) const;

    // The events handed to the builders, each with its "eventType".
    std::vector<std::map<std::string, std::string>> submittedEvents() const;
    // The analytics framework's client-app descriptor of this wrapper.
    std::string clientAppDescriptorId() const;

private:
    ETSWrapper();
    ~ETSWrapper();
    void record(const std::string& eventType, std::map<std::string, std::string> data);

    mutable std::mutex mutex_;
    std::atomic<bool> downloadStarted_{false};
    std::atomic<bool> installStarted_{false};
    std::atomic<bool> downloadFatalErrorSent_{false};
    std::atomic<bool> carouselStartSent_{false};
    std::atomic<bool> carouselEndSent_{false};
    std::string clientAppDescriptorId_;
    std::string proxyUser_;
    std::string userGuid_;
    std::string countryCode_;
    std::string installType_;
    std::string installedVersion_;
    std::string installStatus_;
    std::map<int32_t, std::string> errorNames_;
    std::vector<std::map<std::string, std::string>> submitted_;
};

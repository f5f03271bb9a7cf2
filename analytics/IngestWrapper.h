#pragma once
// The telemetry wrapper. Events are built with the attribute names the ingest service expects and
// kept in memory; nothing is posted from this build.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class IngestWrapper {
public:
    using Attributes = std::map<std::string, std::string>;

    static IngestWrapper* getInstance();
    static void destroyInstance();

    bool initialize(bool offline);
    bool isInitialized() const;
    bool isOffline() const;

    void setUpdate(bool update);
    bool isUpdate() const;
    void setInstalledVersion(const std::string& version);
    std::string installedVersion() const;
    std::string getInstallTypeName() const;

    void sendEvent(const std::string& contextId, const std::string& subcategory, const std::string& type,
                   const std::string& subtype, const std::string& value, const Attributes& extra = {});
    void sendErrorEvent(const std::string& contextId, const std::string& subcategory,
                        const std::string& subtype, uint32_t errorCode, const std::string& errorType,
                        const std::string& description, uint32_t subErrorCode, const Attributes& extra = {});

    // The workflow as the telemetry sees it at the moment of a call; the installer supplies it.
    struct WorkflowView {
        uint32_t screen = 0;
        std::string screenName;  // "MAIN_SCREEN"
        std::string stateName;   // "SHOW_MAIN_SCREEN"
        bool ssoInfoShown = false;  // the view mediator's showSSOInfo flag
        int32_t minutesLeftMin = 0;
        int32_t minutesLeftMax = 0;
        int32_t progress = 0;
        std::string errorCodeText;  // "P123", "K716", "206"
        std::string subErrorCode;
        std::string errorDescription;
        int32_t screenElapsedSeconds = 0;
    };
    // Without a source the workflow reads as on its first screen with no error.
    void setWorkflowSource(std::function<WorkflowView()> source);
    // The stage name of the current screen: "Boot Strap", "Elevation+SSO", "SSO" or "SUSI", "PII",
    // the install type name; empty for an unknown screen.
    std::string getWorkflowStage() const;
    // event.value (minutes left, lower bound, in ms), qwi.minutes_left_max and event.count (progress).
    void addProgressData(Attributes& attributes) const;
    // event.error_code and event.error_type of the current error code text, qwi.sub_error_code and
    // event.error_desc; nothing for an empty value.
    void addErrorData(Attributes& attributes) const;
    // event.pagename, qwi.screen_time_elapsed and ui.sequence.
    void addScreenData(Attributes& attributes) const;

    // The quit event; the workflow supplies its screen, progress and error attributes.
    void sendQuitEvent(const Attributes& workflowData);

    // Credentials for the telemetry HTTP handler; the password is never logged or recorded.
    void setProxyCredentials(const std::string& user, const std::string& password);
    std::string proxyUser() const;
    // The user's data for the events' user attributes.
    void setUserGuid(const std::string& guid);
    void setUserServiceLevel(const std::string& level);
    void setUserServiceCode(const std::string& code);
    void setCountryCode(const std::string& code);
    struct UserData {
        std::string guid, serviceLevel, serviceCode, countryCode;
    };
    UserData userData() const;

    // Adds "qwi.<name>" = text for every //install_result/ets_params/param of the install library's
    // result XML to extra; an unparsable text adds nothing.
    void addVOZStatusData(const std::string& statusXml, Attributes& extra, const std::string& errorText);

    // Whether the download start and the install start were reported (the end and error events
    // are sent only after their start).
    void setDownloadStartReported(bool reported);
    bool isDownloadStartReported() const;
    void setInstallStartReported(bool reported);
    bool isInstallStartReported() const;

    std::vector<Attributes> sentEvents() const;

private:
    IngestWrapper() = default;
    mutable std::mutex mutex_;
    bool initialized_ = false;
    bool offline_ = false;
    bool update_ = false;
    std::string installedVersion_;
    std::string proxyUser_;
    std::string proxyPassword_;
    UserData user_;
    bool downloadStartReported_ = false;
    bool installStartReported_ = false;
    std::vector<Attributes> sent_;
    std::function<WorkflowView()> workflowSource_;

    WorkflowView workflowView() const;
};

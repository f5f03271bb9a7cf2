#pragma once
// The installer's single entry for telemetry. Configures the telemetry SDK once, sends the common
// attributes once, and turns each sender's words into the flat fields of the ingest schema, with
// the per-event fields refreshed before every event (they win over a caller's fields). Every event
// is also kept in two bounded records: as its sender built it and as it was handed to the SDK.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analytics/IngestSettings.h"

class VantrelIngestWrapper;

class IngestWrapper {
public:
    using Attributes = std::map<std::string, std::string>;

    static IngestWrapper* getInstance();
    static void destroyInstance();

    // Configures the SDK and sends the common attributes; always true.
    bool initialize(bool isESD);
    bool isInitialized() const;

    void setUpdate(bool update);
    bool isUpdate() const;
    void setInstalledVersion(const std::string& version);
    std::string installedVersion() const;
    std::string getInstallTypeName() const;

    // 1 when the SDK accepted the event, 0 otherwise.
    int32_t sendEvent(const std::string& contextId, const std::string& subcategory, const std::string& type,
                      const std::string& subtype, const std::string& value, const Attributes& extra = {});
    int32_t sendErrorEvent(const std::string& contextId, const std::string& subcategory,
                           const std::string& subtype, uint32_t errorCode, const std::string& errorType,
                           const std::string& description, uint32_t subErrorCode,
                           const Attributes& extra = {});

    // The workflow as the telemetry sees it at the moment of a call; the installer supplies it.
    struct WorkflowView {
        uint32_t screen = 0;
        std::string screenName;     // "MAIN_SCREEN"
        std::string stateName;      // "SHOW_MAIN_SCREEN"
        bool ssoInfoShown = false;  // the view mediator's showSSOInfo flag
        bool socialSignIn = false;  // the view mediator's social sign-in flag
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

    // What the events take from the application context, its configuration and the user's profile.
    struct ContextView {
        std::string locale;
        bool silent = false;
        bool stage = false;  // the configuration's stage environment
        std::string sessionId;
        std::string edtWorkflow;  // "true" for the EDT workflow
        std::string appVersion;   // the desktop application's version
        std::string visitorGuid, referrer, component, contextComName, campaignId, variationId, svcName;
        std::string sapCode, productName, contextGuid, contextParams, contextParamsString;
        bool contextGenerated = false;
        std::string signinClientId;
        std::string orgId, authId, accountType, userGuid, serviceLevel, serviceCode, countryCode;
    };
    void setContextSource(std::function<ContextView()> source);
    // Settings in force from the next initialize.
    void setSettings(const IngestSettings& settings);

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
    // The quit event with the workflow's stage, screen, error and (on the main screen) progress.
    int32_t sendQuitEvent();

    // Credentials for the telemetry HTTP handler; the password is never logged or recorded.
    void setProxyCredentials(const std::string& user, const std::string& password);
    std::string proxyUser() const;
    // The user's identifiers; an empty value changes nothing.
    void setUserGuid(const std::string& guid);
    void setUserServiceLevel(const std::string& level);
    void setUserServiceCode(const std::string& code);
    void setCountryCode(const std::string& code);
    struct UserData {
        std::string guid, serviceLevel, serviceCode, countryCode;
    };
    UserData userData() const;

    // Adds "qwi.<name>" = text for every //install_result/ets_params/param of the install library's
    // result XML to extra and lists them in summary; false (extra unchanged) for an unparsable text.
    bool addVOZStatusData(const std::string& statusXml, Attributes& extra, std::string& summary);

    // Whether the download start and the install start were reported (the end and error events
    // are sent only after their start).
    void setDownloadStartReported(bool reported);
    bool isDownloadStartReported() const;
    void setInstallStartReported(bool reported);
    bool isInstallStartReported() const;

    // The latest events as the senders built them, oldest first (at most kRecordLimit).
    std::vector<Attributes> sentEvents() const;
    // The same events as handed to the SDK, with the per-event fields merged in.
    std::vector<Attributes> submittedEvents() const;
    // Waits until the processor-name lookup started by initialize has ended.
    void waitForCpuName();
    // The common attributes of the last initialize.
    Attributes commonAttributes() const;
    static constexpr size_t kRecordLimit = 1000;

private:
    IngestWrapper();
    ~IngestWrapper();

    WorkflowView workflowView() const;
    ContextView contextView() const;
    Attributes buildCommonAttributes(bool isESD, const ContextView& context);
    void updateEventFields(const ContextView& context);
    int32_t postEvent(const Attributes& fields);
    void setField(const std::string& key, const std::string& value);

    mutable std::mutex mutex_;  // every field below
    bool initialized_ = false;
    bool update_ = false;
    std::string installedVersion_;
    std::string proxyUser_;
    UserData user_;
    bool downloadStartReported_ = false;
    bool installStartReported_ = false;
    std::string osBitness_;
    std::string osVersionText_;
    std::string userAgent_;
    Attributes eventFields_;
    Attributes common_;
    std::deque<Attributes> sent_;
    std::deque<Attributes> submitted_;
    IngestSettings settings_;
    std::function<WorkflowView()> workflowSource_;
    std::function<ContextView()> contextSource_;
    std::unique_ptr<VantrelIngestWrapper> ingest_;
    std::thread cpuThread_;  // writes source.device once; joined by the destructor
};

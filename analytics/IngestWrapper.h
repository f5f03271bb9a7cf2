#pragma once
// The telemetry wrapper. Events are built with the attribute names the ingest service expects and
// kept in memory; nothing is posted from this build.
#include <cstdint>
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
};

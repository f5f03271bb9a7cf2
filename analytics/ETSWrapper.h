#pragma once
// The analytics wrapper. Its event filter refuses every event, so nothing is transmitted; events
// are kept in memory so that runs can be observed.
#include <map>
#include <mutex>
#include <string>
#include <vector>

class ETSWrapper {
public:
    static ETSWrapper* getInstance();
    static void destroyInstance();

    void sendEvent(const std::string& eventType);
    void sendEvent(const std::string& eventType, std::map<std::string, std::string> data);

    void setInstallType(const std::string& type);
    std::string installType() const;
    void setInstalledVersion(const std::string& version);
    std::string installedVersion() const;

    // Credentials for the analytics framework's requests; the password is never logged or recorded.
    void setProxyCredentials(const std::string& user, const std::string& password);
    std::string proxyUser() const;

    void sendQuitReport();
    void sendDownloadRetryEvent(const std::string& errorText);

    // The analytics name of an installer error code; false when the table has none.
    bool getErrorName(int code, std::string& name) const;

    std::vector<std::map<std::string, std::string>> submittedEvents() const;

private:
    ETSWrapper();
    mutable std::mutex mutex_;
    std::map<int, std::string> errorNames_;
    std::string proxyUser_;
    std::string proxyPassword_;
    std::string installType_;
    std::string installedVersion_;
    std::vector<std::map<std::string, std::string>> submitted_;
};

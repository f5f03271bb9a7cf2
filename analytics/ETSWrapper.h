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

    std::vector<std::map<std::string, std::string>> submittedEvents() const;

private:
    ETSWrapper() = default;
    mutable std::mutex mutex_;
    std::string installType_;
    std::string installedVersion_;
    std::vector<std::map<std::string, std::string>> submitted_;
};

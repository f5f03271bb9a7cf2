#include "analytics/ETSWrapper.h"

namespace {
std::mutex gInstanceMutex;
ETSWrapper* gInstance = nullptr;
}  // namespace

ETSWrapper* ETSWrapper::getInstance() {
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    if (!gInstance) gInstance = new ETSWrapper();
    return gInstance;
}

void ETSWrapper::destroyInstance() {
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    delete gInstance;
    gInstance = nullptr;
}

void ETSWrapper::sendEvent(const std::string& eventType) {
    sendEvent(eventType, {});
}

void ETSWrapper::sendEvent(const std::string& eventType, std::map<std::string, std::string> data) {
    data["eventType"] = eventType;
    std::lock_guard<std::mutex> lock(mutex_);
    submitted_.push_back(std::move(data));
}

void ETSWrapper::setInstallType(const std::string& type) {
    std::lock_guard<std::mutex> lock(mutex_);
    installType_ = type;
}

std::string ETSWrapper::installType() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return installType_;
}

void ETSWrapper::setInstalledVersion(const std::string& version) {
    std::lock_guard<std::mutex> lock(mutex_);
    installedVersion_ = version;
}

std::string ETSWrapper::installedVersion() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return installedVersion_;
}

std::vector<std::map<std::string, std::string>> ETSWrapper::submittedEvents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return submitted_;
}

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

ETSWrapper::ETSWrapper() : errorNames_{{201, "VOZ_STATUS_DOWNLOAD_ERROR"}, {-20, "ERROR_WRITE_PERMISSION"}} {}

void ETSWrapper::setProxyCredentials(const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> lock(mutex_);
    proxyUser_ = user;
    proxyPassword_ = password;
}

std::string ETSWrapper::proxyUser() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return proxyUser_;
}

void ETSWrapper::sendQuitReport() {
    sendEvent("quit");
}

void ETSWrapper::sendDownloadRetryEvent(const std::string& errorText) {
    sendEvent("download-retry", {{"errorText", errorText}});
}

bool ETSWrapper::getErrorName(int code, std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = errorNames_.find(code);
    if (it == errorNames_.end()) return false;
    name = it->second;
    return true;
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

#include "analytics/ETSWrapper.h"

#include <cstdio>

#include "foundation/FoundationLog.h"
#include "installer/VozRecords.h"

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

ETSWrapper::ETSWrapper()
    : errorNames_{
          {201, "VOZ_STATUS_DOWNLOAD_ERROR"},
          {-4, "ERROR_HTTP_INVALID_URL"},
          {-7, "ERROR_CLIENT_AUTHENTICATION_REQUIRED"},
          {-8, "ERROR_PROXY_AUTHENTICATION_REQUIRED"},
          {-9, "ERROR_UNKNOWN"},
          {-10, "ERROR_INVALID_CONFIGURATION"},
          {-15, "ERROR_HTTP_BYTE_RANGE_NOT_SUPPORTED"},
          {-20, "ERROR_WRITE_PERMISSION"},
          {-30, "ERROR_OUTPUT_DISK_FULL"},
          {-40, "ERROR_HTTP_FAILURE"},
          {-45, "ERROR_SERVER_UNRESPONSIVE"},
          {-50, "ERROR_NETWORK_UNAVAILABLE"},
          {-55, "ERROR_BITS_SWAPPED_ON_SERVER"},
          {-60, "ERROR_DOWNLOAD_FILE_INVALID"},
          {-70, "ERROR_FILE_HANDLING"},
          {-80, "ERROR_BAD_PATH_NAME"},
          {-90, "ERROR_PATH_TOO_LONG"},
          {-100, "ERROR_RENAME_FAILED"},
      } {}

namespace {
std::string Percent(const VOZProgressRecord& record) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(record.percent));
    return buf;
}
}  // namespace

void ETSWrapper::sendDownloadStartEvent() {
    sendEvent("DownloadStart");
}

void ETSWrapper::sendDownloadEndEvent(const VOZProgressRecord& record) {
    sendEvent("DownloadEnd", {{"progress", Percent(record)}});
}

void ETSWrapper::sendDownloadFatalErrorEvent(const std::string& error, const std::string& subError,
                                             bool cancelled, const VOZProgressRecord& record) {
    sendEvent("DownloadFatalError", {{"error", error},
                                     {"subError", subError},
                                     {"cancelled", cancelled ? "true" : "false"},
                                     {"progress", Percent(record)}});
}

void ETSWrapper::sendInstallStartEvent() {
    sendEvent("InstallStart");
}

void ETSWrapper::sendInstallEndEvent() {
    sendEvent("InstallEnd");
}

void ETSWrapper::sendInstallFatalErrorEvent(const std::string& error) {
    sendEvent("InstallFatalError", {{"error", error}});
}

void ETSWrapper::setInstallStatus(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    installStatus_ = text;
}

std::string ETSWrapper::installStatus() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return installStatus_;
}

bool ETSWrapper::getErrorName(int32_t code, std::string& name) const {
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

void ETSWrapper::sendPiiConsentEvent(std::map<std::string, std::string> data, bool alreadyAccepted) {
    sendEvent(alreadyAccepted ? "pxb-pii-already-accepted" : "pxb-pii-notice-continue", std::move(data));
}

void ETSWrapper::sendProxyModeEvent() {
    OOBEUtils::Report(nullptr, 10, "ETSWrapper", "Sending proxy ETS event : eventType : pxb-proxy-mode");
    sendEvent("pxb-proxy-mode");
}

void ETSWrapper::sendCarouselLoadEvent(int isStart) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bool& sent = isStart ? carouselStartSent_ : carouselEndSent_;
        if (sent) return;
        sent = true;
    }
    sendEvent(isStart ? "pxb-carousel-load-start" : "pxb-carousel-load-end");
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

void ETSWrapper::setUserGuid(const std::string& guid) {
    std::lock_guard<std::mutex> lock(mutex_);
    userGuid_ = guid;
}

std::string ETSWrapper::userGuid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return userGuid_;
}

void ETSWrapper::setCountryCode(const std::string& code) {
    std::lock_guard<std::mutex> lock(mutex_);
    countryCode_ = code;
}

std::string ETSWrapper::countryCode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return countryCode_;
}

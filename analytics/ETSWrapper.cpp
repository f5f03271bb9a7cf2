/*
 * Keeps a bounded in-memory list of installer events together with the install status, type,
 * version, user and country values reported with them. The send functions add a record and then
 * log an event name through isAllowedETSEvent(); they do not queue anything with the analytics
 * framework. Download and install events also depend on flags set by their start events. Creating
 * the instance starts the framework and deleting it shuts the framework down, while one mutex
 * guards the strings and the list.
 */
#include "analytics/ETSWrapper.h"

#include <cstdio>

#include "analytics/AnalyticsFramework.h"
#include "foundation/FoundationLog.h"
#include "foundation/VozRecords.h"

namespace {
// Held during construction and deletion too, so getInstance() waits while an old instance shuts
// down.
std::mutex gInstanceMutex;
ETSWrapper* gInstance = nullptr;

// The production event-tracking endpoint.
constexpr int32_t kAnalyticsEnvironment = 7;
constexpr int32_t kShutdownWaitSeconds = 20;
constexpr const char* kServiceEvent = "OQWX_SERVICE";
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
      } {
    AnalyticsFramework::Initialize(nullptr, kAnalyticsEnvironment, nullptr, nullptr);
    // The id is written only when registration succeeds; otherwise the member keeps its initial
    // value.
    AnalyticsFramework::SetClientAppDescriptor(&clientAppDescriptorId_, "oqwx_client", "2.12.0.23", "oqwx");
}

ETSWrapper::~ETSWrapper() {
    // Comes before Uninitialize() to limit the wait: a stopping worker first handles everything
    // still queued, and this call discards what is left after 20 seconds. An event already being
    // posted is still waited for.
    AnalyticsFramework::Shutdown(kShutdownWaitSeconds);
    AnalyticsFramework::Uninitialize();
}

// Answers false for every name, and the send functions ignore the answer, so the call only leaves
// a log line.
bool ETSWrapper::isAllowedETSEvent(const std::string& eventName) {
    OOBEUtils::Report(nullptr, 30, "ETSWrapper", "Inside ETSWrapper::isAllowedETSEvent | ETS Event not allowed %s",
                      eventName.c_str());
    return false;
}

void ETSWrapper::record(const std::string& eventType, std::map<std::string, std::string> data) {
    // Written last, so it replaces an "eventType" entry supplied by the caller.
    data["eventType"] = eventType;
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops the oldest record to make room, so the list holds the latest kRecordLimit events in
    // the order they arrived.
    if (submitted_.size() >= kRecordLimit) submitted_.erase(submitted_.begin());
    submitted_.push_back(std::move(data));
}

std::string ETSWrapper::clientAppDescriptorId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clientAppDescriptorId_;
}

namespace {
// Gives two decimals, so 50 becomes "50.00".
std::string Percent(const VOZProgressRecord& record) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(record.percent));
    return buf;
}
}  // namespace

// A refused event's data is dropped here.
int32_t ETSWrapper::sendDownloadStartEvent() {
    downloadStarted_ = true;
    record("DownloadStart", {});
    isAllowedETSEvent("OQWX_BOOTSTRAP_DL_START");
    return 0;
}

int32_t ETSWrapper::sendDownloadEndEvent(const VOZProgressRecord& progress) {
    // Recorded before the check, so an end without a start still shows up in submittedEvents()
    // although the call returns 1.
    record("DownloadEnd", {{"progress", Percent(progress)}});
    if (!downloadStarted_) return 1;
    isAllowedETSEvent("OQWX_BOOTSTRAP_DL_END");
    return 0;
}

int32_t ETSWrapper::sendDownloadFatalErrorEvent(const std::string& error, const std::string& subError,
                                                bool cancelled, const VOZProgressRecord& progress) {
    record("DownloadFatalError", {{"error", error},
                                  {"subError", subError},
                                  {"cancelled", cancelled ? "true" : "false"},
                                  {"progress", Percent(progress)}});
    if (!downloadStarted_) return 1;
    // Set only for an error that follows a download start; an earlier one is recorded and returns
    // 1.
    downloadFatalErrorSent_ = true;
    isAllowedETSEvent("OQWX_BOOTSTRAP_DL_FATAL_ERROR");
    return 0;
}

int32_t ETSWrapper::sendInstallStartEvent() {
    installStarted_ = true;
    record("InstallStart", {});
    isAllowedETSEvent("OQWX_BOOTSTRAP_INSTALL_START");
    return 0;
}

int32_t ETSWrapper::sendInstallEndEvent() {
    record("InstallEnd", {});
    // Returns 1 when no install start came first; the record above is kept either way.
    if (!installStarted_) return 1;
    isAllowedETSEvent("OQWX_BOOTSTRAP_INSTALL_END");
    return 0;
}

int32_t ETSWrapper::sendInstallFatalErrorEvent(const std::string& error) {
    record("InstallFatalError", {{"error", error}});
    if (!installStarted_) return 1;
    isAllowedETSEvent("OQWX_BOOTSTRAP_INSTALL_FATAL_ERROR");
    return 0;
}

void ETSWrapper::setInstallStatus(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    installStatus_ = text;
}

std::string ETSWrapper::installStatus() const {
    // The getters return copies made under the lock, so a caller's value is not affected by a
    // later set.
    std::lock_guard<std::mutex> lock(mutex_);
    return installStatus_;
}

bool ETSWrapper::getErrorName(int32_t code, std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = errorNames_.find(code);
    // name is left untouched for an unknown code: -30 gives "ERROR_OUTPUT_DISK_FULL", while 0
    // returns false.
    if (it == errorNames_.end()) return false;
    name = it->second;
    return true;
}

int32_t ETSWrapper::sendEvent(const std::string& eventType) {
    return sendEvent(eventType, {});
}

int32_t ETSWrapper::sendEvent(const std::string& eventType, std::map<std::string, std::string> data) {
    record(eventType, std::move(data));
    isAllowedETSEvent(kServiceEvent);
    return 0;
}

int32_t ETSWrapper::sendPiiConsentEvent(std::map<std::string, std::string> data, bool alreadyAccepted) {
    // One record is made, but two names are logged: the service event inside sendEvent() and the
    // consent event after it.
    sendEvent(alreadyAccepted ? "pxb-pii-already-accepted" : "pxb-pii-notice-continue", std::move(data));
    isAllowedETSEvent(alreadyAccepted ? "DATA_COLLECTION_CONSENT_ALREADY_ACCEPTED" : "DATA_COLLECTION_CONSENT_ACCEPTED");
    return 0;
}

int32_t ETSWrapper::sendProxyModeEvent() {
    OOBEUtils::Report(nullptr, 10, "ETSWrapper", "Sending proxy ETS event : eventType : pxb-proxy-mode");
    return sendEvent("pxb-proxy-mode");
}

int32_t ETSWrapper::sendCarouselLoadEvent(bool isStart) {
    std::atomic<bool>& sent = isStart ? carouselStartSent_ : carouselEndSent_;
    // exchange sets the flag and reads its old value in one step, so of two threads reporting the
    // same phase only one makes a record. Start and end have separate flags, and an end does not
    // require a start.
    if (sent.exchange(true)) return 0;
    return sendEvent(isStart ? "pxb-carousel-load-start" : "pxb-carousel-load-end");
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
    // Copies the whole list, so the caller can walk it while other threads go on recording.
    std::lock_guard<std::mutex> lock(mutex_);
    return submitted_;
}

void ETSWrapper::setProxyCredentials(const std::string& user, const std::string& password) {
    {
        // Only the user name is kept here; the password is just passed on. The lock is released
        // before the call into the framework, which takes locks of its own.
        std::lock_guard<std::mutex> lock(mutex_);
        proxyUser_ = user;
    }
    AnalyticsFramework::SetProxyCredentials(user.c_str(), password.c_str());
}

std::string ETSWrapper::proxyUser() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return proxyUser_;
}

int32_t ETSWrapper::sendQuitReport() {
    return sendEvent("pxb-quit-clicked");
}

int32_t ETSWrapper::sendDownloadRetryEvent(const std::string& errorText) {
    record("download-retry", {{"errorText", errorText}});
    // A retry counts only between the download start and the install start; outside that span it
    // is recorded and returns 1.
    if (!downloadStarted_ || installStarted_) return 1;
    isAllowedETSEvent("OQWX_BOOTSTRAP_DL_RETRY");
    return 0;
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

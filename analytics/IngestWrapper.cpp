#include "analytics/IngestWrapper.h"

#include <cstdlib>

#include "foundation/FoundationLog.h"
#include "foundation/XmlDocument.h"

namespace {
std::mutex gInstanceMutex;
IngestWrapper* gInstance = nullptr;
}  // namespace

IngestWrapper* IngestWrapper::getInstance() {
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    if (!gInstance) gInstance = new IngestWrapper();
    return gInstance;
}

void IngestWrapper::destroyInstance() {
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    delete gInstance;
    gInstance = nullptr;
}

bool IngestWrapper::initialize(bool offline) {
    std::lock_guard<std::mutex> lock(mutex_);
    initialized_ = true;
    offline_ = offline;
    return true;
}

bool IngestWrapper::isInitialized() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return initialized_;
}

bool IngestWrapper::isOffline() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return offline_;
}

void IngestWrapper::setUpdate(bool update) {
    std::lock_guard<std::mutex> lock(mutex_);
    update_ = update;
}

bool IngestWrapper::isUpdate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return update_;
}

void IngestWrapper::setInstalledVersion(const std::string& version) {
    std::lock_guard<std::mutex> lock(mutex_);
    installedVersion_ = version;
}

std::string IngestWrapper::installedVersion() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return installedVersion_;
}

std::string IngestWrapper::getInstallTypeName() const {
    return isUpdate() ? "QWI Update" : "QWI Install";
}

void IngestWrapper::sendEvent(const std::string& contextId, const std::string& subcategory,
                              const std::string& type, const std::string& subtype, const std::string& value,
                              const Attributes& extra) {
    Attributes event;
    if (!contextId.empty()) event["event.context_guid"] = contextId;
    event["event.subcategory"] = subcategory;
    event["event.type"] = type;
    event["event.subtype"] = subtype;
    if (!value.empty()) event["event.value"] = value;
    for (const auto& [k, v] : extra)
        event.insert({k, v});  // never over a field already set
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(std::move(event));
}

void IngestWrapper::sendErrorEvent(const std::string& contextId, const std::string& subcategory,
                                   const std::string& subtype, uint32_t errorCode,
                                   const std::string& errorType, const std::string& description,
                                   uint32_t subErrorCode, const Attributes& extra) {
    Attributes event;
    if (!contextId.empty()) event["event.context_guid"] = contextId;
    event["event.subcategory"] = subcategory;
    event["event.type"] = "error";
    event["event.subtype"] = subtype;
    if (errorCode != 0) event["event.error_code"] = std::to_string(errorCode);
    if (subErrorCode != 0) event["qwi.sub_error_code"] = std::to_string(subErrorCode);
    event["event.error_type"] = errorType;
    event["event.error_desc"] = description;
    for (const auto& [k, v] : extra)
        event.insert({k, v});  // never over a field already set
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(std::move(event));
}

std::vector<IngestWrapper::Attributes> IngestWrapper::sentEvents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

void IngestWrapper::sendQuitEvent(const Attributes& workflowData) {
    sendEvent("", getInstallTypeName(), "quit", "user", "", workflowData);
}

void IngestWrapper::setProxyCredentials(const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> lock(mutex_);
    proxyUser_ = user;
    proxyPassword_ = password;
}

std::string IngestWrapper::proxyUser() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return proxyUser_;
}

void IngestWrapper::addVOZStatusData(const std::string& statusXml, Attributes& extra, const std::string&) {
    OOBEUtils::Report(nullptr, 30, "IngestWrapper", "Inside addVOZStatusData | VOZStatusXML: %s",
                      statusXml.c_str());
    XmlDocument doc;
    if (!doc.LoadString(statusXml)) {
        OOBEUtils::Report(nullptr, 40, "IngestWrapper", "Inside addVOZStatusData | Invalid XML");
        return;
    }
    uint32_t count = 0;
    for (const auto& param : doc.SelectNodeList("//install_result/ets_params/param", &count)) {
        if (!param) continue;
        extra["qwi." + std::string(param.attribute("name").value())] = param.text().get();
    }
}

void IngestWrapper::setDownloadStartReported(bool reported) {
    std::lock_guard<std::mutex> lock(mutex_);
    downloadStartReported_ = reported;
}

bool IngestWrapper::isDownloadStartReported() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return downloadStartReported_;
}

void IngestWrapper::setInstallStartReported(bool reported) {
    std::lock_guard<std::mutex> lock(mutex_);
    installStartReported_ = reported;
}

bool IngestWrapper::isInstallStartReported() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return installStartReported_;
}

void IngestWrapper::setUserGuid(const std::string& guid) {
    std::lock_guard<std::mutex> lock(mutex_);
    user_.guid = guid;
}

void IngestWrapper::setUserServiceLevel(const std::string& level) {
    std::lock_guard<std::mutex> lock(mutex_);
    user_.serviceLevel = level;
}

void IngestWrapper::setUserServiceCode(const std::string& code) {
    std::lock_guard<std::mutex> lock(mutex_);
    user_.serviceCode = code;
}

void IngestWrapper::setCountryCode(const std::string& code) {
    std::lock_guard<std::mutex> lock(mutex_);
    user_.countryCode = code;
}

IngestWrapper::UserData IngestWrapper::userData() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return user_;
}

void IngestWrapper::setWorkflowSource(std::function<WorkflowView()> source) {
    std::lock_guard<std::mutex> lock(mutex_);
    workflowSource_ = std::move(source);
}

IngestWrapper::WorkflowView IngestWrapper::workflowView() const {
    std::function<WorkflowView()> source;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        source = workflowSource_;
    }
    return source ? source() : WorkflowView();
}

std::string IngestWrapper::getWorkflowStage() const {
    const WorkflowView view = workflowView();
    if (view.screen == 0) return "Boot Strap";
    if (view.screen <= 2) return "Elevation+SSO";
    if (view.screen <= 9) return view.ssoInfoShown ? "SSO" : "SUSI";
    if (view.screen == 10) return "PII";
    if (view.screen <= 12) return getInstallTypeName();
    return {};
}

void IngestWrapper::addProgressData(Attributes& attributes) const {
    const WorkflowView view = workflowView();
    attributes["event.value"] = std::to_string(static_cast<int64_t>(view.minutesLeftMin) * 60000);
    attributes["qwi.minutes_left_max"] = std::to_string(view.minutesLeftMax);
    attributes["event.count"] = std::to_string(view.progress);
}

void IngestWrapper::addErrorData(Attributes& attributes) const {
    const WorkflowView view = workflowView();
    const std::string& code = view.errorCodeText;
    if (!code.empty()) {
        const char kind = code[0];
        const char* type = kind == 'P' ? "voz" : kind == 'C' ? "qwim" : kind == 'K' ? "yvm" : nullptr;
        if (type && std::atoi(code.c_str() + 1) != 0) {
            attributes["event.error_code"] = code.substr(1);
            attributes["event.error_type"] = type;
        } else {
            attributes["event.error_code"] = code;
            attributes["event.error_type"] = "yvm";
        }
    }
    if (!view.subErrorCode.empty()) attributes["qwi.sub_error_code"] = view.subErrorCode;
    if (!view.errorDescription.empty()) attributes["event.error_desc"] = view.errorDescription;
}

void IngestWrapper::addScreenData(Attributes& attributes) const {
    const WorkflowView view = workflowView();
    attributes["event.pagename"] = view.screenName;
    attributes["qwi.screen_time_elapsed"] = std::to_string(view.screenElapsedSeconds);
    attributes["ui.sequence"] = view.stateName;
}

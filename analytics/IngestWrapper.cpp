/*
 * Builds flat key/value telemetry events, merges them with a standing set of fields and passes
 * them to the ingest SDK wrapper. The senders fill a map and hand it to postEvent, which refreshes
 * the standing fields from the context source, merges the two, records both forms and submits the
 * result. initialize has to run first, because until it has created the SDK wrapper an event is
 * only recorded and its sender gets 0. One non-recursive mutex guards the shared state; it is
 * released before the context or workflow source is called and before an event is submitted, so
 * helpers that lock it themselves must be called without it.
 */
#include "analytics/IngestWrapper.h"

#include <cstdlib>

#include "analytics/VantrelIngestCommonData.h"
#include "analytics/VantrelIngestHttpHandler.h"
#include "analytics/VantrelIngestWrapper.h"
#include "analytics/WorkflowId.h"
#include "foundation/FoundationLog.h"
#include "foundation/SystemInfo.h"
#include "foundation/XmlDocument.h"

namespace {

constexpr const char* kTag = "Ingest";
// Goes into both the user agent and source.version, so the two agree.
constexpr const char* kInstallerVersion = "2.12.0.23";

// Guards only the creation and deletion of the instance; the object's own state is under mutex_.
std::mutex gInstanceMutex;
IngestWrapper* gInstance = nullptr;

// An empty value leaves the map as it is. In the long-lived eventFields_ this means a value from
// an earlier event stays in force when the context later reports it empty.
void PutIfNotEmpty(IngestWrapper::Attributes& fields, const char* key, const std::string& value) {
    if (!value.empty()) fields[key] = value;
}

}  // namespace

IngestWrapper::IngestWrapper() = default;

IngestWrapper::~IngestWrapper() {
    // The lookup thread writes into this object, so it has to end before the members go away;
    // destroying a std::thread that is still joinable would also terminate the process.
    if (cpuThread_.joinable()) cpuThread_.join();
}

IngestWrapper* IngestWrapper::getInstance() {
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    if (!gInstance) gInstance = new IngestWrapper();
    return gInstance;
}

// Pointers obtained earlier from getInstance dangle after this. A later getInstance builds a fresh
// object with default settings and no sources, which needs its own initialize.
void IngestWrapper::destroyInstance() {
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    delete gInstance;
    gInstance = nullptr;
}

void IngestWrapper::setSettings(const IngestSettings& settings) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_ = settings;
}

void IngestWrapper::setContextSource(std::function<ContextView()> source) {
    std::lock_guard<std::mutex> lock(mutex_);
    contextSource_ = std::move(source);
}

IngestWrapper::ContextView IngestWrapper::contextView() const {
    // The callback is copied under the lock but run outside it, so a source that calls back into
    // this class does not deadlock on mutex_. Without a source the view has its default values.
    std::function<ContextView()> source;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        source = contextSource_;
    }
    return source ? source() : ContextView();
}

bool IngestWrapper::initialize(bool isESD) {
    const ContextView context = contextView();
    IngestSettings settings;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        settings = settings_;
        // Created once and kept until the destructor; a repeated initialize reuses it. That is why
        // other methods may take the raw pointer under the lock and use it after releasing the
        // lock.
        if (!ingest_)
            ingest_ = std::make_unique<VantrelIngestWrapper>(analytics::VantrelApi::installed(), settings);
    }

    VantrelConfigData config;
    config.configGuid = settings.configGuid(context.stage);
    config.environment = context.stage ? 1 : 0;
    config.project = settings.ingestKey;
    config.apiKey = settings.ingestKey;
    config.consent = 0;
    // A refused configuration is only logged; the rest of the setup still runs and initialize
    // still returns true.
    if (!ingest_->setVantrelConfigData(config, true))
        OOBEUtils::Report(nullptr, 50, "IngestWrapper", "Failed to initialize Ingest framework");

    uint32_t bitness = 0;
    // Stays "0" when the bitness query fails, so source.os_version then ends in ":0".
    std::string bitnessText = "0";
    if (!OOBEUtils::GetCurrentOSBitness(bitness)) {
        OOBEUtils::Report(nullptr, 40, kTag, "Error getting the OS Bitness");
    } else {
        OOBEUtils::Report(nullptr, 10, kTag, "os bitness Received is  %d", static_cast<int>(bitness));
        bitnessText = std::to_string(bitness);
    }
    OOBEUtils::OSVersion version;
    OOBEUtils::GetCurrentOSVersion(version);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        osBitness_ = bitnessText;
        userAgent_ = std::string("Lumaris/") + kInstallerVersion + "/Mac-" + std::to_string(version.major) +
                     "." + std::to_string(version.minor);
        osVersionText_ = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                         std::to_string(version.patch);
        // Assigning to a joinable std::thread terminates the process, so a repeated initialize
        // starts no second lookup while the first has not been joined. The new thread may reach
        // setField while this block still holds mutex_; it then simply waits for the release.
        if (!cpuThread_.joinable()) {
            cpuThread_ = std::thread([this] {
                std::map<std::string, std::string> info;
                if (!OOBEUtils::GetCPUInfo(info)) {
                    OOBEUtils::Report(nullptr, 40, kTag,
                                      "Failed to get hardware CPU parameters from the machine");
                    return;
                }
                auto name = info.find("name");
                // The name lands in the standing event fields, not in the common attributes, so
                // only events posted after the lookup has finished carry source.device.
                if (name != info.end()) setField("source.device", name->second);
            });
        }
    }

    // Needs the user agent and version text stored above, and locks mutex_ itself, so it has to
    // run after that block has released the lock.
    const Attributes common = buildCommonAttributes(isESD, context);
    ingest_->addCommonAttributes(common);
    std::lock_guard<std::mutex> lock(mutex_);
    common_ = common;
    initialized_ = true;
    return true;
}

IngestWrapper::Attributes IngestWrapper::buildCommonAttributes(bool isESD, const ContextView& context) {
    Attributes fields;
    bool update = false;
    std::string userAgent, osVersion;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The update flag is read here only, so setUpdate must come before initialize to affect
        // env.fw.name. getInstallTypeName, in contrast, reads the flag at each call.
        update = update_;
        userAgent = userAgent_;
        osVersion = osVersionText_ + ":" + osBitness_;
    }
    fields["event.category"] = "DESKTOP";
    fields["event.offline"] = "false";
    fields["event.language"] = context.locale;
    fields["event.user_agent"] = userAgent;
    fields["event.device_guid"] = AnalyticsFramework::GetWorkflowId(AnalyticsFramework::kWorkflowId, false);
    PutIfNotEmpty(fields, "event.visitor_guid", context.visitorGuid);
    PutIfNotEmpty(fields, "event.referrer", context.referrer);
    // Later choices override earlier ones: the default name, then "ESD" or the context's
    // component, and last contextComName. With isESD true and contextComName "X" the result is
    // "X".
    std::string component = "QW Installer";
    if (isESD) {
        component = "ESD";
    } else if (!context.component.empty()) {
        component = context.component;
    }
    if (!context.contextComName.empty()) component = context.contextComName;
    fields["env.com.name"] = component;
    fields["env.fw.name"] = update ? "update" : "fresh";
    PutIfNotEmpty(fields, "exp.campaign_id", context.campaignId);
    PutIfNotEmpty(fields, "exp.variation_id", context.variationId);
    PutIfNotEmpty(fields, "env.svc.name", context.svcName);
    // These fields are written even when the context has no value for them, unlike those that go
    // through PutIfNotEmpty.
    fields["content.id"] = context.sapCode;
    fields["content.name"] = context.productName;
    fields["consumer.client_id"] = "ZQWX";
    fields["consumer.name"] = "Orvex Lumaris";
    fields["source.name"] = "QW Installer";
    fields["source.platform"] = VantrelIngestCommonData::getPlatform();
    fields["source.version"] = kInstallerVersion;
    fields["source.client_id"] = context.signinClientId;
    fields["source.os_version"] = osVersion;
    fields["context.guid"] = context.contextGuid;
    fields["context.init"] = context.contextGenerated ? "true" : "false";
    fields["context.params"] = context.contextParams;
    fields["ui.view_type"] = context.silent ? "cli" : "ui";
    return fields;
}

void IngestWrapper::setField(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    eventFields_[key] = value;
}

// Call without mutex_ held: the four setters lock it themselves, which is why they run before the
// lock is taken here. The map is updated in place and never cleared, so fields carry over from one
// event to the next.
void IngestWrapper::updateEventFields(const ContextView& context) {
    setUserGuid(context.userGuid);
    setUserServiceLevel(context.serviceLevel);
    setUserServiceCode(context.serviceCode);
    setCountryCode(context.countryCode);
    std::lock_guard<std::mutex> lock(mutex_);
    eventFields_["event.workflow"] = "Bootstrap";
    PutIfNotEmpty(eventFields_, "event.org_guid", context.orgId);
    PutIfNotEmpty(eventFields_, "qwi.authGuid", context.authId);
    PutIfNotEmpty(eventFields_, "qwi.account_type", context.accountType);
    PutIfNotEmpty(eventFields_, "qwi.webContext", context.contextParamsString);
    PutIfNotEmpty(eventFields_, "event.session_guid", context.sessionId);
    if (context.edtWorkflow == "true") {
        auto current = eventFields_.find("env.com.name");
        if (current == eventFields_.end() || current->second != "ESD") eventFields_["env.com.name"] = "EDT";
    }
    PutIfNotEmpty(eventFields_, "env.com.version", context.appVersion);
    PutIfNotEmpty(eventFields_, "consumer.version", context.appVersion);
    PutIfNotEmpty(eventFields_, "content.author", context.appVersion);
    // Reads installedVersion_ under the lock, so a version set at run time shows up from the next
    // event on.
    PutIfNotEmpty(eventFields_, "qwi.current_version", installedVersion_);
}

int32_t IngestWrapper::postEvent(const Attributes& fields) {
    // Must precede the copy below, or the event would carry the context values of the previous
    // one.
    updateEventFields(contextView());
    Attributes event;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        event = eventFields_;
    }
    // insert leaves existing keys alone, so a caller's event.user_guid, for example, is dropped
    // once the standing fields hold one.
    for (const auto& [key, value] : fields)
        event.insert({key, value});  // per-event fields win
    // event.workflow is the one exception: the standing value is "Bootstrap", and a caller that
    // names its own workflow replaces it.
    auto workflow = fields.find("event.workflow");
    if (workflow != fields.end()) event["event.workflow"] = workflow->second;

    bool accepted = false;
    VantrelIngestWrapper* ingest = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ingest = ingest_.get();
        // Both records are written before the submission, so they also hold events that the SDK
        // refuses or that come before initialize. Beyond kRecordLimit the oldest entry is dropped.
        sent_.push_back(fields);
        if (sent_.size() > kRecordLimit) sent_.pop_front();
        submitted_.push_back(event);
        if (submitted_.size() > kRecordLimit) submitted_.pop_front();
    }
    // Submitted without the lock, so other threads can read or post meanwhile. Before initialize
    // there is no wrapper, and the result is 0 without a log entry.
    if (ingest) accepted = ingest->sendIngestEvent(event, true);
    if (!accepted && ingest)
        OOBEUtils::Report(nullptr, 40, "IngestWrapper", "Error in ingest event");
    return accepted ? 1 : 0;
}

bool IngestWrapper::isInitialized() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return initialized_;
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

// An empty contextId or value leaves its key out, which lets extra supply it. Subcategory, type
// and subtype are set even when empty, so extra cannot replace them.
int32_t IngestWrapper::sendEvent(const std::string& contextId, const std::string& subcategory,
                                 const std::string& type, const std::string& subtype,
                                 const std::string& value, const Attributes& extra) {
    Attributes event;
    if (!contextId.empty()) event["event.context_guid"] = contextId;
    event["event.subcategory"] = subcategory;
    event["event.type"] = type;
    event["event.subtype"] = subtype;
    if (!value.empty()) event["event.value"] = value;
    for (const auto& [k, v] : extra)
        event.insert({k, v});  // never over a field already set
    return postEvent(event);
}

int32_t IngestWrapper::sendErrorEvent(const std::string& contextId, const std::string& subcategory,
                                      const std::string& subtype, uint32_t errorCode,
                                      const std::string& errorType, const std::string& description,
                                      uint32_t subErrorCode, const Attributes& extra) {
    Attributes event;
    if (!contextId.empty()) event["event.context_guid"] = contextId;
    event["event.subcategory"] = subcategory;
    event["event.type"] = "error";
    event["event.subtype"] = subtype;
    // Code 0 means no code, and the sub-error is then left out too: code 0 with sub-error 5 writes
    // neither, while 206 with 5 writes both. In the first case extra may still supply the keys.
    if (errorCode != 0) {
        event["event.error_code"] = std::to_string(errorCode);
        if (subErrorCode != 0) event["qwi.sub_error_code"] = std::to_string(subErrorCode);
    }
    event["event.error_type"] = errorType;
    event["event.error_desc"] = description;
    for (const auto& [k, v] : extra)
        event.insert({k, v});  // never over a field already set
    return postEvent(event);
}

std::vector<IngestWrapper::Attributes> IngestWrapper::sentEvents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {sent_.begin(), sent_.end()};
}

// Joins without taking mutex_, because the thread needs that mutex in setField and would otherwise
// never finish.
void IngestWrapper::waitForCpuName() {
    if (cpuThread_.joinable()) cpuThread_.join();
}

std::vector<IngestWrapper::Attributes> IngestWrapper::submittedEvents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {submitted_.begin(), submitted_.end()};
}

IngestWrapper::Attributes IngestWrapper::commonAttributes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return common_;
}

int32_t IngestWrapper::sendQuitEvent() {
    const WorkflowView view = workflowView();
    const std::string stage = getWorkflowStage();
    std::string value;
    if (stage == "SUSI") value = view.socialSignIn ? "social-susi" : "susi";
    Attributes extra;
    // On screen 11 the stage is an install type name, so value stays empty and the remaining time
    // from addProgressData becomes event.value. A "susi" value passed to sendEvent would take
    // precedence over it.
    if (view.screen == 11) addProgressData(extra);
    addErrorData(extra);
    addScreenData(extra);
    return sendEvent("pxb-quit-clicked", stage, "click", "quit", value, extra);
}

void IngestWrapper::setProxyCredentials(const std::string& user, const std::string& password) {
    VantrelIngestWrapper* ingest = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        proxyUser_ = user;
        ingest = ingest_.get();
    }
    // Before initialize there is no SDK wrapper, so the credentials go straight to the shared HTTP
    // handler. Only the user name is kept in this object.
    if (ingest) {
        ingest->setProxyCredentials(user, password);
    } else {
        VantrelIngestHttpHandler::getInstance()->setProxyCredentials(user, password);
    }
}

std::string IngestWrapper::proxyUser() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return proxyUser_;
}

bool IngestWrapper::addVOZStatusData(const std::string& statusXml, Attributes& extra, std::string& summary) {
    OOBEUtils::Report(nullptr, 10, kTag, "Inside addVOZStatusData | VOZStatusXML: %s", statusXml.c_str());
    // Cleared before parsing, so a caller gets an empty summary, not a stale one, when the XML is
    // invalid.
    summary.clear();
    XmlDocument doc;
    if (!doc.LoadString(statusXml)) {
        OOBEUtils::Report(nullptr, 40, kTag, "Inside addVOZStatusData | Invalid XML");
        return false;
    }
    uint32_t count = 0;
    for (const auto& param : doc.SelectNodeList("//install_result/ets_params/param", &count)) {
        if (!param) continue;
        const std::string key = "qwi." + std::string(param.attribute("name").value());
        const std::string value = param.text().get();
        // Overwrites a key already in extra. A param named "size" with text "3" gives qwi.size =
        // "3" and adds "qwi.size : 3 {{|}} " to the summary; if a name repeats, extra keeps the
        // last value while the summary lists each.
        extra[key] = value;
        summary += key + " : " + value + " {{|}} ";
    }
    return true;
}

// Only stores the flag. sendEvent and sendErrorEvent do not check it, so a sender has to ask
// before it reports an end or an error; the same goes for the install flag.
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

// Writes the profile copy and the event field under one lock so that userData and the events
// agree. As an empty value is ignored, a known identifier can be replaced but not removed; the
// three setters below work the same way.
void IngestWrapper::setUserGuid(const std::string& guid) {
    if (guid.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    user_.guid = guid;
    eventFields_["event.user_guid"] = guid;
}

void IngestWrapper::setUserServiceLevel(const std::string& level) {
    if (level.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    user_.serviceLevel = level;
    eventFields_["user.service_level"] = level;
}

void IngestWrapper::setUserServiceCode(const std::string& code) {
    if (code.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    user_.serviceCode = code;
    eventFields_["user.service_code"] = code;
}

void IngestWrapper::setCountryCode(const std::string& code) {
    if (code.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    user_.countryCode = code;
    eventFields_["qwi.countryCode"] = code;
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
    // The tests run in ascending order, so each covers only what is left: 0, 1 to 2, 3 to 9, 10,
    // then 11 to 12. Screen 5 without the SSO info is "SUSI"; 13 and above give an empty text.
    if (view.screen == 0) return "Boot Strap";
    if (view.screen <= 2) return "Elevation+SSO";
    if (view.screen <= 9) return view.ssoInfoShown ? "SSO" : "SUSI";
    if (view.screen == 10) return "PII";
    if (view.screen <= 12) return getInstallTypeName();
    return {};
}

void IngestWrapper::addProgressData(Attributes& attributes) const {
    const WorkflowView view = workflowView();
    // Widened before multiplying, since a 32-bit product would overflow above 35791 minutes. 3
    // minutes become "180000".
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
        // The prefix is stripped only when a non-zero number follows: "P123" gives code "123" of
        // type "voz". "P0" and the unprefixed "206" are kept whole with type "yvm".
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

// Sets all three keys even when the view is at its defaults, and replaces values already in the
// map.
void IngestWrapper::addScreenData(Attributes& attributes) const {
    const WorkflowView view = workflowView();
    attributes["event.pagename"] = view.screenName;
    attributes["qwi.screen_time_elapsed"] = std::to_string(view.screenElapsedSeconds);
    attributes["ui.sequence"] = view.stateName;
}

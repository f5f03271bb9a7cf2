/*
 * Collects what every telemetry event shares and writes it as the JSON block the ingest manager
 * posts. The constructor takes a snapshot on the reporting thread: time, ids, configuration and
 * versions. GetJson runs later and adds what is read at that moment, namely the device id, the
 * project text and the signed-in user's id, before the derived class adds its own members. The
 * device id and machine name are cached in one process-wide Sources object under its mutex.
 * RunSubmit is the wrapper that keeps a failure to report away from the reporting code.
 */
#include "signin/telemetry/ZolIngestEvent.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>

#include "platform/folders/Profile.h"
#include "platform/homefiles/HomeFiles.h"
#include "platform/homefiles/ShownPath.h"
#include "signin/base/ZolAppLibConfig.h"
#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/base/ZolPxbWorkflowIdHolder.h"
#include "signin/platform/DeviceIdentifier.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/SessionId.h"
#include "signin/platform/StringUtils.h"
#include "signin/platform/ZolFileUtils.h"
#include "signin/telemetry/ZolIngestContext.h"
#include "signin/telemetry/ZolIngestTypes.h"

namespace orvex::zol::internal {
namespace {

constexpr const char* kComponent = "ZolIngestEvent";
constexpr const char* kDefaultProject = "tormu-zek-dalifon";
constexpr const char* kProjectFileSetting = "signinIngestProjectFile";

struct Sources {
    std::mutex mutex;
    std::function<std::string()> deviceIdSource;
    std::string deviceId;
    std::string machineName;
};

// Allocated once and never freed, so an event made or written during process exit still finds the
// mutex and the cached names.
Sources& TheSources() {
    static auto* sources = new Sources;
    return *sources;
}

}  // namespace

std::string GetIngestTimestamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count();
    time_t seconds = static_cast<time_t>(micros / 1000000);
    long long millis = (micros % 1000000) / 1000;
    // Division truncates toward zero, so a clock before 1970 needs a borrow: -1500000 microseconds
    // give -1 second and a rest of -500000, which become -2 seconds and 500 milliseconds.
    if (micros < 0 && micros % 1000000 != 0) {
        seconds -= 1;
        millis = (1000000 + micros % 1000000) / 1000;
    }
    struct tm local {};
    localtime_r(&seconds, &local);
    char date[64] = {};
    std::strftime(date, sizeof date, "%Y-%m-%dT%T", &local);
    // strftime has no conversion for fractions of a second, so the milliseconds are printed apart,
    // padded to three digits (45 gives .045), and placed between date and zone.
    char fraction[32] = {};
    std::snprintf(fraction, sizeof fraction, ".%.3lld", millis);
    char zone[16] = {};
    std::strftime(zone, sizeof zone, "%z", &local);
    return std::string(date) + fraction + zone;
}

// The most a project file may hold.
constexpr size_t kMaxProjectFileBytes = 4096;

std::string IngestProjectText() {
    std::string file;
    try {
        const Json::Value& setting = lumaris::platform::Profile::Current()->Raw()[kProjectFileSetting];
        if (setting.isString()) file = setting.asString();
    } catch (...) {
    }
    if (file.empty()) return kDefaultProject;
    std::string text;
    std::string why;
    if (lumaris::platform::homefiles::ReadFileAtPath(file, kMaxProjectFileBytes, text, nullptr, &why)) {
        // Just one line feed is dropped, so a file holding nothing but a line feed ends up empty
        // and takes the default.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (!text.empty()) return text;
        why = "it is empty";
    }
    WithLibraryLogger(kComponent, [&](Logger& log) {
        log.LogError("", "%s : Error - Cannot read the project file %s; the default is used: %s", "IngestProjectText",
                     file.c_str(), lumaris::platform::homefiles::OneLine(why).c_str());
    });
    return kDefaultProject;
}

std::string IngestSessionId(const std::string& sessionId) {
    // For example abc.1.2 gives abc, and an id that starts with a dot gives an empty text.
    const size_t dot = sessionId.find('.');
    return dot == std::string::npos ? sessionId : sessionId.substr(0, dot);
}

std::string IngestDeviceId() {
    Sources& sources = TheSources();
    std::function<std::string()> source;
    {
        std::lock_guard<std::mutex> lock(sources.mutex);
        // Copied under the lock and called without it, so a source may take its time or itself
        // call SetIngestDeviceIdSource without a deadlock.
        source = sources.deviceIdSource;
    }
    if (source) return source();
    std::string identifier;
    // The identifier is asked for at each call, outside the lock; when that fails, the last one
    // obtained is returned, or an empty text if there was none.
    if (DeviceIdentifierFactory::GetIdentifier(0, identifier) == 0) {
        std::lock_guard<std::mutex> lock(sources.mutex);
        sources.deviceId = identifier;
    }
    std::lock_guard<std::mutex> lock(sources.mutex);
    return sources.deviceId;
}

std::string IngestMachineName() {
    Sources& sources = TheSources();
    std::lock_guard<std::mutex> lock(sources.mutex);
    // The first answer is kept for the life of the process, the fallback name included, so a later
    // change of host name is not seen.
    if (sources.machineName.empty()) {
        std::string name = "unknown-machine";
        try {
            char host[HOST_NAME_MAX + 1] = {};
            if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') name = host;
        } catch (...) {
        }
        sources.machineName = name;
    }
    return sources.machineName;
}

void RunSubmit(const char* operation, const std::function<void()>& body) noexcept {
    std::string what;
    try {
        body();
        return;
    } catch (const std::exception& error) {
        what = error.what();
    } catch (...) {
        what = "unknown exception";
    }
    WithLibraryLogger(kComponent, [&](Logger& log) {
        log.LogError("", "%s : Error - Ingest event dropped: %s", operation, what.c_str());
    });
}

ConfiguredClient GetConfiguredClient() {
    ConfiguredClient client;
    if (auto config = ZolLibFactory::GetInstance()->GetLibConfig()) {
        client.clientId = config->GetClientId();
        client.scope = config->GetScope();
    }
    return client;
}

std::string ReplaceCommas(const std::string& text, const char* replacement) {
    std::string out = text;
    StringUtils::ReplaceAll(out, ",", replacement);
    return out;
}

namespace testhooks {
void SetIngestDeviceIdSource(std::function<std::string()> source) {
    Sources& sources = TheSources();
    std::lock_guard<std::mutex> lock(sources.mutex);
    sources.deviceIdSource = std::move(source);
}
}  // namespace testhooks

// Members are initialised in the order the class declares them: timestamp_ stands before
// startTime_ and endTime_, which copy it. Moving it below them would copy a string not yet
// constructed. All three therefore start with the same time.
ZolIngestEvent::ZolIngestEvent(int32_t subType)
    : timestamp_(GetIngestTimestamp()),
      eventId_(StringUtils::GenerateUniqueId()),
      sessionId_(IngestSessionId(SessionId::Sync(ZolLibFactory::GetSessionId()))),
      startTime_(timestamp_),
      endTime_(timestamp_),
      category_(kEventCategory),
      subType_(subType),
      language_(kDefaultLanguage),
      machineName_(IngestMachineName()),
      libraryName_(kLibraryName),
      libraryVersion_(kLibraryVersion) {
    ZolLibFactory* factory = ZolLibFactory::GetInstance();
    if (auto runtime = factory->GetAppRuntimeConfig()) language_ = runtime->AppLocale;
    // On a non-zero answer the id is emptied, and InitEventJson then leaves the member out.
    if (ZolPxbWorkflowIdHolder::GetInstance()->GetPxbWorkflowId(workflowId_) != 0) workflowId_.clear();
    // Without a library configuration these texts stay empty and the environment keeps its default
    // of 6.
    if (auto config = factory->GetLibConfig()) {
        appId_ = config->GetAppId();
        appVersion_ = config->GetAppVersion();
        scope_ = config->GetScope();
        clientId_ = config->GetClientId();
        environment_ = static_cast<int32_t>(config->GetEnvironment());
    }
    OSUtils::GetOsVersion(osVersion_);
}

bool ZolIngestEvent::GetJson(Json::Value& root) {
    const bool identified = InitEventJson(root);
    // Runs after the shared members are in place, so a member of the same name written by the
    // derived class replaces the shared one.
    GetEventInfoJson(root["data"]);
    return identified;
}

bool ZolIngestEvent::InitEventJson(Json::Value& root) {
    // Asked for at writing time: an event made before a device id was available can still carry
    // one.
    deviceId_ = IngestDeviceId();
    root["time"] = timestamp_;
    root["project"] = IngestProjectText();
    root["environment"] = GetEnvironmentStr();
    root["ingesttype"] = kIngestType;

    Json::Value& data = root["data"];
    data["event.guid"] = eventId_;
    data["event.session_guid"] = sessionId_;
    data["event.workflow"] = ConvertEnumToStr(IngestEventWorkflow(workflowKind_));
    data["event.dts_start"] = startTime_;
    data["event.dts_end"] = endTime_;
    data["event.category"] = category_;
    data["event.subcategory"] = ConvertEnumToStr(IngestEventSubType(subType_));
    data["event.type"] = ConvertEnumToStr(IngestEventType(type_));
    data["event.subtype"] = ConvertEnumToStr(IngestEventMessageKind(messageKind_));
    data["event.language"] = language_;
    // Also the current value: an event made before sign-in carries the user known when it is
    // written.
    const std::string authId = ZolIngestContext::GetInstance()->GetAuthId();
    if (!authId.empty()) data["event.user_guid"] = authId;
    if (!deviceId_.empty()) data["event.device_guid"] = deviceId_;
    if (!workflowId_.empty()) data["zol.qwd_device_id"] = workflowId_;
    data["source.device"] = machineName_;
    data["source.name"] = appId_;
    data["source.version"] = appVersion_;
    data["source.platform"] = GetPlatformName();
    data["source.os_version"] = osVersion_;
    data["env.com.name"] = libraryName_;
    data["env.com.version"] = libraryVersion_;
    data["event.count"] = std::to_string(count_);
    if (!errorDescription_.empty()) data["event.error_desc"] = ReplaceCommas(errorDescription_, ";");

    if (!deviceId_.empty() || !authId.empty()) return true;
    WithLibraryLogger(kComponent, [&](Logger& log) {
        log.LogError("", "%s : Error - EVENT Identity (User_id/Device_id) is EMPTY", "InitEventJson");
    });
    return false;
}

std::string ZolIngestEvent::GetEnvironmentStr() const { return EnvironmentText(environment_); }

bool ZolIngestEvent::IsPrincipalReadEvent() const { return subType_ == 410; }

bool ZolIngestEvent::IsProxyCredentialReadEvent() const { return subType_ == 411 || subType_ == 412; }

}  // namespace orvex::zol::internal

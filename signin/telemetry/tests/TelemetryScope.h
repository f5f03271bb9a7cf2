#pragma once
// A telemetry test's world: LogScope's profile and library log (TZ=UTC), a process home holding the
// installer's workflow-id file, a fixed device id, an optional library configuration, and the
// ingest service started in runtime mode 1. Everything is undone at the end of the scope.
#include <json/value.h>
#include <json/writer.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "signin/base/ZolAppLibConfig.h"
#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/base/ZolPxbWorkflowIdHolder.h"
#include "signin/platform/tests/LogScope.h"
#include "signin/telemetry/ZolIngestContext.h"
#include "signin/telemetry/ZolIngestEvent.h"
#include "signin/telemetry/ZolIngestEventFilter.h"
#include "signin/telemetry/ZolIngestManager.h"

namespace signin_tests {

inline constexpr const char* kWorkflowIdFile = "{12345678-90ab-cdef-1234-567890abcdef}01";  // 40 characters

struct TelemetryOptions {
    bool configured = true;
    bool workflowIdFile = true;
    std::string deviceId = "D1";
    int32_t runtimeMode = 1;
};

class TelemetryScope {
public:
    explicit TelemetryScope(const TelemetryOptions& options = {}) {
        namespace zi = orvex::zol::internal;
        const std::string self = log_.Profile().Dir() + "/self";
        Json::Value extra(Json::objectValue);
        extra["processHome"] = self;
        extra["osVersion"] = "13.4.0";
        log_.Profile().Update(extra);
        if (options.workflowIdFile) {
            const std::string folder = self + "/Library/Application Support/Orvex/OOBE";
            std::filesystem::create_directories(folder);
            std::ofstream(folder + "/temp_pxb_wid") << kWorkflowIdFile;
        }
        zi::testhooks::ResetPxbWorkflowIdHolder();
        std::string deviceId = options.deviceId;
        zi::testhooks::SetIngestDeviceIdSource([deviceId] { return deviceId; });
        if (options.configured) {
            orvex::zol::ZolAppLibConfig app("app.one", "2.1", "", "", "", false, 1, 0, false);
            zi::ZolLibFactory::GetInstance()->SetLibConfig(zi::ZolLibConfigInternal::FromAppConfig(app));
        }
        zi::ZolIngestContext::GetInstance()->SetAuthIdFromUserProfileJson("{}");
        zi::testhooks::ResetSuccessCounter();
        zi::ZolIngestManager::TakeEvents();
        // The events stay queued for the test to take; nothing is posted.
        zi::testhooks::HoldIngestQueue(true);
        zi::ZolIngestManager::StartIngest(options.runtimeMode);
    }
    ~TelemetryScope() {
        namespace zi = orvex::zol::internal;
        zi::ZolIngestManager::Shutdown();
        zi::ZolIngestManager::StartIngest(0);
        zi::testhooks::HoldIngestQueue(false);
        zi::testhooks::ResetSuccessCounter();
        zi::ZolIngestContext::GetInstance()->SetAuthIdFromUserProfileJson("{}");
        zi::ZolLibFactory::GetInstance()->SetLibConfig(nullptr);
        zi::ZolLibFactory::GetInstance()->SetAppRuntimeConfig(nullptr);
        zi::testhooks::SetIngestDeviceIdSource({});
        zi::testhooks::ResetPxbWorkflowIdHolder();
    }
    TelemetryScope(const TelemetryScope&) = delete;
    TelemetryScope& operator=(const TelemetryScope&) = delete;

    LogScope& Log() { return log_; }
    std::vector<std::string> LogLines(const std::string& text) const { return LinesWith(log_.DefaultLog(), text); }

private:
    LogScope log_;
};

// The events handed to the manager, as JSON (GetJson's answer in "ok").
struct WrittenEvent {
    bool ok = false;
    Json::Value root;
};

inline std::vector<WrittenEvent> TakeWrittenEvents() {
    std::vector<WrittenEvent> out;
    for (auto& event : orvex::zol::internal::ZolIngestManager::TakeEvents()) {
        WrittenEvent written;
        written.ok = event->GetJson(written.root);
        out.push_back(std::move(written));
    }
    return out;
}

// The JSON with time, guid and session replaced by "<masked>", written as the ingest post writes it.
inline std::string MaskedJson(Json::Value root) {
    for (const char* key : {"time"})
        if (root.isMember(key)) root[key] = "<masked>";
    for (const char* key : {"event.guid", "event.session_guid", "event.dts_start", "event.dts_end", "source.device"})
        if (root["data"].isMember(key)) root["data"][key] = "<masked>";
    return Json::writeString(Json::StreamWriterBuilder(), root);
}

}  // namespace signin_tests

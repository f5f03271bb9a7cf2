/*
 * Runs a telemetry session on top of a VantrelApi. setVantrelConfigData hooks up the HTTP
 * transport, configures the SDK, starts an ingest instance and, if asked, goes online; events and
 * common attributes can be sent only once it has stored the handle. When one of those steps fails,
 * a failure event is put together here and posted directly through VantrelIngestHttpHandler,
 * without the SDK's event queue. The wrappers of the process share the online state and a live
 * count, and the destructor that brings the count to zero shuts down the SDK and the transport.
 */
#include "analytics/VantrelIngestWrapper.h"

#include <cctype>
#include <cstdio>
#include <thread>

#include "analytics/VantrelIngestCommonData.h"
#include "analytics/VantrelIngestHttpHandler.h"
#include "foundation/FoundationLog.h"

namespace {

constexpr const char* kTag = "VantrelIngestWrapper";

std::atomic<int32_t> gLiveWrappers{0};
std::atomic<bool> gOnline{false};
std::mutex gOnlineMutex;

// Orders names without regard to case, so "Event.Type" and "event.type" are one key in a map that
// uses it. A name that is the beginning of another sorts first, as "event" does before
// "event.type".
struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const {
        const size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
            // tolower is undefined for negative values other than EOF, which a plain char above
            // 0x7f can be; hence the cast.
            const int x = std::tolower(static_cast<unsigned char>(a[i]));
            const int y = std::tolower(static_cast<unsigned char>(b[i]));
            if (x != y) return x < y;
        }
        return a.size() < b.size();
    }
};

void AppendJsonString(std::string& out, const std::string& text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

std::string ObjectJson(const std::map<std::string, std::string, CaseLess>& members) {
    std::string out = "{";
    for (const auto& [name, value] : members) {
        // A length above 1 means that a member already follows the brace, so each member but the
        // first gets a comma in front.
        if (out.size() > 1) out += ',';
        AppendJsonString(out, name);
        out += ':';
        AppendJsonString(out, value);
    }
    out += '}';
    return out;
}

std::string Masked(std::string text, const std::string& secret) {
    // An empty secret would be found at every position and each replacement would lengthen the
    // text, so the loop below would never end.
    if (secret.empty()) return text;
    // The search goes on behind the four asterisks just written. With "*" as the secret it would
    // otherwise keep finding its own output.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 4))
        text.replace(at, secret.size(), "****");
    return text;
}

// Anything other than 0 and 1 becomes 2, so an unexpected value such as 7 counts as consent
// denied.
int32_t SdkConsent(int32_t consent) {
    return consent == 0 ? 0 : consent == 1 ? 1 : 2;
}

}  // namespace

// A null api selects the process-wide implementation. The wrapper counts as live from here until
// its destructor has dealt with the flush.
VantrelIngestWrapper::VantrelIngestWrapper(std::shared_ptr<analytics::VantrelApi> api,
                                           IngestSettings settings)
    : api_(api ? std::move(api) : analytics::VantrelApi::installed()), settings_(std::move(settings)) {
    ++gLiveWrappers;
}

std::optional<analytics::VantrelApi::Handle> VantrelIngestWrapper::handle() const {
    std::lock_guard<std::mutex> lock(handleMutex_);
    // Callers get a copy and go on working with it after the lock is released.
    return ingest_;
}

VantrelIngestWrapper::~VantrelIngestWrapper() {
    std::thread flusher;
    if (ingest_) {
        // The flush gets a thread of its own so that the wait for it can be limited. The thread
        // holds its own shares of the API and the promise and does not touch the wrapper's
        // members.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        flusher = std::thread([api = api_, handle = *ingest_, done] {
            api->flush(handle);
            done->set_value();
        });
        // A waiter that has been set takes the place of the timed wait and decides whether the
        // flush counts as ended.
        const bool flushed = flushWaiter_ ? flushWaiter_(finished, kFlushLimit)
                                          : finished.wait_for(kFlushLimit) == std::future_status::ready;
        if (!flushed) {
            OOBEUtils::Report(nullptr, 40, kTag,
                              "Inside ~VantrelIngestWrapper, flush did not end in %lld ms; the SDK ends after "
                              "its current request and keeps the rest for the next run",
                              static_cast<long long>(kFlushLimit.count()));
        }
    }
    // Decrement and test are one atomic step, so of several wrappers ending at the same time just
    // one sees zero.
    const bool last = --gLiveWrappers == 0;
    if (last) {
        // Drops the SDK's pending work; a flush still running ends with its current request, which
        // the SDK's end waits for (at most the transport's time-out).
        api_->exit();
        gOnline = false;  // a later session starts offline again
    }
    // Nothing of the SDK runs on this thread once it is joined: the process may exit.
    if (flusher.joinable()) flusher.join();
    // Released only after the join, because the flush thread uses this handle.
    if (ingest_) api_->ingestRelease(*ingest_);
    // The hooks are in use until the flush has ended.
    if (last) VantrelIngestHttpHandler::destroyInstance();
}

int32_t VantrelIngestWrapper::liveCount() {
    return gLiveWrappers.load();
}

void VantrelIngestWrapper::setFlushWaiter(FlushWaiter waiter) {
    flushWaiter_ = std::move(waiter);
}

void VantrelIngestWrapper::setProxyCredentials(const std::string& user, const std::string& password) {
    // The credentials live in the current transport instance, so they are gone once the last
    // wrapper has dropped it and must be set again for a later session.
    VantrelIngestHttpHandler::getInstance()->setProxyCredentials(user, password);
}

bool VantrelIngestWrapper::setVantrelConfigData(const VantrelConfigData& config, bool goOnline) {
    // A repeated call counts as success but changes nothing, even if it brings a different
    // configuration.
    if (handle()) {
        OOBEUtils::Report(
            nullptr, 50, kTag,
            "Inside setVantrelConfigData, IngestObj is already initilized. Shouldn't be called again");
        return true;
    }
    // The hooks are set before the SDK is configured and started, so that its requests find the
    // transport from the beginning.
    vantrel_http_setNewSessionCallback(&VantrelIngestHttpHandler::onNewSession);
    vantrel_http_setDeleteSessionCallback(&VantrelIngestHttpHandler::onDeleteSession);
    vantrel_http_setSendRequestCallback(&VantrelIngestHttpHandler::onSendRequest);
    vantrel_http_setCancelRequestCallback(&VantrelIngestHttpHandler::onCancelRequest);

    analytics::VantrelIngestConfig sdkConfig;
    sdkConfig.configGuid = config.configGuid;
    sdkConfig.environment = config.environment != 0 ? 1 : 0;
    sdkConfig.project = config.project;
    sdkConfig.apiKey = config.apiKey;
    sdkConfig.consent = SdkConsent(config.consent);
    const vantrel_error configured = api_->setIngestConfig(sdkConfig);
    if (configured != 0) {
        OOBEUtils::Report(nullptr, 50, kTag, "Inside setVantrelConfigData, setIngestConfig failed %d",
                          configured);
        reportFailure(config, "vantrel_setIngestConfig", std::to_string(configured));
        return false;
    }

    analytics::VantrelApi::Handle handle = 0;
    vantrel_error started = 0;
    try {
        // The common data starts as an empty object, and status reports for this instance are
        // ignored.
        started = api_->ingestStart(
            config.configGuid, "{}", [](vantrel_error) {}, handle);
    } catch (...) {
        OOBEUtils::Report(nullptr, 50, kTag, "Inside setVantrelConfigData, vantrel::Ingest failed");
        // An exception brings no SDK code, so the event goes out with an empty one.
        reportFailure(config, "vantrel_Ingest", "");
        return false;
    }
    if (started != 0) {
        OOBEUtils::Report(nullptr, 50, kTag,
                          "Inside setVantrelConfigData, vantrel::Ingest failed with error %d", started);
        reportFailure(config, "vantrel_Ingest", std::to_string(started));
        return false;
    }
    {
        // The handle is stored only after a successful start; until then events and attributes are
        // refused.
        std::lock_guard<std::mutex> lock(handleMutex_);
        ingest_ = handle;
    }

    if (goOnline) {
        // The lock is held across the call so that two wrappers cannot both go online. The flag is
        // set only on success, which leaves the step open for a later wrapper after a failure.
        std::lock_guard<std::mutex> lock(gOnlineMutex);
        if (!gOnline) {
            const vantrel_error online = api_->online();
            if (online != 0) {
                OOBEUtils::Report(nullptr, 50, kTag, "Inside setVantrelConfigData, vantrel_online failed %d",
                                  online);
                reportFailure(config, "vantrel_online", std::to_string(online));
                return false;
            }
            gOnline = true;
        }
    }
    OOBEUtils::Report(nullptr, 30, kTag, "Inside setVantrelConfigData, Config set Successfully");
    return true;
}

void VantrelIngestWrapper::reportFailure(const VantrelConfigData& config, const char* api,
                                         const std::string& code) {
    VantrelFailureInfo info;
    info.environment = config.environment;
    info.project = config.project;
    info.apiName = api;
    info.errorCode = code;
    sendFailureEvent(info);
}

// Copying into the case-insensitive map merges names that differ only in case: the value copied
// last wins, under the spelling that came first. The result is one line of JSON, such as {"a":"1"}
// and a newline.
std::string VantrelIngestWrapper::eventJson(const Fields& fields) {
    std::map<std::string, std::string, CaseLess> members;
    for (const auto& [name, value] : fields)
        members[name] = value;
    return ObjectJson(members) + "\n";
}

bool VantrelIngestWrapper::sendIngestEvent(const Fields& fields, bool batch) {
    const auto ingest = handle();
    if (fields.empty() || !ingest) {
        OOBEUtils::Report(nullptr, 50, kTag, "Inside sendIngestEvent, inArgumentMap/m_pIngestObj Empty");
        return false;
    }
    // A zero result means that the SDK took the event, not that it has been delivered. The last
    // two arguments ask for neither authentication nor validation.
    const vantrel_error result = api_->submitEvent(*ingest, eventJson(fields), batch, false, false);
    if (result != 0) {
        OOBEUtils::Report(nullptr, 50, kTag, "Inside sendIngestEvent, sent event failed with error %d",
                          result);
        return false;
    }
    return true;
}

void VantrelIngestWrapper::addCommonAttributes(const Fields& fields) {
    const auto ingest = handle();
    if (fields.empty() || !ingest) {
        OOBEUtils::Report(nullptr, 50, kTag, "Inside addCommonAttributes, argumentMap/m_pIngestObj is empty");
        return;
    }
    // An attribute that is refused does not stop the remaining ones, and the caller learns of it
    // only through the log.
    for (const auto& [key, value] : fields) {
        const vantrel_error result = api_->addCommonAttribute(*ingest, key, value);
        if (result == 0) {
            OOBEUtils::Report(nullptr, 10, kTag, "Inside addCommonAttributes, added key: %s value: %s",
                              key.c_str(), value.c_str());
        } else {
            OOBEUtils::Report(nullptr, 50, kTag,
                              "Inside addCommonAttributes, failed to add key: %s value: %s with Error %d",
                              key.c_str(), value.c_str(), result);
        }
    }
}

std::string VantrelIngestWrapper::buildFailureEventBody(const VantrelFailureInfo& info) {
    Fields attributes;
    std::string time;
    // The result is ignored on purpose of the flow: an unknown OS version must not keep the
    // failure from being reported.
    VantrelIngestCommonData::getAttributes(attributes, time);
    // The id and the CPU name are kept for later events. An empty result is not kept as an answer,
    // so the next event looks it up again.
    if (deviceGuid_.empty()) deviceGuid_ = VantrelIngestCommonData::getDeviceGuid();
    if (cpuName_.empty()) cpuName_ = VantrelIngestCommonData::getCpuName();
    std::map<std::string, std::string, CaseLess> data(attributes.begin(), attributes.end());
    data["event.device_guid"] = deviceGuid_;
    data["event.error_code"] = "800";
    data["event.subtype"] = info.subtype;
    data["event.type"] = "error";
    data["event.value"] = info.apiName;
    data["qwi.sub_error_code"] = info.errorCode;
    data["source.device"] = cpuName_;

    // The fields are wrapped as
    // {"events":[{"data":{...},"environment":"prod","ingesttype":"vantrel","project":"...","time":"..."}]},
    // where time repeats the text of event.dts_start.
    std::string body = "{\"events\":[{\"data\":" + ObjectJson(data) + ",\"environment\":";
    AppendJsonString(body, info.environment != 0 ? "stage" : "prod");
    body += ",\"ingesttype\":\"vantrel\",\"project\":";
    AppendJsonString(body, info.project);
    body += ",\"time\":";
    AppendJsonString(body, time);
    body += "}]}\n";
    return body;
}

void VantrelIngestWrapper::sendFailureEvent(const VantrelFailureInfo& info) {
    const std::string body = buildFailureEventBody(info);
    // The project value is also sent as the x-api-key header below, so the log gets a masked copy
    // while the posted body keeps the value.
    OOBEUtils::Report(nullptr, 50, kTag, "Sending failure event: %s", Masked(body, info.project).c_str());
    if (body.empty()) return;
    VantrelHttpRequest request;
    request.method = "POST";
    request.url = "https://" + settings_.host(info.environment != 0) + "/ingest";
    request.headers["x-api-key"] = info.project;
    request.headers["Content-Type"] = "application/json";
    request.body = body;
    // As an own request it skips prepare, which is why method, headers and body are filled in
    // above. It runs on the calling thread, including a back-off wait after a failure, and is not
    // repeated.
    VantrelIngestHttpHandler::getInstance()->send(request, true);
}

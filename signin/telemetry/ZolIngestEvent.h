#pragma once
// The base of every sign-in telemetry event: the fields all events share, collected when the event
// is made, and the JSON block every event carries. Events are made on the reporting thread and
// written as JSON later by the ingest manager.
#include <json/value.h>

#include <cstdint>
#include <functional>
#include <string>

namespace orvex::zol::internal {

// The current local time as "2024-03-05T14:07:09.045+0100".
std::string GetIngestTimestamp();

// The ingest project text (top-level "project", also the ingest service's API key): the content
// of the file named by the platform profile's "signinIngestProjectFile" (one trailing line feed
// dropped), else "tormu-zek-dalifon". A file that cannot be read or is empty gives the default with
// one error line naming the file. The text itself is never logged.
std::string IngestProjectText();

// The library session id cut before its first ".".
std::string IngestSessionId(const std::string& sessionId);

class ZolIngestEvent {
public:
    explicit ZolIngestEvent(int32_t subType);
    virtual ~ZolIngestEvent() = default;
    ZolIngestEvent(const ZolIngestEvent&) = delete;
    ZolIngestEvent& operator=(const ZolIngestEvent&) = delete;

    // InitEventJson on root, then the class's own members into root["data"] (whatever InitEventJson
    // answered). The answer is InitEventJson's: false means the event must not be sent.
    bool GetJson(Json::Value& root);
    // The shared members. False, with one error line, when neither a device id nor the context's
    // authId is known; what was written stays in root.
    bool InitEventJson(Json::Value& root);

    std::string GetEnvironmentStr() const;
    // Sub-type 410.
    bool IsPrincipalReadEvent() const;
    // Sub-types 411 and 412.
    bool IsProxyCredentialReadEvent() const;
    bool IsSpecial() const { return special_; }
    void SetSpecial(bool special) { special_ = special; }

    const std::string& GetEventId() const { return eventId_; }
    const std::string& GetTimestamp() const { return timestamp_; }
    const std::string& GetSessionId() const { return sessionId_; }
    int32_t GetSubType() const { return subType_; }
    int32_t GetType() const { return type_; }
    int32_t GetWorkflowKind() const { return workflowKind_; }
    int32_t GetMessageKind() const { return messageKind_; }
    uint64_t GetCount() const { return count_; }
    const std::string& GetErrorDescription() const { return errorDescription_; }
    const std::string& GetConfiguredClientId() const { return clientId_; }
    const std::string& GetConfiguredScope() const { return scope_; }

protected:
    // The class's own members of "data"; every value a JSON string.
    virtual void GetEventInfoJson(Json::Value& data) = 0;

    void SetWorkflowKind(int32_t kind) { workflowKind_ = kind; }
    void SetMessageKind(int32_t kind) { messageKind_ = kind; }
    void SetType(int32_t type) { type_ = type; }
    void SetCount(uint64_t count) { count_ = count; }
    void SetErrorDescription(std::string description) { errorDescription_ = std::move(description); }

private:
    std::string timestamp_;
    std::string eventId_;
    std::string sessionId_;
    int32_t workflowKind_ = 0;
    std::string startTime_;
    std::string endTime_;
    std::string category_;
    int32_t type_ = -1;
    int32_t messageKind_ = 0;
    int32_t subType_;
    std::string language_;
    std::string deviceId_;
    std::string workflowId_;
    std::string errorDescription_;
    uint64_t count_ = 1;
    std::string machineName_;
    std::string appId_;
    std::string appVersion_;
    std::string osVersion_;
    std::string libraryName_;
    std::string libraryVersion_;
    std::string scope_;
    std::string clientId_;
    int32_t environment_ = 6;
    bool special_ = false;
};

// Runs a submit function's body: an exception is logged once (component "ZolIngestEvent", line
// "<operation> : Error - Ingest event dropped: <what>") and goes no further.
void RunSubmit(const char* operation, const std::function<void()>& body) noexcept;

// The configured client id and scope; empty without a library configuration.
struct ConfiguredClient {
    std::string clientId;
    std::string scope;
};
ConfiguredClient GetConfiguredClient();

// The text with every "," replaced.
std::string ReplaceCommas(const std::string& text, const char* replacement);

// Where an event's device id and machine name come from: the device identifier of kind 0 (cached
// once obtained) and the host name ("unknown-machine" when it cannot be read).
std::string IngestDeviceId();
std::string IngestMachineName();

namespace testhooks {
// Replaces the device id source (an empty function restores the real one).
void SetIngestDeviceIdSource(std::function<std::string()> source);
}  // namespace testhooks

}  // namespace orvex::zol::internal

#pragma once
// The base of every sign-in telemetry event: the shared fields and the JSON every event carries.
#include <json/value.h>

#include <cstdint>
#include <string>

namespace orvex::zol::internal {

class ZolIngestEvent {
public:
    explicit ZolIngestEvent(int32_t subType);
    virtual ~ZolIngestEvent() = default;

    // The class's own keys, written into the event's "data" object.
    virtual void GetEventInfoJson(Json::Value& data) = 0;

    // InitEventJson, then the class's keys; false (nothing to send) without any identity.
    bool GetJson(Json::Value& root);
    bool InitEventJson(Json::Value& root);

    int32_t GetSubType() const { return subType_; }
    bool IsPrincipalReadEvent() const { return subType_ == 410; }
    bool IsProxyCredentialReadEvent() const { return subType_ == 411 || subType_ == 412; }
    bool IsSpecial() const { return special_; }
    void SetSpecial(bool special) { special_ = special; }

private:
    int32_t subType_;
    bool special_ = false;
};

// Summary events of counted successes, handed to the ingest manager.
void SubmitZolWorkflowSummaryEvent(int32_t subType, uint64_t count);
void SubmitZolNetworkSummaryEvent(int32_t subType, uint64_t count);
void SubmitZolStorageSummaryEvent(int32_t subType, uint64_t count);

// The project text of every event, also the ingest service's API key.
std::string GetIngestProjectName();

}  // namespace orvex::zol::internal

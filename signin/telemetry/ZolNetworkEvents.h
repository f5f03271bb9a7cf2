#pragma once
// Network telemetry: one event per failed identity-service exchange, successes counted and
// summarised later. Submit functions never throw and tell the caller nothing.
#include <cstdint>
#include <string>

#include "signin/telemetry/ZolIngestEvent.h"

namespace orvex::zol::internal {

class ZolIngestNetworkEvent : public ZolIngestEvent {
public:
    // Workflow kind 3, message kind 1; the error description "HttpResponse:<code> ResponseError: <text>".
    ZolIngestNetworkEvent(int32_t subType, const std::string& clientId, const std::string& scope, int32_t status,
                          int32_t httpCode, const std::string& errorText, int64_t osError, const std::string& apiName,
                          const std::string& contextGuid, int32_t type, uint64_t count);

protected:
    void GetEventInfoJson(Json::Value& data) override;

private:
    std::string contextGuid_;
    std::string clientId_;
    std::string scope_;
    int32_t httpCode_;
    int64_t osError_;
    std::string apiName_;
    int32_t status_;
};

// While the service runs and the filter allows it: one event handed to the ingest manager.
void CreateAndSubmitZolNetworkIngestEvent(int32_t subType, const std::string& clientId, const std::string& scope,
                                          int32_t status, int32_t httpCode, const std::string& errorText,
                                          int64_t osError, const std::string& apiName, const std::string& contextGuid,
                                          int32_t type, uint64_t count) noexcept;
// Failure: an error event; success: counted under workflow kind 3.
void SubmitZolNetworkIngestEventForTavResponse(int32_t subType, const std::string& clientId, const std::string& scope,
                                               int32_t status, int32_t httpCode, const std::string& errorText,
                                               int64_t osError, const std::string& apiName,
                                               const std::string& contextGuid, bool failure) noexcept;
// Always an event of the given type, count 1.
void SubmitZolNetworkIngestEventWithDetails(int32_t subType, const std::string& clientId, const std::string& scope,
                                            int32_t status, int32_t httpCode, const std::string& errorText,
                                            int64_t osError, const std::string& apiName,
                                            const std::string& contextGuid, int32_t type) noexcept;
// The info event for counted successes (configured client id and scope, HTTP 200).
void SubmitZolNetworkSummaryEvent(int32_t subType, uint64_t count) noexcept;

}  // namespace orvex::zol::internal

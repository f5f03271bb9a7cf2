#pragma once
// Network telemetry of the sign-in library's identity requests. Until the ingest manager exists an
// event is only recorded (the last kMaxRecordedNetworkEvents are kept), so callers and tests see it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex::zol::internal {

struct RecordedNetworkEvent {
    int32_t subType = 0;
    std::string clientId;
    std::string scope;
    int32_t status = 0;  // the public status code
    int32_t httpCode = 0;
    std::string errorText;
    int32_t osError = 0;
    std::string apiName;  // the request path
    std::string contextGuid;
    int32_t type = 0;  // -1 error event
    int32_t count = 1;
    bool withDetails = false;  // submitted by SubmitZolNetworkIngestEventWithDetails
};

inline constexpr size_t kMaxRecordedNetworkEvents = 256;

// A failure records an error event (type -1, count 1); a success is only counted per sub-type.
void SubmitZolNetworkIngestEventForTavResponse(int32_t subType, const std::string& clientId,
                                               const std::string& scope, int32_t status, int32_t httpCode,
                                               const std::string& errorText, int32_t osError,
                                               const std::string& apiName, const std::string& contextGuid,
                                               bool failure);
// Always records an event of the given type, count 1.
void SubmitZolNetworkIngestEventWithDetails(int32_t subType, const std::string& clientId, const std::string& scope,
                                            int32_t status, int32_t httpCode, const std::string& errorText,
                                            int32_t osError, const std::string& apiName,
                                            const std::string& contextGuid, int32_t type);

std::vector<RecordedNetworkEvent> RecordedNetworkEvents();
// Successes counted by SubmitZolNetworkIngestEventForTavResponse for the sub-type.
uint64_t RecordedNetworkSuccesses(int32_t subType);
void ClearRecordedNetworkEvents();

}  // namespace orvex::zol::internal

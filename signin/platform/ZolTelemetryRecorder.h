#pragma once
// A telemetry sink that only records what the lower libraries report (the latest
// kMaxRecordedStorageEvents storage and kMaxRecordedNetworkEvents network events; successes counted
// per sub-type), for their tests and for drivers that show it. Any of the functions below installs
// it as the sink.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "signin/platform/ZolTelemetryPort.h"

namespace orvex::zol::internal {

struct RecordedStorageEvent {
    int32_t subType = 0;
    int32_t status = 0;
    std::string osErrorText;
    std::string errorDescription;
    int32_t type = 0;
    int32_t count = 0;
    ZolStorageEventDetails details;
    bool special = false;
};

inline constexpr size_t kMaxRecordedStorageEvents = 256;

struct RecordedNetworkEvent {
    int32_t subType = 0;
    std::string clientId;
    std::string scope;
    int32_t status = 0;  // the public status code
    int32_t httpCode = 0;
    std::string errorText;
    int64_t osError = 0;
    std::string apiName;  // the request path
    std::string contextGuid;
    int32_t type = 0;  // -1 error event
    int32_t count = 1;
    bool withDetails = false;  // submitted by SubmitZolNetworkIngestEventWithDetails
};

inline constexpr size_t kMaxRecordedNetworkEvents = 256;

void InstallTelemetryRecorder();

// The recorded events, oldest first. Failures keep the item's or operation's sub-type and status;
// an empty OS error text becomes "-1" for a non-zero status, else "0".
std::vector<RecordedStorageEvent> RecordedStorageEvents();
void ClearRecordedStorageEvents();

// Successes counted so far.
uint64_t CountedStorageCallSuccesses(int32_t subType);
std::map<int32_t, uint64_t> RecordedStorageSuccesses();
void ClearCountedStorageCallSuccesses();
void ClearRecordedStorageSuccesses();

std::vector<RecordedNetworkEvent> RecordedNetworkEvents();
// Network successes counted for the sub-type.
uint64_t RecordedNetworkSuccesses(int32_t subType);
void ClearRecordedNetworkEvents();

}  // namespace orvex::zol::internal

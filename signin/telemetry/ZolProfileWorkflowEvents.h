#pragma once
// Profile and workflow telemetry of the sign-in controller. Until the event JSON and the ingest
// manager's sink are wired, each submission is only recorded in the process (the latest
// kMaxRecordedControllerEvents), so callers and tests see it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "signin/api/APIStatusResult.h"
#include "signin/api/GetZolProfileResult.h"

namespace orvex::zol::internal {

struct RecordedControllerEvent {
    std::string function;  // the submit function's name
    int32_t subType = 0;
    int32_t status = 0;  // status, or the profile result's status value
    std::string osErrorText;
    std::string errorDescription;
    std::string workflowJson;
    int32_t type = 0;  // response type of a profile event, type of a dimensions event
    int32_t errorCode = 0;  // a profile result's inner error code (0 without payload)
    bool failed = false;
    bool special = false;
};

inline constexpr size_t kMaxRecordedControllerEvents = 256;

void SubmitZolProfileIngestEvent(int32_t subType, const APIStatusResult<GetZolProfileResult>& result,
                                 int32_t responseType) noexcept;
void SubmitZolWorkflowIngestEvent(int32_t subType, int32_t status, const std::string& errorDescription, bool failed,
                                  bool special) noexcept;
void SubmitZolWorkflowIngestEventForWorkflow(int32_t subType, int32_t status, const std::string& osErrorText,
                                             const std::string& errorDescription, const std::string& workflowJson,
                                             bool special) noexcept;
void SubmitZolWorkflowIngestEventWithDimensions(int32_t subType, const std::string& workflowJson,
                                                const APIStatusResult<GetZolProfileResult>& result, int32_t type,
                                                const std::string& errorDescription, bool special) noexcept;

// The recorded events, oldest first; Take also forgets them.
std::vector<RecordedControllerEvent> RecordedControllerEvents();
std::vector<RecordedControllerEvent> TakeRecordedControllerEvents();

}  // namespace orvex::zol::internal

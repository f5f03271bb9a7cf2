#pragma once
// Profile and workflow telemetry of the sign-in controller. Each submission is also recorded in the
// process (the latest kMaxRecordedControllerEvents), so callers and tests see it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "signin/base/APIStatusResult.h"
#include "signin/base/GetZolProfileResult.h"
#include "signin/telemetry/ZolProfileEvents.h"
#include "signin/telemetry/ZolWorkflowEvents.h"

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

// Called by the submit functions on entry.
void RecordControllerEvent(RecordedControllerEvent event);

// The recorded events, oldest first; Take also forgets them.
std::vector<RecordedControllerEvent> RecordedControllerEvents();
std::vector<RecordedControllerEvent> TakeRecordedControllerEvents();

}  // namespace orvex::zol::internal

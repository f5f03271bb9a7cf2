#include "signin/telemetry/ZolProfileWorkflowEvents.h"

#include <deque>
#include <mutex>

namespace orvex::zol::internal {
namespace {

std::mutex& RecordMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::deque<RecordedControllerEvent>& Recorded() {
    static auto* events = new std::deque<RecordedControllerEvent>;
    return *events;
}

void Record(RecordedControllerEvent event) noexcept try {
    std::lock_guard<std::mutex> lock(RecordMutex());
    auto& events = Recorded();
    events.push_back(std::move(event));
    while (events.size() > kMaxRecordedControllerEvents)
        events.pop_front();
} catch (...) {
}

int32_t InnerCode(const APIStatusResult<GetZolProfileResult>& result) {
    auto payload = result.GetResult();
    return payload ? payload->GetErrorCode().value() : 0;
}

}  // namespace

void SubmitZolProfileIngestEvent(int32_t subType, const APIStatusResult<GetZolProfileResult>& result,
                                 int32_t responseType) noexcept {
    RecordedControllerEvent event;
    event.function = "SubmitZolProfileIngestEvent";
    event.subType = subType;
    event.status = result.GetStatus().value();
    event.errorCode = InnerCode(result);
    event.type = responseType;
    Record(std::move(event));
}

void SubmitZolWorkflowIngestEvent(int32_t subType, int32_t status, const std::string& errorDescription, bool failed,
                                  bool special) noexcept {
    RecordedControllerEvent event;
    event.function = "SubmitZolWorkflowIngestEvent";
    event.subType = subType;
    event.status = status;
    event.errorDescription = errorDescription;
    event.failed = failed;
    event.special = special;
    Record(std::move(event));
}

void SubmitZolWorkflowIngestEventForWorkflow(int32_t subType, int32_t status, const std::string& osErrorText,
                                             const std::string& errorDescription, const std::string& workflowJson,
                                             bool special) noexcept {
    RecordedControllerEvent event;
    event.function = "SubmitZolWorkflowIngestEventForWorkflow";
    event.subType = subType;
    event.status = status;
    event.osErrorText = osErrorText;
    event.errorDescription = errorDescription;
    event.workflowJson = workflowJson;
    event.special = special;
    Record(std::move(event));
}

void SubmitZolWorkflowIngestEventWithDimensions(int32_t subType, const std::string& workflowJson,
                                                const APIStatusResult<GetZolProfileResult>& result, int32_t type,
                                                const std::string& errorDescription, bool special) noexcept {
    RecordedControllerEvent event;
    event.function = "SubmitZolWorkflowIngestEventWithDimensions";
    event.subType = subType;
    event.workflowJson = workflowJson;
    event.status = result.GetStatus().value();
    event.errorCode = InnerCode(result);
    event.type = type;
    event.errorDescription = errorDescription;
    event.special = special;
    Record(std::move(event));
}

std::vector<RecordedControllerEvent> RecordedControllerEvents() {
    std::lock_guard<std::mutex> lock(RecordMutex());
    return {Recorded().begin(), Recorded().end()};
}

std::vector<RecordedControllerEvent> TakeRecordedControllerEvents() {
    std::lock_guard<std::mutex> lock(RecordMutex());
    std::vector<RecordedControllerEvent> events(Recorded().begin(), Recorded().end());
    Recorded().clear();
    return events;
}

}  // namespace orvex::zol::internal

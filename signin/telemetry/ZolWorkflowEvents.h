#pragma once
// Workflow telemetry: the web workflows the library shows. Submit functions never throw and tell
// the caller nothing.
#include <cstdint>
#include <memory>
#include <string>

#include "signin/base/APIStatusResult.h"
#include "signin/base/GetZolProfileResult.h"
#include "signin/base/WorkflowEntity.h"
#include "signin/telemetry/ZolIngestEvent.h"

namespace orvex::zol::internal {

class ZolIngestWorkflowEvent : public ZolIngestEvent {
public:
    // Workflow kind 2, message kind 0.
    ZolIngestWorkflowEvent(int32_t subType, const std::string& clientId, const std::string& scope,
                           const std::string& contentName, const std::string& contentId,
                           const std::string& contentCategory, const std::string& contentAction,
                           const std::string& destinationUrl, const std::string& contentSize, int32_t status,
                           const std::string& osErrorText, const std::string& errorDescription, int32_t type,
                           uint64_t count);

protected:
    void GetEventInfoJson(Json::Value& data) override;

private:
    int32_t status_;
    std::string clientId_;
    std::string scope_;
    std::string contentName_;
    std::string contentId_;
    std::string contentCategory_;
    std::string contentAction_;
    std::string destinationUrl_;
    std::string contentSize_;
    std::string osErrorText_;
};

// "Init:[WxH]", " Min:[WxH]", " Max:[WxH]", each only when the entity has it.
std::string WorkflowDimensionsText(const WorkflowEntity& entity);

void CreateAndSubmitZolWorkflowIngestEvent(int32_t subType, const std::string& clientId, const std::string& scope,
                                           const std::string& contentName, const std::string& contentId,
                                           const std::string& contentCategory, const std::string& contentAction,
                                           const std::string& destinationUrl, const std::string& contentSize,
                                           int32_t status, const std::string& osErrorText,
                                           const std::string& errorDescription, int32_t type, uint64_t count,
                                           bool special) noexcept;
// Failure: an error event without workflow details; success: counted under workflow kind 2.
void SubmitZolWorkflowIngestEvent(int32_t subType, int32_t status, const std::string& errorDescription, bool failure,
                                  bool special) noexcept;
// Details from the entity when there is one; count 1.
void SubmitZolWorkflowIngestEventForBrowser(int32_t subType, int32_t status, const std::string& destinationUrl,
                                            const std::string& osErrorText, const std::string& errorDescription,
                                            const std::shared_ptr<WorkflowEntity>& entity, int32_t type,
                                            bool special) noexcept;
// Details from the workflow text (empty when it does not parse, still sent); status 0 gives an
// info event with OS error text "0", any other an error event with the caller's text.
void SubmitZolWorkflowIngestEventForWorkflow(int32_t subType, int32_t status, const std::string& osErrorText,
                                             const std::string& errorDescription, const std::string& workflowJson,
                                             bool special) noexcept;
// Nothing when the workflow text is empty or does not parse; the status is the profile result's
// error code when it has a payload and the type is not 0, else 0.
void SubmitZolWorkflowIngestEventWithDimensions(int32_t subType, const std::string& workflowJson,
                                                const APIStatusResult<GetZolProfileResult>& profileResult,
                                                int32_t type, const std::string& errorDescription,
                                                bool special) noexcept;
// The info event for counted successes.
void SubmitZolWorkflowSummaryEvent(int32_t subType, uint64_t count) noexcept;

}  // namespace orvex::zol::internal

/*
 * Turns the result of a profile request into a telemetry event. A submission is first written to
 * the in-process record, then the configured client and the payload's error code are gathered, and
 * the event is built only if the service runs and the filter agrees. The record therefore also
 * holds submissions that never became events.
 */
#include "signin/telemetry/ZolProfileEvents.h"
#include "signin/telemetry/ZolProfileWorkflowEvents.h"

#include "signin/platform/LibraryLog.h"
#include "signin/telemetry/ZolIngestEventFilter.h"
#include "signin/telemetry/ZolIngestManager.h"
#include "signin/telemetry/ZolIngestTypes.h"

namespace orvex::zol::internal {

ZolIngestProfileEvent::ZolIngestProfileEvent(int32_t subType, const std::string& clientId, const std::string& scope,
                                             int32_t resultStatus, int32_t errorCode, int32_t responseType)
    : ZolIngestEvent(subType),
      resultStatus_(resultStatus),
      errorCode_(errorCode),
      clientId_(clientId),
      scope_(scope),
      responseType_(responseType) {
    SetWorkflowKind(IngestWorkflowProfile);
    SetMessageKind(IngestMessageNotification);
}

void ZolIngestProfileEvent::GetEventInfoJson(Json::Value& data) {
    data["source.client_id"] = clientId_;
    data["user.service_code"] = ReplaceCommas(scope_, "|");
    // The request's own status and the payload's error code are separate fields; the latter
    // follows as event.error_code.
    data["content.status"] = std::to_string(resultStatus_);
    data["event.error_type"] = ConvertEnumToStr(IngestResponseType(responseType_));
    data["event.error_code"] = std::to_string(errorCode_);
    // Sub-type 2 (IPU) is marked as the initial value, every other sub-type as subsequent.
    data["event.value"] = ConvertEnumToStr(GetSubType() == IPU ? IngestValueInitial : IngestValueSubsequent);
    const std::string subType = ConvertEnumToStr(IngestEventSubType(GetSubType()));
    // Logs without testing the event type, unlike the network event, which logs errors only.
    WithLibraryLogger("ZolIngestProfileEvent", [&](Logger& log) {
        log.LogError("", "%s : Error - Ingest Guid:%s SubCategory:%s StatusCode:%s", "GetEventInfoJson",
                     GetEventId().c_str(), subType.c_str(), std::to_string(errorCode_).c_str());
    });
}

void CreateAndSubmitZolProfileIngestEvent(int32_t subType, const std::string& clientId, const std::string& scope,
                                          int32_t resultStatus, int32_t errorCode, int32_t responseType) noexcept {
    RunSubmit("CreateAndSubmitZolProfileIngestEvent", [&] {
        // The filter judges the payload's error code; the result status is not passed to it.
        if (!ZolIngestManager::IsIngestServiceRunning() || !ValidateEvent(subType, errorCode)) return;
        ZolIngestManager::SubmitEvent(
            std::make_shared<ZolIngestProfileEvent>(subType, clientId, scope, resultStatus, errorCode, responseType));
    });
}

void SubmitZolProfileIngestEvent(int32_t subType, const APIStatusResult<GetZolProfileResult>& result,
                                 int32_t responseType) noexcept {
    // The initialiser is positional and follows the field order of RecordedControllerEvent, so a
    // field added or moved there must be matched here. The three empty strings are the OS error
    // text, error description and workflow JSON, which a profile result does not supply.
    RecordControllerEvent({"SubmitZolProfileIngestEvent", subType, result.GetStatus().value(), "", "", "", responseType,
                           result.GetResult() ? result.GetResult()->GetErrorCode().value() : 0, false, false});
    RunSubmit("SubmitZolProfileIngestEvent", [&] {
        const ConfiguredClient client = GetConfiguredClient();
        int32_t errorCode = 0;
        // A result with status 5 and no payload reports content.status "5" and event.error_code
        // "0".
        if (auto payload = result.GetResult()) errorCode = payload->GetErrorCode().value();
        CreateAndSubmitZolProfileIngestEvent(subType, client.clientId, client.scope, result.GetStatus().value(),
                                             errorCode, responseType);
    });
}

}  // namespace orvex::zol::internal

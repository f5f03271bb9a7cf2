/*
 * Reports the outcome of network calls as telemetry. A failure becomes one error event, which
 * passes the service check and the filter before it is handed to the ingest manager. A success is
 * only counted by sub-type and workflow, and a summary call can send such a count as a single info
 * event. The submit functions that build events all end in CreateAndSubmitZolNetworkIngestEvent,
 * so a change to its checks affects each of them.
 */
#include "signin/telemetry/ZolNetworkEvents.h"

#include <memory>

#include "signin/platform/LibraryLog.h"
#include "signin/telemetry/ZolIngestEventFilter.h"
#include "signin/telemetry/ZolIngestManager.h"
#include "signin/telemetry/ZolIngestTypes.h"

namespace orvex::zol::internal {

// Copies the texts into members, so the event does not depend on the caller's strings when its
// JSON is written.
ZolIngestNetworkEvent::ZolIngestNetworkEvent(int32_t subType, const std::string& clientId, const std::string& scope,
                                             int32_t status, int32_t httpCode, const std::string& errorText,
                                             int64_t osError, const std::string& apiName,
                                             const std::string& contextGuid, int32_t type, uint64_t count)
    : ZolIngestEvent(subType),
      contextGuid_(contextGuid),
      clientId_(clientId),
      scope_(scope),
      httpCode_(httpCode),
      osError_(osError),
      apiName_(apiName),
      status_(status) {
    SetWorkflowKind(IngestWorkflowNetwork);
    SetMessageKind(IngestMessageResponse);
    SetType(type);
    SetCount(count);
    // The HTTP code travels inside this text: code 401 with error text "denied" gives
    // "HttpResponse:401 ResponseError: denied".
    SetErrorDescription("HttpResponse:" + std::to_string(httpCode) + " ResponseError: " + errorText);
}

void ZolIngestNetworkEvent::GetEventInfoJson(Json::Value& data) {
    data["event.context_guid"] = contextGuid_;
    data["source.client_id"] = clientId_;
    data["user.service_code"] = ReplaceCommas(scope_, "|");
    data["event.error_code"] = std::to_string(status_);
    data["zol.os_error_code"] = std::to_string(osError_);
    data["env.api.name"] = apiName_;
    // The JSON fields are complete by this point, so leaving early skips only the log line for
    // events that are not errors.
    if (GetType() != IngestEventError) return;
    const std::string subType = ConvertEnumToStr(IngestEventSubType(GetSubType()));
    WithLibraryLogger("ZolIngestNetworkEvent", [&](Logger& log) {
        // The temporary strings behind c_str() live until this full expression ends, which covers
        // the whole LogError call.
        log.LogError("", "%s : Error - Ingest Guid:%s SubCategory:%s StatusCode:%s OsErrorCode:%s",
                     "GetEventInfoJson", GetEventId().c_str(), subType.c_str(), std::to_string(status_).c_str(),
                     std::to_string(osError_).c_str());
    });
}

void CreateAndSubmitZolNetworkIngestEvent(int32_t subType, const std::string& clientId, const std::string& scope,
                                          int32_t status, int32_t httpCode, const std::string& errorText,
                                          int64_t osError, const std::string& apiName, const std::string& contextGuid,
                                          int32_t type, uint64_t count) noexcept {
    // An exception leaving a noexcept function ends the process, so the checks and the event's
    // allocation run inside RunSubmit.
    RunSubmit("CreateAndSubmitZolNetworkIngestEvent", [&] {
        // The running check comes first, so the filter is not consulted while the service is
        // stopped, and no event is allocated unless both pass. The filter gets the status and OS
        // error but not the HTTP code.
        if (!ZolIngestManager::IsIngestServiceRunning() || !ValidateEvent(subType, status, osError)) return;
        ZolIngestManager::SubmitEvent(std::make_shared<ZolIngestNetworkEvent>(
            subType, clientId, scope, status, httpCode, errorText, osError, apiName, contextGuid, type, count));
    });
}

void SubmitZolNetworkIngestEventForTavResponse(int32_t subType, const std::string& clientId, const std::string& scope,
                                               int32_t status, int32_t httpCode, const std::string& errorText,
                                               int64_t osError, const std::string& apiName,
                                               const std::string& contextGuid, bool failure) noexcept {
    if (!failure) {
        // Only the sub-type and workflow are kept for a success; client, scope and the other
        // details are dropped here.
        RecordSuccessfulEvent(subType, IngestWorkflowNetwork);
        return;
    }
    CreateAndSubmitZolNetworkIngestEvent(subType, clientId, scope, status, httpCode, errorText, osError, apiName,
                                         contextGuid, IngestEventError, 1);
}

void SubmitZolNetworkIngestEventWithDetails(int32_t subType, const std::string& clientId, const std::string& scope,
                                            int32_t status, int32_t httpCode, const std::string& errorText,
                                            int64_t osError, const std::string& apiName,
                                            const std::string& contextGuid, int32_t type) noexcept {
    // Unlike the response variant, this one never counts a success: even an info type goes out as
    // its own event.
    CreateAndSubmitZolNetworkIngestEvent(subType, clientId, scope, status, httpCode, errorText, osError, apiName,
                                         contextGuid, type, 1);
}

void SubmitZolNetworkSummaryEvent(int32_t subType, uint64_t count) noexcept {
    RunSubmit("SubmitZolNetworkSummaryEvent", [&] {
        // Counted successes carry no client or scope, so the configured ones stand in for them.
        const ConfiguredClient client = GetConfiguredClient();
        // Twelve counted successes become one event with count 12. It still passes the same
        // service check and filter, with status and OS error 0, and its info type keeps it out of
        // the error log.
        CreateAndSubmitZolNetworkIngestEvent(subType, client.clientId, client.scope, 0, 200, "", 0, "", "",
                                             IngestEventInfo, count);
    });
}

}  // namespace orvex::zol::internal

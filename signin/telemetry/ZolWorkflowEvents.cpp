/*
 * Builds telemetry events for sign-in workflows. Except for the summary function, the submit
 * functions first pass their arguments to RecordControllerEvent; they then combine the configured
 * client with details taken from a workflow entity or its JSON. All events end in
 * CreateAndSubmitZolWorkflowIngestEvent, which applies the filter and the service check and hands
 * a ZolIngestWorkflowEvent to the manager. That object carries the values until GetEventInfoJson
 * writes them out.
 */
#include "signin/telemetry/ZolWorkflowEvents.h"
#include "signin/telemetry/ZolProfileWorkflowEvents.h"

#include "signin/platform/LibraryLog.h"
#include "signin/platform/OSUtils.h"
#include "signin/telemetry/ZolIngestEventFilter.h"
#include "signin/telemetry/ZolIngestManager.h"
#include "signin/telemetry/ZolIngestTypes.h"

namespace orvex::zol::internal {
namespace {

constexpr const char* kComponent = "ZolIngestWorkflowEvent";

// Named after the event's content fields, not the entity's own. A default-constructed object has
// only empty strings, which is what gets sent when there is no entity to describe.
struct WorkflowDetails {
    // DetailsOf fills these by position. As all are strings, a changed order would still compile
    // and put values under the wrong keys.
    std::string name, id, category, action, size, destination;
};

// The names do not line up one to one: the entity's id becomes the content name, its instance id
// the content id, its entry URL the action and its dimensions the size.
WorkflowDetails DetailsOf(const WorkflowEntity& entity) {
    return {entity.GetId(),         entity.GetInstanceId(),        entity.GetType(),
            entity.GetEntryUrl(),   WorkflowDimensionsText(entity), entity.GetInterceptUrl()};
}

// Returns null for an empty text and for one that FromJson rejects through the flag, dropping
// whatever it returned. Callers must test the pointer before using it.
std::unique_ptr<WorkflowEntity> Parse(const std::string& workflowJson) {
    if (workflowJson.empty()) return nullptr;
    bool ok = true;
    auto entity = WorkflowEntity::FromJson(workflowJson, ok);
    return ok ? std::move(entity) : nullptr;
}

// Exceptions are caught here because this is the first thing GetEventInfoJson asks for: one that
// got out would lose all the other fields too. After a failure the fixed text at the end is used
// instead.
std::string BrowserVersion() {
    try {
        std::string version;
        OSUtils::GetEmbeddedBrowserVersion(version);
        return version;
    } catch (const std::exception& error) {
        WithLibraryLogger(kComponent, [&](Logger& log) {
            log.LogError("", "%s : Error - Cannot read the embedded browser version: %s", "GetEventInfoJson",
                         error.what());
        });
    } catch (...) {
        // Handles thrown objects that do not derive from std::exception, which offer no message to
        // log.
        WithLibraryLogger(kComponent, [&](Logger& log) {
            log.LogError("", "%s : Error - Cannot read the embedded browser version", "GetEventInfoJson");
        });
    }
    return "ZOLClientEmbeddedBrowser";
}

}  // namespace

// Many neighbouring parameters are strings, so the compiler can't catch a mix-up. Note that the
// destination URL comes before the content size here, the reverse of their order in
// WorkflowDetails.
ZolIngestWorkflowEvent::ZolIngestWorkflowEvent(int32_t subType, const std::string& clientId, const std::string& scope,
                                               const std::string& contentName, const std::string& contentId,
                                               const std::string& contentCategory, const std::string& contentAction,
                                               const std::string& destinationUrl, const std::string& contentSize,
                                               int32_t status, const std::string& osErrorText,
                                               const std::string& errorDescription, int32_t type, uint64_t count)
    : ZolIngestEvent(subType),
      status_(status),
      clientId_(clientId),
      scope_(scope),
      contentName_(contentName),
      contentId_(contentId),
      contentCategory_(contentCategory),
      contentAction_(contentAction),
      destinationUrl_(destinationUrl),
      contentSize_(contentSize),
      osErrorText_(osErrorText) {
    SetWorkflowKind(IngestWorkflowNotification);
    SetMessageKind(IngestMessageNotification);
    SetType(type);
    SetCount(count);
    SetErrorDescription(errorDescription);
}

// Each key is written even if its value is empty, unlike the optional details of a storage event.
// The client id and scope are those given at construction, but the browser version is looked up
// now.
void ZolIngestWorkflowEvent::GetEventInfoJson(Json::Value& data) {
    data["event.user_agent"] = BrowserVersion();
    data["source.client_id"] = clientId_;
    data["user.service_code"] = ReplaceCommas(scope_, "|");
    data["content.name"] = contentName_;
    data["content.id"] = contentId_;
    data["content.category"] = contentCategory_;
    data["content.action"] = contentAction_;
    data["zol.destination_url"] = destinationUrl_;
    data["content.size"] = contentSize_;
    // This value and the error type below are the same for each workflow event; they do not depend
    // on the status or the event type.
    data["event.value"] = ConvertEnumToStr(IngestValueSubsequent);
    data["event.error_type"] = ConvertEnumToStr(RESPONSE_PROVISIONAL);
    data["event.error_code"] = std::to_string(status_);
    data["zol.os_error_code"] = osErrorText_;
    // Info events are finished at this point; what follows only logs errors.
    if (GetType() != IngestEventError) return;
    const std::string subType = ConvertEnumToStr(IngestEventSubType(GetSubType()));
    WithLibraryLogger(kComponent, [&](Logger& log) {
        log.LogError("", "%s : Error - Ingest Guid:%s SubCategory:%s StatusCode:%s OsErrorCode:%s",
                     "GetEventInfoJson", GetEventId().c_str(), subType.c_str(), std::to_string(status_).c_str(),
                     osErrorText_.c_str());
    });
}

// Joins the dimensions that exist. An initial size of 400 by 600 and a maximum of 800 by 900
// without a minimum give "Init:[400x600] Max:[800x900]". The separating space belongs to the later
// labels, so a text with only a minimum starts with a space. With no dimensions the result is
// empty.
std::string WorkflowDimensionsText(const WorkflowEntity& entity) {
    auto part = [](const char* label, const WorkflowDimensions* dimensions) {
        if (!dimensions) return std::string();
        return std::string(label) + "[" + std::to_string(dimensions->GetWidth()) + "x" +
               std::to_string(dimensions->GetHeight()) + "]";
    };
    return part("Init:", entity.GetInitialDimensions()) + part(" Min:", entity.GetMinDimensions()) +
           part(" Max:", entity.GetMaxDimensions());
}

void CreateAndSubmitZolWorkflowIngestEvent(int32_t subType, const std::string& clientId, const std::string& scope,
                                           const std::string& contentName, const std::string& contentId,
                                           const std::string& contentCategory, const std::string& contentAction,
                                           const std::string& destinationUrl, const std::string& contentSize,
                                           int32_t status, const std::string& osErrorText,
                                           const std::string& errorDescription, int32_t type, uint64_t count,
                                           bool special) noexcept {
    RunSubmit("CreateAndSubmitZolWorkflowIngestEvent", [&] {
        // The filter comes first and applies to special events as well. Being special only lifts
        // the requirement below that the service is running, so such an event can reach the
        // manager while it is not.
        if (!ValidateEvent(subType, status, osErrorText)) return;
        if (!special && !ZolIngestManager::IsIngestServiceRunning()) return;
        auto event = std::make_shared<ZolIngestWorkflowEvent>(subType, clientId, scope, contentName, contentId,
                                                              contentCategory, contentAction, destinationUrl,
                                                              contentSize, status, osErrorText, errorDescription,
                                                              type, count);
        // The flag has to be set before the pointer is moved into the manager.
        event->SetSpecial(special);
        ZolIngestManager::SubmitEvent(std::move(event));
    });
}

void SubmitZolWorkflowIngestEvent(int32_t subType, int32_t status, const std::string& errorDescription, bool failure,
                                  bool special) noexcept {
    // Recorded ahead of the branch, so successes and failures both leave a record. The values fill
    // the record by position.
    RecordControllerEvent({"SubmitZolWorkflowIngestEvent", subType, status, "", errorDescription, "", 0, 0, failure,
                           special});
    if (!failure) {
        // A success creates no event now; it is counted under its sub-type for the notification
        // workflow, and its status and description are not passed on.
        RecordSuccessfulEvent(subType, IngestWorkflowNotification);
        return;
    }
    RunSubmit("SubmitZolWorkflowIngestEvent", [&] {
        const ConfiguredClient client = GetConfiguredClient();
        // There is no workflow at hand, so the six content and destination fields stay empty. The
        // OS error text is empty too and is not replaced by a number.
        CreateAndSubmitZolWorkflowIngestEvent(subType, client.clientId, client.scope, "", "", "", "", "", "", status,
                                              "", errorDescription, IngestEventError, 1, special);
    });
}

void SubmitZolWorkflowIngestEventForBrowser(int32_t subType, int32_t status, const std::string& destinationUrl,
                                            const std::string& osErrorText, const std::string& errorDescription,
                                            const std::shared_ptr<WorkflowEntity>& entity, int32_t type,
                                            bool special) noexcept {
    RecordControllerEvent({"SubmitZolWorkflowIngestEventForBrowser", subType, status, osErrorText, errorDescription,
                           destinationUrl, type, 0, false, special});
    RunSubmit("SubmitZolWorkflowIngestEventForBrowser", [&] {
        const ConfiguredClient client = GetConfiguredClient();
        WorkflowDetails details;
        // The entity may be null; the event is then still submitted, with empty content fields.
        // The destination always comes from the argument, so the entity's intercept URL in
        // details.destination goes unused here.
        if (entity) details = DetailsOf(*entity);
        CreateAndSubmitZolWorkflowIngestEvent(subType, client.clientId, client.scope, details.name, details.id,
                                              details.category, details.action, destinationUrl, details.size, status,
                                              osErrorText, errorDescription, type, 1, special);
    });
}

void SubmitZolWorkflowIngestEventForWorkflow(int32_t subType, int32_t status, const std::string& osErrorText,
                                             const std::string& errorDescription, const std::string& workflowJson,
                                             bool special) noexcept {
    RecordControllerEvent({"SubmitZolWorkflowIngestEventForWorkflow", subType, status, osErrorText, errorDescription,
                           workflowJson, 0, 0, false, special});
    RunSubmit("SubmitZolWorkflowIngestEventForWorkflow", [&] {
        const ConfiguredClient client = GetConfiguredClient();
        WorkflowDetails details;
        // JSON that is empty or can't be parsed does not stop the event; it only leaves the
        // content fields empty.
        if (auto entity = Parse(workflowJson)) details = DetailsOf(*entity);
        // The status alone decides the event type. Status 5 with text "13" is sent as an error
        // with "13"; status 0 with the same text becomes an info event with "0".
        const bool failed = status != 0;
        CreateAndSubmitZolWorkflowIngestEvent(subType, client.clientId, client.scope, details.name, details.id,
                                              details.category, details.action, details.destination, details.size,
                                              status, failed ? osErrorText : "0", errorDescription,
                                              failed ? IngestEventError : IngestEventInfo, 1, special);
    });
}

void SubmitZolWorkflowIngestEventWithDimensions(int32_t subType, const std::string& workflowJson,
                                                const APIStatusResult<GetZolProfileResult>& profileResult,
                                                int32_t type, const std::string& errorDescription,
                                                bool special) noexcept {
    // Keeps two codes apart: the status of the call itself and the error code inside its payload,
    // which is recorded as 0 when there is no payload.
    RecordControllerEvent({"SubmitZolWorkflowIngestEventWithDimensions", subType, profileResult.GetStatus().value(), "",
                           errorDescription, workflowJson, type,
                           profileResult.GetResult() ? profileResult.GetResult()->GetErrorCode().value() : 0, false,
                           special});
    RunSubmit("SubmitZolWorkflowIngestEventWithDimensions", [&] {
        auto entity = Parse(workflowJson);
        // Without a usable workflow nothing is submitted, in contrast to
        // SubmitZolWorkflowIngestEventForWorkflow.
        if (!entity) return;
        const WorkflowDetails details = DetailsOf(*entity);
        int32_t status = 0;
        // The status sent is the payload's error code, and only for types other than info. A code
        // of 7 is sent as 7 with an error type but as 0 with an info type. Without a payload it
        // stays 0, whatever the status of the call itself.
        if (auto payload = profileResult.GetResult(); payload && type != IngestEventInfo)
            status = payload->GetErrorCode().value();
        const ConfiguredClient client = GetConfiguredClient();
        CreateAndSubmitZolWorkflowIngestEvent(subType, client.clientId, client.scope, details.name, details.id,
                                              details.category, details.action, details.destination, details.size,
                                              status, "", errorDescription, type, 1, special);
    });
}

// Sends a count as one info event with status 0 and no content. It is not special, so it is
// dropped while the service is not running.
void SubmitZolWorkflowSummaryEvent(int32_t subType, uint64_t count) noexcept {
    RunSubmit("SubmitZolWorkflowSummaryEvent", [&] {
        const ConfiguredClient client = GetConfiguredClient();
        CreateAndSubmitZolWorkflowIngestEvent(subType, client.clientId, client.scope, "", "", "", "", "", "", 0, "",
                                              "", IngestEventInfo, count, false);
    });
}

}  // namespace orvex::zol::internal

/*
 * Turns the results of secure-storage accesses into telemetry. The functions that take a failure
 * flag share Outcome: a success is only counted, while a failure goes on to
 * CreateAndSubmitZolStorageIngestEvent, which checks the service and the filter before it builds
 * an event and hands it to the manager. The event keeps its arguments and writes them out when
 * GetEventInfoJson is called. Reports from lower libraries arrive through a sink object that
 * forwards to the same functions, so InstallZolTelemetrySink has to run before those reports can
 * get here.
 */
#include "signin/telemetry/ZolStorageEvents.h"

#include "signin/platform/LibraryLog.h"
#include "signin/telemetry/ZolIngestContext.h"
#include "signin/telemetry/ZolIngestEventFilter.h"
#include "signin/telemetry/ZolIngestManager.h"
#include "signin/telemetry/ZolIngestTypes.h"
#include "signin/telemetry/ZolNetworkEvents.h"

namespace orvex::zol::internal {
namespace {

// Splits the two fates of an access. A success keeps nothing but its sub-type, so the error text,
// description, details and special flag are dropped on that path.
void Outcome(StorageEventKind kind, const std::string& osErrorText, bool failure, const std::string& description,
             const ZolStorageEventDetails& details, bool special) {
    if (!failure) {
        RecordSuccessfulEvent(kind.subType, IngestWorkflowStorage);
        return;
    }
    // The OS error text goes on as it came, even when empty; the "-1" or "0" replacement happens
    // only in SubmitZolStorageIngestEvent.
    CreateAndSubmitZolStorageIngestEvent(kind.subType, kind.status, osErrorText, description, IngestEventError, 1,
                                         details, special);
}

// The cast takes any number without a check. The resulting text becomes the error description of a
// failure event, so callers of these functions pass no description of their own.
std::string OperationText(int32_t operation) { return ConvertEnumToStr(ZolIngestStorageOp(operation)); }

// Adapter from the port's interface to the free functions. Its methods carry the same names as
// those functions, so the internal:: qualifier is essential: without it, lookup would find the
// member first and the method would call itself without end.
class Sink final : public IZolTelemetrySink {
public:
    void SubmitZolStorageIngestEvent(int32_t subType, int32_t status, const std::string& osErrorText,
                                     const std::string& errorDescription, int32_t type,
                                     const ZolStorageEventDetails& details, bool special) override {
        internal::SubmitZolStorageIngestEvent(subType, status, osErrorText, errorDescription, type, details,
                                              special);
    }
    void SubmitZolStorageIngestEventForError(int32_t operation, const std::string& osErrorText, bool failed,
                                             const ZolStorageEventDetails& details, bool special) override {
        internal::SubmitZolStorageIngestEventForError(operation, osErrorText, failed, details, special);
    }
    void SubmitZolStorageIngestEventForRead(int32_t operation, const std::string& osErrorText, int32_t subType,
                                            bool failed, const ZolStorageEventDetails& details,
                                            bool special) override {
        internal::SubmitZolStorageIngestEventForRead(operation, osErrorText, subType, failed, details, special);
    }
    void SubmitZolStorageIngestEventForItem(const std::string& itemName, int32_t operation,
                                            const std::string& osErrorText, bool failed,
                                            const std::string& errorDescription,
                                            const ZolStorageEventDetails& details, bool special) override {
        internal::SubmitZolStorageIngestEventForItem(itemName, operation, osErrorText, failed, errorDescription,
                                                     details, special);
    }
    void SubmitZolNetworkIngestEventForTavResponse(int32_t subType, const std::string& clientId,
                                                   const std::string& scope, int32_t status, int32_t httpCode,
                                                   const std::string& errorText, int64_t osError,
                                                   const std::string& apiName, const std::string& contextGuid,
                                                   bool failure) override {
        internal::SubmitZolNetworkIngestEventForTavResponse(subType, clientId, scope, status, httpCode, errorText,
                                                            osError, apiName, contextGuid, failure);
    }
    void SubmitZolNetworkIngestEventWithDetails(int32_t subType, const std::string& clientId,
                                                const std::string& scope, int32_t status, int32_t httpCode,
                                                const std::string& errorText, int64_t osError,
                                                const std::string& apiName, const std::string& contextGuid,
                                                int32_t type) override {
        internal::SubmitZolNetworkIngestEventWithDetails(subType, clientId, scope, status, httpCode, errorText,
                                                         osError, apiName, contextGuid, type);
    }
    // The one method here that submits nothing: it updates the user held by the shared ingest
    // context.
    void SetIngestUserFromProfile(const APIStatusResult<GetZolProfileResult>& result) override {
        ZolIngestContext::GetInstance()->SetUserFromProfile(result);
    }
};

}  // namespace

// The event is handed over as a shared pointer and can outlive the submitting call, so it stores
// copies of the strings and details instead of references.
ZolIngestStorageEvent::ZolIngestStorageEvent(int32_t subType, int32_t status, const std::string& osErrorText,
                                             const std::string& errorDescription, int32_t type, uint64_t count,
                                             const ZolStorageEventDetails& details)
    : ZolIngestEvent(subType), status_(status), osErrorText_(osErrorText), details_(details) {
    SetErrorDescription(errorDescription);
    SetType(type);
    SetCount(count);
    SetWorkflowKind(IngestWorkflowStorage);
    SetMessageKind(IngestMessageResponse);
}

// Client id and scope are read here and not in the constructor, so they reflect the configuration
// at the time the JSON is written. Workflow events differ: they carry the values fetched at
// submission.
void ZolIngestStorageEvent::GetEventInfoJson(Json::Value& data) {
    data["zol.os_error_code"] = osErrorText_;
    data["source.client_id"] = GetConfiguredClientId();
    data["user.service_code"] = ReplaceCommas(GetConfiguredScope(), "_");
    data["event.error_code"] = std::to_string(status_);
    // The value is derived from the sub-type alone, and the same text fills both keys below.
    const std::string value = ConvertEnumToStr(IngestEventValue(GetStorageValueKind(GetSubType())));
    data["event.value"] = value;
    data["content.category"] = value;
    // Optional details are left out when empty, so a reader of the JSON must expect these keys to
    // be absent.
    if (!details_.installedPath.empty()) data["zol.qwd_installed_path"] = details_.installedPath;
    if (!details_.sharedLibrariesPath.empty()) data["zol.qwd_shared_libraries_path"] = details_.sharedLibrariesPath;
    if (!details_.userAgent.empty()) data["event.user_agent"] = details_.userAgent;
    if (details_.storageKind != IngestStorageNone)
        data["content.type"] = ConvertEnumToStr(IngestStorageKind(details_.storageKind));
    // All keys are set by now, so leaving early costs other event types only the log line, not
    // data.
    if (GetType() != IngestEventError) return;
    const std::string subType = ConvertEnumToStr(IngestEventSubType(GetSubType()));
    WithLibraryLogger("ZolIngestStorageEvent", [&](Logger& log) {
        log.LogError("", "%s : Error - Ingest Guid:%s SubCategory:%s StatusCode:%s OsErrorCode:%s",
                     "GetEventInfoJson", GetEventId().c_str(), subType.c_str(), std::to_string(status_).c_str(),
                     osErrorText_.c_str());
    });
}

// Both checks come before the event is allocated. The service check is first, so an event dropped
// because the service is down never reaches the filter. The special flag does not bypass either
// check here, unlike in the workflow counterpart.
void CreateAndSubmitZolStorageIngestEvent(int32_t subType, int32_t status, const std::string& osErrorText,
                                          const std::string& errorDescription, int32_t type, uint64_t count,
                                          const ZolStorageEventDetails& details, bool special) noexcept {
    RunSubmit("CreateAndSubmitZolStorageIngestEvent", [&] {
        if (!ZolIngestManager::IsIngestServiceRunning()) return;
        if (!ZolIngestEventFilter::GetInstance()->IsEventAllowed(subType, status, osErrorText)) return;
        auto event = std::make_shared<ZolIngestStorageEvent>(subType, status, osErrorText, errorDescription, type,
                                                             count, details);
        // Must come before the submission, because the pointer is moved away there and can't be
        // used afterwards.
        event->SetSpecial(special);
        ZolIngestManager::SubmitEvent(std::move(event));
    });
}

void SubmitZolStorageIngestEvent(int32_t subType, int32_t status, const std::string& osErrorText,
                                 const std::string& errorDescription, int32_t type,
                                 const ZolStorageEventDetails& details, bool special) noexcept {
    RunSubmit("SubmitZolStorageIngestEvent", [&] {
        // With an empty text, status 239 gives "-1" and status 0 gives "0"; a text such as "5" is
        // kept. This is done before the filter is asked, so the filter judges the text that is
        // really sent.
        const std::string sent = !osErrorText.empty() ? osErrorText : (status != 0 ? "-1" : "0");
        CreateAndSubmitZolStorageIngestEvent(subType, status, sent, errorDescription, type, 1, details, special);
    });
}

void SubmitZolStorageIngestEventForError(int32_t operation, const std::string& osErrorText, bool failure,
                                         const ZolStorageEventDetails& details, bool special) noexcept {
    RunSubmit("SubmitZolStorageIngestEventForError", [&] {
        // Sub-type and status both follow from the operation number here, whereas the read variant
        // below takes its sub-type from the caller.
        Outcome(StorageErrorEventKindOf(operation), osErrorText, failure, OperationText(operation), details, special);
    });
}

void SubmitZolStorageIngestEventForRead(int32_t operation, const std::string& osErrorText, int32_t subType,
                                        bool failure, const ZolStorageEventDetails& details, bool special) noexcept {
    RunSubmit("SubmitZolStorageIngestEventForRead", [&] {
        // Only the status is derived from the operation. Both numbers are plain int32_t, so
        // swapping them in a call would compile and report the wrong kind.
        Outcome({subType, StorageOperationStatus(operation)}, osErrorText, failure, OperationText(operation), details,
                special);
    });
}

// Rows are stores and columns are operations, both counted from 1. Store 2 with operation 3 reads
// kTable[1][2], which is 427. The range check must stay ahead of the lookup, since a 0 or a 4th
// store would index outside the table.
int32_t StorageCertificateSubType(int32_t store, int32_t operation) {
    static constexpr int32_t kTable[3][4] = {{406, 417, 426, 435}, {407, 418, 427, 436}, {456, 457, 458, 459}};
    if (store < 1 || store > 3 || operation < 1 || operation > 4) return 405;
    return kTable[store - 1][operation - 1];
}

void SubmitZolStorageIngestEventForOperation(int32_t operation, int32_t store, const std::string& osErrorText,
                                             bool failure, const ZolStorageEventDetails& details,
                                             bool special) noexcept {
    RunSubmit("SubmitZolStorageIngestEventForOperation", [&] {
        // The store comes first in this call but second in the enclosing function. Swapping them
        // would go unnoticed by the compiler: store 1 with operation 3 gives 426, the reverse
        // gives 456.
        Outcome({StorageCertificateSubType(store, operation), StorageOperationStatus(operation)}, osErrorText,
                failure, OperationText(operation), details, special);
    });
}

void SubmitZolStorageIngestEventForItem(const std::string& itemName, int32_t operation,
                                        const std::string& osErrorText, bool failure,
                                        const std::string& errorDescription, const ZolStorageEventDetails& details,
                                        bool special) noexcept {
    RunSubmit("SubmitZolStorageIngestEventForItem", [&] {
        // The caller's description is sent here in place of the operation's name.
        Outcome(StorageItemEventKindOf(itemName, operation), osErrorText, failure, errorDescription, details,
                special);
    });
}

// Reports successes as one info event with status 0 and text "0", still subject to the service
// check and the filter. Apart from the single GetPrincipal case, the count is passed on unchecked,
// including 0.
void SubmitZolStorageSummaryEvent(int32_t subType, uint64_t count) noexcept {
    if (subType == GetPrincipal && count == 1) return;
    CreateAndSubmitZolStorageIngestEvent(subType, 0, "0", "", IngestEventInfo, count, ZolStorageEventDetails(),
                                         false);
}

void InstallZolTelemetrySink() {
    // Created once, on the first call, and never deleted, so the sink stays valid while other
    // static objects are destroyed at exit. Later calls install the same object again.
    static const auto* sink = new std::shared_ptr<IZolTelemetrySink>(std::make_shared<Sink>());
    SetZolTelemetrySink(*sink);
}

}  // namespace orvex::zol::internal

/*
 * Keeps telemetry reports in memory so that they can be read back. One process-wide recorder acts
 * as the port's sink: failed storage calls become events in a bounded queue, successful ones only
 * raise a counter for their sub-type, and network reports have a queue and counters of their own.
 * The first use of a function that needs the recorder creates it and installs it as the sink,
 * replacing the one in place. Later reads do not install it again, but the install and clear
 * functions do, so call one of those before the reports of interest are made.
 */
#include "signin/platform/ZolTelemetryRecorder.h"

#include <deque>
#include <mutex>

namespace orvex::zol::internal {
namespace {

// Describes a failed report. Operation 6 gets the default text, so its failure is recognised by
// sub-type 408 and not by the description.
const char* OperationText(int32_t operation) {
    switch (operation) {
        case 0: return "NOT_DEFINE";
        case 1: return "CREATE";
        case 2: return "GET";
        case 3: return "SAVE";
        case 4: return "DELETE_KEY";
        case 5: return "COPY_DOMAIN";
        default: return "ZolIngestStorageOp_UNDEFINED";
    }
}

class Recorder final : public IZolTelemetrySink {
public:
    void SubmitZolStorageIngestEvent(int32_t subType, int32_t status, const std::string& osErrorText,
                                     const std::string& errorDescription, int32_t type,
                                     const ZolStorageEventDetails& details, bool special) override {
        RecordedStorageEvent event;
        event.subType = subType;
        event.status = status;
        // An empty error text is filled from the status: "0" for status 0 and "-1" for any other,
        // so a recorded event always has a text.
        event.osErrorText = osErrorText.empty() ? (status != 0 ? "-1" : "0") : osErrorText;
        event.errorDescription = errorDescription;
        event.type = type;
        event.count = 1;
        event.details = details;
        event.special = special;
        std::lock_guard<std::mutex> lock(mutex);
        // Dropping the oldest event first keeps the queue at its limit, which has to be at least
        // 1, as pop_front needs an element.
        if (events.size() == kMaxRecordedStorageEvents) events.pop_front();
        events.push_back(std::move(event));
    }
    void SubmitZolStorageIngestEventForError(int32_t operation, const std::string& osErrorText, bool failed,
                                             const ZolStorageEventDetails& details, bool special) override {
        const StorageEventKind kind = StorageErrorEventKindOf(operation);
        Outcome(kind, osErrorText, failed, OperationText(operation), details, special);
    }
    void SubmitZolStorageIngestEventForRead(int32_t operation, const std::string& osErrorText, int32_t subType,
                                            bool failed, const ZolStorageEventDetails& details,
                                            bool special) override {
        // The caller's sub-type is kept and only the status is derived: operation 2 with sub-type
        // 481 fails as 481/239 with the text "GET".
        Outcome({subType, StorageOperationStatus(operation)}, osErrorText, failed, OperationText(operation),
                details, special);
    }
    void SubmitZolStorageIngestEventForItem(const std::string& itemName, int32_t operation,
                                            const std::string& osErrorText, bool failed,
                                            const std::string& errorDescription,
                                            const ZolStorageEventDetails& details, bool special) override {
        // "Password" with operation 4 is recorded as 430/241 on failure and counted under 430 on
        // success.
        Outcome(StorageItemEventKindOf(itemName, operation), osErrorText, failed, errorDescription, details,
                special);
    }

    void SubmitZolNetworkIngestEventForTavResponse(int32_t subType, const std::string& clientId,
                                                   const std::string& scope, int32_t status, int32_t httpCode,
                                                   const std::string& errorText, int64_t osError,
                                                   const std::string& apiName, const std::string& contextGuid,
                                                   bool failure) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failure) {
            ++networkSuccesses[subType];
            return;
        }
        // Filled by position, so the order must match the fields of the record. This call brings
        // no type, so -1 is stored, and the final false sets the event apart from those of the
        // next method, which end in true.
        RecordNetwork({subType, clientId, scope, status, httpCode, errorText, osError, apiName, contextGuid, -1, 1,
                       false});
    }
    void SubmitZolNetworkIngestEventWithDetails(int32_t subType, const std::string& clientId,
                                                const std::string& scope, int32_t status, int32_t httpCode,
                                                const std::string& errorText, int64_t osError,
                                                const std::string& apiName, const std::string& contextGuid,
                                                int32_t type) override {
        std::lock_guard<std::mutex> lock(mutex);
        RecordNetwork({subType, clientId, scope, status, httpCode, errorText, osError, apiName, contextGuid, type, 1,
                       true});
    }

    void SetIngestUserFromProfile(const APIStatusResult<GetZolProfileResult>&) override {}

    // Guards the containers below. The free functions further down use these members directly and
    // have to lock it themselves.
    std::mutex mutex;
    std::deque<RecordedStorageEvent> events;
    std::map<int32_t, uint64_t> successes;
    std::deque<RecordedNetworkEvent> networkEvents;
    std::map<int32_t, uint64_t> networkSuccesses;

private:
    // Call with the mutex held.
    void RecordNetwork(RecordedNetworkEvent event) {
        if (networkEvents.size() == kMaxRecordedNetworkEvents) networkEvents.pop_front();
        networkEvents.push_back(std::move(event));
    }
    void Outcome(StorageEventKind kind, const std::string& osErrorText, bool failed, const std::string& description,
                 const ZolStorageEventDetails& details, bool special) {
        // Must be reached without the mutex held: the failure branch goes through the event
        // method, which locks it, and one thread cannot lock a std::mutex twice. Only the success
        // branch locks here.
        if (failed) {
            SubmitZolStorageIngestEvent(kind.subType, kind.status, osErrorText, description, -1, details, special);
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        ++successes[kind.subType];
    }
};

const std::shared_ptr<Recorder>& RecorderPtr() {
    // The initialiser runs once and also installs the recorder, so even a plain read makes it the
    // sink if it is the first use. The pointer is never freed, which keeps the recorder usable
    // during exit.
    static const auto* recorder = new std::shared_ptr<Recorder>([] {
        auto made = std::make_shared<Recorder>();
        SetZolTelemetrySink(made);
        return made;
    }());
    return *recorder;
}

Recorder& TheRecorder() { return *RecorderPtr(); }

}  // namespace

void InstallTelemetryRecorder() { SetZolTelemetrySink(RecorderPtr()); }

std::vector<RecordedStorageEvent> RecordedStorageEvents() {
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    // The copy is complete before the lock is released, and it runs from the oldest event to the
    // newest.
    return {recorder.events.begin(), recorder.events.end()};
}

void ClearRecordedStorageEvents() {
    // Installing first lets reports made after a clear reach the recorder even if another sink was
    // set in the meantime. The success counters are not touched here.
    InstallTelemetryRecorder();
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.events.clear();
}

uint64_t CountedStorageCallSuccesses(int32_t subType) {
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    // Using find leaves the map alone; operator[] would add a zero entry that
    // RecordedStorageSuccesses would then return.
    auto it = recorder.successes.find(subType);
    return it == recorder.successes.end() ? 0 : it->second;
}

std::map<int32_t, uint64_t> RecordedStorageSuccesses() {
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    return recorder.successes;
}

void ClearCountedStorageCallSuccesses() {
    InstallTelemetryRecorder();
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.successes.clear();
}

void ClearRecordedStorageSuccesses() { ClearCountedStorageCallSuccesses(); }

std::vector<RecordedNetworkEvent> RecordedNetworkEvents() {
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    return {recorder.networkEvents.begin(), recorder.networkEvents.end()};
}

uint64_t RecordedNetworkSuccesses(int32_t subType) {
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    auto it = recorder.networkSuccesses.find(subType);
    return it == recorder.networkSuccesses.end() ? 0 : it->second;
}

void ClearRecordedNetworkEvents() {
    InstallTelemetryRecorder();
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    // Unlike the storage side, where events and counters are cleared separately, one call empties
    // both.
    recorder.networkEvents.clear();
    recorder.networkSuccesses.clear();
}

}  // namespace orvex::zol::internal

/*
 * Routes the outcome of a single storage call: a failure is sent as a storage event, a success
 * raises a counter for its sub-type. The two public submit functions differ in how they choose the
 * sub-type and status, then meet in Submit. The counters live in one process-wide map, and
 * counting, querying and clearing all take its mutex.
 */
#include "signin/telemetry/ZolStorageCallEvents.h"

#include <map>
#include <mutex>

namespace orvex::zol::internal {
namespace {

struct Counts {
    std::mutex mutex;
    std::map<int32_t, uint64_t> bySubType;
};

Counts& TheCounts() {
    // Never freed, so storage calls made during process exit can still count.
    static auto* counts = new Counts;
    return *counts;
}

const char* OperationText(int32_t operation) {
    switch (operation) {
        case 0: return "NOT_DEFINE";
        case 1: return "CREATE";
        case 2: return "GET";
        case 3: return "SAVE";
        case 4: return "DELETE_KEY";
        case 5: return "COPY_DOMAIN";
        // Operation 6 has a sub-type of its own in the error variant but no text here, so its
        // failures carry this one.
        default: return "ZolIngestStorageOp_UNDEFINED";
    }
}

int32_t StatusOfOperation(int32_t operation) {
    switch (operation) {
        case 2:
        case 5: return 239;
        case 3: return 240;
        case 4: return 241;
        default: return 503;
    }
}

void Submit(int32_t operation, int32_t subType, int32_t status, const std::string& osErrorText, bool failed,
            const ZolStorageEventDetails& details, bool special) {
    try {
        if (failed) {
            // A failure leaves before the lock is taken, so the event is not submitted while the
            // counter mutex is held.
            SubmitZolStorageIngestEvent(subType, status, osErrorText, OperationText(operation), -1, details, special);
            return;
        }
        Counts& counts = TheCounts();
        std::lock_guard<std::mutex> lock(counts.mutex);
        // A sub-type's first success creates its entry at zero, then raises it to 1.
        ++counts.bySubType[subType];
    } catch (...) {
        // Telemetry never changes the caller's result.
    }
}

}  // namespace

void SubmitZolStorageIngestEventForError(int32_t operation, const std::string& osErrorText, bool failed,
                                         const ZolStorageEventDetails& details, bool special) {
    // A failed SAVE (3) is sent as 400 with status 240. Successes use the same sub-type, so GET
    // and SAVE both count under 400.
    int32_t subType = operation == 1 ? 409 : operation == 6 ? 408 : 400;
    int32_t status = operation == 1 || operation == 6 ? 503 : StatusOfOperation(operation);
    Submit(operation, subType, status, osErrorText, failed, details, special);
}

void SubmitZolStorageIngestEventForRead(int32_t operation, const std::string& osErrorText, int32_t subType,
                                        bool failed, const ZolStorageEventDetails& details, bool special) {
    // A failed GET (2) for sub-type 410 is sent as 410 with status 239.
    Submit(operation, subType, StatusOfOperation(operation), osErrorText, failed, details, special);
}

uint64_t CountedStorageCallSuccesses(int32_t subType) {
    Counts& counts = TheCounts();
    std::lock_guard<std::mutex> lock(counts.mutex);
    // Uses find because indexing would insert an entry for each sub-type merely asked about.
    auto it = counts.bySubType.find(subType);
    return it == counts.bySubType.end() ? 0 : it->second;
}

void ClearCountedStorageCallSuccesses() {
    Counts& counts = TheCounts();
    std::lock_guard<std::mutex> lock(counts.mutex);
    counts.bySubType.clear();
}

}  // namespace orvex::zol::internal

/*
 * Decides which outcomes become telemetry events, and counts plain successes instead of sending
 * each one. The ValidateEvent forms bring the OS error to text and look the outcome up in a fixed
 * key set, where a hit means no event. RecordSuccessfulEvent adds to a count per sub-type, which
 * the ingest manager's monitor later takes and turns into one summary event.
 */
#include "signin/telemetry/ZolIngestEventFilter.h"

#include <utility>

#include "signin/platform/LibraryLog.h"
#include "signin/telemetry/ZolIngestManager.h"

namespace orvex::zol::internal {
namespace {

std::string SubKey(int32_t subType) { return "sub_" + std::to_string(subType); }
// Status 0 of sub-type 437 becomes sub_437|zol_stat_0.
std::string StatusKey(int32_t subType, int32_t status) {
    return SubKey(subType) + "|zol_stat_" + std::to_string(status);
}
std::string OsErrorKey(int32_t subType, const std::string& osError) { return SubKey(subType) + "|os_err_" + osError; }

bool CheckLogged(int32_t subType, int32_t status, const std::string& osErrorText) noexcept {
    try {
        return ZolIngestEventFilter::GetInstance()->IsEventAllowed(subType, status, osErrorText);
    } catch (...) {
        WithLibraryLogger("ZolIngestEvent", [&](Logger& log) {
            log.LogError("", "%s : Error - Ingest Failed to convert StatusCode %d to enum", "ValidateEvent", status);
        });
        // A lookup that throws counts as refused: the event is lost and the caller goes on.
        return false;
    }
}

}  // namespace

ZolIngestEventFilter::ZolIngestEventFilter() {
    // Listed without a sub-type, so this OS error text is refused whatever the sub-type.
    keys_.insert("-25299");
    const std::pair<int32_t, int32_t> statusPairs[] = {{1, 0},   {1, 110},  {2, 0},   {3, 110},
                                                       {11, 0},  {52, 0},   {437, 0}, {438, 0},
                                                       {439, 0}, {443, 0},  {454, 0}, {455, 0}};
    for (auto [subType, status] : statusPairs) keys_.insert(StatusKey(subType, status));
    for (int32_t subType : {410, 411, 412, 415, 416, 417, 418}) keys_.insert(OsErrorKey(subType, "-25300"));
}

ZolIngestEventFilter* ZolIngestEventFilter::GetInstance() {
    static std::once_flag once;
    static ZolIngestEventFilter* filter = nullptr;
    std::call_once(once, [] { filter = new ZolIngestEventFilter; });
    return filter;
}

// For sub-type 410, status 5 and text -25300 the first three lookups miss and
// sub_410|os_err_-25300 hits, so the event is refused; sub-type 413 with the same text passes.
bool ZolIngestEventFilter::IsEventAllowed(int32_t subType, int32_t status, const std::string& osErrorText) const {
    if (keys_.count(osErrorText)) return false;
    if (keys_.count(SubKey(subType))) return false;
    if (keys_.count(StatusKey(subType, status))) return false;
    return keys_.count(OsErrorKey(subType, osErrorText)) == 0;
}

bool ValidateEvent(int32_t subType, int32_t status, int64_t osError) {
    return CheckLogged(subType, status, std::to_string(osError));
}

bool ValidateEvent(int32_t subType, int32_t status, const std::string& osErrorText) {
    return CheckLogged(subType, status, osErrorText);
}

bool ValidateEvent(int32_t subType, int32_t status) { return CheckLogged(subType, status, "0"); }

ZolIngestSuccessCounter* ZolIngestSuccessCounter::GetInstance() {
    static auto* counter = new ZolIngestSuccessCounter;
    return counter;
}

void ZolIngestSuccessCounter::RecordSuccess(int32_t subType, int32_t workflowKind) {
    // Successes before the service runs are not counted at all, so they do not appear in a later
    // summary.
    if (!ZolIngestManager::IsIngestServiceRunning()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // try_emplace leaves an existing entry alone: kind 2 and then kind 3 for one sub-type give
    // kind 2 and a count of 2.
    auto [entry, made] = counters_.try_emplace(subType, Entry{workflowKind, 0});
    ++entry->second.count;
    if (made) keys_.insert(subType);
}

uint64_t ZolIngestSuccessCounter::TakeCount(int32_t subType) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = counters_.find(subType);
    if (found == counters_.end()) return 0;
    // Read and reset under one lock, so a success recorded meanwhile lands in the next summary and
    // is not lost.
    return std::exchange(found->second.count, 0);
}

int32_t ZolIngestSuccessCounter::GetKind(int32_t subType) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = counters_.find(subType);
    return found == counters_.end() ? 0 : found->second.kind;
}

bool ZolIngestSuccessCounter::Contains(int32_t subType) {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_.count(subType) != 0;
}

std::set<int32_t> ZolIngestSuccessCounter::GetKeys() {
    std::lock_guard<std::mutex> lock(mutex_);
    return keys_;
}

void RecordSuccessfulEvent(int32_t subType, int32_t workflowKind) {
    try {
        // A failed count must not disturb the operation that succeeded.
        ZolIngestSuccessCounter::GetInstance()->RecordSuccess(subType, workflowKind);
    } catch (...) {
    }
}

void ResetSuccessCounterForTests() {
    ZolIngestSuccessCounter* counter = ZolIngestSuccessCounter::GetInstance();
    std::lock_guard<std::mutex> lock(counter->mutex_);
    counter->counters_.clear();
    counter->keys_.clear();
}

namespace testhooks {
void ResetSuccessCounter() { ResetSuccessCounterForTests(); }
}  // namespace testhooks

}  // namespace orvex::zol::internal

#pragma once
// The telemetry filter (outcomes never worth an event) and the success counter (successes counted
// per sub-type, summarised later by the ingest manager's monitor).
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>

namespace orvex::zol::internal {

class ZolIngestEventFilter {
public:
    // Built from the built-in lists on the first call; never changed afterwards.
    static ZolIngestEventFilter* GetInstance();

    // False when the OS error text, "sub_<s>", "sub_<s>|zol_stat_<status>" or
    // "sub_<s>|os_err_<text>" is listed.
    bool IsEventAllowed(int32_t subType, int32_t status, const std::string& osErrorText) const;

private:
    ZolIngestEventFilter();
    // The key texts themselves, so that no two keys can be confused.
    std::unordered_set<std::string> keys_;
};

// Network form: the OS error in signed decimal.
bool ValidateEvent(int32_t subType, int32_t status, int64_t osError);
// Workflow form: the OS error text unchanged.
bool ValidateEvent(int32_t subType, int32_t status, const std::string& osErrorText);
// Profile form: OS error text "0".
bool ValidateEvent(int32_t subType, int32_t status);

class ZolIngestSuccessCounter {
public:
    static ZolIngestSuccessCounter* GetInstance();

    // Counts one success while the ingest service runs; the first kind recorded for a sub-type stays.
    void RecordSuccess(int32_t subType, int32_t workflowKind);
    // The count, reset to 0; 0 for a sub-type never recorded. The entry stays.
    uint64_t TakeCount(int32_t subType);
    // The recorded kind; 0 for a sub-type never recorded.
    int32_t GetKind(int32_t subType);
    bool Contains(int32_t subType);
    std::set<int32_t> GetKeys();

private:
    ZolIngestSuccessCounter() = default;
    friend void ResetSuccessCounterForTests();

    struct Entry {
        int32_t kind = 0;
        uint64_t count = 0;
    };
    std::mutex mutex_;
    std::map<int32_t, Entry> counters_;
    std::set<int32_t> keys_;
};

// RecordSuccess while the ingest service runs.
void RecordSuccessfulEvent(int32_t subType, int32_t workflowKind);

namespace testhooks {
// Empties the success counter.
void ResetSuccessCounter();
}  // namespace testhooks

}  // namespace orvex::zol::internal

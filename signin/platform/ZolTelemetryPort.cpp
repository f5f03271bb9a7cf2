/*
 * Holds the one telemetry sink of the process and passes storage and network reports on to it.
 * Each forwarder takes its own reference to the sink under the lock, then calls it with the lock
 * released; without a sink the report is dropped. The lookup functions turn an item name or
 * operation number into a sub-type and status, but the forwarders do not use them: they pass the
 * raw values on and leave the mapping to the sink. The mutex guards only the pointer, so a sink
 * that is called from several threads has to do its own locking.
 */
#include "signin/platform/ZolTelemetryPort.h"

#include <mutex>

namespace orvex::zol::internal {
namespace {

struct SinkSlot {
    std::mutex mutex;
    std::shared_ptr<IZolTelemetrySink> sink;
};

// Kept to the end of the process: storage is reported from exit-time destructors too.
SinkSlot& Slot() {
    static auto* slot = new SinkSlot;
    return *slot;
}

// Per item: read, write, delete, other failure (5, 6 and unknown operations), sync check, sync.
struct ItemRow {
    // Each pair is sub-type, then status. The rows below are filled by position, so a changed
    // field order here would silently change their meaning.
    StorageEventKind read, write, remove, other, check, sync;
};
// clang-format off
constexpr ItemRow kUserDt{{410, 239}, {419, 240}, {428, 241}, {401, 219}, {467, 257}, {474, 258}};
// Shares 402/103 with the password row for other failures, so such a report does not tell which of
// the two items failed.
constexpr ItemRow kUsername{{411, 239}, {420, 240}, {429, 241}, {402, 103}, {468, 257}, {475, 258}};
constexpr ItemRow kPassword{{412, 239}, {421, 240}, {430, 241}, {402, 103}, {469, 257}, {476, 258}};
constexpr ItemRow kOsInfo{{416, 239}, {425, 240}, {434, 241}, {404, 242}, {473, 257}, {480, 258}};
constexpr ItemRow kProfile{{415, 239}, {424, 240}, {433, 241}, {404, 242}, {472, 257}, {479, 258}};
// Only read, write and delete have sub-types of their own; other failures and both synchronisation
// columns use 460/503.
constexpr ItemRow kConfig{{461, 239}, {462, 240}, {463, 241}, {460, 503}, {460, 503}, {460, 503}};
constexpr ItemRow kFallback{{465, 239}, {466, 240}, {464, 503}, {464, 503}, {464, 503}, {464, 503}};
constexpr ItemRow kNoRule{{400, 503}, {400, 503}, {400, 503}, {400, 503}, {400, 503}, {400, 503}};
// clang-format on

const ItemRow& RowOf(const std::string& name) {
    // The order decides when several rules fit: "User DT Config" takes the first row and never
    // reaches "Config". The tests are case-sensitive, and "Username" and "Password" must be the
    // whole name, so "Proxy Username" ends in the row without a rule.
    auto has = [&](const char* text) { return name.find(text) != std::string::npos; };
    if (has("User DT")) return kUserDt;
    if (name == "Username") return kUsername;
    if (name == "Password") return kPassword;
    if (has("User OS Info")) return kOsInfo;
    if (has("User Profile")) return kProfile;
    if (has("Config")) return kConfig;
    if (has("Fallback")) return kFallback;
    return kNoRule;
}

}  // namespace

void SetZolTelemetrySink(std::shared_ptr<IZolTelemetrySink> sink) {
    SinkSlot& slot = Slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.sink = std::move(sink);
}

// The returned copy keeps the sink alive even if another thread replaces it during a call. The
// lock is released by then, so a sink may itself call into this port without blocking on the
// mutex.
std::shared_ptr<IZolTelemetrySink> GetZolTelemetrySink() {
    SinkSlot& slot = Slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    return slot.sink;
}

// "Username" with operation 3 gives 420/240; with 5 it reaches the default branch and gives
// 402/103.
StorageEventKind StorageItemEventKindOf(const std::string& itemName, int32_t operation) {
    const ItemRow& row = RowOf(itemName);
    switch (operation) {
        case 2: return row.read;
        case 3: return row.write;
        case 4: return row.remove;
        case 7: return row.check;
        case 8: return row.sync;
        default: return row.other;
    }
}

StorageEventKind StorageErrorEventKindOf(int32_t operation) {
    if (operation == 1) return {409, 503};
    if (operation == 6) return {408, 503};
    return {400, StorageOperationStatus(operation)};
}

// 239, 240 and 241 also stand in the read, write and delete columns of the item rows, so a change
// here has to be made there too if both are to agree.
int32_t StorageOperationStatus(int32_t operation) {
    switch (operation) {
        case 2:
        case 5: return 239;
        case 3: return 240;
        case 4: return 241;
        default: return 503;
    }
}

namespace telemetry_port {

// An exception leaving a noexcept function would end the process, so taking the sink is inside the
// try as well: locking a mutex can throw. What the sink throws is dropped, and the caller is not
// told. The forwarders below follow the same pattern.
void SubmitZolStorageIngestEvent(int32_t subType, int32_t status, const std::string& osErrorText,
                                 const std::string& errorDescription, int32_t type,
                                 const ZolStorageEventDetails& details, bool special) noexcept {
    try {
        if (auto sink = GetZolTelemetrySink())
            sink->SubmitZolStorageIngestEvent(subType, status, osErrorText, errorDescription, type, details, special);
    } catch (...) {
    }
}

void SubmitZolStorageIngestEventForError(int32_t operation, const std::string& osErrorText, bool failed,
                                         const ZolStorageEventDetails& details, bool special) noexcept {
    try {
        if (auto sink = GetZolTelemetrySink())
            sink->SubmitZolStorageIngestEventForError(operation, osErrorText, failed, details, special);
    } catch (...) {
    }
}

void SubmitZolStorageIngestEventForRead(int32_t operation, const std::string& osErrorText, int32_t subType,
                                        bool failed, const ZolStorageEventDetails& details, bool special) noexcept {
    try {
        if (auto sink = GetZolTelemetrySink())
            sink->SubmitZolStorageIngestEventForRead(operation, osErrorText, subType, failed, details, special);
    } catch (...) {
    }
}

void SubmitZolStorageIngestEventForItem(const std::string& itemName, int32_t operation,
                                        const std::string& osErrorText, bool failed,
                                        const std::string& errorDescription, const ZolStorageEventDetails& details,
                                        bool special) noexcept {
    try {
        if (auto sink = GetZolTelemetrySink())
            sink->SubmitZolStorageIngestEventForItem(itemName, operation, osErrorText, failed, errorDescription,
                                                     details, special);
    } catch (...) {
    }
}

// The failure flag is only handed over; whether the call becomes an event or a count is decided in
// the sink.
void SubmitZolNetworkIngestEventForTavResponse(int32_t subType, const std::string& clientId, const std::string& scope,
                                               int32_t status, int32_t httpCode, const std::string& errorText,
                                               int64_t osError, const std::string& apiName,
                                               const std::string& contextGuid, bool failure) noexcept {
    try {
        if (auto sink = GetZolTelemetrySink())
            sink->SubmitZolNetworkIngestEventForTavResponse(subType, clientId, scope, status, httpCode, errorText,
                                                            osError, apiName, contextGuid, failure);
    } catch (...) {
    }
}

void SubmitZolNetworkIngestEventWithDetails(int32_t subType, const std::string& clientId, const std::string& scope,
                                            int32_t status, int32_t httpCode, const std::string& errorText,
                                            int64_t osError, const std::string& apiName,
                                            const std::string& contextGuid, int32_t type) noexcept {
    try {
        if (auto sink = GetZolTelemetrySink())
            sink->SubmitZolNetworkIngestEventWithDetails(subType, clientId, scope, status, httpCode, errorText,
                                                         osError, apiName, contextGuid, type);
    } catch (...) {
    }
}

void SetIngestUserFromProfile(const APIStatusResult<GetZolProfileResult>& result) noexcept {
    try {
        if (auto sink = GetZolTelemetrySink()) sink->SetIngestUserFromProfile(result);
    } catch (...) {
    }
}

}  // namespace telemetry_port
}  // namespace orvex::zol::internal

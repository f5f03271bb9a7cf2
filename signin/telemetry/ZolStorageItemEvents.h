#pragma once
// Storage telemetry of named items and the names of event sub-types. Until the ingest manager
// exists, a failure is recorded like SubmitZolStorageIngestEvent (ZolStorageEvents.h) and a success
// is counted per sub-type.
#include <cstdint>
#include <map>
#include <string>

#include "signin/telemetry/ZolStorageEvents.h"

namespace orvex::zol::internal {

// Any 32-bit value; the named ones convert to their names.
enum IngestEventSubType : int32_t {
    StorageGenericError = 400,
    StorageConfig = 460,
    StorageFallback = 464,
    StorageReadFallback = 465,
    StorageWriteFallback = 466,
    StorageFsSynchronousWrite = 482,
};

// The sub-type's name; "NotDefine" for a value without one.
std::string ConvertEnumToStr(IngestEventSubType subType);

struct StorageItemEventKind {
    int32_t subType;
    int32_t status;
};
// The sub-type and status of an item operation (2 read, 3 write, 4 delete, 5 and 6 other failures,
// 7 synchronisation check, 8 synchronisation) on the named item: "User DT", "Username",
// "Password", "User OS Info", "User Profile", "Config", "Fallback" (first rule that matches).
StorageItemEventKind StorageItemEventKindOf(const std::string& itemName, int32_t operation);

// A failure records one storage event (type -1, count 1) with the item's sub-type and status; a
// success counts one success of that sub-type.
void SubmitZolStorageIngestEventForItem(const std::string& itemName, int32_t operation,
                                        const std::string& osErrorText, bool failed,
                                        const std::string& errorDescription, const ZolStorageEventDetails& details,
                                        bool special);

// Successes counted so far, by sub-type.
std::map<int32_t, uint64_t> RecordedStorageSuccesses();
void ClearRecordedStorageSuccesses();

}  // namespace orvex::zol::internal

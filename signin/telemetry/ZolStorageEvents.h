#pragma once
// Storage-access telemetry of the sign-in library. Until the ingest manager exists a submitted event
// is only recorded (the last kMaxRecordedStorageEvents are kept), so callers and tests can see it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex::zol::internal {

// Details reported with a storage event; empty texts are left out of the event.
struct ZolStorageEventDetails {
    ZolStorageEventDetails() = default;
    explicit ZolStorageEventDetails(int32_t kind) : storageKind(kind) {}

    std::string installedPath;
    std::string sharedLibrariesPath;
    std::string userAgent;
    int32_t storageKind = 0;  // 0 not given, 1 file system, 2 keychain
};

// One storage event, count 1. An empty OS error text becomes "-1" for a non-zero status, else "0".
void SubmitZolStorageIngestEvent(int32_t subType, int32_t status, const std::string& osErrorText,
                                 const std::string& errorDescription, const int32_t& type,
                                 const ZolStorageEventDetails& details, bool special);

struct RecordedStorageEvent {
    int32_t subType = 0;
    int32_t status = 0;
    std::string osErrorText;
    std::string errorDescription;
    int32_t type = 0;
    int32_t count = 0;
    ZolStorageEventDetails details;
    bool special = false;
};

inline constexpr size_t kMaxRecordedStorageEvents = 256;

// The recorded events, oldest first.
std::vector<RecordedStorageEvent> RecordedStorageEvents();
void ClearRecordedStorageEvents();

}  // namespace orvex::zol::internal

#pragma once
// Storage telemetry: secure-storage accesses. Failures become events, successes are counted and
// summarised later. Submit functions never throw and tell the caller nothing.
#include <cstdint>
#include <string>

#include "signin/platform/ZolTelemetryPort.h"
#include "signin/telemetry/ZolIngestEvent.h"

namespace orvex::zol::internal {

class ZolIngestStorageEvent : public ZolIngestEvent {
public:
    // Workflow kind 4, message kind 1.
    ZolIngestStorageEvent(int32_t subType, int32_t status, const std::string& osErrorText,
                          const std::string& errorDescription, int32_t type, uint64_t count,
                          const ZolStorageEventDetails& details);

protected:
    void GetEventInfoJson(Json::Value& data) override;

private:
    int32_t status_;
    std::string osErrorText_;
    ZolStorageEventDetails details_;
};

// While the service runs and the filter allows it: one event.
void CreateAndSubmitZolStorageIngestEvent(int32_t subType, int32_t status, const std::string& osErrorText,
                                          const std::string& errorDescription, int32_t type, uint64_t count,
                                          const ZolStorageEventDetails& details, bool special) noexcept;
// Always an event, count 1; an empty OS error text is sent as "-1" for a non-zero status, else "0".
void SubmitZolStorageIngestEvent(int32_t subType, int32_t status, const std::string& osErrorText,
                                 const std::string& errorDescription, int32_t type,
                                 const ZolStorageEventDetails& details, bool special) noexcept;
// Failure: an error event with the operation's sub-type and status; success: counted (kind 4).
void SubmitZolStorageIngestEventForError(int32_t operation, const std::string& osErrorText, bool failure,
                                         const ZolStorageEventDetails& details, bool special) noexcept;
void SubmitZolStorageIngestEventForRead(int32_t operation, const std::string& osErrorText, int32_t subType,
                                        bool failure, const ZolStorageEventDetails& details, bool special) noexcept;
// Certificate store 1, 2 or 3 and operation 1 to 4 choose the sub-type (else 405).
void SubmitZolStorageIngestEventForOperation(int32_t operation, int32_t store, const std::string& osErrorText,
                                             bool failure, const ZolStorageEventDetails& details,
                                             bool special) noexcept;
void SubmitZolStorageIngestEventForItem(const std::string& itemName, int32_t operation,
                                        const std::string& osErrorText, bool failure,
                                        const std::string& errorDescription, const ZolStorageEventDetails& details,
                                        bool special) noexcept;
// The info event for counted successes; nothing for sub-type 410 with count 1.
void SubmitZolStorageSummaryEvent(int32_t subType, uint64_t count) noexcept;

// The certificate-store sub-type.
int32_t StorageCertificateSubType(int32_t store, int32_t operation);

// Makes the lower libraries' reports (signin/platform/ZolTelemetryPort.h) reach the functions of
// this library: installs its sink, replacing any other. The library's initialiser calls it.
void InstallZolTelemetrySink();

}  // namespace orvex::zol::internal

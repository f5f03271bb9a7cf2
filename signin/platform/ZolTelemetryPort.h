#pragma once
// How the lower sign-in libraries report storage and network telemetry without depending on signin_telemetry:
// they call the forwarders below, which hand each call to the sink signin_telemetry installs (or a
// recorder in tests and drivers). Without a sink a call does nothing.
#include <cstdint>
#include <memory>
#include <string>

// The profile result is only passed through here; its records live in signin/base.
namespace orvex::zol {
template <typename T>
class APIStatusResult;
class GetZolProfileResult;
}  // namespace orvex::zol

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

class IZolTelemetrySink {
public:
    virtual ~IZolTelemetrySink() = default;
    virtual void SubmitZolStorageIngestEvent(int32_t subType, int32_t status, const std::string& osErrorText,
                                             const std::string& errorDescription, int32_t type,
                                             const ZolStorageEventDetails& details, bool special) = 0;
    virtual void SubmitZolStorageIngestEventForError(int32_t operation, const std::string& osErrorText, bool failed,
                                                     const ZolStorageEventDetails& details, bool special) = 0;
    virtual void SubmitZolStorageIngestEventForRead(int32_t operation, const std::string& osErrorText,
                                                    int32_t subType, bool failed,
                                                    const ZolStorageEventDetails& details, bool special) = 0;
    virtual void SubmitZolStorageIngestEventForItem(const std::string& itemName, int32_t operation,
                                                    const std::string& osErrorText, bool failed,
                                                    const std::string& errorDescription,
                                                    const ZolStorageEventDetails& details, bool special) = 0;
    virtual void SubmitZolNetworkIngestEventForTavResponse(int32_t subType, const std::string& clientId,
                                                           const std::string& scope, int32_t status,
                                                           int32_t httpCode, const std::string& errorText,
                                                           int64_t osError, const std::string& apiName,
                                                           const std::string& contextGuid, bool failure) = 0;
    virtual void SubmitZolNetworkIngestEventWithDetails(int32_t subType, const std::string& clientId,
                                                        const std::string& scope, int32_t status, int32_t httpCode,
                                                        const std::string& errorText, int64_t osError,
                                                        const std::string& apiName, const std::string& contextGuid,
                                                        int32_t type) = 0;
    virtual void SetIngestUserFromProfile(const APIStatusResult<GetZolProfileResult>& result) = 0;
};

// Replaces the sink (null removes it). Calls in flight keep the one they took.
void SetZolTelemetrySink(std::shared_ptr<IZolTelemetrySink> sink);
std::shared_ptr<IZolTelemetrySink> GetZolTelemetrySink();

// Sub-type and status of a storage report.
struct StorageEventKind {
    int32_t subType;
    int32_t status;
};
// Item operation (2 read, 3 write, 4 delete, 5 and 6 other failures, 7 synchronisation check,
// 8 synchronisation) on the named item, by the first rule that matches: name contains "User DT", is
// "Username", is "Password", contains "User OS Info", "User Profile", "Config", "Fallback".
StorageEventKind StorageItemEventKindOf(const std::string& itemName, int32_t operation);
// Storage operation of a failed call: 1 CREATE 409/503, 2 GET 400/239, 3 SAVE 400/240,
// 4 DELETE_KEY 400/241, 5 COPY_DOMAIN 400/239, 6 408/503, any other 400/503.
StorageEventKind StorageErrorEventKindOf(int32_t operation);
// Status of a storage operation: 2 and 5 give 239, 3 gives 240, 4 gives 241, any other 503.
int32_t StorageOperationStatus(int32_t operation);

// The name of a telemetry sub-type ("GetTavAccessToken" for 100); false for a value without one.
bool IngestSubTypeName(int32_t subType, std::string& name);

// The forwarders the lower libraries call. They never throw.
namespace telemetry_port {
void SubmitZolStorageIngestEvent(int32_t subType, int32_t status, const std::string& osErrorText,
                                 const std::string& errorDescription, int32_t type,
                                 const ZolStorageEventDetails& details, bool special) noexcept;
void SubmitZolStorageIngestEventForError(int32_t operation, const std::string& osErrorText, bool failed,
                                         const ZolStorageEventDetails& details, bool special) noexcept;
void SubmitZolStorageIngestEventForRead(int32_t operation, const std::string& osErrorText, int32_t subType,
                                        bool failed, const ZolStorageEventDetails& details, bool special) noexcept;
void SubmitZolStorageIngestEventForItem(const std::string& itemName, int32_t operation,
                                        const std::string& osErrorText, bool failed,
                                        const std::string& errorDescription, const ZolStorageEventDetails& details,
                                        bool special) noexcept;
// A failure becomes an error event; a success is only counted.
void SubmitZolNetworkIngestEventForTavResponse(int32_t subType, const std::string& clientId, const std::string& scope,
                                               int32_t status, int32_t httpCode, const std::string& errorText,
                                               int64_t osError, const std::string& apiName,
                                               const std::string& contextGuid, bool failure) noexcept;
// Always an event of the given type.
void SubmitZolNetworkIngestEventWithDetails(int32_t subType, const std::string& clientId, const std::string& scope,
                                            int32_t status, int32_t httpCode, const std::string& errorText,
                                            int64_t osError, const std::string& apiName,
                                            const std::string& contextGuid, int32_t type) noexcept;
// The telemetry's user id from a profile result (the library factory's SetIngestUserFromProfile).
void SetIngestUserFromProfile(const APIStatusResult<GetZolProfileResult>& result) noexcept;
}  // namespace telemetry_port

}  // namespace orvex::zol::internal

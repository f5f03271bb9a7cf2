#pragma once
// The sign-in telemetry vocabulary: the enumerations events carry, their texts and the constant
// texts of every event. Any 32-bit value is accepted; unknown ones convert to a fallback text.
#include <cstdint>
#include <string>

namespace orvex::zol::internal {

enum IngestEventWorkflow : int32_t {
    IngestWorkflowProfile = 1,
    IngestWorkflowNotification = 2,
    IngestWorkflowNetwork = 3,
    IngestWorkflowStorage = 4,
};

enum IngestEventType : int32_t {
    IngestEventInfo = 0,
    IngestEventError = -1,
};

enum IngestEventMessageKind : int32_t {
    IngestMessageNotification = 0,
    IngestMessageResponse = 1,
};

// The operation an event reports; the named values are listed in the converter's table.
enum IngestEventSubType : int32_t {
    GetProfile = 1,
    IPU = 2,
    StorageGenericError = 400,
    GetPrincipal = 410,
    GetProxyUsername = 411,
    GetProxyPwd = 412,
    StorageConfig = 460,
    StorageFallback = 464,
    StorageReadFallback = 465,
    StorageWriteFallback = 466,
    StorageFsSynchronousWrite = 482,
};

enum IngestEventValue : int32_t {
    IngestValueGeneral = 1,
    IngestValueProxy = 2,
    IngestValuePrincipal = 3,
    IngestValueOsUserId = 4,
    IngestValueCertificate = 5,
    IngestValueOther = 6,
    IngestValueInitial = 7,
    IngestValueSubsequent = 8,
};

enum IngestResponseType : int32_t {
    RESPONSE_PROVISIONAL = 0,
    RESPONSE_INITIAL = 1,
    RESPONSE_UPDATE = 2,
    RESPONSE_SILENT = 3,
    RESPONSE_SIGNIN = 4,
    RESPONSE_SIGNOUT = 5,
};

enum ZolIngestStorageOp : int32_t {
    NOT_DEFINE = 0,
    CREATE = 1,
    GET = 2,
    SAVE = 3,
    DELETE_KEY = 4,
    COPY_DOMAIN = 5,
};

enum IngestStorageKind : int32_t {
    IngestStorageNone = 0,
    IngestStorageFileSystem = 1,
    IngestStorageKeychain = 2,
};

// Workflow kind, sub-type and value log "ConvertEnumToStr : Error - …" (component
// "ZolIngestConfig") for a value outside their table; the others fall back silently.
std::string ConvertEnumToStr(IngestEventWorkflow value);
std::string ConvertEnumToStr(IngestEventType value);
std::string ConvertEnumToStr(IngestEventMessageKind value);
std::string ConvertEnumToStr(IngestEventSubType value);
std::string ConvertEnumToStr(IngestEventValue value);
std::string ConvertEnumToStr(IngestResponseType value);
std::string ConvertEnumToStr(ZolIngestStorageOp value);
std::string ConvertEnumToStr(IngestStorageKind value);

// The value kind a storage event derives from its sub-type (0 outside the storage range).
int32_t GetStorageValueKind(int32_t subType);

// "dev", "stage", "qa", "ppd", "prod" for 1 to 5; else "unspecified" and
// "GetEnvironmentStr : Error - Environment: %d Mapping Not Found" (component "ZolIngestEvent").
std::string EnvironmentText(int32_t environment);

// The project name doubles as the ingest service's API key; see ZolIngestSettings.
inline constexpr const char* kIngestType = "vantrel";
inline constexpr const char* kEventCategory = "DESKTOP";
inline constexpr const char* kLibraryName = "Zol Library";
inline constexpr const char* kLibraryVersion = "1.35.0.19";
inline constexpr const char* kPlatformName = "Mac-x86:64";
inline constexpr const char* kDefaultLanguage = "en_US";

inline std::string GetPlatformName() { return kPlatformName; }

}  // namespace orvex::zol::internal

/*
 * Turns the numeric codes carried by telemetry events into report texts, and derives a storage
 * value kind from a sub-type. The converters are overloads picked by enum type, so a caller
 * holding a plain integer must cast it to the right enum first. Some converters and the
 * environment lookup report an unknown number through one logging helper before returning a
 * fallback; the others just return the fallback. The functions here keep no state between calls.
 */
#include "signin/telemetry/ZolIngestTypes.h"

#include "signin/platform/LibraryLog.h"
#include "signin/platform/ZolTelemetryPort.h"

namespace orvex::zol::internal {
namespace {

constexpr const char* kNotDefine = "NotDefine";

// The format must take a string and then an integer, because the operation name is passed ahead of
// the value.
void LogMappingNotFound(const char* component, const char* operation, const char* format, int32_t value) {
    WithLibraryLogger(component, [&](Logger& log) { log.LogError("", format, operation, value); });
}

}  // namespace

std::string ConvertEnumToStr(IngestEventWorkflow value) {
    // Switching on the number lets values without a named enumerator, which the fixed underlying
    // type permits, reach the default branch.
    switch (static_cast<int32_t>(value)) {
        case 1: return "Profile Workflow";
        case 2: return "Workflow Notification";
        case 3: return "Network Access";
        case 4: return "Storage Access";
        default: break;
    }
    LogMappingNotFound("ZolIngestConfig", "ConvertEnumToStr", "%s : Error - Ingest Event Workflow: %d Mapping Not Found",
                       value);
    return kNotDefine;
}

std::string ConvertEnumToStr(IngestEventType value) {
    switch (static_cast<int32_t>(value)) {
        case 0: return "info";
        case -1: return "error";
        default: return "unknown";
    }
}

std::string ConvertEnumToStr(IngestEventMessageKind value) {
    switch (static_cast<int32_t>(value)) {
        case 0: return "notifcation";
        case 1: return "response";
        default: return "unknown";
    }
}

std::string ConvertEnumToStr(IngestEventSubType value) {
    std::string name;
    // The lookup fills name and tells whether it found an entry; name is used only when it did.
    if (IngestSubTypeName(static_cast<int32_t>(value), name)) return name;
    LogMappingNotFound("ZolIngestConfig", "ConvertEnumToStr", "%s : Error - Ingest Event SubType: %d Mapping Not Found",
                       value);
    return kNotDefine;
}

std::string ConvertEnumToStr(IngestEventValue value) {
    switch (static_cast<int32_t>(value)) {
        case 1: return "General Storage";
        case 2: return "Proxy";
        case 3: return "Principal";
        case 4: return "OsUserId";
        case 5: return "Certificate";
        case 6: return "Other";
        case 7: return "Inital";
        case 8: return "Subsequent";
        default: break;
    }
    LogMappingNotFound("ZolIngestConfig", "ConvertEnumToStr", "%s : Error - Ingest Event Value: %d Mapping Not Found",
                       value);
    return kNotDefine;
}

std::string ConvertEnumToStr(IngestResponseType value) {
    switch (static_cast<int32_t>(value)) {
        case 0: return "RESPONSE_PROVISIONAL";
        case 1: return "RESPONSE_INITIAL";
        case 2: return "RESPONSE_UPDATE";
        case 3: return "RESPONSE_SILENT";
        case 4: return "RESPONSE_SIGNIN";
        // 5 and 6 share one text although the enum names only 5; 7 gives RESPONSE_UNDEFINED.
        case 5:
        case 6: return "RESPONSE_SIGNOUT";
        default: return "RESPONSE_UNDEFINED";
    }
}

std::string ConvertEnumToStr(ZolIngestStorageOp value) {
    switch (static_cast<int32_t>(value)) {
        case 0: return "NOT_DEFINE";
        case 1: return "CREATE";
        case 2: return "GET";
        case 3: return "SAVE";
        case 4: return "DELETE_KEY";
        case 5: return "COPY_DOMAIN";
        // Differs from the text for 0, so an unknown operation can be told apart from an undefined
        // one.
        default: return "ZolIngestStorageOp_UNDEFINED";
    }
}

std::string ConvertEnumToStr(IngestStorageKind value) {
    switch (static_cast<int32_t>(value)) {
        case 1: return "FILESYSTEM";
        case 2: return "KEYCHAIN";
        // 0 and unknown kinds both read NONE and cannot be told apart in the output.
        default: return "NONE";
    }
}

int32_t GetStorageValueKind(int32_t subType) {
    // Specific sub-types must be tested before the range below, since many lie inside it: 410
    // gives principal here but would otherwise count as general. 460 is not listed, so it falls
    // through to the range and gives general.
    switch (subType) {
        // 50 to 52 and 112 lie outside the 400 to 482 range and get a kind only because they are
        // listed.
        case 401: case 410: case 419: case 428: case 467: case 474: case 50: case 51: case 52: case 112:
            return IngestValuePrincipal;
        case 402: case 411: case 412: case 420: case 421: case 429: case 430: case 468: case 469: case 475:
        case 476:
            return IngestValueProxy;
        case 405: case 406: case 407: case 417: case 418: case 426: case 427: case 435: case 436: case 456:
        case 457: case 458: case 459:
            return IngestValueCertificate;
        case 416: case 425: case 434: case 473: case 480:
            return IngestValueOsUserId;
        case 601: case 602: case 6:
            return IngestValueOther;
        default: break;
    }
    if ((subType >= 400 && subType <= 482) || subType == 500) return IngestValueGeneral;
    // 483 ends here. No IngestEventValue has the number 0, so converting this result to text would
    // log a miss and give "NotDefine".
    return 0;
}

std::string EnvironmentText(int32_t environment) {
    switch (environment) {
        case 1: return "dev";
        case 2: return "stage";
        case 3: return "qa";
        case 4: return "ppd";
        case 5: return "prod";
        default: break;
    }
    LogMappingNotFound("ZolIngestEvent", "GetEnvironmentStr", "%s : Error - Environment: %d Mapping Not Found",
                       environment);
    return "unspecified";
}

}  // namespace orvex::zol::internal

#pragma once
// The package download manager: downloads one package described by a manifest, checks it and
// unpacks it, on a thread of its own. The client fills an InitiatorData and a DownloadPreference,
// calls create, init and start, polls getProgress and getError every 100 ms until the state is 2, 4,
// 32 (or 64/128 for extraction while downloading), and calls destroy.
#include <cstdint>
#include <string>

#include "download/engine/DownloadPreference.h"

namespace oobe {
class Logger;
}

namespace orvex::PackageDownloadManager {

using gde::DownloadPreference;

enum PdmInitiatorKind : uint32_t {
    kInitiatorManifestUrl = 0,   // the manifest is downloaded from the initiator URL
    kInitiatorSingleFile = 1,    // the initiator URL is the file itself
    kInitiatorManifestData = 2,  // the manifest text is the initiator data
    kInitiatorOverlapped = 3,    // as 2, and the ZIP package is extracted while it downloads
};

enum PdmState : uint32_t {
    PDM_PAUSED_WITH_ERROR = 2,
    PDM_STOPPED_WITH_ERROR = 4,
    PDM_IDLE = 8,
    PDM_RUNNING = 16,
    PDM_COMPLETED = 32,
    PDM_COMPLETED_EXTRACTION_FAILED = 64,
    PDM_COMPLETED_EXTRACTION_SUCCEEDED = 128,
};

enum PdmClientAction : uint32_t { PDM_ACTION_PAUSE = 0, PDM_ACTION_RESUME = 1, PDM_ACTION_CANCEL = 2 };

enum PdmNotifyKind : uint32_t { PDM_NOTIFY_PROGRESS = 0, PDM_NOTIFY_ERROR = 1 };

// Receives progress (kind 0, a Progress) and error (kind 1, a PdmError) notifications on the
// manager thread, with the instance lock held. The record is valid only during the call.
class IPdmIntercept {
public:
    virtual int32_t notify(uint32_t* kind, void* data, uint32_t size) = 0;

protected:
    ~IPdmIntercept() = default;
};

struct InitiatorData {
    uint32_t kind = kInitiatorSingleFile;
    std::string baseUrl;        // prefix of relative paths in asset documents
    std::string initiatorUrl;   // kind 0: manifest URL; kind 1: file URL
    std::string probeUrl;       // kind 1: URL for the engine's size request
    std::string initiatorData;  // kinds 2 and 3: the manifest document
    std::string operationLocation;
    std::string fileName;          // empty: the asset URL's last component
    std::string extractionFolder;  // kind 3: destination of the extraction while downloading
    int32_t entryMode = -1;        // 1: every ZIP entry holds LZMA2 data
    bool flag = true;
    bool checkSignature = true;  // kind 1: check the downloaded file's signer
    bool sendUserAgent = false;  // send "User-Agent" with the validation document request
    IPdmIntercept* client = nullptr;
    uint64_t expectedSize = 0;  // kind 1: the file's size when known
};

struct PdmInitRecord {
    InitiatorData initiator;
    DownloadPreference preference;
};

struct Progress {
    int32_t percent = -1;  // 0..100, never decreases during a run
    uint64_t assetSize = 0;
    uint32_t state = PDM_IDLE;
    uint64_t extractedBytes = 0;
};

struct PdmError {
    PdmError() = default;
    PdmError(int32_t c, bool r, std::string m) : code(c), recoverable(r), message(std::move(m)) {}
    int32_t code = 0;
    bool recoverable = true;
    std::string message;
    std::string detail;
    // Why the run failed or its start was refused, in one line (a refused folder names both owners);
    // empty while nothing failed.
    std::string reason;
};

// Error codes recorded in PdmError.
enum PdmErrorCode : int32_t {
    PDM_ERROR_MANIFEST = -3,
    PDM_ERROR_FILE_SYSTEM = -190,
    PDM_ERROR_ACTION_TYPE0 = -201,
    PDM_ERROR_DOWNLOAD_OTHER = -210,
    PDM_ERROR_SIGNATURE = -220,
    PDM_ERROR_ACTION = -230,
};

// Return codes of init and start.
constexpr int32_t kPdmOk = 0;
constexpr int32_t kPdmAlreadyRunning = 30;
constexpr int32_t kPdmFailed = -1;
constexpr int32_t kPdmInitiatorRejected = -10;
constexpr int32_t kPdmNotInitialised = -40;

// The process-wide logger slot: every log line of the manager goes through it while it is set.
struct PdmLogger {
    oobe::Logger* logger = nullptr;
    std::string moduleName;

    static PdmLogger& instance();
    static void set(PdmLogger& record, oobe::Logger* logger, const std::string& moduleName);
    static oobe::Logger* get(const PdmLogger& record);
};

class PDMInstance;
using PdmHandle = PDMInstance*;

void create(PdmHandle* handle);
int32_t init(PdmHandle* handle, const PdmInitRecord& record);
// Starts a run with a clean error record; a refused start (-1) leaves its reason in that record.
int32_t start(PdmHandle* handle);
void getProgress(PdmHandle* handle, Progress& progress);
// The error record: code 0 and no reason while nothing failed; a failed run's or a refused start's
// code and reason; state 64 (kind 3, the extraction failed) keeps code 0 and carries the extraction's
// reason.
void getError(PdmHandle* handle, PdmError& error);
void destroy(PdmHandle* handle);

}  // namespace orvex::PackageDownloadManager

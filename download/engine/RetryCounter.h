#pragma once
// Turns transfer error records into the engine's error codes and decides, per error class and
// occurrence, whether the engine retries, backs off, pauses for the user or gives up.
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "download/engine/TransferErrorInfo.h"

namespace gde {

enum EngineErrorCode : int32_t {
    ERROR_NONE = 0,
    ERROR_HTTP_INVALID_URL = -4,
    ERROR_CLIENT_AUTHENTICATION_REQUIRED = -7,
    ERROR_PROXY_AUTHENTICATION_REQUIRED = -8,
    ERROR_UNKNOWN = -9,
    ERROR_INVALID_CONFIGURATION = -10,
    ERROR_HTTP_BYTE_RANGE_NOT_SUPPORTED = -15,
    ERROR_WRITE_PERMISSION = -20,
    ERROR_OUTPUT_DISK_FULL = -30,
    ERROR_HTTP_FAILURE = -40,
    ERROR_SERVER_UNRESPONSIVE = -45,
    ERROR_NETWORK_UNAVAILABLE = -50,
    ERROR_BITS_SWAPPED_ON_SERVER = -55,
    ERROR_DOWNLOAD_FILE_INVALID = -60,
    ERROR_FILE_HANDLING = -70,
    ERROR_BAD_PATH_NAME = -80,
    ERROR_PATH_TOO_LONG = -90,  // reserved
    ERROR_RENAME_FAILED = -100,
};

enum ErrorAction : uint32_t {
    kActionPause = 0,  // pause and report; the user may retry
    kActionRetry = 1,
    kActionFatal = 2,
    kActionFileChanged = 4,  // start again from scratch
    kActionBackOff = 5,
    kActionNone = 7,
};

// Codes the engine itself puts into extendedErrorCode.
constexpr uint64_t kSegmentContentMismatchCode = 417;
constexpr uint64_t kSegmentSizeMismatchCode = 418;
constexpr uint64_t kDeadConnectionsCode = 503;
constexpr uint64_t kSingleStreamSilenceCode = 60;
// Extended code of a file longer than the preference's maxFileSize (EFBIG).
constexpr uint64_t kFileTooLargeCode = 27;
// Extended code of an answer in a content coding the engine cannot decode (fatal).
constexpr uint64_t kUnsupportedCodingCode = 415;
// Extended code of a gzip answer that does not inflate (damaged, cut short, trailing bytes; fatal).
constexpr uint64_t kDamagedCodingCode = 422;
// Extended code of a complete file the preference's checkBeforeNaming refused.
constexpr uint64_t kRefusedBeforeNamingCode = 406;

struct DownloadErrorInfo {
    int32_t errorType = ERROR_NONE;
    uint64_t extendedErrorCode = 0;
    std::string message;
    uint64_t retryAfterSeconds = 0;
    uint8_t isRetryable = 1;
    uint32_t action = kActionPause;
};

// The client's view of a file-system failure with this system code at this path (action 0): a full
// disk only for ENOSPC, EDQUOT and kDiskFullCode; an errno it has no words of its own for is said in
// the system's text, with the path.
void fileSystemErrorFor(int64_t code, const std::string& path, DownloadErrorInfo& out);
// The same, saying why when it is known: refusal ("<path>: <why>", the walk's reason or the system's
// text) stands where the message names the path, and follows the words of a message that names none.
void fileSystemErrorWhy(int64_t code, const std::string& path, const std::string& refusal, DownloadErrorInfo& out);

class RetryCounter {
public:
    // Occurrence from which intermittent classes stop retrying (the 13th).
    static constexpr uint64_t kIntermittentLimit = 13;
    static constexpr uint64_t kBackOffLimit = 3;
    static constexpr uint64_t kSegmentValidationLimit = 11;

    RetryCounter();

    // Fills the result record from r and returns its action.
    uint32_t process(const TransferErrorInfo& r);
    // Data flowed: the intermittent classes start counting again.
    void resetIntermittent();
    // A run was prepared: all class counts go (segment counts stay).
    void resetCounts();
    static bool isFatalClass(uint32_t errorClass);
    void copyResult(DownloadErrorInfo& out) const { out = result_; }
    const DownloadErrorInfo& result() const { return result_; }
    uint64_t classCount(uint32_t errorClass) const;
    uint64_t segmentCount(uint64_t segmentIndex) const;

private:
    uint32_t retryIntermittent(uint32_t errorClass, uint64_t n, const char* name);
    void backOff(const TransferErrorInfo& r, uint64_t n);

    std::vector<uint32_t> intermittentClasses_;
    DownloadErrorInfo result_;
    std::map<uint32_t, uint64_t> classCounts_;
    std::map<uint64_t, uint64_t> segmentCounts_;
    std::minstd_rand random_;
};

}  // namespace gde

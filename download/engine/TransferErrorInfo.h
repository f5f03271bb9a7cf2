#pragma once
// The error record of one transfer or file operation, and the error classes it carries.
#include <cstdint>
#include <string>

namespace gde {

enum ErrorClass : uint32_t {
    ERROR_NONE_CLASS = 0,
    ERROR_FILE_SYSTEM = 1,
    ERROR_WRITE_PERMISSION_CLASS = 2,
    ERROR_DISK_FULL_CLASS = 3,
    ERROR_HTTP_FATAL_4 = 4,
    ERROR_HTTP_FATAL = 5,
    ERROR_HTTP_NOT_FOUND = 6,
    ERROR_HTTP_SERVER_UNREACHABLE = 7,
    ERROR_HTTP_CONNECTION_ERR = 8,
    http_timeout_error = 9,
    ERROR_HTTP_AUTHENTICATION = 10,
    ERROR_HTTP_PROXY_AUTHENTICATION_REQUIRED = 11,
    ERROR_HTTP_INTERMITTENT = 12,
    http_backoff_error = 13,
    ERROR_HTTP_PARSE_FAILURE = 14,
    ERROR_HTTP_REDIRECT_LOOP = 15,
    ERROR_DEAD_CONNECTIONS = 16,
    ERROR_HTTP_UNKNOWN = 17,
    ERROR_SEGMENT_VALIDATION_FAILURE = 18,
    ERROR_HTTP_NOT_INITIALIZED = 19,
};

// Codes the engine puts into a record for file-system failures.
constexpr int64_t kDiskFullCode = 10020;
constexpr int64_t kOtherFileSystemCode = 10030;

struct TransferErrorInfo {
    uint32_t errorClass = ERROR_NONE_CLASS;
    int64_t errorCode = 0;  // HTTP status, CURLcode, errno or an engine code
    uint64_t retryAfterSeconds = 0;
    std::string message;
    // A file-system failure: the path and why, in one line ("<path>: <why>"); empty when not known.
    std::string refusal;
    uint64_t segmentIndex = 0;  // set for a segment that failed validation
    bool fileChanged = false;   // the answer came from another version of the file than the run's
};

}  // namespace gde

/*
 * Maps a failure to an error type, a message and an action, using the failure's class and how
 * often it has occurred. RetryCounter::process counts the record, fills result_ and returns the
 * action; result_ then stays readable until the next call. Class counts and segment counts live in
 * separate maps with different lifetimes: flowing data clears some class counts, preparing a run
 * clears all of them, and neither touches the segment counts. The two free functions handle
 * file-system codes and keep no state, so they also work without a counter.
 */
#include "download/engine/RetryCounter.h"

#include <cerrno>
#include <ctime>

#include "download/engine/EngineLog.h"
#include "download/engine/SystemError.h"
#include "platform/homefiles/ShownPath.h"

namespace gde {

namespace {
// Shared by both functions below, because fileSystemErrorWhy rebuilds the message from it.
constexpr const char* kFileHandlingText = "There is some error in handling the file system.";
}  // namespace

void fileSystemErrorFor(int64_t code, const std::string& path, DownloadErrorInfo& out) {
    // These fields are set for every code, and the switch adds type and message. The action stays
    // kActionPause even in the default case, which only clears isRetryable. retryAfterSeconds is
    // left as the caller had it.
    out.extendedErrorCode = static_cast<uint64_t>(code);
    out.action = kActionPause;
    out.isRetryable = 1;
    switch (code) {
        case EACCES:
        case 513:  // write permission denied, as the file manager reports it
            out.errorType = ERROR_WRITE_PERMISSION;
            out.message =
                "Access is denied to read or write the file (or directory) at the given location: " + path;
            break;
        case ENOENT:
        case ENOTDIR:
        case 514:  // invalid file name, as the file manager reports it
            out.errorType = ERROR_BAD_PATH_NAME;
            out.message =
                "The path used is invalid or unavailable and hence operation is not permitted at this path:" +
                path;
            break;
        case ENOSPC:
        case EDQUOT:
        case kDiskFullCode:
            out.errorType = ERROR_OUTPUT_DISK_FULL;
            out.message = "The disk is full to create file at:" + path;
            break;
        default:
            out.errorType = ERROR_FILE_HANDLING;
            // Only codes from 1 to 4095 are taken for errno values and get the system's text.
            // Zero, negative and larger codes keep the bare sentence. An empty path drops the
            // "path: " prefix.
            out.message = kFileHandlingText;
            // A failure the system named: its own text, with the path.
            if (code > 0 && code < 4096)
                out.message += " " + (path.empty() ? std::string() : lumaris::platform::homefiles::ShownPath(path) + ": ") +
                               systemErrorText(static_cast<int>(code));
            out.isRetryable = 0;
            break;
    }
}

void fileSystemErrorWhy(int64_t code, const std::string& path, const std::string& refusal, DownloadErrorInfo& out) {
    // For the types whose message ends in a path, passing refusal as the path is enough: with
    // EACCES the text ends in "<path>: <why>".
    fileSystemErrorFor(code, refusal.empty() ? path : refusal, out);
    // For the general type the message is built anew, since fileSystemErrorFor would have added
    // the system's text after a refusal that already says why.
    if (!refusal.empty() && out.errorType == ERROR_FILE_HANDLING) out.message = std::string(kFileHandlingText) + " " + refusal;
}

// The list holds the classes that resetIntermittent clears. ERROR_HTTP_SERVER_UNREACHABLE and
// http_backoff_error are not in it, so their counts survive flowing data and are cleared by
// resetCounts.
RetryCounter::RetryCounter()
    : intermittentClasses_{http_timeout_error, ERROR_HTTP_PARSE_FAILURE, ERROR_HTTP_INTERMITTENT,
                           ERROR_HTTP_CONNECTION_ERR},
      random_(static_cast<std::minstd_rand::result_type>(std::time(nullptr))) {}

uint64_t RetryCounter::classCount(uint32_t errorClass) const {
    // Uses find because operator[] would add an entry, which a const method cannot do.
    auto it = classCounts_.find(errorClass);
    return it == classCounts_.end() ? 0 : it->second;
}

uint64_t RetryCounter::segmentCount(uint64_t segmentIndex) const {
    auto it = segmentCounts_.find(segmentIndex);
    return it == segmentCounts_.end() ? 0 : it->second;
}

// A fixed list that process does not consult. process also returns kActionFatal for classes
// outside it, such as unlisted ones or a segment that fails validation too often.
bool RetryCounter::isFatalClass(uint32_t errorClass) {
    return errorClass == ERROR_HTTP_FATAL_4 || errorClass == ERROR_HTTP_FATAL ||
           errorClass == ERROR_HTTP_NOT_FOUND || errorClass == ERROR_HTTP_AUTHENTICATION;
}

void RetryCounter::resetIntermittent() {
    // The loop walks the vector and not the map, so erasing a map entry does not disturb it.
    // Classes with no entry are skipped and not logged.
    for (uint32_t errorClass : intermittentClasses_) {
        auto it = classCounts_.find(errorClass);
        if (it == classCounts_.end()) continue;
        logInfo("resetting intermitent error %u from to %llu to 0", errorClass,
                static_cast<unsigned long long>(it->second));
        classCounts_.erase(it);
    }
}

void RetryCounter::resetCounts() {
    classCounts_.clear();
}

// n includes the current occurrence, so occurrences 1 to 12 retry and the 13th pauses.
uint32_t RetryCounter::retryIntermittent(uint32_t errorClass, uint64_t n, const char* name) {
    if (n < kIntermittentLimit) return kActionRetry;
    // Zeroing the count gives the class another 12 retries after the pause; otherwise the next
    // failure would pause at once.
    classCounts_[errorClass] = 0;
    logInfo("Retry count overshoot for %s - %llu", name, static_cast<unsigned long long>(n));
    return kActionPause;
}

void RetryCounter::backOff(const TransferErrorInfo& r, uint64_t n) {
    random_.seed(static_cast<std::minstd_rand::result_type>(std::time(nullptr)));
    // The first back-off waits 10 to 14 seconds, a later one 30 to 39. A longer wait in the record
    // wins: with 120 there the result is 120, with 5 the drawn value stands.
    uint64_t wait = n == 1 ? random_() % 5 + 10 : random_() % 10 + 30;
    result_.retryAfterSeconds = r.retryAfterSeconds > wait ? r.retryAfterSeconds : wait;
    logInfo("Retrying in http_backoff_error. Retry Count- %llu, Retry Val- %llu",
            static_cast<unsigned long long>(n), static_cast<unsigned long long>(result_.retryAfterSeconds));
}

uint32_t RetryCounter::process(const TransferErrorInfo& r) {
    // Starts from a fresh record so that nothing of the previous error remains, such as its wait.
    // Retryable and kActionPause are the defaults, so a case that sets only errorType pauses for
    // the user.
    result_ = DownloadErrorInfo();
    result_.extendedErrorCode = static_cast<uint64_t>(r.errorCode);
    result_.message = r.message;
    result_.isRetryable = 1;
    result_.action = kActionPause;
    // Counted before the switch, so n is 1 at the first occurrence. A missing entry starts from 0.
    const uint64_t n = ++classCounts_[r.errorClass];

    switch (r.errorClass) {
        case ERROR_NONE_CLASS:
            result_.errorType = ERROR_NONE;
            result_.action = kActionNone;
            break;
        case ERROR_FILE_SYSTEM:
            // The path is empty because only refusal is passed on to name the place. The call
            // replaces the message copied from the record above.
            fileSystemErrorWhy(r.errorCode, "", r.refusal, result_);
            break;
        case ERROR_WRITE_PERMISSION_CLASS:
            result_.errorType = ERROR_WRITE_PERMISSION;
            break;
        case ERROR_DISK_FULL_CLASS:
            result_.errorType = ERROR_OUTPUT_DISK_FULL;
            break;
        case ERROR_HTTP_NOT_FOUND:
            result_.errorType = ERROR_HTTP_INVALID_URL;
            result_.isRetryable = 0;
            result_.action = kActionFatal;
            break;
        case ERROR_HTTP_SERVER_UNREACHABLE:
            result_.errorType = ERROR_NETWORK_UNAVAILABLE;
            // Pauses from the 13th occurrence too, but keeps the count, unlike retryIntermittent:
            // later failures go on pausing until resetCounts runs.
            if (n < kIntermittentLimit) {
                result_.action = kActionRetry;
            } else {
                logError(__func__, "Retry count overshoot for ERROR_HTTP_SERVER_UNREACHABLE - %llu",
                         static_cast<unsigned long long>(n));
            }
            break;
        case ERROR_HTTP_CONNECTION_ERR:
            result_.errorType = ERROR_SERVER_UNRESPONSIVE;
            result_.action = retryIntermittent(r.errorClass, n, "ERROR_HTTP_CONNECTION_ERR");
            break;
        case http_timeout_error:
            result_.errorType = ERROR_SERVER_UNRESPONSIVE;
            result_.action = retryIntermittent(r.errorClass, n, "http_timeout_error");
            break;
        case ERROR_HTTP_AUTHENTICATION:
            result_.errorType = ERROR_CLIENT_AUTHENTICATION_REQUIRED;
            result_.isRetryable = 0;
            result_.action = kActionFatal;
            logInfo("Setting Fatal error for status code 401");
            break;
        case ERROR_HTTP_PROXY_AUTHENTICATION_REQUIRED:
            result_.errorType = ERROR_PROXY_AUTHENTICATION_REQUIRED;
            break;
        case ERROR_HTTP_INTERMITTENT:
        // The two classes share a log name but are counted apart, since the key is r.errorClass;
        // each has its own 12 retries.
        case ERROR_HTTP_PARSE_FAILURE:
            result_.errorType = ERROR_HTTP_FAILURE;
            result_.action = retryIntermittent(r.errorClass, n, "ERROR_HTTP_INTERMITTENT");
            break;
        case http_backoff_error:
            result_.errorType = ERROR_HTTP_FAILURE;
            // Occurrences 1 and 2 back off. The third keeps the default pause and zeroes the
            // count, so the next failure waits the short time again.
            if (n < kBackOffLimit) {
                backOff(r, n);
                result_.action = kActionBackOff;
            } else {
                classCounts_[r.errorClass] = 0;
                logInfo("Retry count overshoot for http_backoff_error - %llu",
                        static_cast<unsigned long long>(n));
            }
            break;
        case ERROR_DEAD_CONNECTIONS:
            result_.errorType = ERROR_SERVER_UNRESPONSIVE;
            break;
        case ERROR_SEGMENT_VALIDATION_FAILURE: {
            result_.errorType = ERROR_DOWNLOAD_FILE_INVALID;
            // The decision rests on this segment's own count and not on n, so failures spread over
            // many segments do not add up. A segment is retried 10 times; its 11th failure is
            // fatal and zeroes its count.
            const uint64_t m = ++segmentCounts_[r.segmentIndex];
            if (m < kSegmentValidationLimit) {
                result_.action = kActionRetry;
            } else {
                segmentCounts_[r.segmentIndex] = 0;
                result_.action = kActionFatal;
                logInfo("Retry count overshoot for ERROR_SEGMENT_VALIDATION_FAILURE - %llu",
                        static_cast<unsigned long long>(m));
            }
            break;
        }
        // A class without a case of its own ends here and gets kActionFatal, so a new class that
        // should be retried needs its own case.
        default:  // 4, 5, 15, 17, 19 and unlisted classes
            // A single-stream answer longer than the file may be is an invalid file, not an HTTP failure.
            result_.errorType = r.errorClass == ERROR_HTTP_FATAL && r.errorCode == static_cast<int64_t>(kFileTooLargeCode)
                                    ? ERROR_DOWNLOAD_FILE_INVALID
                                    : ERROR_HTTP_FAILURE;
            result_.isRetryable = 0;
            result_.action = kActionFatal;
            break;
    }
    return result_.action;
}

}  // namespace gde

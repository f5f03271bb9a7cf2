#pragma once
// How HTTP statuses, libcurl result codes and Linux errno values become error classes, codes,
// messages and log lines in a transfer error record. All of it is one table (httpErrorTable()).
#include <cstdint>
#include <span>
#include <string>

#include "download/engine/TransferErrorInfo.h"

namespace gde {

enum class ErrorSource : uint8_t {
    HttpStatus,  // the response's status code
    Curl,        // a CURLcode of the transfer
    Posix,       // a Linux errno value of the connection
};

// Marks the row that applies to every code of its source without a row of its own.
constexpr int64_t kAnyCode = INT64_MIN;

struct HttpErrorRule {
    ErrorSource source;
    int64_t first;  // code range, inclusive; kAnyCode for the default row
    int64_t last;
    uint32_t errorClass;         // multi-stream download; ERROR_NONE_CLASS: not an error
    uint32_t singleStreamClass;  // single-stream download
    uint32_t noRetryClass;       // with noRetryOnSpecificHttpErrors, in either mode
    const char* message;         // nullptr: the system's text of the errno (TLS rows without one: fixed)
    const char* log;             // ERROR line with the code ("%lld"), or nullptr
    uint32_t delayMs;            // the caller sleeps this long after the error
    bool byOsErrno;              // Curl: classify by the OS errno reported with it, when there is one
    // The failure is this side's (the trusted certificate file cannot be had): the transfer's reason
    // follows the message, "<message>: <reason>".
    bool saysWhy = false;
};

std::span<const HttpErrorRule> httpErrorTable();
// The row for a code: its own, else its source's default row.
const HttpErrorRule& findHttpErrorRule(ErrorSource source, int64_t code);

struct HttpErrorContext {
    bool singleStream = false;
    bool noRetryOnSpecificHttpErrors = false;
    uint64_t maxRetryAfterValue = 60;
    std::string retryAfter;  // the response's "Retry-After" header, empty when absent
};

uint32_t classForRule(const HttpErrorRule& rule, const HttpErrorContext& context);

// What a request asked for: the whole file (a HEAD, or a GET without a Range) or a byte range.
enum class Asked : uint8_t { Whole, Range };

// True when a response with this status answers the request that was made, the one reading of a
// status for every request the engine makes:
// - the whole file (a HEAD or a GET without a Range) is answered by 200 only. A 203 is a 200 that a
//   proxy transformed: neither its body nor its length nor its validators are the file's;
// - a byte range is answered by 206 (whose Content-Range the communicator then matches against the
//   range asked), or by 200, a server that ignores ranges (the communicator takes that as ranges
//   refused, never as the bytes asked for).
// Every other status (201, 202, 204, 205; a 206 to a request without a range; 304 and 412, as the engine
// never makes a request conditional) is a failed request, and nothing of its answer (length, ETag,
// date, body) is the file's.
bool statusAnswersRequest(int64_t status, Asked asked);
// Records an error for a status that does not answer the request; true when it did not. Its message
// says what the server answered (statusText).
bool checkHttpStatus(int64_t status, Asked asked, const HttpErrorContext& context, TransferErrorInfo& out,
                     const std::string& url = {});
// "The server answered with HTTP status <status>[ for <url>]".
std::string statusText(int64_t status, const std::string& url = {});
// Records a failed transfer; osErrno is what libcurl reports as the system error (0: none), why the
// transfer's own description (kept in the message by rows that say why). Sleeps for the row's delay.
void handleCurlError(int64_t curlCode, int osErrno, const HttpErrorContext& context, TransferErrorInfo& out,
                     const std::string& why = {});
void handlePosixError(int64_t err, const HttpErrorContext& context, TransferErrorInfo& out);
// Stores class, code and message; a back-off error takes the Retry-After seconds and becomes fatal
// (class 5) when they exceed the maximum.
void setError(uint32_t errorClass, int64_t code, const std::string& message, const HttpErrorContext& context,
              TransferErrorInfo& out);
// A request or read on a communicator that is not initialised.
void setNotInitializedError(TransferErrorInfo& out);

}  // namespace gde

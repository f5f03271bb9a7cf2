/*
 * Turns a failed transfer into one error record by looking its code up in a single table. HTTP
 * statuses come in through checkHttpStatus, libcurl results through handleCurlError and errno
 * values through handlePosixError; the last two share apply, which logs, picks the message and may
 * sleep. classForRule then chooses among a row's three classes by the download's mode, and
 * setError writes the record, turning a back-off with too long a wait into a fatal error.
 * Functions here keep no state between calls; what varies comes in through HttpErrorContext.
 */
#include "download/engine/HttpErrorMap.h"

#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "download/engine/EngineFileUtils.h"
#include "download/engine/EngineLog.h"
#include "download/engine/SystemError.h"
#include "platform/homefiles/ShownPath.h"

namespace gde {
namespace {

using S = ErrorSource;
// Marks success in the status rows: statusAnswersRequest compares a row's classes with it.
constexpr uint32_t NONE = ERROR_NONE_CLASS;

constexpr const char* kHttpErrorLog = "Http error has occured - %lld";
// Takes two arguments where the other log formats take one. logRule recognises it by comparing
// pointers, not text, so a TLS row has to name this constant; a copy of the string would be logged
// with the wrong arguments.
constexpr const char* kSslLog = "CFReadStreamGetError returned kCFStreamErrorDomainSSL (%d, %lld)\n";
constexpr const char* kDroppedMessage = "Connection Dropped";
constexpr const char* kDroppedLog = "Http connection dropped (-4 ISSUE encountered)";
constexpr const char* kProxyMessage = "http 2094 error (http proxy may be set)";
constexpr const char* kProxyLog =
    "Http -2094 encoutered: mapping it to server not reachable (this may be due to http proxy set by user)";

// A row whose class does not depend on the download's mode: for codes first..last, or for one code.
constexpr HttpErrorRule range(S source, int64_t first, int64_t last, uint32_t cls, const char* message = "",
                              const char* log = nullptr, uint32_t delayMs = 0, bool byOsErrno = false) {
    // saysWhy is not set here and stays false, so the row that needs it (CURLE_SSL_CACERT_BADFILE)
    // is written out in full in the table.
    return {source, first, last, cls, cls, cls, message, log, delayMs, byOsErrno};
}
constexpr HttpErrorRule rule(S source, int64_t code, uint32_t cls, const char* message = "",
                             const char* log = nullptr, uint32_t delayMs = 0, bool byOsErrno = false) {
    return range(source, code, code, cls, message, log, delayMs, byOsErrno);
}
constexpr HttpErrorRule statusRule(int64_t first, int64_t last, uint32_t multi, uint32_t single,
                                   uint32_t noRetry) {
    // The message stays empty because checkHttpStatus builds its own with statusText; it does not
    // read the delay or the errno flag either.
    return {S::HttpStatus, first, last, multi, single, noRetry, "", nullptr, 0, false};
}

// clang-format off
constexpr HttpErrorRule kTable[] = {
    // HTTP statuses. Only the success that answers the request made answers it (statusAnswersRequest):
    // 200 for the whole file, 206 or 200 for a byte range. Every other status (201 to 205, 304, 412)
    // is a failed request under the last row.
    statusRule(200, 200, NONE, NONE, NONE),
    statusRule(206, 206, NONE, NONE, NONE),
    statusRule(401, 401, ERROR_HTTP_AUTHENTICATION, ERROR_HTTP_AUTHENTICATION, ERROR_HTTP_AUTHENTICATION),
    statusRule(404, 404, ERROR_HTTP_NOT_FOUND, ERROR_HTTP_NOT_FOUND, ERROR_HTTP_NOT_FOUND),
    statusRule(407, 407, ERROR_HTTP_PROXY_AUTHENTICATION_REQUIRED, ERROR_HTTP_PROXY_AUTHENTICATION_REQUIRED,
               ERROR_HTTP_PROXY_AUTHENTICATION_REQUIRED),
    statusRule(408, 408, http_timeout_error, http_backoff_error, ERROR_HTTP_FATAL),
    statusRule(503, 504, ERROR_HTTP_INTERMITTENT, http_backoff_error, ERROR_HTTP_FATAL),
    statusRule(429, 429, ERROR_HTTP_FATAL, http_backoff_error, ERROR_HTTP_FATAL),
    {S::HttpStatus, kAnyCode, kAnyCode, ERROR_HTTP_FATAL, ERROR_HTTP_FATAL, ERROR_HTTP_FATAL, "",
     "Http error has occured - %lld", 0, false},

    // libcurl results
    rule(S::Curl, CURLE_FAILED_INIT, ERROR_HTTP_NOT_INITIALIZED),
    rule(S::Curl, CURLE_UNSUPPORTED_PROTOCOL, ERROR_HTTP_NOT_FOUND,
         "Could not retreive url for request/response.", kHttpErrorLog),
    rule(S::Curl, CURLE_URL_MALFORMAT, ERROR_HTTP_NOT_FOUND,
         "Could not retreive url for request/response.", kHttpErrorLog),
    rule(S::Curl, CURLE_COULDNT_RESOLVE_PROXY, ERROR_HTTP_SERVER_UNREACHABLE, kProxyMessage, kProxyLog),
    rule(S::Curl, CURLE_PROXY, ERROR_HTTP_SERVER_UNREACHABLE, kProxyMessage, kProxyLog),
    rule(S::Curl, CURLE_COULDNT_RESOLVE_HOST, ERROR_HTTP_SERVER_UNREACHABLE, "Network unavailable.",
         "NetDBError error has occured - %lld"),
    rule(S::Curl, CURLE_COULDNT_CONNECT, ERROR_HTTP_SERVER_UNREACHABLE, "Could not connect to the server.",
         "handleErrorDomainPosixError error has occured - %lld ERROR_HTTP_SERVER_UNREACHABLE", 0, true),
    rule(S::Curl, CURLE_WEIRD_SERVER_REPLY, ERROR_HTTP_PARSE_FAILURE,
         "Could not parse the request/response.", kHttpErrorLog),
    rule(S::Curl, CURLE_BAD_CONTENT_ENCODING, ERROR_HTTP_PARSE_FAILURE,
         "Could not parse the request/response.", kHttpErrorLog),
    rule(S::Curl, CURLE_PARTIAL_FILE, ERROR_HTTP_CONNECTION_ERR, kDroppedMessage, kDroppedLog, 700),
    rule(S::Curl, CURLE_GOT_NOTHING, ERROR_HTTP_CONNECTION_ERR, kDroppedMessage, kDroppedLog, 700),
    rule(S::Curl, CURLE_SEND_ERROR, ERROR_HTTP_CONNECTION_ERR, kDroppedMessage, kDroppedLog, 700),
    rule(S::Curl, CURLE_RECV_ERROR, ERROR_HTTP_CONNECTION_ERR, kDroppedMessage, kDroppedLog, 700),
    rule(S::Curl, CURLE_OPERATION_TIMEDOUT, http_timeout_error, "Connection timed out",
         "handleErrorDomainPosixError error has occured - %lld HTTP Request Timeout"),
    rule(S::Curl, CURLE_TOO_MANY_REDIRECTS, ERROR_HTTP_REDIRECT_LOOP,
         "A loop was detected during redirection.", kHttpErrorLog),
    rule(S::Curl, CURLE_AUTH_ERROR, ERROR_HTTP_AUTHENTICATION,
         "The type of authentication to be applied to a request is not supported.", kHttpErrorLog),
    rule(S::Curl, CURLE_SSL_CONNECT_ERROR, ERROR_HTTP_FATAL, nullptr, kSslLog),
    range(S::Curl, CURLE_SSL_ENGINE_NOTFOUND, CURLE_SSL_ENGINE_SETFAILED, ERROR_HTTP_FATAL, nullptr, kSslLog),
    range(S::Curl, CURLE_SSL_CERTPROBLEM, CURLE_PEER_FAILED_VERIFICATION, ERROR_HTTP_FATAL, nullptr, kSslLog),
    rule(S::Curl, CURLE_USE_SSL_FAILED, ERROR_HTTP_FATAL, nullptr, kSslLog),
    rule(S::Curl, CURLE_SSL_ENGINE_INITFAILED, ERROR_HTTP_FATAL, nullptr, kSslLog),
    {S::Curl, CURLE_SSL_CACERT_BADFILE, CURLE_SSL_CACERT_BADFILE, ERROR_HTTP_FATAL, ERROR_HTTP_FATAL,
     ERROR_HTTP_FATAL, nullptr, kSslLog, 0, false, true},
    rule(S::Curl, CURLE_SSL_SHUTDOWN_FAILED, ERROR_HTTP_FATAL, nullptr, kSslLog),
    range(S::Curl, CURLE_SSL_CRL_BADFILE, CURLE_SSL_ISSUER_ERROR, ERROR_HTTP_FATAL, nullptr, kSslLog),
    range(S::Curl, CURLE_SSL_PINNEDPUBKEYNOTMATCH, CURLE_SSL_INVALIDCERTSTATUS, ERROR_HTTP_FATAL, nullptr, kSslLog),
    rule(S::Curl, CURLE_SSL_CLIENTCERT, ERROR_HTTP_FATAL, nullptr, kSslLog),
    range(S::Curl, kAnyCode, kAnyCode, ERROR_HTTP_UNKNOWN, "An unknown error has occured.", kHttpErrorLog),

    // Linux errno values of a connection
    rule(S::Posix, ENETRESET, ERROR_HTTP_CONNECTION_ERR, nullptr,
         "handleErrorDomainPosixError error has occured - %lld ERROR_HTTP_CONNECTION_ERR"),
    rule(S::Posix, ECONNREFUSED, ERROR_HTTP_CONNECTION_ERR, nullptr,
         "handleErrorDomainPosixError error has occured - %lld ERROR_HTTP_CONNECTION_ERR"),
    rule(S::Posix, ETIMEDOUT, http_timeout_error, nullptr,
         "handleErrorDomainPosixError error has occured - %lld HTTP Request Timeout"),
    range(S::Posix, kAnyCode, kAnyCode, ERROR_HTTP_SERVER_UNREACHABLE, nullptr,
         "handleErrorDomainPosixError error has occured - %lld ERROR_HTTP_SERVER_UNREACHABLE"),
};
// clang-format on

void logRule(const HttpErrorRule& rule, ErrorSource source, int64_t code) {
    // A row without a log format, such as the one for CURLE_FAILED_INIT, still fills the record
    // but logs nothing here.
    if (rule.log == nullptr) return;
    // The SSL line carries the source before the code; every other line only the code.
    if (rule.log == kSslLog) {
        logError("handleStreamError", rule.log, static_cast<int>(source), static_cast<long long>(code));
    } else {
        logError("handleStreamError", rule.log, static_cast<long long>(code));
    }
}

// Shared last step for libcurl and errno failures. A row's own message wins; a null one is
// replaced by the system's text for textErrno, or by the fixed TLS text when textErrno is 0. For
// example, CURLE_PARTIAL_FILE logs the dropped connection, stores ERROR_HTTP_CONNECTION_ERR with
// "Connection Dropped" and then blocks for 700 ms.
void apply(const HttpErrorRule& rule, ErrorSource source, int64_t code, int textErrno,
           const HttpErrorContext& context, TransferErrorInfo& out, const std::string& why = {}) {
    logRule(rule, source, code);
    std::string message = rule.message != nullptr ? rule.message
                          : textErrno != 0        ? systemErrorText(textErrno)
                                                  : "An SSL error has occured.";
    // This side's failure and every TLS failure say why (the verification's own words).
    if ((rule.saysWhy || rule.message == nullptr) && !why.empty()) message += ": " + why;
    // The code stored is the one that was looked up: a TLS failure worded by its errno still
    // records the libcurl code.
    setError(classForRule(rule, context), code, message, context, out);
    // Blocks the calling thread, after the line is logged and the record is complete.
    if (rule.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rule.delayMs));
}

}  // namespace

std::string statusText(int64_t status, const std::string& url) {
    std::string text = "The server answered with HTTP status " + std::to_string(status);
    if (!url.empty()) text += " for " + lumaris::platform::homefiles::OneLine(url);
    return text;
}

std::span<const HttpErrorRule> httpErrorTable() {
    // The table has static storage, so the span stays valid for the whole run of the program.
    return kTable;
}

// Scans the table in order and returns the first row whose range holds the code. The source's
// default row is only remembered on the way, so it may stand anywhere among the rows. Status 504
// finds the 503 to 504 row, while 500 finds none and gets the default. A new ErrorSource needs a
// kAnyCode row too, or fallback would stay null.
const HttpErrorRule& findHttpErrorRule(ErrorSource source, int64_t code) {
    const HttpErrorRule* fallback = nullptr;
    for (const HttpErrorRule& rule : kTable) {
        if (rule.source != source) continue;
        // A default row is never matched as a range. Looking up kAnyCode itself also ends here,
        // since no other row's range reaches down to INT64_MIN.
        if (rule.first == kAnyCode) {
            fallback = &rule;
        } else if (code >= rule.first && code <= rule.last) {
            return rule;
        }
    }
    return *fallback;  // every source has a default row
}

uint32_t classForRule(const HttpErrorRule& rule, const HttpErrorContext& context) {
    // Comes before the stream mode and overrides it. For a 503 the class is
    // ERROR_HTTP_INTERMITTENT with several streams and http_backoff_error with one, but
    // ERROR_HTTP_FATAL in both modes when this flag is set.
    if (context.noRetryOnSpecificHttpErrors) return rule.noRetryClass;
    return context.singleStream ? rule.singleStreamClass : rule.errorClass;
}

void setError(uint32_t errorClass, int64_t code, const std::string& message, const HttpErrorContext& context,
              TransferErrorInfo& out) {
    out.errorClass = errorClass;
    out.errorCode = code;
    out.message = message;
    // Cleared for every error, so a record that is used again carries no wait time or file change
    // over from an earlier failure.
    out.retryAfterSeconds = 0;
    out.fileChanged = false;
    if (errorClass != http_backoff_error) return;
    // Stays 0 when the response had no Retry-After header, which leaves the error a back-off
    // without a wait of its own.
    uint64_t seconds = 0;
    if (!context.retryAfter.empty()) stringToUInt64(context.retryAfter, seconds);  // a date gives 0
    out.retryAfterSeconds = seconds;
    // The limit itself is still allowed: with the default maximum of 60, a Retry-After of 60 stays
    // a back-off and 61 becomes fatal. Only the class changes then; the code, the message and the
    // 61 seconds stay in the record.
    if (seconds > context.maxRetryAfterValue) {
        logInfo(
            "Value in Retry-After Header (%lld) is greater than the Maximum Retryable value (%llu). Treating "
            "it as "
            "a Fatal error.",
            static_cast<long long>(seconds), static_cast<unsigned long long>(context.maxRetryAfterValue));
        out.errorClass = ERROR_HTTP_FATAL;
    }
}

bool statusAnswersRequest(int64_t status, Asked asked) {
    const HttpErrorRule& rule = findHttpErrorRule(ErrorSource::HttpStatus, status);
    // The table decides what counts as a success: only the rows for 200 and 206 hold NONE in all
    // three classes. The next line then decides which request each of them answers.
    const bool success = rule.errorClass == NONE && rule.singleStreamClass == NONE && rule.noRetryClass == NONE;
    return success && (status == 200 || asked == Asked::Range);
}

bool checkHttpStatus(int64_t status, Asked asked, const HttpErrorContext& context, TransferErrorInfo& out,
                     const std::string& url) {
    // An answered request leaves out untouched, including whatever it held before.
    if (statusAnswersRequest(status, asked)) return false;
    const HttpErrorRule* rule = &findHttpErrorRule(ErrorSource::HttpStatus, status);
    // A success that answers another request than the one made (a 206 to a request without a range)
    // fails it like any status without a row of its own.
    if (rule->errorClass == NONE) rule = &findHttpErrorRule(ErrorSource::HttpStatus, kAnyCode);
    const uint32_t errorClass = classForRule(*rule, context);
    // Among the status rows only the default one has a log format, so a 500 writes this line and
    // the one below, a 404 only the one below.
    if (rule->log != nullptr) logError(__func__, rule->log, static_cast<long long>(status));
    // Stores the real status even when the default row supplied the class: a 500 is recorded as
    // code 500, not as kAnyCode.
    setError(errorClass, status, statusText(status, url), context, out);
    logError(__func__, "The error has come and the http error code is - %lld",
             static_cast<long long>(status));
    return true;
}

void handleCurlError(int64_t curlCode, int osErrno, const HttpErrorContext& context, TransferErrorInfo& out,
                     const std::string& why) {
    const HttpErrorRule& rule = findHttpErrorRule(ErrorSource::Curl, curlCode);
    // Only the CURLE_COULDNT_CONNECT row asks for this. With ECONNREFUSED the record gets
    // ERROR_HTTP_CONNECTION_ERR and the errno as its code; without an errno it gets
    // ERROR_HTTP_SERVER_UNREACHABLE and the libcurl code. The text in why is not used on the errno
    // path.
    if (rule.byOsErrno && osErrno != 0) {
        handlePosixError(osErrno, context, out);
        return;
    }
    apply(rule, ErrorSource::Curl, curlCode, osErrno, context, out, why);
}

void handlePosixError(int64_t err, const HttpErrorContext& context, TransferErrorInfo& out) {
    const HttpErrorRule& rule = findHttpErrorRule(ErrorSource::Posix, err);
    // The errno serves twice, as the code to record and as the source of the message, since the
    // Posix rows have none of their own.
    apply(rule, ErrorSource::Posix, err, static_cast<int>(err), context, out);
}

// The class alone identifies this error: there is no code or message to go with it.
void setNotInitializedError(TransferErrorInfo& out) {
    out.errorClass = ERROR_HTTP_NOT_INITIALIZED;
    out.errorCode = 0;
    out.message.clear();
    out.fileChanged = false;
}

}  // namespace gde

/*
 * Pins down how an HTTP status, a libcurl result or an errno becomes a TransferErrorInfo with its
 * class, code and message, and which log lines go with it. Much of it is table driven: a row names
 * the input and the expected record, the test builds an HttpErrorContext from a mode, calls
 * checkHttpStatus, handleCurlError or handlePosixError, and compares what was recorded. Where log
 * lines are checked, the collector has to exist before the call it observes. The last tests look
 * at the mapping table itself and pass finished records through a RetryCounter to see the
 * resulting action and engine code.
 */
#include "download/engine/HttpErrorMap.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <ostream>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <utility>

#include "download/engine/EngineLog.h"
#include "download/engine/RetryCounter.h"
#include "download/engine/tests/TestSupport.h"

namespace gde {
namespace {

// The four combinations of the two context flags. The enum is printed as a number in failure
// messages, so mode 0 is kMulti and mode 3 is kNoRetrySingle.
enum Mode { kMulti, kSingle, kNoRetry, kNoRetrySingle };

// Translates a mode into the two flags the mapping reads. kNoRetrySingle sets both, which lets the
// tables show which one wins: a 503 gives class 13 with singleStream alone, but class 5 as soon as
// noRetryOnSpecificHttpErrors is set too.
HttpErrorContext context(Mode mode) {
    HttpErrorContext c;
    c.singleStream = mode == kSingle || mode == kNoRetrySingle;
    c.noRetryOnSpecificHttpErrors = mode == kNoRetry || mode == kNoRetrySingle;
    return c;
}

// One row of the status table: a status, the mode it arrives in, what was asked for, and the class
// that must be recorded.
struct StatusCase {
    int64_t status;
    Mode mode;
    uint32_t errorClass;  // 0: no error recorded
    // Rows that leave this out stand for a request without a range. That matters for 206, which is
    // a success for a ranged request and class 5 otherwise.
    Asked asked = Asked::Whole;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StatusCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << "status " << c.status << " mode " << c.mode << (c.asked == Asked::Range ? " ranged" : " whole");
}

class StatusTable : public ::testing::TestWithParam<StatusCase> {};

// Runs one row through checkHttpStatus and checks that the return value, the record and the log
// agree: true goes with a class, a code, a message and a log line, false with a record left at
// class 0.
TEST_P(StatusTable, StatusGivesClass) {
    testing::EngineLogLines log;
    TransferErrorInfo out;
    const StatusCase& c = GetParam();
    bool recorded = checkHttpStatus(c.status, c.asked, context(c.mode), out);
    EXPECT_EQ(recorded, c.errorClass != 0);
    // A status that answers the request leaves nothing more to compare. The class must still be 0,
    // so a success cannot return false and yet leave an error behind.
    if (!recorded) {
        EXPECT_EQ(out.errorClass, 0u);
        return;
    }
    EXPECT_EQ(out.errorClass, c.errorClass);
    EXPECT_EQ(out.errorCode, c.status);
    // The status has no message of its own: the record says what the server answered.
    EXPECT_EQ(out.message, "The server answered with HTTP status " + std::to_string(c.status));
    EXPECT_TRUE(
        log.has(kEngineError, "The error has come and the http error code is - " + std::to_string(c.status)));
}

// The rows to watch are those where the mode decides. 408 is class 9 in kMulti, 13 in kSingle and
// 5 in both no-retry modes; 503 and 504 go 12, 13 and 5; 429 is 5 in kMulti but 13 in kSingle.
// 401, by contrast, stays 10 even in kNoRetrySingle. The ranged rows show that asking for a range
// makes 206 a success but leaves 201, 204 and 304 errors.
INSTANTIATE_TEST_SUITE_P(Table, StatusTable,
                         ::testing::Values(StatusCase{100, kMulti, 5}, StatusCase{200, kMulti, 0},
                                           StatusCase{200, kSingle, 0, Asked::Range},
                                           StatusCase{206, kSingle, 0, Asked::Range},
                                           StatusCase{206, kMulti, 5}, StatusCase{206, kNoRetrySingle, 5},
                                           StatusCase{201, kMulti, 5}, StatusCase{202, kSingle, 5},
                                           StatusCase{203, kMulti, 5}, StatusCase{204, kMulti, 5},
                                           StatusCase{205, kNoRetry, 5}, StatusCase{201, kMulti, 5, Asked::Range},
                                           StatusCase{204, kSingle, 5, Asked::Range},
                                           StatusCase{304, kMulti, 5, Asked::Range}, StatusCase{304, kMulti, 5},
                                           StatusCase{304, kSingle, 5}, StatusCase{412, kNoRetry, 5},
                                           StatusCase{412, kNoRetrySingle, 5}, StatusCase{207, kMulti, 5},
                                           StatusCase{400, kMulti, 5}, StatusCase{500, kMulti, 5},
                                           StatusCase{302, kMulti, 5}, StatusCase{401, kMulti, 10},
                                           StatusCase{401, kNoRetrySingle, 10}, StatusCase{404, kSingle, 6},
                                           StatusCase{407, kMulti, 11}, StatusCase{408, kMulti, 9},
                                           StatusCase{408, kSingle, 13}, StatusCase{408, kNoRetry, 5},
                                           StatusCase{408, kNoRetrySingle, 5}, StatusCase{503, kMulti, 12},
                                           StatusCase{503, kSingle, 13}, StatusCase{503, kNoRetry, 5},
                                           StatusCase{503, kNoRetrySingle, 5}, StatusCase{504, kMulti, 12},
                                           StatusCase{504, kSingle, 13}, StatusCase{504, kNoRetrySingle, 5},
                                           StatusCase{429, kMulti, 5}, StatusCase{429, kSingle, 13},
                                           StatusCase{429, kNoRetrySingle, 5}));

// Only the success that answers the request made answers it, in every mode: 200 the whole file (a HEAD
// or a GET without a range; a 203 is a transformed 200), 206 or 200 a byte range. Every other status
// (201 to 205, a 206 to a request without a range, 304 and 412) records an error with the status as its
// code.
TEST(HttpErrorMap, OnlyASuccessAnswersARequest) {
    for (Asked asked : {Asked::Whole, Asked::Range}) {
        // Walks every status from 100 to 599 for both kinds of request and all four modes, 2 * 500
        // * 4 = 4000 calls, so a status added to the mapping by mistake as a success is caught
        // even if no table row mentions it.
        for (int64_t status = 100; status <= 599; ++status) {
            const bool answers = status == 200 || (asked == Asked::Range && status == 206);
            const char* what = asked == Asked::Range ? " ranged" : " whole";
            // statusAnswersRequest and checkHttpStatus must draw the same line; this checks the
            // first, and the loop below checks the second against the same expected value.
            EXPECT_EQ(statusAnswersRequest(status, asked), answers) << status << what;
            for (Mode mode : {kMulti, kSingle, kNoRetry, kNoRetrySingle}) {
                // A new record for each call, because a class left by the previous status would
                // make the ERROR_NONE_CLASS check below meaningless.
                TransferErrorInfo out;
                EXPECT_EQ(checkHttpStatus(status, asked, context(mode), out), !answers)
                    << status << what << " mode " << mode;
                EXPECT_EQ(out.errorClass == ERROR_NONE_CLASS, answers) << status << what << " mode " << mode;
                if (!answers) EXPECT_EQ(out.errorCode, status);
            }
        }
    }
}

// Statuses without a row of their own fall to the default row, which logs an extra line with the
// code. 206 belongs here because the request is for the whole file; 404 has its own class and must
// not log that line.
TEST(HttpErrorMap, UnlistedStatusLogsItsCode) {
    testing::EngineLogLines log;
    TransferErrorInfo out;
    for (int64_t status : {500, 304, 412, 201, 204, 206}) {
        checkHttpStatus(status, Asked::Whole, context(kMulti), out);
        EXPECT_TRUE(log.has(kEngineError, "Http error has occured - " + std::to_string(status)));
    }
    // A second collector, made after the loop, so that the lines the loop caused do not count
    // against the 404.
    testing::EngineLogLines quiet;
    checkHttpStatus(404, Asked::Whole, context(kMulti), out);
    EXPECT_FALSE(quiet.hasPrefix(kEngineError, "Http error has occured"));
}

// One Retry-After header with the class, the seconds and the log outcome it must lead to.
// fatalLine tells whether the line about exceeding the maximum is expected.
struct RetryAfterCase {
    const char* header;
    uint32_t errorClass;
    uint64_t seconds;
    bool fatalLine;
};

void PrintTo(const RetryAfterCase& c, std::ostream* os) {
    *os << "Retry-After '" << c.header << "'";
}

class RetryAfter : public ::testing::TestWithParam<RetryAfterCase> {};

// Uses a 503 in single-stream mode, since that combination gives class 13, the back-off whose wait
// the header sets. The header can then turn it into class 5, which is how a wait that is too long
// ends the retries.
TEST_P(RetryAfter, BackOffTakesTheHeader) {
    testing::EngineLogLines log;
    HttpErrorContext c = context(kSingle);
    c.retryAfter = GetParam().header;
    TransferErrorInfo out;
    ASSERT_TRUE(checkHttpStatus(503, Asked::Whole, c, out));
    EXPECT_EQ(out.errorClass, GetParam().errorClass);
    EXPECT_EQ(out.retryAfterSeconds, GetParam().seconds);
    // The line has to appear exactly when the class changed to 5, so it is compared with the
    // expected flag in both directions.
    EXPECT_EQ(log.hasPrefix(kEngineInfo, "Value in Retry-After Header ("), GetParam().fatalLine);
}

// 60 is the last value that still backs off and 61 the first that does not. Text that does not
// start with a number, such as a date, counts as 0 seconds and keeps class 13. "-1" and a number
// too large for 64 bits both end at UINT64_MAX, far above 60, so they are fatal. Leading blanks
// and trailing words are ignored: "  7 seconds" gives 7.
INSTANTIATE_TEST_SUITE_P(Table, RetryAfter,
                         ::testing::Values(RetryAfterCase{"30", 13, 30, false},
                                           RetryAfterCase{"60", 13, 60, false},
                                           RetryAfterCase{"61", 5, 61, true},
                                           RetryAfterCase{"120", 5, 120, true},
                                           RetryAfterCase{"", 13, 0, false},
                                           RetryAfterCase{"Wed, 21 Oct 2015 07:28:00 GMT", 13, 0, false},
                                           RetryAfterCase{"-1", 5, UINT64_MAX, true},
                                           RetryAfterCase{"99999999999999999999999", 5, UINT64_MAX, true},
                                           RetryAfterCase{"  7 seconds", 13, 7, false}));

// Checks the whole text of the line, with the header's 120 and the limit of 60, and does so with a
// 429 to show that the limit is not tied to 503.
TEST(HttpErrorMap, RetryAfterFatalLineNamesBothValues) {
    testing::EngineLogLines log;
    HttpErrorContext c = context(kSingle);
    c.retryAfter = "120";
    TransferErrorInfo out;
    checkHttpStatus(429, Asked::Whole, c, out);
    EXPECT_TRUE(log.has(
        kEngineInfo,
        "Value in Retry-After Header (120) is greater than the Maximum Retryable value (60). Treating "
        "it as a Fatal error."));
}

// In kMulti a 503 is class 12, not the back-off class, so the header is not looked at: 500 is well
// over the limit, yet the class stays 12 and no seconds are recorded.
TEST(HttpErrorMap, RetryAfterOnlyCountsForBackOff) {
    HttpErrorContext c = context(kMulti);
    c.retryAfter = "500";
    TransferErrorInfo out;
    out.retryAfterSeconds = 33;  // from an earlier error
    ASSERT_TRUE(checkHttpStatus(503, Asked::Whole, c, out));
    EXPECT_EQ(out.errorClass, 12u);
    // The 33 must be gone too. A record that is used again may not carry the wait of an earlier
    // error into one that has none.
    EXPECT_EQ(out.retryAfterSeconds, 0u);
}

// libcurl results and errno values: class, recorded code and message.
struct FailureCase {
    ErrorSource source;
    int64_t code;
    // The errno that goes with a libcurl result, 0 when there is none. Posix rows leave it 0,
    // because there the code itself is the errno.
    int osErrno;
    uint32_t errorClass;
    // Differs from code when a failed connect comes with an errno: the errno is then what gets
    // recorded.
    int64_t recordedCode;
    // Texts from the system vary between platforms, so rows that expect one give the errno in
    // systemText and the test asks strerror for the wording at run time.
    const char* message;  // nullptr: the system's text of systemText
    int systemText;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << (c.source == ErrorSource::Curl ? "curl " : "errno ") << c.code << " os errno " << c.osErrno;
}

class FailureTable : public ::testing::TestWithParam<FailureCase> {};

// One body serves both sources: a Curl row passes its code and errno to handleCurlError, a Posix
// row passes its code alone to handlePosixError. The comparison after that is the same.
TEST_P(FailureTable, FailureGivesClassCodeAndMessage) {
    const FailureCase& c = GetParam();
    TransferErrorInfo out;
    if (c.source == ErrorSource::Curl) {
        handleCurlError(c.code, c.osErrno, context(kMulti), out);
    } else {
        handlePosixError(c.code, context(kMulti), out);
    }
    EXPECT_EQ(out.errorClass, c.errorClass);
    EXPECT_EQ(out.errorCode, c.recordedCode);
    EXPECT_EQ(out.message, c.message ? std::string(c.message) : std::string(std::strerror(c.systemText)));
}

// Short names that keep each row of the table below readable on one or two lines.
constexpr ErrorSource C = ErrorSource::Curl;
constexpr ErrorSource P = ErrorSource::Posix;

// A failed connect takes its class and code from the errno when it has one: with ETIMEDOUT it
// becomes class 9 with code ETIMEDOUT, just as the Posix row does, and with 0 it falls back to
// class 7 and the libcurl code. A TLS failure uses the errno for its message only and keeps the
// libcurl code, as the EIO row shows. 9999 has no row in the mapping and so shows the default,
// class 17.
INSTANTIATE_TEST_SUITE_P(
    Table, FailureTable,
    ::testing::Values(
        FailureCase{P, ENETRESET, 0, 8, ENETRESET, nullptr, ENETRESET},
        FailureCase{P, ECONNREFUSED, 0, 8, ECONNREFUSED, nullptr, ECONNREFUSED},
        FailureCase{P, ETIMEDOUT, 0, 9, ETIMEDOUT, nullptr, ETIMEDOUT},
        FailureCase{P, EHOSTUNREACH, 0, 7, EHOSTUNREACH, nullptr, EHOSTUNREACH},
        FailureCase{P, ECONNRESET, 0, 7, ECONNRESET, nullptr, ECONNRESET},
        FailureCase{C, CURLE_COULDNT_CONNECT, ECONNREFUSED, 8, ECONNREFUSED, nullptr, ECONNREFUSED},
        FailureCase{C, CURLE_COULDNT_CONNECT, ETIMEDOUT, 9, ETIMEDOUT, nullptr, ETIMEDOUT},
        FailureCase{C, CURLE_COULDNT_CONNECT, ENETUNREACH, 7, ENETUNREACH, nullptr, ENETUNREACH},
        FailureCase{C, CURLE_COULDNT_CONNECT, 0, 7, CURLE_COULDNT_CONNECT, "Could not connect to the server.",
                    0},
        FailureCase{C, CURLE_COULDNT_RESOLVE_HOST, 0, 7, CURLE_COULDNT_RESOLVE_HOST, "Network unavailable.",
                    0},
        FailureCase{C, CURLE_COULDNT_RESOLVE_PROXY, 0, 7, CURLE_COULDNT_RESOLVE_PROXY,
                    "http 2094 error (http proxy may be set)", 0},
        FailureCase{C, CURLE_PROXY, 0, 7, CURLE_PROXY, "http 2094 error (http proxy may be set)", 0},
        FailureCase{C, CURLE_URL_MALFORMAT, 0, 6, CURLE_URL_MALFORMAT,
                    "Could not retreive url for request/response.", 0},
        FailureCase{C, CURLE_UNSUPPORTED_PROTOCOL, 0, 6, CURLE_UNSUPPORTED_PROTOCOL,
                    "Could not retreive url for request/response.", 0},
        FailureCase{C, CURLE_WEIRD_SERVER_REPLY, 0, 14, CURLE_WEIRD_SERVER_REPLY,
                    "Could not parse the request/response.", 0},
        FailureCase{C, CURLE_BAD_CONTENT_ENCODING, 0, 14, CURLE_BAD_CONTENT_ENCODING,
                    "Could not parse the request/response.", 0},
        FailureCase{C, CURLE_TOO_MANY_REDIRECTS, 0, 15, CURLE_TOO_MANY_REDIRECTS,
                    "A loop was detected during redirection.", 0},
        FailureCase{C, CURLE_AUTH_ERROR, 0, 10, CURLE_AUTH_ERROR,
                    "The type of authentication to be applied to a request is not supported.", 0},
        FailureCase{C, CURLE_OPERATION_TIMEDOUT, 0, 9, CURLE_OPERATION_TIMEDOUT, "Connection timed out", 0},
        FailureCase{C, CURLE_PEER_FAILED_VERIFICATION, EIO, 5, CURLE_PEER_FAILED_VERIFICATION, nullptr, EIO},
        FailureCase{C, CURLE_SSL_CONNECT_ERROR, ECONNRESET, 5, CURLE_SSL_CONNECT_ERROR, nullptr, ECONNRESET},
        FailureCase{C, CURLE_SSL_CACERT_BADFILE, 0, 5, CURLE_SSL_CACERT_BADFILE, "An SSL error has occured.",
                    0},
        FailureCase{C, CURLE_SSL_INVALIDCERTSTATUS, 0, 5, CURLE_SSL_INVALIDCERTSTATUS,
                    "An SSL error has occured.", 0},
        FailureCase{C, CURLE_FAILED_INIT, 0, 19, CURLE_FAILED_INIT, "", 0},
        FailureCase{C, CURLE_WRITE_ERROR, 0, 17, CURLE_WRITE_ERROR, "An unknown error has occured.", 0},
        FailureCase{C, CURLE_RANGE_ERROR, 0, 17, CURLE_RANGE_ERROR, "An unknown error has occured.", 0},
        FailureCase{C, 9999, 0, 17, 9999, "An unknown error has occured.", 0}));

// A TLS failure says why after its message: a trusted certificate file that cannot be had (whatever the
// walk refused), a server certificate that fails its verification.
TEST(HttpErrorMap, ATlsFailureSaysWhy) {
    const std::pair<int64_t, std::string> rows[] = {
        {CURLE_SSL_CACERT_BADFILE, "cannot read the trusted certificate file /t/ca.pem: a link, which is never followed"},
        {CURLE_SSL_CACERT_BADFILE, "cannot read the trusted certificate file /t/p/ca.pem: a file of root's in a "
                                   "folder of uid 1000's, who may have put it there"},
        {CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem: unable to get local issuer certificate"},
    };
    for (const auto& [code, why] : rows) {
        TransferErrorInfo out;
        // The errno is 0, so the message starts with the general TLS text instead of a system one,
        // and the reason follows after a colon. The reason changes neither the class nor the
        // libcurl code's mapping.
        handleCurlError(code, 0, context(kMulti), out, why);
        EXPECT_EQ(out.errorClass, 5u);
        EXPECT_EQ(out.message, "An SSL error has occured.: " + why);
    }
    // A status names the URL it answered when one is given.
    TransferErrorInfo out;
    EXPECT_TRUE(checkHttpStatus(404, Asked::Whole, context(kMulti), out, "https://127.0.0.1:9/x.bin"));
    EXPECT_EQ(out.message, "The server answered with HTTP status 404 for https://127.0.0.1:9/x.bin");
}

// These four results mean that an open connection broke off. handleCurlError blocks its caller for
// a while before it returns, so the loop needs nearly three seconds in all; code that calls it
// must be able to afford that wait.
TEST(HttpErrorMap, DroppedConnectionDelaysTheCaller) {
    for (int64_t code : {CURLE_RECV_ERROR, CURLE_SEND_ERROR, CURLE_GOT_NOTHING, CURLE_PARTIAL_FILE}) {
        testing::EngineLogLines log;
        TransferErrorInfo out;
        auto start = std::chrono::steady_clock::now();
        // ECONNRESET is passed to show that it has no say here: the class is 8 and the code is the
        // libcurl one, while the same errno given to handlePosixError leads to class 7.
        handleCurlError(code, ECONNRESET, context(kMulti), out);
        auto elapsed = std::chrono::steady_clock::now() - start;
        // Only a lower bound is checked, since a busy machine may take longer. steady_clock is
        // used because a change of the system time would spoil the difference.
        EXPECT_GE(elapsed, std::chrono::milliseconds(690)) << code;
        EXPECT_EQ(out.errorClass, 8u);
        EXPECT_EQ(out.errorCode, code);
        EXPECT_EQ(out.message, "Connection Dropped");
        EXPECT_TRUE(log.has(kEngineError, "Http connection dropped (-4 ISSUE encountered)"));
    }
}

// Six failures are reported first and their lines looked up afterwards, so one collector must keep
// them all. The texts, odd spellings included, are compared as a whole; a change to the wording in
// the mapping has to be made here as well.
TEST(HttpErrorMap, LogLinesNameTheCode) {
    testing::EngineLogLines log;
    TransferErrorInfo out;
    handlePosixError(ECONNREFUSED, context(kMulti), out);
    handlePosixError(ETIMEDOUT, context(kMulti), out);
    handlePosixError(EHOSTUNREACH, context(kMulti), out);
    handleCurlError(CURLE_COULDNT_RESOLVE_HOST, 0, context(kMulti), out);
    handleCurlError(CURLE_PROXY, 0, context(kMulti), out);
    handleCurlError(CURLE_PEER_FAILED_VERIFICATION, 0, context(kMulti), out);
    EXPECT_TRUE(log.has(kEngineError, "handleErrorDomainPosixError error has occured - " +
                                          std::to_string(ECONNREFUSED) + " ERROR_HTTP_CONNECTION_ERR"));
    EXPECT_TRUE(log.has(kEngineError, "handleErrorDomainPosixError error has occured - " +
                                          std::to_string(ETIMEDOUT) + " HTTP Request Timeout"));
    EXPECT_TRUE(log.has(kEngineError, "handleErrorDomainPosixError error has occured - " +
                                          std::to_string(EHOSTUNREACH) + " ERROR_HTTP_SERVER_UNREACHABLE"));
    // 6 is the value of CURLE_COULDNT_RESOLVE_HOST in libcurl.
    EXPECT_TRUE(log.has(kEngineError, "NetDBError error has occured - 6"));
    EXPECT_TRUE(log.has(
        kEngineError,
        "Http -2094 encoutered: mapping it to server not reachable (this may be due to http proxy set "
        "by user)"));
    // 60 is the value of CURLE_PEER_FAILED_VERIFICATION. The line break belongs to the logged
    // text.
    EXPECT_TRUE(log.has(kEngineError, "CFReadStreamGetError returned kCFStreamErrorDomainSSL (1, 60)\n"));
}

TEST(HttpErrorMap, NotInitialisedRecord) {
    TransferErrorInfo out;
    // Filled beforehand to prove that setNotInitializedError overwrites the message instead of
    // leaving the old one in place.
    out.message = "old";
    setNotInitializedError(out);
    EXPECT_EQ(out.errorClass, 19u);
    EXPECT_EQ(out.errorCode, 0);
    EXPECT_EQ(out.message, "");
}

// The table itself: one default row per source, no code in two rows, every class the engine's
// retry rules know is reachable from some row.
TEST(HttpErrorMap, TableIsWellFormed) {
    for (ErrorSource source : {ErrorSource::HttpStatus, ErrorSource::Curl, ErrorSource::Posix}) {
        int defaults = 0;
        for (const auto& row : httpErrorTable()) {
            if (row.source != source) continue;
            // The default row has no real range, so it is counted and kept out of the comparison;
            // as a range it could clash with its neighbours.
            if (row.first == kAnyCode) {
                ++defaults;
                continue;
            }
            EXPECT_LE(row.first, row.last);
            for (const auto& other : httpErrorTable()) {
                if (&other == &row || other.source != source || other.first == kAnyCode) continue;
                // Two closed ranges are apart when one ends before the other starts. If they
                // shared a code, the class would depend on the order of the rows. The same code
                // under another source is fine, which is why only rows of one source are compared.
                EXPECT_TRUE(other.last < row.first || other.first > row.last)
                    << "overlap at " << row.first << " and " << other.first;
            }
        }
        EXPECT_EQ(defaults, 1);
    }
}

TEST(HttpErrorMap, EveryExpectedClassIsReachable) {
    std::set<uint32_t> reached;
    // Each row holds three classes, one for the normal case, one for a single stream and one for
    // no retry. A class counts as reached when it stands in any of the three columns.
    for (const auto& row : httpErrorTable()) {
        reached.insert(row.errorClass);
        reached.insert(row.singleStreamClass);
        reached.insert(row.noRetryClass);
    }
    for (uint32_t c : {5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 17u, 19u})
        EXPECT_TRUE(reached.count(c)) << "class " << c;
}

TEST(HttpErrorMap, MappedClassesLeadToTheExpectedEngineCodes) {
    // Through the retry rules: a dropped connection retries, a refused TLS peer is fatal.
    struct Row {
        int64_t curl;
        int osErrno;
        int32_t errorType;
        uint32_t action;
    };
    const Row rows[] = {
        {CURLE_COULDNT_RESOLVE_HOST, 0, ERROR_NETWORK_UNAVAILABLE, kActionRetry},
        {CURLE_COULDNT_CONNECT, ECONNREFUSED, ERROR_SERVER_UNRESPONSIVE, kActionRetry},
        {CURLE_OPERATION_TIMEDOUT, 0, ERROR_SERVER_UNRESPONSIVE, kActionRetry},
        {CURLE_PEER_FAILED_VERIFICATION, 0, ERROR_HTTP_FAILURE, kActionFatal},
        {CURLE_URL_MALFORMAT, 0, ERROR_HTTP_INVALID_URL, kActionFatal},
        {CURLE_AUTH_ERROR, 0, ERROR_CLIENT_AUTHENTICATION_REQUIRED, kActionFatal},
    };
    for (const Row& row : rows) {
        TransferErrorInfo out;
        handleCurlError(row.curl, row.osErrno, context(kMulti), out);
        // A new counter for each row, so that every failure is judged as the first one and retries
        // counted for an earlier row cannot change the action.
        RetryCounter counter;
        EXPECT_EQ(counter.process(out), row.action) << row.curl;
        EXPECT_EQ(counter.result().errorType, row.errorType) << row.curl;
    }
}

}  // namespace
}  // namespace gde

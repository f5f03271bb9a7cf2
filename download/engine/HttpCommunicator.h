#pragma once
// The download engine's HTTP transport. Each download thread (for all its jobs), the size and ETag
// requests and the byte-range probe use an instance of their own, driven by one thread;
// stopDownload() may come from another thread and ends a transfer in progress promptly. An instance
// keeps its connections between requests: a finished response leaves its connection open for the
// next one, and a kept connection that the server closed is opened again by the transport.
//
// Guarantees:
// - TLS is always verified (chain and host name, system store plus the profile's trusted file),
//   never below TLS 1.2.
// - A ranged GET yields data only for status 206 with a Content-Range naming exactly the bytes asked
//   for, and completes only with exactly that many bytes; a whole-file GET completes only with as many
//   bytes as the Content-Length says. Anything else is an error in the record, to be retried.
// - A Content-Length that is present but not a plain decimal number below 2^63 is a protocol error.
// - A ranged GET of the file is tied to the run's version (If-Range: its strong ETag, else its date),
//   which only an answer of the URL the GETs go to names (never a size request a redirect led
//   elsewhere: DownloadGlobalData::takeRunVersion); an answer from
//   another version of the file is a fatal error whose record says that the file changed; one whose
//   validators name the run's version with another length is a fatal error that proves nothing. The
//   byte-range probe is not tied: it asks only whether ranges are honoured.
// - Redirects from https lead to https only; a transfer below the minimum speed for the set time
//   fails as timed out.
// - Every initHttpDownload after a failed or finished GET sends a new request. A GET started with
//   a stream end goes on past the range asked for: its reads complete at the range's end and leave
//   the rest of the answer waiting, and the next initHttpDownload for the bytes right after it (up
//   to the stream end) reads on from the same answer without a request. Any other request drops
//   the waiting answer (and its connection).
// - Only the success that answers the request made (statusAnswersRequest) answers it: 200 a HEAD or a
//   GET without a range, 206 (or 200, ranges refused) a ranged GET. Any other status, 201 to 205, a 206
//   to a request without a range, a 304 or 412 too, fails the request, and getResponseHeaderValue then
//   gives nothing of its answer.
// - Proxy credentials are offered at most twice per response; NTLM rounds hold NtlmLock().
// - Failures leave their class, code and message in the error record (see HttpErrorMap.h).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "download/engine/EnginePreference.h"
#include "download/engine/HttpErrorMap.h"
#include "download/engine/HttpHeader.h"
#include "download/engine/Mutex.h"
#include "download/engine/ProxyManager.h"
#include "download/engine/ResponseChecks.h"
#include "download/engine/TransferErrorInfo.h"
#include "foundation/Lock.h"
#include "platform/http/Session.h"
#include "platform/http/Transfer.h"

namespace gde::DLEHTTPCommunicator {

enum ReadStatus : uint32_t {
    kReadError = 0,     // error or cancelled; the error record tells which error
    kReadMoreData = 1,  // HTTP_MORE_DATA_AVAILABLE: call again (possibly with 0 bytes read)
    kReadComplete = 2,
    kReadNotInitialised = 3,
};

enum CredentialResult : uint32_t {
    kCredentialsApplied = 0,  // the request was sent again with credentials
    kNoProxyAuthentication = 1,
    kAuthenticationError = 2,
};

// Waits and limits; the defaults are the engine's, tests shorten them.
struct CommunicatorTimings {
    std::chrono::milliseconds waitPass{1000};  // one wait for data; a read waits at most waitPasses of them
    int waitPasses = 10;
    std::chrono::milliseconds connectTimeout{30000};
    std::chrono::milliseconds headTimeout{60000};  // a whole HEAD request
    std::chrono::milliseconds probeAttemptLimit{6000};
    std::chrono::milliseconds probeTotalLimit{121000};
    std::chrono::milliseconds probeRetryPause{100};
    std::chrono::milliseconds probePoll{10};
    std::chrono::milliseconds stopWaitLimit{5000};  // how long stopDownload waits for a read to return
    // A transfer below lowSpeedLimit bytes a second for lowSpeedTime is a dropped connection.
    uint32_t lowSpeedLimit = 1024;
    std::chrono::seconds lowSpeedTime{60};
};

// Serialises NTLM proxy authentication across the process.
OOBEUtils::Lock& NtlmLock();

// The URL with every percent escape decoded and every character that may not stand in a URL
// (and "%", "#") escaped again as UTF-8. Text whose escapes do not decode to UTF-8 keeps them.
std::string normaliseUrl(const std::string& url);

class HttpCommunicator {
public:
    HttpCommunicator();
    ~HttpCommunicator();
    HttpCommunicator(const HttpCommunicator&) = delete;
    HttpCommunicator& operator=(const HttpCommunicator&) = delete;

    // Binds the download's proxy holder and preference (both must outlive the instance). An
    // initialised instance is left unchanged; one stopped by stopDownload is armed again. Always true.
    bool initialize(ProxyHolder& proxyHolder, EnginePreference& preference);
    // HEAD to the preference's host and this path; stores the response's headers and status.
    bool createAndSendRequest(const std::string& path);
    // HEAD for the file (or the head-call path); the size is the Content-Length (0 when absent).
    bool getRemoteFileSize(uint64_t& size);
    // A header of the last response; empty when absent. Always true.
    bool getResponseHeaderValue(const std::string& name, std::string& value);
    // Whether the last HEAD was answered by the URL it was sent to, not by one a redirect led to.
    bool headAnsweredWhereSent() const { return !headAnsweredElsewhere_; }
    // The URL that answered the last request (after its redirects); empty when none answered.
    const std::string& answeredUrl() const { return answeredUrl_; }
    // Starts a GET of bytes start..end (inclusive); one that asks up to streamEnd (> end) when
    // streamEnd is given, or reads on from the waiting answer of the GET before it.
    bool initHttpDownload(uint64_t start, uint64_t end, uint64_t streamEnd = 0);
    // Starts a GET of the whole file.
    bool initHttpDownloadWholeFile();
    ReadStatus downloadRemainingData(char* buffer, uint64_t capacity, uint64_t& bytesRead);
    ReadStatus readData(char* buffer, uint64_t capacity, uint64_t& bytesRead);
    // True when the server answers a request for the file's last two bytes with exactly them (206).
    bool checkByteRangeAcceptanceByServer(uint64_t fileSize, bool forceHead);
    TransferErrorInfo getErrorInfo() const { return error_; }
    // Cancels the instance: a transfer in progress ends, reads return 0. Any thread. Always true.
    bool stopDownload();

    std::string buildUrl(const std::string& host, const std::string& path, bool portRule) const;
    std::string defaultUrl() const { return buildUrl("", "", true); }
    uint32_t statusCode() const { return statusCode_; }
    void setTimings(const CommunicatorTimings& timings) { timings_ = timings; }

private:
    class Busy;
    enum class Await { Ready, TimedOut, Cancelled };

    bool openTransfer(const std::string& url, const std::string& method,
                      const std::vector<HTTPHeader>& headers);
    // A ranged GET; tied to the run's ETag unless it is the probe.
    bool openRange(uint64_t start, uint64_t end, bool tied, uint64_t streamEnd = 0);
    // The next byte of the file that the ranged GET in progress brings.
    uint64_t position() const { return rangeStart_ + received_; }
    bool startTransfer(lumaris::platform::http::Request request);
    void closeTransfer();
    Await awaitResponse(std::chrono::milliseconds limit);
    bool headRequest(const std::string& url, bool authResultMatters);
    ReadStatus read(char* buffer, uint64_t capacity, uint64_t& bytesRead, std::chrono::milliseconds limit);
    bool parseHeadersAndSaveCookies(const std::string& url);
    // Every Content-Encoding field of the answer read as one list and kept under one spelling, as
    // the rest of the engine reads it: "gzip", no field for the identity, the fields joined for a
    // coding it cannot undo.
    ContentCoding normaliseContentCoding();
    bool acceptBody();
    bool isProxyAuthRequired();
    bool checkAuthFailAndRetry();
    CredentialResult applyCredentialsAndReopen();
    void handleTransferError(const lumaris::platform::http::TransferStatus& status);
    void setRangeError(const std::string& message);
    void setProtocolError(const std::string& message);
    void setFileChangedError();
    HttpErrorContext errorContext() const;
    std::chrono::milliseconds readLimit() const { return timings_.waitPass * timings_.waitPasses; }

    Mutex lock_;
    ProxyHolder* proxyHolder_ = nullptr;
    std::atomic<bool> initialised_{false};
    EnginePreference* preference_ = nullptr;
    std::atomic<bool> started_{false};
    uint64_t rangeStart_ = 0;
    TransferErrorInfo error_;
    lumaris::platform::http::HeaderList responseHeaders_;
    bool hasResponseHeaders_ = false;
    uint32_t statusCode_ = 0;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> reading_{false};  // the driving thread is inside an operation
    int busyDepth_ = 0;
    bool proxyAuthRequired_ = false;

    std::unique_ptr<lumaris::platform::http::Session> session_;
    std::unique_ptr<lumaris::platform::http::Transfer> transfer_;
    bool head_ = false;           // the transfer is a HEAD
    bool ranged_ = false;         // the transfer is a ranged GET
    bool expectedKnown_ = false;  // expected_ is the body's exact length
    uint64_t expected_ = 0;
    uint64_t received_ = 0;
    bool responseChecked_ = false;  // status and range of the GET were accepted
    uint64_t rangeLast_ = 0;        // the last byte reads of the ranged GET may bring now
    bool parked_ = false;           // reads reached rangeLast_ before the answer's end
    bool rangeRefused_ = false;     // the server answered a ranged GET with anything but those bytes
    bool tied_ = false;             // the GET is checked against the run's version of the file
    bool sentIfRange_ = false;
    bool headAnsweredElsewhere_ = false;
    std::string answeredUrl_;
    int credentialPasses_ = 0;
    CommunicatorTimings timings_;
};

}  // namespace gde::DLEHTTPCommunicator

/*
 * Carries out HTTP requests for a download: HEADs for size and header fields, GETs of the whole
 * file or of byte ranges, and a two-byte probe that tells whether ranges are served. A request
 * starts in openTransfer; the first read then waits for the headers, answers a proxy's 407 and
 * checks status, version, coding and range before body bytes reach the caller. One answer may
 * cover several ranges: it is parked at the end of each and picked up by the next matching call.
 * One driving thread does this work, while stopDownload may come from another: it sets cancelled_,
 * wakes the session and waits for reading_ to fall before it releases the transfer. After a stop,
 * initialize has to run again before the next download.
 */
#include "download/engine/HttpCommunicator.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <optional>
#include <thread>

#include "download/engine/EngineFileUtils.h"
#include "download/engine/EngineLog.h"
#include "download/engine/ResponseChecks.h"
#include "download/engine/RetryCounter.h"
#include "foundation/StringUtils.h"

namespace gde::DLEHTTPCommunicator {
namespace http = lumaris::platform::http;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Body bytes a transfer keeps between reads before it stops receiving.
constexpr size_t kReceiveBufferLimit = 64u << 10;
// Bytes read from the connection at a time.
constexpr size_t kReceiveSize = 64u << 10;

// The characters normaliseUrl leaves as they are. '%' and '#' are not among them: '%' becomes %25
// unless it begins an escape that is kept, and '#' becomes %23, so it stays part of the path
// instead of starting a fragment.
bool LegalInUrl(unsigned char c) {
    if (std::isalnum(c)) return true;
    switch (c) {
        case '-':
        case '_':
        case '.':
        case '~':
        case '!':
        case '*':
        case '\'':
        case '(':
        case ')':
        case ';':
        case ':':
        case '@':
        case '&':
        case '=':
        case '+':
        case '$':
        case ',':
        case '/':
        case '?':
        case '[':
        case ']':
            return true;
        default:
            return false;
    }
}

bool IsHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// "bytes first-last/total" (total may be "*"); the unit in any letter case (RFC 9110, 14.1).
bool ParseContentRange(const std::string& text, uint64_t& first, uint64_t& last) {
    const std::string prefix = "bytes ";
    if (text.size() < prefix.size() || !http::EqualsIgnoreCase(text.substr(0, prefix.size()), prefix)) return false;
    size_t dash = text.find('-', prefix.size());
    size_t slash = text.find('/', dash == std::string::npos ? prefix.size() : dash);
    if (dash == std::string::npos || slash == std::string::npos) return false;
    return parseDecimal(text.data() + prefix.size(), dash - prefix.size(), first) &&
           parseDecimal(text.data() + dash + 1, slash - dash - 1, last);
}

long long Elapsed(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since).count();
}

}  // namespace

OOBEUtils::Lock& NtlmLock() {
    // A function-local static is built once, on first use, even when several threads arrive
    // together, so all communicators in the process share this one lock.
    static OOBEUtils::Lock lock("DLEHTTPCommunicator::HttpCommunicator::NTLM");
    return lock;
}

// Decodes first and encodes afterwards, so text that arrives escaped is not escaped twice: "a%20b"
// and "a b" both give "a%20b". An escape of a character that LegalInUrl accepts comes back plain,
// so %2F turns into '/'. If decoding fails, the original text is encoded instead.
std::string normaliseUrl(const std::string& url) {
    std::string decoded = url;
    bool decodedOk = OOBEUtils::URLDecode(decoded);
    const std::string& source = decodedOk ? decoded : url;
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(source.size());
    for (size_t i = 0; i < source.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(source[i]);
        // Applies only to text that could not be decoded: an escape with two hex digits stays,
        // while a lone '%' is encoded as %25.
        bool keptEscape =
            !decodedOk && c == '%' && i + 2 < source.size() && IsHex(source[i + 1]) && IsHex(source[i + 2]);
        if (LegalInUrl(c) || keptEscape) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High four bits first, then the low four: a space, 0x20, becomes %20.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Marks the instance as busy on the driving thread (scopes nest); stopDownload touches nothing while
// it is.
class HttpCommunicator::Busy {
public:
    explicit Busy(HttpCommunicator& owner) : owner_(owner) {
        // Only the outermost scope changes reading_. The range probe calls openRange and read,
        // which open scopes of their own; if the end of one cleared the flag, stopDownload could
        // release the transfer in the middle of the probe.
        if (owner_.busyDepth_++ == 0) owner_.reading_.store(true);
    }
    ~Busy() {
        if (--owner_.busyDepth_ == 0) owner_.reading_.store(false);
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

private:
    HttpCommunicator& owner_;
};

HttpCommunicator::HttpCommunicator() : session_(std::make_unique<http::Session>()) {
    lock_.init();
}

HttpCommunicator::~HttpCommunicator() {
    // The transfer was made on the session, so it has to go first.
    transfer_.reset();
    session_.reset();
    lock_.destroy();
}

bool HttpCommunicator::initialize(ProxyHolder& proxyHolder, EnginePreference& preference) {
    MutexGuard guard(lock_);  // not while a stop is still in progress
    // While initialised, a further call keeps the first holder and preference and ignores its
    // arguments; only a stop clears the flag.
    if (initialised_.load()) return true;
    // Only addresses are kept, so both objects must live as long as the communicator works with
    // them.
    proxyHolder_ = &proxyHolder;
    preference_ = &preference;
    transfer_.reset();
    started_.store(false);
    cancelled_.store(false);
    reading_.store(false);
    // Drops a wake that an earlier stop may have left behind, so it does not disturb the first
    // wait of the next request.
    session_->ClearWake();
    initialised_.store(true);
    return true;
}

std::string HttpCommunicator::buildUrl(const std::string& host, const std::string& path,
                                       bool portRule) const {
    if (preference_ == nullptr) return {};
    const EnginePreference& p = *preference_;
    const bool https = p.scheme == 1;
    std::string url = https ? "https://" : "http://";
    url += host.empty() ? p.host : host;
    if (portRule && !(https ? p.port == 443 : p.port == 80)) url += ":" + std::to_string(p.port);
    url += "/";
    url += path.empty() ? p.path : path;
    // A URL whose escapes carry meaning, such as %2F inside a name, needs urlAlreadyEscaped,
    // because normaliseUrl would turn it into '/'.
    return p.preference.urlAlreadyEscaped ? url : normaliseUrl(url);
}

HttpErrorContext HttpCommunicator::errorContext() const {
    HttpErrorContext context;
    if (preference_ != nullptr) {
        context.singleStream = preference_->singleStream != 0;
        context.noRetryOnSpecificHttpErrors = preference_->noRetryOnSpecificHttpErrors != 0;
        context.maxRetryAfterValue = preference_->maxRetryAfterValue;
    }
    // openTransfer clears the stored fields, so this value cannot come from an earlier request.
    context.retryAfter = responseHeaders_.Get("Retry-After");
    return context;
}

// Resets the per-request fields to those of an untied request without a range. Callers that want a
// range or a tie to the run's version must set these fields after it returns true; set earlier,
// they would be wiped here.
bool HttpCommunicator::openTransfer(const std::string& url, const std::string& method,
                                    const std::vector<HTTPHeader>& headers) {
    http::Request request;
    request.url = url;
    request.method = method;
    // Set before the caller's headers, so that a User-Agent among them replaces it.
    request.headers.Set("User-Agent", preference_->userAgent);
    for (const HTTPHeader& header : headers)
        request.headers.Set(header.name, header.value);  // a later header replaces an earlier one
    request.followRedirects = true;
    request.useSharedCookies = true;
    request.connectTimeout = timings_.connectTimeout;
    // Reads wait with the segment buffer as the target, so little needs to be kept in between.
    request.bufferLimit = kReceiveBufferLimit;
    request.receiveSize = kReceiveSize;
    // Only a HEAD gets a limit on its total time. How long a GET takes depends on the file's size,
    // so the low-speed limits below watch it instead.
    if (method == "HEAD") request.totalTimeout = timings_.headTimeout;
    request.lowSpeedLimit = timings_.lowSpeedLimit;
    request.lowSpeedTime = timings_.lowSpeedTime;
    // The shared pointer keeps the settings alive while they are copied; from then on the request
    // has its own copy.
    std::shared_ptr<const ProxyManager::Settings> proxy;
    if (proxyHolder_ != nullptr && proxyHolder_->manager) proxy = proxyHolder_->manager->gProxyDict();
    request.proxy = proxy ? *proxy : http::ProxySettings{};
    // The passes are counted per request, so a new one may try its credentials again.
    credentialPasses_ = 0;
    // Nothing of an earlier response may pass for this one's (a stale ETag above all).
    responseHeaders_.Clear();
    hasResponseHeaders_ = false;
    statusCode_ = 0;
    head_ = method == "HEAD";
    ranged_ = false;
    expectedKnown_ = false;
    expected_ = 0;
    tied_ = false;
    sentIfRange_ = false;
    return startTransfer(std::move(request));
}

// Used for new requests and for the same request sent again with credentials, so it resets only
// what belongs to reading one answer. The range fields and the pass count stay, and a ranged GET
// goes on as the same range after a login.
bool HttpCommunicator::startTransfer(http::Request request) {
    closeTransfer();
    received_ = 0;
    responseChecked_ = false;
    rangeRefused_ = false;
    transfer_ = std::make_unique<http::Transfer>(*session_, std::move(request));
    if (transfer_->Start()) return true;
    // The status is read before the reset destroys the transfer that holds it.
    handleTransferError(transfer_->Status());
    transfer_.reset();
    return false;
}

void HttpCommunicator::closeTransfer() {
    transfer_.reset();
    parked_ = false;
}

// A HEAD waits for the end of the transfer, a GET only for its headers. The deadline is fixed
// once, so repeated wakes do not stretch the wait. Ready may also mean that the transfer ended in
// failure, so callers have to look at its status.
HttpCommunicator::Await HttpCommunicator::awaitResponse(milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    while (true) {
        milliseconds left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() < 0) left = milliseconds(0);
        http::Transfer::Wait wait = head_ ? transfer_->WaitForEnd(left) : transfer_->WaitForHeaders(left);
        // Tested before the result, so a stop wins even when the answer arrives at the same
        // moment.
        if (cancelled_.load()) return Await::Cancelled;
        if (wait == http::Transfer::Wait::Ready) return Await::Ready;
        if (wait == http::Transfer::Wait::TimedOut) return Await::TimedOut;
        // Woken without a stop: a wake meant for an earlier request; go on waiting.
    }
}

// The proxy's answer to the tunnel request is looked at before curl's code, which would hide the
// cause. A connectCode of 407 is recorded as HTTP status 407 and 502 as a proxy error; with 200
// the tunnel stood, and curl's own code decides.
void HttpCommunicator::handleTransferError(const http::TransferStatus& status) {
    HttpErrorContext context = errorContext();
    if (status.connectCode == 407) {
        // The proxy refused to open the tunnel until it gets credentials.
        statusCode_ = 407;
        checkHttpStatus(407, Asked::Whole, context, error_);
    } else if (status.connectCode >= 300) {
        handleCurlError(CURLE_PROXY, 0, context, error_);
    } else if (status.curlCode == CURLE_OK) {
        // Ended without a response to look at.
        handleCurlError(CURLE_WEIRD_SERVER_REPLY, 0, context, error_);
    } else {
        handleCurlError(status.curlCode, status.osErrno, context, error_, status.text);
    }
}

bool HttpCommunicator::isProxyAuthRequired() {
    if (!transfer_ || !transfer_->HeadersFinal()) return false;
    // A 407 can come as the answer to the request itself or, when a tunnel is needed, as the
    // answer to the CONNECT. In the second case the transfer has already ended without a response
    // from the server.
    bool required = transfer_->GetResponse().status == 407 ||
                    (transfer_->Ended() && transfer_->Status().connectCode == 407);
    proxyAuthRequired_ = required;
    return required;
}

// Sends the refused request again with credentials for one scheme the proxy offers. Success means
// only that the new transfer has started; whether the proxy accepts it shows in the next answer.
CredentialResult HttpCommunicator::applyCredentialsAndReopen() {
    if (!isProxyAuthRequired()) return kNoProxyAuthentication;
    uint32_t offered = transfer_->ProxyChallenge();
    http::AuthScheme scheme = http::kAuthNone;
    // The first scheme offered in this order is taken, so a proxy with Digest and Basic gets
    // Digest. Basic comes last because it sends the password merely base64-encoded.
    for (http::AuthScheme candidate : {http::kAuthNtlm, http::kAuthDigest, http::kAuthBasic}) {
        if (offered & candidate) {
            scheme = candidate;
            break;
        }
    }
    // Copied before closeTransfer destroys the original, so the method, Range, If-Range and the
    // other headers go out unchanged.
    http::Request request = transfer_->GetRequest();
    closeTransfer();
    if (scheme == http::kAuthNone) {
        // No challenge that can be answered: the 407 stands.
        statusCode_ = 407;
        checkHttpStatus(407, Asked::Whole, errorContext(), error_);
        return kAuthenticationError;
    }

    EnginePreference& p = *preference_;
    std::string user = p.preference.proxyUserName;
    if (p.scheme == 1) {
        // The flag is a plain byte in a preference object this class only refers to. As long as an
        // atomic_ref to it exists, the language requires each access to the byte to go through
        // one.
        std::atomic_ref<uint8_t> greyfin(p.preference.GreyfinDownload);
        if (greyfin.load() != 0) {
            logInfo(
                "Switching GreyfinDownload to Off as we are downloading over HTTPS and proxy is available");
            greyfin.store(0);
        }
    }
    std::string domain;
    size_t backslash = user.find('\\');
    if (backslash != std::string::npos) {
        domain = user.substr(0, backslash);
        user = user.substr(backslash + 1);
    }
    request.proxyAuth = scheme;
    // Only NTLM asks for the account's domain; the other schemes get the bare user name.
    request.proxyCredentials.user =
        scheme == http::kAuthNtlm && !domain.empty() ? domain + "\\" + user : user;
    request.proxyCredentials.password = p.preference.proxyPassword;
    // Counted before the request is sent, so a start that fails uses up a pass too.
    ++credentialPasses_;
    return startTransfer(std::move(request)) ? kCredentialsApplied : kAuthenticationError;
}

// True means "go on and look at the answer", not "the login worked": it is also returned when a
// 407 is still there after two passes or when the wait timed out. False means a stop, a request
// that could not be started, no challenge that can be answered, or a transfer that broke off.
bool HttpCommunicator::checkAuthFailAndRetry() {
    if (!isProxyAuthRequired()) return true;
    // Optional, so that only an NTLM login takes the lock, yet it is held across the whole
    // exchange. This lets one NTLM login run at a time across the communicators.
    std::optional<OOBEUtils::ScopedLock> ntlm;
    const bool isNtlm = (transfer_->ProxyChallenge() & http::kAuthNtlm) != 0;
    if (isNtlm) {
        ntlm.emplace(NtlmLock());
        logTrace("Inside checkAuthFailAndRetry: NTLM detected, acquired critical section");
    }
    bool result = true;
    // The count belongs to the request, not to this call. When a wait times out, a later read
    // comes back here, and the passes already used still count.
    while (credentialPasses_ < 2) {
        CredentialResult applied = applyCredentialsAndReopen();
        if (applied == kNoProxyAuthentication) break;
        if (applied == kAuthenticationError) {
            logTrace("Inside checkAuthFailAndRetry: AuthError");
            result = false;
            break;
        }
        if (!transfer_) {
            logTrace("Inside checkAuthFailAndRetry: AuthFail, readStream=NULL");
            result = false;
            break;
        }
        Await awaited = awaitResponse(head_ ? timings_.headTimeout + milliseconds(5000) : readLimit());
        if (awaited == Await::Cancelled) {
            result = false;
            break;
        }
        if (awaited == Await::TimedOut) break;  // the answer is read later
        // A 407 from the CONNECT also ends the transfer with an error, but it is left to the test
        // below, which may allow another pass.
        if (transfer_->Ended() && !transfer_->Status().Ok() && transfer_->Status().connectCode != 407) {
            handleTransferError(transfer_->Status());
            logTrace("Inside checkAuthFailAndRetry: AuthFail, bytesRead=-1");
            result = false;
            break;
        }
        if (!isProxyAuthRequired()) break;
        // Still 407: one more pass, after which the status check records it.
    }
    if (isNtlm) {
        logTrace("Inside checkAuthFailAndRetry: Releasing NTLM critical section");
        ntlm.reset();
    }
    return result;
}

// Takes the answer's status and header fields over into this object and records an error if they
// fail the request. False means that the answer must not be used.
bool HttpCommunicator::parseHeadersAndSaveCookies(const std::string& url) {
    if (url.empty()) {
        logWarn(__func__, "parseHeadersAndSaveCookies : url is null!");
        return false;
    }
    if (!transfer_) {
        logWarn(__func__, "parseHeadersAndSaveCookies : no valid stream available");
        return false;
    }
    const http::Response& response = transfer_->GetResponse();
    answeredUrl_.clear();
    // Status 0: the transfer brought no HTTP answer at all, so the cause is in the transfer's
    // status.
    if (response.status == 0) {
        handleTransferError(transfer_->Status());
        return false;
    }
    answeredUrl_ = transfer_->AnsweredUrl();
    // A copy, so that getResponseHeaderValue can still answer after the transfer is closed.
    responseHeaders_ = response.headers;
    statusCode_ = static_cast<uint32_t>(response.status);
    // The fields of an answer that failed the request (a 304's or 412's validators, a 204's length of
    // 0 above all) are kept for the log lines only: nobody reads them as the file's.
    if (checkHttpStatus(response.status, ranged_ ? Asked::Range : Asked::Whole, errorContext(), error_,
                        answeredUrl_.empty() ? url : answeredUrl_))
        return false;
    hasResponseHeaders_ = true;
    if (responseHeaders_.Empty()) {
        logWarn(__func__, "parseHeadersAndSaveCookies : No headers found!");
        // Not without a reason in the record: an answer cut off in its headers, or one without any.
        if (transfer_->Ended() && !transfer_->Status().Ok()) {
            handleTransferError(transfer_->Status());
        } else {
            setProtocolError("The answer has no header fields.");
        }
        return false;
    }
    // Cookies the response set are already in the shared store.
    return true;
}

void HttpCommunicator::setRangeError(const std::string& message) {
    // Lets the probe tell an answer with the wrong bytes, which settles the question at once, from
    // a failed connection, which is worth another attempt.
    rangeRefused_ = true;
    logError(__func__, "%s (status %u, Content-Range \"%s\", Content-Length \"%s\")", message.c_str(),
             statusCode_, responseHeaders_.Get("Content-Range").c_str(),
             responseHeaders_.Get("Content-Length").c_str());
    setError(ERROR_HTTP_INTERMITTENT, statusCode_, message, errorContext(), error_);
}

// For answers that are malformed as HTTP. They are recorded as a transport error, under curl's
// code for a reply it cannot make sense of.
void HttpCommunicator::setProtocolError(const std::string& message) {
    logError(__func__, "%s (status %u, Content-Length \"%s\")", message.c_str(), statusCode_,
             responseHeaders_.Get("Content-Length").c_str());
    handleCurlError(CURLE_WEIRD_SERVER_REPLY, 0, errorContext(), error_);
}

void HttpCommunicator::setFileChangedError() {
    const FileVersion& run = preference_->version;
    logError(__func__,
             "The file has changed on the server: ETag \"%s\" where \"%s\" was expected, Last-Modified \"%s\" "
             "where \"%s\" was expected, Content-Range \"%s\", Content-Length \"%s\" (status %u)",
             responseHeaders_.Get("ETag").c_str(), run.etag.c_str(), responseHeaders_.Get("Last-Modified").c_str(),
             run.lastModified.c_str(), responseHeaders_.Get("Content-Range").c_str(),
             responseHeaders_.Get("Content-Length").c_str(), statusCode_);
    setError(ERROR_HTTP_FATAL, statusCode_, "The file has changed on the server.", errorContext(), error_);
    // Set after setError, which is given the whole record to fill.
    error_.fileChanged = true;
}

// Leaves Content-Encoding in one of three forms: absent, exactly "gzip", or the server's values
// joined in one field. If "br" and "gzip" arrive in separate fields and are not supported
// together, the field reads "br, gzip" afterwards.
ContentCoding HttpCommunicator::normaliseContentCoding() {
    const ContentCoding coding = contentCodingOf(responseHeaders_);
    if (coding == ContentCoding::Gzip) {
        responseHeaders_.Set("Content-Encoding", "gzip");
    } else if (coding == ContentCoding::Identity) {
        responseHeaders_.Remove("Content-Encoding");
    } else {
        std::string joined;
        for (const std::string& value : responseHeaders_.GetAll("Content-Encoding"))
            joined += (joined.empty() ? "" : ", ") + value;
        responseHeaders_.Set("Content-Encoding", joined);
    }
    return coding;
}

// Decides from the headers alone whether the body may reach the caller. The version is checked
// before the range: when a file has changed, a server answers an If-Range request with status 200
// and the whole file, and with the range check first that would be recorded as a refused range
// instead of a changed file.
bool HttpCommunicator::acceptBody() {
    std::optional<uint64_t> declared;
    if (!http::ReadContentLength(responseHeaders_, declared)) {
        setProtocolError("The Content-Length of the answer is not a valid length.");
        return false;
    }
    const bool hasLength = declared.has_value();
    const uint64_t length = declared.value_or(0);
    // Only a tied request is held to the run's version. The probe's range is not tied and passes
    // as the run's.
    const AnswerVersion version = tied_ ? checkAnswerVersion(preference_->version, ranged_, sentIfRange_,
                                                             statusCode_, responseHeaders_)
                                        : AnswerVersion::Run;
    if (version == AnswerVersion::Other) {
        setFileChangedError();
        return false;
    }
    if (version == AnswerVersion::Contradicting) {
        // Not the file's answer, and no proof that the file changed: a failed request.
        logError(__func__,
                 "The answer names the run's version (ETag \"%s\", Last-Modified \"%s\") with another length "
                 "(Content-Range \"%s\", Content-Length \"%s\", status %u)",
                 responseHeaders_.Get("ETag").c_str(), responseHeaders_.Get("Last-Modified").c_str(),
                 responseHeaders_.Get("Content-Range").c_str(), responseHeaders_.Get("Content-Length").c_str(),
                 statusCode_);
        setError(ERROR_HTTP_FATAL, statusCode_, "The answer's validators and length contradict each other.",
                 errorContext(), error_);
        return false;
    }
    // A coding the engine cannot undo, or any coding of a byte range, leaves no bytes of the file.
    const ContentCoding coding = normaliseContentCoding();
    if (coding == ContentCoding::Unsupported || (ranged_ && coding != ContentCoding::Identity)) {
        const std::string encoding = responseHeaders_.Get("Content-Encoding");
        logError(__func__, "The answer's content coding \"%s\" cannot be decoded (status %u)", encoding.c_str(),
                 statusCode_);
        setError(ERROR_HTTP_FATAL, static_cast<int64_t>(kUnsupportedCodingCode),
                 "The answer is in a content coding that cannot be decoded: " + encoding, errorContext(), error_);
        return false;
    }
    if (ranged_) {
        if (statusCode_ != 206) {
            setRangeError("The server did not answer the byte range request with partial content.");
            return false;
        }
        uint64_t first = 0;
        uint64_t last = 0;
        // Both ends must match exactly: with rangeStart_ 1000 and expected_ 500 only 1000-1499 is
        // accepted. For an answer that is to serve several ranges, expected_ covers all of them.
        if (!ParseContentRange(responseHeaders_.Get("Content-Range"), first, last) || first != rangeStart_ ||
            last != rangeStart_ + expected_ - 1) {
            setRangeError("The Content-Range of the answer does not match the byte range requested.");
            return false;
        }
        // A missing length is let through, as in a chunked answer; read still counts the bytes
        // against expected_.
        if (hasLength && length != expected_) {
            setRangeError("The Content-Length of the answer does not match the byte range requested.");
            return false;
        }
        return true;
    }
    expectedKnown_ = hasLength;
    expected_ = length;
    // A whole file of the run's known length must bring exactly that many bytes, also when the answer
    // does not say how many.
    const FileVersion& run = preference_->version;
    // Not used for a gzip body, whose length differs from the file's.
    if (tied_ && !hasLength && run.sizeKnown && coding == ContentCoding::Identity) {
        expectedKnown_ = true;
        expected_ = run.size;
    }
    return true;
}

// Runs one HEAD to its end, including a proxy login, and leaves the answer's fields in
// responseHeaders_. With authResultMatters false a failed login does not end the call by itself:
// if a transfer is left, its answer is still judged below.
bool HttpCommunicator::headRequest(const std::string& url, bool authResultMatters) {
    headAnsweredElsewhere_ = false;
    if (!openTransfer(url, "HEAD", preference_->requestHeaders)) return false;
    // The request has headTimeout as its own limit. The 5 seconds on top let that limit end the
    // transfer first, so that the error comes from the transfer rather than from this wait.
    Await awaited = awaitResponse(timings_.headTimeout + milliseconds(5000));
    if (awaited == Await::Cancelled) return false;
    if (awaited == Await::TimedOut) {
        handleCurlError(CURLE_OPERATION_TIMEDOUT, 0, errorContext(), error_);
        return false;
    }
    // A CONNECT refused with 407 is let through, so that the login below can answer it.
    if (!transfer_->Status().Ok() && transfer_->Status().connectCode != 407) {
        handleTransferError(transfer_->Status());
        return false;
    }
    if (!checkAuthFailAndRetry() && authResultMatters) return false;
    // A login closes the old transfer before it opens the new one, so a failed login can leave
    // none.
    if (!transfer_) return false;
    if (!parseHeadersAndSaveCookies(url)) return false;
    normaliseContentCoding();
    headAnsweredElsewhere_ = transfer_->AnsweredElsewhere();
    return true;
}

bool HttpCommunicator::createAndSendRequest(const std::string& path) {
    Busy busy(*this);
    if (cancelled_.load() || preference_ == nullptr) return false;
    std::string url = buildUrl(preference_->host, path, true);
    return headRequest(url, true);
}

bool HttpCommunicator::getRemoteFileSize(uint64_t& size) {
    Busy busy(*this);
    if (!initialised_.load()) {
        setNotInitializedError(error_);
        return false;
    }
    if (cancelled_.load()) return false;
    // The communicator holds one transfer at a time, so a GET still under way ends here, parked or
    // not.
    closeTransfer();
    std::string url = defaultUrl();
    if (!preference_->headCallPath.empty()) {
        url = buildUrl(preference_->host, preference_->headCallPath, true);
        logInfo("setting head call url as %s", url.c_str());
    }
    if (!headRequest(url, false)) return false;
    // Absent: 0. Malformed: an error, never a size.
    std::optional<uint64_t> declared;
    if (!http::ReadContentLength(responseHeaders_, declared)) {
        setProtocolError("The Content-Length of the file is not a valid length.");
        return false;
    }
    size = declared.value_or(0);
    return true;
}

// Returns true in each case. An empty value covers no stored answer, a stop and a field that is
// not there; the first two are also logged.
bool HttpCommunicator::getResponseHeaderValue(const std::string& name, std::string& value) {
    Busy busy(*this);
    value.clear();
    if (!hasResponseHeaders_ || cancelled_.load()) {
        logError(__func__, "Response Header found Empty in Dictionary");
        return true;
    }
    value = responseHeaders_.Get(name);
    return true;
}

bool HttpCommunicator::initHttpDownload(uint64_t start, uint64_t end, uint64_t streamEnd) {
    return openRange(start, end, true, streamEnd);
}

// Makes start to end the range that the next reads deliver, from a parked answer, a request not
// yet read from, or a new GET. The GET may reach on to streamEnd so that one answer serves several
// calls: start 0, end 999 and streamEnd 3999 ask for bytes 0-3999 and set rangeLast_ to 999. The
// reads park after 1000 bytes, and a call for 1000-1999 goes on from there without a new request.
bool HttpCommunicator::openRange(uint64_t start, uint64_t end, bool tied, uint64_t streamEnd) {
    Busy busy(*this);
    if (!initialised_.load()) {
        setNotInitializedError(error_);
        return false;
    }
    if (cancelled_.load()) return false;
    if (end < start) {
        setError(ERROR_HTTP_FATAL, 0, "Invalid byte range.", errorContext(), error_);
        return false;
    }
    // A streamEnd below end, such as 0, has no effect.
    const uint64_t last = std::max(streamEnd, end);
    if (started_.load() && transfer_ && ranged_) {
        // The bytes right after the waiting answer's last read: read on from it.
        if (parked_ && tied == tied_ && start == position() && last <= rangeStart_ + expected_ - 1 &&
            !(transfer_->Ended() && !transfer_->Status().Ok())) {
            parked_ = false;
            rangeLast_ = end;
            return true;
        }
        // The same range still being read: nothing to send. After an error or the end, a new request.
        if (!parked_ && received_ == 0 && rangeStart_ == start && expected_ == last - start + 1) {
            rangeLast_ = end;
            return true;
        }
    }
    std::vector<HTTPHeader> headers;
    headers.push_back({"Range", "bytes=" + std::to_string(start) + "-" + std::to_string(last)});
    // If-Range asks the server for the range only while the file is still this version, and for
    // the whole file otherwise. An empty value means that none is sent, which sentIfRange_ later
    // tells the version check.
    const std::string ifRange = tied ? ifRangeFor(preference_->version) : std::string();
    if (!ifRange.empty()) headers.push_back({"If-Range", ifRange});
    headers.insert(headers.end(), preference_->requestHeaders.begin(), preference_->requestHeaders.end());
    if (!openTransfer(defaultUrl(), "GET", headers)) return false;
    tied_ = tied;
    sentIfRange_ = !ifRange.empty();
    ranged_ = true;
    expectedKnown_ = true;
    // Both ends count: 1000-1499 makes 500 bytes.
    expected_ = last - start + 1;
    rangeStart_ = start;
    rangeLast_ = end;
    started_.store(true);
    return true;
}

bool HttpCommunicator::initHttpDownloadWholeFile() {
    Busy busy(*this);
    if (!initialised_.load()) {
        setNotInitializedError(error_);
        return false;
    }
    if (cancelled_.load()) return false;
    // A whole-file GET already under way is kept. A HEAD or a ranged GET is replaced.
    if (started_.load() && transfer_ && !head_ && !ranged_) return true;
    if (!openTransfer(defaultUrl(), "GET", preference_->requestHeaders)) return false;
    // No If-Range goes with a whole-file request, so the version is checked only by the header
    // fields of the answer.
    tied_ = true;
    logTrace("Stream status %d", 1);  // opening
    rangeStart_ = 0;
    started_.store(true);
    return true;
}

ReadStatus HttpCommunicator::downloadRemainingData(char* buffer, uint64_t capacity, uint64_t& bytesRead) {
    return read(buffer, capacity, bytesRead, readLimit());
}

ReadStatus HttpCommunicator::readData(char* buffer, uint64_t capacity, uint64_t& bytesRead) {
    return read(buffer, capacity, bytesRead, readLimit());
}

// One step of reading, bounded by limit. kReadMoreData means that the caller should call again,
// even when bytesRead is 0; kReadComplete means the range or the body is finished, and the last
// bytes may come with it. The first read of an answer also runs the header checks, so nothing from
// an unaccepted answer reaches the buffer. After a stop, or without a GET to read from, kReadError
// comes without a new error record.
ReadStatus HttpCommunicator::read(char* buffer, uint64_t capacity, uint64_t& bytesRead, milliseconds limit) {
    bytesRead = 0;
    Busy busy(*this);
    if (cancelled_.load() || !transfer_ || head_) return kReadError;
    if (!initialised_.load()) {
        setNotInitializedError(error_);
        return kReadNotInitialised;
    }
    if (parked_) return kReadError;  // a finished range: nothing more until the next one starts
    const Clock::time_point deadline = Clock::now() + limit;
    // A ranged GET's reads end at the range asked for; the rest of a longer answer waits.
    if (ranged_) capacity = std::min(capacity, rangeLast_ + 1 - std::min(rangeLast_ + 1, position()));

    if (!responseChecked_) {
        Await awaited = awaitResponse(limit);
        if (awaited == Await::Cancelled) return kReadError;
        // Not a failure: the request goes on, and the next call waits for the same headers.
        if (awaited == Await::TimedOut) return kReadMoreData;
        if (!checkAuthFailAndRetry()) {
            closeTransfer();
            return kReadError;
        }
        if (!transfer_) return kReadError;
        if (!transfer_->HeadersFinal()) return kReadMoreData;  // a request sent again with credentials
        if (!parseHeadersAndSaveCookies(defaultUrl()) || !acceptBody()) {
            closeTransfer();
            return kReadError;
        }
        // Set once per transfer and cleared by startTransfer, so an answer that comes after a
        // login is checked anew.
        responseChecked_ = true;
    }

    // Bytes that arrive while waiting go straight into the caller's buffer.
    size_t direct = 0;
    // Waits only when nothing is at hand. Body bytes that came along with the headers are
    // delivered at once.
    if (transfer_->Buffered() == 0 && !transfer_->Ended()) {
        // The wait for the headers has used part of limit, so only the rest is left for data.
        milliseconds left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        transfer_->WaitForDataInto(buffer, static_cast<size_t>(std::min<uint64_t>(capacity, SIZE_MAX)),
                                   direct, left.count() > 0 ? left : milliseconds(0));
        if (cancelled_.load()) {
            logTrace("kCFRunLoopRunHandledSource %x, isDownloadCancelled = %d", 0u, 1);
            return kReadError;
        }
    }
    // Counts what the transfer has received, not what was delivered, so the surplus is noticed
    // before this call hands out bytes.
    if (expectedKnown_ && transfer_->BodyBytesReceived() > expected_) {
        setRangeError("The server sent more bytes than were requested.");
        closeTransfer();
        return kReadError;
    }
    // Bytes that arrived before a failure are still delivered: they may complete a range that an
    // answer spanning several brought before it broke off.
    if (transfer_->Ended() && !transfer_->Status().Ok() && transfer_->Buffered() == 0 && direct == 0) {
        const http::TransferStatus& status = transfer_->Status();
        logInfo("downloadRemainingData: StreamError %d, bytesRead %lld, myErr.error %d, myErr.domain %d", 0,
                static_cast<long long>(received_), status.curlCode, status.osErrno);
        handleTransferError(status);
        closeTransfer();
        return kReadError;
    }
    // The direct bytes came first in the stream, so what the transfer has buffered since goes
    // behind them.
    size_t n = direct + transfer_->Read(buffer + direct,
                                        static_cast<size_t>(std::min<uint64_t>(capacity, SIZE_MAX)) - direct);
    received_ += n;
    bytesRead = n;
    // The range is finished but the answer has more: the transfer stays open for the next
    // openRange. With expected_ 4000 this happens after bytes 999, 1999 and 2999, but not after
    // 3999, where received_ equals expected_ and the end of the transfer is awaited.
    if (ranged_ && position() == rangeLast_ + 1 && received_ < expected_) {
        parked_ = true;
        return kReadComplete;
    }
    // The last bytes can be in before the end of the transfer is seen. The caller then gets
    // kReadMoreData, and a later read with 0 bytes reports completion.
    if (!transfer_->Ended() || transfer_->Buffered() > 0) return kReadMoreData;
    if (!transfer_->Status().Ok()) {
        if (n > 0) return kReadMoreData;  // the failure comes with the next read
        handleTransferError(transfer_->Status());
        closeTransfer();
        return kReadError;
    }
    // The transfer ended without an error but brought too little, for example 700 of 1000 bytes.
    // bytesRead goes back to 0, so the caller does not count this last piece.
    if (expectedKnown_ && received_ != expected_) {
        bytesRead = 0;
        logInfo("downloadRemainingData: StreamError %d, bytesRead %lld, myErr.error %d, myErr.domain %d", 0,
                static_cast<long long>(received_), CURLE_PARTIAL_FILE, 0);
        handleCurlError(CURLE_PARTIAL_FILE, 0, errorContext(), error_);
        closeTransfer();
        return kReadError;
    }
    // After completion there is no transfer, so a further read returns kReadError until a new
    // request is opened.
    closeTransfer();
    return kReadComplete;
}

// Asks for the last two bytes of the file and accepts ranges only on a 206 with Content-Length 2;
// for fileSize 1000 that is bytes 998-999. False stands for a refusal, a timeout, a failure or a
// stop alike. With fileSize 0 or 1 there is no two-byte range to ask for, and true is returned
// without a probe.
bool HttpCommunicator::checkByteRangeAcceptanceByServer(uint64_t fileSize, bool forceHead) {
    Busy busy(*this);
    if (cancelled_.load()) return false;
    // A transfer still held from an earlier request makes a further HEAD unnecessary unless the
    // caller insists on one.
    if (forceHead || !transfer_) {
        logTrace("Inside checkByteRangeAcceptanceByServer. Again making HEAD call");
        const std::string& path = preference_ != nullptr && !preference_->headCallPath.empty()
                                      ? preference_->headCallPath
                                      : (preference_ != nullptr ? preference_->path : std::string());
        if (!createAndSendRequest(path)) {
            logError(__func__, "Inside checkByteRangeAcceptanceByServer. Unable to send HEAD request again.");
            return false;
        }
    }
    std::string acceptRanges;
    getResponseHeaderValue("Accept-Ranges", acceptRanges);
    logTrace(
        "Header Field for Accept-Ranges is %s But skipping it as it can be wrong if the Firewall/Proxy is "
        "there in "
        "network",
        acceptRanges.c_str());
    if (fileSize <= 1) {
        logTrace(
            "Inside checkByteRangeAcceptanceByServer. File size is 1byte. Assuming byte range is supported");
        return true;
    }

    const Clock::time_point probeStart = Clock::now();
    // Made for this probe alone, so its retries do not use up those of the download itself.
    RetryCounter counters;
    int attempts = 0;
    while (true) {
        // Not tied: no If-Range is sent and the version is not checked, so the outcome speaks only
        // about ranges.
        bool started = openRange(fileSize - 2, fileSize - 1, false);
        logTrace("Inside checkByteRangeAcceptanceByServer. initHttpDownload API return status: %d",
                 started ? 1 : 0);
        char byte = 0;
        uint64_t count = 0;
        const Clock::time_point attemptStart = Clock::now();
        auto attemptLeft = [&] {
            auto left = std::chrono::duration_cast<milliseconds>(timings_.probeAttemptLimit -
                                                                 (Clock::now() - attemptStart));
            // A single read waits no longer than readLimit and no longer than the attempt has
            // left. Once the time is used up, a wait of 0 makes it take only what is already
            // there.
            return std::clamp(left, milliseconds(0), readLimit());
        };
        // One byte is enough, because this read also checks status and Content-Range. The second
        // byte is dropped when the transfer is closed.
        ReadStatus status = read(&byte, 1, count, attemptLeft());
        logTrace("Inside checkByteRangeAcceptanceByServer. Return status of downloadRemainingData %d",
                 status);
        bool timedOut = false;
        while (status == kReadMoreData && count == 0) {
            if (Clock::now() - attemptStart >= timings_.probeAttemptLimit) {
                timedOut = true;
                break;
            }
            logTrace(
                "Inside checkByteRangeAcceptanceByServer. Getting HTTP_MORE_DATA_AVAILABLE from http read "
                "stream. "
                "Waiting for data");
            std::this_thread::sleep_for(timings_.probePoll);
            status = read(&byte, 1, count, attemptLeft());
            logTrace("Inside checkByteRangeAcceptanceByServer. Return status of downloadRemainingData %d",
                     status);
        }
        if (timedOut) {
            logError(
                __func__,
                "Inside checkByteRangeAcceptanceByServer. Two byte call timed-out. Breaking from the loop.");
            logTrace(
                "Inside checkByteRangeAcceptanceByServer. Two byte call failed to succeed. Falling back to "
                "single stream.");
            closeTransfer();
            return false;
        }
        if (status == kReadError || status == kReadNotInitialised) {
            // Tested before error_ is looked at: a stop ends read without a new record, and an
            // older one would otherwise be counted.
            if (cancelled_.load()) return false;
            // Leads to the final test, where rangeRefused_ gives false.
            if (rangeRefused_) break;  // an answer, just not the bytes asked for
            logTrace("Inside checkByteRangeAcceptanceByServer. Error: %d", status);
            uint32_t action = counters.process(error_);
            if (action == kActionRetry) {
                logWarn(__func__,
                        "Byte-Range Call: some intermittent error while fetching remote file size. Retrying "
                        "now. Error "
                        "code is %lld and error type is %u",
                        static_cast<long long>(error_.errorCode), error_.errorClass);
                std::this_thread::sleep_for(timings_.probeRetryPause);
                // attempts is 0 at the first failure and 4 at the fifth, so at most five requests
                // go out; the time limit or the retry counter may end the loop earlier. The pause
                // has already passed by the time this is tested.
                if (attempts > 3 || Clock::now() - probeStart >= timings_.probeTotalLimit) {
                    logWarn(__func__,
                            "Byte-Range Call: Retry Count: %d reached for byte and total time taken in "
                            "seconds is %lld",
                            attempts + 1, Elapsed(probeStart));
                    logTrace(
                        "TInside checkByteRangeAcceptanceByServer. Error in two-byte call. Falling back to "
                        "single stream.");
                    return false;
                }
                ++attempts;
                continue;
            }
            logInfo("Unknown error occurred in 2byte call. Breaking from loop");
            logTrace(
                "TInside checkByteRangeAcceptanceByServer. Error in two-byte call. Falling back to single "
                "stream.");
            return false;
        }
        if (started) break;
    }
    std::string length;
    getResponseHeaderValue("Content-Length", length);
    std::string status = std::to_string(statusCode_);
    closeTransfer();
    // Stricter than acceptBody, which lets a missing Content-Length through; here it counts
    // against the server.
    if (!rangeRefused_ && status == "206" && length == "2") return true;
    logWarn(__func__,
            "Status Code: %s and Content-Length: %s does not match the criteria of byte range acceptance by "
            "server",
            status.c_str(), length.c_str());
    return false;
}

// Ends the work of the driving thread from outside and then releases what it held. A second call
// returns at once, and initialize waits on the same lock until the stop is done.
bool HttpCommunicator::stopDownload() {
    MutexGuard guard(lock_);
    if (cancelled_.load()) return true;
    initialised_.store(false);
    started_.store(false);
    // Has to be set before the wake. A thread that woke and did not see the stop would take it for
    // a stray wake and go on waiting.
    cancelled_.store(true);
    session_->Wake();
    const Clock::time_point deadline = Clock::now() + timings_.stopWaitLimit;
    // Waits until the driving thread has left its outermost Busy scope, looking every 10 ms, for
    // stopWaitLimit at most.
    while (reading_.load()) {
        if (Clock::now() >= deadline) {
            logTrace("Someone is waiting on streams and still blocked. Fatal Condition");
            break;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    // If the limit ran out, the transfer is left alone, because the other thread may still be
    // using it. The next initialize or the destructor releases it then.
    if (!reading_.load()) {
        // The reading thread has let go: release the transfer and the last response.
        transfer_.reset();
        responseHeaders_.Clear();
        hasResponseHeaders_ = false;
    }
    return true;
}

}  // namespace gde::DLEHTTPCommunicator

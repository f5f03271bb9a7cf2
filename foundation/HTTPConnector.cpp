/*
 * Sends HTTP requests through platform/http and maps each outcome to one result code. A
 * synchronous call runs a first attempt and, on a 407, passes the same Exchange to the proxy
 * retries, so all attempts share one session and the collected challenges. The asynchronous entry
 * copies the request into the connector and runs that same synchronous path on a worker thread,
 * guarded by a shared busy flag. Status, stream error and answer flags stay in the connector for
 * the caller to query afterwards.
 */
#include "foundation/HTTPConnector.h"

#include <algorithm>
#include <optional>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "foundation/FoundationLog.h"
#include "foundation/HTTPLogRedaction.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "foundation/SystemInfo.h"
#include "platform/homefiles/ShownPath.h"
#include "platform/http/Session.h"
#include "platform/http/Transfer.h"

namespace http = lumaris::platform::http;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr const char* kClassTag = "HTTPConnector";
// Equals 67,108,864 bytes. A request's own maxResponseBytes can lower this limit but not raise it.
constexpr size_t kMaxResponseBody = 64u << 20;  // more is treated as a failed allocation

std::string FullUrl(const HTTPRequestInfo& request) {
    std::string url = request.url;
    if (request.port != 0) url += ":" + std::to_string(request.port);
    return url + request.path;
}

// The default headers first; the caller's headers after them (a name that differs only in letter
// case replaces the default's value). Fields with an empty name or value are not sent. NTLM
// authenticates a connection, so its handshake must not be told to close it.
http::HeaderList AttemptHeaders(const HTTPRequestInfo& request, bool connectionAuth) {
    const HTTPHeaderMap& given = request.headers;
    http::HeaderList headers;
    if (given.count("User-Agent") == 0) headers.Set("User-Agent", "Lumaris");
    if (given.count("Content-Type") == 0) headers.Set("Content-Type", "text/xml; charset=utf-8");
    if (given.count("Connection") == 0 && !connectionAuth) headers.Set("Connection", "close");
    if (request.acceptCompressed && given.count("Accept-Encoding") == 0)
        headers.Set("Accept-Encoding", "compress, gzip");
    for (const auto& [name, value] : given) {
        if (!name.empty() && !value.empty()) headers.Set(name, value);
    }
    return headers;
}

// A server may send the field several times, once per scheme, so the flags of all the challenges
// are combined into one bit mask.
uint32_t ChallengeSchemes(const http::HeaderList& headers, const char* field) {
    uint32_t schemes = http::kAuthNone;
    for (const std::string& challenge : headers.GetAll(field))
        schemes |= http::AuthSchemeFromChallenge(challenge);
    return schemes;
}

}  // namespace

// Constructor and destructor are defined here because the header only forward-declares Session,
// and unique_ptr needs the complete type to delete it.
HTTPConnector::Exchange::Exchange() : session(std::make_unique<http::Session>()) {}
HTTPConnector::Exchange::~Exchange() = default;

HTTPConnector::HTTPConnector() {
    OOBEUtils::ThreadHandleInit(&asyncHandle_, 0);
}

HTTPConnector::~HTTPConnector() {
    ReleaseWorker();
}

// Collects the worker thread before its handle is reused or the connector goes away. Both the
// destructor and SendHTTPRequestAsync rely on it; with no thread to collect it does nothing.
void HTTPConnector::ReleaseWorker() {
    pthread_t worker = OOBEUtils::ThreadIsRunning(&asyncHandle_);
    if (worker == pthread_t{}) return;
    if (pthread_equal(worker, pthread_self())) {
        // Destroyed from its own callback: the thread cannot wait for itself.
        pthread_detach(worker);
        OOBEUtils::ThreadHandleReset(&asyncHandle_);
        return;
    }
    OOBEUtils::ThreadJoin(&asyncHandle_);
}

void HTTPConnector::SetLogger(oobe::AbstractLogger* logger) {
    logger_ = logger;
}

void HTTPConnector::Log(int32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (logger_ != nullptr) {
        // The format's line feeds are its own; the logger shows what the arguments bring in.
        logger_->VLog(level, "", kClassTag, format, args);
        va_end(args);
        return;
    }
    // Formatting takes two passes, one to measure and one to write. A va_list cannot be read
    // twice, hence the copy. If measuring fails, the one-byte buffer yields an empty text.
    va_list copy;
    va_copy(copy, args);
    int size = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::vector<char> text(size > 0 ? static_cast<size_t>(size) + 1 : 1, '\0');
    vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    // The text is already expanded, so it goes through "%s"; used as a format, a percent sign in
    // it would be read as a conversion.
    OOBEUtils::Report(nullptr, level, kClassTag, "%s", text.data());
}

void HTTPConnector::NewCancelId() {
    std::string id;
    // When no GUID can be made, the earlier id stays in place.
    if (OOBEUtils::CreateGUID(id)) cancelId_ = id;
}

HTTPConnectorResponse HTTPConnector::SendHTTPRequest(const HTTPRequestInfo& request,
                                                     HTTPHeaderMap& responseHeaders,
                                                     std::string& responseBody) {
    if (request.url.empty() || request.method.empty()) {
        Log(50, "Invalid arguments to SendHTTPRequest");
        return kHTTPInvalidArguments;
    }
    const std::string fullUrl = FullUrl(request);
    LogRequest(request, fullUrl);
    lastResponseIsData_ = false;
    lastAnswerTooLarge_ = false;
    // Lives for the whole call, so that a retry after a 407 can reuse the session's connection.
    // NTLM depends on this, since it authenticates the connection and not the single request.
    Exchange exchange;
    NewCancelId();
    // Only a 407 leads to another attempt. A 401 is returned to the caller like other error
    // statuses.
    HTTPConnectorResponse result = RunAttempt(request, exchange, responseHeaders, responseBody);
    if (result == kHTTPProxyAuthRequired)
        result = ApplyProxyRetries(request, exchange, responseHeaders, responseBody);
    LogResponse(fullUrl, responseHeaders);
    // Success alone is not enough: a 302 also yields kHTTPSuccess, but its body is not data, so
    // the status must lie in 200 to 299.
    lastResponseIsData_ = result == kHTTPSuccess && exchange.status >= 200 && exchange.status < 300;
    return result;
}

// Makes one complete attempt: builds the request with the credentials held in the exchange,
// receives the body under a time and size limit, then sorts the outcome. The caller's headers and
// body are written only near the end, so a time-out, a stream error or an oversized answer leaves
// both as they were.
HTTPConnectorResponse HTTPConnector::RunAttempt(const HTTPRequestInfo& request, Exchange& exchange,
                                                HTTPHeaderMap& responseHeaders, std::string& responseBody) {
    // Cleared first, so an attempt that ends without a response does not keep the status of the
    // one before.
    exchange.status = 0;
    const std::string fullUrl = FullUrl(request);
    Log(20, "URL: %s", OOBEUtils::RedactUrlForLog(fullUrl).c_str());
    std::optional<OOBEUtils::SystemProxy> proxy = DetectProxy();

    http::Request outgoing;
    outgoing.url = fullUrl;
    outgoing.method = request.method;
    outgoing.headers = AttemptHeaders(
        request, exchange.proxy.scheme == http::kAuthNtlm || exchange.server.scheme == http::kAuthNtlm);
    // Looks at the final header list, so an Accept-Encoding set by the caller counts as much as
    // the default one.
    const bool askedForGzip =
        OOBEUtils::ToLower(outgoing.headers.Get("Accept-Encoding")).find("gzip") != std::string::npos;
    // A body is sent only with PUT or POST, spelled in capitals. For another method request.body
    // is ignored.
    if ((request.method == "PUT" || request.method == "POST") && !request.body.empty()) {
        char length[32];
        // The width pads short numbers on the left: a body of 42 bytes gives three spaces and
        // "42".
        snprintf(length, sizeof length, "%5zu", request.body.size());
        outgoing.headers.Set("Content-Length", length);
        outgoing.body = request.body;
    }
    outgoing.followRedirects = false;
    outgoing.useSharedCookies = false;
    outgoing.decodeContent = false;
    // A negative timeout counts as 0. The value is widened to 64 bits before the multiplication,
    // so large second counts do not overflow int; 30 becomes 30000 ms.
    const milliseconds limit(static_cast<int64_t>(std::max(request.timeoutSeconds, 0)) * 1000);
    outgoing.connectTimeout = std::max(limit, milliseconds(1));
    // Without proxy settings the request goes direct.
    outgoing.proxy = proxy ? proxy->settings : http::ProxySettings{};
    outgoing.proxyAuth = exchange.proxy.scheme;
    outgoing.proxyCredentials = exchange.proxy.credentials;
    outgoing.serverAuth = exchange.server.scheme;
    outgoing.serverCredentials = exchange.server.credentials;

    // The request is moved into the transfer, so outgoing must not be read after this line.
    http::Transfer transfer(*exchange.session, std::move(outgoing));
    if (!transfer.Start()) {
        Log(50, "Unable to create the HTTP request: %s", transfer.Status().text.c_str());
        Log(20, "HTTP stream status received: %d.", kStreamStatusNotOpen);
        return kHTTPFailure;
    }

    // Receive until the end, the time limit or a body too large to keep.
    const Clock::time_point deadline = Clock::now() + limit;
    std::string body;
    bool overflow = false;
    bool timedOut = false;
    bool woken = false;
    std::vector<char> chunk(16384);
    // Zero means no limit of the request's own. With maxResponseBytes at 1000, a body of 1000
    // bytes passes and one of 1001 is refused.
    const size_t maxBody = request.maxResponseBytes > 0 ? std::min(request.maxResponseBytes, kMaxResponseBody)
                                                        : kMaxResponseBody;
    while (true) {
        // Past the deadline this is negative. It is raised to 0 for the wait, so each round still
        // drains what has already arrived.
        milliseconds left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        http::Transfer::Wait wait = transfer.WaitForData(std::max(left, milliseconds(0)));
        // A declared length past the limit is refused before its body is read.
        if (transfer.HeadersFinal()) {
            std::optional<uint64_t> declared;
            if (http::ReadContentLength(transfer.GetResponse().headers, declared) && declared &&
                *declared > maxBody) {
                overflow = true;
                break;
            }
        }
        // Buffered data is read before the wait result is examined. An answer whose last bytes
        // came in just as time ran out therefore counts as complete, not as timed out.
        while (size_t n = transfer.Read(chunk.data(), chunk.size())) {
            // Checked before appending, so body never grows beyond maxBody.
            if (body.size() + n > maxBody) {
                overflow = true;
                break;
            }
            body.append(chunk.data(), n);
        }
        // Both conditions are needed: a transfer can have ended while bytes still wait in its
        // buffer.
        if (overflow || (transfer.Ended() && transfer.Buffered() == 0)) break;
        if (wait == http::Transfer::Wait::TimedOut) {
            timedOut = true;
            break;
        }
        if (wait == http::Transfer::Wait::Woken) {
            woken = true;
            break;
        }
    }

    // Handled before the transfer's status is looked at, because the loop was left while the
    // transfer was still running. A woken wait gives kHTTPFailure, an expired one kHTTPTimeout.
    if (timedOut || woken) {
        Log(20, "HTTP stream status received: %d.", kStreamStatusOpen);
        return woken ? kHTTPFailure : kHTTPTimeout;
    }
    const http::TransferStatus& status = transfer.Status();
    const http::Response& response = transfer.GetResponse();
    // A proxy that refuses to open a tunnel without credentials answers CONNECT with 407.
    const bool tunnelRefused = transfer.Ended() && status.connectCode == 407;
    // Two cases skip the error mapping. After an overflow the loop left on purpose, and a refused
    // tunnel still carries a 407 that has to reach the authentication branch below.
    if (!overflow && !status.Ok() && !tunnelRefused) {
        if (status.kind == http::FailureKind::TimedOut) {
            Log(20, "HTTP stream status received: %d.", kStreamStatusOpen);
            return kHTTPTimeout;
        }
        Log(20, "HTTP stream status received: %d.", kStreamStatusError);
        // An aborted transfer is not recorded as a stream error, so the last recorded one stays as
        // it was.
        if (status.kind == http::FailureKind::Aborted) return kHTTPFailure;
        HTTPStreamError error =
            StreamErrorFromTransfer(status.curlCode, status.osErrno, status.tlsVerifyResult);
        Log(50, "Stream error: %lld, %d", static_cast<long long>(error.domain), error.code);
        streamErrorSeen_ = true;
        lastStreamError_ = error;
        return ResultForStreamError(error);
    }

    Log(20, "HTTP stream status received: %d.", kStreamStatusAtEnd);
    // For a refused tunnel the 407 comes from the CONNECT answer, not from the response object.
    const int32_t code = tunnelRefused ? 407 : static_cast<int32_t>(response.status);
    if (code == 0) {
        // Ended without a response header: nothing was received.
        Log(50, "Unable to get Response Header properties");
        return kHTTPFailure;
    }
    // This copy outlives the call for GetLastHTTPStatus, while the one in the exchange belongs to
    // this attempt alone.
    lastHTTPStatus_ = code;
    exchange.status = code;
    Log(30, "HTTP status code received: %d.", code);
    HTTPConnectorResponse result = kHTTPSuccess;
    // Tested before the general error range, which also contains 407, because this result is what
    // triggers the retries.
    if (code == 407) {
        Log(50, "HTTP Request Status code received: 407. The proxy requires authentication.");
        // Kept in the exchange so that the retry can see which schemes the proxy offers.
        exchange.proxyChallenge = transfer.ProxyChallenge();
        result = kHTTPProxyAuthRequired;
    } else if (code >= 400 && code <= 599) {
        Log(50, "received response code %d", code);
        // The HTTP status itself becomes the result, so a 404 returns 404. The function goes on,
        // and the error's headers and body are still delivered.
        result = code;
    }
    if (code == 401) exchange.serverChallenge = ChallengeSchemes(response.headers, "WWW-Authenticate");
    // The proxy's answer to CONNECT is not kept: it has no header fields or body to deliver.
    if (tunnelRefused) return result;

    if (overflow) {
        // An answer too long to keep is no answer: the request fails and nothing of it is handed out.
        Log(50, "Unable to allocate buffer memory while reading response message");
        lastAnswerTooLarge_ = true;
        return kHTTPFailure;
    }
    // Only a compressed body that was asked for is inflated, and its inflated size counts against
    // the limit: past it the answer is refused as a plain one that long would be.
    const bool inflate = !body.empty() && askedForGzip &&
                         OOBEUtils::ToLower(response.headers.Get("Content-Encoding")).find("gzip") != std::string::npos;
    bool unzipFailed = false;
    if (inflate) {
        std::string inflated;
        bool tooLarge = false;
        // The same maxBody applies to the inflated text, so a small compressed answer cannot
        // expand past the limit. On failure tooLarge separates an answer that is too long from
        // damaged data.
        if (OOBEUtils::GunzipString(body, inflated, maxBody, &tooLarge)) {
            body = std::move(inflated);
        } else if (tooLarge) {
            Log(50, "Unable to allocate buffer memory while reading response message");
            lastAnswerTooLarge_ = true;
            return kHTTPFailure;
        } else {
            // Damaged gzip data does not fail the request: body still holds the compressed bytes,
            // which are delivered as received with a log message.
            unzipFailed = true;
        }
    }
    Log(20, "Reading HTTP response header...");
    if (response.headers.Empty()) {
        Log(50, "Response Header count is 0.");
    } else {
        // Fields are added to whatever the map already holds. When a name comes twice, the later
        // value wins.
        for (const auto& [name, value] : response.headers.Fields())
            responseHeaders[name] = value;
    }
    Log(20, "Reading HTTP response message...");
    // An empty body leaves responseBody untouched, so a caller that reuses the string still finds
    // its earlier content there.
    if (body.empty()) {
        Log(50, "Response message is empty");
    } else {
        responseBody = std::move(body);
        if (unzipFailed) Log(40, "Some error occured in unzip");
    }
    return result;
}

namespace {

// Header lines as the log shows them, to end a log line's format: each name and value on one line
// (a server's text may hold any byte), each line ended by its own line feed, "%" doubled.
std::string HeaderLinesForFormat(const HTTPHeaderMap& headers, bool withAuthorization) {
    std::string lines;
    for (const auto& [name, value] : headers) {
        // Request headers drop this line completely; response headers keep it and leave the value
        // to the redaction.
        if (!withAuthorization && OOBEUtils::ToLower(name) == "authorization") continue;
        // Redaction sees the raw value first, and only its result is put on one line.
        lines += lumaris::platform::homefiles::OneLine(name) + " : " +
                 lumaris::platform::homefiles::OneLine(OOBEUtils::RedactHeaderValueForLog(name, value)) +
                 "\n";
    }
    // The lines become part of a printf format, where a single percent sign would consume an
    // argument that was not passed. A value of "50%" is therefore written as "50%%" and logged as
    // "50%".
    std::string doubled;
    for (char c : lines)
        doubled += c == '%' ? std::string("%%") : std::string(1, c);
    return doubled;
}

}  // namespace

void HTTPConnector::LogRequest(const HTTPRequestInfo& request, const std::string& fullUrl) {
    // The header lines come last in the format, so the four conversions before them match the four
    // arguments below.
    const std::string format =
        "Sending HTTP request message: Method: %s || URL: %s || Timeout: %d || Compression: %s || Request "
        "headers: " +
        HeaderLinesForFormat(request.headers, false);
    Log(30, format.c_str(), request.method.c_str(), OOBEUtils::RedactUrlForLog(fullUrl).c_str(),
        request.timeoutSeconds, request.acceptCompressed ? "true" : "false");
}

void HTTPConnector::LogResponse(const std::string& fullUrl, const HTTPHeaderMap& responseHeaders) {
    const std::string format = "Received HTTP response:\nURL = %s\nResponse code = %d\nResponse headers:\n" +
                               HeaderLinesForFormat(responseHeaders, true);
    Log(30, format.c_str(), OOBEUtils::RedactUrlForLog(fullUrl).c_str(), lastHTTPStatus_);
}

int32_t HTTPConnector::SendHTTPRequestAsync(const HTTPRequestInfo& request, void* context,
                                            AsyncCallback callback) {
    // A quick refusal for the common case. It reserves nothing; the exchange further down decides.
    if (asyncBusy_->load()) {
        Log(50, "SendHTTPRequestAsync: Another async request already in progress ");
        return kHTTPInvalidArguments;
    }
    if (request.url.empty() || request.method.empty()) {
        Log(50, "SendHTTPRequestAsync: Invalid arguments");
        return kHTTPInvalidArguments;
    }
    bool idle = false;
    // Another caller may have taken the connector since the first check. Exchanging false for true
    // in one step lets a single caller through.
    if (!asyncBusy_->compare_exchange_strong(idle, true)) {
        Log(50, "SendHTTPRequestAsync: Another async request already in progress ");
        return kHTTPInvalidArguments;
    }
    // The previous worker has finished its callback; collect the thread.
    ReleaseWorker();
    // Copied into the connector because the caller's request may be gone before the worker reads
    // it. All three fields must be set before the thread starts.
    pendingRequest_ = request;
    asyncContext_ = context;
    asyncCallback_ = callback;
    if (!OOBEUtils::ThreadCreate(&asyncHandle_, &HTTPConnector::AsyncWorker, this, &asyncThread_)) {
        // No worker exists to clear the flag here; left set, it would block every later
        // asynchronous request.
        asyncBusy_->store(false);
        Log(50, "SendHTTPRequestAsync: Failed in thread creation");
        return kHTTPFailure;
    }
    return kHTTPSuccess;
}

void* HTTPConnector::AsyncWorker(void* self) {
    auto* connector = static_cast<HTTPConnector*>(self);
    // Takes its own share of the flag while the connector surely exists, since the callback may
    // destroy the connector.
    std::shared_ptr<std::atomic<bool>> busy = connector->asyncBusy_;
    // Headers and body live on the worker's stack, so they remain valid during the callback even
    // if it deletes the connector.
    HTTPHeaderMap headers;
    std::string body;
    HTTPConnectorResponse result = connector->SendHTTPRequest(connector->pendingRequest_, headers, body);
    if (connector->asyncCallback_ != nullptr)
        connector->asyncCallback_(result, headers, body, connector->asyncContext_);
    // The connector may be gone now.
    busy->store(false);
    return nullptr;
}

// Cuts the text at the first "://", then at the first "/", then at the port's colon.
// "host:8443/a/b" gives url "host", port 8443 and path "a/b". The scheme only selects the default
// port and is not stored, so FullUrl needs scheme and leading slash added again.
bool HTTPConnector::ParseURL(const std::string& url, HTTPRequestInfo& out) {
    std::string scheme;
    std::string rest = url;
    size_t sep = url.find("://");
    if (sep != std::string::npos) {
        scheme = url.substr(0, sep);
        rest = url.substr(sep + 3);
    }
    size_t slash = rest.find('/');
    std::string hostPart = rest.substr(0, slash);
    out.path = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    // The port follows the last ":", outside the brackets of an IPv6 address.
    size_t colon = hostPart.rfind(':');
    // In "[a::b]:8080" the last colon is at 6, behind the bracket at 5, so it starts a port. In
    // "[a::b]" it is at 3, inside the brackets, and is dropped.
    size_t bracket = hostPart.rfind(']');
    if (colon != std::string::npos && bracket != std::string::npos && colon < bracket)
        colon = std::string::npos;
    std::string portText;
    std::string host = hostPart;
    if (colon != std::string::npos) {
        portText = hostPart.substr(colon + 1);
        host = hostPart.substr(0, colon);
    }
    out.url = host;
    // A trailing colon without digits, as in "host:", also falls back to the default port.
    if (!portText.empty()) {
        out.port = std::atoi(portText.c_str());
    } else {
        out.port = scheme == "https" ? 443 : 80;
    }
    return true;
}

std::string HTTPConnector::BuildUserAgent(const std::string& productName) {
    std::string agent = productName + "/" + "6.0.0.571" + "/" + "Mac";
    OOBEUtils::OSVersion version;
    if (OOBEUtils::GetCurrentOSVersion(version))
        agent += "-" + std::to_string(version.major) + "." + std::to_string(version.minor);
    return agent;
}

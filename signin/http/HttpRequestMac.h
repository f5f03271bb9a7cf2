#pragma once
// One attempt of a sign-in request over platform/http (libcurl), on the caller's thread.
//
// Each attempt is a new transfer in a session of its own (no connection outlives it). With T the
// request's time-out in seconds: connecting may take T, the transfer ends as timed out when no byte
// arrives for T or after 2T in all, and the caller waits at most 2T + 1 seconds. Headers go out as a
// map (a later name replaces an earlier one, without regard to case) with Content-Length set to the
// body's byte count; GET and DELETE send an empty body. Proxy credentials, when given, answer a
// proxy's challenge (Basic, Digest, NTLM). The server's certificate is always verified.
//
// An answer longer than kMaxAnswerBytes (by its Content-Length or as it arrives) ends the attempt
// with status 3 (network error) and the URL-loading error -1103; nothing of it is kept. Redirects
// are followed only on the request's origin (scheme, host, port): one elsewhere is the answer, and
// so is a 301, 302 or 303 to a POST (a 307 or 308 carries the body on).
//
// Transport failures become platform errors (UrlLoadingErrors.h): URL-loading ones are recorded in
// the response's error list and registered as the calling thread's network errors.
#include <mutex>

#include "signin/http/HttpRequest.h"

namespace lumaris::platform::http {
class Session;
}

namespace orvex::zol::internal {

class HttpRequestMac : public HttpRequest {
public:
    // The services' answers are a few kilobytes of JSON; parsing a full one stays within tens of MB.
    static constexpr size_t kMaxAnswerBytes = 1u << 20;

    HttpRequestMac() = default;
    ~HttpRequestMac() override = default;

    void Cancel() override;

protected:
    HttpRequestStatus SendHttpRequestSyncInternal() override;

private:
    HttpRequestStatus Attempt(HttpRestResponseData& record, bool& reachedNetwork);

    std::mutex mutex_;                                // guards session_ and cancelled_
    lumaris::platform::http::Session* session_ = nullptr;  // of the attempt in progress
};

}  // namespace orvex::zol::internal

#pragma once
// A whole request on the calling thread: for callers that want the complete response at once.
#include <chrono>
#include <string>

#include "platform/http/CurlErrors.h"
#include "platform/http/HttpTypes.h"
#include "platform/http/Session.h"

namespace lumaris::platform::http {

struct FetchResult {
    TransferStatus status;
    Response response;
    std::string body;
    bool bodyTruncated = false;  // more than the limit arrived; the rest was dropped
    bool woken = false;          // Session::Wake() ended the wait; the transfer was abandoned
};

// Runs the request to its end. At most maxBody body bytes are kept.
FetchResult Fetch(const Request& request, size_t maxBody = 64u << 20);
// The same in a session of the caller's (connections are reused; Wake() abandons the request).
FetchResult Fetch(Session& session, const Request& request, size_t maxBody = 64u << 20);

}  // namespace lumaris::platform::http

/*
 * Runs a transfer to its end on the calling thread by alternating between waiting for data and
 * draining the buffer. The body is collected up to a limit, and the final status is taken once the
 * transfer has ended and nothing is left to read.
 */
#include "platform/http/Fetch.h"

#include "platform/http/Transfer.h"

namespace lumaris::platform::http {

FetchResult Fetch(const Request& request, size_t maxBody) {
    Session session;
    return Fetch(session, request, maxBody);
}

FetchResult Fetch(Session& session, const Request& request, size_t maxBody) {
    FetchResult result;
    Transfer transfer(session, request);
    if (!transfer.Start()) {
        result.status = transfer.Status();
        return result;
    }
    char chunk[16384];
    while (true) {
        // A wait that times out is not a failure: the loop simply goes round again, and only the
        // request's own timeouts end a slow transfer.
        if (transfer.WaitForData(std::chrono::seconds(1)) == Transfer::Wait::Woken) {
            result.woken = true;
            result.status.curlCode = CURLE_ABORTED_BY_CALLBACK;
            result.status.kind = FailureKind::Aborted;
            result.status.text = "stopped";
            break;
        }
        // Read until it returns 0, since a read can also resume a paused transfer and so bring in
        // more bytes.
        while (size_t n = transfer.Read(chunk, sizeof chunk)) {
            // With maxBody 10, 8 bytes held and 5 read, keep is 2 and the body is marked
            // truncated. Later bytes are still read and dropped, so the transfer reaches its real
            // end.
            size_t keep = result.body.size() < maxBody ? std::min(n, maxBody - result.body.size()) : 0;
            result.body.append(chunk, keep);
            if (keep < n) result.bodyTruncated = true;
        }
        if (transfer.Ended() && transfer.Buffered() == 0) {
            result.status = transfer.Status();
            break;
        }
    }
    result.response = transfer.GetResponse();
    return result;
}

}  // namespace lumaris::platform::http

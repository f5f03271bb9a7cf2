// The network side of the ingest manager: the request body, one post, the access token, the
// error response and the cancellation of requests in flight.
#include <json/writer.h>

#include "platform/json/ReadJson.h"
#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/http/HttpRequest.h"
#include "signin/http/IdentityMgtSystemConnector.h"
#include "signin/platform/ThreadWrapper.h"
#include "signin/storage/StorageManager.h"
#include "signin/storage/UserPrincipalManager.h"
#include "signin/telemetry/ZolIngestEvent.h"
#include "signin/telemetry/ZolIngestManager.h"
#include "signin/telemetry/ZolIngestManagerLog.h"
#include "signin/telemetry/ZolIngestStatusMap.h"

namespace orvex::zol::internal {
namespace {

constexpr size_t kMaxErrorMessage = 256;

// The process-wide transport and its lock. The mutex guards only the copy in and the copy out, so
// no network call is made while it is held.
struct Transport {
    std::mutex mutex;
    ZolIngestHttpTransport transport;
};

Transport& TheTransport() {
    // The object is allocated once and not deleted, so a thread still running during process exit
    // finds a usable mutex.
    static auto* transport = new Transport;
    return *transport;
}

// Returns a copy, so a post or cancellation under way keeps the functions it started with even if
// SetZolIngestHttpTransport replaces them meanwhile.
ZolIngestHttpTransport CurrentTransport() {
    std::lock_guard<std::mutex> lock(TheTransport().mutex);
    return TheTransport().transport;
}

// The text cut to at most max bytes without splitting a UTF-8 sequence.
std::string CutUtf8(std::string text, size_t max) {
    if (text.size() <= max) return text;
    // text[end] is the first byte to be dropped. While it is a continuation byte the cut falls
    // inside a character, so the cut moves back to that character's lead byte and drops the whole
    // character. With max 256 and a three-byte character starting at index 255, end goes from 256
    // to 255 and 255 bytes remain.
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

}  // namespace

void SetZolIngestHttpTransport(ZolIngestHttpTransport transport) {
    std::lock_guard<std::mutex> lock(TheTransport().mutex);
    TheTransport().transport = std::move(transport);
}

std::string ZolIngestManager::GetEventRequestBody(const std::list<std::shared_ptr<ZolIngestEvent>>& events) {
    const Json::StreamWriterBuilder builder;
    Json::Value array(Json::arrayValue);
    for (const auto& event : events) {
        if (!event) {
            IngestLog::Error("", "%s : Error - Event is null", "GetEventRequestBody");
            continue;
        }
        try {
            Json::Value json;
            // An event that declines to give its JSON is skipped without a log line; the rest of
            // the batch goes on.
            if (!event->GetJson(json)) continue;
            // Written once alone, so that an event the writer refuses costs only itself.
            (void)Json::writeString(builder, json);
            array.append(std::move(json));
        } catch (...) {
            IngestLog::Error("", "%s : Error - Event could not be written", "GetEventRequestBody");
        }
    }
    // Without this check a batch with no writable event would yield a valid document with an empty
    // array; the empty string lets the caller tell that there is nothing to post.
    if (array.empty()) return {};
    Json::Value root(Json::objectValue);
    root["events"] = std::move(array);
    return Json::writeString(builder, root);
}

int32_t ZolIngestManager::GetAccessToken(std::string& token) {
    ZolLibFactory* factory = ZolLibFactory::GetInstance();
    if (!factory->GetLibConfig()) {
        IngestLog::Error("6", "%s : Error - ZOLConfigSettings is NOT set. Sending Ingest Anonymously.",
                         "GetAccessToken");
        return 6;
    }
    // This value is what the caller gets when the principal or the connector is unavailable; it is
    // replaced only once the connector has been asked.
    int32_t result = 322;
    {
        std::unique_ptr<UserPrincipalManager> principals = UserPrincipalManager::Create();
        // Starts as non-zero so that the check below fails when there is no principal manager to
        // set it.
        PrincipalMgrOperationStatus status = 1;
        std::unique_ptr<UserPrincipalEntity> principal = principals ? principals->GetUserPrincipal(status) : nullptr;
        std::shared_ptr<IdentityMgtSystemConnector> connector = factory->CreateTAVConnector("", "", "");
        if (status == 0 && principal && connector) {
            std::string cached;
            const ZolInternalStatus connectorStatus =
                connector->GetCachedAccessToken(principal->GetDeviceToken(), cached);
            result = MapInternalStatusToIngestStatusCode(int32_t(connectorStatus));
            // The caller's string is written only on success, so after a failure it still holds
            // what it held before. PostZolIngestEventToVantrel relies on this to decide on the
            // Authorization header.
            if (result == 0) token = std::move(cached);
        }
    }
    if (result != 0) IngestLog::Error(std::to_string(result), "%s : Failed to fetch access token", "GetAccessToken");
    return result;
}

std::string ZolIngestManager::ParseIngestErrorResponse(const std::string& body) {
    if (body.empty()) return {};
    Json::Value root;
    if (!lumaris::platform::ReadJson(body, root)) return {};
    try {
        // A missing key reads as a null value, whose text is empty, and a numeric message such as
        // 42 becomes "42". A root that is not an object, or a message that is an object or array,
        // throws and ends in the empty result below.
        return CutUtf8(root["error-response"]["message"].asString(), kMaxErrorMessage);
    } catch (...) {
        return {};
    }
}

int32_t ZolIngestManager::PostZolIngestEventToVantrel(const std::string& body, int32_t timeoutSeconds) {
    std::string token;
    // A failed token fetch does not stop the post: the status is only logged when the
    // configuration is missing, and the request otherwise goes out without an Authorization
    // header.
    const int32_t tokenStatus = GetAccessToken(token);
    ZolLibFactory* factory = ZolLibFactory::GetInstance();
    const std::shared_ptr<const ZolLibConfigInternal> config = factory->GetLibConfig();
    if (!config) {
        IngestLog::Error(std::to_string(tokenStatus), "%s : Failed to submit Ingest Request",
                         "PostZolIngestEventToVantrel");
        return IngestPostNoConfiguration;
    }
    KeyValueList headers{{"Content-Type", "application/json"},
                         {"Connection", "close"},
                         {"User-Agent", config->GetUserAgent()},
                         {"X-Api-Key", IngestProjectText()}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    if (config->GetIngestUrl().empty()) {
        IngestLog::Error("", "%s : Error - Http handle not define:", "PostZolIngestEventToVantrel");
        return IngestPostNoRequest;
    }
    std::string proxyUser, proxyPassword;
    if (std::shared_ptr<StorageManager> storage = factory->CreateStorageManager(1)) {
        // A failed read may leave partial values behind. Clearing the user name is enough, because
        // the transport uses proxy credentials only when that name is not empty.
        if (storage->GetProxyCredentials(proxyUser, proxyPassword) != 0) proxyUser.clear();
    }
    const ZolIngestHttpTransport transport = CurrentTransport();
    std::shared_ptr<HttpRequest> request;
    // Both functions must be installed before a request is made, since a request that cannot be
    // sent is of no use; otherwise request stays null and the result is 2.
    if (transport.makePost && transport.send)
        request = transport.makePost(config->GetIngestUrl(), headers, body, proxyUser, proxyPassword);
    if (!request) {
        IngestLog::Error("", "%s : Error - Http handle not define:", "PostZolIngestEventToVantrel");
        return IngestPostNoRequest;
    }
    // Registered before the blocking send so that CancelActiveHttpRequest, called on another
    // thread, can find it.
    TrackActiveHttpRequest(request, false);
    HttpRestResponseData response;
    // Zero and negative values become 60 seconds; a plain cast would turn -1 into 4294967295.
    const uint32_t timeout = timeoutSeconds > 0 ? uint32_t(timeoutSeconds) : 60u;
    const HttpRequestStatus status = transport.send(*request, response, timeout);
    TrackActiveHttpRequest(request, true);
    // Gives result 4 rather than 3, so the batch is not treated as a transport failure to be
    // retried. The server's own message, if it can be parsed, becomes the log tag.
    if (status == HTTP_REQUEST_CLIENT_ERROR) {
        IngestLog::Error(ParseIngestErrorResponse(response.body), "%s : Submit ingest event Failed. Response Error code: %d",
                         "PostZolIngestEventToVantrel", int(response.httpCode));
        return IngestPostServerError;
    }
    // The HTTP layer reports every status it does not count as a failure as a success; only a 2xx
    // answer takes the events. Anything else (a redirect not followed, a status of no known meaning)
    // keeps them for another attempt.
    if (status == HTTP_REQUEST_SUCCESS && response.httpCode >= 200 && response.httpCode <= 299) {
        IngestLog::Debug("%s : Submit ingest event success", "PostZolIngestEventToVantrel");
        return IngestPostSuccess;
    }
    if (status == HTTP_REQUEST_SUCCESS) {
        IngestLog::Error("", "%s : Error - Submit ingest event not accepted, HTTP status %d",
                         "PostZolIngestEventToVantrel", int(response.httpCode));
        return IngestPostRequestFailed;
    }
    IngestLog::Error("", "%s : Error - Submit ingest event Failed with Error code: %s", "PostZolIngestEventToVantrel",
                     std::to_string(int32_t(status)).c_str());
    return IngestPostRequestFailed;
}

void ZolIngestManager::TrackActiveHttpRequest(const std::shared_ptr<HttpRequest>& request, bool remove) {
    std::lock_guard<std::mutex> lock(active_->mutex);
    if (remove) {
        // Erasing is harmless when a cancellation has already cleared the set while the send was
        // returning.
        active_->requests.erase(request);
    } else {
        active_->requests.insert(request);
    }
}

void ZolIngestManager::CancelActiveHttpRequest() {
    {
        std::lock_guard<std::mutex> lock(active_->mutex);
        // With nothing in flight no thread is started. The lock ends with this block, before the
        // detached task needs the same mutex.
        if (active_->requests.empty()) return;
    }
    // The task holds the shared record, never the manager; once the manager is gone it stops waiting.
    std::shared_ptr<ActiveRequests> active = active_;
    const std::chrono::milliseconds delay = testhooks::GetIngestTiming().cancelDelay;
    const std::function<void(HttpRequest&)> cancel = CurrentTransport().cancel;
    if (!cancel) return;
    try {
        threading::ThreadWrapper::RunDetached(
            [active, delay, cancel] {
                std::unique_lock<std::mutex> lock(active->mutex);
                // The wait releases the mutex, so posts can finish and remove themselves during
                // the delay; those are not cancelled, whereas one that starts during the delay and
                // is still in flight is. The predicate returns true only when the manager is gone,
                // which ends the task early; a plain timeout returns false and goes on to cancel.
                if (active->ended.wait_for(lock, delay, [&] { return active->managerGone; })) return;
                // The mutex is held throughout the loop, so the set cannot change under the
                // iteration. The cancel function must therefore not call TrackActiveHttpRequest on
                // this thread, as the mutex is not recursive.
                for (const std::shared_ptr<HttpRequest>& request : active->requests) cancel(*request);
                active->requests.clear();
            },
            "");
    } catch (...) {
        // If the thread cannot be started, the requests stay tracked and run until they finish or
        // time out.
        IngestLog::Error("", "%s : Error - Could not start the cancellation", "CancelActiveHttpRequest");
    }
}

}  // namespace orvex::zol::internal

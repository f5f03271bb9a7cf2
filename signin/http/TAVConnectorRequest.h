#pragma once
// What the connector's operations share to build, send and classify one identity-service request.
// Internal to the connector's sources.
#include <cstdint>
#include <memory>
#include <string>

#include "signin/base/OrvexEndpointConfig.h"
#include "signin/http/HttpRequest.h"
#include "signin/http/HttpRestData.h"
#include "signin/http/ZolInternalStatus.h"

namespace orvex::zol::internal::tavrequest {

// Milliseconds since the epoch for cache expiry (the test clock when one is set).
uint64_t NowMillis();
// Results after which an answer is handed out: 0, 3 and 19 to 41.
bool HandsOutAnswer(uint32_t result);
// "en_US", or the application runtime configuration's locale when set.
std::string Locale();
// The configured User-Agent ("" without configuration).
std::string UserAgent();
// The endpoint configuration's paths (empty without configuration).
std::unique_ptr<IOrvexEndpointConfig> Endpoints();

// One request's outcome.
struct Outcome {
    bool sent = false;  // false: no request object could be made
    HttpRequestStatus status = HTTP_REQUEST_FAILED;
    HttpRestResponseData answer;
    std::string error;    // the body's "error" member
    std::string debugId;  // the "X-DEBUG-ID" header
};

// Puts the stored proxy credentials on the request and sends it (60 s per attempt).
Outcome Send(std::unique_ptr<HttpRequest> request, uint32_t retries);

// The outcome table of the token-style requests: 200 hands out the body (0); another code with a
// success status is 44; 400 the OAuth error with the body; 429/503 the Retry-After text (40);
// anything else the mapped request status. Logs under the step's name.
ZolInternalStatus ClassifyTokenOutcome(const char* step, const Outcome& outcome, std::string& response);

// Logs the "trigger update TAV status" line and raises the identity-status trigger.
void TriggerStatusUpdate();

}  // namespace orvex::zol::internal::tavrequest

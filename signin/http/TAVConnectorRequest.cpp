/*
 * Carries an identity-service request from its common header values through sending to a result
 * code. Send attaches proxy credentials, performs the call and gathers status, answer, error text
 * and debug id in an Outcome. Callers must test its sent flag first, then let ClassifyTokenOutcome
 * choose the result and fill the response text, or judge the Outcome themselves. HandsOutAnswer
 * later tells them whether that text is worth parsing. No state is kept between calls;
 * configuration is fetched from ZolLibFactory each time.
 */
#include "signin/http/TAVConnectorRequest.h"

#include "signin/base/ZolAppLibConfig.h"
#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/http/IdentityHooks.h"
#include "signin/http/TAVConnector.h"
#include "signin/platform/LibraryLog.h"
#include "signin/storage/StorageManager.h"

namespace orvex::zol::internal::tavrequest {
namespace {
constexpr uint32_t kRequestTimeout = 60;
}  // namespace

// Relies on the numeric order of the enum: a new code placed between the two bounds is handed out
// as well. Server throttling, 40, passes and the generic error, 44, does not.
bool HandsOutAnswer(uint32_t result) {
    return result == TAV_SUCCESS || result == TAV_ERROR_ACCESS_DENIED ||
           (result >= TAV_ERROR_INVALID_CLIENT && result <= TAV_ERROR_CLIENT_THROTTLING);
}

std::string Locale() {
    std::string locale = "en_US";
    if (auto runtime = ZolLibFactory::GetInstance()->GetAppRuntimeConfig(); runtime && !runtime->AppLocale.empty())
        locale = runtime->AppLocale;
    return locale;
}

std::string UserAgent() {
    auto config = ZolLibFactory::GetInstance()->GetLibConfig();
    return config ? config->GetUserAgent() : std::string();
}

std::unique_ptr<IOrvexEndpointConfig> Endpoints() {
    return ZolLibFactory::GetInstance()->CreateEndpointConfig();
}

Outcome Send(std::unique_ptr<HttpRequest> request, uint32_t retries) {
    Outcome outcome;
    if (!request) return outcome;
    // Means that a request object existed, not that the network call worked; status tells that.
    outcome.sent = true;
    if (auto storage = ZolLibFactory::GetInstance()->CreateStorageManager(1)) {
        std::string user, password;
        // Applied before sending, and only when the lookup returns 0; otherwise the request goes
        // out without stored credentials.
        if (storage->GetProxyCredentials(user, password) == 0) request->SetProxyCredentials(user, password);
    }
    outcome.status = request->SendHttpRequestSync(outcome.answer, kRequestTimeout, retries);
    outcome.error = TAVConnector::GetErrorFromResponse(outcome.answer.body);
    outcome.debugId = TAVConnector::GetResponseHeaderValue(outcome.answer.headers, "X-DEBUG-ID");
    return outcome;
}

ZolInternalStatus ClassifyTokenOutcome(const char* step, const Outcome& outcome, std::string& response) {
    const HttpRequestStatus status = outcome.status;
    const int32_t code = outcome.answer.httpCode;
    if (status == HTTP_REQUEST_SUCCESS && code == 200) {
        response = outcome.answer.body;
        return TAV_SUCCESS;
    }
    // A success status without a 200 answer carries no answer to hand out.
    if (status == HTTP_REQUEST_SUCCESS) return TAV_ERROR_GENERIC;
    // Status and code must both match, so a 404 with the client-error status falls through to the
    // mapped status at the end.
    if (status == HTTP_REQUEST_CLIENT_ERROR && code == 400) {
        response = outcome.answer.body;
        WithLibraryLogger("TAVConnector", [&](Logger& log) {
            log.LogError("", "%s : Got http error 400 with Error response %s", step, outcome.error.c_str());
        });
        return TAVConnector::MapTavErrorToInternalStatus(outcome.error);
    }
    if ((status == HTTP_REQUEST_TOO_MANY_REQUESTS && code == 429) ||
        (status == HTTP_REQUEST_SERVER_ERROR && code == 503)) {
        // Without a usable header the text is cleared, so the caller doesn't mistake older content
        // for a waiting time.
        if (!TAVConnector::ExtractRetryAfterValueFromTavResponseHeader(outcome.answer.headers, response))
            response.clear();
        return TAV_ERROR_SERVER_THROTTLING;
    }
    WithLibraryLogger("TAVConnector", [&](Logger& log) {
        log.LogError("", "%s : Http error %d occurred with Error response %s", step, static_cast<int>(code),
                     outcome.error.c_str());
    });
    // Leaves response untouched, as does the generic error above.
    return MapRequestStatusToInternalStatus(status);
}

void TriggerStatusUpdate() {
    WithLibraryLogger("TAVConnector",
                      [](Logger& log) { log.LogInfo("TAV http request success, trigger update TAV status"); });
    CallTriggerUpdateTAVStatus();
}

}  // namespace orvex::zol::internal::tavrequest

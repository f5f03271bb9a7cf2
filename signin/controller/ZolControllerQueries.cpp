// Queries answered on the caller's thread: proxy credentials, device token, device identifier, and
// the telemetry of a page's events.
#include "signin/base/WorkflowEntity.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/controller/ControllerGlobals.h"
#include "signin/controller/ZolController.h"
#include "signin/platform/LibraryLog.h"
#include "signin/telemetry/ZolProfileWorkflowEvents.h"

namespace orvex::zolcontroller {

using zol::internal::Logger;
using zol::internal::WithLibraryLogger;
using namespace detail;

namespace {

// The previous answer of HasDeviceToken in this process.
std::atomic<bool>& LastDeviceTokenPresence() {
    // One flag for the whole process, shared by all controllers. It starts false, so a token found
    // on the very first call already counts as a change.
    static std::atomic<bool> presence{false};
    return presence;
}

}  // namespace

std::error_code ZolController::SetProxyCredentials(const std::string& user, const std::string& password, bool store) {
    WithLibraryLogger(kControllerComponent, [](Logger& log) { log.LogInfo("%s: invoked", "SetProxyCredentials"); });
    return api_->SetProxyCredentials(user, password, store);
}

zol::APIStatusResult<zol::GetProxyCredentialsApiResult> ZolController::GetProxyCredentials() {
    WithLibraryLogger(kControllerComponent, [](Logger& log) { log.LogInfo("%s: invoked", "GetProxyCredentials"); });
    return api_->GetProxyCredentials();
}

// Succeeds only with status 0, a result and a non-empty device token; otherwise the caller's
// string is left unchanged.
bool ZolController::GetPrincipalDeviceToken(std::string& token) {
    auto principal = api_->GetPrincipal();
    if (principal.GetStatus().value() != 0 || !principal.GetResult() || principal.GetResult()->GetDeviceToken().empty())
        return false;
    token = principal.GetResult()->GetDeviceToken();
    return true;
}

// Submits an event only when the answer differs from the previous one: answers of false, true,
// true, false on the first four calls submit on the second and fourth.
bool ZolController::HasDeviceToken() {
    std::string token;
    const bool present = GetPrincipalDeviceToken(token);
    if (present != LastDeviceTokenPresence().load()) {
        ProfileApiResult latest;
        {
            std::lock_guard<std::recursive_mutex> lock(profileMutex_);
            // Status and profile are copied together under the lock so that they belong to each
            // other; the event is submitted after the lock is released.
            latest = ProfileApiResult(latestProfileStatus_, latestProfile_);
        }
        zol::internal::SubmitZolProfileIngestEvent(3, latest, 2);
    }
    LastDeviceTokenPresence().exchange(present);
    WithLibraryLogger(kControllerComponent, [&](Logger& log) {
        log.LogInfo("%s: deviceToken is %s", "HasDeviceToken", present ? "True" : "False");
    });
    return present;
}

DeviceIdentifierResult ZolController::GetDeviceIdentifier() {
    std::string identifier = zol::internal::ZolLibFactory::GetInstance()->GetIdentifierForTAVInteraction(false);
    // Worked out before the identifier is moved into the result, since the moved-from string could
    // no longer be tested. An empty identifier gives 503.
    const int status = identifier.empty() ? 503 : 0;
    return {zol::make_error_code(zol::ZolStatusCode(status)), std::move(identifier)};
}

void ZolController::ReportWorkflowEvents(const std::vector<zol::ZolWorkflowEventRecord>& events,
                                         const std::string& descriptor) {
    if (events.empty()) return;
    bool parsed = false;
    // Parsed once and shared by all events of the call. If the descriptor cannot be parsed, the
    // events are still submitted, with a null entity.
    std::shared_ptr<zol::internal::WorkflowEntity> entity = zol::internal::WorkflowEntity::FromJson(descriptor, parsed);
    if (!parsed) entity.reset();
    for (const auto& event : events) {
        // Both conditions must hold: code 8 with kind 0 leaves the flag false.
        const bool flag = event.GetCode() == 8 && event.GetKind() == -1;
        zol::internal::SubmitZolWorkflowIngestEventForBrowser(event.GetCode(), event.GetValue(), event.GetText1(),
                                                              event.GetText2(), event.GetText3(), entity,
                                                              event.GetKind(), flag);
    }
}

}  // namespace orvex::zolcontroller

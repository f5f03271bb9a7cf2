// The library's latest-profile operation, through which the controller's profile requests learn the
// signed-in user's profile or the web sign-in to show.
#include <json/value.h>

#include "platform/json/ReadJson.h"
#include "signin/api/ZolAppLib.h"
#include "signin/api/ZolCommonLib.h"
#include "signin/api/ZolLibApi.h"
#include "signin/base/OrvexEndpointConfig.h"
#include "signin/base/WorkflowEntity.h"
#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/http/IdentityMgtSystemConnector.h"
#include "signin/http/ZolInternalStatus.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/UrlEncode.h"
#include "signin/storage/InMemoryStorage.h"

namespace orvex::zol {
namespace {

using internal::GetZolProfileResultInternal;
using internal::Logger;
using internal::WithLibraryLogger;
using LatestProfile = APIStatusResult<GetZolProfileResultInternal>;

constexpr char kComponent[] = "ZolAppLib";
constexpr char kOperation[] = "GetLatestZolProfile";
// 6 x 60 x 60 x 1000 = 21,600,000. Answer puts it into failures and sign-outs as well as into
// fetched profiles.
constexpr int64_t kRefreshIntervalMs = 21600000;  // 6 hours
constexpr int32_t kFailureType = -1;
// Response types, sent to the caller as the inner result's status. Provisional goes with a web
// page to show, initial, update and sign-in with a fetched profile, and sign-out with an empty
// JSON object.
constexpr int32_t kProvisional = 0, kInitial = 1, kUpdate = 2, kSignIn = 4, kSignOut = 5;

// The status code is stored twice, in the outer result and in the inner profile result, while the
// type travels separately. Answer(317, kProvisional, workflow) thus gives status 317 in both
// places and type 0, with the workflow text as the message.
LatestProfile Answer(int32_t status, int32_t type, std::string message = {}, std::string profileJson = {}) {
    const std::error_code code = make_error_code(static_cast<ZolStatusCode>(status));
    auto profile = std::make_shared<GetZolProfileResult>(
        std::move(message), ZolProfileData(std::move(profileJson), kRefreshIntervalMs), code);
    return LatestProfile(code, std::make_shared<GetZolProfileResultInternal>(type, std::move(profile)));
}

// An embedded-browser descriptor with a new instance id.
std::string Descriptor(const std::string& id, const std::string& entryUrl, const std::string& interceptUrl) {
    std::string instanceId;
    internal::OSUtils::GenerateUuidString(instanceId);
    internal::WorkflowEntity entity("EMBEDDED_BROWSER_AUTH_WORKFLOW", "1", instanceId, id, entryUrl, std::string(),
                                    interceptUrl, false, internal::Abort, nullptr, std::string(), nullptr, nullptr,
                                    nullptr, nullptr);
    std::string text;
    // A failed serialization drops any partial text; for the sign-in page the caller turns the
    // empty string into 501.
    return entity.ToJson(text) ? text : std::string();
}

// Offline and proxy failures carry a descriptor the application recognises at once.
LatestProfile Failure(int32_t status) {
    // Stays empty for other statuses: Failure(218) has type -1 and no message, while Failure(102)
    // has type -1 and a descriptor without addresses.
    std::string message;
    if (status == 102 || status == 106)
        message = Descriptor("MACHINE_OFFLINE", std::string(), std::string());
    else if (status == 103)
        message = Descriptor("PROXY_AUTH_REQUIRED_SYSTEM_PREF", std::string(), std::string());
    return Answer(status, kFailureType, message);
}

// A value that cannot be encoded becomes empty, so its parameter stays in the query without a
// value.
std::string Encoded(const std::string& value) {
    std::string out;
    return internal::UrlEncode(value, out) ? out : std::string();
}

// The sign-in and sign-up workflow; empty when the library lacks what the address needs.
std::string SignInDescriptor(internal::IdentityMgtSystemConnector& connector) {
    auto* factory = internal::ZolLibFactory::GetInstance();
    auto config = factory->GetLibConfig();
    auto endpoints = factory->CreateEndpointConfig();
    const auto* settings = connector.GetSettings();
    // The host is tested for emptiness because the address starts with it; without it only a path
    // and a query would remain.
    if (!config || !endpoints || !settings || settings->IdentityHost.empty()) return {};
    std::string locale = "en_US";
    if (auto runtime = factory->GetAppRuntimeConfig(); runtime && !runtime->AppLocale.empty()) locale = runtime->AppLocale;
    // One address serves as both redirect_uri and intercept address, so the browser watches for
    // the very place the service returns to. It is encoded in the query and plain in the
    // descriptor.
    const std::string interceptUrl = config->GetRedirectOrigin() + "/";
    const std::string entryUrl = settings->IdentityHost + endpoints->GetTavAuthorizePath() +
                                 "?client_id=" + Encoded(settings->ClientId) +
                                 "&redirect_uri=" + Encoded(interceptUrl) + "&scope=" + Encoded(settings->Scope) +
                                 "&response_type=code&locale=" + Encoded(locale);
    return Descriptor("susi_auth_workflow", entryUrl, interceptUrl);
}

// The "access_token" member of a token answer.
std::string AccessTokenOf(const std::string& response) {
    Json::Value document;
    // The object test has to come before the lookup, since JsonCpp does not allow a member lookup
    // by name on an array or a scalar. A missing member reads as null and ends up as an empty
    // string below.
    if (!lumaris::platform::ReadJson(response, document) || !document.isObject()) return {};
    const Json::Value& token = document["access_token"];
    return token.isString() ? token.asString() : std::string();
}

// Takes the answer by value and hands it back, so an exit can be logged inside its return
// statement.
LatestProfile Logged(LatestProfile answer) {
    const int status = answer.GetStatus().value();
    const int type = answer.GetResult() ? answer.GetResult()->GetStatus() : kFailureType;
    WithLibraryLogger(kComponent, [&](Logger& log) {
        log.LogInfo("%s - returned with ZolStatusCode:%d response type:%d", kOperation, status, type);
    });
    return answer;
}

}  // namespace

LatestProfile ZolAppLib::GetLatestZolProfile(std::unique_ptr<WorkflowResult> workflowResult, int32_t subsequent,
                                             int32_t /*freshSignIn*/) {
    // Even this refusal has an inner result of type -1, so callers can read the type without
    // checking for configuration first.
    if (!configured_.load()) {
        internal::ZolCommonLib::LogApiStatus(name_, kOperation, make_error_code(static_cast<ZolStatusCode>(2)));
        return Failure(2);
    }
    auto* factory = internal::ZolLibFactory::GetInstance();
    internal::ZolCommonLib* common = factory->GetCommonLib();
    auto connector = factory->CreateTAVConnector("", "", "");
    if (!common || !connector) return Logged(Failure(501));

    auto principal = common->GetPrincipal();
    const std::string deviceToken =
        principal.GetResult() ? principal.GetResult()->GetDeviceToken() : std::string();

    // Handled before the principal's status is examined, so a failed read cannot block a sign-out;
    // without a device token only the revocation is skipped.
    if (workflowResult && workflowResult->GetId() == "signout_user_without_confirmation") {
        if (!deviceToken.empty()) {
            // The revocation outcome is logged and nothing more. Local sign-in state is cleared
            // and 0 answered even when the service did not accept the request.
            const auto revoked = connector->RevokeDeviceToken(deviceToken, 1);
            WithLibraryLogger(kComponent, [&](Logger& log) {
                log.LogInfo("%s: device token revocation status %d", kOperation, static_cast<int>(revoked));
            });
        }
        common->HandleTokenInvalidation();
        return Logged(Answer(0, kSignOut, std::string(), "{}"));
    }

    const int principalStatus = principal.GetStatus().value();
    // 218, nobody signed in, is let through because the sign-in request further down depends on
    // it; other failures end here.
    if (principalStatus != 0 && principalStatus != 218) return Logged(Failure(principalStatus));

    if (!deviceToken.empty()) {
        // A refused device token has already cleared the sign-in state inside this call and
        // arrives here as 220, which becomes a plain failure.
        auto access = common->TavAccessToken(false);
        const int accessStatus = access.GetStatus().value();
        // Must precede the general failure test: 317 is non-zero too, but it carries a workflow
        // the user has to complete.
        if (accessStatus == 317)
            return Logged(Answer(317, kProvisional, access.GetResult() ? access.GetResult()->GetWorkflow() : ""));
        if (accessStatus != 0) return Logged(Failure(accessStatus));
        // GetAccessToken returns the service's JSON answer, not the bare token, so the bearer has
        // to be taken out of it.
        const std::string bearer = AccessTokenOf(access.GetResult() ? access.GetResult()->GetAccessToken() : "");
        if (bearer.empty()) return Logged(Failure(503));
        std::string profile;
        const auto fetched = connector->FetchProfile(bearer, profile, false);
        // The connector uses its own status numbering, so its value is mapped before it is
        // compared or reported.
        const int status =
            static_cast<int>(internal::MapInternalStatusToZolStatusCode(static_cast<uint32_t>(fetched)));
        if (status != 0) return Logged(Failure(status));
        const bool pageResult = workflowResult && workflowResult->GetType() != "MOCKED_WORKFLOW";
        // The first answer is initial even after a web page. With subsequent 1, a page result
        // gives 4, and a mocked workflow or none gives 2.
        const int32_t type = subsequent == 0 ? kInitial : pageResult ? kSignIn : kUpdate;
        // Updated only once the profile has been fetched, so a failed fetch leaves the in-memory
        // principal as it was.
        if (auto* memory = factory->GetInMemoryStorage()) memory->SetPrincipal(deviceToken);
        return Logged(Answer(0, type, std::string(), profile));
    }

    // Reached only without a device token, whether the principal read gave 218 or succeeded with
    // an empty token.
    if (workflowResult && workflowResult->GetId() == "signin_user") {
        const std::string descriptor = SignInDescriptor(*connector);
        if (descriptor.empty()) return Logged(Failure(501));
        // Status 0 with type 0: a success whose message is the page to show and whose profile is
        // empty.
        return Logged(Answer(0, kProvisional, descriptor));
    }
    return Logged(Failure(218));
}

APIStatusResult<internal::GetZolProfileResultInternal> ZolLibApi::GetLatestZolProfile(
    std::unique_ptr<WorkflowResult> workflowResult, int32_t subsequent, int32_t freshSignIn) {
    // The temporary shared pointer lives until the call has returned, so a Shutdown on another
    // thread cannot destroy the holder in the middle of it.
    return ZolAppLib::GetInstance()->GetLatestZolProfile(std::move(workflowResult), subsequent, freshSignIn);
}

}  // namespace orvex::zol

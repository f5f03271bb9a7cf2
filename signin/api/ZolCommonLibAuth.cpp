// The principal and the processing of a finished web sign-in.
#include <exception>

#include "signin/api/ZolCommonLib.h"
#include "signin/api/ZolStatusTables.h"
#include "signin/base/UrlQuery.h"
#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/http/IdentityMgtSystemConnector.h"
#include "signin/http/TAVConnector.h"
#include "signin/http/ZolInternalStatus.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/OSUtils.h"
#include "signin/storage/StorageManager.h"
#include "signin/storage/UserPrincipalManager.h"

namespace orvex::zol::internal {
namespace {

constexpr char kComponent[] = "ZolCommonLib";
// KindOf wants this id and the type below together; a result with this id but another type ends up
// as Embedded.
constexpr char kSystemBrowserLoginId[] = "system_browser_login";
constexpr char kSystemBrowserLoginType[] = "SYSTEM_BROWSER_WORKFLOW";
constexpr char kExternalBrowserId[] = "susi_auth_external_browser_workflow";
constexpr char kJumpUrlId[] = "jump_url_handling_required";
constexpr int32_t kParsingError = 236;
constexpr int32_t kInternalError = 501;

template <typename Write>
void Log(Write&& write) {
    WithLibraryLogger(kComponent, std::forward<Write>(write));
}

// A connector status has to pass through this mapping before it is cast to ZolStatusCode; the
// constants above are already ZolStatusCode values and skip it.
int32_t Translate(ZolInternalStatus status) {
    return static_cast<int32_t>(MapInternalStatusToZolStatusCode(static_cast<uint32_t>(status)));
}

// The kind settles three things in ProcessAuthorizationResult: whether a device token or a code is
// read from the URL, which intercept URL a code must be at, and which connector call redeems it.
enum class Kind { SystemBrowserLogin, ExternalBrowser, JumpUrl, Embedded };

// Matches are exact, and whatever matches none of the known ids is Embedded, so an unknown
// workflow must still bring a code to the sign-in page's redirect origin.
Kind KindOf(const WorkflowResult& result) {
    if (result.GetId() == kSystemBrowserLoginId && result.GetType() == kSystemBrowserLoginType)
        return Kind::SystemBrowserLogin;
    if (result.GetId() == kExternalBrowserId) return Kind::ExternalBrowser;
    if (result.GetId() == kJumpUrlId) return Kind::JumpUrl;
    return Kind::Embedded;
}

// Where a code workflow ends: a jump workflow's recorded redirect (or the default), else the
// sign-in page's redirect origin with its "/".
std::string InterceptUrlOf(Kind kind, const WorkflowResult& workflow) {
    // The redirect is looked up by the workflow's instance id, the same id that later goes along
    // with the code. It is returned as recorded, without an added "/", so StartsWithIntercept must
    // judge the character that follows it.
    if (kind == Kind::JumpUrl) {
        std::string clientId, clientSecret, scope, redirect;
        if (TAVConnector::GetTAVConfigFromMap(workflow.GetInstanceId(), clientId, clientSecret, scope,
                                              redirect) &&
            !redirect.empty())
            return redirect;
        return TAVConnector::DefaultInterceptUrl();
    }
    auto config = ZolLibFactory::GetInstance()->GetLibConfig();
    return (config && !config->GetRedirectOrigin().empty() ? config->GetRedirectOrigin()
                                                           : TAVConnector::DefaultInterceptUrl()) +
           "/";
}

// The URL starts with the intercept URL and goes on, if at all, at a path, query or fragment
// boundary: "https://a.example" does not cover "https://a.example.evil/".
bool StartsWithIntercept(const std::string& url, const std::string& intercept) {
    // An empty intercept is refused first because it would be a prefix of every URL. A URL shorter
    // than the intercept fails the compare too, so the index used further down stays in range.
    if (intercept.empty() || url.compare(0, intercept.size(), intercept) != 0) return false;
    if (url.size() == intercept.size()) return true;
    const char last = intercept.back();
    const char next = url[intercept.size()];
    return last == '/' || last == '?' || next == '/' || next == '?' || next == '#';
}

// A stable identifier of the logged-in OS user.
std::string OsUserGuid() {
    std::string digest;
    // A failed digest call may have left something in the string, so it is cleared; callers get
    // either a full digest or an empty string.
    if (OSUtils::GetConsoleUserDigest(digest) != 0) digest.clear();
    return digest;
}

}  // namespace

// Reads a device token or a code from the workflow's URL, has the connector prove or redeem it,
// then saves the resulting device token as the principal. Each stage runs only if the one before
// it succeeded, and the first failure sets the status. The result object carries no data and is
// returned on failure too, so callers must go by the status.
APIStatusResult<ProcessAuthResultApiResult> ZolCommonLib::ProcessAuthorizationResult(const WorkflowResult& workflow) {
    ZolLibFactory* factory = ZolLibFactory::GetInstance();
    int32_t status = 0;
    // Exceptions end here as status 501, including the ones thrown below when no connector can be
    // made, so callers need to handle only a status.
    try {
        const std::string& url = workflow.GetResponse();
        const Kind kind = KindOf(workflow);
        std::string deviceToken;
        std::string code;
        // Only one of the two strings is filled, depending on the kind; the other stays empty for
        // the rest of the method.
        const AuthorizationUrlStatus urlStatus = kind == Kind::SystemBrowserLogin
                                                     ? GetDeviceTokenFromAuthorizationUrl(url, deviceToken)
                                                     : GetCodeFromAuthorizationUrl(url, code);
        // A parse that reports success but yields neither a token nor a code is also a parsing
        // error; otherwise an empty value would go to the connector.
        if (urlStatus != 0 || (deviceToken.empty() && code.empty())) {
            status = kParsingError;
        } else if (kind != Kind::SystemBrowserLogin &&
                   !StartsWithIntercept(url, InterceptUrlOf(kind, workflow))) {
            // A code counts only where the workflow's own page sends it.
            Log([&](Logger& log) {
                log.LogError("", "%s - the code is not at the workflow's intercept URL",
                             "ProcessAuthorizationResult");
            });
            status = kParsingError;
        } else {
            // This default connector is made for each kind, even though an external browser
            // sign-in may swap it for one with its own client below.
            auto connector = factory->CreateTAVConnector("", "", "");
            if (!connector) throw std::runtime_error("no identity connector");
            // Only a jump workflow marks the token as new; the flag goes unchanged to
            // SavePrincipal.
            const bool newDeviceToken = kind == Kind::JumpUrl;
            std::string tokenResponse;
            // Says whether tokenResponse may be handed to SavePrincipal. It must stay false unless
            // the response holds the profile, because SavePrincipal gets an empty string
            // otherwise.
            bool profileInResponse = false;
            ZolInternalStatus connectorStatus = TAV_SUCCESS;
            if (kind == Kind::SystemBrowserLogin) {
                // The token came from a URL: one forced token request proves it before it is kept.
                const std::string identifier = factory->GetIdentifierForTAVInteraction(false);
                bool replaced = false;
                connectorStatus = connector->FetchAccessTokenFromDeviceToken(deviceToken, identifier, tokenResponse,
                                                                             replaced, true);
                if (connectorStatus == 0 && replaced) {
                    // The service replaced the token (and it was stored): keep the new one.
                    TAVTokenRecord record;
                    // From here on deviceToken is what gets saved, so the replacement must be
                    // copied into it before the save; saving the URL's token would overwrite the
                    // newer one.
                    if (connector->ParseTAVFetchAccessTokenResponse(tokenResponse, record) == 0 &&
                        !record.device_token.empty())
                        deviceToken = record.device_token;
                }
                // The check's answer is what the identity update would fetch again: hand it on.
                profileInResponse = connectorStatus == 0;
            } else {
                const std::string identifier = factory->GetIdentifierForTAVInteraction(false);
                std::string accessToken;
                uint64_t expiresIn = 0;
                if (kind == Kind::ExternalBrowser) {
                    const ZolConfigEntry client = GetExternalBrowserClient();
                    // Without a configured external client id the default connector is used; with
                    // one, the code is redeemed under that client's id and secret.
                    auto external = client.ClientID.empty()
                                        ? connector
                                        : factory->CreateTAVConnector("", client.ClientID, client.ClientSecret);
                    if (!external) throw std::runtime_error("no identity connector");
                    // This call has no output for profileInResponse, so the flag stays false and
                    // the save gets no response text, although tokenResponse is filled.
                    connectorStatus = external->FetchDeviceTokenFromAuthCodeForSystemBrowser(
                        code, identifier, deviceToken, accessToken, expiresIn, tokenResponse);
                } else {
                    // The instance id is passed only for a jump workflow, whose redirect was
                    // looked up with it in InterceptUrlOf; an embedded sign-in sends an empty one.
                    const std::string instanceId = kind == Kind::JumpUrl ? workflow.GetInstanceId() : std::string();
                    connectorStatus = connector->FetchDeviceTokenForAuthCode(code, identifier, instanceId, deviceToken,
                                                                             accessToken, expiresIn, profileInResponse,
                                                                             tokenResponse);
                }
            }
            // When the connector fails, nothing is saved: the stored principal is left to
            // SavePrincipal, which is reached only in the other branch.
            if (connectorStatus != 0) {
                status = Translate(connectorStatus);
                Log([&](Logger& log) {
                    log.LogError("", "Unable to fetch device token from TAV, received error %d", status);
                });
            } else {
                Log([&](Logger& log) {
                    log.LogInfo("%s - is a new dt : %d", "ProcessAuthorizationResult", newDeviceToken ? 1 : 0);
                });
                // Starts as a failure, so a missing principal manager is reported through
                // MapPrincipalSaveStatus instead of passing as a successful save.
                PrincipalMgrOperationStatus principalStatus = 1;
                if (auto manager = factory->CreateUserPrincipalManager()) {
                    const std::string identifier = factory->GetIdentifierForTAVInteraction(true);
                    principalStatus = manager->SavePrincipal(deviceToken, identifier, newDeviceToken,
                                                             profileInResponse ? tokenResponse : std::string());
                }
                // Without a storage manager this step is skipped and the returned status does not
                // change.
                if (auto storage = factory->CreateStorageManager(1)) storage->SaveOSUserGuid(OsUserGuid(), {});
                if (principalStatus != 0) {
                    status = static_cast<int32_t>(MapPrincipalSaveStatus(principalStatus));
                    Log([&](Logger& log) {
                        log.LogError("", "Unable to save device token, received error %d", status);
                    });
                }
            }
        }
    } catch (const std::exception& e) {
        const std::string what = e.what();
        Log([&](Logger& log) {
            log.LogError("", "Exception thrown in %s, %s", "ProcessAuthorizationResult", what.c_str());
        });
        status = kInternalError;
    } catch (...) {
        status = kInternalError;
    }
    Log([&](Logger& log) {
        log.LogInfo("%s - returned with ZolStatusCode:%d", "ProcessAuthorizationResult", status);
    });
    return APIStatusResult<ProcessAuthResultApiResult>(static_cast<ZolStatusCode>(status),
                                                       std::make_shared<ProcessAuthResultApiResult>());
}

// Reads the stored principal and sorts the answer into three outcomes: a filled result, an empty
// result object, or no result object at all. Callers must test the pointer as well as the status.
// Nothing is caught here, so an exception from the manager reaches the caller.
APIStatusResult<GetPrincipalApiResult> ZolCommonLib::GetPrincipal() {
    APIStatusResult<GetPrincipalApiResult> result(static_cast<ZolStatusCode>(0));
    int32_t status = 0;
    auto manager = ZolLibFactory::GetInstance()->CreateUserPrincipalManager();
    if (!manager) {
        // No manager means status 503 and a null result, unlike a read that finds no principal.
        status = 503;
    } else {
        PrincipalMgrOperationStatus principalStatus = 0;
        auto principal = manager->GetUserPrincipal(principalStatus);
        // A principal without a device token counts as none: it falls to the last branch, which
        // returns status 0 with an empty result object.
        if (principalStatus == 0 && principal && !principal->GetDeviceToken().empty()) {
            result.result = std::make_shared<GetPrincipalApiResult>(principal->GetIdentifierForTavInteraction(),
                                                                    principal->GetDeviceToken(),
                                                                    principal->GetUserGuid(), std::string());
        } else if (principalStatus == 6) {
            // Principal status 6 has its own code, 218, and leaves the result null; it is not
            // passed through MapPrincipalReadStatus.
            status = 218;
        } else {
            // Principal status 0 is kept as 0 here, so "nobody is signed in" is a success with an
            // empty result; other values are mapped and still come with the empty object.
            if (principalStatus != 0) status = static_cast<int32_t>(MapPrincipalReadStatus(principalStatus));
            result.result = std::make_shared<GetPrincipalApiResult>();
        }
    }
    // Replaces the provisional 0 the result was built with, so the branches above need to set only
    // the local status.
    result.status = make_error_code(static_cast<ZolStatusCode>(status));
    Log([&](Logger& log) { log.LogInfo("%s - returned with ZolStatusCode:%d", "GetPrincipal", status); });
    return result;
}

// Saves a device token that is already known to be new, so the flag is fixed to true and the token
// response is handed on without a check for a profile.
int32_t ZolCommonLib::HandleNewDeviceTokenStorage(const std::string& deviceToken, const std::string& tokenResponse) {
    ZolLibFactory* factory = ZolLibFactory::GetInstance();
    // As in ProcessAuthorizationResult, the initial 1 makes a missing manager come out as a failed
    // save.
    PrincipalMgrOperationStatus principalStatus = 1;
    if (auto manager = factory->CreateUserPrincipalManager()) {
        const std::string identifier = factory->GetIdentifierForTAVInteraction(false);
        principalStatus = manager->SavePrincipal(deviceToken, identifier, true, tokenResponse);
    }
    const int32_t status = static_cast<int32_t>(MapPrincipalSaveStatus(principalStatus));
    const std::string text = ZolStatusToString(status);
    Log([&](Logger& log) {
        log.LogInfo("%s - save user principal status: %d, mapped status %s", "HandleNewDeviceTokenStorage",
                    principalStatus, text.c_str());
    });
    return status;
}

}  // namespace orvex::zol::internal

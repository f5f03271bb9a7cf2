/*
 * Carries out the library's token, invalidation and proxy-credential operations. Each call gets
 * its helpers from the factory and turns a missing one into a status instead of failing outright.
 * Token calls read the device token from the stored principal and pass it to the connector, and a
 * refused token leads to HandleTokenInvalidation. Connector, principal and storage each number
 * their statuses their own way, so results are mapped to ZolStatusCode before they are returned.
 */
#include "signin/api/ZolCommonLib.h"

#include "signin/api/ZolLibrary.h"
#include "signin/api/ZolStatusTables.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/http/IdentityMgtSystemConnector.h"
#include "signin/http/ZolInternalStatus.h"
#include "signin/platform/LibraryLog.h"
#include "signin/storage/InMemoryStorage.h"
#include "signin/storage/SecureStorageStatus.h"
#include "signin/storage/StorageManager.h"
#include "signin/storage/UserPrincipalManager.h"
#include "signin/storage/ZoluHelper.h"

namespace orvex::zol::internal {
namespace {

constexpr char kComponent[] = "ZolCommonLib";
// Every storage manager in this code is made with this one mode, so saving, reading and removing
// go through managers of the same kind.
constexpr int32_t kRunMode = 1;

template <typename Write>
void Log(Write&& write) {
    WithLibraryLogger(kComponent, std::forward<Write>(write));
}

// Callers take c_str() of the returned temporary inside the log call. It lives until that call
// ends, so the pointer must not be kept.
std::string Tag(int32_t status) {
    return std::to_string(status);
}

// A missing principal and one without a token both give an empty string; only the separate read
// status tells a failed read apart.
std::string DeviceTokenOf(const std::unique_ptr<UserPrincipalEntity>& principal) {
    return principal ? principal->GetDeviceToken() : std::string();
}

}  // namespace

// Created once and never deleted, so the pointer is never null and stays valid until the process
// ends.
ZolCommonLib* ZolCommonLib::GetInstance() {
    InstallZolLibrary();
    static ZolCommonLib* instance = new ZolCommonLib;
    return instance;
}

void ZolCommonLib::SetExternalBrowserClient(const ZolConfigEntry& client) {
    std::lock_guard<std::mutex> lock(clientMutex_);
    externalBrowserClient_ = client;
}

// Returns a copy made under the lock, so the caller never reads the strings while
// SetExternalBrowserClient replaces them.
ZolConfigEntry ZolCommonLib::GetExternalBrowserClient() const {
    std::lock_guard<std::mutex> lock(clientMutex_);
    return externalBrowserClient_;
}

void ZolCommonLib::LogApiStatus(const char* componentName, const char* operationName, const std::error_code& status) {
    const std::string message = status.message();
    // Comparing error codes checks the category as well as the number, so a zero from a foreign
    // category is logged as an error.
    const bool ok = status == make_error_code(static_cast<ZolStatusCode>(0));
    WithLibraryLogger(componentName, [&](Logger& log) {
        if (ok)
            log.LogInfo("%s Status: %s", operationName, message.c_str());
        else
            log.LogError(Tag(status.value()).c_str(), "%s Status: %s", operationName, message.c_str());
    });
}

APIStatusResult<GetTavAccessTokenApiResult> ZolCommonLib::TavAccessToken(bool forceRefresh) {
    return TavAccessTokenInternal("", "", forceRefresh);
}

// The principal supplies the device token, the connector trades it for an access token, and the
// mapped status decides what is returned. The result object is present on failures too, with empty
// texts where there is nothing to give.
APIStatusResult<GetTavAccessTokenApiResult> ZolCommonLib::TavAccessTokenInternal(const std::string& clientId,
                                                                                 const std::string& scope,
                                                                                 bool forceRefresh) {
    ZolLibFactory* factory = ZolLibFactory::GetInstance();
    std::string token;
    std::string workflow;
    int32_t status = 0;
    auto manager = factory->CreateUserPrincipalManager();
    auto connector = factory->CreateTAVConnector(scope, clientId, "");
    if (!manager || !connector) {
        status = 501;
    } else {
        PrincipalMgrOperationStatus principalStatus = 0;
        const std::string deviceToken = DeviceTokenOf(manager->GetUserPrincipal(principalStatus));
        const std::string identifier = factory->GetIdentifierForTAVInteraction(false);
        // Tested before the empty token, because a failed read leaves the token empty too and
        // would otherwise be reported as 218, nobody signed in.
        if (principalStatus != 0) {
            status = static_cast<int32_t>(MapPrincipalReadStatus(principalStatus));
        } else if (deviceToken.empty()) {
            // Nobody is signed in: not a success.
            status = 218;
        } else {
            bool newDeviceToken = false;
            // The token parameter receives the service's answer, not just a token: the 317 branch
            // below parses it although the call did not succeed.
            const ZolInternalStatus connectorStatus =
                connector->FetchAccessTokenFromDeviceToken(deviceToken, identifier, token, newDeviceToken, forceRefresh);
            // When the connector reports a replaced device token, the principal is read again to
            // see that one is stored. An empty one is only logged; the access token already
            // obtained is still returned.
            if (newDeviceToken && connectorStatus == 0) {
                PrincipalMgrOperationStatus again = 0;
                if (DeviceTokenOf(manager->GetUserPrincipal(again)).empty())
                    Log([](Logger& log) { log.LogError("Error getting fresh device token", "%s", "TavAccessTokenInternal"); });
            }
            // From here on the tests use mapped numbers; only the success checks look at the
            // connector's own status.
            status = static_cast<int32_t>(MapInternalStatusToZolStatusCode(static_cast<uint32_t>(connectorStatus)));
            if (connectorStatus != 0) {
                Log([&](Logger& log) {
                    log.LogError(Tag(status).c_str(), "%s Error in fetching Access Token", "TavAccessTokenInternal");
                });
            }
            // Callers never see these three: a 318, for instance, clears the local sign-in state
            // and leaves as 220, so they have one value to handle for a refused device token.
            if (status == 318 || status == 301 || status == 314) {
                HandleTokenInvalidation();
                status = 220;
            } else if (status == 317) {
                // The answer names the jump and its redirect address; together they become the
                // workflow text returned beside status 317.
                TAVTokenRecord record;
                connector->ParseTAVFetchAccessTokenResponse(token, record);
                connector->BuildJumpUrlWorkflow(record.jump, record.redirect_uri, workflow);
            }
        }
    }
    // Keeps the service's text for success and for 317, 324 and 326. With any other status, such
    // as 220, the caller gets an empty token and cannot mistake an error answer for one.
    if (status != 0 && status != 317 && status != 324 && status != 326) token.clear();
    APIStatusResult<GetTavAccessTokenApiResult> result(static_cast<ZolStatusCode>(status),
                                                       std::make_shared<GetTavAccessTokenApiResult>(token, workflow));
    // Only the status is logged; the token and workflow texts stay out.
    Log([&](Logger& log) { log.LogInfo("%s - returned with ZolStatusCode:%d", "TavAccessTokenInternal", status); });
    return result;
}

TavCachedAccessTokenResult ZolCommonLib::TavCachedAccessToken() {
    ZolLibFactory* factory = ZolLibFactory::GetInstance();
    // 503 is the answer unless the connector is reached: a missing principal manager, an empty
    // device token or a missing connector all leave it unchanged.
    TavCachedAccessTokenResult result{make_error_code(static_cast<ZolStatusCode>(503)), std::string()};
    // This value shows up in the closing log line when the connector was never asked; it does not
    // affect the returned status.
    int32_t connectorStatus = 44;
    if (auto manager = factory->CreateUserPrincipalManager()) {
        PrincipalMgrOperationStatus principalStatus = 0;
        const std::string deviceToken = DeviceTokenOf(manager->GetUserPrincipal(principalStatus));
        if (!deviceToken.empty()) {
            if (auto connector = factory->CreateTAVConnector("", "", "")) {
                connectorStatus = connector->GetCachedAccessToken(deviceToken, result.accessToken);
                const int32_t status =
                    static_cast<int32_t>(MapInternalStatusToZolStatusCode(static_cast<uint32_t>(connectorStatus)));
                result.status = make_error_code(static_cast<ZolStatusCode>(status));
                if (status != 0) {
                    // Whatever the connector wrote is dropped, so a non-empty token comes only
                    // with status 0.
                    result.accessToken.clear();
                    Log([&](Logger& log) {
                        log.LogError(Tag(status).c_str(), "%s Error in fetching Cached Access Token",
                                     "TavCachedAccessToken");
                    });
                }
            }
        }
    }
    const std::string text = "TAVConnectorStatus:" + std::to_string(connectorStatus);
    Log([&](Logger& log) {
        log.LogInfo("%s - Cached access token fetch status: %s", "TavCachedAccessToken", text.c_str());
    });
    return result;
}

// Each helper is tested on its own, so one the factory cannot supply does not keep the others from
// clearing their part. Step results are not examined and the caller learns nothing of them.
// Calling it with nobody signed in is allowed, as the profile sign-out does when there is no
// device token.
void ZolCommonLib::HandleTokenInvalidation() {
    Log([](Logger& log) { log.LogInfo("%s: invoked", "HandleTokenInvalidation"); });
    ZolLibFactory* factory = ZolLibFactory::GetInstance();
    auto manager = factory->CreateUserPrincipalManager();
    auto connector = factory->CreateTAVConnector("", "", "");
    auto storage = factory->CreateStorageManager(kRunMode);
    if (manager) manager->RemovePrincipal();
    if (connector) connector->ClearCaches();
    if (storage) storage->RemoveOSUserGuid();
    if (InMemoryStorage* memory = factory->GetInMemoryStorage()) memory->Flush();
}

std::error_code ZolCommonLib::SetProxyCredentials(const std::string& user, const std::string& password, bool store) {
    ZolLibFactory* factory = ZolLibFactory::GetInstance();
    // Stands in as the storage status when there is no storage manager, so that case goes through
    // the same mapping and logging as a failed save.
    int32_t storageStatus = 4;
    if (auto storage = factory->CreateStorageManager(kRunMode))
        storageStatus = storage->SaveProxyCredentials(user, password, store);
    // The helper is told only when the credentials are to be stored, whatever the save above
    // returned. The status handed back reflects the storage manager alone.
    if (store) {
        if (auto helper = factory->GetZoluHelper()) helper->SetProxyCredentials(user, password);
    }
    // Saving has a mapping of its own; GetProxyCredentials uses the read mapping, so one storage
    // status need not give the same code in both.
    const int32_t status = static_cast<int32_t>(MapStorageSaveStatus(storageStatus));
    const std::string storageText = SecureStorageStatusToString(static_cast<SecureStorageStatus>(storageStatus));
    const std::string statusText = ZolStatusToString(status);
    // Logs the storage status and the public status by name, leaving the user name and password
    // out.
    Log([&](Logger& log) {
        log.LogInfo("%s - returned with : %s & %s", "SetProxyCredentials", storageText.c_str(), statusText.c_str());
    });
    return make_error_code(static_cast<ZolStatusCode>(status));
}

APIStatusResult<GetProxyCredentialsApiResult> ZolCommonLib::GetProxyCredentials() {
    ZolLibFactory* factory = ZolLibFactory::GetInstance();
    std::string user;
    std::string password;
    // Overwritten by the storage manager's answer; without a manager it remains and takes the
    // failure branch below.
    int32_t storageStatus = 4;
    if (auto storage = factory->CreateStorageManager(kRunMode)) storageStatus = storage->GetProxyCredentials(user, password);
    APIStatusResult<GetProxyCredentialsApiResult> result;
    if (storageStatus == 0) {
        // User and password are handed over only for storage status 0; the other branch passes on
        // a mapped status and no credentials.
        result = APIStatusResult<GetProxyCredentialsApiResult>(
            static_cast<ZolStatusCode>(0), std::make_shared<GetProxyCredentialsApiResult>(user, password));
    } else {
        result = APIStatusResult<GetProxyCredentialsApiResult>(MapStorageReadStatus(storageStatus));
    }
    const std::string storageText = SecureStorageStatusToString(static_cast<SecureStorageStatus>(storageStatus));
    // Taken from the finished result, so the logged name matches the status the caller receives.
    const std::string statusText = ZolStatusToString(result.status.value());
    Log([&](Logger& log) {
        log.LogInfo("%s - returned with : %s & %s", "GetProxyCredentials", storageText.c_str(), statusText.c_str());
    });
    return result;
}

}  // namespace orvex::zol::internal

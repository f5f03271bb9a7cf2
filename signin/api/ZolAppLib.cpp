/*
 * Puts a gate in front of ZolCommonLib, which does the token and credential work. One shared
 * holder serves the process, and its atomic flag tells whether SetConfig has filled the library
 * factory. Gated operations test that flag and answer 2 while it is down; the others go straight
 * to the factory or the common library. Shutdown swaps in a holder whose flag is down and resets
 * the factory, so SetConfig has to run again before gated calls get through.
 */
#include "signin/api/ZolAppLib.h"

#include <mutex>

#include "signin/api/ZolLibrary.h"
#include "signin/base/LibraryVersion.h"
#include "signin/base/ZolEnvironment.h"
#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/LoggerAccessMutex.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/ZolFileUtils.h"

namespace orvex::zol {
namespace {

using internal::Logger;
using internal::ZolCommonLib;
using internal::ZolLibFactory;

// The mutex guards current: GetInstance and Shutdown both read or replace the pointer under it.
struct Holder {
    std::mutex mutex;
    std::shared_ptr<ZolAppLib> current;
};

// The holder is allocated once and never deleted, so a call made while statics are being destroyed
// at process exit still finds a live mutex.
Holder& TheHolder() {
    static auto* holder = new Holder;
    return *holder;
}

// Falls back to the process-wide object when the factory has no common library, so callers can use
// the pointer without a null test.
ZolCommonLib* Common() {
    internal::InstallZolLibrary();
    if (ZolCommonLib* common = ZolLibFactory::GetInstance()->GetCommonLib()) return common;
    return ZolCommonLib::GetInstance();
}

// T cannot be deduced from the empty argument list, so callers name it; it has to match the other
// branch of their conditional expression.
template <typename T>
APIStatusResult<T> NotConfigured() {
    return APIStatusResult<T>(static_cast<ZolStatusCode>(2));
}

}  // namespace

// The pointer is copied out under the lock, and that copy keeps the holder alive for the caller
// after the lock is gone.
std::shared_ptr<ZolAppLib> ZolAppLib::GetInstance() {
    internal::InstallZolLibrary();
    auto& holder = TheHolder();
    std::lock_guard<std::mutex> lock(holder.mutex);
    if (!holder.current) holder.current = std::make_shared<ZolAppLib>();
    return holder.current;
}

// The lock is held until the factory has been reset, so a concurrent GetInstance waits and cannot
// hand out the fresh holder halfway through. Nothing reached from ResetInstance may call
// GetInstance on this thread, because std::mutex is not recursive.
bool ZolAppLib::Shutdown() {
    internal::InstallZolLibrary();
    auto& holder = TheHolder();
    std::lock_guard<std::mutex> lock(holder.mutex);
    // Operations in flight keep the holder they fetched; new ones get the fresh one.
    holder.current = std::make_shared<ZolAppLib>();
    return ZolLibFactory::ResetInstance();
}

APIStatusResult<internal::SetConfigResultInternal> ZolAppLib::SetConfig(const ZolAppLibConfig& config) {
    // Starts out as a success with an inner value of 0; a refusal overwrites just the status and
    // leaves the inner object in place.
    APIStatusResult<internal::SetConfigResultInternal> result(static_cast<ZolStatusCode>(0),
                                                              std::make_shared<internal::SetConfigResultInternal>(0));
    if (configured_.load()) {
        result.status = make_error_code(static_cast<ZolStatusCode>(3));
        const std::string message = result.status.message();
        internal::WithLibraryLogger(name_, [&](Logger& log) { log.LogDebug("%s", message.c_str()); });
    } else {
        // Session logs: the first logger fetch of the process names the log file after the application.
        try {
            // The lock covers both the fetch and the first line written. Whatever is thrown in
            // this block is swallowed, so a log that cannot be opened does not stop the
            // configuration.
            std::lock_guard<std::mutex> lock(internal::LoggerAccessMutex());
            if (auto logger = ZolLibFactory::GetInstance()->GetLogger(name_, config.AppID.c_str(),
                                                                       config.AppVersion.c_str()))
                logger->LogInfo("-------- Initializing session logs --------");
        } catch (...) {
        }
        internal::ZolFileUtils::InitializeHook();
        uint32_t environment = config.Environment;
        if (environment == kZolEnvironmentDiscover) {
            internal::WithLibraryLogger(name_, [](Logger& log) {
                log.LogInfo("%s: Discovering environment", "SetConfig");
            });
        }
        // Runs for explicit values as well as for the discover value; the returned environment,
        // not the requested one, goes into the library configuration.
        environment = internal::ResolveEnvironment(environment);
        std::string osName;
        std::string osVersion;
        internal::OSUtils::GetOsName(osName);
        internal::OSUtils::GetOsVersion(osVersion);
        internal::WithLibraryLogger(name_, [&](Logger& log) {
            log.LogInfo("%s: OS Name=%s, OS Version=%s", "SetConfig", osName.c_str(), osVersion.c_str());
        });
        ZolLibFactory* factory = ZolLibFactory::GetInstance();
        // The object is shared as const, so code that has fetched it can go on reading it without
        // a lock; a change means handing over a new object.
        factory->SetLibConfig(std::make_shared<const internal::ZolLibConfigInternal>(
            config.ClientID, config.ClientSecret, config.Scope, config.AppID, config.AppVersion,
            internal::kZolLibVersion, osName, osVersion, environment, nullptr));
        factory->SetAppSandboxed(config.Sandboxed);
        // Raised after the factory has received the configuration and the sandbox flag, so a gated
        // operation that reads true finds both in place.
        configured_.exchange(true);
        Common()->SetExternalBrowserClient(config.ExternalBrowserClient);
    }
    // Cast to long to match the %ld in the format below. The client secret is deliberately absent
    // from that line and should stay out of the logs.
    const long runMode = static_cast<long>(config.ZolRunMode);
    internal::WithLibraryLogger(name_, [&](Logger& log) {
        log.LogInfo("SetConfig succeeded - %s: ClientID=%s, AppID=%s, AppVersion=%s, ZolRunMode=%ld", "SetConfig",
                    config.ClientID.c_str(), config.AppID.c_str(), config.AppVersion.c_str(), runMode);
    });
    return result;
}

std::error_code ZolAppLib::SetAppRuntimeConfig(const ZolAppRuntimeConfig& config) {
    // The factory gets its own const copy, so the caller may change or destroy its object as soon
    // as this returns.
    ZolLibFactory::GetInstance()->SetAppRuntimeConfig(std::make_shared<const ZolAppRuntimeConfig>(config));
    internal::WithLibraryLogger(name_, [&](Logger& log) {
        log.LogInfo("%s: AppLocale=%s", "SetAppRuntimeConfig", config.AppLocale.c_str());
    });
    return make_error_code(static_cast<ZolStatusCode>(0));
}

APIStatusResult<GetTavAccessTokenApiResult> ZolAppLib::TavAccessToken(bool forceRefresh) {
    // The flag belongs to this holder and is read once per call. A refusal is logged through the
    // same LogApiStatus line as a real answer.
    auto result = configured_.load() ? Common()->TavAccessToken(forceRefresh) : NotConfigured<GetTavAccessTokenApiResult>();
    ZolCommonLib::LogApiStatus(name_, "TavAccessToken", result.status);
    return result;
}

internal::TavCachedAccessTokenResult ZolAppLib::TavCachedAccessToken() {
    // The refusal pairs status 2 with an empty token and, unlike the other gated calls, writes no
    // status line here.
    if (!configured_.load()) return {make_error_code(static_cast<ZolStatusCode>(2)), std::string()};
    return Common()->TavCachedAccessToken();
}

APIStatusResult<GetTavContinueTokenApiResult> ZolAppLib::TavContinueToken(const std::string& bearer,
                                                                          const std::string& targetClientId,
                                                                          const std::string& targetRedirectUri,
                                                                          const std::string& targetScope,
                                                                          const std::string& targetResponseType) {
    // The gate comes before any look at the arguments, so an unconfigured holder answers 2 even
    // for an empty bearer.
    auto result = configured_.load() ? Common()->TavContinueToken(bearer, targetClientId, targetRedirectUri,
                                                                  targetScope, targetResponseType)
                                     : NotConfigured<GetTavContinueTokenApiResult>();
    ZolCommonLib::LogApiStatus(name_, "TavContinueToken", result.status);
    return result;
}

APIStatusResult<GetPrincipalApiResult> ZolAppLib::GetPrincipal() {
    auto result = configured_.load() ? Common()->GetPrincipal() : NotConfigured<GetPrincipalApiResult>();
    ZolCommonLib::LogApiStatus(name_, "GetPrincipal", result.status);
    return result;
}

APIStatusResult<ProcessAuthResultApiResult> ZolAppLib::ProcessAuthorizationResult(const WorkflowResult& workflow) {
    auto result = configured_.load() ? Common()->ProcessAuthorizationResult(workflow)
                                     : NotConfigured<ProcessAuthResultApiResult>();
    ZolCommonLib::LogApiStatus(name_, "ProcessAuthorizationResult", result.status);
    return result;
}

int32_t ZolAppLib::GetTavSusiInternalExternalBrowserUrls(std::string& internalUrl, std::string& externalUrl) {
    // Returns a bare status number instead of a result object; the two addresses come back through
    // the reference parameters.
    return Common()->GetTavSusiInternalExternalBrowserUrls(internalUrl, externalUrl);
}

std::error_code ZolAppLib::SetProxyCredentials(const std::string& user, const std::string& password, bool store) {
    // No status line is written here because the common library logs the outcome itself; the same
    // goes for GetProxyCredentials.
    return Common()->SetProxyCredentials(user, password, store);
}

APIStatusResult<GetProxyCredentialsApiResult> ZolAppLib::GetProxyCredentials() {
    return Common()->GetProxyCredentials();
}

void ZolAppLib::HandleTokenInvalidation() {
    Common()->HandleTokenInvalidation();
}

internal::InMemoryStorage* ZolAppLib::GetInMemoryStorage() {
    // This path bypasses Common(), which would otherwise install the library, so it does that
    // itself before asking the factory. Library code tests the factory's pointer for null before
    // using it.
    internal::InstallZolLibrary();
    return ZolLibFactory::GetInstance()->GetInMemoryStorage();
}

void ZolAppLib::LocalSignOutPlatformStep() {
    ZolLibFactory::GetInstance()->LocalSignOutPlatformStep();
}

}  // namespace orvex::zol

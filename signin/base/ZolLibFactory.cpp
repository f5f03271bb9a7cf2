/*
 * Keeps the library's process-wide state in one instance and hands out the objects and services
 * that other layers have installed. Installed functions live apart from the instance, so they
 * outlast ResetInstance, which stops running services and empties the instance in place. Settings
 * such as the VDI and sync flags are looked up on first use and remembered until a reset. Each
 * group of members has its own mutex, and installed functions are copied out under the provider
 * lock and called after it is released.
 */
#include "signin/base/ZolLibFactory.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/homefiles/FileAtPath.h"
#include "platform/homefiles/HomeFiles.h"

#include "signin/base/OrvexEndpointConfig.h"
#include "signin/base/ZolAppLibConfig.h"
#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolOSUtils.h"
#include "signin/platform/DeviceIdentifier.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/Logger.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/SessionId.h"
#include "signin/platform/ZolFileUtils.h"
#include "signin/platform/ZolTelemetryPort.h"

namespace orvex::zol::internal {
namespace {

constexpr char kInitState[] = "INIT_STATE";
constexpr char kWorkflowState[] = "WORKFLOW_STATE";
constexpr char kKcOpsSyncroFile[] = "ZolKcOpsSyncroEnable.config";
constexpr char kComponent[] = "ZolLibFactory";
constexpr size_t kMaxKcOpsSyncroBytes = 64;
constexpr int32_t kDeviceIdChangeEvent = 448;
constexpr int32_t kDeviceIdChangeCode = 508;

// What the libraries above installed; kept across resets.
struct Installed {
    // Guards the four members below; hold it only to copy or replace them, not while calling one.
    std::mutex mutex;
    TAVConnectorProvider tavConnector;
    StorageManagerProvider storageManager;
    LibraryServices services;
    StoredIdentifierReader storedIdentifier;
};

// Allocated once and not deleted, so it stays usable while other static objects are destroyed at
// exit.
Installed& Providers() {
    static auto* installed = new Installed;
    return *installed;
}

// Returns a copy made under the lock. The caller runs it unlocked, so a provider may itself
// install another one without deadlock, and a replacement made meanwhile leaves the running copy
// intact.
template <typename Member>
auto Take(Member Installed::*member) {
    auto& installed = Providers();
    std::lock_guard<std::mutex> lock(installed.mutex);
    return installed.*member;
}

// The same copy for a single function of the services record, which spares copying the whole
// record.
template <typename Fn>
Fn Service(Fn LibraryServices::*member) {
    auto& installed = Providers();
    std::lock_guard<std::mutex> lock(installed.mutex);
    return installed.services.*member;
}

// Serialises whole resets. It is separate from the member mutexes because ResetInstance takes
// those one after another while holding this one.
std::mutex& ResetMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

// An empty function is skipped and an exception is swallowed. The catch is needed: with noexcept,
// an exception that got out would end the process.
template <typename Fn, typename... Args>
void RunQuietly(const Fn& fn, Args&&... args) noexcept {
    if (!fn) return;
    try {
        fn(std::forward<Args>(args)...);
    } catch (...) {
    }
}

}  // namespace

ZolLibFactory::ZolLibFactory() = default;

ZolLibFactory* ZolLibFactory::GetInstance() {
    // Made once; ResetInstance empties it in place instead of destroying it.
    static ZolLibFactory* instance = new ZolLibFactory;
    // Marks on every call, not just the first, so use after a reset is noticed again.
    LibraryLogger::MarkUsed();
    return instance;
}

bool ZolLibFactory::InLoggerSetUp() {
    return LibraryLogger::InSetUp();
}

// Library state, logger and session id are kept by LibraryLogger and SessionId; this method and
// the forwarding ones around it touch no member and take no lock of the factory.
void ZolLibFactory::SetLibraryState(const std::string& value, bool force) {
    LibraryLogger::SetLibraryState(value, force);
}

std::string ZolLibFactory::GetLibraryState() {
    return LibraryLogger::GetLibraryState();
}

void ZolLibFactory::SetShutdownState() {
    LibraryLogger::SetShutdownState();
}

std::shared_ptr<Logger> ZolLibFactory::GetLogger(const char* componentName, const char* applicationName,
                                                 const char* suffix) {
    return LibraryLogger::Get(componentName, applicationName, suffix);
}

std::string ZolLibFactory::GetSessionId() {
    return SessionId::Get();
}

void ZolLibFactory::SetLibConfig(std::shared_ptr<const ZolLibConfigInternal> config) {
    {
        std::lock_guard<std::mutex> lock(configMutex_);
        // After the swap the parameter holds the earlier configuration, whose destructor then runs
        // without the lock held.
        libConfig_.swap(config);
    }
    config.reset();  // the earlier configuration, outside the lock
    // Set after the swap, so code that reacts to the new state already finds the new
    // configuration.
    SetLibraryState(kInitState, false);
}

// The returned pointer shares ownership, so a caller's configuration stays valid when another
// thread replaces or resets it. Null before the first SetLibConfig and after a reset.
std::shared_ptr<const ZolLibConfigInternal> ZolLibFactory::GetLibConfig() const {
    std::lock_guard<std::mutex> lock(configMutex_);
    return libConfig_;
}

// Swaps and releases as SetLibConfig does, then asks for the workflow state instead of the initial
// one.
void ZolLibFactory::SetAppRuntimeConfig(std::shared_ptr<const ZolAppRuntimeConfig> config) {
    {
        std::lock_guard<std::mutex> lock(configMutex_);
        runtimeConfig_.swap(config);
    }
    config.reset();
    SetLibraryState(kWorkflowState, false);
}

std::shared_ptr<const ZolAppRuntimeConfig> ZolLibFactory::GetAppRuntimeConfig() const {
    std::lock_guard<std::mutex> lock(configMutex_);
    return runtimeConfig_;
}

// Picks the identifier in the order stored, remembered, newly generated. With cachedOnly the
// stored one is not consulted, but a missing identifier is still generated. A generated one is
// kept in memory only by this method.
std::string ZolLibFactory::GetIdentifierForTAVInteraction(bool cachedOnly) {
    // Held to the end, including the call of the stored identifier reader, so the reader must not
    // call this method: the mutex is not recursive.
    std::lock_guard<std::mutex> lock(identifierMutex_);
    if (!cachedOnly) {
        std::string stored;
        bool found = false;
        if (auto reader = Take(&Installed::storedIdentifier)) {
            try {
                found = reader(stored);
            } catch (...) {
                found = false;
            }
        }
        // An empty result counts as not found, and the remembered identifier stays in force.
        if (found && !stored.empty()) {
            tavIdentifier_ = stored;
            WithLibraryLogger(kComponent, [&](Logger& log) {
                log.LogDebug("%s: Device token identifier is %s", "GetIdentifierForTAVInteraction", stored.c_str());
            });
        }
    }
    if (tavIdentifier_.empty()) {
        std::string generated;
        // On failure the identifier stays empty and is returned so; the next call tries again.
        if (OSUtils::GenerateUuidString(generated) != 0 || generated.empty()) {
            WithLibraryLogger(kComponent, [](Logger& log) { log.LogFatal("", "Failed to generate the uuid"); });
        } else {
            tavIdentifier_ = generated;
            WithLibraryLogger(kComponent, [&](Logger& log) {
                log.LogDebug("%s: Genereated device token identifier is %s", "GetIdentifierForTAVInteraction",
                             generated.c_str());
            });
        }
    }
    // Reports a change once. If the last call returned A and the reader now gives B, the event
    // names both, and the next call that gives B is silent. The first call has nothing to compare
    // with and reports nothing.
    if (!lastTavIdentifier_.empty() && lastTavIdentifier_ != tavIdentifier_) {
        WithLibraryLogger(kComponent, [](Logger& log) {
            log.LogError("", "%s: device token identifier got modified", "GetIdentifierForTAVInteraction");
        });
        telemetry_port::SubmitZolStorageIngestEvent(
            kDeviceIdChangeEvent, kDeviceIdChangeCode, "-1",
            "Device id modified from " + lastTavIdentifier_ + " to " + tavIdentifier_, -1, ZolStorageEventDetails(),
            false);
    }
    lastTavIdentifier_ = tavIdentifier_;
    return tavIdentifier_;
}

std::string ZolLibFactory::GetPlatformIdentifier() {
    std::string digest;
    // The digest is computed on every call and before the lock is taken, so a slow lookup does not
    // hold up other callers. If it fails, the last good digest is returned, or an empty string
    // when there was none.
    const bool ok = OSUtils::GetPlatformUuidDigest(digest) == 0 && !digest.empty();
    std::lock_guard<std::mutex> lock(platformMutex_);
    if (ok) platformIdentifier_ = digest;
    return platformIdentifier_;
}

// Only a successful answer is remembered. A failed lookup returns false but leaves the flag
// unknown, so the next call asks the system again.
bool ZolLibFactory::IsVDIEnvironment() {
    std::lock_guard<std::mutex> lock(vdiMutex_);
    if (vdiUnknown_) {
        bool vdi = false;
        if (OSUtils::IsVDIEnvironment(vdi) == 0) {
            vdiFlag_ = vdi;
            vdiUnknown_ = false;
        } else {
            return false;
        }
    }
    return vdiFlag_;
}

bool ZolLibFactory::IsSyncAuthEnabled() {
    std::lock_guard<std::mutex> lock(syncAuthMutex_);
    if (syncAuthUnknown_) {
        // One attempt per factory: a failure leaves the flag false until the next reset.
        syncAuthUnknown_ = false;
        bool enabled = false;
        if (OSUtils::IsSyncAuthEnabled(enabled) == 0) syncAuthFlag_ = enabled;
    }
    return syncAuthFlag_;
}

// The file's presence turns the setting on; its text gives only the wait time. A file holding 250
// gives true and 250, an empty file true and 0, and no file false.
bool ZolLibFactory::GetIsKcOpsSyncroEnabled() {
    std::lock_guard<std::mutex> lock(kcOpsMutex_);
    if (kcOpsSyncUnread_) {
        kcOpsSyncEnabled_ = false;
        // Cleared before the attempt, so a missing folder or an unreadable file is not tried again
        // until a reset.
        kcOpsSyncUnread_ = false;
        std::string folder;
        if (ZolOSUtils::GetOperatingConfigsFolder(folder) == 0) {
            std::string path = folder + "/" + kKcOpsSyncroFile;
            std::string why;
            const int fd = lumaris::platform::homefiles::OpenFileAtPath(path, &why);
            // A missing file simply means the setting is off and is not logged. errno is read
            // straight after the open, before another call can change it.
            if (fd < 0 && errno != ENOENT) {
                // Saved because the logging calls may overwrite errno before the message is built.
                const int error = errno;
                WithLibraryLogger(kComponent, [&](Logger& log) {
                    log.LogError("", "%s: the setting file %s is left unread: %s", "GetIsKcOpsSyncroEnabled",
                                 path.c_str(), why.empty() ? std::strerror(error) : why.c_str());
                });
            }
            if (fd >= 0) {
                kcOpsSyncEnabled_ = true;
                std::string text;
                const bool read = lumaris::platform::homefiles::ReadOpenFile(fd, kMaxKcOpsSyncroBytes, text);
                ::close(fd);
                if (read && !text.empty()) {
                    try {
                        size_t used = 0;
                        unsigned long long value = std::stoull(text, &used, 10);
                        // stoull accepts a minus sign and wraps, so "-5" would come out as
                        // 18446744073709551611; a hyphen anywhere in the text therefore gives 0.
                        // Parsing stops at the first character that is no digit, so a trailing
                        // line break does no harm. Text without a leading number, or a number too
                        // large, throws and also gives 0.
                        kcOpsWaitTime_ = text.find('-') == std::string::npos ? value : 0;
                    } catch (...) {
                        kcOpsWaitTime_ = 0;
                    }
                }
                unsigned long waitTime = static_cast<unsigned long>(kcOpsWaitTime_);
                WithLibraryLogger(kComponent, [&](Logger& log) {
                    log.LogInfo("%s: KC Ops sync enabled, wait time config %lu", "GetIsKcOpsSyncroEnabled", waitTime);
                });
            }
        }
    }
    return kcOpsSyncEnabled_;
}

// Does not read the file itself: the value is 0 until GetIsKcOpsSyncroEnabled has run, so call
// that first.
uint64_t ZolLibFactory::GetKcOpsSyncroWaitTime() {
    std::lock_guard<std::mutex> lock(kcOpsMutex_);
    return kcOpsWaitTime_;
}

std::unique_ptr<IOrvexEndpointConfig> ZolLibFactory::CreateEndpointConfig() const {
    // The local pointer keeps the configuration alive during the call. Without a configuration the
    // function receives null.
    auto config = GetLibConfig();
    // The full qualification reaches the free function; the bare name would find this method.
    return ::orvex::zol::internal::CreateEndpointConfig(config.get());
}

std::shared_ptr<IdentityMgtSystemConnector> ZolLibFactory::CreateTAVConnector(const std::string& scope,
                                                                              const std::string& clientId,
                                                                              const std::string& clientSecret) {
    // Null, not an exception, tells the caller that no provider is installed; the other creating
    // methods and getters below do the same.
    auto provider = Take(&Installed::tavConnector);
    if (!provider) return nullptr;
    return provider(scope, clientId, clientSecret);
}

std::shared_ptr<StorageManager> ZolLibFactory::CreateStorageManager(int32_t runMode) {
    auto provider = Take(&Installed::storageManager);
    if (!provider) return nullptr;
    // A failed VDI lookup counts as 0 here, since IsVDIEnvironment then returns false.
    return provider(IsVDIEnvironment() ? 1 : 0, runMode);
}

std::shared_ptr<UserPrincipalManager> ZolLibFactory::CreateUserPrincipalManager() {
    auto create = Service(&LibraryServices::createUserPrincipalManager);
    return create ? create() : nullptr;
}

std::shared_ptr<UserPrincipalDao> ZolLibFactory::CreateUserPrincipalDao() {
    auto create = Service(&LibraryServices::createUserPrincipalDao);
    return create ? create() : nullptr;
}

std::shared_ptr<UserProfileDao> ZolLibFactory::CreateUserProfileDao() {
    auto create = Service(&LibraryServices::createUserProfileDao);
    return create ? create() : nullptr;
}

ZolCommonLib* ZolLibFactory::GetCommonLib() {
    auto get = Service(&LibraryServices::commonLib);
    return get ? get() : nullptr;
}

std::shared_ptr<ZoluHelper> ZolLibFactory::GetZoluHelper() {
    auto get = Service(&LibraryServices::zoluHelper);
    if (!get) return nullptr;
    auto config = GetLibConfig();
    // Id and version are joined without a separator, so "app" and "12" give "app12". Without a
    // configuration the service gets an empty string.
    return get(config ? config->GetAppId() + config->GetAppVersion() : std::string());
}

InMemoryStorage* ZolLibFactory::GetInMemoryStorage() {
    auto get = Service(&LibraryServices::inMemoryStorage);
    return get ? get() : nullptr;
}

// The started flag is set even if no service is installed or the service threw, so a later reset
// still calls the shutdown service.
void ZolLibFactory::StartIngest(int32_t flag) {
    RunQuietly(Service(&LibraryServices::startIngest), flag);
    ingestStarted_.store(true);
}

void ZolLibFactory::ShutdownIngest() {
    RunQuietly(Service(&LibraryServices::shutdownIngest));
    ingestStarted_.store(false);
}

// The flag follows the same rule as that of StartIngest: it records that a start was asked for,
// not that it succeeded.
void ZolLibFactory::StartSyncManager() {
    RunQuietly(Service(&LibraryServices::startSync));
    syncStarted_.store(true);
}

void ZolLibFactory::StopSyncManager() {
    RunQuietly(Service(&LibraryServices::stopSync));
    syncStarted_.store(false);
}

void ZolLibFactory::SetIngestUserFromProfile(const std::string& profile) {
    RunQuietly(Service(&LibraryServices::setIngestUserFromProfile), profile);
}

// Replaces the earlier provider; an empty one makes CreateTAVConnector return null again. Like the
// setters below, it needs no instance and does not mark the library as used.
void ZolLibFactory::SetTAVConnectorProvider(TAVConnectorProvider provider) {
    auto& installed = Providers();
    std::lock_guard<std::mutex> lock(installed.mutex);
    installed.tavConnector = std::move(provider);
}

void ZolLibFactory::SetStorageManagerProvider(StorageManagerProvider provider) {
    auto& installed = Providers();
    std::lock_guard<std::mutex> lock(installed.mutex);
    installed.storageManager = std::move(provider);
}

// Replaces the whole record, so services left empty in the new one are switched off even if the
// old record had them.
void ZolLibFactory::SetLibraryServices(LibraryServices services) {
    auto& installed = Providers();
    std::lock_guard<std::mutex> lock(installed.mutex);
    installed.services = std::move(services);
}

void ZolLibFactory::SetStoredIdentifierReader(StoredIdentifierReader reader) {
    auto& installed = Providers();
    std::lock_guard<std::mutex> lock(installed.mutex);
    installed.storedIdentifier = std::move(reader);
}

// Locks one group at a time and so cannot deadlock over lock order. In return the reset is not
// atomic: another thread may see an empty configuration beside an identifier not yet cleared. The
// started flags are left to the stop methods, which clear them.
void ZolLibFactory::ResetMembers() {
    {
        std::lock_guard<std::mutex> lock(configMutex_);
        libConfig_.reset();
        runtimeConfig_.reset();
    }
    appSandboxed_.store(false);
    {
        std::lock_guard<std::mutex> lock(identifierMutex_);
        tavIdentifier_.clear();
        // Cleared along with the current identifier, otherwise the first identifier after a reset
        // would be reported as a change.
        lastTavIdentifier_.clear();
    }
    {
        std::lock_guard<std::mutex> lock(platformMutex_);
        platformIdentifier_.clear();
    }
    {
        std::lock_guard<std::mutex> lock(vdiMutex_);
        vdiFlag_ = false;
        // Makes the next IsVDIEnvironment call ask the system again instead of returning the false
        // set above.
        vdiUnknown_ = true;
    }
    {
        std::lock_guard<std::mutex> lock(syncAuthMutex_);
        syncAuthFlag_ = false;
        syncAuthUnknown_ = true;
    }
    {
        std::lock_guard<std::mutex> lock(kcOpsMutex_);
        kcOpsSyncUnread_ = true;
        kcOpsSyncEnabled_ = false;
        kcOpsWaitTime_ = 0;
    }
}

// Returns whether the library had been used since the last reset. The order counts: caches go
// first, then running services stop, then the logger is released, and only after that are the
// members and remaining caches emptied.
bool ZolLibFactory::ResetInstance() {
    std::lock_guard<std::mutex> reset(ResetMutex());
    // Read before GetInstance, which sets the mark itself and would make the result true every
    // time.
    const bool used = LibraryLogger::WasUsed();
    ZolLibFactory* factory = GetInstance();
    RunQuietly(Service(&LibraryServices::clearConnectorCaches));
    RunQuietly(Service(&LibraryServices::releaseZoluHelper));
    RunQuietly(Service(&LibraryServices::clearInMemoryStorage));

    // What destroying the instance did: shutdown state, services stopped, logger released.
    SetShutdownState();
    // Only services whose start was asked for are stopped, sync before ingest.
    if (factory->syncStarted_.load()) factory->StopSyncManager();
    if (factory->ingestStarted_.load()) factory->ShutdownIngest();
    std::shared_ptr<Logger> logger = LibraryLogger::Release();
    logger.reset();  // removes and deletes its targets once the last holder lets go
    factory->ResetMembers();

    SessionId::Reset();
    RunQuietly(Service(&LibraryServices::clearProxyCache));
    DeviceIdentifierFactory::ClearCache();
    LibraryLogger::Reset();
    // Comes last, because the GetInstance call above has set the mark; otherwise the next reset
    // would report use that was only this one.
    LibraryLogger::ClearUsed();
    return used;
}

namespace testhooks {
// Puts back the same three values as ResetMembers, so the next query reads the file again while
// the rest of the factory keeps its state.
void ResetKcOpsSyncro() {
    ZolLibFactory* factory = ZolLibFactory::GetInstance();
    std::lock_guard<std::mutex> lock(factory->kcOpsMutex_);
    factory->kcOpsSyncUnread_ = true;
    factory->kcOpsSyncEnabled_ = false;
    factory->kcOpsWaitTime_ = 0;
}

// Both strings have to go: with only the current one cleared, the next identifier would be
// compared with the old one and reported as modified.
void ResetIdentifierForTAVInteraction() {
    ZolLibFactory* factory = ZolLibFactory::GetInstance();
    std::lock_guard<std::mutex> lock(factory->identifierMutex_);
    factory->tavIdentifier_.clear();
    factory->lastTavIdentifier_.clear();
}
}  // namespace testhooks

}  // namespace orvex::zol::internal

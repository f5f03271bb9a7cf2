#pragma once
// The sign-in library's process-wide factory: configuration, library state and the one shared logger
// (both kept by signin/platform/LibraryLog.h), cached platform answers, the device identifier for the
// identity service, the creators of the library's objects and the start and stop of its background
// services.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace orvex::zol::internal {

class Logger;
class ZolLibConfigInternal;
class IOrvexEndpointConfig;
class IdentityMgtSystemConnector;
class StorageManager;
class UserPrincipalManager;
class UserPrincipalDao;
class UserProfileDao;
class ZolCommonLib;
class ZoluHelper;
class InMemoryStorage;

}  // namespace orvex::zol::internal
namespace orvex::zol {
class ZolAppRuntimeConfig;
}  // namespace orvex::zol
namespace orvex::zol::internal {

// Creators of objects that live in higher sign-in libraries. Each returns null when it cannot make one.
using TAVConnectorProvider = std::function<std::shared_ptr<IdentityMgtSystemConnector>(
    const std::string& scope, const std::string& clientId, const std::string& clientSecret)>;
using StorageManagerProvider = std::function<std::shared_ptr<StorageManager>(uint32_t vdi, int32_t runMode)>;

// What the library above installs so that the factory can reach storage, identity and telemetry
// objects (ZolLibrary.h installs them all). An empty member makes its operation do nothing (creators
// and getters answer null, the stored-identifier reader finds nothing).
struct LibraryServices {
    std::function<std::shared_ptr<UserPrincipalManager>()> createUserPrincipalManager;
    std::function<std::shared_ptr<UserPrincipalDao>()> createUserPrincipalDao;
    std::function<std::shared_ptr<UserProfileDao>()> createUserProfileDao;
    std::function<ZolCommonLib*()> commonLib;
    std::function<std::shared_ptr<ZoluHelper>(const std::string& callerName)> zoluHelper;
    std::function<InMemoryStorage*()> inMemoryStorage;
    // Teardown steps of ResetInstance.
    std::function<void()> clearConnectorCaches;
    std::function<void()> releaseZoluHelper;
    std::function<void()> clearInMemoryStorage;
    std::function<void()> clearProxyCache;
    // Background services.
    std::function<void(int32_t flag)> startIngest;
    std::function<void()> shutdownIngest;
    std::function<void()> startSync;
    std::function<void()> stopSync;
    std::function<void(const std::string& profile)> setIngestUserFromProfile;
};

// The stored principal's identifier for identity-service interaction: true with it when a principal
// could be read.
using StoredIdentifierReader = std::function<bool(std::string& identifier)>;

namespace testhooks {
// Makes the factory look at the keychain-operation configuration file again.
void ResetKcOpsSyncro();
// Forgets the factory's device identifier for the identity service.
void ResetIdentifierForTAVInteraction();
}  // namespace testhooks

class ZolLibFactory {
public:
    // The factory, made on first use; never null and never destroyed: ResetInstance returns it to what
    // a fresh one holds, so callers on other threads never hold a dangling pointer.
    static ZolLibFactory* GetInstance();
    // Tears the library down (connector caches, helper bridge, in-memory store, background services,
    // logger, configurations, cached answers, session id, proxy and device-identifier caches) and
    // forces "WORKFLOW_STATE". True when the factory had been used since the last reset.
    static bool ResetInstance();

    // Library state: "" at start, "INIT_STATE", "WORKFLOW_STATE", "SHUTDOWN_STATE". Without force a
    // state of "SHUTDOWN_STATE" is kept.
    static void SetLibraryState(const std::string& state, bool force);
    static std::string GetLibraryState();
    // The first call (until the next ResetInstance) puts the library in its shutdown state.
    static void SetShutdownState();

    // The library logger with the component name set on it; empty once the library is shutting down
    // or when making it fails. The first call sets up the "ZOL" file target (file "ZOLClient_" +
    // applicationName + suffix + ".log", "default" when both are empty). Callers hold
    // LoggerAccessMutex around this call and their one log call.
    std::shared_ptr<Logger> GetLogger(const char* componentName, const char* applicationName,
                                      const char* suffix);
    // The library session identifier (kept until ResetInstance).
    static std::string GetSessionId();
    // True on a thread that is setting up the logger inside GetLogger (log sites then write nothing).
    static bool InLoggerSetUp();

    // The application's declaration that it runs in the application sandbox; false until set.
    void SetAppSandboxed(bool sandboxed) { appSandboxed_.store(sandboxed); }
    bool IsAppSandboxed() const { return appSandboxed_.load(); }

    // Replaces the library configuration (readers holding the earlier one keep it until they let go)
    // and moves the library state to "INIT_STATE" unless it is shutting down. Null clears it.
    void SetLibConfig(std::shared_ptr<const ZolLibConfigInternal> config);
    // The configuration in force, or null. A snapshot: it never changes under the caller.
    std::shared_ptr<const ZolLibConfigInternal> GetLibConfig() const;
    // The runtime configuration (locale); setting one moves the state to "WORKFLOW_STATE" unless it is
    // shutting down.
    void SetAppRuntimeConfig(std::shared_ptr<const ZolAppRuntimeConfig> config);
    std::shared_ptr<const ZolAppRuntimeConfig> GetAppRuntimeConfig() const;

    // The device identifier sent to the identity service: the stored principal's (unless cachedOnly),
    // else the one kept by this factory, else a new UUID. A change is logged and reported once.
    std::string GetIdentifierForTAVInteraction(bool cachedOnly);
    // The platform identifier digest, asked on every call; the last good answer ("" before one).
    std::string GetPlatformIdentifier();
    // Cached platform answers: VDI asked again while the platform fails; SyncAuth asked once.
    bool IsVDIEnvironment();
    bool IsSyncAuthEnabled();

    // Whether keychain operations take their cross-process lock files: true when
    // "ZolKcOpsSyncroEnable.config" is in the OperatingConfigs folder, looked at once per factory.
    bool GetIsKcOpsSyncroEnabled();
    // The lock wait read from that file; 0 when none or not a number.
    uint64_t GetKcOpsSyncroWaitTime();

    // Creators (null until the library installed its services).
    std::unique_ptr<IOrvexEndpointConfig> CreateEndpointConfig() const;
    // Settings take the configuration's value for each empty argument; without a configuration the
    // connector holds no settings.
    std::shared_ptr<IdentityMgtSystemConnector> CreateTAVConnector(const std::string& scope,
                                                                   const std::string& clientId,
                                                                   const std::string& clientSecret);
    std::shared_ptr<StorageManager> CreateStorageManager(int32_t runMode);
    std::shared_ptr<UserPrincipalManager> CreateUserPrincipalManager();
    std::shared_ptr<UserPrincipalDao> CreateUserPrincipalDao();
    std::shared_ptr<UserProfileDao> CreateUserProfileDao();
    ZolCommonLib* GetCommonLib();
    // The helper bridge named by application id + version (an empty name before configuration).
    std::shared_ptr<ZoluHelper> GetZoluHelper();
    InMemoryStorage* GetInMemoryStorage();
    void LocalSignOutPlatformStep() {}

    // Background services, started and stopped on the controller's behalf.
    void StartIngest(int32_t flag);
    void ShutdownIngest();
    void StartSyncManager();
    void StopSyncManager();
    bool IsIngestStarted() const { return ingestStarted_.load(); }
    bool IsSyncStarted() const { return syncStarted_.load(); }
    void SetIngestUserFromProfile(const std::string& profile);

    // Installation of the creators and services (process-wide; kept across ResetInstance).
    static void SetTAVConnectorProvider(TAVConnectorProvider provider);
    static void SetStorageManagerProvider(StorageManagerProvider provider);
    static void SetLibraryServices(LibraryServices services);
    static void SetStoredIdentifierReader(StoredIdentifierReader reader);

private:
    ZolLibFactory();
    void ResetMembers();
    friend void testhooks::ResetKcOpsSyncro();
    friend void testhooks::ResetIdentifierForTAVInteraction();

    std::atomic<bool> ingestStarted_{false};
    std::atomic<bool> syncStarted_{false};
    std::atomic<bool> appSandboxed_{false};

    mutable std::mutex configMutex_;
    std::shared_ptr<const ZolLibConfigInternal> libConfig_;
    std::shared_ptr<const ZolAppRuntimeConfig> runtimeConfig_;

    std::mutex identifierMutex_;
    std::string tavIdentifier_;
    std::string lastTavIdentifier_;

    std::mutex platformMutex_;
    std::string platformIdentifier_;

    std::mutex vdiMutex_;
    bool vdiFlag_ = false;
    bool vdiUnknown_ = true;

    std::mutex syncAuthMutex_;
    bool syncAuthFlag_ = false;
    bool syncAuthUnknown_ = true;

    std::mutex kcOpsMutex_;
    bool kcOpsSyncUnread_ = true;
    bool kcOpsSyncEnabled_ = false;
    uint64_t kcOpsWaitTime_ = 0;
};

namespace testhooks {
// Tests written before ResetInstance existed call it by this name.
inline void ResetLibraryLogging() {
    ZolLibFactory::ResetInstance();
}
}  // namespace testhooks

}  // namespace orvex::zol::internal

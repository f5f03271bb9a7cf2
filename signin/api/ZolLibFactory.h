#pragma once
// The sign-in library's process-wide factory: the library state and the one shared logger.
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

}  // namespace orvex::zol::internal
namespace orvex::zol {
class ZolAppRuntimeConfig;
}  // namespace orvex::zol
namespace orvex::zol::internal {

// Creators of objects that live in higher sign-in libraries, installed by their initialiser
// (InstallSigninProviders). Each returns null when it cannot make one.
using TAVConnectorProvider = std::function<std::shared_ptr<IdentityMgtSystemConnector>(
    const std::string& scope, const std::string& clientId, const std::string& clientSecret)>;
using StorageManagerProvider = std::function<std::shared_ptr<StorageManager>(int32_t runMode)>;

namespace testhooks {
// Drops the logger and its targets and leaves the shutdown state, as in a fresh process.
void ResetLibraryLogging();
// Makes the factory look at the keychain-operation configuration file again.
void ResetKcOpsSyncro();
}  // namespace testhooks

class ZolLibFactory {
public:
    // The factory, made on first use; it lives until the process ends. Never null.
    static ZolLibFactory* GetInstance();

    // The library logger with the component name set on it; empty once the library is shutting down
    // or when making it fails. The first call sets up the "ZOL" file target (file "ZOLClient_" +
    // applicationName + suffix + ".log", "default" when both are empty). Callers hold
    // LoggerAccessMutex around this call and their one log call.
    std::shared_ptr<Logger> GetLogger(const char* componentName, const char* applicationName,
                                      const char* suffix);

    // The library session identifier.
    static std::string GetSessionId();
    // The first call puts the library in its shutdown state; later calls do nothing.
    static void SetShutdownState();
    // True on a thread that is setting up the logger inside GetLogger (log sites then write nothing).
    static bool InLoggerSetUp();

    // The application's declaration that it runs in the application sandbox (configuration's
    // Sandboxed); false until set.
    void SetAppSandboxed(bool sandboxed) { appSandboxed_.store(sandboxed); }
    bool IsAppSandboxed() const { return appSandboxed_.load(); }

    // Replaces the library configuration (readers holding the earlier one keep it until they let go)
    // and moves the library state to "INIT_STATE" unless it is shutting down. Null clears it.
    void SetLibConfig(std::shared_ptr<const ZolLibConfigInternal> config);
    // The configuration in force, or null before one was set. A snapshot: it never changes under
    // the caller.
    std::shared_ptr<const ZolLibConfigInternal> GetLibConfig() const;

    // The application's runtime configuration (its locale), or null before one was set.
    void SetAppRuntimeConfig(std::shared_ptr<const ZolAppRuntimeConfig> config);
    std::shared_ptr<const ZolAppRuntimeConfig> GetAppRuntimeConfig() const;

    // A new endpoint configuration for the configuration in force (production without one).
    std::unique_ptr<IOrvexEndpointConfig> CreateEndpointConfig() const;

    // An identity connector whose settings take the configuration's value for each empty argument;
    // without a configuration it holds no settings. Null until a provider is installed.
    std::shared_ptr<IdentityMgtSystemConnector> CreateTAVConnector(const std::string& scope,
                                                                   const std::string& clientId,
                                                                   const std::string& clientSecret);
    // A storage manager for the run mode; null until a provider is installed.
    std::shared_ptr<StorageManager> CreateStorageManager(int32_t runMode);
    void SetTAVConnectorProvider(TAVConnectorProvider provider);
    void SetStorageManagerProvider(StorageManagerProvider provider);

    // Whether keychain operations take their cross-process lock files: true when
    // "ZolKcOpsSyncroEnable.config" is in the OperatingConfigs folder, looked at once per factory.
    bool GetIsKcOpsSyncroEnabled();
    // The lock wait (attempts of 1 ms) read from that file; 0 when none or not a number.
    uint64_t GetKcOpsSyncroWaitTime();

private:
    ZolLibFactory() = default;
    friend void testhooks::ResetLibraryLogging();
    friend void testhooks::ResetKcOpsSyncro();

    std::shared_ptr<Logger> logger_;
    std::atomic<bool> appSandboxed_{false};
    mutable std::mutex configMutex_;
    std::shared_ptr<const ZolLibConfigInternal> libConfig_;
    std::shared_ptr<const ZolAppRuntimeConfig> runtimeConfig_;
    mutable std::mutex providerMutex_;
    TAVConnectorProvider tavConnectorProvider_;
    StorageManagerProvider storageManagerProvider_;
    std::mutex kcOpsMutex_;
    bool kcOpsSyncUnread_ = true;
    bool kcOpsSyncEnabled_ = false;
    uint64_t kcOpsWaitTime_ = 0;
};

}  // namespace orvex::zol::internal

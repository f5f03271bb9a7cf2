#pragma once
// The process's telemetry session: the ingest configurations registered per GUID and one ingest
// instance per GUID, the host instance's common attributes, the SDK file logger, the session
// configuration provider, the network monitor, the identity manager and the one transfer engine.
//
// Guarantees:
// - Everything is SaveOnly until setOnline; then the network monitor decides (and, for the auth
//   lines, the consent and identity records: getAuthState, which never throws).
// - Fan-outs (updateState, updateTavData, logMetaEvent, reportError) only queue a task on the
//   session's serial queue; logMetaEvent and reportError reach one instance.
// - Lock order: instanceLock before dataMutex; nothing takes instanceLock holding dataMutex.
// - After shutdown the instances are gone, their handles unknown, and scheduled work is skipped;
//   shutdown lets a running flush end with its current request and then waits for it. The
//   instances end outside every session lock, then the transfer engine is let go (it ends, with
//   the host's delete-session hook, once its last user has); the next need makes a new one.
// - No host hook or callback is called under instanceLock_ or dataMutex_.
// - Inside a hook or callback of the SDK (utils::insideHostCall) lockInstances never waits for a
//   shutdown: it gives up with ingest_instance_not_found. A shutdown there (exit() called by a hook)
//   makes the flush waits give up while it runs, since a flush may be waiting for that very thread.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "vantrel/core/network/NetworkMonitor.h"
#include "vantrel/core/utils/TaskEngine.h"
#include "vantrel/ingest/session/IdentityManager.h"
#include "vantrel/ingest/session/IngestInstance.h"
#include "vantrel/ingest/session/Session.h"

namespace vantrel {

namespace service::config::ingest {
// The host's six setup fields of one configuration GUID.
struct Setup {
    std::string project;
    std::string apiKey;
    Environment environment = Environment::prod;
    SourceType sourceType = SourceType::host;
    SourceCategory sourceCategory = SourceCategory::UNKNOWN;
    Consent consent = Consent::Default;
};
}  // namespace service::config::ingest

class SessionImpl : public Session {
public:
    using InstanceFactory = std::function<std::shared_ptr<IngestInstance>(
        const std::string& configGuid, const std::string& commonData, IngestInstance::StatusCallback callback)>;

    static constexpr const char* kSdkVersion = "1.41.0+20240103";

    // The network monitor is the platform's unless one is given (tests).
    explicit SessionImpl(std::unique_ptr<NetworkMonitor> networkMonitor = nullptr);
    ~SessionImpl() override;

    void shutdown();
    // shutdown, then the transfer errors and the file logger (when the session started it) end.
    // The destructor's work, for a session that is never destroyed.
    void end();
    void setIngestConfig(const std::string& configGuid, const service::config::ingest::Setup& setup);
    // Registers the whole record, reserved settings included (tests and tools).
    void setIngestConfigRecord(const std::string& configGuid, service::config::ingest::Config config);
    // The instance of the GUID, made by the factory when there is none (under the exclusive lock).
    // Returns its handle.
    void* createIngestInstance(const std::string& configGuid, const std::string& commonData,
                               IngestInstance::StatusCallback callback, const InstanceFactory& factory);
    std::shared_lock<std::shared_mutex> lockInstances();
    // The caller holds lockInstances().
    bool hasIngestInstance(const void* handle);
    // The caller holds lockInstances(); null for an unknown handle.
    IngestInstance* findIngestInstance(const void* handle);
    void setOnline();

    IdentityManager& identityManager() { return identityManager_; }

    service::config::ingest::Config getIngestConfig(const std::string& configGuid) override;
    StringMap buildCommonAttributes(const std::string& commonData) override;
    void setCommonData(StringMap attributes) override;
    StringMap getCommonData() override;
    std::string getSessionGuid() override;
    StringMap getSessionData() override;
    State getOnlineState() override;
    State getNetworkState() override;
    State getAuthState(Consent consent) override;
    void setIdentityEnvironment(Environment environment) override;
    void updateState() override;
    void updateTavData(std::shared_ptr<service::tav::Profile> profile) override;
    void logMetaEvent(MetaEvent event) override;
    void reportError(vantrel_error error) override;
    std::shared_ptr<transfer::TransferEngine> getExecutor() override;
    SessionConfigProvider& getConfigProvider() override { return configProvider_; }

private:
    void onNetworkStateChange(NetworkState state);
    void onTransferError(const std::error_code& error, const std::string& message);
    void onLogPurge(const std::string& reason, uint64_t count, uint64_t size);
    service::config::session::Config onFetchConfig() const;
    void onConfigUpdate();
    // Runs the body on the serial queue with the instances shared-locked.
    void fanOut(std::function<void(std::unordered_map<std::string, std::shared_ptr<IngestInstance>>&)> body);

    SerialQueue taskEngine_;
    std::shared_mutex instanceLock_;
    std::atomic<uint32_t> closing_{0};  // shutdowns that hold or are about to take instanceLock_
    // Shutdowns ending the instances they took out of the map (outside instanceLock_).
    std::mutex endingMutex_;
    std::condition_variable endingChanged_;
    uint32_t ending_ = 0;
    std::mutex dataMutex_;
    StringMap commonData_;
    const std::string sessionGuid_;
    StringMap sessionData_;
    std::atomic<bool> online_{false};
    bool ownsLogger_ = false;
    SessionConfigProvider configProvider_;
    std::mutex transferEngineOnce_;  // guards creatingEngine_; never held around a hook
    std::condition_variable engineMade_;
    bool creatingEngine_ = false;
    std::shared_ptr<transfer::TransferEngine> transferEngine_;
    std::unique_ptr<NetworkMonitor> networkMonitor_;
    IdentityManager identityManager_;
    std::unordered_map<std::string, std::shared_ptr<IngestInstance>> instances_;
    std::unordered_map<std::string, service::config::ingest::Config> ingestConfigs_;
};

}  // namespace vantrel

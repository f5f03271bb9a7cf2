#include "vantrel/ingest/session/SessionImpl.h"

#include <chrono>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "vantrel/core/json/Json.h"
#include "vantrel/core/logging/DefaultLogger.h"
#include "vantrel/core/types/Log.h"
#include "vantrel/core/utils/Exceptions.h"
#include "vantrel/core/utils/Guid.h"
#include "vantrel/core/utils/HostCall.h"
#include "vantrel/core/utils/NetworkStatus.h"

namespace vantrel {

namespace {

constexpr const char* kModule = "session";

}  // namespace

SessionImpl::SessionImpl(std::unique_ptr<NetworkMonitor> networkMonitor)
    : sessionGuid_(utils::Guid::generate().toString()),
      ownsLogger_([this] {
          // The file logger at the configured level, unless a logger is installed already.
          auto logger = DefaultLogger::create(loadSessionConfig().level,
                                              [this](const std::string& reason, uint64_t count, uint64_t size) {
                                                  onLogPurge(reason, count, size);
                                              });
          Logger* raw = logger.get();
          startLogger(std::move(logger));
          return Logger::current().get() == raw;
      }()),
      configProvider_([this] { return onFetchConfig(); }, [this] { onConfigUpdate(); }),
      networkMonitor_(networkMonitor ? std::move(networkMonitor) : NetworkMonitor::create()),
      identityManager_(*this) {
    VANTREL_LOGF(info, kModule, "initialize session: sdk-version=%s session-guid=%s", kSdkVersion, sessionGuid_.c_str());
    startCurrentLogger();
    networkMonitor_->setCallback([this](NetworkState state) { onNetworkStateChange(state); });
    identityManager_.updateStateCallback = [this] { updateState(); };
    identityManager_.updateTavDataCallback = [this](std::shared_ptr<service::tav::Profile> p) { updateTavData(std::move(p)); };
    identityManager_.logMetaEventCallback = [this](MetaEvent e) { logMetaEvent(std::move(e)); };
    configProvider_.scheduleNextUpdate();
}

SessionImpl::~SessionImpl() { end(); }

void SessionImpl::end() {
    shutdown();
    {
        std::lock_guard lock(dataMutex_);
        if (transferEngine_) transferEngine_->setErrorHandler(nullptr);
    }
    if (ownsLogger_) stopLogger();
}

void SessionImpl::shutdown() {
    configProvider_.stop();
    networkMonitor_->stop();
    taskEngine_.stop();
    identityManager_.stop();
    // exit() from a hook or callback: a flush may be waiting for this very thread, so the flush
    // waits give up meanwhile (the events stay stored).
    std::optional<utils::EndingInsideHostCall> ending;
    if (utils::insideHostCall()) ending.emplace();
    ++closing_;
    struct Closed {
        std::atomic<uint32_t>& closing;
        ~Closed() { --closing; }
    } closed{closing_};
    {
        // A flush in progress holds the shared lock: let it end with its current request.
        std::shared_lock shared(instanceLock_);
        for (auto& [guid, instance] : instances_) instance->stopPosting();
    }
    std::unordered_map<std::string, std::shared_ptr<IngestInstance>> dropped;
    {
        std::unique_lock lock(instanceLock_);
        instances_.swap(dropped);
        std::lock_guard ending(endingMutex_);
        ++ending_;
    }
    // The instances end outside every lock of the session: their ends call the host's hooks
    // (cancel), and a hook may call exit(), whose handler shuts the session down again.
    dropped.clear();
    std::shared_ptr<transfer::TransferEngine> engine;
    {
        std::lock_guard lock(dataMutex_);
        engine = std::move(transferEngine_);
    }
    // The engine ends with its last user (the host's delete-session hook); a later need makes a new one.
    if (engine) engine->setErrorHandler(nullptr);
    engine.reset();
    {
        std::lock_guard ending(endingMutex_);
        --ending_;
    }
    endingChanged_.notify_all();
    // A second shutdown returns once the first has ended the instances; inside a hook (exit()
    // called there) it never waits: the first may be waiting for this very thread.
    if (!utils::insideHostCall()) {
        std::unique_lock ending(endingMutex_);
        endingChanged_.wait(ending, [this] { return ending_ == 0; });
    }
}

void SessionImpl::setIngestConfig(const std::string& configGuid, const service::config::ingest::Setup& setup) {
    std::lock_guard lock(dataMutex_);
    auto found = ingestConfigs_.find(configGuid);
    if (found == ingestConfigs_.end())
        found = ingestConfigs_.emplace(configGuid, service::config::ingest::defaultConfig()).first;
    auto& config = found->second;
    config.project = setup.project;
    config.apiKey = setup.apiKey;
    config.environment = setup.environment;
    config.sourceType = setup.sourceType;
    config.sourceCategory = setup.sourceCategory;
    config.consent = setup.consent;
}

void SessionImpl::setIngestConfigRecord(const std::string& configGuid, service::config::ingest::Config config) {
    std::lock_guard lock(dataMutex_);
    ingestConfigs_[configGuid] = std::move(config);
}

void* SessionImpl::createIngestInstance(const std::string& configGuid, const std::string& commonData,
                                        IngestInstance::StatusCallback callback, const InstanceFactory& factory) {
    // Not while a shutdown is ending the instances: a new one would not find its folder free.
    std::unique_lock lock(instanceLock_);
    for (;;) {
        std::unique_lock ending(endingMutex_);
        if (ending_ == 0) break;
        lock.unlock();
        endingChanged_.wait(ending, [this] { return ending_ == 0; });
        ending.unlock();
        lock.lock();
    }
    const auto found = instances_.find(configGuid);
    if (found != instances_.end()) return found->second.get();
    std::shared_ptr<IngestInstance> instance = factory(configGuid, commonData, callback);
    void* handle = instance.get();
    instances_.emplace(configGuid, std::move(instance));
    return handle;
}

std::shared_lock<std::shared_mutex> SessionImpl::lockInstances() {
    if (!utils::insideHostCall()) return std::shared_lock(instanceLock_);
    // A shutdown holding the lock may be waiting for this thread's hook to return; a start holding
    // it ends by itself.
    for (;;) {
        std::shared_lock lock(instanceLock_, std::try_to_lock);
        if (lock.owns_lock()) return lock;
        if (closing_.load() != 0) throw std::system_error(std::error_code(errc::ingest_instance_not_found, vantrelCategory()));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool SessionImpl::hasIngestInstance(const void* handle) { return findIngestInstance(handle) != nullptr; }

IngestInstance* SessionImpl::findIngestInstance(const void* handle) {
    for (const auto& [guid, instance] : instances_)
        if (instance.get() == handle) return instance.get();
    return nullptr;
}

void SessionImpl::setOnline() {
    online_.exchange(true);
    networkMonitor_->start();
    {
        std::lock_guard lock(dataMutex_);
        if (transferEngine_) transferEngine_->start();
    }
    updateState();
}

service::config::ingest::Config SessionImpl::getIngestConfig(const std::string& configGuid) {
    std::lock_guard lock(dataMutex_);
    const auto found = ingestConfigs_.find(configGuid);
    return found != ingestConfigs_.end() ? found->second : service::config::ingest::defaultConfig();
}

Session::StringMap SessionImpl::buildCommonAttributes(const std::string& commonData) {
    StringMap attributes = json::toStringMap(commonData);
    std::lock_guard lock(dataMutex_);
    for (const auto& [key, value] : commonData_) attributes.emplace(key, value);
    return attributes;
}

void SessionImpl::setCommonData(StringMap attributes) {
    std::lock_guard lock(dataMutex_);
    commonData_ = std::move(attributes);
}

Session::StringMap SessionImpl::getCommonData() {
    std::lock_guard lock(dataMutex_);
    return commonData_;
}

std::string SessionImpl::getSessionGuid() {
    std::lock_guard lock(dataMutex_);
    return sessionGuid_;
}

Session::StringMap SessionImpl::getSessionData() {
    std::lock_guard lock(dataMutex_);
    return sessionData_;
}

State SessionImpl::getOnlineState() { return online_.load() ? State::On : State::SaveOnly; }

State SessionImpl::getNetworkState() {
    if (!online_.load()) return State::SaveOnly;
    return networkMonitor_->state() == NetworkState::online ? State::On : State::SaveOnly;
}

State SessionImpl::getAuthState(Consent consent) {
    try {
        if (consent == Consent::False) return State::Off;
        if (!identityManager_.hasEnvironment()) return State::SaveOnly;
        if (!identityManager_.hasAccessToken()) return State::SaveOnly;
        if (!online_.load()) return State::SaveOnly;
        if (identityManager_.fetchInfo(consent == Consent::True)) return State::SaveOnly;
        if (consent == Consent::True) return State::On;
        return identityManager_.isTrackingAllowed() ? State::On : State::Off;
    } catch (const std::bad_alloc&) {
        return State::SaveOnly;
    } catch (...) {
        utils::detail::logWrappedException();
        return State::SaveOnly;
    }
}

void SessionImpl::setIdentityEnvironment(Environment environment) { identityManager_.setEnvironment(environment); }

void SessionImpl::fanOut(std::function<void(std::unordered_map<std::string, std::shared_ptr<IngestInstance>>&)> body) {
    taskEngine_.schedule([this, body = std::move(body)] {
        // A copy, called without the lock: a body may reach a hook (reportError calls the status
        // callback). shutdown stops this engine, so it never drops an instance this copy keeps.
        std::unordered_map<std::string, std::shared_ptr<IngestInstance>> instances;
        {
            std::shared_lock lock(instanceLock_);
            instances = instances_;
        }
        body(instances);
    });
}

void SessionImpl::updateState() {
    fanOut([](auto& instances) {
        for (auto& [guid, instance] : instances) instance->updateState();
    });
}

void SessionImpl::updateTavData(std::shared_ptr<service::tav::Profile> profile) {
    fanOut([profile](auto& instances) {
        for (auto& [guid, instance] : instances) instance->updateTavData(profile);
    });
}

void SessionImpl::logMetaEvent(MetaEvent event) {
    fanOut([event = std::move(event)](auto& instances) {
        if (!instances.empty()) instances.begin()->second->logMetaEvent(event);
    });
}

void SessionImpl::reportError(vantrel_error error) {
    fanOut([error](auto& instances) {
        if (!instances.empty()) instances.begin()->second->reportError(error);
    });
}

std::shared_ptr<transfer::TransferEngine> SessionImpl::getExecutor() {
    // Made once; a failed creation is tried again by the next call. The new-session hook runs
    // without any lock held; the other callers wait for it, unless the SDK is being ended inside a
    // hook (exit() called there, maybe by that very hook): they give up rather than hold it up.
    {
        std::unique_lock once(transferEngineOnce_);
        for (;;) {
            {
                std::lock_guard lock(dataMutex_);
                if (transferEngine_) return transferEngine_;
            }
            if (!creatingEngine_) break;
            if (utils::endingInsideHostCall())
                throw std::system_error(std::error_code(errc::http_session_creation_failed, vantrelCategory()),
                                        "the SDK is ending while the http session is made");
            engineMade_.wait_for(once, std::chrono::milliseconds(10));
        }
        creatingEngine_ = true;
    }
    struct Made {
        SessionImpl& session;
        ~Made() {
            {
                std::lock_guard once(session.transferEngineOnce_);
                session.creatingEngine_ = false;
            }
            session.engineMade_.notify_all();
        }
    } made{*this};
    auto engine = transfer::TransferEngine::instance();
    engine->setErrorHandler([this](const std::error_code& e, const std::string& m) { onTransferError(e, m); });
    std::lock_guard lock(dataMutex_);
    // Under the data mutex, so that a concurrent setOnline either sees the engine or is seen here.
    if (online_.load()) engine->start();
    else engine->stop();
    transferEngine_ = engine;
    return transferEngine_;
}

void SessionImpl::onNetworkStateChange(NetworkState state) {
    VANTREL_LOG(info, kModule, "network is " << toString(state));
    NetworkStatus::setOnline(state == NetworkState::online);
    updateState();
}

void SessionImpl::onTransferError(const std::error_code&, const std::string&) {
    taskEngine_.schedule([this] { networkMonitor_->startPoller(); });
}

void SessionImpl::onLogPurge(const std::string& reason, uint64_t count, uint64_t size) {
    logMetaEvent(MetaEvent::diskSizeWarning("log", reason, count, size));
}

service::config::session::Config SessionImpl::onFetchConfig() const {
    VANTREL_LOG(debug, kModule, "Fetch session config");
    return loadSessionConfig();
}

void SessionImpl::onConfigUpdate() {
    const uint64_t interval = configProvider_.read([](const auto& c) { return c.pollInterval; });
    networkMonitor_->setPollInterval(interval);
}

}  // namespace vantrel

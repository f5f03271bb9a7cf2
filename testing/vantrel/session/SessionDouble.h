#pragma once
// A session that answers as it is told: states set by the caller, configurations registered per
// GUID (the built-in record otherwise), fan-outs recorded, over the real session configuration
// provider (loadSessionConfig) and the transfer engine of the installed host hooks, for tests of
// the engine that set the states themselves.
#include <atomic>
#include <mutex>
#include <vector>

#include "vantrel/ingest/session/Session.h"

namespace vantrel {

class SessionDouble : public Session {
public:
    SessionDouble();
    ~SessionDouble() override;

    void setIngestConfig(const std::string& configGuid, service::config::ingest::Config config);
    void setOnlineState(State state) { online_ = state; }
    void setNetworkState(State state) { network_ = state; }
    void setAuthState(State state) { auth_ = state; }

    service::config::ingest::Config getIngestConfig(const std::string& configGuid) override;
    StringMap buildCommonAttributes(const std::string& commonData) override;
    void setCommonData(StringMap attributes) override;
    StringMap getCommonData() override;
    std::string getSessionGuid() override;
    StringMap getSessionData() override { return {}; }
    State getOnlineState() override { return online_; }
    State getNetworkState() override { return network_; }
    State getAuthState(Consent consent) override { return consent == Consent::False ? State::Off : auth_.load(); }
    void setIdentityEnvironment(Environment) override {}
    void updateState() override { ++stateUpdates; }
    void updateTavData(std::shared_ptr<service::tav::Profile>) override {}
    void logMetaEvent(MetaEvent event) override;
    void reportError(vantrel_error error) override;
    std::shared_ptr<transfer::TransferEngine> getExecutor() override;
    SessionConfigProvider& getConfigProvider() override { return provider_; }

    std::vector<MetaEvent> metaEvents() const;
    std::vector<vantrel_error> errors() const;
    std::atomic<int> stateUpdates{0};

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, service::config::ingest::Config> configs_;
    StringMap commonData_;
    const std::string sessionGuid_;
    std::vector<MetaEvent> metaEvents_;
    std::vector<vantrel_error> errors_;
    std::shared_ptr<transfer::TransferEngine> engine_;
    std::atomic<State> online_{State::SaveOnly};
    std::atomic<State> network_{State::SaveOnly};
    std::atomic<State> auth_{State::SaveOnly};
    SessionConfigProvider provider_;
};

}  // namespace vantrel

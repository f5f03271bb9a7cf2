#pragma once
// What the ingest engine asks of the process-wide session: configuration lookups, attributes for
// new instances, the three state queries, the scheduled fan-outs, the transfer engine and the
// session configuration provider. Every operation may be called from any thread.
//
// Session::instance() answers the session installed with Session::install; without one, the
// process-wide SessionImpl, made on first use and never destroyed (shut down at exit).
#include <memory>
#include <string>
#include <unordered_map>

#include "vantrel/core/transfer/TransferEngine.h"
#include "vantrel/core/types/Enumerations.h"
#include "vantrel/core/types/ErrorCategories.h"
#include "vantrel/ingest/event/MetaEvent.h"
#include "vantrel/ingest/session/SessionConfigProvider.h"
#include "vantrel/service/TavProfile.h"
#include "vantrel/service/config/IngestConfig.h"

namespace vantrel {

// Off 0, SaveOnly 1, On 2; of two states the smaller is the more restrictive.
enum class State : int32_t { Off = 0, SaveOnly = 1, On = 2 };
// "Off", "SaveOnly", "On".
std::string toString(State state);

class Session {
public:
    using StringMap = std::unordered_map<std::string, std::string>;

    virtual ~Session() = default;

    static Session& instance();
    // The installed or process-wide session when one exists; never makes one.
    static Session* existing();
    // Installs the session instance() answers (empty: none). The caller keeps it alive meanwhile.
    static void install(std::shared_ptr<Session> session);

    virtual service::config::ingest::Config getIngestConfig(const std::string& configGuid) = 0;

    virtual StringMap buildCommonAttributes(const std::string& commonData) = 0;
    virtual void setCommonData(StringMap attributes) = 0;
    virtual StringMap getCommonData() = 0;
    virtual std::string getSessionGuid() = 0;
    virtual StringMap getSessionData() = 0;

    virtual State getOnlineState() = 0;
    virtual State getNetworkState() = 0;
    // Never throws.
    virtual State getAuthState(Consent consent) = 0;
    virtual void setIdentityEnvironment(Environment environment) = 0;

    virtual void updateState() = 0;
    virtual void updateTavData(std::shared_ptr<service::tav::Profile> profile) = 0;
    virtual void logMetaEvent(MetaEvent event) = 0;
    virtual void reportError(vantrel_error error) = 0;

    // The process's transfer engine, the same for every call; throws when it cannot be made.
    virtual std::shared_ptr<transfer::TransferEngine> getExecutor() = 0;
    virtual SessionConfigProvider& getConfigProvider() = 0;
};

}  // namespace vantrel

#pragma once
// The ingest instance of one configuration GUID: it locks its own work folder, owns the five
// pipelines, the multipart processor, the orphan instance and the health check, routes events to
// their pipelines, sets the pipelines' states from the session, reacts to the service's errors
// and reports its lifecycle as meta events.
//
// Guarantees:
// - Host events go to the auth or anon pipeline, meta events (only while metaEventEnabled) to the
//   meta pipeline; only a posting pipeline's failed batches reach the invalid-event pipelines.
// - Every state update reports 25, 26 or 27 (auth On, Off, SaveOnly) to the status callback.
// - A 5xx that ends a batch pauses every pipeline in SaveOnly for pauseInterval; a 403 until the
//   next state update.
// - A batch the service refuses for good is resubmitted once; an event refused again (known by its
//   event.guid while the process runs) is dropped and counted (event, discarded, error).
// - Attribute values and event texts are logged at trace only.
// - Destruction pauses posting, stops the instance's tasks, stores the last heartbeat and the
//   Lifecycle "exit" event, and releases the work folder.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "vantrel/core/filesystem/Path.h"
#include "vantrel/core/utils/TaskEngine.h"
#include "vantrel/ingest/event/DebugCounters.h"
#include "vantrel/ingest/event/EventPreset.h"
#include "vantrel/ingest/event/IngestConfig.h"
#include "vantrel/ingest/main/HealthCheck.h"
#include "vantrel/ingest/main/MPEventProcessor.h"
#include "vantrel/ingest/main/OrphanInstance.h"
#include "vantrel/ingest/main/Pipeline.h"
#include "vantrel/ingest/session/IngestInstance.h"

namespace vantrel {

class IngestInstanceImpl : public IngestInstance {
public:
    // Throws cache_lock_error when the work folder cannot be locked.
    IngestInstanceImpl(std::string configGuid, const std::string& commonData, StatusCallback statusCallback);
    ~IngestInstanceImpl() override;
    IngestInstanceImpl(const IngestInstanceImpl&) = delete;
    IngestInstanceImpl& operator=(const IngestInstanceImpl&) = delete;

    // The session's factory of instances.
    static std::shared_ptr<IngestInstance> create(const std::string& configGuid, const std::string& commonData,
                                                  StatusCallback statusCallback);

    void addCommonAttribute(const char* key, const char* value) override;
    void removeCommonAttribute(const char* key) override;
    void submitEvent(const char* json, bool batch, bool auth, int validate, const char* payload) override;
    // Pauses the meta, anon and auth pipelines: a running flush ends after its current request.
    void stopPosting() override;
    void flush(FlushCallback callback, void* context) override;
    std::string getConfigGuid() override { return configGuid_; }
    void updateTavData(std::shared_ptr<service::tav::Profile> profile) override;
    void updateState() override;
    void changeState(State state, State authState) override;
    void setSessionGuid(std::string guid) override;
    void setZolData(StringMap data) override;
    void logMetaEvent(MetaEvent event) override;
    void reportError(vantrel_error error) override;
    Consent getConsent() override;
    Environment getEnvironment() override;
    void beginMultipartEvent(uint8_t* guid) override;
    void endMultipartEvent(const uint8_t* guid) override;
    void submitMultipartEvent(const uint8_t* guid, bool batch, bool auth, TriBool validate) override;
    void addMultipartEventPart(const uint8_t* guid, const char* key, const char* value) override;

    // For tests and the driver.
    const Path& workFolder() const { return *workFolder_; }
    Pipeline& pipeline(ingest::PipelineKind kind);
    debug::Counters& counters() { return *counters_; }

private:
    friend class IngestInstanceTestPeer;

    service::config::ingest::Config onFetchConfig(const std::string& configGuid);
    void onConfigUpdated() { updateState(); }
    std::string buildPayload(const std::string& event, bool withIdentity);
    void addCount(const std::string& key, ingest::PipelineKind kind, debug::Item item, debug::Action action,
                  debug::Reason reason, uint64_t count);
    void submitEventInPipeline(Pipeline& pipeline, ingest::PipelineKind kind, const std::string& json, bool batch,
                               int validate, const std::string& payload);
    void handleError(const std::error_code& error);
    void onErrorFromLine(bool auth, const std::error_code& error, const std::vector<std::string>& valid,
                         const std::vector<std::string>& invalid);
    void onQueuePurge(const std::string& path, const std::string& reason, uint64_t count, uint64_t size);
    std::error_code flushBody();
    std::unique_ptr<debug::Counters> snapshot();
    // False when the service refused the event before (it is then remembered as refused twice).
    bool firstRefusal(const std::string& event);

    SerialQueue taskEngine_;
    const std::string configGuid_;
    std::unique_ptr<Path> workFolder_;
    const StatusCallback statusCallback_;
    std::unique_ptr<IngestConfigProvider> configProvider_;
    SourceType sourceType_ = SourceType::component;
    StringMap commonAttributes_;
    std::string workFolderName_;
    std::unique_ptr<debug::Counters> counters_;
    std::unique_ptr<EventPreset> eventPreset_;
    std::unique_ptr<Pipeline> metaPipeline_;
    std::unique_ptr<Pipeline> authInvalidPipeline_;
    std::unique_ptr<Pipeline> authPipeline_;
    std::unique_ptr<Pipeline> anonInvalidPipeline_;
    std::unique_ptr<Pipeline> anonPipeline_;
    std::unique_ptr<MPEventProcessor> multipartProcessor_;
    std::unique_ptr<OrphanInstance> orphanInstance_;
    std::unique_ptr<HealthCheck> healthCheck_;
    std::unique_ptr<Timer> pauseEngine_;
    std::mutex refusedMutex_;
    std::unordered_set<std::string> refused_;
};

}  // namespace vantrel

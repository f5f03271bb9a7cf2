#pragma once
// vantrel_ingest's stand-in for the SDK's ingest instance, until the real one is built: it locks
// its own work folder of the configuration, runs the five pipelines ("main"), a multipart
// processor and an orphan instance that drains folders left behind by other processes, and hands
// events the pipelines give back to its own pipelines again. Driver code only.
#include <functional>
#include <memory>
#include <string>

#include "vantrel/core/types/Enumerations.h"
#include "vantrel/core/utils/Guid.h"
#include "vantrel/ingest/event/EventPreset.h"
#include "vantrel/ingest/main/MPEventProcessor.h"
#include "vantrel/ingest/main/OrphanInstance.h"
#include "vantrel/ingest/main/Pipeline.h"

namespace vantrel_ingest {

class LiveInstance {
public:
    LiveInstance(vantrel::IngestConfigProvider& provider, const std::string& sessionGuid,
                 vantrel::Pipeline::CounterCallback counter);
    ~LiveInstance();
    LiveInstance(const LiveInstance&) = delete;
    LiveInstance& operator=(const LiveInstance&) = delete;

    const vantrel::Path& workFolder() const { return *work_; }
    vantrel::Pipeline& anon() { return *pipelines_[static_cast<int>(vantrel::ingest::PipelineKind::anon)]; }

    // Meta, auth and anon get the state; the invalid-event pipelines stay SaveOnly.
    void changeState(vantrel::State state);
    // A host event: completed with the preset, validated as asked, handed to auth or anon.
    void submitEvent(const std::string& data, bool batch, bool auth, vantrel::TriBool validate);

    vantrel::utils::Guid beginMultipartEvent();
    void addMultipartEventPart(const vantrel::utils::Guid& guid, const std::string& key, const std::string& value);
    void endMultipartEvent(const vantrel::utils::Guid& guid);

    // Events stored in the meta, auth and anon queues.
    uint64_t storedEvents();
    // Numbered folders of the configuration other than this instance's own.
    size_t otherWorkFolders() const;

private:
    void resubmit(vantrel::ingest::PipelineKind valid, vantrel::ingest::PipelineKind invalid,
                  const std::vector<std::string>& validEvents, const std::vector<std::string>& invalidEvents);

    vantrel::IngestConfigProvider& provider_;
    std::unique_ptr<vantrel::Path> work_;
    vantrel::EventPreset preset_;
    std::unique_ptr<vantrel::Pipeline> pipelines_[5];
    std::unique_ptr<vantrel::MPEventProcessor> multipart_;
    std::unique_ptr<vantrel::OrphanInstance> orphan_;
};

}  // namespace vantrel_ingest

#pragma once
// Recovery of work folders left behind by ended or killed processes of the same configuration.
// The orphan instance takes one leftover work folder at a time by locking it, drains its queues
// through temporary pipelines (named "orphan") and a multipart processor under the live instance's
// configuration, hands what cannot be posted to the live instance's handlers, and deletes the
// folder once every queue in it is empty; then it looks for the next one, and while there is none,
// again every 30 minutes.
//
// Guarantees:
// - Only folders nobody else has locked are taken (the live instance's own folder never is), and
//   only real folders named by a decimal number; a held folder is released, not deleted, when the
//   instance is suspended (neither state On) or destroyed.
// - Nothing is listed while the configuration's orphanInstanceEnabled is false.
// - A folder that cannot be removed is released, passed over for the rest of the process's life,
//   and the search goes on; removal never follows a link out of the folder.
// - All work runs on the instance's own task queue; updateState only posts.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "vantrel/core/filesystem/Path.h"
#include "vantrel/core/utils/TaskEngine.h"
#include "vantrel/ingest/main/MPEventProcessor.h"
#include "vantrel/ingest/main/Pipeline.h"

namespace vantrel {

class OrphanInstance {
public:
    static constexpr std::chrono::milliseconds kSearchInterval{30 * 60 * 1000};

    OrphanInstance(IngestConfigProvider& configProvider, PurgeCallback storeCallback,
                   Pipeline::PayloadBuilder payloadBuilder, Pipeline::ErrorHandler authErrorHandler,
                   Pipeline::ErrorHandler anonErrorHandler, Pipeline::CounterCallback counterCallback,
                   MPEventProcessor::SubmitCallback submitCallback);
    ~OrphanInstance();
    OrphanInstance(const OrphanInstance&) = delete;
    OrphanInstance& operator=(const OrphanInstance&) = delete;

    // The auth state (already limited by the user's and the network state) and the state.
    void updateState(State authState, State state);

    // Folders this process could not remove and passes over from now on.
    static std::set<std::string> unremovableFolders();

private:
    enum Queue { meta, authInvalid, auth, anonInvalid, anon, multipart, kQueues };

    void startNewInstance();
    void setupTimer();
    void checkIfPipelinesAreEmpty();
    void stopInstance();
    void updatePipelineStates();
    void onPipelineEmpty(Queue queue);
    void onMultipartChange();
    void post(void (OrphanInstance::*task)());

    SerialQueue taskEngine_;
    IngestConfigProvider& configProvider_;
    PurgeCallback storeCallback_;
    Pipeline::PayloadBuilder payloadBuilder_;
    Pipeline::ErrorHandler authErrorHandler_;
    Pipeline::ErrorHandler anonErrorHandler_;
    Pipeline::CounterCallback counterCallback_;
    MPEventProcessor::SubmitCallback submitCallback_;
    State authState_ = State::SaveOnly;
    State state_ = State::SaveOnly;
    std::atomic<bool> suspended_{true};
    bool empty_[kQueues] = {true, true, true, true, true, true};
    std::unique_ptr<Path> workFolder_;
    std::unique_ptr<Pipeline> pipelines_[multipart];
    std::unique_ptr<MPEventProcessor> multipartProcessor_;
    Timer timerEngine_;
};

}  // namespace vantrel

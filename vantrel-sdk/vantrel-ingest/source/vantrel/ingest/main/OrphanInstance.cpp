/*
 * Takes over a leftover work folder, opens a pipeline or multipart processor on each queue folder
 * found in it and waits for their empty reports. State changes, timer ticks and those reports are
 * posted to one task queue, so the members need no lock there. Once the flags in empty_ are all
 * true, the folder is deleted and the next search is posted. Pipelines and the processor are
 * closed before workFolder_ is reset, because that object holds the lock their stores rely on.
 */
#include "vantrel/ingest/main/OrphanInstance.h"

#include <sys/stat.h>

#include "vantrel/core/filesystem/FileSystem.h"
#include "vantrel/core/filesystem/LockedPath.h"
#include "vantrel/core/types/Log.h"
#include "vantrel/ingest/event/WorkFolders.h"

namespace vantrel {

using ingest::PipelineKind;
using IngestRecord = service::config::ingest::Config;

namespace {

// Tag under which these log lines appear.
constexpr const char* kModule = "orphaninstance";

// What sets one queue's pipeline apart: its folder, which of the two states drives it, and which
// handlers it gets. Without a payload builder, Pipeline::buildPayloads throws, so the batch goes
// to doHandleError instead of being posted.
struct QueueSetup {
    PipelineKind kind;
    Path (*folder)(const Path&, bool);
    bool authState;
    bool payloadBuilder;
    int errorHandler;  // 0 none (an empty function), 1 auth, 2 anon
    const char* emptyText;
};

// Indexed by OrphanInstance::Queue, so the rows must stay in the order meta to anon. A row moved
// alone would give a folder the wrong kind, state and handlers.
const QueueSetup kSetup[] = {
    {PipelineKind::meta, &ingest::StoragePaths::metaEventsPath, false, true, 0, "meta is empty"},
    {PipelineKind::auth_invalid, &ingest::StoragePaths::authInvalidEventsPath, true, false, 1, "auth invalid is empty"},
    {PipelineKind::auth, &ingest::StoragePaths::authEventsPath, true, true, 1, "auth is empty"},
    {PipelineKind::anon_invalid, &ingest::StoragePaths::anonInvalidEventsPath, false, false, 2, "anon invalid is empty"},
    {PipelineKind::anon, &ingest::StoragePaths::anonEventsPath, false, true, 2, "anon is empty"},
};

namespace home = lumaris::platform::homefiles;

// Removes what lies in the held folder, by name in it and never through a link: a link itself, a
// file of the folder's user, a folder of theirs (levels deep at most, emptied first); anything else
// is left, and so is its folder.
void RemoveBelow(const home::HeldFolder& folder, int levels) {
    for (const std::string& name : folder.List()) {
        struct stat st {};
        // A name that vanished since List is passed over.
        if (!folder.Stat(name, st)) continue;
        if (S_ISLNK(st.st_mode)) {
            folder.RemoveLink(name);
        } else if (S_ISREG(st.st_mode)) {
            folder.RemoveFile(name);
        } else if (S_ISDIR(st.st_mode) && levels > 0) {
            // With levels 1 on a work folder, the files in its queue folders go. A folder inside a
            // queue folder is reached with levels 0 and stays, and so does the queue folder around
            // it.
            const auto below = ingest::StoragePaths::storeLevel(folder, name, false);
            if (below.ok()) RemoveBelow(below, levels - 1);
            folder.RemoveFolder(name, home::IdentityOf(st));
        }
    }
}

// Guards the set below, which is shared by all instances in the process. Code that calls
// Unremovable() must hold it for as long as it uses the reference.
std::mutex unremovableMutex;
std::set<std::string>& Unremovable() {
    static std::set<std::string> folders;
    return folders;
}

}  // namespace

OrphanInstance::OrphanInstance(IngestConfigProvider& configProvider, PurgeCallback storeCallback,
                               Pipeline::PayloadBuilder payloadBuilder, Pipeline::ErrorHandler authErrorHandler,
                               Pipeline::ErrorHandler anonErrorHandler, Pipeline::CounterCallback counterCallback,
                               MPEventProcessor::SubmitCallback submitCallback)
    : configProvider_(configProvider),
      storeCallback_(std::move(storeCallback)),
      payloadBuilder_(std::move(payloadBuilder)),
      authErrorHandler_(std::move(authErrorHandler)),
      anonErrorHandler_(std::move(anonErrorHandler)),
      counterCallback_(std::move(counterCallback)),
      submitCallback_(std::move(submitCallback)) {
    VANTREL_LOG(info, kModule, "Initializing OrphanInstance");
    // The first search runs on the task queue, so the constructor does not wait for folders to be
    // listed.
    post(&OrphanInstance::startNewInstance);
}

OrphanInstance::~OrphanInstance() {
    // The timer goes first because its callback posts tasks, then the task queue, so that no task
    // runs while stopInstance clears the members on this thread.
    timerEngine_.stop();
    taskEngine_.stop();
    stopInstance();
}

std::set<std::string> OrphanInstance::unremovableFolders() {
    std::lock_guard lock(unremovableMutex);
    return Unremovable();
}

void OrphanInstance::post(void (OrphanInstance::*task)()) {
    taskEngine_.schedule([this, task] { (this->*task)(); });
}

void OrphanInstance::updateState(State authState, State state) {
    taskEngine_.schedule([this, authState, state] {
        authState_ = authState;
        state_ = state;
        // Done before the suspension check, since a change such as SaveOnly/On to On/On leaves
        // suspended_ as it was but must still reach the pipelines.
        updatePipelineStates();
        // One state at On is enough to keep working. This relies on On ranking highest in State.
        const bool suspend = std::max(authState, state) != State::On;
        const bool was = suspended_.exchange(suspend);
        if (was == suspend) return;
        if (!suspend) {
            // Started before the search, which may schedule its next run on this timer.
            timerEngine_.start();
            startNewInstance();
        } else {
            timerEngine_.stop();
            stopInstance();
        }
    });
}

void OrphanInstance::startNewInstance() {
    if (!configProvider_.read([](const IngestRecord& c) { return c.orphanInstanceEnabled; })) {
        VANTREL_LOG(info, kModule, "Orphan instance is disabled");
        return;
    }
    VANTREL_LOG(info, kModule, "Starting new orphan instance");
    // A folder is already being drained. This makes repeated posts harmless, for example the
    // constructor's and the one from updateState.
    if (workFolder_) return;
    auto found = ingest::StoragePaths::workPath<1>(configProvider_.configGuid(), false, unremovableFolders());
    if (!found) {
        setupTimer();
        return;
    }
    VANTREL_LOG(info, kModule, "Take over path=" << found->string());
    workFolder_ = std::move(found);
    // Its queue folders are reached from it, held through its lock, by name: never by path.
    const auto work = ingest::StoragePaths::heldWorkFolder(*workFolder_);
    struct stat st {};
    // A queue whose folder is missing counts as empty. With only the auth folder present, the auth
    // flag alone turns false, and its report completes the set.
    for (bool& empty : empty_) empty = true;
    for (int q = meta; q < multipart; ++q) {
        const QueueSetup& setup = kSetup[q];
        const Path folder = setup.folder(*workFolder_, false);
        if (!work.Stat(folder.filename(), st)) continue;
        empty_[q] = false;
        auto pipeline =
            std::make_unique<Pipeline>(configProvider_, folder, storeCallback_, "orphan", setup.kind, &work);
        pipeline->counterCallback = counterCallback_;
        if (setup.payloadBuilder) pipeline->payloadBuilder = payloadBuilder_;
        // The empty function still counts as a set handler, so Pipeline::doHandleError calls it
        // and does not turn to reportForbidden.
        pipeline->errorHandler = setup.errorHandler == 1   ? authErrorHandler_
                                 : setup.errorHandler == 2 ? anonErrorHandler_
                                                           : Pipeline::ErrorHandler([](const std::error_code&,
                                                                                       const std::vector<std::string>&,
                                                                                       const std::vector<std::string>&) {});
        const Queue queue = static_cast<Queue>(q);
        const char* text = setup.emptyText;
        // Pipeline calls this from kickStart, possibly while changeState holds its mutex.
        // Resetting the pipeline right here would destroy it inside its own call, hence the posted
        // task.
        pipeline->emptyCallback = [this, queue, text] {
            VANTREL_LOG(info, kModule, text);
            taskEngine_.schedule([this, queue] {
                empty_[queue] = true;
                checkIfPipelinesAreEmpty();
            });
        };
        pipelines_[q] = std::move(pipeline);
    }
    const Path multipartFolder = ingest::StoragePaths::multiPartEventsPath(*workFolder_, false);
    if (work.Stat(multipartFolder.filename(), st)) {
        multipartProcessor_.reset();  // a store is never open in two processors at once
        multipartProcessor_ =
            std::make_unique<MPEventProcessor>(configProvider_, multipartFolder, storeCallback_, "orphan", &work);
        multipartProcessor_->setSubmitCallback(submitCallback_);
        multipartProcessor_->setOnChange([this] { taskEngine_.schedule([this] { onMultipartChange(); }); });
        // Read before start, so the check at the end of this method has a value even if no change
        // is ever reported.
        empty_[multipart] = multipartProcessor_->isEmpty();
        multipartProcessor_->start();
    }
    // Switching a pipeline to On makes it look at its store, so a queue that is empty from the
    // outset reports itself through emptyCallback.
    updatePipelineStates();
    checkIfPipelinesAreEmpty();
}

void OrphanInstance::onMultipartChange() {
    // A change posted earlier may arrive after the processor was closed.
    if (!multipartProcessor_) return;
    empty_[multipart] = multipartProcessor_->isEmpty();
    if (!empty_[multipart]) return;
    VANTREL_LOG(info, kModule, "multipart is empty");
    checkIfPipelinesAreEmpty();
}

void OrphanInstance::setupTimer() {
    // The callback only posts, which keeps the search off the timer's thread. A search that finds
    // nothing schedules the next one.
    timerEngine_.schedule(kSearchInterval.count(), [this] { post(&OrphanInstance::startNewInstance); });
}

void OrphanInstance::updatePipelineStates() {
    for (int q = meta; q < multipart; ++q)
        if (pipelines_[q]) pipelines_[q]->changeState(kSetup[q].authState ? authState_ : state_);
}

void OrphanInstance::stopInstance() {
    for (auto& pipeline : pipelines_) pipeline.reset();
    // The store is not left open in a folder whose lock is given up.
    multipartProcessor_.reset();
    if (!workFolder_) return;
    const std::string path = workFolder_->string();
    workFolder_.reset();
    VANTREL_LOG(info, kModule, "Release path=" << path);
}

void OrphanInstance::checkIfPipelinesAreEmpty() {
    // Late empty reports may arrive after the folder was released.
    if (!workFolder_) return;
    for (int q = meta; q < multipart; ++q)
        if (empty_[q]) pipelines_[q].reset();
    if (empty_[multipart]) multipartProcessor_.reset();
    for (bool empty : empty_)
        if (!empty) return;
    const std::string path = workFolder_->string();
    VANTREL_LOG(info, kModule, "Delete: path=" << path);
    // What it holds (its queue folders, each left by its store empty), then the folder itself while
    // its name still holds the very folder: by name in the folder held, never through a link.
    bool gone = false;
    if (const auto* locked = dynamic_cast<const LockedPath*>(workFolder_.get())) {
        RemoveBelow(ingest::StoragePaths::heldWorkFolder(*workFolder_), 1);
        gone = locked->removeFolder();
    }
    workFolder_.reset();
    if (!gone) {
        {
            std::lock_guard lock(unremovableMutex);
            // Entered before the next search is posted, otherwise that search could take the same
            // folder again.
            Unremovable().insert(path);
        }
        VANTREL_LOG(error, kModule, "Cannot delete; passed over from now on: path=" << path);
    }
    // Posted rather than called, so a long row of leftover folders does not nest calls.
    post(&OrphanInstance::startNewInstance);
}

}  // namespace vantrel

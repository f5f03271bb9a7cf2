#include "download/pdm/PDMInstance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "download/engine/EngineFileUtils.h"
#include "download/engine/EnginePreference.h"
#include "download/engine/RetryCounter.h"
#include "download/pdm/PdmLog.h"
#include "foundation/FileUtils.h"
#include "foundation/StringUtils.h"
#include "platform/homefiles/HeldFolder.h"

namespace orvex::PackageDownloadManager {
namespace {

using lumaris::platform::homefiles::HeldFolder;

constexpr const char* kFunction = "PackageDownloadManager";
constexpr auto kStepPause = std::chrono::milliseconds(100);

bool IsFailure(uint32_t state) {
    return state == PDM_STOPPED_WITH_ERROR || state == PDM_PAUSED_WITH_ERROR;
}

bool IsTerminal(uint32_t state) {
    return state == PDM_STOPPED_WITH_ERROR || state == PDM_IDLE || state == PDM_COMPLETED;
}

// Whether the operation location is there as a folder, reached by the walk; false with refusal saying
// why. A way the walk refuses (a link or folder another user may have put there) counts as there: the
// work folder's own open refuses it and says why.
bool ReachLocation(const std::string& path, std::string& refusal) {
    std::string why;
    if (HeldFolder::Open(path, HeldFolder::Options{}, &why).ok()) return true;
    const int error = errno;
    if (error == EPERM || error == ELOOP) return true;
    if (error == ENOTDIR)
        refusal = "the operation location " + path + " is not a folder";
    else
        refusal = "the operation location " + path + " cannot be reached: " +
                  (why.empty() ? OOBEUtils::GetErrorText(error) : why);
    errno = error;
    return false;
}

}  // namespace

PDMInstance::PDMInstance() : extractManager(std::make_unique<FileExtractManager>(this)) {
    OOBEUtils::ThreadHandleInit(&thread, 0);
    fileDownloader.setExtractManager(extractManager.get());
}

PDMInstance::~PDMInstance() {
    // A run paused on an error is closed below (then idle): whether it failed is taken first.
    const bool failed = IsFailure(state_.load());
    // The manager thread may hold the lock inside a request of the engine: that request ends first.
    fileDownloader.abort();
    close();
    if (OOBEUtils::ThreadIsRunning(&thread) != 0) {
        PDM_TRACE("Workflow closed, waiting for manager thread.");
        int error = 0;
        if (!OOBEUtils::ThreadJoin(&thread, &error))
            PDM_WARN("", "Failed to wait for the thread. Error Code : %d", error);
    }
    // No engine thread may reach the extract manager once it is gone.
    fileDownloader.close();
    if (failed) removeMadeLocation(true);
    fileDownloader.setExtractManager(nullptr);
    fileDownloader.setValidator(nullptr);
    extractManager.reset();
    workHeld.reset();
    removeDownloadFolder();
    asset.reset();
    validator.reset();
}

bool PDMInstance::terminalState() const {
    return IsTerminal(state_.load());
}

void PDMInstance::setState(uint32_t state) {
    std::lock_guard<std::mutex> guard(recordLock_);
    state_ = state;
    progress_.state = state;
}

void PDMInstance::setExtractedBytes(uint64_t bytes) {
    std::lock_guard<std::mutex> guard(recordLock_);
    progress_.extractedBytes = bytes;
}

void PDMInstance::setAssetSize(uint64_t bytes) {
    std::lock_guard<std::mutex> guard(recordLock_);
    progress_.assetSize = bytes;
}

void PDMInstance::getProgress(Progress& out) const {
    std::lock_guard<std::mutex> guard(recordLock_);
    out = progress_;
}

void PDMInstance::getError(PdmError& out) const {
    std::lock_guard<std::mutex> guard(recordLock_);
    out.code = error_.code;
    out.recoverable = error_.recoverable;
    out.message = error_.message;
    out.detail = error_.detail;
    out.reason = error_.reason;
}

void PDMInstance::notifyClient(uint32_t kind, void* record, uint32_t size) {
    if (initiator.client == nullptr) return;
    uint32_t k = kind;
    initiator.client->notify(&k, record, size);
}

uint64_t PDMInstance::effectiveSegmentSize() const {
    if (validator && validator->getSegmentSize() != 0) return validator->getSegmentSize();
    return gde::EffectiveSegmentSize(preference.segmentSize);
}

int32_t PDMInstance::init(const PdmInitRecord& record) {
    OOBEUtils::ScopedLock guard(lock);
    const InitiatorData& in = record.initiator;
    const bool manifestData = in.kind == kInitiatorManifestData || in.kind == kInitiatorOverlapped;
    if (in.initiatorUrl.empty() && !manifestData) {
        PDM_ERROR(kFunction, "Failed to Init PDM instance as the initiator URL is empty");
        return kPdmInitiatorRejected;
    }
    if (in.operationLocation.empty()) {
        PDM_ERROR(kFunction, "Failed to Init PDM instance as the operation URL is empty");
        return kPdmInitiatorRejected;
    }
    if (manifestData && in.initiatorData.empty()) {
        PDM_ERROR(kFunction, "Failed to Init PDM instance as the initiator data is empty");
        return kPdmInitiatorRejected;
    }
    initiator = in;
    preference = record.preference;
    initialised = true;
    return kPdmOk;
}

int32_t PDMInstance::start() {
    // The thread of an earlier run ends by itself once the state is final; it may still need the
    // lock for that, so it is joined before the lock is taken.
    if (terminalState() && OOBEUtils::ThreadIsRunning(&thread) != 0) OOBEUtils::ThreadJoin(&thread);
    OOBEUtils::ScopedLock guard(lock);
    if (!initialised) return kPdmNotInitialised;
    const uint32_t previous = state_.load();
    if (!IsTerminal(previous)) {
        PDM_INFO("PDM is either running already or closed");
        return kPdmAlreadyRunning;
    }
    // A download that failed in the earlier run is set up afresh.
    fileDownloader.close();
    workHeld.reset();
    madeLocation.reset();
    assetUnderTemporaryName = false;
    // This start answers with its own outcome only: an earlier run's failure is not its record.
    {
        std::lock_guard<std::mutex> guard(recordLock_);
        error_ = PdmError();
    }
    startRefusal.clear();
    startRefusedForAMoment = false;
    if (!generator.generate(this)) {
        refuseStart("Failed to generate workflow");
        recordRefusedStart(PDM_ERROR_DOWNLOAD_OTHER);
        return kPdmFailed;
    }
    if (!prepareOperationLocation() || !holdWorkFolder()) {
        PDM_ERROR(kFunction, "Failed to prepare the operation location for the workflow");
        if (startRefusal.empty())
            startRefusal = "the work folder cannot be prepared (the manager's log says why)";
        // A folder she closed for a moment: the engine's code for a refused access, which a retry may pass.
        if (startRefusedForAMoment)
            recordRefusedStart(gde::ERROR_WRITE_PERMISSION, true);
        else
            recordRefusedStart(PDM_ERROR_FILE_SYSTEM);
        return kPdmFailed;
    }
    // Running from here on, so that a second start cannot start a second thread.
    setState(PDM_RUNNING);
    if (!OOBEUtils::ThreadCreate(&thread, &PDMInstance::managerThreadEntry, this)) {
        setState(previous);
        refuseStart("Could not make manager thread");
        PDM_ERROR(kFunction, "Failed to run the thread for the workflow");
        recordRefusedStart(PDM_ERROR_DOWNLOAD_OTHER);
        return kPdmFailed;
    }
    return kPdmOk;
}

void PDMInstance::refuseStart(const std::string& why) {
    PDM_ERROR(kFunction, "%s", why.c_str());
    startRefusal = why;
}

void PDMInstance::recordRefusedStart(int32_t code, bool recoverable) {
    PdmError error(code, recoverable, "");
    OOBEUtils::PrependKeyValue(error.message, "P", code);
    error.reason = startRefusal;
    // A location this start made goes with its refusal.
    removeMadeLocation(false);
    std::lock_guard<std::mutex> guard(recordLock_);
    error_ = error;
}

bool PDMInstance::prepareOperationLocation() {
    const std::string& url = initiator.initiatorUrl;
    const size_t slash = url.rfind('/');
    initiatorBase = slash == std::string::npos ? url : url.substr(0, slash);

    switch (initiator.kind) {
        case kInitiatorManifestUrl:
            manifestUrl = url;
            return prepareDownloadFolder();
        case kInitiatorSingleFile: {
            const std::string& location = initiator.operationLocation;
            std::string refusal;
            if (!ReachLocation(location, refusal)) {
                // A folder on the way that may not be passed is there: it is said, not made again.
                if (errno == EACCES) {
                    startRefusal = refusal;
                    startRefusedForAMoment = true;
                    return false;
                }
                PDM_TRACE("operation location does not exist so making one.");
                // Made by the walk with the mode of every folder a run makes, and held from its making:
                // the held folder knows what it made, for a failed run to remove.
                HeldFolder::Options options;
                options.create = true;
                options.mode = gde::kRunFolderMode;
                std::string why;
                HeldFolder made = HeldFolder::Open(location, options, &why);
                if (!made.ok()) {
                    const int error = errno;
                    PDM_ERROR(kFunction, "Filed to create directory at path: %s", location.c_str());
                    startRefusal = "the operation location " + location + " cannot be made: " +
                                   (why.empty() ? OOBEUtils::GetErrorText(error) : why);
                    startRefusedForAMoment = error == EACCES;
                    return false;
                }
                madeLocation = std::make_shared<HeldFolder>(std::move(made));
                workHeld = madeLocation;
            }
            assetUrl = url;
            probeUrl = initiator.probeUrl;
            workFolder = location;
            assetFileName = initiator.fileName;
            if (assetFileName.empty()) {
                const size_t last = assetUrl.rfind('/');
                assetFileName = last == std::string::npos ? assetUrl : assetUrl.substr(last + 1);
            }
            assetLocalPath = workFolder;
            OOBEUtils::AppendPathComponent(assetLocalPath, assetFileName);
            return true;
        }
        case kInitiatorManifestData:
        case kInitiatorOverlapped:
            if (!ReachLocation(initiator.operationLocation, startRefusal)) {
                startRefusedForAMoment = errno == EACCES;
                PDM_TRACE("operation location does not exist.");
                return false;
            }
            manifestText = initiator.initiatorData;
            workFolder = initiator.operationLocation;
            return true;
        default:
            return true;
    }
}

bool PDMInstance::prepareDownloadFolder() {
    using lumaris::platform::homefiles::HeldFolder;
    using lumaris::platform::homefiles::MadeFolder;
    // A new run after a failure keeps the folder that holds what the earlier run fetched, while it is
    // still that very folder.
    if (downloadFolder_ && !downloadFolder_->AtItsName()) {
        PDM_WARN(kFunction, "The download folder %s is no longer at its name: a new one is made",
                 downloadFolder_->path().c_str());
        removeDownloadFolder();
    }
    if (!downloadFolder_) {
        std::string guid;
        if (!OOBEUtils::CreateGUID(guid)) {
            refuseStart("Failed to generate GUIDString for download operations");
            return false;
        }
        PDM_TRACE("GUID String generated for download operations is %s", guid.c_str());
        // In the system root's temporary folder, made sticky when missing (never the system root).
        std::string why;
        MadeFolder made = MadeFolder::MakeInSystemTemporaryFolder(guid, 0755, "a download folder", &why);
        if (!made.ok()) {
            refuseStart("Cannot make the download folder: " + why);
            return false;
        }
        downloadFolder_ = std::make_unique<MadeFolder>(std::move(made));
    }
    // The very folder made, held: nothing goes back to its path.
    const int fd = ::fcntl(downloadFolder_->fd(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
        refuseStart("Cannot hold the download folder " + downloadFolder_->path() + ": " +
                    OOBEUtils::GetErrorText(errno));
        return false;
    }
    workFolder = downloadFolder_->path();
    workHeld = std::make_shared<const HeldFolder>(HeldFolder::Adopt(fd, std::nullopt, workFolder));
    return true;
}

void PDMInstance::removeDownloadFolder() {
    if (!downloadFolder_) return;
    std::string why;
    if (!downloadFolder_->RemoveWithContents(&why))
        PDM_WARN(kFunction, "The download folder %s stays: %s", downloadFolder_->path().c_str(), why.c_str());
    downloadFolder_.reset();
}

bool PDMInstance::holdWorkFolder() {
    using lumaris::platform::homefiles::HeldFolder;
    if (workFolder.empty() || workHeld) return true;  // a kind without a work folder, or held already
    // As the person in the console user's home; elsewhere through root's or this process's links only.
    std::string why;
    HeldFolder held = HeldFolder::Open(workFolder, HeldFolder::Options{}, &why);
    if (!held.ok()) {
        startRefusedForAMoment = errno == EACCES;
        refuseStart("Cannot open the work folder " + workFolder + ": " + why);
        return false;
    }
    workHeld = std::make_shared<const HeldFolder>(std::move(held));
    return true;
}

void* PDMInstance::managerThreadEntry(void* argument) {
    static_cast<PDMInstance*>(argument)->managerThread();
    return nullptr;
}

void PDMInstance::managerThread() {
    // start has set the running state; a close since then must not be undone here.
    PDMWorkflowManager manager;
    std::this_thread::sleep_for(kStepPause);
    lock.Acquire();
    bool exhausted = false;
    while (!terminalState()) {
        if (state_.load() != PDM_PAUSED_WITH_ERROR && cursor.step(manager, this)) {
            exhausted = true;
            break;
        }
        lock.Release();
        std::this_thread::sleep_for(kStepPause);
        // A closed or finished run ends here without waiting for the lock.
        if (terminalState()) return;
        lock.Acquire();
    }
    if (exhausted) {
        uint32_t final = PDM_COMPLETED;
        if (initiator.kind == kInitiatorOverlapped) {
            const bool failed = extractManager->getState() == kExtractFailed ||
                                extractManager->getState() == kExtractCancelled || extractionFallbackFailed;
            final = failed ? PDM_COMPLETED_EXTRACTION_FAILED : PDM_COMPLETED_EXTRACTION_SUCCEEDED;
        }
        finishRun(final);
    }
    lock.Release();
}

void PDMInstance::finishRun(uint32_t state) {
    if (state != PDM_COMPLETED_EXTRACTION_FAILED) {
        setState(state);
        return;
    }
    // The run completed (an image's action may have done its work): no error code, but the reason.
    std::lock_guard<std::mutex> guard(recordLock_);
    error_.reason = extractionFailure.empty() ? "the package could not be extracted" : extractionFailure;
    state_ = state;
    progress_.state = state;
}

void PDMInstance::updateProgress(uint32_t workflowState, int32_t percent, bool finished) {
    const int32_t p = finished ? 100 : std::clamp(percent, 0, 100);
    const int32_t share = ProgressShare(initiator.kind, workflowState, p);
    const int32_t value = accumulatedPercent + share;
    bool changed = false;
    Progress copy;
    {
        std::lock_guard<std::mutex> guard(recordLock_);
        if (value > progress_.percent) {
            progress_.percent = value;
            changed = true;
        }
        copy = progress_;
    }
    if (changed) notifyClient(PDM_NOTIFY_PROGRESS, &copy, sizeof copy);
    if (finished) accumulatedPercent += share;
}

void PDMInstance::removeMadeLocation(bool sayWhatStays) {
    if (!madeLocation) return;
    const size_t removed = madeLocation->RemoveMadeFolders();
    if (sayWhatStays && madeLocation->made())
        PDM_WARN(kFunction, "The folders made for %s stay (%zu removed): not empty, or no longer the ones made",
                 madeLocation->path().c_str(), removed);
}

void PDMInstance::setError(const PdmError& error, bool withExtendedCode) {
    PdmError result = error;
    if (withExtendedCode) OOBEUtils::PrependKeyValue(result.message, "PS", lastExtendedErrorCode);
    OOBEUtils::PrependKeyValue(result.message, "P", error.code);
    {
        std::lock_guard<std::mutex> guard(recordLock_);
        error_ = result;
        state_ = error.recoverable ? PDM_PAUSED_WITH_ERROR : PDM_STOPPED_WITH_ERROR;
        progress_.state = state_;
    }
    // What the failed run made for its location goes with it (what the engine left keeps it).
    removeMadeLocation(false);
    notifyClient(PDM_NOTIFY_ERROR, &result, sizeof result);
}

int32_t PDMInstance::close() {
    OOBEUtils::ScopedLock guard(lock);
    if (!initialised) return kPdmNotInitialised;
    const uint32_t state = state_.load();
    if (state == PDM_COMPLETED || state == PDM_IDLE || state == PDM_STOPPED_WITH_ERROR) {
        PDM_TRACE("PDM is already complete so no need to cancel.");
        return kPdmOk;
    }
    handleClientAction(PDM_ACTION_CANCEL);
    setState(PDM_IDLE);
    return kPdmOk;
}

void PDMInstance::handleClientAction(uint32_t action) {
    OOBEUtils::ScopedLock guard(lock);
    const std::optional<uint32_t> current = cursor.current();
    if (!current) {
        PDM_TRACE("State machine is going to end so no need to handle any client action on that.");
        return;
    }
    const bool downloading = *current == DOWNLOAD_ASSET_MANIFEST || *current == DOWNLOAD_ASSET_VALIDATION ||
                             *current == DOWNLOAD_ASSET;
    const int32_t fdState = fileDownloader.getState();
    switch (action) {
        case PDM_ACTION_CANCEL:
            if (downloading) {
                fileDownloader.close();
                extractManager->cancel();
            }
            break;
        case PDM_ACTION_PAUSE:
            if (downloading && fdState == FD_DOWNLOADING) {
                fileDownloader.pause();
            } else {
                PDM_TRACE(
                    "State of file downloader is %d which is not downloading state so not taking any step "
                    "for "
                    "pausing, just pausing the state machine.",
                    fdState);
            }
            break;
        case PDM_ACTION_RESUME:
            fileDownloader.setProxyCredentials(preference.proxyUserName, preference.proxyPassword);
            if (fdState == FD_PAUSED || fdState == FD_RETRYABLE_ERROR) {
                fileDownloader.resume();
            } else if (fdState == FD_FATAL_ERROR) {
                fileDownloader.close();
                extractManager->cancel();
            } else {
                PDM_TRACE(
                    "State of file downloader is %d so not taking any step to resume, just resuming the "
                    "state "
                    "machine",
                    fdState);
            }
            break;
        default:
            break;
    }
}

// ---- Flat interface ----------------------------------------------------------------------------

void create(PdmHandle* handle) {
    if (handle == nullptr) return;
    *handle = new PDMInstance;
}

int32_t init(PdmHandle* handle, const PdmInitRecord& record) {
    if (handle == nullptr || *handle == nullptr) return kPdmInitiatorRejected;
    return (*handle)->init(record);
}

int32_t start(PdmHandle* handle) {
    if (handle == nullptr || *handle == nullptr) return kPdmNotInitialised;
    return (*handle)->start();
}

void getProgress(PdmHandle* handle, Progress& progress) {
    if (handle == nullptr || *handle == nullptr) return;
    (*handle)->getProgress(progress);
}

void getError(PdmHandle* handle, PdmError& error) {
    if (handle == nullptr || *handle == nullptr) return;
    (*handle)->getError(error);
}

void destroy(PdmHandle* handle) {
    if (handle == nullptr || *handle == nullptr) return;
    delete *handle;
    *handle = nullptr;
}

}  // namespace orvex::PackageDownloadManager

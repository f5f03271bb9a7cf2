#pragma once
// The object behind a package download manager handle: the client's records, the working texts of
// one package download, the workflow and its manager thread, the file downloader and the extraction
// while downloading.
//
// Threads: the client calls init, start, close and the record copies from one thread; the manager
// thread runs one workflow step at a time with the instance lock held and sleeps 100 ms between
// steps without it. Progress and error records are copied under a lock of their own, so a client
// never waits for a step.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "download/pdm/Asset.h"
#include "download/pdm/FileDownloader.h"
#include "download/pdm/FileExtractManager.h"
#include "download/pdm/PackageDownloadManager.h"
#include "download/pdm/PdmWorkflow.h"
#include "download/validation/ValidatorBase.h"
#include "download/validation/ValidatorFactory.h"
#include "foundation/Lock.h"
#include "foundation/Threads.h"
#include "platform/homefiles/HeldFolder.h"
#include "platform/homefiles/MadeFolder.h"

namespace orvex::PackageDownloadManager {

class PDMInstance {
public:
    PDMInstance();
    // Closes (cancelling a run), joins the manager thread and releases everything; for kind 0 the
    // download folder the run made goes with what the run put in it (removeDownloadFolder).
    ~PDMInstance();
    PDMInstance(const PDMInstance&) = delete;
    PDMInstance& operator=(const PDMInstance&) = delete;

    int32_t init(const PdmInitRecord& record);
    int32_t start();
    // Cancels a run and returns to idle (8): 0, or -40 when never initialised.
    int32_t close();
    void getProgress(Progress& out) const;
    void getError(PdmError& out) const;
    uint32_t getState() const { return state_.load(); }

    // Pause, resume or cancel the current download (under the instance lock).
    void handleClientAction(uint32_t action);

    // Used by the workflow, with the instance lock held.
    // False when the start is refused: startRefusal then says why (where the step gives a reason).
    bool prepareOperationLocation();
    // Reaches the prepared work folder once and holds it in workHeld (kind 0's download folder is held
    // from its making); false when it cannot be, startRefusal saying why.
    bool holdWorkFolder();
    // Logs why the start is refused and keeps it for the error record.
    void refuseStart(const std::string& why);
    void updateProgress(uint32_t workflowState, int32_t percent, bool finished);
    void setError(const PdmError& error, bool withExtendedCode);
    void setState(uint32_t state);
    void setExtractedBytes(uint64_t bytes);
    void setAssetSize(uint64_t bytes);
    // The segment size the engine uses for the asset: the validator's, else the preference's,
    // clamped as the engine clamps it.
    uint64_t effectiveSegmentSize() const;

    int32_t accumulatedPercent = 0;
    bool initialised = false;
    uint32_t lastExtendedErrorCode = 0;
    InitiatorData initiator;
    DownloadPreference preference;

    std::string initiatorBase;
    std::string workFolder;
    std::string manifestUrl;
    std::string manifestVersion;
    std::string manifestPath;
    std::string manifestText;
    std::string validationUrl;
    std::string validationPath;
    std::string assetUrl;
    std::string probeUrl;
    std::string assetFileName;
    std::string assetLocalPath;
    // The work folder, reached once when the run starts and held: the engine, the extraction and the
    // actions work only in it, whatever is later put at its path. Null before (or without a folder).
    std::shared_ptr<const lumaris::platform::homefiles::HeldFolder> workHeld;
    // Kind 1's location when this run made it (and maybe folders above it): the same held folder,
    // which knows the folders it made. A failed run removes them, each only while it is the very
    // folder made and empty.
    std::shared_ptr<lumaris::platform::homefiles::HeldFolder> madeLocation;
    // sayWhatStays: logs the folders that stay (at the instance's end).
    void removeMadeLocation(bool sayWhatStays);
    // The download left the asset under its temporary name (a tail-first download).
    bool assetUnderTemporaryName = false;

    AssetFactory assetFactory;
    ValidatorFactory validatorFactory;
    std::unique_ptr<ValidatorBase> validator;
    std::unique_ptr<AssetBase> asset;

    PDMWorkflowGenerator generator;
    OOBEThreadHandle thread{};
    PdmWorkflowCursor cursor{&generator};

    FileDownloader fileDownloader;
    std::unique_ptr<FileExtractManager> extractManager;
    // Kind 3 when the extraction while downloading never ran: the finished file was extracted
    // afterwards, with this result.
    bool extractionFallbackFailed = false;
    // Why the extraction of kind 3 failed (the run then ends in 64 with this reason).
    std::string extractionFailure;
    // Why the current start is refused (empty: not refused, or no step said why).
    std::string startRefusal;
    // The start was refused for a folder on the way that could not be passed at that moment: a later
    // start may succeed.
    bool startRefusedForAMoment = false;
    // Kind 1: the verdict of the signature check the engine ran on the asset before naming it.
    enum class SignatureVerdict : uint8_t { NotChecked, Verified, Refused };
    std::atomic<SignatureVerdict> assetSignature{SignatureVerdict::NotChecked};
    // How long WAIT_OVERLAPPED_EXTRACTION waits for an extraction that makes no visible progress.
    std::chrono::milliseconds overlappedWaitLimit{std::chrono::minutes(30)};
    std::chrono::steady_clock::time_point overlappedWaitSince{};
    uint64_t overlappedWaitActivity = 0;

    // Recursive: the workflow's calls back into the instance take it again.
    OOBEUtils::Lock lock{"", false};

private:
    static void* managerThreadEntry(void* argument);
    void managerThread();
    void notifyClient(uint32_t kind, void* record, uint32_t size);
    // The error record of a refused start: code, recoverable or not, and startRefusal as its reason.
    // The state stays as it was.
    void recordRefusedStart(int32_t code, bool recoverable = false);
    // Ends an exhausted run in state; a kind-3 run whose extraction failed (64) gets the extraction's
    // reason in its error record in the same step, so that no poll sees the state without it.
    void finishRun(uint32_t state);
    bool terminalState() const;
    // Kind 0: makes the download folder "<temporary folder>/<GUID>" (MadeFolder: only in a temporary
    // folder that none but root, or this user, may change; refused otherwise) and holds it as the work
    // folder. A new start after a failure takes the folder made before while its name still holds it.
    bool prepareDownloadFolder();
    // Kind 0: removes what the run made below its download folder, then the folder while its name
    // still holds it; what stays is logged.
    void removeDownloadFolder();

    Progress progress_;
    PdmError error_;
    std::atomic<uint32_t> state_{PDM_IDLE};
    mutable std::mutex recordLock_;
    // The download folder this instance made (kind 0), removed on destruction.
    std::unique_ptr<lumaris::platform::homefiles::MadeFolder> downloadFolder_;
};

}  // namespace orvex::PackageDownloadManager

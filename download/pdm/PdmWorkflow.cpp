#include "download/pdm/PdmWorkflow.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "download/engine/EngineFileUtils.h"
#include "download/engine/EnginePreference.h"
#include "download/engine/RetryCounter.h"
#include "download/pdm/AssetSignature.h"
#include "download/pdm/ExtractionDestination.h"
#include "download/pdm/Manifest.h"
#include "download/pdm/PDMInstance.h"
#include "download/pdm/PdmLog.h"
#include "download/unzip/UnzipHandler.h"
#include "foundation/FileUtils.h"
#include "foundation/StringUtils.h"
#include "foundation/SystemInfo.h"
#include "foundation/XmlDocument.h"
#include "platform/homefiles/HeldFolder.h"

namespace orvex::PackageDownloadManager {
namespace {

using lumaris::platform::homefiles::HeldFolder;

std::mutex hookLock;
std::function<void(uint32_t)> beforeStateHook;

constexpr const char* kFunction = "PackageDownloadManager";
constexpr const char* kManifestFileName = "manifest.xml";
constexpr const char* kValidationFileName = "validation.xml";
constexpr const char* kProductVersion = "6.0.0.571";

// The smaller of two size bounds, 0 meaning none.
uint64_t Tighter(uint64_t bound, uint64_t other) {
    return bound == 0 ? other : std::min(bound, other);
}

std::string LastComponent(const std::string& url) {
    const size_t slash = url.rfind('/');
    return slash == std::string::npos ? url : url.substr(slash + 1);
}

// The file name without its extension, for the log.
std::string Stem(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string Joined(const std::string& folder, const std::string& name) {
    std::string path = folder;
    OOBEUtils::AppendPathComponent(path, name);
    return path;
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The work folder as the run's start reached and held it (PDMInstance::holdWorkFolder): the engine and
// the extraction are handed this very folder. Without one, every call on it fails and makes nothing.
const HeldFolder& HeldWorkFolder(const PDMInstance& in) {
    static const HeldFolder none;
    return in.workHeld ? *in.workHeld : none;
}

// A document the run downloaded into its work folder, read through the held folder: only the run's own
// regular file, never through a link, never waited for, bounded as every document read from outside.
bool ReadWorkDocument(const PDMInstance& in, const char* name, std::string& text) {
    const int fd = HeldWorkFolder(in).OpenFile(name, O_RDONLY);
    if (fd < 0) return false;
    const bool read = lumaris::platform::homefiles::ReadOpenFile(fd, XmlDocument::kMaxFileBytes, text);
    ::close(fd);
    return read;
}

// The work folder of kinds 2 and 3 is the client's and may be shared: what another user put at one
// of the run's names there is left as it is and the run is refused, as the engine refuses such a
// partial file. True (the error set) when so. Looked at in the held work folder (a folder not made
// yet holds nothing).
bool RefusedForeignEntry(PDMInstance& in, const std::string& name) {
    const HeldFolder& work = HeldWorkFolder(in);
    // Worded from the look that found it: the line keeps both owners even when it is gone by now.
    const std::string line = work.ok() ? gde::foreignEntryLine(work, name) : std::string();
    if (line.empty()) return false;
    const std::string path = Joined(in.workFolder, name);
    PDM_ERROR(kFunction, "%s belongs to another user: it is left as it is and nothing is downloaded",
              path.c_str());
    PdmError error(gde::ERROR_WRITE_PERMISSION, false, line + ": it is left as it is");
    error.reason = error.message;
    in.setError(error, false);
    return true;
}

// The run's own downloaded asset, opened read-only through the held work folder under the name the
// download left it at (the temporary name after a tail-first download): only a regular file with one
// link of the run's user, never through a link, never waited for, and only when its content passes
// the validation data, checked through that very descriptor. -1 otherwise (why, when given, says
// why). name: the name used.
int OpenRunAsset(PDMInstance& in, std::string& name, std::string* why = nullptr) {
    name = in.assetFileName + (in.assetUnderTemporaryName ? gde::kTemporaryFileSuffix : "");
    const HeldFolder& work = HeldWorkFolder(in);
    const int fd = work.ok() ? work.OpenFile(name, O_RDONLY) : -1;
    std::string failure;
    if (fd < 0) {
        failure = "The downloaded file " + name + " in " + in.workFolder +
                  " cannot be used: " + OOBEUtils::GetErrorText(errno);
    } else if (in.validator && !in.validator->isOpenAssetValid(fd)) {
        failure =
            "The downloaded file " + name + " in " + in.workFolder + " does not match its validation data";
        ::close(fd);
    } else {
        return fd;
    }
    PDM_ERROR(kFunction, "%s", failure.c_str());
    if (why != nullptr) *why = failure;
    return -1;
}

}  // namespace

namespace testhooks {
void SetBeforeState(std::function<void(uint32_t)> hook) {
    const std::lock_guard<std::mutex> guard(hookLock);
    beforeStateHook = std::move(hook);
}
}  // namespace testhooks

// ---- Generator and cursor -------------------------------------------------------------------

bool WorkflowGeneratorBase::generate(PDMInstance* instance) {
    return instance != nullptr;
}

PDMWorkflowGenerator::PDMWorkflowGenerator()
    : table_{
          {kInitiatorManifestUrl,
           {DOWNLOAD_ASSET_MANIFEST, PARSE_ASSET_MANIFEST, DOWNLOAD_ASSET_VALIDATION, PARSE_ASSET_VALIDATION,
            DOWNLOAD_ASSET, EXECUTE_ASSET, END_WORKFLOW}},
          {kInitiatorSingleFile, {DOWNLOAD_ASSET, VALIDATE_ASSET_SIGNATURE, END_WORKFLOW}},
          {kInitiatorManifestData,
           {PARSE_ASSET_MANIFEST, DOWNLOAD_ASSET_VALIDATION, PARSE_ASSET_VALIDATION,
            CHECK_ASSET_ALREADY_DOWNLOADED, DOWNLOAD_ASSET, EXECUTE_ASSET, END_WORKFLOW}},
          {kInitiatorOverlapped,
           {PARSE_ASSET_MANIFEST, DOWNLOAD_ASSET_VALIDATION, PARSE_ASSET_VALIDATION,
            CHECK_ASSET_ALREADY_DOWNLOADED, START_OVERLAPPED_EXTRACTION, DOWNLOAD_ASSET,
            WAIT_OVERLAPPED_EXTRACTION, EXECUTE_ASSET, END_WORKFLOW}},
      } {}

bool PDMWorkflowGenerator::generate(PDMInstance* instance) {
    if (!WorkflowGeneratorBase::generate(instance)) return false;
    states_ = table_[instance->initiator.kind];
    return true;
}

bool PdmWorkflowCursor::step(WorkflowManagerBase& manager, PDMInstance* instance) {
    const std::vector<uint32_t>& states = generator_->states();
    if (index_ >= states.size()) return true;
    manager.dispatch(states[index_], instance);
    return false;
}

std::optional<uint32_t> PdmWorkflowCursor::current() const {
    const std::vector<uint32_t>& states = generator_->states();
    if (index_ >= states.size()) return std::nullopt;
    return states[index_];
}

// ---- Helpers ----------------------------------------------------------------------------------

int32_t ProgressShare(uint32_t initiatorKind, uint32_t workflowState, int32_t p) {
    switch (initiatorKind) {
        case kInitiatorManifestUrl:
            switch (workflowState) {
                case DOWNLOAD_ASSET_MANIFEST:
                case DOWNLOAD_ASSET_VALIDATION:
                    return p / 20;
                case DOWNLOAD_ASSET:
                    return p * 70 / 100;
                case EXECUTE_ASSET:
                    return p / 5;
                default:
                    return 0;
            }
        case kInitiatorSingleFile:
            return workflowState == DOWNLOAD_ASSET ? p : 0;
        case kInitiatorManifestData:
        case kInitiatorOverlapped:
            if (workflowState == DOWNLOAD_ASSET_VALIDATION) return p / 20;
            if (workflowState == DOWNLOAD_ASSET) return p * 95 / 100;
            return 0;
        default:
            return 0;
    }
}

std::string buildUserAgent() {
    OOBEUtils::OSVersion version;
    if (!OOBEUtils::GetCurrentOSVersion(version)) version = OOBEUtils::OSVersion{};
    return std::string("Lumaris/") + kProductVersion + "/" + "Mac" + "-" + std::to_string(version.major) +
           "." + std::to_string(version.minor);
}

int32_t PdmCodeForEngineError(int32_t type) {
    switch (type) {
        case gde::ERROR_SERVER_UNRESPONSIVE:
        case gde::ERROR_OUTPUT_DISK_FULL:
        case gde::ERROR_WRITE_PERMISSION:
        case gde::ERROR_HTTP_BYTE_RANGE_NOT_SUPPORTED:
        case gde::ERROR_INVALID_CONFIGURATION:
        case gde::ERROR_PROXY_AUTHENTICATION_REQUIRED:
        case gde::ERROR_HTTP_INVALID_URL:
        case gde::ERROR_DOWNLOAD_FILE_INVALID:
        case gde::ERROR_NETWORK_UNAVAILABLE:
            return type;
        case gde::ERROR_FILE_HANDLING:
        case gde::ERROR_BAD_PATH_NAME:
        case gde::ERROR_PATH_TOO_LONG:
        case gde::ERROR_RENAME_FAILED:
            return PDM_ERROR_FILE_SYSTEM;
        default:
            return PDM_ERROR_DOWNLOAD_OTHER;
    }
}

// ---- Dispatch ---------------------------------------------------------------------------------

void PDMWorkflowManager::dispatch(uint32_t state, PDMInstance* instance) {
    currentState_ = static_cast<int32_t>(state);
    instance_ = instance;
    std::function<void(uint32_t)> hook;
    {
        const std::lock_guard<std::mutex> guard(hookLock);
        hook = beforeStateHook;
    }
    if (hook) hook(state);
    switch (state) {
        case DOWNLOAD_ASSET_MANIFEST:
            downloadManifest();
            break;
        case PARSE_ASSET_MANIFEST:
            parseManifest();
            break;
        case DOWNLOAD_ASSET_VALIDATION:
            downloadValidation();
            break;
        case PARSE_ASSET_VALIDATION:
            parseValidation();
            break;
        case CHECK_ASSET_ALREADY_DOWNLOADED:
            checkAssetAlreadyDownloaded();
            break;
        case START_OVERLAPPED_EXTRACTION:
            startOverlappedExtraction();
            break;
        case DOWNLOAD_ASSET:
            downloadAsset();
            break;
        case WAIT_OVERLAPPED_EXTRACTION:
            waitOverlappedExtraction();
            break;
        case VALIDATE_ASSET_SIGNATURE:
            validateSignature();
            break;
        case EXECUTE_ASSET:
            executeAsset();
            break;
        case END_WORKFLOW:
            stateDone(END_WORKFLOW);
            break;
        default:
            PDM_WARN(kFunction, "Unknown state %d received by PDM workflow Manager", static_cast<int>(state));
            break;
    }
}

void PDMWorkflowManager::stateDone(uint32_t state) {
    PDMInstance& in = *instance_;
    switch (state) {
        case DOWNLOAD_ASSET_MANIFEST:
            in.manifestPath = Joined(in.workFolder, kManifestFileName);
            in.fileDownloader.close();
            in.updateProgress(state, 100, true);
            PDM_TRACE("DOWNLOAD_ASSET_MANIFEST done");
            break;
        case PARSE_ASSET_MANIFEST:
            in.validationUrl = in.asset->getValidationUrl();
            in.assetUrl = in.asset->getAssetPath();
            PDM_TRACE("Pasring manifest state done");
            break;
        case DOWNLOAD_ASSET_VALIDATION:
            if (in.asset && in.asset->hasValidationDataString()) {
                PDM_TRACE("Skip DOWNLOAD_ASSET_VALIDATION as Validation String Data is available.");
                break;
            }
            in.validationPath = Joined(in.workFolder, kValidationFileName);
            in.fileDownloader.close();
            in.updateProgress(state, 100, true);
            PDM_TRACE("DOWNLOAD_ASSET_VALIDATION state done");
            break;
        case PARSE_ASSET_VALIDATION:
            in.assetLocalPath = Joined(in.workFolder, in.assetFileName);
            in.asset->setLocations(in.assetLocalPath, in.initiator.operationLocation);
            PDM_TRACE("validation parsing done done");
            break;
        case START_OVERLAPPED_EXTRACTION:
            PDM_TRACE("asset overlapped extraction started");
            break;
        case DOWNLOAD_ASSET:
            // The whole file is on disk, also the segments that an earlier run wrote.
            if (in.initiator.kind == kInitiatorOverlapped) in.extractManager->onDownloadComplete();
            // A tail-first download keeps the file under its temporary name.
            in.assetUnderTemporaryName = in.preference.tailSegmentsFirst != 0;
            in.fileDownloader.close();
            in.updateProgress(state, 100, true);
            PDM_TRACE("Asset download state done");
            break;
        case WAIT_OVERLAPPED_EXTRACTION:
            PDM_TRACE("asset overlapped extraction completed");
            break;
        case VALIDATE_ASSET_SIGNATURE:
            PDM_TRACE("asset signature validation done");
            break;
        case EXECUTE_ASSET:
            in.updateProgress(state, 100, true);
            PDM_TRACE("asset execution state done");
            break;
        default:
            break;
    }
    in.cursor.advance();
}

// ---- Downloads --------------------------------------------------------------------------------

bool PDMWorkflowManager::setUpDownloader(uint32_t state) {
    PDMInstance& in = *instance_;
    FileDownloader& fd = in.fileDownloader;
    DownloadPreference preference = in.preference;
    std::string url;
    std::string fileName;
    std::string probe;
    // The manifest and validation documents are read into memory: they are capped as every
    // document read from outside is, inflated or not.
    switch (state) {
        case DOWNLOAD_ASSET_MANIFEST:
            url = in.manifestUrl;
            fileName = kManifestFileName;
            preference.isSingleStreamFileDownload = 1;
            preference.maxFileSize = Tighter(preference.maxFileSize, XmlDocument::kMaxFileBytes);
            break;
        case DOWNLOAD_ASSET_VALIDATION:
            url = in.validationUrl;
            fileName = kValidationFileName;
            preference.isSingleStreamFileDownload = 1;
            preference.maxFileSize = Tighter(preference.maxFileSize, XmlDocument::kMaxFileBytes);
            preference.tailSegmentsFirst = 0;
            if (in.initiator.sendUserAgent) preference.extraHeaders["User-Agent"] = buildUserAgent();
            break;
        default:
            url = in.assetUrl;
            fileName = in.assetFileName;
            if (in.initiator.kind == kInitiatorSingleFile) probe = in.probeUrl;
            if (in.initiator.kind == kInitiatorManifestUrl && !preference.isSingleStreamFileDownload &&
                in.validator && in.validator->getSegmentCount() == 1)
                preference.isSingleStreamFileDownload = 1;
            // A file whose size is known may not come out longer, inflated or not.
            if (const uint64_t size = in.asset ? in.asset->getAssetSize() : in.initiator.expectedSize;
                size != 0)
                preference.maxFileSize = Tighter(preference.maxFileSize, size);
            // The signature is checked on the complete file under its temporary name: a file that
            // fails it never gets its name.
            in.assetSignature = PDMInstance::SignatureVerdict::NotChecked;
            if (in.initiator.kind == kInitiatorSingleFile && in.initiator.checkSignature) {
                PDMInstance* instance = &in;
                preference.checkBeforeNaming = [instance](const std::string& file, const std::string& name) {
                    const bool verified = validateAssetSignature(file, true, true, name);
                    instance->assetSignature = verified ? PDMInstance::SignatureVerdict::Verified
                                                        : PDMInstance::SignatureVerdict::Refused;
                    return verified;
                };
            }
            break;
    }
    // The manifest and validation files are this run's own: one left in the work folder by an
    // earlier run (kinds 2 and 3 reuse the client's folder) would make the engine refuse the new one.
    // Only such a file of this user's goes.
    if (state != DOWNLOAD_ASSET) {
        if (RefusedForeignEntry(in, fileName)) return false;
        int64_t code = 0;
        if (HeldWorkFolder(in).ok()) gde::deleteFile(HeldWorkFolder(in), fileName, code);
    }
    // The engine works in the run's held work folder, never reaching it by its path again.
    if (!fd.init(url, in.workFolder, fileName, probe, in.workHeld)) return true;
    fd.setPreference(preference);
    // The asset must come out exactly as long as the manifest or the caller says: the engine checks it
    // before the file is named.
    fd.setExpectedSize(
        state == DOWNLOAD_ASSET ? (in.asset ? in.asset->getAssetSize() : in.initiator.expectedSize) : 0);
    if (state != DOWNLOAD_ASSET) return true;
    fd.setValidator(in.validator.get());
    if (preference.isSingleStreamFileDownload) {
        if (in.asset) {
            fd.setTotalSize(in.asset->getAssetSize());
        } else if (in.initiator.expectedSize != 0) {
            fd.setTotalSize(in.initiator.expectedSize);
        }
    }
    return true;
}

void PDMWorkflowManager::pollDownload(uint32_t state) {
    PDMInstance& in = *instance_;
    FileDownloader& fd = in.fileDownloader;
    bool failure = false;
    switch (fd.getState()) {
        case FD_IDLE:
        case FD_CREATED:
        case FD_INITIALISED:
            failure = !fd.prepare();
            break;
        case FD_READY:
            failure = !fd.start();
            break;
        case FD_DOWNLOADING:
            in.updateProgress(state, static_cast<int32_t>(fd.getProgressPercent()), false);
            if (state == DOWNLOAD_ASSET && in.preference.tailSegmentsFirst)
                in.setExtractedBytes(in.extractManager->getExtractedBytes());
            break;
        case FD_RETRYABLE_ERROR:
        case FD_FATAL_ERROR:
            PDM_WARN(kFunction, "Manifest file could not be downloaded");
            failure = true;
            break;
        case FD_COMPLETE:
            PDM_TRACE("Download Complete for the file");
            break;
        default:
            break;
    }
    if (failure && in.assetSignature == PDMInstance::SignatureVerdict::Refused) {
        // Every byte came in but the file was refused before it was named: the run ends as one
        // with an unverified file.
        in.updateProgress(state, 100, true);
        in.setError(PdmError(PDM_ERROR_SIGNATURE, false, ""), false);
    } else if (failure) {
        reportDownloadError();
    } else if (fd.getState() == FD_COMPLETE) {
        stateDone(state);
    }
}

void PDMWorkflowManager::reportDownloadError() {
    PDMInstance& in = *instance_;
    FileDownloader& fd = in.fileDownloader;
    const int32_t type = fd.getErrorType();
    const int32_t code = PdmCodeForEngineError(type);
    if (type == gde::ERROR_RENAME_FAILED) {
        PDM_INFO(
            "File already exist. This should not happen because packages is downloaded in new GUID folder "
            "and "
            "file is send by client so should not be there already.");
    }
    PdmError error(code, fd.isRetryable(), "");
    OOBEUtils::PrependKeyValue(error.message, "G", type);
    in.lastExtendedErrorCode = static_cast<uint32_t>(fd.getExtendedErrorCode());
    error.detail = fd.getServerUrl();
    // The engine's own words: what failed and why (a refusal names the path and both owners).
    error.reason = fd.getErrorMessage();
    in.setError(error, true);
}

void PDMWorkflowManager::downloadManifest() {
    if (!instance_->fileDownloader.isInitialised() && !setUpDownloader(DOWNLOAD_ASSET_MANIFEST)) return;
    pollDownload(DOWNLOAD_ASSET_MANIFEST);
}

void PDMWorkflowManager::downloadValidation() {
    PDMInstance& in = *instance_;
    if (!in.asset) {
        in.setError(PdmError(PDM_ERROR_MANIFEST, false, ""), false);
        return;
    }
    if (in.asset->hasValidationDataString()) {
        stateDone(DOWNLOAD_ASSET_VALIDATION);
        return;
    }
    if (!in.fileDownloader.isInitialised() && !setUpDownloader(DOWNLOAD_ASSET_VALIDATION)) return;
    pollDownload(DOWNLOAD_ASSET_VALIDATION);
}

void PDMWorkflowManager::downloadAsset() {
    if (!instance_->fileDownloader.isInitialised() && !setUpDownloader(DOWNLOAD_ASSET)) return;
    pollDownload(DOWNLOAD_ASSET);
}

// ---- Documents --------------------------------------------------------------------------------

void PDMWorkflowManager::parseManifest() {
    PDMInstance& in = *instance_;
    PdmError error(0, true, "");
    const bool fromText =
        in.initiator.kind == kInitiatorManifestData || in.initiator.kind == kInitiatorOverlapped;
    // A downloaded manifest is read where the engine wrote it: in the held work folder.
    std::string downloaded;
    const bool read = fromText || ReadWorkDocument(in, kManifestFileName, downloaded);
    if (!read) {
        PDM_ERROR(kFunction, "Could not init xml parser with download manifest file at %s",
                  in.manifestPath.c_str());
        error = PdmError(PDM_ERROR_MANIFEST, false, "");
        error.reason = "The downloaded manifest " + in.manifestPath + " cannot be read";
    }
    const bool ok = read && ReadManifestText(fromText ? in.manifestText : downloaded, in.initiator.baseUrl,
                                             in.assetFactory, in.manifestVersion, in.asset, error,
                                             fromText ? nullptr : &in.manifestPath);
    if (in.asset) in.setAssetSize(in.asset->getAssetSize());
    if (!ok || !in.asset) {
        if (error.code == 0) error = PdmError(PDM_ERROR_MANIFEST, false, "");
        in.setError(error, false);
        return;
    }
    stateDone(PARSE_ASSET_MANIFEST);
}

bool PDMWorkflowManager::createValidator(PdmError& error) {
    PDMInstance& in = *instance_;
    error = PdmError(PDM_ERROR_MANIFEST, false, "");
    // The downloader must not keep a validator that is about to go.
    in.fileDownloader.setValidator(nullptr);
    in.validator.reset();
    if (!in.asset) return false;
    // A downloaded validation document is read where the engine wrote it: in the held work folder.
    std::string document;
    if (in.asset->hasValidationDataString()) {
        in.validator = in.validatorFactory.createFromString(in.asset->getValidationDataString());
    } else if (ReadWorkDocument(in, kValidationFileName, document)) {
        in.validator = in.validatorFactory.createFromString(document);
    }
    if (!in.validator) {
        error.reason = "Validation data for asset sequence number " +
                       std::to_string(in.asset->getSequenceNumber()) + " could not be initialized";
        PDM_WARN(kFunction, "%s", error.reason.c_str());
        return false;
    }
    if (in.validator->getAssetSize() != in.asset->getAssetSize()) {
        error.reason = "The size of asset does not match with the size in the validator";
        PDM_ERROR(kFunction, "%s", error.reason.c_str());
        return false;
    }
    // Download segments and hashed segments must coincide, and the engine clamps its segment size.
    const uint64_t segmentSize = in.validator->getSegmentSize();
    if (gde::EffectiveSegmentSize(segmentSize) != segmentSize) {
        error.reason = "The segment size " + std::to_string(segmentSize) +
                       " of the validation data is outside the download range " +
                       std::to_string(gde::kMinSegmentSize) + " to " + std::to_string(gde::kMaxSegmentSize);
        PDM_ERROR(kFunction, "%s", error.reason.c_str());
        return false;
    }
    if (!StartsWith(in.assetUrl, "http")) in.assetUrl = in.initiatorBase + in.assetUrl;
    return true;
}

void PDMWorkflowManager::parseValidation() {
    PDMInstance& in = *instance_;
    PdmError error;
    if (!createValidator(error)) {
        in.setError(error, false);
        return;
    }
    in.assetFileName = in.initiator.fileName.empty() ? LastComponent(in.assetUrl) : in.initiator.fileName;
    // The name comes from the manifest: it must name a file inside the work folder.
    const std::string& name = in.assetFileName;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        error = PdmError(PDM_ERROR_MANIFEST, false, "");
        error.reason = "The asset file name '" + name + "' cannot be used";
        PDM_ERROR(kFunction, "%s", error.reason.c_str());
        in.setError(error, false);
        return;
    }
    stateDone(PARSE_ASSET_VALIDATION);
    PDM_TRACE("Download Start %s", Stem(in.assetFileName).c_str());
}

// ---- Already downloaded, extraction while downloading ----------------------------------------

void PDMWorkflowManager::checkAssetAlreadyDownloaded() {
    PDMInstance& in = *instance_;
    const HeldFolder& work = HeldWorkFolder(in);
    const std::string path = Joined(in.workFolder, in.assetFileName);
    if (RefusedForeignEntry(in, in.assetFileName)) return;
    // Only this user's own regular file is checked, through the descriptor it is checked by (no link
    // followed); one that fails goes only while the name still holds that very file.
    const int file = work.ok() ? gde::openOwnFile(work, in.assetFileName, O_RDONLY) : -1;
    const gde::FileIdentity identity = gde::identityOf(file);
    const bool valid = file >= 0 && in.validator && in.validator->isOpenAssetValid(file);
    if (file >= 0) ::close(file);
    if (!valid) {
        int64_t code = 0;
        if (identity.known) gde::deleteFile(work, in.assetFileName, code, &identity);
        stateDone(CHECK_ASSET_ALREADY_DOWNLOADED);
        return;
    }
    PDM_INFO("Asset is already downloaded and validated at '%s'", path.c_str());
    stateDone(CHECK_ASSET_ALREADY_DOWNLOADED);
    in.updateProgress(DOWNLOAD_ASSET, 100, true);
    // The download is skipped, and with it the extraction while downloading: the wait state then
    // extracts the finished file.
    while (in.cursor.current() == START_OVERLAPPED_EXTRACTION)
        in.cursor.advance();
    if (in.cursor.current() == DOWNLOAD_ASSET) stateDone(CHECK_ASSET_ALREADY_DOWNLOADED);
}

void PDMWorkflowManager::startOverlappedExtraction() {
    PDMInstance& in = *instance_;
    ExtractLayout layout;
    layout.assetSize = in.asset ? in.asset->getAssetSize() : 0;
    layout.segmentSize = in.effectiveSegmentSize();
    layout.extractionFolder = in.initiator.extractionFolder;
    layout.entryMode = in.initiator.entryMode;
    // The extraction reads the partial file in the very folder the engine writes it in.
    in.extractManager->setup(in.assetUrl, in.workFolder, in.assetFileName, layout, &HeldWorkFolder(in));
    in.overlappedWaitSince = {};
    if (!in.extractManager->start())
        PDM_WARN(kFunction,
                 "The overlapped extraction could not be started; the package is extracted after "
                 "its download");
    stateDone(START_OVERLAPPED_EXTRACTION);
}

void PDMWorkflowManager::waitOverlappedExtraction() {
    PDMInstance& in = *instance_;
    FileExtractManager& em = *in.extractManager;
    const FileExtractState state = em.getState();
    if (state == kExtractCompleted || state == kExtractFailed || state == kExtractCancelled) {
        in.setExtractedBytes(em.getExtractedBytes());  // the final count, not the last poll's
        if (state == kExtractFailed) in.extractionFailure = em.getFailure();
        if (state == kExtractCancelled) in.extractionFailure = "the extraction was cancelled";
        stateDone(WAIT_OVERLAPPED_EXTRACTION);
        return;
    }
    if (state == kExtractIdle) {
        // Never started: extract the run's own finished file now, through its descriptor.
        std::string name;
        std::string why;
        const int file = OpenRunAsset(in, name, &why);
        const std::string path = Joined(in.workFolder, name);
        const std::string& folder = in.initiator.extractionFolder;
        PDM_TRACE("The overlapped extraction did not run; extracting %s to %s", path.c_str(), folder.c_str());
        // Made as whom the work folder is worked in as: a file in the person's home is theirs.
        const HeldFolder destination =
            file < 0 ? HeldFolder() : OpenDestination(folder, HeldWorkFolder(in), &why);
        if (file >= 0 && !destination.ok()) {
            why = "Cannot open the extraction folder " + folder + ": " + why;
            PDM_ERROR(kFunction, "%s", why.c_str());
        }
        UnzipHandler handler({}, in.initiator.entryMode);
        in.extractionFallbackFailed =
            !destination.ok() || !handler.extractAllFrom(file, path, destination, false, -1);
        if (file >= 0) ::close(file);
        if (in.extractionFallbackFailed) {
            PDM_ERROR(kFunction, "The package at %s could not be extracted to %s", path.c_str(),
                      folder.c_str());
            if (destination.ok()) {
                const std::string& entry = handler.getLastFailure();
                why = "The package at " + path + " could not be extracted to " + folder +
                      (entry.empty() ? "" : ": " + entry);
            }
            in.extractionFailure = why;
        }
        stateDone(WAIT_OVERLAPPED_EXTRACTION);
        return;
    }
    // Running: wait, but not without end for an extraction that shows no progress.
    const auto now = std::chrono::steady_clock::now();
    const uint64_t bytes = em.getExtractedBytes();
    in.setExtractedBytes(bytes);
    // Bytes grow only for LZMA2 entries; finished entries show progress for any archive.
    const uint64_t activity = bytes + em.getExtractedEntryCount();
    if (in.overlappedWaitSince == std::chrono::steady_clock::time_point{} ||
        activity != in.overlappedWaitActivity) {
        in.overlappedWaitSince = now;
        in.overlappedWaitActivity = activity;
        return;
    }
    if (now - in.overlappedWaitSince >= in.overlappedWaitLimit) {
        PDM_ERROR(kFunction, "The overlapped extraction made no progress for %lld seconds; cancelling it",
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::seconds>(in.overlappedWaitLimit).count()));
        em.cancel();
        in.extractionFallbackFailed = true;
        in.extractionFailure =
            "The overlapped extraction made no progress for " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(in.overlappedWaitLimit).count()) +
            " seconds";
        stateDone(WAIT_OVERLAPPED_EXTRACTION);
    }
}

// ---- Signature and actions --------------------------------------------------------------------

void PDMWorkflowManager::validateSignature() {
    PDMInstance& in = *instance_;
    // The engine ran the check before it named the file (setUpDownloader).
    if (!in.initiator.checkSignature || in.assetSignature == PDMInstance::SignatureVerdict::Verified) {
        stateDone(VALIDATE_ASSET_SIGNATURE);
        return;
    }
    PDM_ERROR(kFunction, "The file %s was named without its signature check", in.assetLocalPath.c_str());
    in.setError(PdmError(PDM_ERROR_SIGNATURE, false, ""), false);
}

void PDMWorkflowManager::executeAsset() {
    PDMInstance& in = *instance_;
    const std::string stem = Stem(in.assetFileName);
    PDM_TRACE("Download END %s", stem.c_str());
    PDM_TRACE("Extraction Start %s", stem.c_str());
    // The first error line from here on is why this step failed.
    ClearErrorLine();
    if (!in.asset) {
        in.setError(PdmError(PDM_ERROR_ACTION, false, ""), false);
        return;
    }
    // The actions work on the run's own checked file through its descriptor, never on whatever is at
    // the asset's name now.
    if (in.asset->hasActions() && in.asset->getLocalFile() < 0) {
        std::string name;
        const int file = OpenRunAsset(in, name);
        if (file < 0) {
            PdmError error(PDM_ERROR_ACTION, false, "");
            error.reason = FirstErrorLine();
            if (error.reason.empty()) error.reason = "the downloaded asset cannot be opened for its actions";
            in.setError(error, false);
            return;
        }
        // What the actions make from it is made as whom the work folder is worked in as.
        in.asset->setLocalFile(file, HeldWorkFolder(in).person());
    }
    // Kinds 2 and 3 work in their work folder: the actions fill the very folder the run held at its
    // start, never whatever is at its path by now.
    if (in.initiator.kind == kInitiatorManifestData || in.initiator.kind == kInitiatorOverlapped) {
        if (!in.workHeld) {
            PDM_ERROR(kFunction, "The work folder %s is not held: the actions cannot run",
                      in.workFolder.c_str());
            PdmError error(PDM_ERROR_ACTION, false, "");
            error.reason = FirstErrorLine();
            in.setError(error, false);
            return;
        }
        in.asset->setOperationFolder(in.workHeld);
    }
    uint32_t actionType = 0;
    int64_t resultValue = 0;
    if (in.asset->executeActions(actionType, resultValue) == kActionFailed) {
        const int32_t code = actionType == 0 ? PDM_ERROR_ACTION_TYPE0 : PDM_ERROR_ACTION;
        PdmError error(code, false, "");
        // Why the action failed, as it logged it where it failed.
        error.reason = FirstErrorLine();
        if (error.reason.empty())
            error.reason = "the asset's action " + std::to_string(actionType) + " failed";
        in.setError(error, false);
        return;
    }
    stateDone(EXECUTE_ASSET);
    PDM_TRACE("Extraction End %s", stem.c_str());
}

}  // namespace orvex::PackageDownloadManager

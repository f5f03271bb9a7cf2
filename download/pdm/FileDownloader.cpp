/*
 * Drives one file download through the engine as a small state machine: init stores the input and
 * takes a share of the engine library, prepare creates the engine handle and learns the size, and
 * start, pause and resume steer the transfer. The engine reports back through notify, which
 * consults the validator, tells the extraction what is on disk and stores progress, state and
 * errors for the getters. close returns the object to idle, so prepare can run again on the same
 * input. The library reference is shared by the whole process under its own lock and is closed by
 * its last holder.
 */
#include "download/pdm/FileDownloader.h"

#include "download/engine/RetryCounter.h"
#include "download/pdm/FileExtractManager.h"
#include "download/pdm/PdmLog.h"
#include "download/validation/ValidatorBase.h"
#include "foundation/FileUtils.h"
#include "foundation/Lock.h"
#include "platform/homefiles/ShownPath.h"

namespace orvex::PackageDownloadManager {
namespace {

constexpr const char* kFunction = "PDMWorkflowManager";

// ref and useCount are read and changed under lock, so opening for the first holder and closing
// for the last cannot interleave with another object's init or release.
struct EngineLibrary {
    OOBEUtils::Lock lock{"PDMWorkflowManager::FileDownloader::gdeLibRef"};
    gde::GdeLibRef ref = nullptr;
    uint32_t useCount = 0;
};

// A function-local static is built on the first call, and the language makes that first call safe
// between threads.
EngineLibrary& Library() {
    static EngineLibrary library;
    return library;
}

}  // namespace

bool IsHttpsUrl(const std::string& url) {
    static const char kPrefix[] = "https://";
    return url.size() > sizeof kPrefix - 1 && url.compare(0, sizeof kPrefix - 1, kPrefix) == 0;
}

FileDownloader::FileDownloader() = default;

// The engine handle was created from the library reference, so it has to be closed before this
// object's share of the library is given back.
FileDownloader::~FileDownloader() {
    close();
    releaseLibrary();
}

uint32_t FileDownloader::libraryUseCount() {
    EngineLibrary& lib = Library();
    OOBEUtils::ScopedLock guard(lib.lock);
    return lib.useCount;
}

bool FileDownloader::libraryOpen() {
    EngineLibrary& lib = Library();
    OOBEUtils::ScopedLock guard(lib.lock);
    return lib.ref != nullptr;
}

// holdsLibrary_ limits each object to giving back one share, so a second call does nothing. With
// two holders the count goes 2, 1, 0, and the library is closed at 0.
void FileDownloader::releaseLibrary() {
    if (!holdsLibrary_) return;
    EngineLibrary& lib = Library();
    OOBEUtils::ScopedLock guard(lib.lock);
    holdsLibrary_ = false;
    if (lib.ref == nullptr) return;
    if (lib.useCount > 0) --lib.useCount;
    if (lib.useCount == 0) gde::closeGdeLib(&lib.ref);
}

bool FileDownloader::init(const std::string& serverUrl, const std::string& targetFolder,
                          const std::string& fileName, const std::string& headCallUrl,
                          std::shared_ptr<const lumaris::platform::homefiles::HeldFolder> heldFolder) {
    input_.serverfullpath = serverUrl;
    input_.targetDirectory = targetFolder;
    input_.heldTargetFolder = std::move(heldFolder);
    input_.targetFileName = fileName;
    input_.serverfullpathForHeadCall = headCallUrl;
    // One reference per object, however many files it downloads.
    if (holdsLibrary_) return true;
    EngineLibrary& lib = Library();
    OOBEUtils::ScopedLock guard(lib.lock);
    if (lib.ref == nullptr) {
        const int32_t status = gde::initGdeLib(&lib.ref);
        // Status 30 is accepted like 0. With any other status neither the count nor holdsLibrary_
        // changes, so the destructor has nothing to give back.
        if (status != 0 && status != 30) return false;
    }
    ++lib.useCount;
    holdsLibrary_ = true;
    return true;
}

// Replaces the whole preference, including a segmentSize taken from the validator, so setValidator
// has to be called again afterwards, even with the same validator. The engine gets the new values
// when prepare copies them into the input.
void FileDownloader::setPreference(const gde::DownloadPreference& preference) {
    preference_ = preference;
}

ValidatorBase* FileDownloader::setValidator(ValidatorBase* validator) {
    // The download segments must be the hashed segments, also when the preference was replaced
    // since the validator was first given.
    if (validator != nullptr) preference_.segmentSize = validator->getSegmentSize();
    // Neither validator is deleted here: ownership stays with the caller. Null is also returned
    // when there was no validator before.
    if (validator == validator_) return nullptr;
    ValidatorBase* previous = validator_;
    validator_ = validator;
    return previous;
}

void FileDownloader::setProxyCredentials(const std::string& user, const std::string& password) {
    preference_.proxyUserName = user;
    preference_.proxyPassword = password;
    // Without a handle the credentials wait in preference_ until prepare passes them on; with one,
    // the whole preference is handed to the engine at once.
    if (handle_ != nullptr) gde::setFileDownloadPreference(handle_, preference_);
}

// The text needs a lock because a string cannot be atomic; the codes are atomics and are stored
// after it.
void FileDownloader::setError(int32_t type, uint64_t extendedCode, bool retryable,
                              const std::string& message) {
    {
        std::lock_guard<std::mutex> guard(errorMessageLock_);
        errorMessage_ = message;
    }
    errorType_ = type;
    extendedErrorCode_ = extendedCode;
    isRetryable_ = retryable;
}

std::string FileDownloader::getErrorMessage() const {
    std::lock_guard<std::mutex> guard(errorMessageLock_);
    return errorMessage_;
}

// Without a handle, or when the engine cannot report an error, the error stored earlier stays in
// place.
void FileDownloader::recordEngineError() {
    if (handle_ == nullptr) return;
    gde::DownloadErrorInfo info;
    if (gde::getFileDownloadError(handle_, &info) != 0) return;
    setError(info.errorType, info.extendedErrorCode, info.isRetryable != 0, info.message);
}

// Each step moves state_ on after it succeeded, so a repeated call goes on from the step that
// failed: in FD_INITIALISED only the size request is made again, on the same handle.
bool FileDownloader::prepare() {
    if (state_ == FD_IDLE) {
        for (const std::string* url : {&input_.serverfullpath, &input_.serverfullpathForHeadCall}) {
            // The URL for the head call is optional. It is recognised by its address, so an empty
            // download URL is not skipped but refused below.
            if (url->empty() && url == &input_.serverfullpathForHeadCall) continue;
            if (!IsHttpsUrl(*url)) {
                PDM_ERROR(kFunction, "Refusing to download '%s': only https URLs are allowed", url->c_str());
                setError(gde::ERROR_HTTP_INVALID_URL, 0, false,
                         "Refusing to download '" + lumaris::platform::homefiles::OneLine(*url) +
                             "': only https URLs are allowed");
                return false;
            }
        }
        EngineLibrary& lib = Library();
        int32_t status = 0;
        {
            // abort takes the same lock from another thread and so finds either no handle or a
            // finished one. The library lock keeps the reference from being closed during the
            // call.
            std::lock_guard<std::mutex> handleGuard(handleLock_);
            OOBEUtils::ScopedLock guard(lib.lock);
            status = gde::createFileDownloader(lib.ref, &handle_);
        }
        if (status != 0) {
            recordEngineError();
            return false;
        }
        state_ = FD_CREATED;
    }
    // This also covers the downloading, paused, error and complete states: a handle that got this
    // far is not initialised a second time.
    if (state_ >= FD_READY) {
        initialised_ = true;
        return true;
    }
    if (state_ == FD_CREATED) {
        input_.keepResumeFile = 1;
        input_.preference = preference_;
        // The expected size goes into the input's copy alone; preference_ stays as the caller gave
        // it. The intercepts are added before initFileDownload, so notifications sent from then on
        // reach this object.
        input_.preference.expectedFileSize = expectedSize_;
        for (uint32_t kind : {gde::NOTIFY_PROGRESS, gde::NOTIFY_SEGMENT_DOWNLOADED,
                              gde::NOTIFY_SEGMENT_WRITTEN, gde::NOTIFY_ERROR})
            gde::addFileDownloadIntercept(handle_, kind, this);
        if (gde::initFileDownload(handle_, input_) != 0) {
            recordEngineError();
            return false;
        }
        state_ = FD_INITIALISED;
    }
    // A single-stream download makes no size request, so totalSize_ keeps what setTotalSize gave,
    // and progress stays at 0 without it.
    if (!preference_.isSingleStreamFileDownload) {
        uint64_t size = 0;
        if (gde::getRemoteFileInfo(handle_, &size, &rangeSupported_) != 0) {
            recordEngineError();
            return false;
        }
        // A size of 0 is no announcement: the download then goes in one stream, bounded by the engine.
        const uint64_t expected = expectedSize_;
        if (expected != 0 && size != 0 && size != expected) {
            PDM_ERROR(kFunction, "The server announces %llu bytes for a file of %llu bytes",
                      static_cast<unsigned long long>(size), static_cast<unsigned long long>(expected));
            // With 1000 bytes expected, an announced 1200 gives kFileTooLargeCode and 900 gives
            // kSegmentSizeMismatchCode; neither is retryable.
            setError(gde::ERROR_DOWNLOAD_FILE_INVALID,
                     size > expected ? gde::kFileTooLargeCode : gde::kSegmentSizeMismatchCode, false,
                     "The server announces " + std::to_string(size) + " bytes for a file of " +
                         std::to_string(expected) + " bytes");
            return false;
        }
        totalSize_ = size;
    }
    state_ = FD_READY;
    initialised_ = true;
    return true;
}

bool FileDownloader::start() {
    if (!initialised_) return false;
    if (gde::startFileDownload(handle_) != 0) {
        recordEngineError();
        return false;
    }
    // A notification may already have told of the end of a short download.
    int32_t expected = FD_READY;
    // A plain store could replace FD_COMPLETE by FD_DOWNLOADING, and whoever polls the state would
    // wait for an end that was already reported.
    state_.compare_exchange_strong(expected, FD_DOWNLOADING);
    return true;
}

bool FileDownloader::pause() {
    if (!initialised_) {
        PDM_INFO("FileDownload is not initialized. So, cannot pause it");
        return false;
    }
    if (gde::pauseFileDownload(handle_) == 0) {
        PDM_INFO("Download Paused");
        state_ = FD_PAUSED;
        return true;
    }
    PDM_INFO("Could not pause the download");
    recordEngineError();
    return false;
}

bool FileDownloader::resume() {
    if (!initialised_) {
        PDM_INFO("Download could not be resumed isInitialize=false");
        return false;
    }
    // Read before the engine resumes: if a notification changes the state meanwhile, the exchange
    // below fails and the newer state stays.
    int32_t before = state_;
    if (gde::resumeFileDownload(handle_) == 0) {
        PDM_TRACE("Download Resumed");
        state_.compare_exchange_strong(before, FD_DOWNLOADING);
        return true;
    }
    PDM_WARN(kFunction, "Download could not be resumed");
    recordEngineError();
    // isRetryable_ was refreshed by recordEngineError just above, when the engine had an error to
    // report.
    state_ = isRetryable_ ? FD_RETRYABLE_ERROR : FD_FATAL_ERROR;
    return false;
}

// Each counter is read once, so the zero check and the division use the same total. With 100 of
// 400 bytes the result is 25; double keeps large byte counts exact enough before the result is
// narrowed.
float FileDownloader::getProgressPercent() const {
    const uint64_t total = totalSize_;
    if (!initialised_ || total == 0) return 0.0f;
    const uint64_t done = downloadedBytes_;
    if (done >= total) return 100.0f;
    return static_cast<float>(static_cast<double>(done) * 100.0 / static_cast<double>(total));
}

bool FileDownloader::close() {
    if (!initialised_ && state_ == FD_IDLE && handle_ == nullptr) return false;
    {
        // Keeps abort from using the handle while it is released. notify does not take this lock,
        // so a notification arriving during the stop is not held up by it.
        std::lock_guard<std::mutex> guard(handleLock_);
        if (handle_ != nullptr) {
            gde::stopFileDownload(handle_);
            gde::closeFileDownloader(&handle_);
        }
        handle_ = nullptr;
    }
    initialised_ = false;
    // The error fields, the validator, the input and the library share are kept, so the last error
    // can still be read after closing.
    state_ = FD_IDLE;
    totalSize_ = 0;
    downloadedBytes_ = 0;
    rangeSupported_ = 0;
    return true;
}

// The handle is stopped but left in place, because the driving thread may still be inside an
// engine call that uses it.
void FileDownloader::abort() {
    std::lock_guard<std::mutex> guard(handleLock_);
    if (handle_ != nullptr) gde::stopFileDownload(handle_);
}

// Returns 0 to accept, also for kinds not handled here, and a refusal code otherwise; -7 stands
// for a missing or too short payload.
int32_t FileDownloader::notify(uint32_t kind, void* data, uint32_t size) {
    if (data == nullptr) return -7;
    switch (kind) {
        case gde::NOTIFY_SEGMENT_DOWNLOADED: {
            // size is the bytes received: an empty file is one empty segment, judged as any other.
            if (validator_ == nullptr) return 0;
            const auto* segment = static_cast<const gde::SegmentRecord*>(data);
            const uint32_t index = static_cast<uint32_t>(segment->index);
            // The received length is judged before the content, so a segment of the wrong length
            // gets its own code instead of the -5 of a failed content check.
            if (!validator_->isSegmentSizeValid(size, index)) {
                PDM_ERROR(kFunction, "Segment %d of size %d does not match requiredSize",
                          static_cast<int>(index), static_cast<int>(size));
                return gde::kInterceptSizeMismatch;
            }
            const uint32_t length = static_cast<uint32_t>(segment->size);
            if (validator_->isSegmentValid(segment->buffer, length, index)) return 0;
            PDM_ERROR(kFunction, "Segment %d of size %d is Invalid", static_cast<int>(index),
                      static_cast<int>(length));
            return -5;
        }
        case gde::NOTIFY_SEGMENT_WRITTEN: {
            if (size < sizeof(gde::SegmentRecord)) return -7;
            // Told on the written notification, not the downloaded one, because the extraction
            // reads the segment back from the partial file.
            if (extractManager_ != nullptr)
                extractManager_->onSegmentWritten(static_cast<const gde::SegmentRecord*>(data)->index);
            return 0;
        }
        case gde::NOTIFY_ERROR: {
            if (size < sizeof(gde::DownloadErrorInfo)) return -7;
            const auto* info = static_cast<const gde::DownloadErrorInfo*>(data);
            // Stored before state_ changes, so whoever sees an error state finds the matching
            // details already there.
            setError(info->errorType, info->extendedErrorCode, info->isRetryable != 0, info->message);
            if (info->isRetryable) {
                PDM_WARN(kFunction,
                         "A user retryable error has occured while downloading the file. errotType = %d "
                         "extendedErrorCode = %d",
                         info->errorType, static_cast<int>(info->extendedErrorCode));
                state_ = FD_RETRYABLE_ERROR;
            } else {
                PDM_ERROR(kFunction, "Fatal error has occured. errotType = %d extendedErrorCode = %d",
                          info->errorType, static_cast<int>(info->extendedErrorCode));
                state_ = FD_FATAL_ERROR;
            }
            return 0;
        }
        case gde::NOTIFY_PROGRESS: {
            if (size < sizeof(gde::ProgressPayload)) return -7;
            const auto* progress = static_cast<const gde::ProgressPayload*>(data);
            downloadedBytes_ = progress->downloadedBytes;
            // The byte count is stored first, so a reader that sees FD_COMPLETE also sees the
            // final count.
            if (progress->status == gde::kStatusComplete) state_ = FD_COMPLETE;
            return 0;
        }
        default:
            return 0;
    }
}

}  // namespace orvex::PackageDownloadManager

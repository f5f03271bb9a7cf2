#pragma once
// The package download manager's handle on one file download: it owns one engine handle, shares
// the process-wide engine library reference with every other FileDownloader, and receives the
// engine's notifications: segment checks go to the asset's validator, written segments to the
// extraction while downloading, errors and progress into its own fields, which the workflow polls.
//
// Only https URLs are fetched: any other URL fails `prepare` with the engine's invalid-URL code
// (-4, not retryable) before a request is made.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "download/engine/DleIntercept.h"
#include "download/engine/DownloadPreference.h"
#include "download/GdeLib.h"

namespace orvex {
class ValidatorBase;
}

namespace orvex::PackageDownloadManager {

class FileExtractManager;

enum FileDownloaderState : int32_t {
    FD_IDLE = 0,
    FD_CREATED = 1,      // the engine handle exists
    FD_INITIALISED = 2,  // the engine is initialised with the input
    FD_READY = 3,        // size known, can start
    FD_DOWNLOADING = 4,
    FD_PAUSED = 5,
    FD_RETRYABLE_ERROR = 7,  // the engine paused itself; resume may continue
    FD_FATAL_ERROR = 8,
    FD_COMPLETE = 9,
};

class FileDownloader : public gde::IDleIntercept {
public:
    FileDownloader();
    virtual ~FileDownloader();
    FileDownloader(const FileDownloader&) = delete;
    FileDownloader& operator=(const FileDownloader&) = delete;

    // Keeps the texts and takes this object's reference on the engine library. heldFolder, when given,
    // is the target folder as the caller holds it: the engine works in that very folder (targetFolder
    // then only names it); without it the engine reaches targetFolder itself.
    bool init(const std::string& serverUrl, const std::string& targetFolder, const std::string& fileName,
              const std::string& headCallUrl,
              std::shared_ptr<const lumaris::platform::homefiles::HeldFolder> heldFolder = nullptr);
    void setPreference(const gde::DownloadPreference& preference);
    // Segments are then checked by the validator, and downloaded in its segment size. Returns the
    // previous validator, or null when it is the same one.
    ValidatorBase* setValidator(ValidatorBase* validator);
    void setExtractManager(FileExtractManager* manager) { extractManager_ = manager; }
    void setTotalSize(uint64_t size) { totalSize_ = size; }
    // The size the file must have (0: not known). An announced size that differs fails prepare(); the
    // engine holds the finished file to it before the file is named, inflated or not (not retryable,
    // -60).
    void setExpectedSize(uint64_t size) { expectedSize_ = size; }
    void setProxyCredentials(const std::string& user, const std::string& password);

    bool prepare();
    bool start();
    bool pause();
    bool resume();
    // downloaded bytes x 100 / total size, at most 100; 0 before preparation or without a size.
    float getProgressPercent() const;
    // Stops and releases the engine download; false when there was nothing to close.
    bool close();
    // Stops the engine download, ending a size request in progress at once. For a thread other than
    // the one that drives this object; close() still follows.
    void abort();

    bool isInitialised() const { return initialised_.load(); }
    bool isRetryable() const { return isRetryable_.load(); }
    int32_t getState() const { return state_.load(); }
    int32_t getErrorType() const { return errorType_.load(); }
    uint64_t getExtendedErrorCode() const { return extendedErrorCode_.load(); }
    // The engine's words for its last error (what failed and why, the path it names); empty when it
    // gave none.
    std::string getErrorMessage() const;
    uint64_t getTotalSize() const { return totalSize_.load(); }
    uint64_t getDownloadedBytes() const { return downloadedBytes_.load(); }
    bool isRangeSupported() const { return rangeSupported_ != 0; }
    const std::string& getServerUrl() const { return input_.serverfullpath; }
    const gde::DownloadPreference& getPreference() const { return preference_; }
    ValidatorBase* getValidator() const { return validator_; }

    int32_t notify(uint32_t kind, void* data, uint32_t size) override;

    // The process-wide engine library reference: how many FileDownloaders hold it, and whether it
    // is open.
    static uint32_t libraryUseCount();
    static bool libraryOpen();

private:
    void recordEngineError();
    void setError(int32_t type, uint64_t extendedCode, bool retryable, const std::string& message = {});
    void releaseLibrary();

    gde::FileDownloaderRef handle_ = nullptr;
    std::mutex handleLock_;  // taken by abort() and wherever handle_ is created or released
    gde::DownloadInput input_;
    std::atomic<uint64_t> totalSize_{0};
    std::atomic<uint64_t> expectedSize_{0};
    std::atomic<uint64_t> downloadedBytes_{0};
    std::atomic<bool> initialised_{false};
    uint8_t rangeSupported_ = 0;
    std::atomic<int32_t> state_{FD_IDLE};
    gde::DownloadPreference preference_;
    ValidatorBase* validator_ = nullptr;
    FileExtractManager* extractManager_ = nullptr;
    std::atomic<int32_t> errorType_{0};
    std::atomic<uint64_t> extendedErrorCode_{0};
    std::atomic<bool> isRetryable_{false};
    mutable std::mutex errorMessageLock_;
    std::string errorMessage_;
    bool holdsLibrary_ = false;
};

// True when the URL begins with "https://" and names more than that (the engine's own test of the
// scheme is exact as well).
bool IsHttpsUrl(const std::string& url);

}  // namespace orvex::PackageDownloadManager

#include "download/engine/DownloadGlobalData.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "download/engine/DiskSpace.h"
#include "download/engine/EngineFileUtils.h"
#include "download/engine/EngineLog.h"

namespace gde {
namespace {

using std::chrono::milliseconds;

constexpr int kSizeAttempts = 5;
constexpr uint64_t kSizeRetrySeconds = 121;
constexpr milliseconds kSizeRetryPause(100);
constexpr milliseconds kCreateWaits[] = {milliseconds(0), milliseconds(500), milliseconds(1000)};
constexpr milliseconds kExtendWaits[] = {milliseconds(500), milliseconds(1000), milliseconds(1500),
                                         milliseconds(2000)};
constexpr const char* kETagHeader = "ETag";
constexpr const char* kLastModifiedHeader = "Last-Modified";
constexpr const char* kContentLengthHeader = "Content-Length";

std::string headerValue(const std::map<std::string, std::string>& headers, const char* name) {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

// Decimal digits only, as the resume file holds them.
bool matchesNumber(const std::map<std::string, std::string>& headers, const char* name, uint64_t expected) {
    const std::string text = headerValue(headers, name);
    uint64_t value = 0;
    return !text.empty() && parseDecimal(text.data(), text.size(), value) && value == expected;
}

TransferErrorInfo notInitialisedRecord() {
    TransferErrorInfo error;
    error.errorClass = ERROR_HTTP_NOT_INITIALIZED;
    return error;
}

}  // namespace

DownloadGlobalData::DownloadGlobalData(std::shared_ptr<CommunicatorFactory> factory)
    : factory_(std::move(factory)) {
    proxyHolder_.preference = &preference_;
}

DownloadGlobalData::~DownloadGlobalData() {
    close();
}

std::string DownloadGlobalData::temporaryFilePath() const {
    return preference_.targetDirectoryPath + preference_.temporaryFileName;
}

std::string DownloadGlobalData::resumeFilePath() const {
    return temporaryFilePath() + kResumeFileSuffix;
}

std::string DownloadGlobalData::finalFilePath() const {
    return preference_.targetDirectoryPath + preference_.fileName;
}

std::unique_ptr<ICommunicator> DownloadGlobalData::createCommunicator() {
    return factory_ ? factory_->createCommunicator() : nullptr;
}

ICommunicator* DownloadGlobalData::threadCommunicator(uint32_t threadId) {
    std::lock_guard<std::mutex> guard(communicatorLock_);
    std::unique_ptr<ICommunicator>& communicator = threadCommunicators_[threadId];
    if (!communicator) communicator = createCommunicator();
    return communicator.get();
}

bool DownloadGlobalData::init(const DownloadInput& input) {
    if (!preference_.interpretInput(input)) {
        setError(ERROR_INVALID_CONFIGURATION,
                 "Input parameter structure contains invalid values as preference", 0, 1);
        logWarn(__func__, "failed to init the pref of GDE");
        return false;
    }
    proxyHolder_.manager = std::make_shared<ProxyManager>();
    proxyHolder_.counter = 0;
    proxyHolder_.preference = &preference_;
    // Size and ETag belong to one initialisation: a new one may name another file.
    sizeKnown = 0;
    requestsAborted_ = false;
    initialised_ = true;
    return true;
}

void DownloadGlobalData::renewProxyManager() {
    proxyHolder_.counter = 0;
    // Communicators may be reading the manager right now: it takes the new settings in place.
    if (proxyHolder_.manager) {
        proxyHolder_.manager->proxyHasChanged();
    } else {
        proxyHolder_.manager = std::make_shared<ProxyManager>();
    }
}

bool DownloadGlobalData::close() {
    // Held-back resume slots go to disk while the output file can still be flushed before them.
    resumeFile_.close();
    resumeFile_.setDataFile(nullptr);
    outputFile_.close();
    jobPool_.drain();
    segmentPool_.freeAll();
    {
        // The run's threads are gone: their connections close.
        std::lock_guard<std::mutex> guard(communicatorLock_);
        threadCommunicators_.clear();
    }
    initialised_ = false;
    return true;
}

bool DownloadGlobalData::retrieveRemoteFileSize() {
    if (sizeKnown) return true;

    std::unique_ptr<ICommunicator> communicator = createCommunicator();
    if (!communicator || !communicator->initialize(proxyHolder_, preference_)) {
        RetryCounter counter;
        counter.process(communicator ? communicator->getErrorInfo() : notInitialisedRecord());
        setErrorInfo(counter.result());
        logError(__func__, "failed to init the http downloader to get file Size");
        return false;
    }
    AbortableRequest abortable(*this, *communicator);

    RetryCounter counter;
    const uint64_t started = now();
    bool received = false;
    for (int attempt = 1;; ++attempt) {
        uint64_t size = 0;
        if (communicator->getRemoteFileSize(size)) {
            remoteFileSize = size;
            received = true;
            break;
        }
        if (requestsAborted_) break;
        const TransferErrorInfo error = communicator->getErrorInfo();
        if (counter.process(error) != kActionRetry) break;
        logInfo(
            "some intermittent error while fetching remote file size. Retrying now. Error code is %lld and "
            "error "
            "type is %u",
            static_cast<long long>(error.errorCode), error.errorClass);
        sleep(kSizeRetryPause);
        const uint64_t elapsed = now() - started;
        if (attempt >= kSizeAttempts || elapsed >= kSizeRetrySeconds) {
            logInfo("Retry Count: %d reached for retriving file size and total time taken in seconds is %llu",
                    attempt, static_cast<unsigned long long>(elapsed));
            break;
        }
    }
    if (!received) {
        logTrace("failed to retrieve the server file Size");
        recordThroughRetryCounter(communicator->getErrorInfo());
        return false;
    }

    std::string etag;
    if (!communicator->getResponseHeaderValue(kETagHeader, etag)) {
        logTrace("failed to retrieve the ETAG header from the head request");
        recordThroughRetryCounter(communicator->getErrorInfo());
    }
    setResponseHeader(kETagHeader, etag);
    FileVersion& version = preference_.version;
    version = FileVersion();
    version.etag = etag;
    communicator->getResponseHeaderValue(kLastModifiedHeader, version.lastModified);
    std::string length;
    communicator->getResponseHeaderValue(kContentLengthHeader, length);
    version.sizeKnown = !length.empty();
    version.size = remoteFileSize;
    if (!isStrongETag(version.etag) && version.lastModified.empty()) {
        logWarn(__func__,
                "The server sends neither a strong ETag nor Last-Modified: a change of the file during the "
                "download can be detected only by its length.");
    }
    std::string text = "The value of ETAG for the file is " + etag;
    notifyIntercepts(NOTIFY_ETAG, text.data(), static_cast<uint32_t>(text.size()));
    sizeKnown = 1;

    if (remoteFileSize != 0) {
        preference_.singleStream =
            communicator->checkByteRangeAcceptanceByServer(remoteFileSize, false) ? 0 : 1;
        logTrace(
            "Inside retrieveRemoteFileSize. checkByteRangeAcceptanceByServer is completed . Setting "
            "isSingleStreamFileDownload preference to %d",
            preference_.singleStream);
    } else {
        logTrace("Zero file size obtained from server. Changing to single stream");
        preference_.singleStream = 1;
    }
    return true;
}

bool DownloadGlobalData::validateFilePart() {
    const uint64_t s = preference_.preference.startAddress;
    const uint64_t l = preference_.preference.bytesToDownload;
    const uint64_t f = remoteFileSize;
    logTrace("Validating preference for startAddress=%llu and bytesToDownload=%llu for fileSize=%llu",
             static_cast<unsigned long long>(s), static_cast<unsigned long long>(l),
             static_cast<unsigned long long>(f));
    if (s == 0 && l == 0) {
        downloadStartAddress = 0;
        downloadLength = f;
        return true;
    }
    if (preference_.singleStream) {
        if (s == 0 && l == f) {
            downloadStartAddress = 0;
            downloadLength = l;
            return true;
        }
        const char* text = "File part download is not supported by the server";
        setError(ERROR_HTTP_BYTE_RANGE_NOT_SUPPORTED, text, 0, 1);
        logInfo("%s", text);
        return false;
    }
    const uint64_t length = l != 0 ? l : (s > f ? 0 : f - s);
    if (s < f && length <= f - s) {
        downloadStartAddress = s;
        downloadLength = length;
        return true;
    }
    const char* text = "File Part to be downloaded doesn't falls in the range of File size";
    setError(ERROR_INVALID_CONFIGURATION, text, 0, 1);
    logTrace("%s", text);
    return false;
}

bool DownloadGlobalData::withinMaxFileSize() {
    const uint64_t most = preference_.preference.maxFileSize;
    const uint64_t expected = preference_.preference.expectedFileSize;
    char text[200];
    if (expected != 0 && preference_.version.sizeKnown && downloadLength != expected) {
        std::snprintf(text, sizeof(text), "The server announces %llu bytes for a file of %llu bytes",
                      static_cast<unsigned long long>(downloadLength), static_cast<unsigned long long>(expected));
        return failFileSize(__func__, text, downloadLength > expected ? kFileTooLargeCode : kSegmentSizeMismatchCode);
    }
    if (most == 0 || downloadLength <= most) return true;
    std::snprintf(text, sizeof(text), "The server announces %llu bytes where the file may have at most %llu",
                  static_cast<unsigned long long>(downloadLength), static_cast<unsigned long long>(most));
    return failFileTooLarge(__func__, text);
}

bool DownloadGlobalData::failFileTooLarge(const char* function, const char* text) {
    return failFileSize(function, text, kFileTooLargeCode);
}

bool DownloadGlobalData::failFileSize(const char* function, const char* text, uint64_t code) {
    logError(function, "%s", text);
    DownloadErrorInfo info;
    info.errorType = ERROR_DOWNLOAD_FILE_INVALID;
    info.extendedErrorCode = code;
    info.message = text;
    info.action = kActionFatal;
    info.isRetryable = 0;
    setErrorInfo(info);
    return false;
}

bool DownloadGlobalData::volumeHolds(uint64_t length, uint64_t& needed, uint64_t& available) const {
    needed = 0;
    available = 0;
    if (length == 0) return true;
    // What a partial file of an earlier run or try already holds on the volume is not needed again.
    uint64_t held = 0;
    struct stat st {};
    if (::lstat(temporaryFilePath().c_str(), &st) == 0 && S_ISREG(st.st_mode))
        held = static_cast<uint64_t>(st.st_blocks) * 512;
    needed = length > held ? length - held : 0;
    // A folder still to be made is on the volume of the nearest one that exists.
    std::filesystem::path at(preference_.targetDirectoryPath.empty() ? "." : preference_.targetDirectoryPath);
    while (!at.empty() && !directoryExists(at.string()) && at.parent_path() != at)
        at = at.parent_path();
    const std::string folder = at.empty() ? "." : at.string();
    // A volume that cannot be asked is left to the writes to find out.
    return needed == 0 || !directoryExists(folder) || !availableDiskSpace(folder, available) || needed <= available;
}

bool DownloadGlobalData::hasRoomForDownload() {
    if (downloadLength == 0) return true;  // the length is not known: the writes tell
    uint64_t needed = 0;
    uint64_t available = 0;
    if (volumeHolds(downloadLength, needed, available)) return true;
    logError(__func__, "%llu more bytes are needed at %s where %llu are free",
             static_cast<unsigned long long>(needed), preference_.targetDirectoryPath.c_str(),
             static_cast<unsigned long long>(available));
    DownloadErrorInfo info;
    fileSystemErrorFor(kDiskFullCode, preference_.targetDirectoryPath, info);
    setErrorInfo(info);
    return false;
}

bool DownloadGlobalData::isResumeFileValid(const std::map<std::string, std::string>& headers) {
    const std::string etag = responseHeader(kETagHeader);
    if (etag.empty()) {
        // Without a validator the bytes on disk cannot be shown to belong to this file.
        logTrace("No ETAG was received for the file. Hence download will resume from start again");
        return false;
    }
    if (headerValue(headers, kResumeKeyETag) != etag ||
        headerValue(headers, kResumeKeyServerPath) != preference_.serverfullpath) {
        logTrace(
            "Either ETAG value or server URL is changed from the last download. Hence download will resume "
            "from "
            "start again");
        return false;
    }
    if (!matchesNumber(headers, kResumeKeyFileSize, remoteFileSize)) {
        logTrace("File size has changed. Restarting the download");
        return false;
    }
    if (!matchesNumber(headers, kResumeKeySegmentSize, preference_.preference.segmentSize)) {
        logTrace("segment size has changed. Restarting the download");
        return false;
    }
    if (!matchesNumber(headers, kResumeKeyBytesToDownload, downloadLength)) {
        logTrace("NoOfBytesToDownload has changed. Restarting the download");
        return false;
    }
    if (!matchesNumber(headers, kResumeKeyStartAddress, downloadStartAddress)) {
        logTrace("start address of downloading has changed now. Restarting the download");
        return false;
    }
    return true;
}

std::map<std::string, std::string> DownloadGlobalData::buildResumeHeaders() const {
    std::map<std::string, std::string> headers = {
        {kResumeKeyFileSize, std::to_string(remoteFileSize)},
        {kResumeKeySegmentSize, std::to_string(preference_.preference.segmentSize)},
        {kResumeKeyETag, responseHeader(kETagHeader)},
        {kResumeKeyServerPath, preference_.serverfullpath},
        {kResumeKeyStartAddress, std::to_string(downloadStartAddress)},
        {kResumeKeyBytesToDownload, std::to_string(downloadLength)},
    };
    if (!preference_.version.lastModified.empty())
        headers[kResumeKeyLastModified] = preference_.version.lastModified;
    return headers;
}

bool DownloadGlobalData::provenStale(const std::map<std::string, std::string>& headers,
                                     uint64_t partialSize) const {
    const std::string stored = headerValue(headers, kResumeKeyETag);
    const std::string etag = responseHeader(kETagHeader);
    const FileVersion& version = preference_.version;
    const std::string storedDate = headerValue(headers, kResumeKeyLastModified);
    // No run resumes without a validator, nor another URL's or another version's partial.
    if (stored.empty() || headerValue(headers, kResumeKeyServerPath) != preference_.serverfullpath) return true;
    if (!etag.empty() && etag != stored) return true;
    if (!storedDate.empty() && !version.lastModified.empty() && storedDate != version.lastModified) return true;
    if (version.sizeKnown && (!matchesNumber(headers, kResumeKeyFileSize, remoteFileSize) ||
                              !matchesNumber(headers, kResumeKeyBytesToDownload, downloadLength)))
        return true;
    // The caller asks for other segments or another part; a partial of another length is damaged.
    return !matchesNumber(headers, kResumeKeySegmentSize, preference_.preference.segmentSize) ||
           !matchesNumber(headers, kResumeKeyStartAddress, downloadStartAddress) ||
           !matchesNumber(headers, kResumeKeyBytesToDownload, partialSize);
}

// True when the resume file left by an earlier run may be used. One that may not is deleted, unless
// this run cannot show it stale: then it and its partial file are left as they are (keptPartial_).
bool DownloadGlobalData::checkResumeFile() {
    resumeImage_ = ResumeImage();
    keptPartial_ = false;
    if (!preference_.keepResumeFile) return false;
    const std::string resumePath = resumeFilePath();
    if (!fileExists(resumePath)) return false;
    const std::string partialPath = temporaryFilePath();
    if (!fileExists(partialPath)) {
        logWarn(__func__, "the partial file %s is missing. The download starts from the beginning.",
                partialPath.c_str());
        return false;
    }

    int64_t ignored = 0;
    resumeFile_.close();
    if (!resumeFile_.open(resumePath)) {
        logWarn(__func__, "failed to init okmd file in write mode.");
        deleteFile(resumePath, ignored);
        return false;
    }
    ResumeImage image;
    if (!resumeFile_.readResumeImage(image)) {
        logWarn(__func__, "okmd file is not valid. And download should begin from beginning.");
        resumeFile_.close();
        deleteFile(resumePath, ignored);
        return false;
    }
    struct stat st {};
    const uint64_t partialSize = ::stat(partialPath.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (!preference_.singleStream && isResumeFileValid(image.headers)) {
        // The partial file was made as long as the download; any other size means its bytes are not
        // the ones the slots describe.
        if (partialSize == downloadLength) {
            resumeImage_ = std::move(image);
            return true;
        }
        logWarn(__func__,
                "the partial file %s holds %llu bytes where %llu are expected. The download starts from the "
                "beginning.",
                partialPath.c_str(), static_cast<unsigned long long>(partialSize),
                static_cast<unsigned long long>(downloadLength));
    } else if (!provenStale(image.headers, partialSize) && !preference_.preference.tailSegmentsFirst) {
        // A passing answer of the server (no length, no ranges, no ETag) may not cost the bytes on disk.
        // Not tail first: the extraction that reads the file as it is written knows only the usual name.
        logWarn(__func__,
                "this run cannot continue the partial file %s, nor tell that it is stale: it is left for a "
                "later run",
                partialPath.c_str());
        resumeFile_.close();
        keptPartial_ = true;
        return false;
    } else {
        logWarn(__func__, "Headers are invalid in OKMD file. The download would resume from start now.");
    }
    resumeFile_.close();
    deleteFile(resumePath, ignored);
    return false;
}

void DownloadGlobalData::dropKeptPartial() {
    if (!keptPartial_) return;
    keptPartial_ = false;
    preference_.temporaryFileName = preference_.fileName + kTemporaryFileSuffix;
    int64_t code = 0;
    // The resume file first: slots never describe bytes that are not theirs.
    if (!deleteFile(resumeFilePath(), code) || !deleteFile(temporaryFilePath(), code))
        logWarn(__func__, "failed to delete the partial file %s of an earlier run: %lld", temporaryFilePath().c_str(),
                static_cast<long long>(code));
}

bool DownloadGlobalData::createTemporaryFile() {
    const std::string path = temporaryFilePath();
    int err = 0;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (kCreateWaits[attempt - 1].count() > 0) sleep(kCreateWaits[attempt - 1]);
        if (createFile(path, err)) {
            createdFile = 1;
            return true;
        }
        logWarn(__func__, "Failed to create a file on local disk at %s. Try count: %d.", path.c_str(),
                attempt);
    }
    DownloadErrorInfo info;
    fileSystemErrorFor(err, path, info);
    setErrorInfo(info);
    logError(__func__, "failed to create a file on local disk at %s.", path.c_str());
    return false;
}

bool DownloadGlobalData::extendTemporaryFile() {
    const std::string path = temporaryFilePath();
    int64_t code = 0;
    for (int attempt = 1; attempt <= 4; ++attempt) {
        // A failed extension deletes the file; put it back so that the next attempt means something.
        int err = 0;
        if (attempt > 1 && !fileExists(path) && !createFile(path, err)) {
            code = err;
        } else if (truncateFile(path, code, downloadLength) && fileExists(path)) {
            return true;
        }
        sleep(kExtendWaits[attempt - 1]);
    }
    DownloadErrorInfo info;
    fileSystemErrorFor(code, path, info);
    setErrorInfo(info);
    int64_t ignored = 0;
    deleteFile(path, ignored);
    logError(__func__, "failed to extend the file size of %s upto %llu.", path.c_str(),
             static_cast<unsigned long long>(downloadLength));
    return false;
}

bool DownloadGlobalData::writeNewResumeFile() {
    const std::string path = resumeFilePath();
    int64_t ignored = 0;
    resumeFile_.close();
    deleteFile(path, ignored);
    int err = 0;
    if (!createFile(path, err)) {
        logError(__func__, "failed to create a file (%s) on local disk.", path.c_str());
        return false;
    }
    if (!resumeFile_.open(path)) {
        logError(__func__, "failed to init okmd file in write mode.");
        return false;
    }
    // Signature and headers go on disk with the first slots: nothing is flushed before the first bytes.
    if (!resumeFile_.writeSignatureAndHeaders(buildResumeHeaders(),
                                              downloadLength / preference_.preference.segmentSize, true)) {
        logError(__func__, "Failed to write the okmd headers in the file");
        return false;
    }
    return true;
}

bool DownloadGlobalData::initializeFileDownload() {
    if (!initialised_) {
        logWarn(__func__, "DownloadGlobalData::initializeFileDownload : not initialized");
        return false;
    }
    // The finished file could not take its name: nothing is fetched for it.
    if (refuseExistingTarget(
            finalFilePath(),
            "Failed to rename the file as there is already another file with that name present")) {
        logError(__func__, "the file %s already exists", finalFilePath().c_str());
        return false;
    }
    fileChanged_ = false;

    if (preference_.preference.isSingleStreamFileDownload) {
        singleStreamRequested = 1;
        remoteFileSize = 0;
        preference_.singleStream = 1;
        setResponseHeader(kETagHeader, "");
        preference_.version = FileVersion();
        if (preference_.preference.addCompressionHeader) {
            bool present = false;
            for (HTTPHeader& header : preference_.requestHeaders) {
                if (header.name != "Accept-Encoding") continue;
                header.value = "gzip";
                present = true;
            }
            if (!present) preference_.requestHeaders.push_back({"Accept-Encoding", "gzip"});
            logInfo("Preference: Preference is set for adding compression header");
        }
        logInfo("Preference: Client has set the preference for single stream download");
    } else {
        singleStreamRequested = 0;
        if (!retrieveRemoteFileSize()) return false;
    }

    if (preference_.preference.noRetryOnSpecificHttpErrors) {
        preference_.noRetryOnSpecificHttpErrors = 1;
        logInfo("Preference: Client has set the preference for No Retrial on Specific HTTP Errors");
    }
    const uint64_t maxRetryAfter = preference_.preference.maxRetryAfterValue;
    if (maxRetryAfter != 0 && maxRetryAfter != 60) {
        preference_.maxRetryAfterValue = maxRetryAfter;
        logInfo(
            "Preference: Client has set the preference for Max Retrial Value for Retry-After header "
            "handling. Val = "
            "%llu",
            static_cast<unsigned long long>(maxRetryAfter));
    }

    if (!validateFilePart()) return false;
    if (!withinMaxFileSize()) return false;

    createdDirectory = 0;
    createdFile = 0;
    preference_.temporaryFileName = preference_.fileName + kTemporaryFileSuffix;
    preference_.freshDownload = checkResumeFile() ? 0 : 1;
    {
        // Beside a partial file it leaves as it is, the run writes a file of its own; one an earlier
        // such run left goes when it is not needed.
        const std::string own = temporaryFilePath() + kOwnPartialSuffix;
        int64_t ignored = 0;
        if (keptPartial_) {
            preference_.temporaryFileName += kOwnPartialSuffix;
        } else if (fileExists(own)) {
            deleteFile(own + kResumeFileSuffix, ignored);
            deleteFile(own, ignored);
        }
    }

    // Nothing is made for a download the volume cannot hold.
    if (!hasRoomForDownload()) return false;
    if (preference_.freshDownload) {
        const std::string& folder = preference_.targetDirectoryPath;
        if (!folder.empty() && !directoryExists(folder)) {
            int64_t code = 0;
            if (!createDirectory(folder, code)) {
                DownloadErrorInfo info;
                fileSystemErrorFor(code, folder, info);
                setErrorInfo(info);
                logError(__func__, "failed to create a dir - %s on local disk.", folder.c_str());
                return false;
            }
            createdDirectory = 1;
        }
        if (!fileExists(temporaryFilePath()) && !createTemporaryFile()) return false;
        if (!extendTemporaryFile()) return false;
        if (preference_.keepResumeFile && !preference_.singleStream) writeNewResumeFile();
    }

    if (!outputFile_.open(temporaryFilePath())) {
        recordThroughRetryCounter(outputFile_.getErrorInfo());
        logError(__func__, "failed to init the file handle for the output file");
        return false;
    }
    // Slots that record written bytes reach the disk only after those bytes.
    resumeFile_.setDataFile(&outputFile_);
    resumeFile_.setBackgroundCommits(true);

    downloadedBytes = 0;
    wholeFileBytes = 0;
    downloadStatus = kStatusIdle;
    writeBacklog_.setLimit(kWriteBacklogSegments * preference_.preference.segmentSize);
    {
        // Errors queued by an earlier run's last jobs are not this run's.
        std::lock_guard<std::mutex> guard(errorLock_);
        retryCounter_.resetCounts();
        errorQueue_.clear();
    }
    return true;
}

}  // namespace gde

#include "download/engine/DownloadGlobalData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "download/engine/DiskSpace.h"
#include "download/engine/EngineFileUtils.h"
#include "download/engine/EngineLog.h"
#include "download/engine/SystemError.h"
#include "platform/homefiles/ShownPath.h"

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

// The resume file name and the date beside it, when they are the run's own files.
void removeResumeFiles(const HeldFolder& folder, const std::string& name) {
    int64_t ignored = 0;
    deleteFile(folder, name + kResumeDateSuffix, ignored);
    deleteFile(folder, name, ignored);
}

// The date beside the resume file name; empty when there is none or it is not whole.
std::string readResumeDate(const HeldFolder& folder, const std::string& name) {
    const int fd = openOwnFile(folder, name + kResumeDateSuffix, O_RDONLY);
    if (fd < 0) return {};
    char buffer[kMaxResumeDateLength + 1];
    size_t got = 0;
    while (got < sizeof buffer) {
        const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    // Written whole with its line feed, or not at all.
    if (got < 2 || got > kMaxResumeDateLength || buffer[got - 1] != '\n') return {};
    std::string date(buffer, got - 1);
    if (date.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return {};
    return date;
}

// Puts the date beside the resume file name, flushed; a date that cannot be kept is left out.
void writeResumeDate(const HeldFolder& folder, const std::string& name, const std::string& date) {
    if (date.empty() || date.size() >= kMaxResumeDateLength ||
        date.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        return;
    const int fd = openOwnFile(folder, name + kResumeDateSuffix, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) {
        logWarn(__func__, "failed to keep the Last-Modified date beside %s", pathIn(folder, name).c_str());
        return;
    }
    const std::string line = date + "\n";
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
    const FileIdentity identity = identityOf(fd);
    ::close(fd);
    int64_t ignored = 0;
    if (!ok) deleteFile(folder, name + kResumeDateSuffix, ignored, &identity);
}

// A regular file at name (a link there is none: it is never followed).
bool regularFileAt(const HeldFolder& folder, const std::string& name) {
    struct stat st {};
    return folder.ok() && folder.Stat(name, st) && S_ISREG(st.st_mode);
}

// The walk to the target failed on a link: another user's outside the console user's home (EPERM),
// any in it (ELOOP, or ENOTDIR where the kernel says so for a link).
bool wayRefused(int error, const std::string& why) {
    if (why.empty()) return false;
    if (error == EPERM || error == ELOOP) return true;
    if (error != ENOTDIR) return false;
    // why names the entry the walk stopped at ("<path>: what"); only the message is told by it.
    // The entry is looked at in its folder, itself reached by the walk.
    const std::string at = why.substr(0, why.find(": "));
    const size_t slash = at.find_last_of('/');
    if (slash == std::string::npos || slash + 1 == at.size()) return false;
    const HeldFolder folder = HeldFolder::Open(slash == 0 ? "/" : at.substr(0, slash), HeldFolder::Options{});
    struct stat st {};
    return folder.ok() && folder.Stat(at.substr(slash + 1), st) && S_ISLNK(st.st_mode);
}

// A folder not reached: every call on it fails (EBADF) and makes nothing.
const HeldFolder& unreached() {
    static const HeldFolder none;
    return none;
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

std::string DownloadGlobalData::resumeFileName() const {
    return preference_.temporaryFileName + kResumeFileSuffix;
}

std::string DownloadGlobalData::targetFolderPath() const {
    std::string folder = preference_.targetDirectoryPath;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder.empty() ? std::string(".") : folder;
}

bool DownloadGlobalData::holdTargetFolder(bool create, std::string& why) {
    why.clear();
    HeldFolder::Options options;
    options.create = create;
    options.mode = kRunFolderMode;
    // The caller's held folder is that very folder, never reached by its path again.
    const std::shared_ptr<const HeldFolder>& handed = preference_.heldTargetFolder;
    HeldFolder held = handed ? handed->Duplicate() : HeldFolder::Open(targetFolderPath(), options, &why);
    if (!held.ok()) {
        const int err = errno;
        folder_.reset();
        errno = err;
        return false;
    }
    folder_ = std::make_shared<HeldFolder>(std::move(held));
    return true;
}

bool DownloadGlobalData::truncatePartial(uint64_t length, int64_t& code, bool& replaced) {
    replaced = false;
    // Only the very file the run wrote is cut.
    if (folder_ && partialIdentity_.known &&
        truncateFile(*folder_, temporaryFileName(), code, length, &partialIdentity_))
        return true;
    if (folder_ && partialIdentity_.known && code != EPERM) return false;
    failPartialReplaced(__func__);
    // Out of reach for a moment is no replacement: the file stays.
    replaced = errorInfo().isRetryable == 0;
    return false;
}

bool DownloadGlobalData::ownPartialSize(uint64_t& size) {
    size = 0;
    if (folder_ && holdsFile(*folder_, temporaryFileName(), partialIdentity_, &size)) return true;
    return failPartialReplaced(__func__);
}

bool DownloadGlobalData::failPartialReplaced(const char* function) {
    // Why the look that failed was refused, when it was (a folder on the way closed at that moment).
    const std::string refused = HeldFolder::LastRefusal();
    // A folder that may not be passed now hides the file, or the very file is back at its name: that
    // is said as the walk says it, a failure a later try may not meet (the partial and its resume
    // file stay), not a replacement.
    struct stat st {};
    const bool hidden = folder_ && !folder_->Stat(temporaryFileName(), st) && errno == EACCES;
    const std::string why = hidden ? HeldFolder::LastRefusal() : refused;
    if (hidden || (folder_ && holdsFile(*folder_, temporaryFileName(), partialIdentity_))) {
        DownloadErrorInfo info;
        fileSystemErrorFor(EACCES, temporaryFilePath(), info);
        if (!why.empty()) info.message = "The partial file " + temporaryFilePath() + " cannot be reached: " + why;
        setErrorInfo(info);
        logError(function, "%s", info.message.c_str());
        return false;
    }
    // Whatever is at the name now (nothing, or another run's file) tells nothing of the file written.
    const std::string text = "The partial file " + temporaryFilePath() +
                             " is no longer the file this run wrote: another process moved or replaced it";
    return failFileSize(function, text.c_str(), kRefusedBeforeNamingCode);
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
    std::string why;
    if (!preference_.interpretInput(input, &why)) {
        setError(ERROR_INVALID_CONFIGURATION,
                 "Input parameter structure contains invalid values as preference" + (why.empty() ? "" : ": " + why),
                 0, 1);
        logWarn(__func__, "failed to init the pref of GDE");
        return false;
    }
    proxyHolder_.manager = std::make_shared<ProxyManager>();
    proxyHolder_.counter = 0;
    proxyHolder_.preference = &preference_;
    // Size and ETag belong to one initialisation: a new one may name another file.
    sizeKnown = 0;
    sizeAnswerWhereSent_ = true;
    versionOfFile_ = false;
    versionUrl_.reset();
    versionPending_ = false;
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
    sizeAnswerWhereSent_ = communicator->headAnsweredWhereSent();
    if (!sizeAnswerWhereSent_)
        logInfo("The size request was answered by another URL than the one it was sent to: its validators are "
                "not the file's");

    SeenAnswer sizeAnswer;
    sizeAnswer.url = communicator->answeredUrl();
    sizeAnswer.whereSent = sizeAnswerWhereSent_;
    if (!communicator->getResponseHeaderValue(kETagHeader, sizeAnswer.validators.etag)) {
        logTrace("failed to retrieve the ETAG header from the head request");
        recordThroughRetryCounter(communicator->getErrorInfo());
    }
    communicator->getResponseHeaderValue(kLastModifiedHeader, sizeAnswer.validators.lastModified);
    FileVersion& version = preference_.version;
    version = FileVersion();
    std::string length;
    communicator->getResponseHeaderValue(kContentLengthHeader, length);
    version.sizeKnown = !length.empty();
    std::string coding;
    communicator->getResponseHeaderValue("Content-Encoding", coding);
    if (contentCodingOf(coding) != ContentCoding::Identity) {
        // The length of a coded answer is that of the coded bytes, not of the file: unknown.
        logInfo("The size request's answer is in the content coding \"%s\": its length %llu is not the file's",
                coding.c_str(), static_cast<unsigned long long>(remoteFileSize));
        remoteFileSize = 0;
        version.sizeKnown = false;
    }
    version.size = remoteFileSize;
    sizeKnown = 1;

    // A size request answered elsewhere gave another URL's length: the probe then asks for the first two
    // bytes, whose answer names the file's own length, whatever that other length was.
    std::optional<SeenAnswer> probeAnswer;
    if (remoteFileSize != 0 || !sizeAnswerWhereSent_) {
        const uint64_t probeSize = sizeAnswerWhereSent_ ? remoteFileSize : 2;
        preference_.singleStream = communicator->checkByteRangeAcceptanceByServer(probeSize, false) ? 0 : 1;
        logTrace(
            "Inside retrieveRemoteFileSize. checkByteRangeAcceptanceByServer is completed . Setting "
            "isSingleStreamFileDownload preference to %d",
            preference_.singleStream);
        // A file of two bytes or more is probed: its 206 is the first answer of the URL the GETs go to.
        if (!preference_.singleStream && probeSize > 1) {
            SeenAnswer& probe = probeAnswer.emplace();
            probe.url = communicator->answeredUrl();
            communicator->getResponseHeaderValue(kETagHeader, probe.validators.etag);
            communicator->getResponseHeaderValue(kLastModifiedHeader, probe.validators.lastModified);
            std::string range;
            communicator->getResponseHeaderValue("Content-Range", range);
            probe.total = contentRangeTotal(range);
        }
    } else {
        logTrace("Zero file size obtained from server. Changing to single stream");
        preference_.singleStream = 1;
    }
    takeRunVersion(sizeAnswer, probeAnswer ? &*probeAnswer : nullptr);
    if (remoteFileSize == 0) preference_.singleStream = 1;
    if (!isStrongETag(version.etag) && version.lastModified.empty()) {
        logWarn(__func__,
                "The server sends neither a strong ETag nor Last-Modified: a change of the file during the "
                "download can be detected only by its length.");
    }
    std::string text = "The value of ETAG for the file is " + responseHeader(kETagHeader);
    notifyIntercepts(NOTIFY_ETAG, text.data(), static_cast<uint32_t>(text.size()));
    return true;
}

void DownloadGlobalData::takeRunVersion(const SeenAnswer& sizeAnswer, const SeenAnswer* probe) {
    // A validator or a length tells something only of the URL that answered it. The size request speaks
    // for the file when the probe (the first GET) was answered by the same URL, or, without a probe,
    // when it was answered where it was sent.
    const bool sizeSpeaks = probe != nullptr ? sizeAnswer.givenBy(probe->url) : sizeAnswer.whereSent;
    FileVersion& version = preference_.version;
    versionOfFile_ = false;
    versionUrl_.reset();
    versionPending_ = false;
    {
        std::lock_guard<std::mutex> guard(laterVersionLock_);
        laterVersion_.reset();
    }
    if (sizeSpeaks) {
        version.etag = sizeAnswer.validators.etag;
        version.lastModified = sizeAnswer.validators.lastModified;
        versionOfFile_ = true;
        versionUrl_ = sizeAnswer.url;
    } else if (probe != nullptr) {
        version.etag = probe->validators.etag;
        version.lastModified = probe->validators.lastModified;
        versionOfFile_ = true;
        versionUrl_ = probe->url;
        // A probe that names no ETag leaves it to the first later answer that names one (and, naming no
        // date either, the date too): a change those answers show is not missed.
        versionPending_ = version.etag.empty();
        pendingDate_ = version.lastModified.empty();
        logInfo("The file's version is taken from its first answer: ETag \"%s\", Last-Modified \"%s\"",
                version.etag.c_str(), version.lastModified.c_str());
        if (probe->total && *probe->total != remoteFileSize) {
            logInfo("The file's length is taken from its first answer: %llu (the size request said %llu)",
                    static_cast<unsigned long long>(*probe->total), static_cast<unsigned long long>(remoteFileSize));
        }
        if (probe->total) {
            remoteFileSize = *probe->total;
            version.size = remoteFileSize;
            version.sizeKnown = true;
        }
    }
    setResponseHeader(kETagHeader, version.etag);
}

bool DownloadGlobalData::answeredByVersionUrl(ICommunicator& answer) const {
    if (!versionUrl_) return false;
    SeenAnswer seen;
    seen.url = answer.answeredUrl();
    seen.whereSent = answer.headAnsweredWhereSent();
    return seen.givenBy(*versionUrl_);
}

bool DownloadGlobalData::takeRunVersion(ICommunicator& rangeAnswer) {
    if (!versionPending_.load()) return true;
    FileVersion seen;
    rangeAnswer.getResponseHeaderValue(kETagHeader, seen.etag);
    // A date the probe named already ties every request (If-Range).
    if (pendingDate_.load()) rangeAnswer.getResponseHeaderValue(kLastModifiedHeader, seen.lastModified);
    if (seen.etag.empty() && seen.lastModified.empty()) return true;
    std::lock_guard<std::mutex> guard(laterVersionLock_);
    if (!laterVersion_) {
        laterVersion_ = seen;
        logInfo("The file's version is taken from the first answer that names one: ETag \"%s\", Last-Modified "
                "\"%s\"",
                seen.etag.c_str(), seen.lastModified.c_str());
        return true;
    }
    if (compareValidators(*laterVersion_, seen) != ValidatorVerdict::Changed) return true;
    logError(__func__,
             "The file has changed on the server: ETag \"%s\" where \"%s\" was named first, Last-Modified \"%s\" "
             "where \"%s\" was named first",
             seen.etag.c_str(), laterVersion_->etag.c_str(), seen.lastModified.c_str(),
             laterVersion_->lastModified.c_str());
    return false;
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
    refuseRun(function, ERROR_DOWNLOAD_FILE_INVALID, code, text);
    return false;
}

bool DownloadGlobalData::volumeHolds(uint64_t length, uint64_t& needed, uint64_t& available) const {
    needed = 0;
    available = 0;
    if (length == 0) return true;
    // What a partial file of an earlier run or try already holds on the volume is not needed again.
    uint64_t held = 0;
    struct stat st {};
    if (folder_ && folder_->Stat(temporaryFileName(), st) && S_ISREG(st.st_mode))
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
    if (compareValidators(storedVersion(headers), runVersion()) != ValidatorVerdict::Same ||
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
    return headers;
}

FileVersion DownloadGlobalData::storedVersion(const std::map<std::string, std::string>& headers) {
    FileVersion stored;
    stored.etag = headerValue(headers, kResumeKeyETag);
    stored.lastModified = headerValue(headers, kResumeKeyLastModified);
    return stored;
}

FileVersion DownloadGlobalData::runVersion() const {
    FileVersion version = preference_.version;
    version.etag = responseHeader(kETagHeader);
    return version;
}

bool DownloadGlobalData::provenStale(const std::map<std::string, std::string>& headers,
                                     uint64_t partialSize) const {
    const FileVersion& version = preference_.version;
    // No run resumes without a strong validator, nor another URL's partial; another version's is
    // stale only when an answer named another validator.
    if (!isStrongETag(headerValue(headers, kResumeKeyETag)) ||
        headerValue(headers, kResumeKeyServerPath) != preference_.serverfullpath)
        return true;
    const FileVersion stored = storedVersion(headers);
    const FileVersion answer = runVersion();
    // Only an answer of the URL the GETs are sent to proves anything of the file.
    if (versionOfFile_ && compareValidators(stored, answer) == ValidatorVerdict::Changed) return true;
    // Another length is proof only from an answer that names a validator of its own, none of which
    // agrees with the pair's: a bare length (a 200 with Content-Length 0 and nothing else) is no file's.
    if (sizeAnswerWhereSent_ && version.sizeKnown && lengthProvesChange(stored, answer) &&
        (!matchesNumber(headers, kResumeKeyFileSize, remoteFileSize) ||
                              !matchesNumber(headers, kResumeKeyBytesToDownload, downloadLength)))
        return true;
    // The caller asks for other segments or another part; a partial of another length is damaged.
    return !matchesNumber(headers, kResumeKeySegmentSize, preference_.preference.segmentSize) ||
           !matchesNumber(headers, kResumeKeyStartAddress, downloadStartAddress) ||
           !matchesNumber(headers, kResumeKeyBytesToDownload, partialSize);
}

void DownloadGlobalData::continuePairVersion(const std::map<std::string, std::string>& headers) {
    if (versionOfFile_) return;
    const FileVersion stored = storedVersion(headers);
    if (!isStrongETag(stored.etag) || headerValue(headers, kResumeKeyServerPath) != preference_.serverfullpath ||
        !matchesNumber(headers, kResumeKeyFileSize, remoteFileSize) ||
        !matchesNumber(headers, kResumeKeyBytesToDownload, downloadLength) ||
        compareValidators(stored, runVersion()) == ValidatorVerdict::Same)
        return;
    logInfo("The partial file is continued as the version %s it was downloaded as; the file's answers tell "
            "whether it still is",
            stored.etag.c_str());
    setResponseHeader(kETagHeader, stored.etag);
    preference_.version.etag = stored.etag;
    preference_.version.lastModified = stored.lastModified;
}

// Whether the answer shows the pair to be the version this run downloads: validators that agree (a
// strong ETag or the date) and, when the answer gives the length, the pair's length.
bool DownloadGlobalData::sameVersionShown(const std::map<std::string, std::string>& headers) const {
    if (compareValidators(storedVersion(headers), runVersion()) != ValidatorVerdict::Same) return false;
    return !preference_.version.sizeKnown || (matchesNumber(headers, kResumeKeyFileSize, remoteFileSize) &&
                                              matchesNumber(headers, kResumeKeyBytesToDownload, downloadLength));
}

// True when the resume file left by an earlier run may be used. One that may not is deleted, unless
// this run cannot show it stale: then it and its partial file are left as they are (keptPartial_).
bool DownloadGlobalData::checkResumeFile() {
    resumeImage_ = ResumeImage();
    keptPartial_ = false;
    keptPartialBlocksRun_ = false;
    if (!preference_.keepResumeFile || !folder_) return false;
    const HeldFolder& folder = *folder_;
    const std::string resumeName = resumeFileName();
    if (!fileExists(folder, resumeName)) return false;
    const std::string partialPath = temporaryFilePath();
    if (!fileExists(folder, temporaryFileName())) {
        logWarn(__func__, "the partial file %s is missing. The download starts from the beginning.",
                partialPath.c_str());
        return false;
    }

    resumeFile_.close();
    ResumeImage image;
    bool opened = resumeFile_.open(folder_, resumeName);
    if (!opened) {
        // A file that cannot be opened now tells nothing about the download: it stays as it is.
        logWarn(__func__, "failed to init okmd file in write mode.");
    } else if (!resumeFile_.readResumeImage(image)) {
        logWarn(__func__, "okmd file is not valid. And download should begin from beginning.");
        resumeFile_.close();
        removeResumeFiles(folder, resumeName);
        return false;
    }
    // Resume files of earlier versions kept the date as a seventh entry.
    if (opened && headerValue(image.headers, kResumeKeyLastModified).empty()) {
        const std::string date = readResumeDate(folder, resumeName);
        if (!date.empty()) image.headers[kResumeKeyLastModified] = date;
    }
    if (opened) continuePairVersion(image.headers);
    struct stat st {};
    const bool sized = folder.Stat(temporaryFileName(), st) && S_ISREG(st.st_mode);
    const uint64_t partialSize = sized ? static_cast<uint64_t>(st.st_size) : 0;
    if (opened && sized && !preference_.singleStream && isResumeFileValid(image.headers)) {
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
    } else if ((!opened || !sized || !provenStale(image.headers, partialSize)) &&
               (preference_.preference.tailSegmentsFirst == 0 || !opened || !sized ||
                !sameVersionShown(image.headers))) {
        // A passing answer of the server (no length, no ranges, no ETag) may not cost the bytes on disk.
        logWarn(__func__,
                "this run cannot continue the partial file %s, nor tell that it is stale: it is left for a "
                "later run",
                partialPath.c_str());
        // Nothing of this run (its clean-up above all) may reach the pair's resume file and date.
        resumeFile_.forget();
        keptPartial_ = true;
        // Tail first, the extraction that reads the file as it is written knows only the usual name: the
        // run cannot write beside the pair, and fails without touching it. (It starts afresh only over a
        // pair the answer shows to be the very version it downloads: its bytes come again.)
        keptPartialBlocksRun_ = preference_.preference.tailSegmentsFirst != 0;
        return false;
    } else if (!opened) {
        return false;
    } else {
        logWarn(__func__, "Headers are invalid in OKMD file. The download would resume from start now.");
    }
    resumeFile_.close();
    removeResumeFiles(folder, resumeName);
    return false;
}

void DownloadGlobalData::dropKeptPartial() {
    if (!keptPartial_) return;
    keptPartial_ = false;
    preference_.temporaryFileName = preference_.fileName + kTemporaryFileSuffix;
    const HeldFolder& folder = folder_ ? *folder_ : unreached();
    int64_t code = 0;
    // The resume file first: slots never describe bytes that are not theirs.
    deleteFile(folder, resumeFileName() + kResumeDateSuffix, code);
    if (!deleteFile(folder, resumeFileName(), code) || !deleteFile(folder, temporaryFileName(), code))
        logWarn(__func__, "failed to delete the partial file %s of an earlier run: %lld", temporaryFilePath().c_str(),
                static_cast<long long>(code));
}

bool DownloadGlobalData::refuseForeignFiles() {
    if (!folder_) return false;  // a folder still to be made holds nothing
    const std::string resume = resumeFileName();
    for (const std::string& name : {temporaryFileName(), resume, resume + kResumeDateSuffix}) {
        // Worded from the look that found it: the line keeps both owners even when it is gone by now.
        const std::string line = foreignEntryLine(*folder_, name);
        if (line.empty()) continue;
        const std::string path = pathIn(*folder_, name);
        logError(__func__, "%s belongs to another user: it is left as it is and nothing is downloaded",
                 path.c_str());
        DownloadErrorInfo info;
        info.errorType = ERROR_WRITE_PERMISSION;
        info.extendedErrorCode = EPERM;
        info.message = line + ": it is left as it is and nothing is downloaded";
        info.action = kActionFatal;
        info.isRetryable = 0;
        setErrorInfo(info);
        return true;
    }
    return false;
}

bool DownloadGlobalData::refuseLinkedPartial() {
    struct stat st {};
    if (!folder_ || !folder_->Stat(temporaryFileName(), st) || !S_ISREG(st.st_mode) || st.st_nlink <= 1)
        return false;
    refuseRun(__func__, ERROR_FILE_HANDLING, EMLINK,
              "The partial file " + temporaryFilePath() +
                  " has more than one link: it is left as it is and nothing is downloaded until it is moved away "
                  "or removed");
    return true;
}

void DownloadGlobalData::refuseRun(const char* function, int32_t type, uint64_t code, const std::string& message) {
    DownloadErrorInfo info;
    info.errorType = type;
    info.extendedErrorCode = code;
    info.message = message;
    info.action = kActionFatal;
    info.isRetryable = 0;
    setErrorInfo(info);
    logError(function, "%s", message.c_str());
}

bool DownloadGlobalData::refuseForeignWay() {
    const std::string& folder = preference_.targetDirectoryPath;
    // The walk of the preparation's start: a folder still to be made is checked on the way as it is
    // made; another failure shows in the first step that needs the folder.
    if (folder_ || !wayRefused(folderError_, folderWhy_)) return false;
    const std::string why = folderWhy_;
    DownloadErrorInfo info;
    info.errorType = ERROR_WRITE_PERMISSION;
    info.extendedErrorCode = EPERM;
    info.message = "The way to the folder " + folder + " is refused: " + why + "; nothing is downloaded";
    info.action = kActionFatal;
    info.isRetryable = 0;
    setErrorInfo(info);
    return true;
}

bool DownloadGlobalData::abandonPreparation(bool resumeFileWritten) {
    const DownloadErrorInfo error = errorInfo();
    resumeFile_.close();
    int64_t code = 0;
    if (resumeFileWritten) resumeFile_.deleteFile();
    if (createdFile && folder_) deleteFile(*folder_, temporaryFileName(), code, &partialIdentity_);
    if (folder_) folder_->RemoveMadeFolders();
    setErrorInfo(error);
    return false;
}

bool DownloadGlobalData::createTemporaryFile() {
    const std::string path = temporaryFilePath();
    int err = 0;
    std::string why;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (kCreateWaits[attempt - 1].count() > 0) sleep(kCreateWaits[attempt - 1]);
        if (folder_ && createFile(*folder_, temporaryFileName(), err, &partialIdentity_, &why)) {
            createdFile = partialIdentity_.known ? 1 : 0;
            partialTaken_ = partialIdentity_.known;
            return true;
        }
        if (!folder_) err = EBADF;
        logWarn(__func__, "Failed to create a file on local disk at %s. Try count: %d.", path.c_str(),
                attempt);
    }
    DownloadErrorInfo info;
    fileSystemErrorFor(err, path, info);
    // Why, as the walk said it: the path refused and, for another user's entry, both owners.
    if (!why.empty()) info.message = "Cannot create the file " + path + ": " + why;
    setErrorInfo(info);
    logError(__func__, "failed to create a file on local disk at %s.", path.c_str());
    return false;
}

bool DownloadGlobalData::extendTemporaryFile() {
    const std::string path = temporaryFilePath();
    int64_t code = 0;
    std::string why;  // the last attempt's reason, naming the path
    for (int attempt = 1; attempt <= 4; ++attempt) {
        // A failed extension deletes the file; put it back so that the next attempt means something.
        const HeldFolder& folder = folder_ ? *folder_ : unreached();
        const std::string name = temporaryFileName();
        int err = 0;
        why.clear();
        bool present = attempt == 1 || regularFileAt(folder, name);
        // The file the run made stays known as its own: a try that finds it (its folder was closed for
        // a moment) or fails does not forget it.
        FileIdentity made;
        if (!present && createFile(folder, name, err, &made, &why)) {
            present = true;
            if (made.known) {
                partialIdentity_ = made;
                partialTaken_ = true;
            }
        } else if (!present) {
            code = err;
        }
        if (present && truncateFile(folder, name, code, downloadLength, nullptr, &why) && regularFileAt(folder, name))
            return true;
        sleep(kExtendWaits[attempt - 1]);
    }
    DownloadErrorInfo info;
    // A folder on the way closed at the last try: the walk's line for it.
    if (why.empty() && code == EACCES) why = HeldFolder::LastRefusal();
    if (why.empty())
        why = lumaris::platform::homefiles::ShownPath(path) + ": " +
              (code == EPERM ? std::string("not the very file the run made, or not its own")
               : code > 0 && code < 4096 ? systemErrorText(static_cast<int>(code))
                                         : "its length cannot be set");
    fileSystemErrorWhy(code, path, why, info);
    setErrorInfo(info);
    int64_t ignored = 0;
    // Only the file this run made goes (the very file: its name may hold another by now); one that
    // was there before the run is left.
    if (partialIdentity_.known) deleteFile(folder_ ? *folder_ : unreached(), temporaryFileName(), ignored, &partialIdentity_);
    logError(__func__, "failed to extend the file size of %s upto %llu.", path.c_str(),
             static_cast<unsigned long long>(downloadLength));
    return false;
}

bool DownloadGlobalData::writeNewResumeFile() {
    const std::string path = resumeFilePath();
    const std::string name = resumeFileName();
    resumeFile_.close();
    const HeldFolder& folder = folder_ ? *folder_ : unreached();
    removeResumeFiles(folder, name);
    int err = 0;
    if (!createFile(folder, name, err)) {
        logError(__func__, "failed to create a file (%s) on local disk.", path.c_str());
        return false;
    }
    // Before the headers: a date cut short by a crash is never beside a resume file that can be read.
    writeResumeDate(folder, name, preference_.version.lastModified);
    if (!resumeFile_.open(folder_, name)) {
        logError(__func__, "failed to init okmd file in write mode.");
        // What this call made goes with the failure.
        removeResumeFiles(folder, name);
        return false;
    }
    // Signature and headers go on disk with the first slots: nothing is flushed before the first bytes.
    if (!resumeFile_.writeSignatureAndHeaders(buildResumeHeaders(),
                                              downloadLength / preference_.preference.segmentSize, true)) {
        logError(__func__, "Failed to write the okmd headers in the file");
        resumeFile_.deleteFile();
        return false;
    }
    return true;
}

bool DownloadGlobalData::refuseTakenFinalName() {
    if (!folder_) {
        folderError_ = 0;
        if (!holdTargetFolder(false, folderWhy_)) folderError_ = errno;
    }
    // The finished file could not take its name: nothing is fetched for it.
    if (!refuseExistingTarget(preference_.fileName,
                              "Failed to rename the file as there is already another file with that name present"))
        return false;
    logError(__func__, "the file %s already exists", finalFilePath().c_str());
    return true;
}

bool DownloadGlobalData::initializeFileDownload() {
    if (!initialised_) {
        logWarn(__func__, "DownloadGlobalData::initializeFileDownload : not initialized");
        return false;
    }
    // The one walk to the target folder: from here on the run works in the folder it reached, through
    // its descriptor, whatever is later put at its path. A folder still missing is made (and reached)
    // below, when a fresh download needs it.
    resumeFile_.close();
    outputFile_.close();
    folder_.reset();
    if (refuseTakenFinalName()) return false;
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
    partialIdentity_ = FileIdentity();
    partialTaken_ = false;
    {
        std::lock_guard<std::mutex> guard(errorInfoLock_);
        leftPartialNote_.clear();
    }
    preference_.temporaryFileName = preference_.fileName + kTemporaryFileSuffix;
    // What another user (or root, for a user's run) put at the download's names is left as it is.
    if (refuseForeignWay() || refuseForeignFiles()) return false;
    // A run killed while it inflated the file leaves the inflated copy beside the final name.
    if (folder_) removeStaleTemporarySiblings(*folder_, preference_.fileName);
    preference_.freshDownload = checkResumeFile() ? 0 : 1;
    {
        // Beside a partial file it leaves as it is, the run writes a file of its own; one an earlier
        // such run left goes when it is not needed.
        const std::string own = temporaryFileName() + kOwnPartialSuffix;
        int64_t ignored = 0;
        if (keptPartial_) {
            preference_.temporaryFileName += kOwnPartialSuffix;
            if (keptPartialBlocksRun_) {
                refuseRun(__func__, ERROR_WRITE_PERMISSION, EEXIST,
                          "The partial file of an earlier run at " + pathIn(*folder_, preference_.fileName) +
                              kTemporaryFileSuffix +
                              " can neither be continued nor shown stale: it is left as it is and nothing is "
                              "downloaded tail first");
                return false;
            }
            if (refuseForeignFiles()) return false;
        } else if (folder_ && fileExists(*folder_, own)) {
            removeResumeFiles(*folder_, own + kResumeFileSuffix);
            deleteFile(*folder_, own, ignored);
        }
    }
    if (refuseLinkedPartial()) return false;

    // Nothing is made for a download the volume cannot hold.
    if (!hasRoomForDownload()) return false;
    bool resumeWritten = false;
    if (preference_.freshDownload) {
        const std::string& folder = preference_.targetDirectoryPath;
        if (!folder_) {
            std::string why;
            if (!holdTargetFolder(true, why)) {
                const int64_t code = errno;
                DownloadErrorInfo info;
                // The walk's reason (a folder she may not pass: whose, its mode) after the engine's words.
                fileSystemErrorWhy(code, folder, why, info);
                if (wayRefused(static_cast<int>(code), why)) {
                    info.errorType = ERROR_WRITE_PERMISSION;
                    info.message = "The way to the folder " + folder + " is refused: " + why;
                    info.action = kActionFatal;
                    info.isRetryable = 0;
                }
                setErrorInfo(info);
                logError(__func__, "failed to create a dir - %s on local disk.", folder.c_str());
                return false;
            }
            createdDirectory = folder_->made() ? 1 : 0;
        }
        if (!regularFileAt(*folder_, temporaryFileName()) && !createTemporaryFile()) return abandonPreparation(false);
        if (!extendTemporaryFile()) return abandonPreparation(false);
        if (preference_.keepResumeFile && !preference_.singleStream) resumeWritten = writeNewResumeFile();
    }

    if (!folder_ || !outputFile_.open(*folder_, temporaryFileName())) {
        recordThroughRetryCounter(outputFile_.getErrorInfo());
        logError(__func__, "failed to init the file handle for the output file");
        return preference_.freshDownload ? abandonPreparation(resumeWritten) : false;
    }
    partialIdentity_ = outputFile_.identity();
    // The partial the resume file names is the one the run continues: it is the run's from here on.
    if (!preference_.freshDownload) partialTaken_ = true;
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

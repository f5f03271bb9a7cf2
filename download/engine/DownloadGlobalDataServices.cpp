// The services of DownloadGlobalData used while a file downloads.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "download/engine/DiskSpace.h"
#include "download/engine/DownloadGlobalData.h"
#include "download/engine/DownloadJob.h"
#include "download/engine/EngineFileUtils.h"
#include "download/engine/EngineLog.h"
#include "download/engine/FileSerializerJob.h"
#include "download/engine/SystemError.h"
#include "foundation/GunzipStream.h"
#include "foundation/StringUtils.h"
#include "platform/homefiles/ShownPath.h"

namespace gde {

// --- notification registry ---

bool DownloadGlobalData::addDLEIntercept(uint32_t kind, IDleIntercept* intercept) {
    // Rejected before the lock is taken, so a null pointer never gets into the lists that
    // notifyIntercepts walks and calls without a check of its own.
    if (intercept == nullptr) {
        setError(ERROR_INVALID_CONFIGURATION, "target object is null", 0, 1);
        logWarn(__func__, "DownloadGlobalData::addDLEIntercept : invalid param. intercept is null");
        return false;
    }
    // Exclusive, because adding to the map or a list may move what a delivery is walking at that
    // moment.
    std::unique_lock<NotifyGate> guard(interceptLock_);
    // Intercepts are called in the order they were added, and one added twice under a kind is
    // called twice. Only the plain pointer is stored, so the object has to stay alive for as long
    // as that kind can be notified.
    intercepts_[kind].push_back(intercept);
    return true;
}

// Returns the answer of the last intercept called, or 0 when none is registered for the kind. Each
// answer replaces the one before it, and kInterceptStop ends the round so that it is the one
// returned. The gate stays held for the whole delivery, so the lists can't change under the loop.
int32_t DownloadGlobalData::notifyIntercepts(uint32_t kind, void* data, uint32_t size) {
    auto deliver = [&]() {
        int32_t result = 0;
        auto it = intercepts_.find(kind);
        if (it == intercepts_.end()) return result;
        for (IDleIntercept* intercept : it->second) {
            result = intercept->notify(kind, data, size);
            if (result == kInterceptStop) break;
        }
        return result;
    };
    // Segment checks (hashing) of different download threads may run side by side; everything else
    // is delivered one at a time.
    if (kind == NOTIFY_SEGMENT_DOWNLOADED) {
        // Shared mode lets several threads be inside the same intercept at once, so an intercept
        // registered for this kind must cope with parallel calls. It still keeps addDLEIntercept
        // out.
        std::shared_lock<NotifyGate> guard(interceptLock_);
        return deliver();
    }
    std::unique_lock<NotifyGate> guard(interceptLock_);
    return deliver();
}

// --- jobs ---

bool DownloadGlobalData::createAndAddDownloadingJob(std::shared_ptr<Segment> segment, uint32_t index,
                                                    uint64_t downloaded, bool atFront) {
    if (!segment) {
        logTrace("JobPoolContainer::createAndAddDownloadingJob : invalid param");
        return false;
    }
    auto job = std::make_unique<DownloadJob>(index);
    // The job is initialized before the pool gets it, because a worker may run it as soon as it is
    // queued. If this fails, the unique_ptr destroys the job and the pool never sees it.
    if (!job->initialize(this, std::move(segment), downloaded)) return false;
    return atFront ? jobPool_.enqueueJobAtFront(std::move(job), kDownloadJobKind)
                   : jobPool_.enqueueJob(std::move(job), kDownloadJobKind);
}

// Builds the job as createAndAddDownloadingJob does, with 0 bytes already downloaded, but hands it
// to the pool's held jobs. releaseJobsOnceCounted is what lets those go.
bool DownloadGlobalData::createAndHoldDownloadingJob(std::shared_ptr<Segment> segment, uint32_t index) {
    if (!segment) {
        logTrace("JobPoolContainer::createAndAddDownloadingJob : invalid param");
        return false;
    }
    auto job = std::make_unique<DownloadJob>(index);
    if (!job->initialize(this, std::move(segment), 0)) return false;
    return jobPool_.holdJob(std::move(job), kDownloadJobKind);
}

bool DownloadGlobalData::createAndAddSerializationJob(std::shared_ptr<Segment> segment, uint32_t index,
                                                      uint32_t bufferOffset, uint32_t length,
                                                      uint64_t fileOffset, bool lastChunk) {
    if (!segment) {
        logTrace("JobPoolContainer::createAndAddSerializationJob : invalid param");
        return false;
    }
    auto job = std::make_unique<FileSerializerJob>(index);
    // Read before the segment is moved into initialize: afterwards this pointer may be empty.
    const uint64_t buffer = segment->bufferSize();
    if (!job->initialize(this, std::move(segment), fileOffset, length, bufferOffset, lastChunk)) return false;
    // A segment may be written in several chunks, but its whole buffer is counted only with the
    // last one, so it enters the backlog once. This has to come before enqueueJob, which takes the
    // job away and may let it run at once.
    if (lastChunk) job->countIn(writeBacklog_, buffer);
    if (!jobPool_.enqueueJob(std::move(job), kSerializationJobKind)) {
        logTrace("DownloadGlobalData::createAndAddSerializationJob : failed to create a job");
        return false;
    }
    return true;
}

// Lowers the counter by one but never below zero, where an unsigned value would wrap to a huge
// count. A failed exchange reloads pending, so the test is made again on the fresh value: if two
// threads both see 1, one stores 0 and the other reads 0 and leaves.
void DownloadGlobalData::finishPendingJob() {
    uint64_t pending = pendingJobCount.load();
    while (pending > 0 && !pendingJobCount.compare_exchange_weak(pending, pending - 1)) {
    }
}

// --- error queue ---

void DownloadGlobalData::addError(const TransferErrorInfo& error) {
    // Raised before the error is queued, so a thread that takes this error from the queue under
    // errorLock_ also finds the flag set. An error without the mark does not lower it again.
    if (error.fileChanged) fileChanged_ = true;
    std::lock_guard<std::mutex> guard(errorLock_);
    errorQueue_[error.errorClass].push_back(error);
}

// Handles one error class per call, the first in the queue's order, and passes its errors through
// the retry counter. The action returned is that of the last error processed. With kActionNone,
// out and errorClass are left as the caller had them.
uint32_t DownloadGlobalData::getNextError(DownloadErrorInfo& out, uint32_t& errorClass) {
    std::lock_guard<std::mutex> guard(errorLock_);
    if (errorQueue_.empty()) return kActionNone;
    auto first = errorQueue_.begin();
    uint32_t action = kActionNone;
    for (const TransferErrorInfo& error : first->second) {
        action = retryCounter_.process(error);
        // A pause or fatal action settles the class. If the second of three errors gives one, the
        // third is never counted, as the erase below drops the whole list.
        if (action == kActionPause || action == kActionFatal) break;
    }
    if (action != kActionNone) {
        retryCounter_.copyResult(out);
        // Copied out before the erase, which makes the iterator invalid.
        errorClass = first->first;
    }
    errorQueue_.erase(first);
    return action;
}

// Removes the waiting errors of one class without passing them to the retry counter, so they leave
// no trace in its counts.
void DownloadGlobalData::dropErrors(uint32_t errorClass) {
    std::lock_guard<std::mutex> guard(errorLock_);
    errorQueue_.erase(errorClass);
}

bool DownloadGlobalData::releaseJobsOnceCounted() {
    // Under the error lock: a job queues its error before it is held, so a job held after this
    // check has an error still to be counted.
    std::lock_guard<std::mutex> guard(errorLock_);
    // False means errors are still waiting and nothing was released. The caller has to drain them,
    // through getNextError or dropErrors, and ask again.
    if (!errorQueue_.empty()) return false;
    jobPool_.releaseHeld();
    return true;
}

uint64_t DownloadGlobalData::queuedErrorCount() const {
    std::lock_guard<std::mutex> guard(errorLock_);
    uint64_t n = 0;
    // Adds up the errors in the lists, not the classes: two classes holding 3 and 1 errors give 4.
    for (const auto& [errorClass, list] : errorQueue_)
        n += list.size();
    return n;
}

// Leaves info.action at its default. Code that needs a certain action fills a DownloadErrorInfo
// itself and calls setErrorInfo.
void DownloadGlobalData::setError(int32_t errorCode, const std::string& message, uint64_t extendedCode,
                                  uint8_t retryable) {
    DownloadErrorInfo info;
    info.errorType = errorCode;
    info.message = message;
    info.extendedErrorCode = extendedCode;
    info.isRetryable = retryable;
    setErrorInfo(info);
}

void DownloadGlobalData::setErrorInfo(const DownloadErrorInfo& info) {
    std::lock_guard<std::mutex> guard(errorInfoLock_);
    // The latest failure replaces the earlier one entirely. The note about a partial left in place
    // would be lost with it, so it is added again to the new message.
    errorInfo_ = info;
    withLeftPartialNote(errorInfo_);
}

DownloadErrorInfo DownloadGlobalData::errorInfo() const {
    std::lock_guard<std::mutex> guard(errorInfoLock_);
    return errorInfo_;
}

void DownloadGlobalData::recordThroughRetryCounter(const TransferErrorInfo& error) {
    DownloadErrorInfo info;
    {
        // The inner scope releases errorLock_ before setErrorInfo takes errorInfoLock_, so the two
        // are never held together here. Process and copyResult share one hold, otherwise another
        // thread's error could come between them and be copied instead.
        std::lock_guard<std::mutex> guard(errorLock_);
        retryCounter_.process(error);
        retryCounter_.copyResult(info);
    }
    setErrorInfo(info);
}

uint64_t DownloadGlobalData::retryClassCount(uint32_t errorClass) const {
    std::lock_guard<std::mutex> guard(errorLock_);
    return retryCounter_.classCount(errorClass);
}

// --- thread activity ---

ThreadActivityRecord& DownloadGlobalData::recordFor(uint32_t threadId) {
    // The caller must hold recordLock_, since the lookup inserts an empty slot for an unknown id.
    // Records live behind pointers, so a reference to one stays good when the map grows.
    auto& slot = threadRecords_[threadId];
    if (!slot) slot = std::make_unique<ThreadActivityRecord>();
    return *slot;
}

void DownloadGlobalData::ensureThreadRecords(uint32_t count) {
    std::lock_guard<std::mutex> guard(recordLock_);
    // Ids run from 0 to count - 1. Records that exist already keep their values.
    for (uint32_t id = 0; id < count; ++id)
        recordFor(id);
}

void DownloadGlobalData::markDataReceived(uint32_t threadId) {
    const uint64_t time = now();
    std::lock_guard<std::mutex> guard(recordLock_);
    recordFor(threadId).lastDataTime = time;
}

void DownloadGlobalData::markJobStarted(uint32_t threadId) {
    const uint64_t time = now();
    std::lock_guard<std::mutex> guard(recordLock_);
    ThreadActivityRecord& record = recordFor(threadId);
    record.jobStartTime = time;
    // Zero stands for no data received yet in this job; otherwise the time left by the previous
    // job would look like activity of the new one. The byte total and the previous jobEndTime are
    // kept.
    record.lastDataTime = 0;
    record.inJob = 1;
}

void DownloadGlobalData::markJobEnded(uint32_t threadId) {
    const uint64_t time = now();
    std::lock_guard<std::mutex> guard(recordLock_);
    ThreadActivityRecord& record = recordFor(threadId);
    record.jobEndTime = time;
    record.inJob = 0;
}

void DownloadGlobalData::addThreadBytes(uint32_t threadId, uint64_t bytes) {
    std::lock_guard<std::mutex> guard(recordLock_);
    recordFor(threadId).bytesReceived += bytes;
}

void DownloadGlobalData::responseCompleted() {
    // Bytes of a response that then fails prove nothing: only a whole answer clears the counts.
    if (singleStreamRequested) return;
    // The retry counter is shared with getNextError and recordThroughRetryCounter, and errorLock_
    // is what guards it.
    std::lock_guard<std::mutex> guard(errorLock_);
    retryCounter_.resetIntermittent();
}

// --- requests outside the jobs ---

DownloadGlobalData::AbortableRequest::AbortableRequest(DownloadGlobalData& data, ICommunicator& communicator)
    : data_(data) {
    // Registering the request and looking at requestsAborted_ happen under one lock, so an abort
    // can't fall between them. Either abortRequests finds the pointer and stops the request, or
    // the flag is already set and it is stopped here.
    std::lock_guard<std::mutex> guard(data_.requestLock_);
    data_.activeRequest_ = &communicator;
    if (data_.requestsAborted_) communicator.stopDownload();
}

DownloadGlobalData::AbortableRequest::~AbortableRequest() {
    // Waits for an abortRequests in progress, so the communicator isn't let go while stopDownload
    // is being called on it. There is one slot for the active request: of two alive at once, the
    // first to end would clear the other's registration.
    std::lock_guard<std::mutex> guard(data_.requestLock_);
    data_.activeRequest_ = nullptr;
}

void DownloadGlobalData::abortRequests() {
    std::lock_guard<std::mutex> guard(requestLock_);
    // The flag also covers the time when no request is registered: the next AbortableRequest sees
    // it and stops its communicator straight away.
    requestsAborted_ = true;
    if (activeRequest_ != nullptr) activeRequest_->stopDownload();
}

// Copies the values under one lock, so the caller gets a picture of a single moment and can read
// it while the threads go on updating their records.
std::map<uint32_t, ThreadActivityRecord> DownloadGlobalData::threadRecords() const {
    std::lock_guard<std::mutex> guard(recordLock_);
    std::map<uint32_t, ThreadActivityRecord> copy;
    for (const auto& [id, record] : threadRecords_)
        copy[id] = *record;
    return copy;
}

// --- response headers ---

std::string DownloadGlobalData::responseHeader(const std::string& name) const {
    std::lock_guard<std::mutex> guard(headerLock_);
    auto it = responseHeaders_.find(name);
    // A header that never arrived and one with an empty value both give an empty string.
    return it == responseHeaders_.end() ? std::string() : it->second;
}

void DownloadGlobalData::setResponseHeader(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> guard(headerLock_);
    responseHeaders_[name] = value;
}

// --- completion and clean-up ---

namespace {
// Compressed bytes read at a time while inflating a download into its file.
constexpr size_t kUnzipReadSize = 256u << 10;

// The downloaded file's name (its final or temporary one) and the name it is to get, both below the
// held folder.
struct OutputNames {
    std::string source;
    std::string target;
};

OutputNames NamesFor(bool complete, const std::string& fileName, const std::string& temporaryName,
                     const std::string& newName) {
    // With file name a.bin and temporary name a.tmp, an incomplete download gives a.tmp as source
    // and a complete one a.bin. The target is newName, or a.bin when newName is empty.
    return {complete ? fileName : temporaryName, newName.empty() ? fileName : newName};
}

// A folder not reached: every call on it fails (EBADF) and makes nothing.
const HeldFolder& unreachedFolder() {
    static const HeldFolder none;
    return none;
}
}  // namespace

// Returns true when the name is taken, with the error already set, so callers only have to return.
// A look that fails counts as nothing there and gives false.
bool DownloadGlobalData::refuseExistingTarget(const std::string& target, const char* message) {
    // One look at the name (not followed): the whole line is worded from it. A folder still to be
    // made holds nothing.
    struct stat seen {};
    if (!folder_ || !folder_->ok() || !folder_->Stat(target, seen)) return false;
    gde::testhooks::RunBetweenLookAndLine(target);
    DownloadErrorInfo info;
    info.errorType = ERROR_RENAME_FAILED;
    // What is there, by its path and owner (another user's with the walks' reason, which names the
    // folder's owner too): it is left as it is.
    const std::string why = seen.st_uid != folder_->user() ? folder_->WhyNotOwn(target, &seen) : std::string();
    info.message = std::string(message) + ": " +
                   lumaris::platform::homefiles::ShownPath(pathIn(*folder_, target)) + " holds " +
                   describeEntry(seen) + ", which is left as it is" +
                   (why.empty() ? std::string() : " (" + why + ")");
    // The run pauses and stays retryable, so it can be taken up again once the name is free.
    info.action = kActionPause;
    info.isRetryable = 1;
    setErrorInfo(info);
    return true;
}

bool DownloadGlobalData::renameOutput(const std::string& newName) {
    const auto [source, target] = NamesFor(downloadStatus.load() == kStatusComplete, preference_.fileName,
                                           preference_.temporaryFileName, newName);
    if (refuseExistingTarget(
            target, "Failed to rename the file as there is already another file with that name present")) {
        return false;
    }
    // With tailSegmentsFirst the call succeeds without renaming anything, so true does not prove
    // that the file now bears the target name. The check for an existing target has still been
    // made.
    if (preference_.preference.tailSegmentsFirst) return true;

    const HeldFolder& folder = folder_ ? *folder_ : unreachedFolder();
    const std::string sourcePath = pathIn(folder, source);
    const std::string targetPath = pathIn(folder, target);
    if (nameHook_) nameHook_(sourcePath, targetPath);
    // Starts as a real error code, so a failure is reported as one even if renameFile gives no
    // code of its own.
    int64_t code = EBADF;
    // One rename in the held folder, which replaces nothing: there is no second way. The partial is
    // named only while its name still holds the very file the run wrote and checked.
    const bool partial = source == preference_.temporaryFileName && partialIdentity_.known;
    if (renameFile(folder, target, source, code, partial ? &partialIdentity_ : nullptr)) return true;
    const std::string refusal = failureLine(folder, source, static_cast<int>(code));
    logError(__func__, "Failed to rename file %s to %s with error code %llu.", sourcePath.c_str(),
             targetPath.c_str(), static_cast<unsigned long long>(code));
    DownloadErrorInfo info;
    fileSystemErrorWhy(code, sourcePath, refusal, info);
    setErrorInfo(info);
    return false;
}

// Inflates the downloaded file into a new one, checks that, gives it the target name and only then
// deletes the compressed source. The two callbacks passed to writeNewFileInPieces can only answer
// true or false, so they leave the reason for a failure in the flags, which are sorted out after
// the call. On every failure the source stays where it is.
bool DownloadGlobalData::unzipResponse(const std::string& newName) {
    const auto names = NamesFor(downloadStatus.load() == kStatusComplete, preference_.fileName,
                                preference_.temporaryFileName, newName);
    const HeldFolder& folder = folder_ ? *folder_ : unreachedFolder();
    const std::string& sourceName = names.source;
    const std::string& targetName = names.target;
    // The paths they stand for, in messages.
    const std::string source = pathIn(folder, sourceName);
    const std::string target = pathIn(folder, targetName);
    fileRefused_ = false;
    // The downloaded file is kept until its inflated content is on disk.
    if (refuseExistingTarget(
            targetName, "Failed to unzip the file as there is already another file with that name present")) {
        return false;
    }

    FileHandler input;
    if (!input.open(folder, sourceName)) {
        TransferErrorInfo error = input.getErrorInfo();
        logError(__func__, "Failed to read the gzipped http response %s", source.c_str());
        DownloadErrorInfo info;
        fileSystemErrorWhy(error.errorCode, source, error.refusal, info);
        setErrorInfo(info);
        return false;
    }
    // Only the very partial the run wrote is inflated: another file put at its name is never read.
    if (sourceName == preference_.temporaryFileName && partialIdentity_.known) {
        // The identity comes from the open handle, not from a second look at the name. The reads
        // below use the same handle, so a later change of the name can't alter what is inflated.
        // Device and inode are compared together because an inode number is unique only within its
        // device.
        const FileIdentity opened = input.identity();
        if (!opened.known || opened.device != partialIdentity_.device || opened.inode != partialIdentity_.inode) {
            logError(__func__, "%s is no longer the file the run wrote: it is not inflated", source.c_str());
            DownloadErrorInfo info;
            fileSystemErrorWhy(EPERM, source,
                               lumaris::platform::homefiles::ShownPath(source) +
                                   ": no longer the file the run wrote: it is not inflated",
                               info);
            setErrorInfo(info);
            return false;
        }
    }

    // Inflated piece by piece straight into the target: memory stays bounded whatever the ratio. The
    // file may not grow past the size it may have or the length announced for it or, when neither is
    // known, past the space the volume had free before the inflation began.
    const uint64_t mostBytes = mostFileBytes();
    uint64_t budget = mostBytes;
    // If the free space can't be learned the budget is 0, so the first piece is already refused
    // and the failure is reported as a full disk.
    if (mostBytes == 0 && !availableDiskSpace(preference_.targetDirectoryPath, budget)) budget = 0;
    using OOBEUtils::GunzipStream;
    GunzipStream gunzip;
    GunzipStream::Result inflated = GunzipStream::Result::More;
    bool readFailed = false;
    bool overBudget = false;
    bool wrongSize = false;
    bool refused = false;
    std::vector<char> chunk(kUnzipReadSize);
    int err = 0;
    // Inflated beside the final name, checked there, and named last.
    const bool written = writeNewFileInPieces(
        folder, targetName,
        [&](const PieceWriter& write) {
            const PieceWriter bounded = [&](const char* bytes, size_t size) {
                // Produced is taken as the bytes let through before this piece. With mostBytes 100
                // and 90 produced, a piece of 10 fits and one of 11 does not. With a free-space
                // budget of 100 instead, 10 is refused and 9 fits. Comparing against the remainder
                // avoids a sum that could overflow, and produced < budget keeps the second
                // subtraction from going below zero.
                const uint64_t produced = gunzip.Produced();
                // Without a size the file must leave the volume a byte, as the free-space check does.
                const bool fits = mostBytes != 0 ? size <= mostBytes - produced
                                                 : produced < budget && size < budget - produced;
                if (!fits) {
                    overBudget = true;
                    return false;
                }
                return write(bytes, size);
            };
            uint64_t offset = 0;
            // Reading goes on after End because a gzip file may hold several members one after
            // another. Any other result than More or End leaves the loop.
            while (inflated == GunzipStream::Result::More || inflated == GunzipStream::Result::End) {
                uint32_t got = 0;
                if (!input.read(offset, chunk.data(), static_cast<uint32_t>(chunk.size()), &got)) {
                    readFailed = true;
                    return false;
                }
                if (got == 0) break;  // every member is in, or the file ends inside one
                offset += got;
                inflated = gunzip.Feed(chunk.data(), got, bounded);
            }
            // Only a stream that stopped exactly at the end of a member is whole. An empty or
            // cut-off file still stands at More here and fails.
            if (inflated != GunzipStream::Result::End) return false;
            wrongSize = !checkFinalSize(gunzip.Produced());
            return !wrongSize;
        },
        [&](const std::string& inflatedName) {
            // Its segments were not checked as they came: they are checked on the inflated bytes.
            refused = !checkSegmentsOf(inflatedName);
            if (refused) return false;
            const std::string inflatedFile = pathIn(folder, inflatedName);
            refused = !checkBeforeNaming(inflatedFile, target);
            if (refused) return false;
            if (nameHook_) nameHook_(inflatedFile, target);
            return true;
        },
        err);
    // Copied while the input is still open, for the message below.
    const TransferErrorInfo readError = input.getErrorInfo();
    input.close();
    // The causes are tested from the most specific to the most general. A failed read, a refusal
    // or an exceeded budget also leaves written false, so testing written first would report each
    // of them as a bad stream or a disk error.
    if (readFailed) {
        logError(__func__, "Failed to read the gzipped http response %s", source.c_str());
        DownloadErrorInfo info;
        fileSystemErrorWhy(readError.errorCode, source, readError.refusal, info);
        setErrorInfo(info);
        return false;
    }
    // No error is set here: the check that refused the file has reported its own reason.
    // fileRefused_ tells this case apart from a failure to read, inflate or write.
    if (wrongSize || refused) {
        fileRefused_ = true;
        return false;
    }
    if (overBudget && mostBytes != 0) {
        char text[160];
        std::snprintf(text, sizeof(text), "The gzipped http response inflates past the %llu bytes the file may have",
                      static_cast<unsigned long long>(mostBytes));
        return failFileTooLarge(__func__, text);
    }
    if (overBudget) {
        logError(__func__, "The gzipped http response inflates past the %llu bytes free at %s",
                 static_cast<unsigned long long>(budget), preference_.targetDirectoryPath.c_str());
        DownloadErrorInfo info;
        // Running past the free space is reported as a full disk, although the write was stopped
        // before the disk itself refused it.
        fileSystemErrorFor(kDiskFullCode, target, info);
        setErrorInfo(info);
        return false;
    }
    if (!written && err == 0) {  // the stream, not the disk, failed
        logError(__func__, "Failed in Unzipping the gzipped http response");
        DownloadErrorInfo info;
        info.errorType = ERROR_DOWNLOAD_FILE_INVALID;
        info.message = "Failed in Unzipping the gzipped http response";
        info.action = kActionPause;
        info.isRetryable = 1;
        setErrorInfo(info);
        return false;
    }
    if (!written) {
        logError(__func__, "Failed to write the unzipped file %s: %s", target.c_str(),
                 systemErrorText(err).c_str());
        DownloadErrorInfo info;
        // The error is classified with the space the file would have needed to go on: the bytes
        // produced so far plus one more piece.
        fileSystemErrorFor(classifyDiskError(target, gunzip.Produced() + GunzipStream::kPieceSize, err), target,
                           info);
        setErrorInfo(info);
        return false;
    }
    logInfo("successfully unzipped the gzip response");
    int64_t code = 0;
    // The inflated file already has its name, so a compressed file that can't be deleted is only
    // logged and the call still succeeds.
    if (!deleteFile(folder, sourceName, code))
        logWarn(__func__, "failed to delete the gzipped http response %s", source.c_str());
    return true;
}

bool DownloadGlobalData::checkBeforeNaming(const std::string& path, const std::string& target) {
    // The check is optional, and without one each file passes. It gets the path where the content
    // lies now and the path it is about to get.
    const auto& check = preference_.preference.checkBeforeNaming;
    if (!check || check(path, target)) return true;
    const std::string text = "The file " + path + " was refused before it was named " + target;
    return failFileSize(__func__, text.c_str(), kRefusedBeforeNamingCode);
}

uint64_t DownloadGlobalData::callerFileBound() const {
    const uint64_t most = preference_.preference.maxFileSize;
    const uint64_t expected = preference_.preference.expectedFileSize;
    // Zero means no limit in both values, so a plain minimum would be wrong. A maximum of 500 with
    // 300 expected gives 300; with only one of them set, that one counts; with neither, the result
    // is 0.
    if (expected == 0) return most;
    return most == 0 ? expected : std::min(most, expected);
}

uint64_t DownloadGlobalData::mostFileBytes() const {
    const uint64_t most = callerFileBound();
    // An announced length of 0 sets no bound here, though checkFinalSize still holds the file to
    // it. A result of 0 means that no bound is known, and unzipResponse then falls back on the
    // free space.
    if (!preference_.version.sizeKnown || downloadLength == 0) return most;
    return most == 0 ? downloadLength : std::min(most, downloadLength);
}

// The tests run from the caller's maximum, through the caller's exact size, to the length the
// server announced, and the first one that fails words the error. With a maximum of 100 and 80
// expected, 120 bytes fail the first test, while 90 and 70 fail the second as too large and as a
// size mismatch.
bool DownloadGlobalData::checkFinalSize(uint64_t size) {
    const uint64_t most = preference_.preference.maxFileSize;
    const uint64_t expected = preference_.preference.expectedFileSize;
    const bool announced = preference_.version.sizeKnown;
    char text[200];
    if (most != 0 && size > most) {
        std::snprintf(text, sizeof(text), "The file has %llu bytes where it may have at most %llu",
                      static_cast<unsigned long long>(size), static_cast<unsigned long long>(most));
        return failFileSize(__func__, text, kFileTooLargeCode);
    }
    if (expected != 0 && size != expected) {
        std::snprintf(text, sizeof(text), "The file has %llu bytes where %llu are expected",
                      static_cast<unsigned long long>(size), static_cast<unsigned long long>(expected));
        return failFileSize(__func__, text, size > expected ? kFileTooLargeCode : kSegmentSizeMismatchCode);
    }
    if (!announced || size == downloadLength) return true;
    std::snprintf(text, sizeof(text), "The file has %llu bytes where the server announced %llu",
                  static_cast<unsigned long long>(size), static_cast<unsigned long long>(downloadLength));
    return failFileSize(__func__, text, size > downloadLength ? kFileTooLargeCode : kSegmentSizeMismatchCode);
}

bool DownloadGlobalData::checkSegmentsOf(const std::string& name) {
    const uint64_t segmentSize = preference_.preference.segmentSize;
    const HeldFolder& folder = folder_ ? *folder_ : unreachedFolder();
    const std::string path = pathIn(folder, name);
    FileHandler file;
    // The upper limit is there because each segment is read in one call whose size is 32 bits
    // wide. Zero is turned away because the loop below could never move forward with it.
    if (segmentSize == 0 || segmentSize > UINT32_MAX || !file.open(folder, name)) {
        DownloadErrorInfo info;
        fileSystemErrorWhy(file.getErrorInfo().errorCode, path, file.getErrorInfo().refusal, info);
        setErrorInfo(info);
        return false;
    }
    std::vector<uint8_t> buffer(segmentSize);
    uint64_t offset = 0;
    // With a segment size of 4, a file of 10 bytes is read as 4, 4 and 2, and the short read ends
    // the loop. A file of 8 bytes gives 4, 4 and then 0, which ends it without a further record.
    // An empty file gives one record with index 0 and length 0.
    for (uint64_t index = 0;; ++index) {
        uint32_t got = 0;
        if (!file.read(offset, buffer.data(), static_cast<uint32_t>(segmentSize), &got)) {
            DownloadErrorInfo info;
            fileSystemErrorWhy(file.getErrorInfo().errorCode, path, file.getErrorInfo().refusal, info);
            setErrorInfo(info);
            return false;
        }
        // An empty file is one empty segment; otherwise the end is where nothing more is read.
        if (got == 0 && index > 0) break;
        // The record points into the buffer that the next round overwrites, so an intercept may
        // use the data only during the call.
        SegmentRecord record{got, index, buffer.data()};
        const int32_t result = notifyIntercepts(NOTIFY_SEGMENT_DOWNLOADED, &record, got);
        if (result != 0) {
            DownloadErrorInfo info;
            info.errorType = ERROR_DOWNLOAD_FILE_INVALID;
            // Any nonzero answer fails the file, and all but kInterceptSizeMismatch count as wrong
            // content. It is fatal and not retryable, unlike a broken gzip stream, which only
            // pauses the run.
            info.extendedErrorCode =
                result == kInterceptSizeMismatch ? kSegmentSizeMismatchCode : kSegmentContentMismatchCode;
            info.message = result == kInterceptSizeMismatch ? "The inflated file failed its size check"
                                                            : "The inflated file failed its content check";
            info.action = kActionFatal;
            info.isRetryable = 0;
            logError(__func__, "%s (segment %llu)", info.message.c_str(), static_cast<unsigned long long>(index));
            setErrorInfo(info);
            return false;
        }
        offset += got;
        if (got < segmentSize) break;
    }
    return true;
}

void DownloadGlobalData::cleanOutput() {
    int64_t code = 0;
    // Slots held back in memory must not be written again after the clean-up.
    resumeFile_.deleteFile();
    logTrace("cleaning the output file");
    if (!folder_) return;  // the run reached no folder: it made nothing
    HeldFolder& folder = *folder_;
    // If the run created neither file nor folder, whatever bears the temporary name is left alone
    // without a note. If it did create something but never took the partial, the partial is kept
    // and the note says so.
    const bool made = createdFile || createdDirectory;
    if (made && !partialTaken_) {
        leavePartialOfAnother();
    } else if (made && !deleteFile(folder, temporaryFileName(), code, partialIdentity_.known ? &partialIdentity_ : nullptr)) {
        logError(__func__, "failed to delete the output file - %s", temporaryFilePath().c_str());
    }
    if (!deleteFile(folder, resumeFileName(), code)) logWarn(__func__, "[WARN] failed to delete the okmd file");
    // The result is ignored on purpose of nothing depending on it: the clean-up goes on to the
    // folders either way.
    deleteFile(folder, resumeFileName() + kResumeDateSuffix, code);
    // The folders the run made go when nothing else is in them, the deepest first, each through the
    // folder above it as it was reached.
    folder.RemoveMadeFolders();
}

// Removes only the partial and the folders left empty by that. The resume file is not touched
// here, which is the difference from cleanOutput.
void DownloadGlobalData::discardPartial() {
    int64_t code = 0;
    logTrace("the partial file cannot be resumed: deleting it");
    if (!folder_) return;
    if (!partialTaken_)
        leavePartialOfAnother();
    else if (!deleteFile(*folder_, temporaryFileName(), code, partialIdentity_.known ? &partialIdentity_ : nullptr))
        logError(__func__, "failed to delete the partial file - %s", temporaryFilePath().c_str());
    folder_->RemoveMadeFolders();
}

void DownloadGlobalData::leavePartialOfAnother() {
    struct stat st {};
    // With nothing at the temporary name there is nothing to mention, and an earlier note stays as
    // it was.
    if (!folder_ || !folder_->Stat(temporaryFileName(), st)) return;
    const std::string note = "; " + lumaris::platform::homefiles::ShownPath(temporaryFilePath()) +
                             " was there before the run, which did not make it: it is not removed";
    // Skips the leading "; ", which is only there to join the note to an error message.
    logWarn(__func__, "%s", note.c_str() + 2);
    // The run's failure, set now or later, says it.
    std::lock_guard<std::mutex> guard(errorInfoLock_);
    leftPartialNote_ = note;
    // Covers an error that is already set; setErrorInfo adds the stored note to those that come
    // later.
    withLeftPartialNote(errorInfo_);
}

// The caller must hold errorInfoLock_, which guards the note as well. An empty message is left
// empty, so the note alone never looks like a failure, and the search keeps it from being added
// twice.
void DownloadGlobalData::withLeftPartialNote(DownloadErrorInfo& info) const {
    if (!leftPartialNote_.empty() && !info.message.empty() &&
        info.message.find(leftPartialNote_) == std::string::npos)
        info.message += leftPartialNote_;
}

void DownloadGlobalData::resetProgressForSingleStream() {
    // Without singleStream the count is kept, so calling this for other downloads changes nothing.
    if (preference_.singleStream) downloadedBytes = 0;
}

}  // namespace gde

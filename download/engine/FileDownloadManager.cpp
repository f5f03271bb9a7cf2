/*
 * Drives one download from its input to the named file. start() cuts the length into segments,
 * queues a job for each one still to be fetched, then starts a serializer thread, a pool of
 * download threads and a manager thread, which share the jobs, counters and errors in globalData_.
 * The manager thread works in ticks: it reports progress, dispatches queued errors, cancels silent
 * connections, tunes the active threads and completes the file once no job is pending. init() must
 * succeed before start(), and again after a stop(). Starting, pausing, resuming and stopping are
 * serialised by lock_.
 */
#include "download/engine/FileDownloadManager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "download/engine/AdaptiveController.h"
#include "download/engine/EngineFileUtils.h"
#include "download/engine/EngineLog.h"
#include "download/engine/HttpCommunicatorFactory.h"
#include "download/engine/ResponseChecks.h"
#include "foundation/StringUtils.h"

namespace gde {

namespace {

// The fields not set here keep the defaults of DownloadErrorInfo, so a caller that needs an
// extendedErrorCode sets it on the result, as complete() does for an unsupported coding.
DownloadErrorInfo record(int32_t type, const std::string& message, uint8_t retryable, uint32_t action) {
    DownloadErrorInfo info;
    info.errorType = type;
    info.message = message;
    info.isRetryable = retryable;
    info.action = action;
    return info;
}

constexpr const char* kNotInitialised = "download yet not initialized";

// The error of a gzip answer that could not become the file: a rename failure only when the final name
// was taken, and never one that a later run could finish.
DownloadErrorInfo inflationError(DownloadErrorInfo error) {
    // An inflation that failed without recording an error would otherwise be reported as
    // ERROR_NONE. With no extended code set, the error made here also passes through the next
    // check and ends as fatal.
    if (error.errorType == ERROR_NONE) {
        error.errorType = ERROR_DOWNLOAD_FILE_INVALID;
        error.message = "Failed in Unzipping the gzipped http response";
    }
    // An error that already carries an extended code, or is of another type, keeps its own action
    // and retry flag.
    if (error.extendedErrorCode == 0 && error.errorType == ERROR_DOWNLOAD_FILE_INVALID) {
        // The answer itself is damaged: fetching it again is a new download.
        error.extendedErrorCode = kDamagedCodingCode;
        error.action = kActionFatal;
        error.isRetryable = 0;
    }
    return error;
}

}  // namespace

FileDownloadManager::FileDownloadManager()
    : FileDownloadManager(std::make_shared<HttpCommunicatorFactory>()) {}

FileDownloadManager::FileDownloadManager(std::shared_ptr<CommunicatorFactory> factory)
    : globalData_(std::move(factory)) {}

// stopLocked() releases and retakes lock_ itself, so the lock must be held on entry. For a manager
// that was never initialised, or was already stopped, it returns at once.
FileDownloadManager::~FileDownloadManager() {
    std::unique_lock<std::mutex> guard(lock_);
    stopLocked();
}

// Keeps the status that clients see in step with state_. DLE_PAUSE_PENDING and DLE_STOPPING have
// no case, so the status stays at its previous value during these transitions: a progress report
// sent while a pause is pending still says running.
void FileDownloadManager::setState(uint32_t state) {
    state_ = state;
    switch (state) {
        case DLE_PAUSED:
            globalData_.downloadStatus = kStatusPaused;
            break;
        case DLE_IDLE:
            globalData_.downloadStatus = kStatusIdle;
            break;
        case DLE_RUNNING:
            globalData_.downloadStatus = kStatusRunning;
            break;
        case DLE_COMPLETE:
            globalData_.downloadStatus = kStatusComplete;
            break;
        case DLE_RENAME_FAILED:
            globalData_.downloadStatus = kStatusRenameFailed;
            break;
        case DLE_FAILED:
            globalData_.downloadStatus = kStatusFailed;
            break;
        default:
            break;
    }
}

// Returns 30 when already initialised and -1 when the input is refused; in both cases the manager
// stays as it was. The input is kept in input_ because a later start() on a finished download
// prepares the global data from it again.
int32_t FileDownloadManager::init(const DownloadInput& input) {
    std::lock_guard<std::mutex> guard(lock_);
    if (state_ != DLE_IDLE || initialised_) {
        logTrace("FileDownloadManager::init : already initialized");
        return 30;
    }
    if (!globalData_.init(input)) return -1;
    input_ = input;
    initialised_ = true;
    setState(DLE_IDLE);
    const EnginePreference& p = globalData_.getPreference();
    logInfo("The file to be downloaded is %s", p.serverfullpath.c_str());
    logInfo("Going to download the file at %s/%s", input.targetDirectory.c_str(),
            input.targetFileName.c_str());
    return 0;
}

// Accepts only an initialised manager that is idle or complete; after a failed run or a failed
// rename the caller has to stop() and init() again. The failure paths that go through stopLocked()
// also clear initialised_. Up to the change to DLE_RUNNING such a failure closes the files but
// does not discard the partial one, because stopLocked() discards only for a run it finds in
// progress.
int32_t FileDownloadManager::start() {
    std::unique_lock<std::mutex> guard(lock_);
    logTrace("Starting download.");
    startTime_ = std::chrono::steady_clock::now();
    if (!initialised_) {
        globalData_.setErrorInfo(record(ERROR_INVALID_CONFIGURATION, kNotInitialised, 1, kActionPause));
        return -4;
    }
    if (state_ != DLE_IDLE && state_ != DLE_COMPLETE) {
        globalData_.setErrorInfo(
            record(ERROR_INVALID_CONFIGURATION, "download is already running", 1, kActionPause));
        return 30;
    }
    // A finished run left the manager thread behind; it has ended or is about to.
    if (managerThread_.joinable()) {
        logTrace("FileDownloadManager::runThisThread thread is already running. Closing it first");
        // The old manager thread may still need lock_, for example in pause() or after a back-off,
        // so joining it with the lock held could wait forever.
        guard.unlock();
        joinManagerThread();
        guard.lock();
    }
    // The previous run left this true; the new manager thread would leave its loop on the first
    // pass.
    runDone_ = false;
    deadConnectionCount_ = 0;
    adaptiveTickCount_ = 0;
    globalData_.downloadedBytes = 0;
    reportedBytes_ = 0;
    // A finished run closed the download's state; it is prepared again from the same input.
    if (!globalData_.isInitialised() && !globalData_.init(input_)) return -1;
    if (!globalData_.initializeFileDownload()) {
        logError(__func__, "failed to init the global file data for downloading");
        return -1;
    }

    EnginePreference& pref = globalData_.getPreference();
    int32_t planned = pref.freshDownload ? planFromScratch() : planFromResumeFile();
    // A failed resume plan may already have queued jobs and counted finished segments as
    // downloaded. Both are undone before planning again, otherwise segments would be fetched twice
    // and their bytes counted twice.
    if (planned != 0 && !pref.freshDownload) {
        logWarn(__func__, "the saved progress could not be used. The download starts from the beginning.");
        globalData_.getJobPool().drain();
        globalData_.downloadedBytes = 0;
        // A new resume file with its headers, so that this run can be resumed in turn.
        if (!globalData_.writeNewResumeFile()) logTrace("Failed to reset the okmd file");
        planned = planFromScratch();
        if (planned == 0) pref.freshDownload = 1;
    }
    if (planned != 0) {
        globalData_.setErrorInfo(record(
            ERROR_UNKNOWN, "Failed to create the download jobs for the current file. Some unknown error.", 1,
            kActionFatal));
        stopLocked();
        return planned;
    }

    // The serializer starts before the download threads, so what they queue for writing has a
    // consumer from the beginning.
    serializerThread_ = std::make_unique<WorkerThread>();
    if (!serializerThread_->init(kSerializerThread, &globalData_.getJobPool())) {
        logError(__func__, "failed to init file serializer thread");
        stopLocked();
        return -1;
    }
    // Progress held back when the data stops coming still reaches the disk within the commit
    // interval (the serializer is the resume file's only writer while the run lasts).
    serializerThread_->setIdleWork([this] { globalData_.getResumeFile().commitIfDue(); });
    if (!serializerThread_->run()) {
        stopLocked();
        return -1;
    }
    serializerThread_->resume();
    logTrace("file serializer thread id is %d", 0);

    const uint64_t pending = globalData_.pendingJobCount.load();
    // More threads than jobs would have nothing to do: with 12 connections and 3 pending jobs, n
    // is 3. The result is written back to the preference because runThisThread() takes its
    // connection count from there.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(pref.preference.connectionCount, pending));
    pref.preference.connectionCount = n;
    globalData_.ensureThreadRecords(n);
    logTrace("Number of downloader threads are %d", n);
    globalData_.notifyIntercepts(NOTIFY_DOWNLOAD_STARTED, nullptr, 0);

    threadPool_ = std::make_unique<DownloadThreadPool>(globalData_.getJobPool());
    if (!threadPool_->init(n)) {
        logTrace("failed to init thread pool");
        stopLocked();
        return -1;
    }

    // Has to come before the thread is created: runThisThread() returns at once when it finds
    // DLE_IDLE. The thread pool must exist by then too, since the thread reads threadPool_ first.
    setState(DLE_RUNNING);
    logTrace("starting the mac thread");
    // std::thread reports a failed creation by throwing. It is turned into the -1 of the other
    // failures, after the pool and the serializer have been taken down.
    try {
        managerThread_ = std::thread([this] { runThisThread(); });
    } catch (const std::system_error&) {
        logError(__func__, "failed to create the file download thread. Fatal Error. %d", errno);
        stopLocked();
        return -1;
    }
    return 0;
}

// Queues the jobs for the whole length and returns 0 only if each segment got one. With a length
// of 0x500000 and segments of 0x200000, n is 2: two full segments start at b and b + 0x200000, and
// a last one of 0x100000 bytes starts at b + 0x400000, so three jobs are pending.
int32_t FileDownloadManager::planFromScratch() {
    DownloadGlobalData& d = globalData_;
    const EnginePreference& pref = d.getPreference();
    SegmentPool& pool = d.getSegmentPool();
    const uint64_t s = pref.preference.segmentSize;
    const uint64_t l = d.downloadLength;
    const uint64_t b = d.downloadStartAddress;
    // Without a known length, or when the file comes as a single stream, there is nothing to
    // divide: one job with a segment of length 0 takes the whole answer. The check of s also
    // protects the division below from a zero.
    if (l == 0 || pref.singleStream || s == 0) {
        if (!pool.allocate(1)) return -2;
        auto segment = pool.createAndGetSegmentFromPool(0);
        if (!segment) {
            logError(__func__, "failed to create a new segment");
            return -2;
        }
        segment->init(0, 0, 0);
        if (!d.createAndAddDownloadingJob(segment, 0, 0, false)) {
            pool.freeSegmentInPool(0);
            return -2;
        }
        logTrace("number of segments created %d", 1);
        d.pendingJobCount = 1;
        return 0;
    }
    logTrace("Segment Size for current session is %d", static_cast<int>(s));
    const uint64_t n = l / s;
    // The extra slot is for the shorter last segment; it stays unused when the length is a
    // multiple of the segment size.
    if (!pool.allocate(n + 1)) return -2;
    int32_t result = 0;
    uint64_t jobs = 0;
    const bool tail = pref.preference.tailSegmentsFirst != 0;
    for (uint64_t i = 0; i < n; ++i) {
        auto segment = pool.createAndGetSegmentFromPool(i);
        if (!segment) {
            logError(__func__, "failed to create a new segment");
            return -2;
        }
        segment->init(b + i * s, s, i);
        // Marks the last five full segments: with n = 10 these are segments 5 to 9. Written as i +
        // 5 >= n because n - 5 would wrap around for fewer than five segments; then all of them
        // are marked.
        const bool front = tail && i + 5 >= n;
        if (!d.createAndAddDownloadingJob(segment, static_cast<uint32_t>(i), 0, front)) {
            pool.freeSegmentInPool(i);
            // The loop goes on, but the -2 makes start() give up the whole plan, since a segment
            // without a job would leave a hole in the file.
            result = -2;
            continue;
        }
        ++jobs;
    }
    // Adds the rest that the division left over. It is the end of the file, so it goes to the
    // front whenever tail segments are wanted first.
    if (n * s < l) {
        auto segment = pool.createAndGetSegmentFromPool(n);
        if (!segment) {
            logError(__func__, "failed to create the last segment");
            return -2;
        }
        segment->init(b + n * s, l - n * s, n);
        if (!d.createAndAddDownloadingJob(segment, static_cast<uint32_t>(n), 0, tail)) {
            pool.freeSegmentInPool(n);
            logError(__func__, "failed to create the last segment");
            return -2;
        }
        ++jobs;
    }
    logTrace("number of segments created %d", static_cast<int>(jobs));
    d.pendingJobCount = jobs;
    return result;
}

// Rebuilds the plan from the byte counts in the resume image: a full segment only adds to
// downloadedBytes, the others get a job that continues at their count. Any failure makes the
// result nonzero, and start() then drops this plan and begins from scratch. Segment size and
// length must be those the counts were saved with, because a slot is found by its segment index
// alone.
int32_t FileDownloadManager::planFromResumeFile() {
    DownloadGlobalData& d = globalData_;
    SegmentPool& pool = d.getSegmentPool();
    const uint64_t s = d.getPreference().preference.segmentSize;
    const uint64_t l = d.downloadLength;
    const uint64_t b = d.downloadStartAddress;
    if (s == 0) return -2;
    const ResumeImage& image = d.resumeImage();
    // An image with fewer slots than the plan has segments counts as 0 for the missing ones, so
    // these are fetched from their beginning.
    const auto saved = [&image](uint64_t i) -> uint64_t {
        return i < image.slots.size() ? image.slots[i] : 0;
    };
    const uint64_t n = l / s;
    if (!pool.allocate(n + 1)) return -2;
    logTrace("num of jobs to be created is %d", static_cast<int>(n));
    int32_t result = 0;
    uint64_t jobs = 0;

    // Continues segment i of the given size from its saved count; false when it cannot be set up.
    const auto plan = [&](uint64_t i, uint64_t size, uint64_t done) -> bool {
        auto segment = pool.createAndGetSegmentFromPool(i);
        if (!segment) return false;
        segment->init(b + i * s, size, i);
        // The bytes already on disk are read back, so that the segment's buffer holds its
        // beginning before new data is added. A short read means the partial file has less than
        // the saved count claims, and the segment is given up. The file offset is i * s without b,
        // because the file starts at 0 while segment addresses start at b: with b = 1000 and s =
        // 2097152, segment 1 is fetched from 2098152 but lies at 2097152 in the file.
        if (done > 0) {
            segment->setFilled(done);
            uint32_t read = 0;
            if (!segment->allocateBuffer() ||
                !d.getOutputFile().read(i * s, segment->buffer(), static_cast<uint32_t>(done), &read) ||
                read != done) {
                pool.freeSegmentInPool(i);
                return false;
            }
        }
        if (!d.createAndAddDownloadingJob(segment, static_cast<uint32_t>(i), done, false)) {
            pool.freeSegmentInPool(i);
            return false;
        }
        ++jobs;
        return true;
    };

    for (uint64_t i = 0; i < n; ++i) {
        // A count beyond the segment cannot be trusted: the segment is fetched again.
        const uint64_t done = saved(i) > s ? 0 : saved(i);
        // A complete segment gets neither a buffer nor a job. If this holds for the whole file, no
        // job is pending and the manager thread goes straight to complete().
        if (done == s) {
            logTrace("already downloaded bytes for segment %d is %d", static_cast<int>(i),
                     static_cast<int>(s));
            d.downloadedBytes += s;
            continue;
        }
        if (done > 0)
            logTrace("partially downloaded bytes for segment %d is %d", static_cast<int>(i),
                     static_cast<int>(done));
        if (!plan(i, s, done)) result = -2;
    }
    if (n * s != l) {
        // The last segment is measured against its own size r, not s: with r = 1000, a saved 1000
        // is complete and a saved 1500 is dismissed, so the segment is fetched again.
        const uint64_t r = l - n * s;
        const uint64_t done = saved(n) > r ? 0 : saved(n);
        if (done == r) {
            d.downloadedBytes += r;
        } else if (!plan(n, r, done)) {
            result = -2;
        }
    }
    notifyProgress();
    logTrace("number of jobs created when resuming from disk  are %d", static_cast<int>(jobs));
    d.pendingJobCount = jobs;
    return result;
}

// Called by clients and, through dispatchNextError(), by the manager thread, so neither may hold
// lock_ here. The download threads are halted before the serializer that takes their output.
// Returns 10, with nothing changed, unless the download is running.
int32_t FileDownloadManager::pause() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!initialised_) return -4;
    if (state_ != DLE_RUNNING) {
        logTrace("DLE is not running. so, cannot pause it now");
        return 10;
    }
    setState(DLE_PAUSE_PENDING);
    if (threadPool_) threadPool_->pauseAllAndWait();
    if (serializerThread_) serializerThread_->pause();
    setState(DLE_PAUSED);
    globalData_.resetProgressForSingleStream();
    return 0;
}

// Lets a paused run continue once the server has been asked whether the file is still the same.
// Returns -2 when the server could not be asked and -999 when the file changed; both leave the run
// paused. A run that is not paused gives 0. The request is made with lock_ held, which is why
// stop() aborts requests before it takes the lock.
int32_t FileDownloadManager::resume() {
    if (!initialised_) return -4;
    std::lock_guard<std::mutex> guard(lock_);
    globalData_.renewProxyManager();
    if (state_ != DLE_PAUSED && state_ != DLE_PAUSE_PENDING) {
        logTrace("dle is not paused. So, no need to resume");
        return 0;
    }
    // Without an ETag from this run there is no check here, and the threads are resumed directly.
    const std::string stored = globalData_.responseHeader("ETag");
    if (!stored.empty()) {
        FileVersion current;
        if (!fetchETAGValueFromServer(current)) return -2;
        // Only a proven change blocks the resume. An answer without usable validators does not, so
        // a server or mirror that stops sending them cannot strand a paused download.
        if (compareValidators(runVersion(), current) == ValidatorVerdict::Changed) {
            logTrace(
                "The new ETAG (%s) is different from the previous ETAG value (%s). So, the current download "
                "is "
                "invalid.",
                current.etag.c_str(), stored.c_str());
            globalData_.setErrorInfo(
                record(ERROR_BITS_SWAPPED_ON_SERVER,
                       "The file has changed on the server. Please close this workflow and try again.", 0,
                       kActionFileChanged));
            return -999;
        }
    }
    setState(DLE_RUNNING);
    if (threadPool_) threadPool_->resumeActive();
    if (serializerThread_) serializerThread_->resume();
    return 0;
}

int32_t FileDownloadManager::stop() {
    // A size or ETag request may hold the lock for its whole time-out: it ends first.
    globalData_.abortRequests();
    std::lock_guard<std::mutex> guard(lock_);
    return stopLocked();
}

// The caller must hold lock_. It is released while the manager thread is joined, so other calls
// may run in between, and it is held again on return. A failed run counts as running here, so its
// partial file is discarded too when it cannot be resumed; after a failed rename the partial is
// left for the next run.
int32_t FileDownloadManager::stopLocked() {
    if (!initialised_) return 0;
    const uint32_t s = state_;
    const bool running = s != DLE_COMPLETE && s != DLE_IDLE && s != DLE_STOPPING && s != DLE_RENAME_FAILED;
    if (running) {
        logTrace("download is not complete and hence stopping the download now");
        setState(DLE_STOPPING);
    }
    // The manager thread ends first: it uses the threads, and it may be waiting for the lock.
    runDone_ = true;
    // Unlocks the mutex directly, behind the back of the caller's guard. The guard still believes
    // it owns the lock, so lock_ must be taken again before any return.
    lock_.unlock();
    joinManagerThread();
    lock_.lock();
    if (running) {
        terminate();
        // Nothing would continue it: the partial file goes rather than hold the volume.
        if (!globalData_.canResume()) globalData_.discardPartial();
    }
    // Safe to destroy only now: the manager thread keeps a raw pointer to the pool and a
    // controller that refers to it, and that thread has been joined above.
    if (threadPool_) threadPool_->destroy();
    threadPool_.reset();
    if (serializerThread_) serializerThread_->stopAndJoin();
    serializerThread_.reset();
    // terminate() has already closed the data of a run that was in progress; this covers a
    // download that was initialised but never started, or failed while starting.
    if (globalData_.isInitialised()) globalData_.close();
    setState(DLE_IDLE);
    initialised_ = false;
    return 0;
}

// A thread that joins itself gets a std::system_error. When the stop comes from the manager
// thread, it is detached instead and ends by itself through runDone_.
void FileDownloadManager::joinManagerThread() {
    if (!managerThread_.joinable()) return;
    if (managerThread_.get_id() == std::this_thread::get_id()) {
        managerThread_.detach();
        return;
    }
    managerThread_.join();
}

// Ends the worker threads and closes the data, in that order, so nothing writes to a closed file.
// The pool and serializer objects stay, because the manager thread that calls this still refers to
// the pool; stopLocked() releases them. initialised_ stays set as well, which lets the final
// notifyProgress() through. The state left is DLE_IDLE, so complete() and dispatchNextError() set
// the final one afterwards.
int32_t FileDownloadManager::terminate() {
    if (!initialised_) return -4;
    setState(DLE_STOPPING);
    if (threadPool_) threadPool_->destroy();
    if (serializerThread_) {
        logTrace("waiting to terminate file serializer job");
        serializerThread_->stopAndJoin();
    }
    globalData_.close();
    setState(DLE_IDLE);
    return 0;
}

int32_t FileDownloadManager::cleanupOutput() {
    globalData_.cleanOutput();
    setState(DLE_IDLE);
    return 0;
}

// Returns 20 while the download is running; idle and paused downloads accept new settings. The
// locks are taken in the order lock_, then preferenceLock_, so code holding preferenceLock_ must
// not ask for lock_. An existing thread pool is not resized here.
int32_t FileDownloadManager::setPreference(const DownloadPreference& preference) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!initialised_) {
        globalData_.setErrorInfo(record(ERROR_INVALID_CONFIGURATION, kNotInitialised, 1, kActionPause));
        return -4;
    }
    if (state_ == DLE_RUNNING) {
        globalData_.setErrorInfo(
            record(ERROR_INVALID_CONFIGURATION,
                   "download is in running state. Should be paused before any preference can be set", 1,
                   kActionPause));
        return 20;
    }
    // A paused run's manager thread may still be in the middle of a tick.
    std::lock_guard<std::mutex> preferenceGuard(preferenceLock_);
    globalData_.getPreference().applyPreference(preference);
    return 0;
}

// Fills size and rangeSupported only on success. The single-stream flag is read after the request,
// so that it reflects what the server's answer settled.
int32_t FileDownloadManager::getRemoteFileSize(uint64_t& size, uint8_t& rangeSupported) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!initialised_) return -4;
    // A taken final name is refused before the size is asked for.
    if (globalData_.refuseTakenFinalName()) return -2;
    if (!globalData_.retrieveRemoteFileSize()) return -2;
    size = globalData_.remoteFileSize;
    rangeSupported = globalData_.getPreference().singleStream ? 0 : 1;
    return 0;
}

int32_t FileDownloadManager::getErrorInfo(DownloadErrorInfo& out) const {
    out = globalData_.errorInfo();
    return 0;
}

int32_t FileDownloadManager::addIntercept(uint32_t kind, IDleIntercept* intercept) {
    globalData_.addDLEIntercept(kind, intercept);
    return 0;
}

// Asks the server for the file's current validators. False means that no answer came, and the
// error has gone through the retry counter. True with an empty version means that the answer
// proves nothing about this file. Callers have to keep the two apart.
bool FileDownloadManager::fetchETAGValueFromServer(FileVersion& answer) {
    std::unique_ptr<ICommunicator> communicator = globalData_.createCommunicator();
    EnginePreference& pref = globalData_.getPreference();
    if (!communicator || !communicator->initialize(globalData_.getProxyHolder(), pref)) {
        logTrace("fetchETAGValueFromServer: failed to init the http downloader to get the ETAG value");
        if (communicator) globalData_.recordThroughRetryCounter(communicator->getErrorInfo());
        return false;
    }
    // Registers the request for as long as this object lives, so that stop() can break it off
    // instead of waiting for a time-out. It has to be declared before the request is sent.
    DownloadGlobalData::AbortableRequest abortable(globalData_, *communicator);
    if (!communicator->createAndSendRequest(pref.headCallPath.empty() ? pref.path : pref.headCallPath)) {
        logTrace("fetchETAGValueFromServer: failed to create and send the new request to get the ETAG value");
        globalData_.recordThroughRetryCounter(communicator->getErrorInfo());
        return false;
    }
    answer = FileVersion();
    // Only the URL that named the run's version can tell whether it changed: another URL's validators
    // (the origin's while a mirror answers the GETs, a redirect's target) are no validator.
    if (!globalData_.answeredByVersionUrl(*communicator)) {
        logInfo("fetchETAGValueFromServer: the request was answered by another URL than the one that named the "
                "file's version");
        return true;
    }
    if (!communicator->getResponseHeaderValue("ETag", answer.etag)) answer.etag.clear();
    if (!communicator->getResponseHeaderValue("Last-Modified", answer.lastModified)) answer.lastModified.clear();
    return true;
}

// The ETag comes from the headers of the run's own answer, even if that is empty; the remaining
// validators come from the version kept in the preference.
FileVersion FileDownloadManager::runVersion() {
    FileVersion version = globalData_.getPreference().version;
    version.etag = globalData_.responseHeader("ETag");
    return version;
}

// An unanswered request is passed on as nullopt, not as an empty FileVersion, so that the
// comparison can tell no answer from an answer without validators.
ValidatorVerdict FileDownloadManager::serverVersionVerdict() {
    FileVersion answer;
    if (!fetchETAGValueFromServer(answer)) return compareValidators(runVersion(), std::nullopt);
    return compareValidators(runVersion(), answer);
}

uint64_t FileDownloadManager::progressBytes() {
    // Bytes of failed single-stream tries stay counted until the error is dispatched, and a retry
    // counts from 0 again: what is reported never exceeds the download nor goes back.
    uint64_t bytes = globalData_.downloadedBytes.load();
    const uint64_t total = globalData_.downloadLength;
    if (total != 0) bytes = std::min(bytes, total);
    uint64_t reported = reportedBytes_.load();
    // Raises reportedBytes_ to bytes without ever lowering it. A failed exchange reloads reported,
    // so the loop also ends when another thread has stored a higher value. With a length of 100, a
    // count of 120 is reported as 100, and a retry that stands at 30 is still reported as 100.
    while (bytes > reported && !reportedBytes_.compare_exchange_weak(reported, bytes)) {
    }
    return std::max(bytes, reported);
}

void FileDownloadManager::notifyProgress() {
    if (!initialised_) return;
    ProgressPayload progress{progressBytes(), 0, globalData_.downloadStatus.load()};
    globalData_.notifyIntercepts(NOTIFY_PROGRESS, &progress, sizeof(progress));
}

// Sends one notice for the queues and then one for each thread record. Without a pool the active
// count is 0 and the threads are given as stopped.
void FileDownloadManager::notifyStatistics() {
    QueueStatsPayload queue{};
    queue.serializationJobsWaiting =
        static_cast<uint32_t>(globalData_.getJobPool().count(kSerializationJobKind));
    queue.activeDownloadThreads = threadPool_ ? threadPool_->getActiveCount() : 0;
    queue.downloadJobsWaiting = static_cast<uint32_t>(globalData_.getJobPool().count(kDownloadJobKind));
    globalData_.notifyIntercepts(NOTIFY_QUEUE_STATS, &queue, sizeof(queue));
    for (const auto& [id, rec] : globalData_.threadRecords()) {
        ThreadStatsPayload stats{
            id, threadPool_ ? threadPool_->threadState(id) : static_cast<uint32_t>(THREAD_STOPPED),
            rec.bytesReceived};
        globalData_.notifyIntercepts(NOTIFY_THREAD_STATS, &stats, sizeof(stats));
    }
}

// Body of the manager thread. The counter t runs from 0 to 99 and spreads the work over the ticks:
// progress every 20, statistics at 10, errors at 0 and 50, the watchdog at 20, thread tuning at
// 33, 66 and 99, or only at 50 without the adaptive algorithm. t is raised before its first use,
// so 0 comes up only after a full round.
void FileDownloadManager::runThisThread() {
    DownloadThreadPool* pool = threadPool_.get();
    if (pool == nullptr) return;
    AdaptiveController controller(*pool, globalData_);
    const EnginePreference& pref = globalData_.getPreference();
    const uint32_t connections = static_cast<uint32_t>(pref.preference.connectionCount);
    if (pref.adaptiveThreadActivation) {
        // Starts with half of the connections, rounded up: 12 gives 6, 5 gives 3 and 1 gives 1.
        // The controller decides about the others later.
        for (uint32_t i = 0; i < (connections + 1) / 2; ++i)
            pool->activateNext();
    } else {
        pool->activateAll();
        logInfo("thread count is %d and active thread count is %d", static_cast<int>(pool->threadCount()),
                static_cast<int>(pool->getActiveCount()));
    }
    if (state_ == DLE_IDLE) return;
    uint32_t t = 0;
    while (true) {
        if (state_ == DLE_STOPPING || runDone_) break;
        t = (t + 1) % 100;
        std::this_thread::sleep_for(tick_);
        if (t % 20 == 0 && initialised_) notifyProgress();
        if (t == 10) notifyStatistics();
        if (state_ == DLE_PAUSE_PENDING) setState(DLE_PAUSED);
        // While paused there is no error dispatch, watchdog or tuning, and a run whose last job
        // has finished is completed only after the resume.
        if (state_ == DLE_PAUSED) {
            std::this_thread::sleep_for(tick_ * 10);
        } else if (globalData_.pendingJobCount.load() > 0) {
            // Must run before preferenceLock_ is taken: the dispatch may take lock_ through
            // pause(), and setPreference() takes the two locks the other way round. A result of
            // true means the run has ended with a fatal error.
            if ((t == 0 || t == 50) && dispatchNextError()) runDone_ = true;
            if (t == 20 && !runDone_) watchdog();
            std::lock_guard<std::mutex> preferenceGuard(preferenceLock_);
            const bool adaptive = pref.preference.useAdaptiveAlgorithm != 0;
            if (!pref.singleStream && state_ == DLE_RUNNING &&
                ((adaptive && (t == 33 || t == 66 || t == 99)) || (!adaptive && t == 50))) {
                ++adaptiveTickCount_;
                controller.adaptiveStep();
            }
        } else if (state_ == DLE_STOPPING) {
            // A stop came while the last jobs finished: the run ends stopped, its files kept for a
            // resume, never completed behind the caller's back.
            break;
        } else {
            complete();
            runDone_ = true;
        }
        if (state_ == DLE_IDLE) break;
    }
}

// Turns the finished partial file into the final one, on the manager thread. The workers are
// stopped first, then the file is cut, inflated or checked, and only then named. A file that is
// refused loses its partial and resume file, while one that is merely out of reach or cannot be
// renamed keeps both. Each path sets its own final state, since terminate() leaves DLE_IDLE.
void FileDownloadManager::complete() {
    const EnginePreference& pref = globalData_.getPreference();
    const uint64_t wholeFile = globalData_.wholeFileBytes.load();
    if (pref.singleStream) {
        // Bytes of failed tries were counted too: the file is as long as the answer that completed.
        globalData_.downloadedBytes = wholeFile;
        // progressBytes() never goes back by itself. If failed tries had raised the report to 150
        // and the file has 100 bytes, the last progress would still say 150 without this.
        reportedBytes_ = std::min(reportedBytes_.load(), wholeFile);
    }
    notifyProgress();
    notifyStatistics();
    // Every byte is in: the resume file is put on disk again only if the rename fails.
    globalData_.getResumeFile().holdBackOnClose();
    // From here on no thread writes to the partial file, which the cut, the size check and the
    // rename depend on.
    terminate();
    bool done = false;
    if (pref.singleStream) {
        // An earlier, longer try may have written beyond the end of the answer that completed.
        int64_t code = 0;
        bool replaced = false;
        const bool cut = globalData_.truncatePartial(wholeFile, code, replaced);
        if (!cut && replaced) {
            // Another process's file at the partial's name is neither cut, inflated nor named.
            globalData_.getResumeFile().deleteFile();
            globalData_.discardPartial();
            failCompletion(globalData_.errorInfo());
            return;
        }
        // A cut that failed on the run's own file is only logged; the checks before naming still
        // have to accept the file.
        if (!cut) {
            logError(__func__, "failed to cut the output file to %llu bytes",
                     static_cast<unsigned long long>(wholeFile));
        }
    }
    // Only a single-stream answer is decoded as a whole. A file assembled from segments is taken
    // as it is, whatever its Content-Encoding header says.
    const ContentCoding coding = pref.singleStream
                                     ? contentCodingOf(globalData_.responseHeader("Content-Encoding"))
                                     : ContentCoding::Identity;
    if (coding == ContentCoding::Unsupported) {
        // The communicator refuses such an answer before its first byte; nothing else may complete it.
        DownloadErrorInfo error = record(ERROR_HTTP_FAILURE, "The answer is in a content coding that cannot be decoded",
                                         0, kActionFatal);
        error.extendedErrorCode = kUnsupportedCodingCode;
        globalData_.discardPartial();
        failCompletion(error);
        return;
    }
    if (coding == ContentCoding::Gzip) {
        // Asked for or not: the file is what the answer inflates to.
        logInfo("gzip encoding received in respose header. Going to unzip...");
        // Its size and segments are checked on the inflated file before it is named.
        done = globalData_.unzipResponse(pref.fileName);
        if (!done) {
            // Nothing resumes a compressed answer: the run fails with the size check's or the
            // inflation's error and leaves nothing behind.
            const bool refused = globalData_.fileRefused();
            globalData_.getResumeFile().deleteFile();
            globalData_.discardPartial();
            // An error from the file checks is reported unchanged; an error from the inflation
            // goes through inflationError(), which makes a damaged answer fatal.
            failCompletion(refused ? globalData_.errorInfo() : inflationError(globalData_.errorInfo()));
            return;
        }
    } else {
        const std::string partial = globalData_.temporaryFilePath();
        uint64_t size = 0;
        const bool owned = globalData_.ownPartialSize(size);
        if (!owned && globalData_.errorInfo().isRetryable != 0) {
            // Out of reach for a moment (a folder on the way closed): the partial and its resume file
            // stay for the next try.
            globalData_.getResumeFile().commitHeldBack(globalData_.temporaryFileName());
            failCompletion(globalData_.errorInfo());
            return;
        }
        // The order matters: the size is valid only if the partial is owned, and the last check
        // runs only on a file of the right size. With the resume file deleted too, the next run
        // cannot continue a refused file.
        if (!owned || !globalData_.checkFinalSize(size) ||
            !globalData_.checkBeforeNaming(partial, globalData_.finalFilePath())) {
            globalData_.getResumeFile().deleteFile();
            globalData_.discardPartial();
            failCompletion(globalData_.errorInfo());
            return;
        }
        logInfo("No encoding received in respose header. Going to rename...");
        // The rename reads the tail-first preference.
        const auto rename = [&] {
            std::lock_guard<std::mutex> preferenceGuard(preferenceLock_);
            return globalData_.renameOutput(pref.fileName);
        };
        done = rename();
        // Up to five more tries, one second apart, get past a target that is blocked only briefly.
        // The old error is cleared before each, so that the error reported in the end belongs to
        // the last try.
        for (int attempt = 0; !done && attempt < 5; ++attempt) {
            globalData_.setErrorInfo(DownloadErrorInfo{});
            globalData_.sleep(std::chrono::seconds(1));
            logInfo("Renaming the file failed... retrying attempt: (%d)", attempt);
            done = rename();
        }
    }
    // The resume file is written after all, so that a later run finds the data complete and only
    // has to rename it.
    if (!done) {
        globalData_.getResumeFile().commitHeldBack(globalData_.temporaryFileName());
        logError(__func__, "An error has occurred while renaming the temporary named downloaded file.");
        globalData_.downloadStatus = kStatusRenameFailed;
        DownloadErrorInfo error = globalData_.errorInfo();
        globalData_.notifyIntercepts(NOTIFY_ERROR, &error, sizeof(error));
        setState(DLE_RENAME_FAILED);
        notifyProgress();
        return;
    }
    globalData_.dropKeptPartial();
    // Only now: a failed rename keeps what the next run needs to finish without fetching again.
    if (!globalData_.getResumeFile().deleteFile())
        logTrace("[WARN]: Failed to delete the okmd file. May be due to some unclosed handle.");
    // The size passed on does not include the terminating zero. At this point the state is still
    // the DLE_IDLE left by terminate(); the complete status reaches the intercepts with the last
    // progress notice.
    std::string path = pref.targetDirectoryPath + pref.fileName;
    globalData_.notifyIntercepts(NOTIFY_FILE_COMPLETE, path.data(), static_cast<uint32_t>(path.size()));
    globalData_.downloadStatus = kStatusComplete;
    setState(DLE_COMPLETE);
    const double ms = static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startTime_)
            .count());
    logInfo("File download complete: %s size: %llu Bytes, Time Taken:%lf milliseconds ",
            pref.serverfullpath.c_str(), static_cast<unsigned long long>(globalData_.downloadedBytes.load()),
            ms);
    notifyProgress();
}

// Common end of a completion that is refused. Callers settle what happens to the partial and the
// resume file beforehand, because this only records the error, notifies and sets DLE_FAILED.
void FileDownloadManager::failCompletion(const DownloadErrorInfo& error) {
    logError(__func__, "%s", error.message.c_str());
    globalData_.setErrorInfo(error);
    globalData_.downloadStatus = kStatusFailed;
    DownloadErrorInfo copy = error;
    globalData_.notifyIntercepts(NOTIFY_ERROR, &copy, sizeof(copy));
    setState(DLE_FAILED);
    notifyProgress();
}

// Handles at most one queued error per call and returns true only when the run is over. Must be
// called without lock_, which several branches take themselves.
bool FileDownloadManager::dispatchNextError() {
    DownloadErrorInfo result;
    uint32_t errorClass = 0;
    const uint32_t action = globalData_.getNextError(result, errorClass);
    // Failed jobs wait for this: none runs again before the error it queued has been counted.
    if (action == kActionNone) {
        globalData_.releaseJobsOnceCounted();
        return false;
    }
    globalData_.resetProgressForSingleStream();
    switch (action) {
        case kActionPause: {
            // Pausing comes first: once the threads are halted they queue no further errors, so
            // dropErrors() clears the rest of this class and the resumed run does not pause again
            // over old ones.
            pause();
            globalData_.dropErrors(errorClass);
            globalData_.setErrorInfo(result);
            globalData_.notifyIntercepts(NOTIFY_ERROR, &result, sizeof(result));
            // Back in the queue for the resume; the threads are paused.
            globalData_.releaseJobsOnceCounted();
            return false;
        }
        case kActionRetry:
            logInfo("some intermittent error. Retrying now. Error code is %d and error type is %d",
                    static_cast<int>(result.extendedErrorCode), result.errorType);
            globalData_.releaseJobsOnceCounted();
            return false;
        case kActionBackOff:
            // The wait is made without lock_, so that clients can pause or stop meanwhile; the
            // state is therefore checked again under the lock before the threads are woken.
            globalData_.sleep(std::chrono::seconds(result.retryAfterSeconds));
            logInfo(
                "some intermittent error. Retrying now (after wait). Error code is %d and error type is %d",
                static_cast<int>(result.extendedErrorCode), result.errorType);
            {
                // A pause during the wait keeps the threads paused.
                std::lock_guard<std::mutex> guard(lock_);
                if (threadPool_ && state_ == DLE_RUNNING) threadPool_->resumeActive();
            }
            globalData_.releaseJobsOnceCounted();
            return false;
        default: {
            // The threads end before the version check, since the output may be cleaned up
            // afterwards and must not be in use then.
            terminate();
            // An answer from another version of the file is proof enough; otherwise the server is asked,
            // and only an answer that names another version proves a change: a failed or unanswered
            // request leaves the files and the run ends with its own error.
            if (!globalData_.singleStreamRequested &&
                (globalData_.fileChangedOnServer() || serverVersionVerdict() == ValidatorVerdict::Changed)) {
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    cleanupOutput();
                }
                result = record(ERROR_BITS_SWAPPED_ON_SERVER,
                                "Bits have changed on the server. All files should be downloaded again now",
                                0, kActionFileChanged);
            }
            if (!globalData_.canResume()) globalData_.discardPartial();
            logTrace("Fatal error has occurred. Error code is %d and error type is %d",
                     static_cast<int>(result.extendedErrorCode), result.errorType);
            globalData_.downloadStatus = kStatusFailed;
            globalData_.setErrorInfo(result);
            globalData_.notifyIntercepts(NOTIFY_ERROR, &result, sizeof(result));
            setState(DLE_FAILED);
            return true;
        }
    }
}

// Cancels the jobs of threads that have received nothing for kDeadConnectionSeconds, and raises an
// error when too many such cases follow one another. A single stream is exempt.
void FileDownloadManager::watchdog() {
    if (globalData_.getPreference().singleStream || !threadPool_) return;
    const uint64_t now = globalData_.now();
    for (const auto& [id, rec] : globalData_.threadRecords()) {
        if (!rec.inJob) continue;
        // A job that has not received any data yet is measured from its start, so a connection
        // that never answers is noticed too.
        const uint64_t reference = rec.lastDataTime != 0 ? rec.lastDataTime : rec.jobStartTime;
        // The first comparison keeps the unsigned subtraction from wrapping when data arrived
        // after now was read.
        if (now >= reference && now - reference >= kDeadConnectionSeconds) {
            logInfo(
                "Canceling the job for thread %d. The thread seems to be hanged since no activity for the "
                "last %ld "
                "seconds. time reported is %ld",
                static_cast<int>(id), static_cast<long>(now - reference),
                static_cast<long>(rec.lastDataTime));
            threadPool_->cancelThreadJob(id);
            ++deadConnectionCount_;
        } else if (rec.lastDataTime != 0) {
            // A thread with recent data proves that the server still answers, so the count starts
            // over. Within one pass the order matters: silent, active, silent leaves a count of 1.
            deadConnectionCount_ = 0;
        }
    }
    // The error is queued like those of the jobs, and dispatchNextError() decides what follows.
    // Resetting the count keeps the next pass from queuing it again at once.
    if (deadConnectionCount_ > kDeadConnectionLimit) {
        logInfo("dead connections count reached maximum limit of %d", static_cast<int>(kDeadConnectionLimit));
        TransferErrorInfo error;
        error.errorClass = 16;
        error.errorCode = 503;
        error.message =
            "Dead connections maximum limit reached. Either the server is not responding or the network "
            "bandwidth is too low. Try after some time.";
        globalData_.addError(error);
        deadConnectionCount_ = 0;
    }
}

}  // namespace gde

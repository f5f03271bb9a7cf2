#pragma once
// The state of one file's download that the manager, the jobs and the worker threads share, the
// preparation of a run (remote size and ETag, file part, resume decision, files), and the services
// used while it runs: notification registry, error queue, job creation, per-thread activity,
// completion (rename or un-gzip) and clean-up.
//
// Threads: init, initializeFileDownload, retrieveRemoteFileSize and close run on the client's thread
// before the run's threads exist or after they ended. The services and the atomic figures may be used
// from any engine thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "download/engine/DleIntercept.h"
#include "download/engine/DownloadPreference.h"
#include "download/engine/EngineClock.h"
#include "download/engine/EngineFileUtils.h"
#include "download/engine/EnginePreference.h"
#include "download/engine/FileHandler.h"
#include "download/engine/ICommunicator.h"
#include "download/engine/JobPoolContainer.h"
#include "download/engine/NotifyGate.h"
#include "download/engine/OKMDFileManager.h"
#include "download/engine/ResumeFileFormat.h"
#include "download/engine/RetryCounter.h"
#include "download/engine/Segment.h"
#include "download/engine/TransferErrorInfo.h"
#include "download/engine/WriteBacklog.h"

namespace gde {

// What one download thread did last; read by the watchdog and the statistics.
struct ThreadActivityRecord {
    uint64_t jobStartTime = 0;  // wall-clock seconds
    uint64_t lastDataTime = 0;  // 0: nothing received in this job
    uint64_t jobEndTime = 0;
    uint8_t inJob = 0;
    uint64_t bytesReceived = 0;  // handed to serialization jobs
};

class DownloadGlobalData {
public:
    explicit DownloadGlobalData(std::shared_ptr<CommunicatorFactory> factory);
    ~DownloadGlobalData();
    DownloadGlobalData(const DownloadGlobalData&) = delete;
    DownloadGlobalData& operator=(const DownloadGlobalData&) = delete;

    // Makes a size or ETag request's communicator reachable by abortRequests() while it lives.
    class AbortableRequest {
    public:
        AbortableRequest(DownloadGlobalData& data, ICommunicator& communicator);
        ~AbortableRequest();
        AbortableRequest(const AbortableRequest&) = delete;
        AbortableRequest& operator=(const AbortableRequest&) = delete;

    private:
        DownloadGlobalData& data_;
    };

    // --- preparation ---
    // Interprets the input into the preference; a new initialisation asks the server again.
    bool init(const DownloadInput& input);
    void renewProxyManager();
    // Prepares a run: size and ETag, file part, resume decision, folder, temporary file, resume file,
    // output file. False with the reason in errorInfo(); at once, before any request, when the final
    // file already exists.
    bool initializeFileDownload();
    // Reaches the target folder (once a run) and answers true, with the reason in errorInfo(), when
    // its final name is taken: the look every start makes before any request.
    bool refuseTakenFinalName();
    // Asks the server for size and ETag once per initialisation and probes byte ranges.
    bool retrieveRemoteFileSize();
    // For each answer to a ranged GET of the file while the run's version is still to be named: the
    // first that names a validator names it; false when this one names another (the file changed).
    bool takeRunVersion(ICommunicator& rangeAnswer);
    // Whether the last answer of this communicator (a HEAD asked during the run) was given by the URL
    // that named the run's version, so that its validators may be compared with that version; never
    // when no answer of the file's URL named it. Another URL's validators prove nothing of the file.
    bool answeredByVersionUrl(ICommunicator& answer) const;
    // Closes the files, deletes queued jobs, frees the segments; not initialised.
    bool close();
    bool isInitialised() const { return initialised_; }
    // Ends the size or ETag request in progress, and makes every later one fail at once until the
    // next init. Any thread.
    void abortRequests();
    bool requestsAborted() const { return requestsAborted_; }

    EnginePreference& getPreference() { return preference_; }
    JobPoolContainer& getJobPool() { return jobPool_; }
    FileHandler& getOutputFile() { return outputFile_; }
    OKMDFileManager& getResumeFile() { return resumeFile_; }
    SegmentPool& getSegmentPool() { return segmentPool_; }
    ProxyHolder& getProxyHolder() { return proxyHolder_; }
    // Replaces the resume file by a new one for this download (signature and headers, nothing saved);
    // false when it cannot be written.
    bool writeNewResumeFile();
    // The resume file as the resume decision read it (meaningful when freshDownload is 0).
    const ResumeImage& resumeImage() const { return resumeImage_; }

    // The paths the run's files stand for: for messages and the volume's figures only. The files are
    // reached through the held folder by their names.
    std::string temporaryFilePath() const;
    std::string resumeFilePath() const;
    std::string finalFilePath() const;
    std::string temporaryFileName() const { return preference_.temporaryFileName; }
    std::string resumeFileName() const;
    // The target folder, reached once by the run's preparation and held until the next one (or the
    // end of the data); null before it is reached (or when it could not be).
    std::shared_ptr<const HeldFolder> targetFolder() const { return folder_; }
    // Sets the length of the partial file (single stream: the answer that completed); false with code.
    // Only the very file the run wrote is cut: when its name holds none or another one, that is left as
    // it is, replaced is set and the refusal is recorded as ownPartialSize records it (replaced stays
    // false when it was out of reach for a moment).
    bool truncatePartial(uint64_t length, int64_t& code, bool& replaced);
    // The length of the partial file the run wrote, while its name in the held folder still holds
    // that very file. False (not retryable, kRefusedBeforeNamingCode, the error in errorInfo()) when
    // another file or none is there: another process moved or replaced it. False and retryable
    // (ERROR_WRITE_PERMISSION, EACCES, the walk's line for the folder) when a folder on the way could
    // not be passed at that moment, or the very file is back at its name.
    bool ownPartialSize(uint64_t& size);

    // A communicator of this download (null when there is no factory).
    std::unique_ptr<ICommunicator> createCommunicator();
    // The communicator of a download thread, made on first use and kept until close(), so that the
    // thread's jobs reuse its connection. Null when there is no factory. Only that thread drives it.
    ICommunicator* threadCommunicator(uint32_t threadId);
    bool hasCommunicatorFactory() const { return factory_ != nullptr; }

    // --- notification registry ---
    bool addDLEIntercept(uint32_t kind, IDleIntercept* intercept);
    // Calls the kind's intercepts in registration order; stops after one that returns -5; returns the
    // last result, 0 when none is registered.
    int32_t notifyIntercepts(uint32_t kind, void* data, uint32_t size);

    // --- jobs ---
    bool createAndAddDownloadingJob(std::shared_ptr<Segment> segment, uint32_t index, uint64_t downloaded,
                                    bool atFront);
    // A job for a segment fetched again after an error it queued: held until that error is counted.
    bool createAndHoldDownloadingJob(std::shared_ptr<Segment> segment, uint32_t index);
    // A last piece keeps its segment's buffer counted in the write backlog until its job is gone.
    bool createAndAddSerializationJob(std::shared_ptr<Segment> segment, uint32_t index, uint32_t bufferOffset,
                                      uint32_t length, uint64_t fileOffset, bool lastChunk);

    // --- writing ---
    // Buffers waiting for the serializer; download threads wait on it (limit set for each run).
    WriteBacklog& writeBacklog() { return writeBacklog_; }
    // Called on the serializer thread before each write; tests hold or slow the writer with it. Set
    // it before the run starts.
    using WriteHook = std::function<void(uint64_t fileOffset, uint32_t length)>;
    void setWriteHook(WriteHook hook) { writeHook_ = std::move(hook); }
    void beforeWrite(uint64_t fileOffset, uint32_t length) const {
        if (writeHook_) writeHook_(fileOffset, length);
    }

    // Called just before the finished file takes its final name, with the file's current path and
    // that name (the paths they stand for below the held folder); tests look at the file there. Set it
    // before the run starts.
    using NameHook = std::function<void(const std::string& source, const std::string& target)>;
    void setNameHook(NameHook hook) { nameHook_ = std::move(hook); }

    // The volume of the target folder has room for a file of length bytes, counting what the partial
    // file already holds (true when that cannot be told).
    bool volumeHolds(uint64_t length, uint64_t& needed, uint64_t& available) const;

    // --- error queue ---
    void addError(const TransferErrorInfo& error);
    // A queued error of this run said that the file changed on the server.
    bool fileChangedOnServer() const { return fileChanged_; }
    // Runs the list of the lowest queued class through the retry counter and removes it; the last
    // action, 7 when nothing is queued.
    uint32_t getNextError(DownloadErrorInfo& out, uint32_t& errorClass);
    void dropErrors(uint32_t errorClass);
    uint64_t queuedErrorCount() const;
    // Once every queued error has been counted, the held jobs go back to their queues; true when
    // no error was left to count.
    bool releaseJobsOnceCounted();
    // The error record that the client reads.
    void setError(int32_t errorCode, const std::string& message, uint64_t extendedCode, uint8_t retryable);
    void setErrorInfo(const DownloadErrorInfo& info);
    DownloadErrorInfo errorInfo() const;
    // Runs a transfer error through the download's retry counter; its result becomes errorInfo().
    void recordThroughRetryCounter(const TransferErrorInfo& error);
    uint64_t retryClassCount(uint32_t errorClass) const;

    // --- thread activity ---
    void ensureThreadRecords(uint32_t count);
    void markDataReceived(uint32_t threadId);
    void markJobStarted(uint32_t threadId);
    void markJobEnded(uint32_t threadId);
    void addThreadBytes(uint32_t threadId, uint64_t bytes);
    // A response ended with all its bytes: the intermittent error counts start again (not in
    // client-requested single-stream mode).
    void responseCompleted();
    std::map<uint32_t, ThreadActivityRecord> threadRecords() const;

    // --- completion and clean-up ---
    bool renameOutput(const std::string& newName);
    // Inflates the gzip answer into a temporary file beside the final one; it may not grow past the
    // size the file may have or the length the size request announced. The inflated file takes its
    // name last, by one rename, after checkFinalSize, the segment checks (checkSegmentsOf) and
    // checkBeforeNaming passed on it; one that fails them is removed unnamed and fileRefused() is true.
    bool unzipResponse(const std::string& newName);
    // The last unzipResponse failed because the file failed its size or segment checks, or
    // checkBeforeNaming.
    bool fileRefused() const { return fileRefused_; }
    // Every road to a complete file ends here, before the file is named: the file's size is the
    // caller's expected size when one is given, the length the size request announced (of the part
    // fetched) when one was, and at most the caller's bound. False (not retryable, kFileTooLargeCode or
    // kSegmentSizeMismatchCode) with the error in errorInfo().
    bool checkFinalSize(uint64_t size);
    // The caller's checkBeforeNaming on the complete file at path, which is to be named target; true
    // when there is none. False (not retryable, kRefusedBeforeNamingCode) with the error in errorInfo().
    bool checkBeforeNaming(const std::string& path, const std::string& target);
    // The most bytes the caller lets the file have: maxFileSize and the expected size (0: no bound).
    uint64_t callerFileBound() const;
    // The most bytes the file may have: the caller's bound and the length the size request announced
    // (0: neither is known).
    uint64_t mostFileBytes() const;
    // Hands the file name below the held folder to the segment checks (NOTIFY_SEGMENT_DOWNLOADED)
    // segment by segment, as the jobs hand what they receive; false with the error in errorInfo() when
    // one fails.
    bool checkSegmentsOf(const std::string& name);
    // Records the rename error and answers true when something already exists at the name target in
    // the held folder; another user's entry there is named with its owner and the folder's.
    bool refuseExistingTarget(const std::string& target, const char* message);
    void cleanOutput();
    // A later run can continue this one's partial file (it keeps a resume file and fetches ranges).
    bool canResume() const { return preference_.keepResumeFile != 0 && preference_.singleStream == 0; }
    // Deletes the partial file of a run that cannot be continued.
    void discardPartial();
    // A complete run that left an earlier run's partial and resume files as they were (it could
    // neither continue them nor show them stale) deletes them.
    void dropKeptPartial();
    void resetProgressForSingleStream();

    // --- response headers ("ETag", "Content-Encoding") ---
    std::string responseHeader(const std::string& name) const;
    void setResponseHeader(const std::string& name, const std::string& value);

    // --- time ---
    void setClock(SecondsClock clock) { clock_ = std::move(clock); }
    void setSleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }
    uint64_t now() const { return clock_(); }
    void sleep(std::chrono::milliseconds duration) const { sleeper_(duration); }

    // One job fewer is pending (never below 0).
    void finishPendingJob();

    // --- figures shared with the threads ---
    std::atomic<uint64_t> downloadedBytes{0};
    std::atomic<uint32_t> downloadStatus{kStatusIdle};
    std::atomic<uint64_t> pendingJobCount{0};
    std::atomic<uint64_t> networkBytes{0};
    // Single stream: the length of the whole-file answer that completed (the file's true length).
    std::atomic<uint64_t> wholeFileBytes{0};
    uint64_t remoteFileSize = 0;
    uint64_t downloadStartAddress = 0;  // B
    uint64_t downloadLength = 0;        // L
    uint8_t singleStreamRequested = 0;
    uint8_t createdDirectory = 0;
    uint8_t createdFile = 0;
    uint8_t sizeKnown = 0;

private:
    bool validateFilePart();
    // False (not retryable) when the part to fetch is longer than the preference's maxFileSize.
    bool withinMaxFileSize();
    // Records a fatal, not retryable "file too large" error with the text; always false.
    bool failFileTooLarge(const char* function, const char* text);
    // The same for a file of a wrong size, with its extended code; always false.
    bool failFileSize(const char* function, const char* text, uint64_t code);
    // Records that the partial file's name no longer holds the file the run wrote, or that it was out
    // of reach for a moment (see ownPartialSize); false.
    bool failPartialReplaced(const char* function);
    // False (disk full) when the volume of the target folder lacks the space the part still needs.
    bool hasRoomForDownload();
    bool isResumeFileValid(const std::map<std::string, std::string>& headers);
    // The resume file's headers (and its partial file's size) belong to another version of the file,
    // another URL or part, or no run can resume from them.
    bool sameVersionShown(const std::map<std::string, std::string>& headers) const;
    bool provenStale(const std::map<std::string, std::string>& headers, uint64_t partialSize) const;
    std::map<std::string, std::string> buildResumeHeaders() const;
    // The validators a resume file's headers keep (with the date kept beside the file).
    static FileVersion storedVersion(const std::map<std::string, std::string>& headers);
    // The validators of this run's version of the file.
    FileVersion runVersion() const;
    // An answer that may name the run's version: the URL that gave it, its validators and the file's
    // length it names (a 206's Content-Range total).
    struct SeenAnswer {
        std::string url;
        bool whereSent = true;
        FileVersion validators;
        std::optional<uint64_t> total;
        // Given by the URL other: that very URL, or, neither known, an answer no redirect led elsewhere.
        bool givenBy(const std::string& other) const { return url == other && (whereSent || !url.empty()); }
    };
    // The one rule of which answer sets the run's version (ETag, Last-Modified), which every GET is
    // tied to (If-Range) and the resume file keeps, and the run's length: the size request's when the
    // URL that answered it also answered the probe (without a probe: when it was answered where it was
    // sent), else the probe's (its Content-Range total the length). Another URL's validators and length
    // are never taken. The URL of the answer taken is kept (versionUrl_).
    void takeRunVersion(const SeenAnswer& sizeAnswer, const SeenAnswer* probe);
    // Without a version of the file's own (no probe answered), a size request answered elsewhere tells
    // nothing of the version the file's GETs get: a pair of this URL and of the length it announced is
    // continued as the run's version, and the GETs' answers (If-Range) tell whether it still is.
    void continuePairVersion(const std::map<std::string, std::string>& headers);
    bool checkResumeFile();
    // True (the error recorded) when another user's entry is at the partial's, the resume file's or
    // its date's name (root does not continue the console user's download either).
    bool refuseForeignFiles();
    // True (the error recorded) when the partial file the run would write is a regular file with more
    // than one link: never written through, and every run refuses it until it is moved away.
    bool refuseLinkedPartial();
    // Records a refusal of the run (fatal, not retryable) with its message, and logs it.
    void refuseRun(const char* function, int32_t type, uint64_t code, const std::string& message);
    // Reaches the target folder once (HeldFolder::Open, with create making the missing folders) and
    // holds it in folder_; a folder the caller handed in is held as it is, never reached by its path.
    // False with errno and why (when the way is refused) when it cannot.
    bool holdTargetFolder(bool create, std::string& why);
    // The target folder's path as HeldFolder::Open takes it.
    std::string targetFolderPath() const;
    // True (the error recorded) when the way to an existing target folder is refused (a link of
    // another user's on it).
    bool refuseForeignWay();
    // A preparation that failed after it made files or folders removes them, the error kept; false.
    bool abandonPreparation(bool resumeFileWritten);
    bool createTemporaryFile();
    bool extendTemporaryFile();
    ThreadActivityRecord& recordFor(uint32_t threadId);

    std::shared_ptr<CommunicatorFactory> factory_;
    // Before the job pool: queued serialization jobs give their bytes back when they are deleted.
    WriteBacklog writeBacklog_;
    WriteHook writeHook_;
    NameHook nameHook_;
    bool fileRefused_ = false;
    JobPoolContainer jobPool_;
    EnginePreference preference_;
    std::map<uint32_t, std::vector<IDleIntercept*>> intercepts_;
    FileHandler outputFile_;
    bool initialised_ = false;
    ProxyHolder proxyHolder_;
    RetryCounter retryCounter_;
    DownloadErrorInfo errorInfo_;
    std::map<uint32_t, std::vector<TransferErrorInfo>> errorQueue_;
    OKMDFileManager resumeFile_;
    ResumeImage resumeImage_;
    // An earlier run's partial and resume files are left as they were; this run writes its own file.
    bool keptPartial_ = false;
    // A kept pair that a tail-first run can neither continue nor write beside: the run fails.
    bool keptPartialBlocksRun_ = false;
    // The size request was answered by the URL it was sent to: its validators and length speak for
    // the file.
    bool sizeAnswerWhereSent_ = true;
    // The run's version was named by an answer of the URL the file's GETs go to (takeRunVersion).
    bool versionOfFile_ = false;
    // The URL whose answer named the run's version; none when no answer of the file's URL named it.
    std::optional<std::string> versionUrl_;
    // The run's version was to be named by the probe, which named no ETag: the first answer to a ranged
    // GET that names one sets it (takeRunVersion), and every later answer must agree.
    std::atomic<bool> versionPending_{false};
    // ... and named no date either: the first answer's date is taken too.
    std::atomic<bool> pendingDate_{true};
    std::mutex laterVersionLock_;
    std::optional<FileVersion> laterVersion_;
    // The target folder as the preparation reached it (it knows the folders it made), and the partial
    // file the run writes.
    std::shared_ptr<HeldFolder> folder_;
    int folderError_ = 0;
    std::string folderWhy_;
    FileIdentity partialIdentity_;
    // Whether the partial file is the run's to remove: made by this run, or the partial its own resume
    // file names and the run took over. Another file found at the name is written into, never removed.
    bool partialTaken_ = false;
    // Says in the failure that the file at the partial's name stays (it was there before the run).
    void leavePartialOfAnother();
    // Adds that to an error's words (under errorInfoLock_).
    void withLeftPartialNote(DownloadErrorInfo& info) const;
    std::string leftPartialNote_;  // under errorInfoLock_
    SegmentPool segmentPool_;
    mutable std::mutex errorLock_;
    mutable std::mutex errorInfoLock_;
    NotifyGate interceptLock_;
    std::map<std::string, std::string> responseHeaders_;
    mutable std::mutex headerLock_;
    std::map<uint32_t, std::unique_ptr<ThreadActivityRecord>> threadRecords_;
    mutable std::mutex recordLock_;
    std::atomic<bool> fileChanged_{false};
    std::mutex requestLock_;
    ICommunicator* activeRequest_ = nullptr;
    std::atomic<bool> requestsAborted_{false};
    std::map<uint32_t, std::unique_ptr<ICommunicator>> threadCommunicators_;
    std::mutex communicatorLock_;
    SecondsClock clock_ = wallClockSeconds;
    Sleeper sleeper_ = sleepFor;
};

}  // namespace gde

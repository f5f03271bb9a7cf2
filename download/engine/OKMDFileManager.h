#pragma once
// The resume file of one download (layout in ResumeFileFormat.h).
//
// The manager keeps the file's content in memory while it is open and replaces the file as a whole
// (temporary file, flush, rename) on every change, so a crash leaves either the previous or the new
// content and never a torn slot. Before a slot is put on disk the data file (setDataFile) is flushed,
// so a slot never claims bytes that are not on disk. Rising slot values may be held back for up to
// the commit interval and written together (commitIfDue puts them on disk when no later slot comes);
// a lowered slot and the header block are written at once.
// A new file's signature and headers may wait for the first slots (writeSignatureAndHeaders with
// deferred), so a run writes nothing durable before its first bytes. close(), flush() and every read
// put held-back slots on disk, unless holdBackOnClose() was asked for.
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "download/engine/EngineFileUtils.h"
#include "download/engine/FileHandler.h"
#include "download/engine/ResumeFileFormat.h"
#include "download/engine/TransferErrorInfo.h"

namespace gde {

class OKMDFileManager {
public:
    static constexpr std::chrono::milliseconds kDefaultCommitInterval{250};

    OKMDFileManager();
    ~OKMDFileManager();
    OKMDFileManager(const OKMDFileManager&) = delete;
    OKMDFileManager& operator=(const OKMDFileManager&) = delete;

    // Opens the existing file name below the run's held folder (two attempts, 500 ms apart); true at
    // once when already open. Every later replacement, deletion and read of the file (and of the date
    // beside it) goes through that folder, by name.
    bool open(std::shared_ptr<const HeldFolder> folder, const std::string& name);
    void close();
    // Closes, deletes and creates an empty file at the remembered name, then opens it.
    bool createNew();
    // Closes, then deletes the file at the remembered name and the date beside it; true when there is
    // no name or no file.
    bool deleteFile();
    // Closes and forgets the name: a file the run leaves as it is (an earlier run's it cannot continue)
    // is then out of reach of deleteFile() and createNew().
    void forget();
    bool writeOKMDMetaInfoString();
    bool isValid();
    bool writeField(uint64_t slot, uint64_t value);
    // False when the slot is damaged or cut off; a never-written slot reads 0.
    bool readField(uint64_t slot, uint64_t& value);
    bool writeHeaders(const std::map<std::string, std::string>& headers, uint64_t lastSlot);
    // The signature and the header block of a new file, put on disk together (one replacement); with
    // deferred, together with the first slots one commit interval later (a crash before then leaves
    // the empty file, which no run resumes from).
    bool writeSignatureAndHeaders(const std::map<std::string, std::string>& headers, uint64_t lastSlot,
                                  bool deferred = false);
    bool readHeaders(std::map<std::string, std::string>& out);

    // Reads and checks the whole file (signature, headers, layout, every slot); false with a log line
    // when any of it is damaged.
    bool readResumeImage(ResumeImage& out);
    // The output file whose data the slots describe; flushed before slots are written. May be null.
    void setDataFile(FileHandler* dataFile) { dataFile_ = dataFile; }
    void setCommitInterval(std::chrono::milliseconds interval) { commitInterval_ = interval; }
    // Slots held back for the interval are then put on disk by a thread of their own (data flush,
    // then the file's replacement, from a copy of the content), so writers are not held up by the
    // flush. Every other operation waits for such a commit first. Off by default.
    void setBackgroundCommits(bool on) { background_ = on; }
    // Puts held-back slot values on disk.
    bool flush();
    // Puts slot values held back for the whole commit interval on disk (in the background when
    // background commits are on), whether or not another slot is written: the serializer calls it
    // while it waits for work. True when nothing is due or it went.
    bool commitIfDue();
    // The next close() keeps held-back slots in memory instead of putting them on disk: for a run
    // whose data is complete and whose file is about to be deleted. commitHeldBack() puts them on
    // disk after all (the data file dataName, below the same folder, flushed first); deleteFile() drops
    // them.
    void holdBackOnClose() { holdBack_ = true; }
    bool commitHeldBack(const std::string& dataName);

    bool isOpen() const { return open_; }
    // The path it stands for: for messages only.
    const std::string& path() const { return path_; }
    const std::string& name() const { return name_; }
    TransferErrorInfo getErrorInfo() const { return error_; }

private:
    struct CommitResult {
        bool ok = true;
        TransferErrorInfo error;
    };
    bool place(uint64_t offset, const std::string& bytes);
    bool commit();
    // Starts a background commit of the current content; false when it cannot (commit at once then).
    bool commitInBackground();
    // Waits for a background commit; false when it failed (its slots are pending again).
    bool joinCommit();

    bool open_ = false;
    FileHandler file_;
    std::shared_ptr<const HeldFolder> folder_;
    std::string name_;
    std::string path_;
    TransferErrorInfo error_;
    std::string image_;
    bool damaged_ = false;  // the file could not be read whole
    bool pending_ = false;
    bool holdBack_ = false;
    std::chrono::steady_clock::time_point lastCommit_{};
    std::chrono::milliseconds commitInterval_ = kDefaultCommitInterval;
    FileHandler* dataFile_ = nullptr;
    bool background_ = false;
    std::future<CommitResult> inFlight_;
};

}  // namespace gde

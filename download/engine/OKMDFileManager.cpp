/*
 * Edits a resume file as one string in memory and writes it back whole. open() loads the string,
 * place() patches it, and commit() or a background task replaces the file from it, while pending_
 * marks slots still owed to the disk. One background task runs at a time, on copies of its own;
 * joinCommit() collects its result and turns a failure back into pending content. No lock guards
 * the members, so calls on one manager must not overlap. Folder and name outlive close(), which is
 * what lets deleteFile(), createNew() and commitHeldBack() work afterwards.
 */
#include "download/engine/OKMDFileManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "download/engine/DiskSpace.h"
#include "download/engine/EngineFileUtils.h"
#include "download/engine/EngineLog.h"
#include "download/engine/SystemError.h"
#include "platform/homefiles/ShownPath.h"

namespace gde {

OKMDFileManager::OKMDFileManager() = default;

OKMDFileManager::~OKMDFileManager() {
    // Pending slots may be committed here, which follows the plain pointer dataFile_: the data
    // file must still exist, or have been unset with setDataFile(nullptr).
    close();
}

bool OKMDFileManager::open(std::shared_ptr<const HeldFolder> folder, const std::string& name) {
    // An open manager keeps its current file, even when another folder or name is passed; close()
    // has to come first.
    if (open_) return true;
    if (!folder) {
        error_.errorClass = ERROR_FILE_SYSTEM;
        error_.errorCode = EBADF;
        error_.message = systemErrorText(EBADF);
        error_.refusal = name + ": no folder is held for it";
        logError(__func__, "Failed to initialize the okmd file");
        return false;
    }
    const std::string path = pathIn(*folder, name);
    // A process killed while it replaced the file leaves its temporary copy behind.
    removeStaleTemporarySiblings(*folder, name);
    if (!file_.open(*folder, name)) {
        error_ = file_.getErrorInfo();
        logError(__func__, "Failed to initialize the okmd file");
        return false;
    }
    std::string content;
    uint64_t size = 0;
    damaged_ = false;
    // An oversized or unreadable file still opens, with an empty image and damaged_ set. Callers
    // learn of it from isValid() or the read methods and can then start over with createNew().
    if (file_.size(size) && size > kMaxResumeFileSize) {
        logWarn(__func__, "okmd file %s is too large to be a resume file", path.c_str());
        damaged_ = true;
    } else if (!file_.readToEnd(0, content)) {
        error_ = file_.getErrorInfo();
        logWarn(__func__, "okmd file %s could not be read", path.c_str());
        damaged_ = true;
        content.clear();
    }
    file_.close();  // the file is replaced as a whole on every change
    image_ = std::move(content);
    folder_ = std::move(folder);
    name_ = name;
    path_ = path;
    pending_ = false;
    holdBack_ = false;
    open_ = true;
    return true;
}

bool OKMDFileManager::commitInBackground() {
    if (!inFlight_.valid()) {
    } else if (inFlight_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        // pending_ stays set, so a later commitIfDue() or commit picks the slots up.
        return true;  // still busy: these slots go with the next one
    } else {
        // The result can be ignored: the commit started below copies the whole image, including
        // slots a failed one did not get to disk.
        joinCommit();
    }
    int fd = -1;
    if (dataFile_ && dataFile_->isOpen()) {
        // The task gets a descriptor of its own, so it can still flush if the data file is closed
        // meanwhile. Without one, the caller falls back to commit() on its own thread.
        fd = dataFile_->duplicateDescriptor();
        if (fd < 0) return false;
    }
    // Cleared before the outcome is known, so that slots written while the task runs mark
    // themselves pending again; joinCommit() sets it back if the task fails.
    pending_ = false;
    lastCommit_ = std::chrono::steady_clock::now();
    // launch::async forces a real thread. A deferred task would not run until get(), and the
    // wait_for() above would never report it ready. Everything is captured by value because the
    // members may change while it runs.
    inFlight_ = std::async(std::launch::async, [fd, folder = folder_, name = name_, path = path_, content = image_] {
        CommitResult result;
        if (fd >= 0) {
            int synced = 0;
            while ((synced = ::fdatasync(fd)) != 0 && errno == EINTR) {
            }
            // Saved before close(), which may overwrite errno.
            const int err = synced != 0 ? errno : 0;
            ::close(fd);
            if (synced != 0) {
                result.ok = false;
                result.error.errorClass = ERROR_FILE_SYSTEM;
                result.error.errorCode = err;
                result.error.message = systemErrorText(err);
                result.error.refusal = "the downloaded data cannot be flushed before " +
                                       lumaris::platform::homefiles::ShownPath(path) + ": " + systemErrorText(err);
                // The old resume file stays in place, since the new slots would claim data that is
                // not known to be on disk.
                return result;
            }
        }
        int err = 0;
        std::string why;  // said on this thread, which made the calls
        if (!writeStringToFile(*folder, name, content, err, &why)) {
            result.ok = false;
            result.error.errorClass = ERROR_FILE_SYSTEM;
            result.error.errorCode = classifyDiskError(path, content.size(), err);
            result.error.message = systemErrorText(err);
            result.error.refusal = why.empty() ? failureLine(*folder, name, err) : why;
        }
        return result;
    });
    return true;
}

bool OKMDFileManager::joinCommit() {
    if (!inFlight_.valid()) return true;
    // get() blocks until the task ends and empties the future, so each result is handled once and
    // a second call returns true at once.
    CommitResult result = inFlight_.get();
    if (result.ok) return true;
    error_ = result.error;
    pending_ = true;  // tried again with the next commit
    logError(__func__, "Failed to write the okmd file %s: %s", path_.c_str(), error_.message.c_str());
    return false;
}

void OKMDFileManager::close() {
    // Comes before the pending_ checks, because a failed background commit sets pending_ and is
    // then retried below.
    joinCommit();
    if (!open_) return;
    open_ = false;
    // The image stays in memory with pending_ set, the state commitHeldBack() looks for.
    if (pending_ && holdBack_) return;  // kept for commitHeldBack() or dropped by deleteFile()
    if (pending_) commit();
    image_.clear();
    damaged_ = false;
    pending_ = false;
}

void OKMDFileManager::forget() {
    // Slots still pending are written here unless they are held back; the fields are cleared only
    // after that, since commit() needs folder and name.
    close();
    pending_ = false;
    holdBack_ = false;
    image_.clear();
    folder_.reset();
    name_.clear();
    path_.clear();
}

bool OKMDFileManager::commitHeldBack(const std::string& dataName) {
    holdBack_ = false;
    // Nothing to do unless close() left held-back content behind.
    if (open_ || !pending_) return true;
    // The data file is closed by now: flushed through a descriptor of its own.
    const int fd = folder_ ? openOwnFile(*folder_, dataName, O_RDONLY) : -1;
    const bool synced = fd >= 0 && ::fdatasync(fd) == 0;
    if (fd >= 0) ::close(fd);
    // Image and pending_ are kept on this path, so the call can be repeated.
    if (!synced) {
        logError(__func__, "Failed to flush the downloaded data before the okmd file");
        return false;
    }
    FileHandler* dataFile = dataFile_;
    // The data has just been flushed, so the handler is set aside while commit() runs and put back
    // afterwards.
    dataFile_ = nullptr;
    const bool ok = commit();
    dataFile_ = dataFile;
    image_.clear();
    pending_ = false;
    return ok;
}

bool OKMDFileManager::deleteFile() {
    joinCommit();  // it would put the file back
    // Must precede close(), which would otherwise commit pending slots and write the file again
    // just before it is removed.
    pending_ = false;  // the content goes anyway
    holdBack_ = false;
    close();
    image_.clear();
    if (!folder_ || name_.empty()) return true;
    int64_t code = 0;
    // A date that cannot be removed is only logged; the result depends on the resume file alone.
    if (!gde::deleteFile(*folder_, name_ + kResumeDateSuffix, code))
        logWarn(__func__, "failed to delete the date beside the okmd file %s", path_.c_str());
    if (gde::deleteFile(*folder_, name_, code)) return true;
    error_.errorClass = ERROR_FILE_SYSTEM;
    error_.errorCode = code;
    error_.message = "Failed to delete the file meta file.";
    error_.refusal = lumaris::platform::homefiles::ShownPath(path_) + ": it cannot be removed: " +
                     systemErrorText(static_cast<int>(code));
    return false;
}

bool OKMDFileManager::createNew() {
    // This also closes the manager; otherwise the open() at the end would return early and keep
    // the old image.
    if (!deleteFile()) return false;
    int err = 0;
    std::string why;
    if (!folder_ || !createFile(*folder_, name_, err, nullptr, &why)) {
        error_.errorClass = ERROR_FILE_SYSTEM;
        error_.errorCode = folder_ ? err : EBADF;
        error_.message = why.empty() ? systemErrorText(error_.errorCode) : why;
        error_.refusal = why;
        return false;
    }
    return this->open(folder_, name_);
}

bool OKMDFileManager::commit() {
    // An older background copy must not replace the file after this newer one. Its failure needs
    // no handling here, as the image written below holds its slots too.
    joinCommit();
    // Data goes first: if the flush fails, the file on disk keeps its earlier slot values.
    if (dataFile_ && dataFile_->isOpen() && !dataFile_->sync()) {
        error_ = dataFile_->getErrorInfo();
        logError(__func__, "Failed to flush the downloaded data before the okmd file");
        return false;
    }
    int err = 0;
    std::string why;
    if (!folder_ || !writeStringToFile(*folder_, name_, image_, err, &why)) {
        if (!folder_) err = EBADF;
        error_.errorClass = ERROR_FILE_SYSTEM;
        error_.errorCode = classifyDiskError(path_, image_.size(), err);
        error_.message = systemErrorText(err);
        error_.refusal = !why.empty() ? why : lumaris::platform::homefiles::ShownPath(path_) + ": " + systemErrorText(err);
        logError(__func__, "Failed to write the okmd file %s: %s", path_.c_str(), error_.message.c_str());
        return false;
    }
    // Reached only on success; after a failure, pending slots stay pending for the next attempt.
    pending_ = false;
    lastCommit_ = std::chrono::steady_clock::now();
    return true;
}

bool OKMDFileManager::flush() {
    if (!open_) return false;
    joinCommit();  // a failed one leaves its slots pending: tried again here
    return !pending_ || commit();
}

bool OKMDFileManager::place(uint64_t offset, const std::string& bytes) {
    if (offset + bytes.size() > kMaxResumeFileSize) {
        logError(__func__, "okmd file would exceed %zu bytes", kMaxResumeFileSize);
        return false;
    }
    // Growth fills the gap with zero bytes: 4 bytes placed at offset 20 of a 10-byte image make it
    // 24 long, with bytes 10 to 19 zero. The replacement below has equal length, so nothing behind
    // it shifts.
    if (image_.size() < offset + bytes.size()) image_.resize(offset + bytes.size(), '\0');
    image_.replace(offset, bytes.size(), bytes);
    damaged_ = false;
    return true;
}

bool OKMDFileManager::writeOKMDMetaInfoString() {
    if (!open_) {
        logWarn(__func__, "writeOKMDMetaInfoString: unintialized. Invalid params");
        return false;
    }
    return place(0, std::string(kResumeSignature) + "\n") && commit();
}

bool OKMDFileManager::isValid() {
    if (!open_) {
        logWarn(__func__, "OKMDFileManager: unintialized. Invalid params");
        return false;
    }
    // The verdict below comes from memory, so a failed commit does not change it.
    if (pending_) commit();
    return !damaged_ && hasResumeSignature(image_);
}

bool OKMDFileManager::writeField(uint64_t slot, uint64_t value) {
    if (!open_) {
        logInfo("OKMDFileManager: unintialized. Invalid params");
        return false;
    }
    // Checked before the offset is computed, which keeps the arithmetic in range.
    if (slot >= kMaxResumeSlots) {
        logError(__func__, "okmd slot %llu is out of range", static_cast<unsigned long long>(slot));
        return false;
    }
    const uint64_t offset = resumeSlotOffset(slot);
    uint64_t previous = 0;
    // Has to be worked out before place() overwrites the old value. With 500 stored, writing 300
    // commits at once, because a crash would otherwise leave a slot claiming too much; writing 800
    // may wait, since a stale 500 merely claims too little. A slot that is cut off or holds no
    // value does not count as lowered.
    bool lowered =
        offset + kResumeSlotLength <= image_.size() &&
        parseResumeSlot(image_.data() + offset, kResumeSlotLength, slot, previous) == SlotState::Value &&
        value < previous;
    if (!place(offset, formatResumeSlot(value))) return false;
    pending_ = true;
    if (lowered || commitInterval_.count() <= 0) return commit();
    return commitIfDue();
}

bool OKMDFileManager::commitIfDue() {
    if (!open_ || !pending_) return true;
    // With a 250 ms interval and a commit 100 ms ago, this returns true and the slots stay
    // pending.
    if (std::chrono::steady_clock::now() - lastCommit_ < commitInterval_) return true;
    if (background_ && commitInBackground()) return true;
    return commit();
}

bool OKMDFileManager::readField(uint64_t slot, uint64_t& value) {
    if (!open_) {
        logWarn(__func__, "okmd file manager is not initialized. Hence invalid parameters");
        return false;
    }
    if (pending_) commit();
    // An out-of-range slot is mapped to the end of the image, so the bounds check below reports it
    // as damaged without computing its offset.
    const uint64_t offset = slot < kMaxResumeSlots ? resumeSlotOffset(slot) : image_.size();
    uint64_t parsed = 0;
    SlotState state = offset < image_.size()
                          ? parseResumeSlot(image_.data() + offset, image_.size() - offset, slot, parsed)
                          : SlotState::Damaged;
    if (state == SlotState::Damaged) {
        logWarn(__func__, "okmd slot %llu is damaged or missing", static_cast<unsigned long long>(slot));
        return false;
    }
    // Assigned only on success; a failed read leaves the caller's value alone.
    value = parsed;
    return true;
}

bool OKMDFileManager::writeHeaders(const std::map<std::string, std::string>& headers, uint64_t lastSlot) {
    if (!open_) {
        logWarn(__func__, "writeOKMDMetaInfoString: unintialized.");
        return false;
    }
    // lastSlot is an index, not a count: 3 means four slots, hence the + 1 in the message.
    if (lastSlot >= kMaxResumeSlots) {
        logError(__func__, "okmd file cannot hold %llu slots", static_cast<unsigned long long>(lastSlot + 1));
        return false;
    }
    return place(resumeHeaderOffset(lastSlot), buildHeaderBlock(headers)) && commit();
}

bool OKMDFileManager::writeSignatureAndHeaders(const std::map<std::string, std::string>& headers,
                                              uint64_t lastSlot, bool deferred) {
    if (!open_) {
        logWarn(__func__, "writeOKMDMetaInfoString: unintialized.");
        return false;
    }
    if (lastSlot >= kMaxResumeSlots) {
        logError(__func__, "okmd file cannot hold %llu slots", static_cast<unsigned long long>(lastSlot + 1));
        return false;
    }
    // Both parts are placed in memory before any commit, so one replacement carries them together.
    if (!place(0, std::string(kResumeSignature) + "\n") ||
        !place(resumeHeaderOffset(lastSlot), buildHeaderBlock(headers)))
        return false;
    if (!deferred) return commit();
    pending_ = true;
    // Starts the interval now. With an old time the first writeField() would find the commit due
    // and write at once, undoing the delay.
    lastCommit_ = std::chrono::steady_clock::now();
    return true;
}

bool OKMDFileManager::readHeaders(std::map<std::string, std::string>& out) {
    if (!open_) {
        logWarn(__func__, "okmd file manager is not initialized. Hence invalid parameters");
        return false;
    }
    if (pending_) commit();
    if (damaged_) return false;
    if (!parseHeaderBlock(headerBlockText(image_), out)) {
        logWarn(__func__, "header xml is malformed.");
        return false;
    }
    return true;
}

bool OKMDFileManager::readResumeImage(ResumeImage& out) {
    if (!open_) {
        logWarn(__func__, "okmd file manager is not initialized. Hence invalid parameters");
        return false;
    }
    if (pending_) commit();
    std::string reason;
    // damaged_ is tested first, in which case reason stays empty and the log uses a fixed text
    // instead.
    if (damaged_ || !gde::readResumeImage(image_, out, reason)) {
        logWarn(__func__, "okmd file %s is damaged (%s). The download starts from the beginning.",
                path_.c_str(), damaged_ ? "it could not be read" : reason.c_str());
        return false;
    }
    return true;
}

}  // namespace gde

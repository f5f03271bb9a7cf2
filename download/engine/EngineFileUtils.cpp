/*
 * Opens, creates, cuts, renames and removes files by name below an already opened folder, so that
 * a sequence of steps stays in that folder instead of walking a path again. Overloads that take a
 * path split it, open its folder and pass on to the folder form. A file identity (device and
 * inode), taken when a file is made, is handed to later steps so that they act on that file and
 * not on another put at its name. Whole files are written to a temporary sibling, flushed, and
 * only then renamed. Failures come back as false or -1 with an errno-style number and, in some
 * calls, a readable reason.
 */
#include "download/engine/EngineFileUtils.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <thread>
#include <vector>

#include "download/engine/DiskSpace.h"
#include "download/engine/EngineLog.h"
#include "download/engine/SystemError.h"
#include "download/engine/TransferErrorInfo.h"
#include "platform/folders/SystemFolders.h"
#include "platform/homefiles/OwnerWord.h"
#include "platform/homefiles/ShownPath.h"

namespace gde {
namespace {

// Reported by deleteFile when there is no usable name or folder; negative, so it cannot be
// mistaken for an errno value.
constexpr int64_t kNoPathCode = -80;

// A write may take only part of the bytes, so the loop goes on from where it stopped; an
// interrupted one is repeated. On false, errno still holds the cause, which the caller reads at
// once.
bool writeAll(int fd, const char* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The folder of path and the name in it ("." for a bare name).
struct FolderEntry {
    std::string folder;
    std::string name;
};

// "/a/b.txt" gives "/a" and "b.txt", "/b.txt" gives "/" and "b.txt". A path that ends in a slash
// gives an empty name, which the callers' own checks have to deal with.
FolderEntry folderEntryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The folder of path, reached as a run reaches its target; not ok() when it cannot be.
HeldFolder folderOf(const std::string& path, std::string& name) {
    const FolderEntry entry = folderEntryOf(path);
    name = entry.name;
    return HeldFolder::Open(entry.folder, HeldFolder::Options{});
}

// A name beside name no one can make ahead of the run: "<name>.tmp.<pid>.<random>".
std::string temporarySibling(const std::string& name) {
    uint64_t random = 0;
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted, so the eight bytes are
    // gathered in a loop; another error ends it and leads to the fallback below.
    while (got < sizeof random) {
        const ssize_t n = ::getrandom(reinterpret_cast<char*>(&random) + got, sizeof random - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < sizeof random) {
        // No random source: still not the next name of a counter.
        static std::atomic<uint64_t> counter{0};
        // The counter keeps two calls apart that read the same clock value; multiplying by a large
        // odd constant spreads its small steps over all 64 bits.
        random ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                  (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    }
    char suffix[64];
    // removeStaleTemporarySiblings parses this very form, so both must change together. The
    // longest suffix has 5 + 10 + 1 + 20 = 36 characters, which fits the buffer.
    std::snprintf(suffix, sizeof suffix, ".tmp.%d.%" PRIu64, static_cast<int>(getpid()), random);
    return name + suffix;
}

// Makes a new temporary sibling of name for writing; a name that is taken gets another try.
int createTemporarySibling(const HeldFolder& folder, const std::string& name, std::string& temporary) {
    constexpr int kAttempts = 8;
    int fd = -1;
    for (int attempt = 0; attempt < kAttempts && fd < 0; ++attempt) {
        temporary = temporarySibling(name);
        // O_EXCL makes the open fail with EEXIST when something is already at the name, so an
        // existing file is never reused. On failure errno is left for the caller, and temporary
        // holds the last name tried.
        fd = folder.OpenFile(temporary, O_WRONLY | O_CREAT | O_EXCL, kRunFileMode);
        if (fd < 0 && errno != EEXIST) break;
    }
    return fd;
}

// The hook lives in a function-local static, made on first use and empty until a test sets it. The
// reference lets the setter replace it. No lock guards it, so it must be set before other threads
// run this code.
std::function<void(const std::string&)>& BetweenForeignLookAndLine() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

std::function<void(int)>& BeforeRemovingTemporary() {
    static std::function<void(int)> hook;
    return hook;
}

// With the pause below, removeMadeTemporary waits at most 20 x 25 = 500 ms in all, and deleteFile
// 475 ms, as it does not sleep after its last try.
constexpr int kRemoveAttempts = 20;
constexpr std::chrono::milliseconds kRemovePause(25);

// Removes the temporary file this run made (that very file, through the held folder). A folder on
// the way its owner closes for a moment (EACCES) is tried again, a bounded few times.
void removeMadeTemporary(const HeldFolder& folder, const std::string& temporary, const FileIdentity& identity) {
    for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
        if (BeforeRemovingTemporary()) BeforeRemovingTemporary()(attempt);
        if (folder.RemoveFile(temporary, &identity) == 0) return;
        // Only EACCES is expected to pass with time; for other errors waiting would gain nothing.
        if (errno != EACCES) break;
        std::this_thread::sleep_for(kRemovePause);
    }
    logWarn(__func__, "the temporary file %s the run made stays: %s", pathIn(folder, temporary).c_str(),
            failureLine(folder, temporary, errno).c_str());
}

}  // namespace

// What st is and whose: "a link of uid 1000's", "a file of root's".
std::string describeEntry(const struct stat& st) {
    const char* kind = S_ISLNK(st.st_mode)   ? "a link"
                       : S_ISDIR(st.st_mode) ? "a folder"
                       : S_ISREG(st.st_mode) ? "a file"
                                             : "an entry";
    return std::string(kind) + " of " + lumaris::platform::homefiles::OwnerWord(st.st_uid);
}

// For messages and disk figures, not for opening files: "/srv/d" and "a" give "/srv/d/a", "/"
// gives "/a", and "." gives just "a".
std::string pathIn(const HeldFolder& folder, const std::string& name) {
    const std::string& at = folder.path();
    if (at.empty() || at == ".") return name;
    return at.back() == '/' ? at + name : at + "/" + name;
}

// A refusal recorded by the folder class wins over the error number, as it says more. It belongs
// to the latest operation, so call this right after the one that failed.
std::string failureLine(const HeldFolder& folder, const std::string& name, int error) {
    const std::string& refusal = HeldFolder::LastRefusal();
    if (!refusal.empty()) return refusal;
    // Only 1 to 4095 are looked up as system errors; an engine code such as -80 is printed as
    // "error -80".
    return lumaris::platform::homefiles::ShownPath(pathIn(folder, name)) + ": " +
           (error > 0 && error < 4096 ? systemErrorText(error) : "error " + std::to_string(error));
}

// Cleans up after runs that ended before they could rename or remove their temporary file. For
// "a.zip" the entry "a.zip.tmp.4711.99" is read as process 4711 and number 99; "a.zip.tmp.old"
// lacks the second dot and is passed over. Returns how many files were removed.
size_t removeStaleTemporarySiblings(const HeldFolder& folder, const std::string& name) {
    if (!folder.ok()) return 0;
    const std::string prefix = name + ".tmp.";
    size_t removed = 0;
    for (const std::string& entry : folder.List()) {
        if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0) continue;
        const size_t dot = entry.find('.', prefix.size());
        uint64_t pid = 0;
        uint64_t number = 0;
        // parseDecimal takes empty text as 0, so a missing process id is caught by the test for 0.
        // The upper bound keeps the cast to pid_t positive: kill treats 0 and negative numbers as
        // process groups.
        if (dot == std::string::npos ||
            !parseDecimal(entry.data() + prefix.size(), dot - prefix.size(), pid) ||
            !parseDecimal(entry.data() + dot + 1, entry.size() - dot - 1, number) || pid == 0 ||
            pid > static_cast<uint64_t>(INT32_MAX)) {
            continue;
        }
        // Only a process that is gone can no longer rename its file into place.
        const pid_t owner = static_cast<pid_t>(pid);
        // Signal 0 delivers nothing and only tests whether the process exists. EPERM means it
        // exists under another user, so ESRCH alone counts as gone. A reused process id merely
        // leaves the file for a later run.
        if (owner == getpid() || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
        // Only the run's own regular file: what another user put at such a name stays.
        struct stat st {};
        if (!folder.Stat(entry, st) || !S_ISREG(st.st_mode) || st.st_uid != folder.user()) continue;
        // The identity ties the removal to the file just looked at, in case the name has been
        // given to another one since.
        const FileIdentity identity = lumaris::platform::homefiles::IdentityOf(st);
        if (folder.RemoveFile(entry, &identity) == 0) {
            logInfo("removed the temporary file %s left by process %d", entry.c_str(), static_cast<int>(owner));
            ++removed;
        }
    }
    return removed;
}

// Sets errno itself when the folder is not open, so callers can read it as after a failed open.
int openOwnFile(const HeldFolder& folder, const std::string& name, int flags) {
    if (!folder.ok()) {
        errno = EBADF;
        return -1;
    }
    return folder.OpenFile(name, flags, kRunFileMode);
}

// False also when nothing is at the name or the folder is not open, so false alone does not prove
// that the entry is the user's own.
bool isOtherUsersEntry(const HeldFolder& folder, const std::string& name) {
    struct stat st {};
    return folder.ok() && folder.Stat(name, st) && st.st_uid != folder.user();
}

// Empty when there is no entry, when it is the user's own or when the folder is not open;
// otherwise a full sentence part for the message.
std::string foreignEntryLine(const HeldFolder& folder, const std::string& name) {
    struct stat st {};
    if (!folder.ok() || !folder.Stat(name, st) || st.st_uid == folder.user()) return {};
    // Lets a test change the entry between the look above and the reason below.
    testhooks::RunBetweenLookAndLine(name);
    // The first look is passed along, and it also supplies the fallback text, so the line has a
    // reason even if the entry has changed or gone by now.
    std::string why = folder.WhyNotOwn(name, &st);
    if (why.empty()) why = describeEntry(st);
    return "The file at " + lumaris::platform::homefiles::ShownPath(pathIn(folder, name)) +
           " belongs to another user (" + why + ")";
}

std::string describeEntry(const HeldFolder& folder, const std::string& name) {
    struct stat st {};
    if (!folder.ok() || !folder.Stat(name, st)) return "nothing";
    return describeEntry(st);
}

// An entry of any kind counts, a folder too; use holdsFile to ask for one particular regular file.
bool fileExists(const HeldFolder& folder, const std::string& name) {
    struct stat st {};
    if (folder.ok() && folder.Stat(name, st)) return true;
    logTrace("File does not exist at %s", pathIn(folder, name).c_str());
    return false;
}

// True only for a regular file with the same device and inode. An identity that is not known
// matches nothing, and size is written only when the answer is true.
bool holdsFile(const HeldFolder& folder, const std::string& name, const FileIdentity& identity, uint64_t* size) {
    struct stat st {};
    if (!identity.known || !folder.ok() || !folder.Stat(name, st) || !S_ISREG(st.st_mode)) return false;
    const FileIdentity there = lumaris::platform::homefiles::IdentityOf(st);
    if (there.device != identity.device || there.inode != identity.inode) return false;
    if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool createFile(const HeldFolder& folder, const std::string& name, int& errorNumber, FileIdentity* identity,
                std::string* why) {
    // Reset first, so that after a failure, or when the file was already there, the caller does
    // not go on with an identity from before.
    if (identity != nullptr) *identity = FileIdentity();
    bool made = false;
    const int fd = folder.ok() ? folder.OpenFile(name, O_WRONLY | O_CREAT | O_TRUNC, kRunFileMode, &made) : -1;
    // No open was tried in this case, so errno would be a leftover from some earlier call.
    if (!folder.ok()) errno = EBADF;
    if (fd < 0) {
        // Saved before the calls below, which may change errno.
        errorNumber = errno;
        // The walk's own reason when it refused (the path and, for another user's entry, both owners).
        std::string reason = folder.ok() ? HeldFolder::LastRefusal() : std::string();
        if (reason.empty())
            reason = lumaris::platform::homefiles::ShownPath(pathIn(folder, name)) + ": " +
                     systemErrorText(errorNumber);
        logError(__func__, "Error creating local file. Error code: %d - message: %s - %s", errorNumber,
                 systemErrorText(errorNumber).c_str(), reason.c_str());
        if (why != nullptr) *why = reason;
        return false;
    }
    // Only a file this call made is the run's own: one found at the name (the person's, put there
    // meanwhile) is emptied and used, but never taken for the run's to remove.
    if (identity != nullptr && made) *identity = lumaris::platform::homefiles::IdentityOf(fd);
    ::close(fd);
    return true;
}

// Sets the file to exactly length bytes; ftruncate also extends a shorter file, filling with
// zeros. Without expected, a missing file is a success. With it, a missing or different file fails
// with EPERM and is left alone.
bool truncateFile(const HeldFolder& folder, const std::string& name, int64_t& code, uint64_t length,
                  const FileIdentity* expected, std::string* why) {
    const std::string path = pathIn(folder, name);  // for the volume's figures and messages
    // Shared by the failed open and the identity check, so both report the same code and reason.
    const auto notTheFile = [&] {
        code = EPERM;
        if (why != nullptr)
            *why = lumaris::platform::homefiles::ShownPath(path) + ": not the very file the run made, or not its own";
        return false;
    };
    const int fd = openOwnFile(folder, name, O_WRONLY);
    // When a certain file is expected, these errors mean that it is not at the name, so they are
    // told apart from disk trouble. This must come before the ENOENT case below, which would
    // report success.
    if (fd < 0 && expected != nullptr && (errno == ENOENT || errno == EPERM || errno == ELOOP)) return notTheFile();
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) return true;  // nothing to truncate
        if (why != nullptr) *why = failureLine(folder, name, error);
        code = classifyDiskError(path, length, error);
        return false;
    }
    if (expected != nullptr) {
        // The descriptor names the very file opened: only that one is cut.
        const FileIdentity opened = lumaris::platform::homefiles::IdentityOf(fd);
        if (!expected->known || !opened.known || opened.device != expected->device ||
            opened.inode != expected->inode) {
            ::close(fd);
            logWarn(__func__, "%s is not the file expected; it is left as it is", path.c_str());
            return notTheFile();
        }
    }
    int err = 0;
    while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
    }
    // Taken while the descriptor is open, so that the removal below can only concern the file
    // whose length could not be set.
    const FileIdentity identity = lumaris::platform::homefiles::IdentityOf(fd);
    ::close(fd);
    if (err == 0) return true;
    // The system's own failure, said as such (EPERM here is no sign of another file at the name).
    code = err == EPERM ? kOtherFileSystemCode : classifyDiskError(path, length, err);
    if (why != nullptr)
        *why = lumaris::platform::homefiles::ShownPath(path) + ": its length cannot be set to " + std::to_string(length) +
               " bytes: " + systemErrorText(err);
    // A file left at the wrong length is removed. The outcome goes into a separate variable so
    // that code keeps the reason for the failed cut.
    int64_t ignored = 0;
    deleteFile(folder, name, ignored, &identity);
    return false;
}

// True means that nothing is at the name any more, whether removed here or gone before; code is
// set only on failure. With an identity, another file at the name stays and the call fails.
bool deleteFile(const HeldFolder& folder, const std::string& name, int64_t& code, const FileIdentity* identity) {
    const std::string path = pathIn(folder, name);  // for messages only
    // "." and ".." would name a folder rather than an entry in it.
    if (name.empty() || name == "." || name == ".." || !folder.ok()) {
        logWarn(__func__, "deleteFile : invalid filePath to delete");
        code = kNoPathCode;
        return false;
    }
    logTrace("deleteFile : going to delete filePath - %s", path.c_str());
    struct stat st {};
    int err = 0;
    for (int attempt = 1;; ++attempt) {
        err = 0;
        // Looking first tells a missing entry from a failed removal and supplies the type needed
        // to report a folder as EISDIR.
        if (!folder.Stat(name, st)) {
            err = errno;
        } else if (folder.RemoveFile(name, identity) != 0) {
            // Not the run's own file: whoever put it there keeps it.
            err = S_ISDIR(st.st_mode) ? EISDIR : errno;
            if (err == EPERM || err == EISDIR)
                logWarn(__func__, "deleteFile : %s is not this run's own file; it is left as it is", path.c_str());
        }
        // The run's own file behind a folder its owner closed for a moment: tried again, bounded.
        if (err != EACCES || attempt >= kRemoveAttempts) break;
        std::this_thread::sleep_for(kRemovePause);
    }
    if (err == 0) return true;
    // Something else may have removed the file between the look and the removal; that is a success
    // as well.
    if (err == ENOENT) {
        logTrace("File does not exist!");
        return true;
    }
    code = err;
    logError(__func__, "deleteFile : failed to delete filePath - %s. Error: %s", path.c_str(),
             systemErrorText(err).c_str());
    return false;
}

// Fails when destination already exists, as the false passed to Rename asks for no replacement.
// With empty names or a folder that is not open it returns false and leaves code as it was.
bool renameFile(const HeldFolder& folder, const std::string& destination, const std::string& source, int64_t& code,
                const FileIdentity* identity) {
    if (destination.empty() || source.empty() || !folder.ok()) {
        logWarn(__func__, "invalid params for renameFile");
        return false;
    }
    // Both names are below the held folder: the rename happens where the checks ran.
    if (folder.Rename(source, destination, false, identity) == 0) return true;
    // Saved before the log call, whose helpers may change errno.
    const int err = errno;
    code = err;
    logError(__func__, "Failed to rename the file from %s to %s. Error is %d and error domain is %s: %s",
             pathIn(folder, source).c_str(), pathIn(folder, destination).c_str(), err, "POSIX",
             failureLine(folder, source, err).c_str());
    return false;
}

namespace {

// Without check: the file replaces the run's own file at name. With it: the file is checked under
// its temporary name and takes name only when it passes, by one rename that replaces nothing.
bool writeInPieces(const HeldFolder& folder, const std::string& name,
                   const std::function<bool(const PieceWriter&)>& fill,
                   const std::function<bool(const std::string&)>& check, int& errorNumber, std::string* why) {
    // The answer for an empty name; later failures overwrite it.
    errorNumber = ENOENT;
    if (name.empty()) return false;
    if (!folder.ok()) {
        errorNumber = EBADF;
        if (why != nullptr) *why = failureLine(folder, name, EBADF);
        return false;
    }
    std::string temporary;
    int fd = createTemporarySibling(folder, name, temporary);
    if (fd < 0) {
        errorNumber = errno;
        if (why != nullptr) *why = failureLine(folder, temporary, errorNumber);
        return false;
    }
    std::string failure;  // why, said before the temporary file goes
    // Taken from the descriptor, not the name, so it is certain to be the file created here.
    const FileIdentity identity = lumaris::platform::homefiles::IdentityOf(fd);
    int writeError = 0;
    // Handed to fill, which may call it many times. It keeps errno at the moment of failure, since
    // fill may do other work before it returns.
    const PieceWriter write = [fd, &writeError](const char* bytes, size_t size) {
        if (writeAll(fd, bytes, size)) return true;
        writeError = errno;
        return false;
    };
    bool ok = fill(write);
    // Stays 0 when fill gave up without a failed write. The caller then gets false with error 0
    // and an empty reason, which tells a refusal by fill from a system error.
    int err = writeError;
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        err = errno;
    }
    // The descriptor is closed on every path, but its error counts only when nothing failed
    // before, so the first cause is kept. Some file systems report a failed write only here.
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && check) {
        // The check reads the file by its temporary name: the name must hold the very file written
        // before the check and after it, and the rename takes only that file.
        const auto stillNamed = [&] {
            if (holdsFile(folder, temporary, identity)) return true;
            logError("writeNewFileInPieces", "%s is no longer the file written: it is not named",
                     pathIn(folder, temporary).c_str());
            err = EPERM;
            return false;
        };
        // The order matters: the check runs only on the file written, and its verdict counts only
        // if the name still holds that file afterwards. A refusal by the check leaves err at 0,
        // while a swapped file sets EPERM.
        ok = stillNamed() && check(temporary) && stillNamed();
        if (ok) {
            if (folder.Rename(temporary, name, false, &identity) == 0) return true;
            err = errno;
            failure = failureLine(folder, temporary, err);
            logError("writeNewFileInPieces", "Failed to rename the file from %s to %s. Error is %d: %s",
                     pathIn(folder, temporary).c_str(), pathIn(folder, name).c_str(), err, failure.c_str());
        } else if (err != 0) {
            failure = lumaris::platform::homefiles::ShownPath(pathIn(folder, temporary)) +
                      ": no longer the file written: it is not named";
        }
    } else if (ok) {
        // True lets the rename replace what the run has at name, so readers see either the old
        // file or the complete new one.
        if (folder.Rename(temporary, name, true, &identity) == 0) return true;
        err = errno;
        failure = failureLine(folder, name, err);
    } else if (err != 0) {
        failure = lumaris::platform::homefiles::ShownPath(pathIn(folder, temporary)) + ": " + systemErrorText(err);
    }
    // Reached by every failure after the temporary file was made; success has returned above, when
    // the temporary name was already gone.
    removeMadeTemporary(folder, temporary, identity);
    errorNumber = err;
    if (why != nullptr) *why = failure;
    return false;
}

}  // namespace

bool writeStringToFile(const HeldFolder& folder, const std::string& name, const std::string& bytes,
                       int& errorNumber, std::string* why) {
    // The whole string goes out as one piece; an empty string yields an empty file.
    return writeFileInPieces(
        folder, name, [&bytes](const PieceWriter& write) { return write(bytes.data(), bytes.size()); },
        errorNumber, why);
}

bool writeFileInPieces(const HeldFolder& folder, const std::string& name,
                       const std::function<bool(const PieceWriter&)>& fill, int& errorNumber, std::string* why) {
    // The null check selects the mode that replaces an existing file.
    return writeInPieces(folder, name, fill, nullptr, errorNumber, why);
}

bool writeNewFileInPieces(const HeldFolder& folder, const std::string& name,
                          const std::function<bool(const PieceWriter&)>& fill,
                          const std::function<bool(const std::string&)>& check, int& errorNumber) {
    // An empty check becomes one that accepts everything. Passing it on as null would switch
    // writeInPieces to replacing an existing file.
    return writeInPieces(folder, name, fill, check ? check : [](const std::string&) { return true; },
                         errorNumber, nullptr);
}

// The folder is opened only for this call. Where several steps must meet the same folder, hold one
// and use the form that takes it.
int openOwnFile(const std::string& path, int flags) {
    std::string name;
    const HeldFolder folder = folderOf(path, name);
    if (!folder.ok()) return -1;
    return openOwnFile(folder, name, flags);
}

bool isOtherUsersEntry(const std::string& path) {
    std::string name;
    const HeldFolder folder = folderOf(path, name);
    return isOtherUsersEntry(folder, name);
}

bool deleteFile(const std::string& path, int64_t& code, const FileIdentity* identity) {
    std::string name;
    const HeldFolder folder = folderOf(path, name);
    // Without its folder the file cannot exist, which counts as deleted. An empty path is kept out
    // of both branches, so that the folder form rejects it with kNoPathCode.
    if (!folder.ok() && (errno == ENOENT || errno == ENOTDIR) && !path.empty()) {
        logTrace("File does not exist!");
        return true;
    }
    if (!folder.ok() && !path.empty()) {
        code = errno;
        logError(__func__, "deleteFile : failed to delete filePath - %s. Error: %s", path.c_str(),
                 systemErrorText(static_cast<int>(code)).c_str());
        return false;
    }
    return deleteFile(folder, name, code, identity);
}

bool directoryExists(const std::string& path) {
    // Actually opens the folder, so one that exists but cannot be opened is reported as missing
    // too. An empty path means the current folder.
    if (HeldFolder::Open(path.empty() ? "." : path, HeldFolder::Options{}).ok()) return true;
    logTrace("Unable to detect directory existence for %s", path.c_str());
    return false;
}

// Returns true in every case; a caller has to test out for empty to learn that no home was found.
bool getConsoleUserHome(std::string& out) {
    if (auto home = lumaris::platform::ConsoleUserHome()) {
        out = *home;
        return true;
    }
    // Nobody at the console: the effective user's home, looked up without changing identity.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system names no limit; 16384 bytes are used then.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // getpwuid_r returns 0 also when the user has no entry, so found must be tested as well.
    // pw_dir points into buf and is copied to out before buf goes.
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
        out = found->pw_dir;
    } else if (const char* home = std::getenv("HOME")) {
        out = home;
    } else {
        out.clear();
    }
    return true;
}

// Lenient reading: leading white space and a sign are allowed, and reading stops at the first
// character that is no digit, so "12abc" gives 12. False, with out 0, only when there are no
// digits.
bool stringToUInt64(const std::string& text, uint64_t& out) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint64_t value = 0;
    bool digits = false;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        digits = true;
        uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Tested before multiplying. With value 1844674407370955161 the digit 5 still fits and
        // gives UINT64_MAX, while 6 lowers the bound to ...160 and counts as overflow. The loop
        // goes on to consume the remaining digits.
        if (value > (UINT64_MAX - digit) / 10) overflow = true;
        value = value * 10 + digit;
    }
    if (!digits) {
        out = 0;
        return false;
    }
    if (overflow) {
        out = UINT64_MAX;
    } else {
        // "-1" gives UINT64_MAX, as the negation wraps around; an overflow above ignores the sign.
        out = negative ? 0 - value : value;  // strtoull semantics for a sign
    }
    return true;
}

// Strict reading, unlike stringToUInt64: a space, a sign or any other character fails, and so does
// overflow. No characters at all give 0 and true, so callers that need a number must test for
// that. On failure out is 0.
bool parseDecimal(const char* characters, size_t count, uint64_t& out) {
    out = 0;
    if (count == 0) return true;
    if (characters == nullptr) return false;
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        char c = characters[i];
        if (c < '0' || c > '9') return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

bool uint64ToString(uint64_t value, std::string& out) {
    // The largest value has 20 digits, so 32 bytes are enough with the terminator.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRIu64, value);
    out = buf;
    return true;
}

bool copyString(const std::string& text, std::string& out) {
    out = text;
    return true;
}

namespace testhooks {
void RunBetweenLookAndLine(const std::string& name) {
    // Calling an empty std::function throws, hence the test first.
    if (BetweenForeignLookAndLine()) BetweenForeignLookAndLine()(name);
}

// The hook gets the attempt number, counted from 0, before each removal try; an empty function
// turns it off.
void SetBeforeRemovingTemporary(std::function<void(int attempt)> hook) {
    BeforeRemovingTemporary() = std::move(hook);
}

void SetBetweenForeignLookAndLine(std::function<void(const std::string& name)> hook) {
    BetweenForeignLookAndLine() = std::move(hook);
}
}  // namespace testhooks

}  // namespace gde

/*
 * Extracts zip archives below a destination kept open as a HeldFolder, so folders and files are
 * reached step by step from its descriptor. Opening reads the end record and makes the first entry
 * current; extractEntries walks the central directory, and extractCurrentEntry sends each entry to
 * its link, metadata or file branch. File data is inflated whole or streamed, and in mode 1
 * decoded once more as LZMA2. Links are only collected in links_ during the walk and made after
 * it. extracted_ counts the bytes written since opening and is held against extractionLimit_.
 */
#include "download/unzip/UnzipHandler.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <thread>

#include "download/unzip/AppleDouble.h"
#include "download/unzip/EntryPath.h"
#include "download/unzip/EntryReader.h"
#include "download/unzip/Lzma2EntryDecoder.h"
#include "foundation/FileUtils.h"
#include "foundation/FoundationLog.h"
#include "foundation/StringUtils.h"
#include "platform/homefiles/HeldFolder.h"

namespace orvex {
namespace {

using lumaris::platform::homefiles::ActAs;
using lumaris::platform::homefiles::HeldFolder;
using lumaris::platform::homefiles::IdentityOf;
using lumaris::platform::homefiles::ReaderOf;

constexpr const char* kTag = "UnzipHandler";
constexpr int32_t kTrace = 10;
constexpr int32_t kWarn = 40;
constexpr int32_t kError = 50;
// Tries for an open that fails for a passing reason. There is a wait of retryInterval_ between two
// tries, so 19 waits at most.
constexpr int kAttempts = 20;
constexpr size_t kOwnPiece = 64 * 1024;
constexpr size_t kInputPiece = 256 * 1024;
// Bounds the packed bytes given to the LZMA2 decoder in one call, whichever output buffer is in
// use, and with that the work between two progress reports.
constexpr size_t kLzmaPiece = 64 * 1024;
constexpr size_t kLinkPiece = 65535;
// Longest link target taken: PATH_MAX on Linux is 4096 and counts the terminating null byte.
constexpr size_t kMaxLinkTarget = 4095;
// An AppleDouble entry's data at most (its attributes each hold 64 KiB at most on Linux).
constexpr uint64_t kMaxAppleDouble = 16 * 1024 * 1024;
constexpr const char* kAppleDoublePrefix = "__MACOSX/";

// In place until a callback is set, so report can call callback_ without a null check.
int32_t DefaultCallback(UnzipProgressInfo*) {
    return kUnzipContinue;
}

std::string ErrorText(int error) {
    return OOBEUtils::GetErrorText(error);
}

// A descriptor closed when the scope ends.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes the held descriptor before taking the new one, so it must not be given the descriptor
    // it already holds.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Goes on after short writes and interrupted calls until everything is written. On false errno
// holds the cause, which callers put in their messages; part of the data may have been written by
// then.
bool WriteAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so one is set here; otherwise the caller would
            // report a stale error.
            if (n == 0) errno = ENOSPC;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Permission bits for a file: no setuid, setgid, sticky or group/world write; none at all: 0644.
mode_t FileMode(int32_t mode) {
    // A regular file's 0100775 becomes 0775 here and 0755 after the group and world write bits are
    // cleared; 0104755 loses setuid and becomes 0755.
    const mode_t bits = static_cast<mode_t>(mode) & 0777;
    if (mode < 0 || bits == 0) return 0644;
    return bits & ~static_cast<mode_t>(022);
}

// The same for a folder, which always stays usable by its owner; none at all: 0755.
mode_t FolderMode(int32_t mode) {
    const mode_t bits = static_cast<mode_t>(mode) & 0777;
    if (mode < 0 || bits == 0) return 0755;
    // A read-only folder's 0555 becomes 0755: without the owner's write bit the entries that
    // belong inside it could not be created afterwards.
    return (bits & ~static_cast<mode_t>(022)) | 0700;
}

// A refusal by the held folder's rules (another user's entry, a link, a FIFO, a hard link, something
// that is no folder, a folder where a file goes): final at once, no retry changes it.
bool Refused(int error) {
    return error == EPERM || error == ELOOP || error == EEXIST || error == EACCES || error == ENOTDIR ||
           error == ENXIO || error == EISDIR;
}

// Whether another attempt could change the error: a refusal, or a name or file system that stays as
// it is, fails at once; anything else (a busy file, no descriptors or memory left for now) is retried.
bool Lasting(int error) {
    return Refused(error) || error == ENAMETOOLONG || error == EROFS || error == EINVAL || error == EXDEV ||
           error == EBADF;
}

// Gives the fixed text for an error; Reason calls it and adds the held folder's own words.
std::string ErrorMeaning(int error, const char* what, uid_t uid);

// The system's error with what it means below a held destination, for messages. what: "folder",
// "file" or "link"; uid: the user the extraction acts as. Said right after the held folder's call that
// failed: for what is not the run's own, the walk's own reason follows (the path, and both owners).
std::string Reason(int error, const char* what, uid_t uid) {
    // LastRefusal is asked only for these errors. For the others the fixed text stands alone, so
    // an earlier refusal is not quoted for an unrelated error.
    const bool said = error == EPERM || (error == EACCES && std::string(what) == "file");
    const std::string& refusal = said ? HeldFolder::LastRefusal() : std::string();
    return ErrorMeaning(error, what, uid) + (refusal.empty() ? std::string() : " (" + refusal + ")");
}

std::string ErrorMeaning(int error, const char* what, uid_t uid) {
    const std::string text = ErrorText(error);
    switch (error) {
        case EPERM:
            return text + ": what is there is not this run's own " + what;
        case EACCES:
            return text + ": the user the extraction acts as (uid " + std::to_string(uid) + ") may not reach it";
        case ELOOP:
            return text + ": a link on the way or at the name is never followed";
        case ENOTDIR:
            return text + ": something that is no folder is on the way";
        case EISDIR:
            return text + ": a folder is at the " + what + "'s name";
        default:
            return text;
    }
}

// The held folder's own descriptor once more, under the same person.
HeldFolder Again(const HeldFolder& folder) {
    // The duplicate keeps the caller's folder out of the walk: openFolderBeneath replaces its
    // current folder at every step, and the base must still be usable for the next entry.
    const int fd = folder.ok() ? fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0) return HeldFolder();
    return HeldFolder::Adopt(fd, folder.person(), folder.path());
}

// The archive at path, read as the run reads its inputs: its folder reached once (HeldFolder: below
// the console user's home as that person, elsewhere through no other user's link) and read as
// ReaderOf says (in a folder another user controls, as that user), the file taken only as a regular
// file with one link of that user's, never through a link at its name. -1 with errno; why says what
// was refused (empty for a plain error such as a missing file, or EINVAL for something that is no
// file at all).
int OpenArchive(const std::string& path, std::string& why) {
    std::error_code failed;
    // A bare name such as pack.zip is completed with the working directory, so there is a folder
    // part to open first.
    const std::string absolute = path.empty() ? path : std::filesystem::absolute(path, failed).string();
    const size_t slash = absolute.rfind('/');
    if (absolute.empty() || slash == std::string::npos) {
        errno = failed ? failed.value() : ENOENT;
        return -1;
    }
    // "/pack.zip" splits into "/" and "pack.zip"; without the special case the folder would be an
    // empty string.
    const std::string folder = slash == 0 ? "/" : absolute.substr(0, slash);
    const std::string name = absolute.substr(slash + 1);
    std::string refused;
    HeldFolder held = HeldFolder::Open(folder, HeldFolder::Options{}, &refused);
    if (!held.ok()) {
        // Kept at once, because building the message below may change errno before the caller
        // reads it.
        const int error = errno;
        if (error == EPERM || error == ELOOP || error == EACCES || error == ENOTDIR)
            why = ErrorText(error) + ": " + (refused.empty() ? folder : refused) +
                  (held.person() ? " (read as uid " + std::to_string(held.person()->uid) + ")" : std::string());
        errno = error;
        return -1;
    }
    const auto owner = ReaderOf(held);
    // A reader can be named although the folder was opened without a person. The folder is then
    // adopted again under that user, from a duplicate descriptor because held itself is being
    // replaced.
    if (owner && !held.person()) {
        const int fd = fcntl(held.fd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return -1;
        held = HeldFolder::Adopt(fd, owner, held.path());
    }
    const int fd = held.OpenFile(name, O_RDONLY);
    // The Stat below can overwrite errno, and the error of the open is the one to explain.
    const int error = errno;
    if (fd >= 0) return fd;
    struct stat st {};
    const bool found = held.Stat(name, st);
    const std::string reader = "the user it is read as (uid " + std::to_string(held.user()) + ")";
    // Tested before the open's error is looked at, so a link found at the name gives ELOOP
    // whichever error the open left.
    if (found && S_ISLNK(st.st_mode)) {
        why = ErrorText(ELOOP) + ": a link at the archive's name is never followed";
        errno = ELOOP;
        return -1;
    }
    if (error == EPERM && found && !S_ISREG(st.st_mode)) {
        errno = EINVAL;  // no file at all, as before
        return -1;
    }
    if (error == EPERM && found && st.st_nlink > 1)
        why = ErrorText(error) + ": a file with " + std::to_string(st.st_nlink) + " links is not read";
    else if (error == EPERM && found)
        why = ErrorText(error) + ": a file of uid " + std::to_string(st.st_uid) + ", not of " + reader;
    else if (error == EPERM || error == EACCES)
        why = ErrorText(error) + ": " + reader + " may not read it";
    errno = error;
    return -1;
}

// For destinations given as a path, where a missing folder is created instead of being an error.
// OpenArchive passes the default options.
HeldFolder::Options MadeAsNeeded() {
    HeldFolder::Options options;
    options.create = true;
    options.mode = 0755;
    return options;
}

bool IsLinkMode(uint32_t mode) {
    // The file type sits in the S_IFMT bits: 0120777 is a link, 0100777 is a regular file with the
    // same permissions.
    return (mode & S_IFMT) == S_IFLNK;
}

// The leading decimal digits; false when there are none or the value overflows.
bool ParseDecimal(const std::string& text, uint64_t& value) {
    value = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Tests before multiplying, so value cannot wrap. With value at 1844674407370955161 a next
        // digit of 5 still fits and gives UINT64_MAX, while a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    // What follows the digits is ignored: "12ab" gives 12, while "ab" and an empty text give
    // false.
    return i > 0;
}

// Lets a unique_ptr give the decompressor back to libdeflate, which allocated it.
struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

}  // namespace

// Working memory, made on first use: fixed sizes, never sized by what an archive declares. The
// whole-entry buffers go with the archive (close), the others with the handler.
struct UnzipHandler::Buffers {
    std::unique_ptr<uint8_t[]> own;    // kOwnPiece
    std::unique_ptr<uint8_t[]> input;  // kInputPiece, compressed data of streamed entries
    std::unique_ptr<uint8_t[]> wholeIn;
    std::unique_ptr<uint8_t[]> wholeOut;
    std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor;
};

// What is known of one entry while it is extracted. info carries the name with forward slashes and
// the decoded mode, record the central directory's fields, and data is filled in when the contents
// are opened. held points to the caller's folder, which must stay alive as long as the Entry.
struct UnzipHandler::Entry {
    UnzipFileInfo info;
    unzip::ZipCentralRecord record;
    unzip::ZipEntryData data;
    std::string destination;
    std::vector<std::string> components;  // below the destination
    std::string outputPath;
    int32_t mode = 0;
    bool useCentralBuffer = false;
    const HeldFolder* held = nullptr;  // the destination
};

// Where an entry's bytes go. For a file all members are set; for AppleDouble metadata only file
// and path are, and the invalid folder descriptor makes reserve leave out the free-space check.
struct UnzipHandler::Output {
    HeldFolder parent;  // the held folder the output lies in
    Fd folder;          // the folder the output lies in (free-space checks)
    std::string leaf;
    std::string path;
    Fd file;
};

// Opens the archive at once when a path is given. A failure cannot be returned from here; it shows
// in later calls, which fail while opened_ is false. The central buffer may be null after a failed
// allocation, and extraction that asks for it is then refused.
UnzipHandler::UnzipHandler(const std::string& zipPath, int32_t entryMode)
    : callback_(&DefaultCallback),
      centralBuffer_(new (std::nothrow) uint8_t[kCentralBufferSize]),
      buffers_(std::make_unique<Buffers>()),
      entryMode_(entryMode) {
    if (!zipPath.empty()) this->open(zipPath);
}

UnzipHandler::~UnzipHandler() {
    close();
}

// Drops the archive opened before, even when the new one then fails. A refusal with a reason is
// reported here; a plain error goes on to openOpened, which turns errno into the message.
bool UnzipHandler::open(const std::string& zipPath) {
    close();
    std::string why;
    archiveFd_ = OpenArchive(zipPath, why);
    if (archiveFd_ < 0 && !why.empty()) {
        OOBEUtils::Report(nullptr, kError, kTag, "Could not open zip File: %s with error: %s", zipPath.c_str(),
                          why.c_str());
        failed("it cannot be opened: " + why);
        return false;
    }
    return openOpened(zipPath);
}

// Works on a duplicate, so the caller keeps its own descriptor and closes it itself. name is used
// for messages and for the default destination; nothing is opened by it.
bool UnzipHandler::openDescriptor(int archiveFd, const std::string& name) {
    close();
    archiveFd_ = archiveFd >= 0 ? fcntl(archiveFd, F_DUPFD_CLOEXEC, 0) : -1;
    // fcntl was not called for a negative descriptor, so errno needs a value for openOpened to
    // report.
    if (archiveFd < 0) errno = EBADF;
    return openOpened(name);
}

// Second half of both ways of opening: takes archiveFd_ as set by the caller, or -1 with errno
// set. Only a regular file with a readable end record and at least one entry gets as far as
// opened_.
bool UnzipHandler::openOpened(const std::string& zipPath) {
    struct stat file {};
    if (archiveFd_ >= 0 && (fstat(archiveFd_, &file) != 0 || !S_ISREG(file.st_mode))) {
        ::close(archiveFd_);
        archiveFd_ = -1;
        errno = EINVAL;
    }
    if (archiveFd_ < 0) {
        const std::string error = ErrorText(errno);
        OOBEUtils::Report(nullptr, kError, kTag, "Could not open zip File: %s with error: %s",
                          zipPath.c_str(), error.c_str());
        failed("it cannot be opened: " + error);
        return false;
    }
    unzip::ZipEndRecord end;
    if (!unzip::ReadZipEndRecord(archiveFd_, end) || end.entryCount == 0) {
        OOBEUtils::Report(nullptr, kError, kTag, "Could not open zip File: %s with error: %s",
                          zipPath.c_str(), "not a readable zip archive");
        // Said here too: the report above goes nowhere without the installer's log.
        failed("it is not a readable zip archive");
        // lastFailure_ survives this call, so the reason just stored can still be asked for.
        close();
        return false;
    }
    lastFailure_.clear();
    opened_ = true;
    end_ = end;
    currentIndex_ = 0;
    // The first entry is current, as far as it can be read.
    if (!moveTo(end.centralDirOffset, 0)) {
        // Opening still succeeds when the first record cannot be read. The position stays on that
        // record with size 0, which goToNextFile takes as nothing to step over.
        currentRecord_ = end.centralDirOffset;
        currentRecordSize_ = 0;
    }
    // Both counters start again with each archive, so extractionLimit_ applies to one opening and
    // not to the handler's lifetime.
    extracted_ = 0;
    written_ = 0;
    // The archive's path without its file name's extension.
    const size_t slash = zipPath.rfind('/');
    const size_t dot = zipPath.rfind('.');
    // A dot counts only after the last slash: "/tmp/pack.zip" gives "/tmp/pack", while
    // "/tmp/v1.2/pack" stays as it is.
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    defaultDestination_ = hasExtension ? zipPath.substr(0, dot) : zipPath;
    return true;
}

// Can be called again at no cost, also when nothing is open. The small buffers and the
// decompressor stay for the next archive; links_, lastFailure_ and defaultDestination_ are left
// alone too.
void UnzipHandler::close() {
    if (archiveFd_ >= 0) {
        ::close(archiveFd_);
        archiveFd_ = -1;
    }
    opened_ = false;
    end_ = unzip::ZipEndRecord{};
    currentRecord_ = 0;
    currentRecordSize_ = 0;
    currentIndex_ = 0;
    buffers_->wholeIn.reset();
    buffers_->wholeOut.reset();
}

// Opens, extracts and closes in one call. An empty destination means the archive's path without
// its extension, which is known only after opening.
bool UnzipHandler::extractAll(const std::string& zipPath, const std::string& destination, bool flatten,
                              int32_t modeOverride) {
    close();
    if (!this->open(zipPath)) return false;
    const bool ok =
        extractEntries(destination.empty() ? defaultDestination_ : destination, flatten, modeOverride);
    close();
    return ok;
}

// As extractAll, for an archive the caller already has open. With an empty destination the folder
// comes from name, so name should then be a usable path.
bool UnzipHandler::extractAllFrom(int archiveFd, const std::string& name, const std::string& destination,
                                  bool flatten, int32_t modeOverride) {
    close();
    if (!openDescriptor(archiveFd, name)) return false;
    const bool ok =
        extractEntries(destination.empty() ? defaultDestination_ : destination, flatten, modeOverride);
    close();
    return ok;
}

// As above, into a folder the caller holds; there is no default destination here, and a folder
// that is not ok is refused.
bool UnzipHandler::extractAllFrom(int archiveFd, const std::string& name, const HeldFolder& destination,
                                  bool flatten, int32_t modeOverride) {
    close();
    if (!openDescriptor(archiveFd, name)) return false;
    const bool ok = extractEntries(destination, flatten, modeOverride);
    close();
    return ok;
}

// Opens the destination once, creating it where needed, and passes it on, so that the path is not
// looked up again for each entry.
bool UnzipHandler::extractEntries(const std::string& destination, bool flatten, int32_t modeOverride) {
    if (!opened_) {
        OOBEUtils::Report(nullptr, kError, kTag, "Zip File handle is not available");
        return false;
    }
    std::string why;
    const HeldFolder held =
        destination.empty() ? HeldFolder() : HeldFolder::Open(destination, MadeAsNeeded(), &why);
    if (!held.ok()) {
        if (why.empty())
            OOBEUtils::Report(nullptr, kError, kTag, "Folder creation failed: %s", destination.c_str());
        else
            OOBEUtils::Report(nullptr, kError, kTag, "Folder creation failed: %s: %s", destination.c_str(), why.c_str());
        return false;
    }
    return extractEntries(held, flatten, modeOverride);
}

// Extracts from the first entry to the last, wherever the position was before, and ends at the
// first entry that fails. Links collected up to a failure are not made; what was already extracted
// stays.
bool UnzipHandler::extractEntries(const HeldFolder& destination, bool flatten, int32_t modeOverride) {
    if (!opened_) {
        OOBEUtils::Report(nullptr, kError, kTag, "Zip File handle is not available");
        return false;
    }
    if (!destination.ok()) {
        OOBEUtils::Report(nullptr, kError, kTag, "Folder creation failed: %s", destination.path().c_str());
        return false;
    }
    if (end_.entryCount == 0) {
        OOBEUtils::Report(nullptr, kError, kTag, "Failed to get file count.");
        return false;
    }
    if (!goToFirstFile()) {
        OOBEUtils::Report(nullptr, kError, kTag, "Failed to go to First File.");
        return false;
    }
    // Links and made folders left from earlier calls, such as single extractCurrentEntry calls,
    // must not mix with this run: old links would be made too, and old folders would have their
    // mode changed.
    links_.clear();
    madeFolders_.clear();
    lastFailure_.clear();
    for (;;) {
        if (!extractCurrentEntry(destination, flatten, modeOverride, false)) return false;
        // Compared before stepping, so the end of the archive is told apart from a next record
        // that cannot be read, which is an error.
        if (currentIndex_ + 1 >= end_.entryCount) break;
        if (!goToNextFile()) {
            OOBEUtils::Report(nullptr, kError, kTag, "Failed to go to the next file.");
            return false;
        }
    }
    bool ok = true;
    // Only now, when the other entries are in place, are the links made: a link created earlier
    // could lie on the way of a later entry, and the held folder refuses to go through links.
    for (const auto& [path, link] : links_) {
        if (!makeLink(destination, path, link)) {
            ok = false;
            break;
        }
        if (report(kUnzipPhaseEntryDone, 0, link.entryName, path, false) == kUnzipStop) break;
    }
    links_.clear();
    return ok;
}

// Opens the destination for this one entry and passes it on. The position does not move; the
// caller steps with goToNextFile. A link entry is only recorded here and needs a later
// createSymlinks.
bool UnzipHandler::extractCurrentEntry(const std::string& destination, bool flatten, int32_t modeOverride,
                                       bool useCentralBuffer) {
    if (!opened_) {
        OOBEUtils::Report(nullptr, kError, kTag, "NULL unzip File. OpenZip not called successfully.");
        return false;
    }
    if (useCentralBuffer && !centralBuffer_) {
        OOBEUtils::Report(nullptr, kError, kTag, "Central buffer has not been allocated.");
        return false;
    }
    const std::string path = destination.empty() ? defaultDestination_ : destination;
    std::string why;
    const HeldFolder held = path.empty() ? HeldFolder() : HeldFolder::Open(path, MadeAsNeeded(), &why);
    if (!held.ok()) {
        OOBEUtils::Report(nullptr, kError, kTag, "Failed to create destinationFolder '%s'.  %s", path.c_str(),
                          (why.empty() ? ErrorText(errno) : why).c_str());
        return false;
    }
    return extractCurrentEntry(held, flatten, modeOverride, useCentralBuffer);
}

// Checks the current entry and picks its branch. The order matters: name and encryption are
// checked before anything is created, and the link test comes before the metadata test, so a link
// below __MACOSX/ is handled as a link.
bool UnzipHandler::extractCurrentEntry(const HeldFolder& destination, bool flatten, int32_t modeOverride,
                                       bool useCentralBuffer) {
    if (!opened_) {
        OOBEUtils::Report(nullptr, kError, kTag, "NULL unzip File. OpenZip not called successfully.");
        return false;
    }
    if (useCentralBuffer && !centralBuffer_) {
        OOBEUtils::Report(nullptr, kError, kTag, "Central buffer has not been allocated.");
        return false;
    }
    if (!destination.ok()) {
        OOBEUtils::Report(nullptr, kError, kTag, "Failed to create destinationFolder '%s'.  %s",
                          destination.path().c_str(), ErrorText(EBADF).c_str());
        return false;
    }
    lastFailure_.clear();
    Entry entry;
    entry.useCentralBuffer = useCentralBuffer;
    entry.held = &destination;
    entry.destination = destination.path();
    if (!readCurrent(entry.info, &entry.record)) return false;

    const std::string& name = entry.info.name;
    // The full name is checked even when flattening, so an entry with a refused folder part is not
    // accepted for its last component.
    if (!unzip::SplitEntryName(name, entry.components)) {
        OOBEUtils::Report(nullptr, kError, kTag, "Refusing entry with an unsafe name: %s", name.c_str());
        return false;
    }
    // Bit 0 of a zip entry's flags marks it as encrypted.
    if ((entry.info.flags & 1) != 0) {
        OOBEUtils::Report(nullptr, kError, kTag, "Encrypted entries are not supported: %s", name.c_str());
        return false;
    }
    std::string relative = name;
    if (flatten) {
        // With flatten "a/b/c.txt" becomes "c.txt". A folder entry "a/b/" leaves an empty name and
        // no components, and extractFile then creates nothing for it.
        const size_t slash = name.rfind('/');
        if (slash != std::string::npos) relative = name.substr(slash + 1);
        entry.components.clear();
        if (!relative.empty()) unzip::SplitEntryName(relative, entry.components);
    }
    entry.outputPath = entry.destination;
    if (entry.outputPath.back() != '/') entry.outputPath += '/';
    entry.outputPath += relative;
    // -1 means the archive's own mode. An override changes permissions only; whether the entry is
    // a link is still read from info.unixMode.
    entry.mode = modeOverride == -1 ? static_cast<int32_t>(entry.info.unixMode) : modeOverride;

    if (IsLinkMode(entry.info.unixMode) && !entry.info.isDirectory) return extractLink(entry);
    if (name.rfind(kAppleDoublePrefix, 0) == 0) return extractAppleDouble(entry);
    Output output;
    return extractFile(entry, output);
}

// Reads and checks a link's target, which zip stores as the entry's data, and records it in
// links_; makeLink creates it later. The folders above the link are created already here.
bool UnzipHandler::extractLink(const Entry& entry) {
    const std::string& name = entry.info.name;
    if (entry.components.empty()) {
        OOBEUtils::Report(nullptr, kError, kTag, "Refusing entry with an unsafe name: %s", name.c_str());
        return false;
    }
    const HeldFolder parent = openFolderBeneath(*entry.held, entry.components, entry.components.size() - 1);
    if (!parent.ok()) {
        failed(Reason(errno, "folder", entry.held->user()));
        OOBEUtils::Report(nullptr, kError, kTag, "Failed to CreateFilePath: %s. %s", entry.outputPath.c_str(),
                          lastFailure_.c_str());
        return false;
    }
    unzip::ZipEntryData data;
    unzip::EntryReader reader;
    if (!openEntryData(entry, data)) return false;
    if (!buffers_->input) buffers_->input.reset(new (std::nothrow) uint8_t[kInputPiece]);
    if (!buffers_->input) return false;
    unzip::EntryStatus status = reader.open(archiveFd_, data, buffers_->input.get(), kInputPiece);
    std::string target;
    std::vector<uint8_t> piece(kLinkPiece);
    while (status == unzip::EntryStatus::Ok) {
        size_t n = 0;
        status = reader.read(piece.data(), piece.size(), n);
        if (status != unzip::EntryStatus::Ok || n == 0) break;
        target.append(reinterpret_cast<const char*>(piece.data()), n);
        // Checked after each piece, so target holds at most 4095 bytes plus one piece of 65535
        // before the entry is refused.
        if (target.size() > kMaxLinkTarget) {
            OOBEUtils::Report(nullptr, kError, kTag, "Symbolic link target of %s is too long", name.c_str());
            return false;
        }
    }
    // The target is judged only after size and CRC have been checked, so a damaged one is reported
    // as damaged and not as leaving the destination.
    if (status == unzip::EntryStatus::Ok) status = reader.finish();
    if (status != unzip::EntryStatus::Ok) return entryFailed(entry, status, reader.produced());
    // The second argument is how many folders lie between the destination and the link: 2 for
    // "a/b/link", 0 for a link directly in the destination.
    if (!unzip::IsLinkTargetInside(target, entry.components.size() - 1)) {
        OOBEUtils::Report(nullptr, kError, kTag, "Refusing symbolic link %s to %s outside the destination",
                          name.c_str(), target.c_str());
        return false;
    }
    // Keyed by the output path, so a later link entry for the same path replaces the earlier one.
    // The components are kept so that makeLink can walk from the destination again.
    links_[entry.outputPath] = PendingLink{target, name, entry.mode, entry.destination, entry.components};
    return true;
}

// Applies a "._" entry to the file it describes. "__MACOSX/sub/._a.txt" gives folder "sub" and
// base "a.txt", so the metadata goes to "sub/a.txt" below the destination. The entry's bytes are
// collected in memory first and applied when complete and checked.
bool UnzipHandler::extractAppleDouble(Entry& entry) {
    const std::string& name = entry.info.name;
    const std::string rest = name.substr(std::char_traits<char>::length(kAppleDoublePrefix));
    const size_t slash = rest.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : rest.substr(0, slash);
    const std::string file = slash == std::string::npos ? rest : rest.substr(slash + 1);
    // Anything else under the prefix is not metadata of a file: nothing to extract.
    if (file.size() < 3 || file.compare(0, 2, "._") != 0) return true;

    // The name without prefix and "._" is a new name, so it is split and checked again. The last
    // component must be base itself, because base is opened below parent directly.
    std::vector<std::string> components;
    const std::string base = file.substr(2);
    if (!unzip::SplitEntryName(folder.empty() ? base : folder + "/" + base, components) ||
        components.empty() || components.back() != base) {
        OOBEUtils::Report(nullptr, kError, kTag, "Refusing entry with an unsafe name: %s", name.c_str());
        return false;
    }
    std::string targetPath = entry.destination + "/" + (folder.empty() ? std::string() : folder + "/") + base;
    // Refused by the declared size before anything is created at the target.
    if (entry.info.uncompressedSize > kMaxAppleDouble) {
        OOBEUtils::Report(nullptr, kError, kTag, "Refusing the metadata entry %s: %llu bytes, more than %llu",
                          name.c_str(), static_cast<unsigned long long>(entry.info.uncompressedSize),
                          static_cast<unsigned long long>(kMaxAppleDouble));
        return false;
    }

    // The file the metadata belongs to: the run's own file or folder as it is, or a file created empty.
    const HeldFolder parent = openFolderBeneath(*entry.held, components, components.size() - 1);
    if (!parent.ok()) {
        OOBEUtils::Report(nullptr, kError, kTag, "Failed to CreateFilePath: %s. %s", targetPath.c_str(),
                          ErrorText(errno).c_str());
        return false;
    }
    // An existing folder is opened as a folder; otherwise the file is opened, or created empty
    // when the metadata comes before its file in the archive. There is no O_TRUNC, so contents
    // already extracted stay.
    struct stat found {};
    Fd target(parent.Stat(base, found) && S_ISDIR(found.st_mode) ? parent.OpenFolder(base, false, 0755)
                                                                  : parent.OpenFile(base, O_RDONLY | O_CREAT, 0644));
    if (!target.valid()) {
        OOBEUtils::Report(nullptr, kError, kTag, "Failed to open %s for its metadata: %s", targetPath.c_str(),
                          ErrorText(errno).c_str());
        return false;
    }

    // The metadata goes through an anonymous file in memory, which no one can name or reach: at most
    // kMaxAppleDouble bytes (the kernel lets it grow no further, whatever the entry's data does).
    Output output;
    output.file.reset(::memfd_create("kvtzip.temp", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    // The size is set first and growth sealed after it: the seal forbids growing, so in the other
    // order the file would stay empty. Shrinking stays possible, which the trimming below needs.
    if (!output.file.valid() || ::ftruncate(output.file.get(), kMaxAppleDouble) != 0 ||
        ::fcntl(output.file.get(), F_ADD_SEALS, F_SEAL_GROW) != 0) {
        OOBEUtils::Report(nullptr, kError, kTag, "Failed to create temp file: %s", ErrorText(errno).c_str());
        return false;
    }
    output.path = targetPath + " (its metadata)";
    entry.outputPath = output.path;

    // The data goes to memory, so -1 is passed for the folder and only the extraction limit
    // counts. Mode 1 makes its own reservation later, once the unpacked size is known.
    bool ok = (entryMode_ != 0 && entryMode_ != -1) || reserve(entry, -1, {}, entry.info.uncompressedSize);
    ok = ok && writeEntryData(entry, output);
    // Only what was written is read back.
    const off_t written = ok ? ::lseek(output.file.get(), 0, SEEK_CUR) : -1;
    // Cuts off the zero bytes between the end of the data and the 16 MiB set above. The write
    // position tells the length, as writing began at 0.
    ok = ok && written >= 0 && ::ftruncate(output.file.get(), written) == 0;
    report(kUnzipPhaseEntryDone, 0, name, output.path, false);
    if (ok) {
        // The attributes are applied as the user the folder belongs to, and only if taking on that
        // user worked; the block ends that state before returning.
        const ActAs as(parent.person());
        ok = as.ok() && unzip::ApplyAppleDouble(output.file.get(), target.get(), targetPath);
    }
    return ok;
}

// Creates a folder entry or writes a regular file. A file goes through fixed steps: folders, start
// report, size check, opening, data, mode, closing, and removal if the data failed. The removal
// comes after closing and needs the identity taken while the file was open.
bool UnzipHandler::extractFile(Entry& entry, Output& output) {
    const std::string& name = entry.info.name;
    if (entry.info.isDirectory) {
        if (!entry.components.empty()) {
            bool created = false;
            const HeldFolder folder = openFolderBeneath(*entry.held, entry.components, entry.components.size(),
                                                        FolderMode(entry.mode), &created);
            if (!folder.ok()) {
                failed(Reason(errno, "folder", entry.held->user()));
                OOBEUtils::Report(nullptr, kError, kTag, "Failed to CreateFilePath: %s. %s",
                                  entry.outputPath.c_str(), lastFailure_.c_str());
                return false;
            }
            // Made now it has its mode; made earlier by this run (as a parent) it gets it now; a folder
            // found keeps the one it has.
            if (!created && madeHere(folder.fd())) {
                const ActAs as(folder.person());
                if (as.ok()) fchmod(folder.fd(), FolderMode(entry.mode));
            }
        }
        // A folder has no data phase, so this is its only report, and a stop answer fails the
        // extraction here.
        return report(kUnzipPhaseEntryDone, 0, name, entry.outputPath, true) != kUnzipStop;
    }
    if (entry.components.empty()) {
        OOBEUtils::Report(nullptr, kError, kTag, "Refusing entry with an unsafe name: %s", name.c_str());
        return false;
    }
    output.parent = openFolderBeneath(*entry.held, entry.components, entry.components.size() - 1);
    if (!output.parent.ok()) {
        failed(Reason(errno, "folder", entry.held->user()));
        OOBEUtils::Report(nullptr, kError, kTag, "Failed to CreateFilePath: %s. %s", entry.outputPath.c_str(),
                          lastFailure_.c_str());
        return false;
    }
    output.folder.reset(fcntl(output.parent.fd(), F_DUPFD_CLOEXEC, 0));
    output.leaf = entry.components.back();
    output.path = entry.outputPath;

    const int32_t answer = report(kUnzipPhaseEntryStart, 0, name, entry.outputPath, false);
    if (answer == kUnzipStop) return false;
    // Skipping counts as success. The file has not been opened yet, so one that already exists
    // keeps its contents.
    if (answer == kUnzipSkip) return true;
    // In mode 1 the entry's size is that of the packed LZMA2 data, so the check waits for
    // writeLzma2Data, which knows the unpacked size. Here it must come before the open, which
    // empties an existing file.
    if ((entryMode_ == 0 || entryMode_ == -1) &&
        !reserve(entry, output.parent.fd(), output.leaf, entry.info.uncompressedSize))
        return false;

    // A new file, or the run's own regular file with one link emptied after its check; never
    // followed, never waited for.
    const mode_t mode = FileMode(entry.mode);
    // Ends in one of four ways: a valid file, a refusal, a lasting error, or the last try used up.
    // errno is saved right after the open, since reporting may change it.
    for (int attempt = 1;; ++attempt) {
        output.file.reset(output.parent.OpenFile(output.leaf, O_WRONLY | O_CREAT | O_TRUNC, mode));
        if (output.file.valid()) break;
        const int error = errno;
        if (Refused(error)) {
            failed(Reason(error, "file", output.parent.user()));
            OOBEUtils::Report(nullptr, kError, kTag, "Refusing to write '%s': what is there is not this run's own file (%s)",
                              entry.outputPath.c_str(), lastFailure_.c_str());
            return false;
        }
        if (Lasting(error)) {
            failed(Reason(error, "file", output.parent.user()));
            OOBEUtils::Report(nullptr, kError, kTag, "Cannot open file '%s' for writing: %s",
                              entry.outputPath.c_str(), lastFailure_.c_str());
            return false;
        }
        if (attempt == kAttempts) {
            failed(Reason(error, "file", output.parent.user()));
            OOBEUtils::Report(nullptr, kWarn, kTag, "Cannot open file '%s' after all retries for writing: %s",
                              entry.outputPath.c_str(), ErrorText(error).c_str());
            return false;
        }
        OOBEUtils::Report(nullptr, kTrace, kTag, "Failed to open file : %s with code %s",
                          entry.outputPath.c_str(), ErrorText(error).c_str());
        std::this_thread::sleep_for(retryInterval_);
    }
    // Remembers which file was opened, so that after a failure the removal hits that file and not
    // another one put at the same name meanwhile.
    const lumaris::platform::homefiles::FileIdentity identity = IdentityOf(output.file.get());

    // extracted_ grows with each piece, also for an entry that fails later, so such bytes still
    // count towards the limit. written_ takes over only the difference of entries that succeeded.
    const uint64_t before = extracted_;
    const bool ok = writeEntryData(entry, output);
    if (ok) written_ += extracted_ - before;
    // The mode goes to the file this run made or emptied as its own, through its descriptor.
    if (ok) {
        // The mode given to open is cut by the umask and has no effect on a file that already
        // existed, so it is set once more here.
        const ActAs as(output.parent.person());
        if (as.ok()) fchmod(output.file.get(), mode);
    }
    output.file.reset();
    // A damaged entry leaves no partial file behind (only that very file goes).
    if (!ok) output.parent.RemoveFile(output.leaf, &identity);
    report(kUnzipPhaseEntryDone, 0, name, entry.outputPath, false);
    return ok;
}

// Fills data from the entry's record and accepts only methods 0 (stored) and 8 (deflated), so both
// extraction modes refuse other methods before reading.
bool UnzipHandler::openEntryData(const Entry& entry, unzip::ZipEntryData& data) {
    if (unzip::ReadEntryData(archiveFd_, end_, entry.record, data) && (data.method == 0 || data.method == 8))
        return true;
    OOBEUtils::Report(nullptr, kError, kTag, "Failed to unzOpenCurrentFilePassword: %s",
                      entry.info.name.c_str());
    return false;
}

// Reports a reader's final status and turns it into a result. Ok gives true without a message, so
// callers can return this call directly at the end of reading.
bool UnzipHandler::entryFailed(const Entry& entry, unzip::EntryStatus status, uint64_t produced) {
    const char* name = entry.info.name.c_str();
    const auto declared = static_cast<unsigned long long>(entry.record.uncompressedSize);
    switch (status) {
        case unzip::EntryStatus::Ok:
            return true;
        case unzip::EntryStatus::TooShort:
            OOBEUtils::Report(nullptr, kError, kTag, "Size of %s is %llu bytes instead of the declared %llu",
                              name, static_cast<unsigned long long>(produced), declared);
            break;
        case unzip::EntryStatus::TooLong:
            OOBEUtils::Report(nullptr, kError, kTag, "Size of %s exceeds the declared %llu bytes", name,
                              declared);
            break;
        case unzip::EntryStatus::BadCrc:
            OOBEUtils::Report(nullptr, kError, kTag, "CRC error in %s", name);
            break;
        case unzip::EntryStatus::Unsupported:
            OOBEUtils::Report(nullptr, kError, kTag, "Failed to unzOpenCurrentFilePassword: %s", name);
            break;
        case unzip::EntryStatus::Damaged:
            OOBEUtils::Report(nullptr, kError, kTag, "Failed to read %s from the archive (error %d)", name,
                              Z_DATA_ERROR);
            break;
    }
    return false;
}

// Picks the buffer and the decoding for an entry; output.file must be open at its start. The
// central buffer is used only when asked for and present, otherwise a 64 KiB one that is made once
// and kept for later entries.
bool UnzipHandler::writeEntryData(Entry& entry, Output& output) {
    uint8_t* buffer = centralBuffer_.get();
    size_t piece = kCentralBufferSize;
    if (!entry.useCentralBuffer || buffer == nullptr) {
        if (!buffers_->own) buffers_->own.reset(new (std::nothrow) uint8_t[kOwnPiece]);
        buffer = buffers_->own.get();
        piece = kOwnPiece;
    }
    if (!buffers_->input) buffers_->input.reset(new (std::nothrow) uint8_t[kInputPiece]);
    if (buffer == nullptr || !buffers_->input) {
        OOBEUtils::Report(nullptr, kError, kTag, "Failed to allocate buffer for file %s of size %lu",
                          entry.info.name.c_str(), static_cast<unsigned long>(kOwnPiece));
        return false;
    }
    // Modes 0 and -1 write the entry's data as it comes out of the zip layer; mode 1 takes that
    // data as LZMA2 and decodes it. In another mode no data is written.
    if (entryMode_ == 0 || entryMode_ == -1) return writePlainData(entry, output, buffer, piece);
    if (entryMode_ == 1) return writeLzma2Data(entry, output, buffer, std::min(piece, kLzmaPiece));
    return true;
}

// Writes one piece, counts it and asks the callback. An answer other than continue gives false, a
// skip as well, and extractFile then removes the partial file.
bool UnzipHandler::writePiece(Entry& entry, Output& output, const uint8_t* data, size_t length) {
    if (!WriteAll(output.file.get(), data, length)) {
        OOBEUtils::Report(nullptr, kError, kTag, "Failed to write %s: %s", output.path.c_str(),
                          ErrorText(errno).c_str());
        return false;
    }
    extracted_ += length;
    // The byte count is 0 for plain data; only the LZMA2 path reports how much was written.
    return report(kUnzipPhaseData, 0, entry.info.name, output.path, false) == kUnzipContinue;
}

// Fast path for small deflated entries. done tells whether this call settled the entry: with done
// false the result is true and means nothing, and the caller must stream the entry; with done true
// the result is final.
bool UnzipHandler::writeWholeEntry(Entry& entry, Output& output, size_t piece, bool& done) {
    const unzip::ZipEntryData& data = entry.data;
    done = false;
    // The buffers below are kWholeEntryLimit long, so wholeEntryLimit_ must not be set above that.
    // Both sizes are tested because input and output each need to fit.
    if (data.method != 8 || data.compressedSize > wholeEntryLimit_ ||
        data.uncompressedSize > wholeEntryLimit_)
        return true;
    Buffers& b = *buffers_;
    if (!b.decompressor) b.decompressor.reset(libdeflate_alloc_decompressor());
    if (!b.wholeIn) b.wholeIn.reset(new (std::nothrow) uint8_t[kWholeEntryLimit]);
    if (!b.wholeOut) b.wholeOut.reset(new (std::nothrow) uint8_t[kWholeEntryLimit]);
    // Without the memory the entry is streamed instead.
    if (!b.decompressor || !b.wholeIn || !b.wholeOut) return true;
    // From here on the entry is settled by this call, except for the one status below that hands
    // it back to streaming.
    done = true;
    size_t produced = 0;
    const unzip::EntryStatus status =
        unzip::ReadAt(archiveFd_, data.dataPosition, b.wholeIn.get(),
                      static_cast<size_t>(data.compressedSize))
            ? unzip::InflateWhole(b.decompressor.get(), data, b.wholeIn.get(), b.wholeOut.get(), produced)
            : unzip::EntryStatus::Damaged;
    // Past the declared size the stream reader tells how far the data matches.
    if (status == unzip::EntryStatus::TooLong) {
        // Nothing has been written yet, so the stream reader can start the entry afresh without
        // doubling any output.
        done = false;
        return true;
    }
    if (status != unzip::EntryStatus::Ok) return entryFailed(entry, status, produced);
    // Size and CRC are already checked, so a damaged entry writes nothing on this path. The output
    // still goes in pieces to give the callback its turns: 150000 bytes with 64 KiB pieces are
    // written as 65536, 65536 and 18928.
    for (size_t at = 0; at < produced; at += piece)
        if (!writePiece(entry, output, b.wholeOut.get() + at, std::min(piece, produced - at))) return false;
    return true;
}

// Tries the whole-entry path first and streams if that did not settle the entry. When streaming,
// pieces reach the file before the CRC is known, so a false result can leave partial data for the
// caller to remove.
bool UnzipHandler::writePlainData(Entry& entry, Output& output, uint8_t* buffer, size_t piece) {
    if (!openEntryData(entry, entry.data)) return false;
    bool done = false;
    const bool ok = writeWholeEntry(entry, output, piece, done);
    if (done) return ok;
    unzip::EntryReader reader;
    unzip::EntryStatus status = reader.open(archiveFd_, entry.data, buffers_->input.get(), kInputPiece);
    while (status == unzip::EntryStatus::Ok) {
        size_t n = 0;
        status = reader.read(buffer, piece, n);
        if (status != unzip::EntryStatus::Ok) break;
        // No output with status Ok is the end of the data, the only point where finish may judge
        // size and CRC.
        if (n == 0) {
            status = reader.finish();
            break;
        }
        if (!writePiece(entry, output, buffer, n)) return false;
    }
    return entryFailed(entry, status, reader.produced());
}

// Unpacks two layers: the reader yields the zip entry's data, whose first byte is the LZMA2
// property byte and the rest the chunks. The final size is written as decimal digits in the local
// extra field and serves as reservation, output limit and closing check.
bool UnzipHandler::writeLzma2Data(Entry& entry, Output& output, uint8_t* buffer, size_t piece) {
    const std::string& name = entry.info.name;
    if (!openEntryData(entry, entry.data)) return false;
    uint64_t declared = 0;
    if (entry.data.localExtra.empty() || !ParseDecimal(entry.data.localExtra, declared)) {
        OOBEUtils::Report(nullptr, kError, kTag, "Failed to get extra local size for file %s", name.c_str());
        return false;
    }
    // No leaf is given: the file is already open and emptied, so it has no old blocks left to
    // count as free.
    if (!reserve(entry, output.folder.get(), {}, declared)) return false;
    unzip::EntryReader reader;
    unzip::EntryStatus status = reader.open(archiveFd_, entry.data, buffers_->input.get(), kInputPiece);
    size_t n = 0;
    // Reads exactly one byte, so the next read starts at the first chunk. An entry without data
    // gives n = 0 and is refused here.
    if (status == unzip::EntryStatus::Ok) status = reader.read(buffer, 1, n);
    if (status != unzip::EntryStatus::Ok || n != 1) {
        OOBEUtils::Report(nullptr, kError, kTag, "some error for file %s", name.c_str());
        return false;
    }
    Lzma2EntryDecoder decoder;
    Lzma2EntryDecoder::Result result = decoder.init(buffer[0], declared);
    auto memoryFailure = [&] {
        OOBEUtils::Report(nullptr, kError, kTag, "Failed to allocate buffer for file %s of size %lu",
                          name.c_str(), static_cast<unsigned long>(declared));
        OOBEUtils::Report(nullptr, kError, kTag, "Failed memory allocation after sleep also");
        return false;
    };
    if (result == Lzma2EntryDecoder::Result::MemoryError) return memoryFailure();
    if (result != Lzma2EntryDecoder::Result::Ok) {
        OOBEUtils::Report(nullptr, kError, kTag, "some error for file %s", name.c_str());
        return false;
    }
    // Output is counted as it reaches the file, so extracted_ is right even if decoding fails
    // later. The sink leaves reporting to the loop, which does it once per input piece.
    const Lzma2EntryDecoder::Sink sink = [&](const uint8_t* data, size_t length) {
        if (!WriteAll(output.file.get(), data, length)) return false;
        extracted_ += length;
        return true;
    };
    for (;;) {
        status = reader.read(buffer, piece, n);
        if (status != unzip::EntryStatus::Ok) return entryFailed(entry, status, reader.produced());
        if (n == 0) break;
        // The difference after decoding is this round's byte count; it can be 0 when a small input
        // piece completes no output.
        const uint64_t before = decoder.totalOut();
        result = decoder.decode(buffer, n, sink);
        if (result == Lzma2EntryDecoder::Result::SinkFailed) {
            OOBEUtils::Report(nullptr, kError, kTag, "Failed to write %s: %s", output.path.c_str(),
                              ErrorText(errno).c_str());
            return false;
        }
        if (result == Lzma2EntryDecoder::Result::MemoryError) return memoryFailure();
        if (result == Lzma2EntryDecoder::Result::DataError) {
            OOBEUtils::Report(nullptr, kError, kTag, "some error for file %s", name.c_str());
            return false;
        }
        if (report(kUnzipPhaseData, decoder.totalOut() - before, name, output.path, false) != kUnzipContinue)
            return false;
    }
    // The input may run out before the end mark, or the end mark may come early; the first leaves
    // ended() false, the second leaves the total below the declared size.
    if (!decoder.ended() || decoder.totalOut() != declared) {
        OOBEUtils::Report(nullptr, kError, kTag, "some error for file %s", name.c_str());
        return false;
    }
    // The zip checks cover the packed bytes, so they come on top of the decoder's own and are
    // possible only after all input was read.
    return entryFailed(entry, reader.finish(), reader.produced());
}

// Checks a size against the extraction limit and then against the volume's free space. Nothing is
// set aside: extracted_ grows only when data is written. A negative folderFd leaves the limit
// check alone, and an empty leaf means there is no old file to take into account.
bool UnzipHandler::reserve(const Entry& entry, int folderFd, const std::string& leaf, uint64_t size) {
    // Gives 0 once the limit is reached; a plain difference of unsigned values would wrap to a
    // huge number when extracted_ is past the limit.
    const uint64_t left = extracted_ < extractionLimit_ ? extractionLimit_ - extracted_ : 0;
    if (size > left) {
        OOBEUtils::Report(nullptr, kError, kTag, "Extraction limit of %llu bytes reached at %s",
                          static_cast<unsigned long long>(extractionLimit_), entry.info.name.c_str());
        return false;
    }
    struct statvfs volume {};
    // A volume that cannot be asked does not stop the extraction; a full disk then shows as a
    // write error.
    if (fstatvfs(folderFd, &volume) != 0) return true;
    uint64_t available = static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize;
    struct stat existing {};
    // The old file is emptied on opening, so its blocks become free again. st_blocks counts units
    // of 512 bytes: 1000 free bytes and an old file of 8 blocks make 1000 + 4096 = 5096 available.
    if (!leaf.empty() && fstatat(folderFd, leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(existing.st_mode))
        available += static_cast<uint64_t>(existing.st_blocks) * 512;
    if (size > available) {
        OOBEUtils::Report(nullptr, kError, kTag,
                          "Not enough free space for %s: %llu bytes needed, %llu available",
                          entry.info.name.c_str(), static_cast<unsigned long long>(size),
                          static_cast<unsigned long long>(available));
        return false;
    }
    return true;
}

bool UnzipHandler::readRecord(uint64_t offset, size_t maxNameLength, unzip::ZipCentralRecord& record) const {
    return opened_ && unzip::ReadCentralRecord(archiveFd_, end_, offset, maxNameLength, record);
}

// The one place where the position changes after opening. Offset, record size and index change
// together and only after the record was read, so a failed move leaves the old position valid.
bool UnzipHandler::moveTo(uint64_t offset, uint64_t index) {
    unzip::ZipCentralRecord record;
    if (!opened_ || index >= end_.entryCount || !readRecord(offset, 0, record)) return false;
    currentRecord_ = offset;
    currentRecordSize_ = record.recordSize;
    currentIndex_ = index;
    return true;
}

// Without an extension the first entry is current afterwards. With one, the search goes on from
// there, and if nothing matches the position is left on the last entry that could be reached.
bool UnzipHandler::goToFirstFile(const std::string& extension) {
    if (!moveTo(end_.centralDirOffset, 0)) return false;
    while (!extension.empty() && !matchesExtension(extension)) {
        if (!goToNextFile()) return false;
    }
    return true;
}

// The next record starts right after the current one, so the offset is the current offset plus the
// record's size. At least one step is made, so the current entry is not found again.
bool UnzipHandler::goToNextFile(const std::string& extension) {
    do {
        if (currentRecordSize_ == 0 || !moveTo(currentRecord_ + currentRecordSize_, currentIndex_ + 1))
            return false;
    } while (!extension.empty() && !matchesExtension(extension));
    return true;
}

bool UnzipHandler::matchesExtension(const std::string& extension) {
    unzip::ZipCentralRecord record;
    if (!readRecord(currentRecord_, kMaxNameLength, record)) return false;
    const size_t dot = record.name.rfind('.');
    // The extension is given without its dot and compared without regard to case: "ZIP" matches
    // "a.zip". A name without a dot does not match.
    return dot != std::string::npos && strcasecmp(record.name.c_str() + dot + 1, extension.c_str()) == 0;
}

bool UnzipHandler::getCurrentFileInfo(UnzipFileInfo& out) {
    return readCurrent(out, nullptr);
}

// Reads the current record into the caller's form and, if asked, hands over the record too, which
// openEntryData needs later. out is assigned only at the end, so it keeps its old value on
// failure.
bool UnzipHandler::readCurrent(UnzipFileInfo& out, unzip::ZipCentralRecord* recordOut) {
    if (!opened_) return false;
    unzip::ZipCentralRecord record;
    if (!readRecord(currentRecord_, kMaxNameLength, record)) {
        OOBEUtils::Report(nullptr, kError, kTag, "Failed to read the current entry of the archive.");
        return false;
    }
    if (record.nameLength > kMaxNameLength) {
        OOBEUtils::Report(nullptr, kError, kTag, "Entry name longer than %zu bytes refused", kMaxNameLength);
        return false;
    }
    UnzipFileInfo result;
    result.name = record.name;
    result.comment = record.comment;
    // Must come before the folder test below, so that "dir\" counts as a folder, and before the
    // name is split into components. The record handed out keeps the name as it was read.
    OOBEUtils::ReplaceAll(result.name, "\\", "/");
    result.version = record.versionMadeBy;
    result.versionNeeded = record.versionNeeded;
    result.flags = record.flags;
    result.method = record.method;
    result.dosDate = record.dosDate;
    result.crc = record.crc;
    result.compressedSize = record.compressedSize;
    result.uncompressedSize = record.uncompressedSize;
    result.internalAttributes = record.internalAttributes;
    // The upper half of the external attributes holds the Unix mode: 0x81A40000 gives 0x81A4,
    // which is 0100644, a regular file with mode 0644.
    result.unixMode = (record.externalAttributes >> 16) & 0xFFFF;
    result.localHeaderOffset = record.localHeaderOffset;
    result.isDirectory = !result.name.empty() && result.name.back() == '/';
    out = std::move(result);
    if (recordOut != nullptr) *recordOut = std::move(record);
    return true;
}

// The two values belong together and are meant to be given back to goToFilePos for the same open
// archive.
bool UnzipHandler::getFilePos(uint64_t& positionInCentralDir, uint64_t& entryNumber) {
    if (!opened_) return false;
    positionInCentralDir = currentRecord_;
    entryNumber = currentIndex_;
    return true;
}

// The index is checked against the entry count and a record must be readable at the offset, but
// the two are not compared with each other; the caller must pass a pair from getFilePos.
bool UnzipHandler::goToFilePos(uint64_t positionInCentralDir, uint64_t entryNumber) {
    return moveTo(positionInCentralDir, entryNumber);
}

uint64_t UnzipHandler::getCentralDirOffset() const {
    return opened_ ? end_.centralDirOffset : 0;
}

// A null callback keeps the present one, while the argument is replaced in either case.
void UnzipHandler::setProgressCallback(UnzipProgressCallback callback, void* argument) {
    if (callback != nullptr) callback_ = callback;
    progress_.callbackArgument = argument;
}

// Fills the one progress_ object and passes a pointer to it, so a callback sees the values of the
// current call and the next report overwrites them. The callback's answer is returned as it is.
int32_t UnzipHandler::report(int32_t phase, uint64_t bytes, const std::string& name, const std::string& path,
                             bool folder) {
    progress_.phase = phase;
    progress_.byteCount = bytes;
    progress_.entryName = name;
    progress_.outputPath = path;
    progress_.isDirectory = folder;
    return callback_(&progress_);
}

// Makes the links recorded by single extractCurrentEntry calls. links_ is not emptied, so a second
// call tries them again, and a link already there is replaced by makeLink.
bool UnzipHandler::createSymlinks() {
    // Each destination the links were recorded for, opened once.
    std::map<std::string, HeldFolder> destinations;
    bool ok = true;
    for (const auto& [path, link] : links_) {
        auto found = destinations.find(link.destination);
        if (found == destinations.end()) {
            std::string why;
            found = destinations.emplace(link.destination, HeldFolder::Open(link.destination, MadeAsNeeded(), &why))
                        .first;
        }
        // makeLink stands first so that it runs even after an earlier failure. A destination that
        // could not be opened fails each of its links in turn, with a message for each.
        ok = makeLink(found->second, path, link) && ok;
    }
    return ok;
}

// Puts all recorded links below the given folder, whichever destination they were recorded for.
bool UnzipHandler::createSymlinks(const HeldFolder& destination) {
    bool ok = true;
    for (const auto& [path, link] : links_)
        ok = makeLink(destination, path, link) && ok;
    return ok;
}

// Creates one recorded link, walking from the destination again by its components. The walk
// refuses links on the way, including ones this run has just made, so a link cannot end up below
// another link.
bool UnzipHandler::makeLink(const HeldFolder& destination, const std::string& linkPath, const PendingLink& link) {
    const HeldFolder parent = destination.ok() ? openFolderBeneath(destination, link.components,
                                                                   link.components.size() - 1)
                                               : HeldFolder();
    if (!parent.ok()) {
        failed(Reason(destination.ok() ? errno : EBADF, "folder", destination.user()));
        OOBEUtils::Report(nullptr, kError, kTag, "Failed to CreateFilePath: %s. %s", linkPath.c_str(),
                          lastFailure_.c_str());
        return false;
    }
    const std::string& leaf = link.components.back();
    if (parent.MakeLink(link.target, leaf) == 0) return true;
    // Each error is taken as its call leaves it: the calls between may change errno.
    int error = errno;
    struct stat existing {};
    // The name is taken: a link or regular file there is removed and the link tried once more. If
    // something appears at the name again in between, the second EEXIST is turned into EPERM and
    // the link fails instead of looping.
    if (error == EEXIST) {
        // Only the run's own link or regular file gives way to the link; anything else stays.
        if (!parent.Stat(leaf, existing))
            error = errno;
        else if (!S_ISLNK(existing.st_mode) && !S_ISREG(existing.st_mode))
            error = S_ISDIR(existing.st_mode) ? EISDIR : EPERM;
        else if ((S_ISLNK(existing.st_mode) ? parent.RemoveLink(leaf) : parent.RemoveFile(leaf)) != 0)
            error = errno;
        else if (parent.MakeLink(link.target, leaf) == 0)
            return true;
        else
            error = errno == EEXIST ? EPERM : errno;
    }
    failed(Reason(error, "link", parent.user()));
    OOBEUtils::Report(nullptr, kError, kTag, "Failed to create symbolic link %s to %s: %s", linkPath.c_str(),
                      link.target.c_str(), lastFailure_.c_str());
    return false;
}

// Walks down from base through the first count components, creating missing folders, and returns
// the last one. For "a/b/c.txt" with count 2 that is "a/b"; with count 0 it is a duplicate of
// base. On failure the result is not ok and errno holds the cause.
HeldFolder UnzipHandler::openFolderBeneath(const HeldFolder& base, const std::vector<std::string>& components,
                                           size_t count, mode_t lastMode, bool* created) {
    if (created != nullptr) *created = false;
    HeldFolder current = Again(base);
    for (size_t i = 0; i < count && current.ok(); ++i) {
        const std::string& name = components[i];
        // Folders on the way get 0755 when made; only the last one gets the entry's mode, since
        // the others are named by entries of their own or by none.
        const mode_t mode = i + 1 == count ? lastMode : 0755;
        int next = -1;
        bool made = false;
        for (int attempt = 1;; ++attempt) {
            next = current.OpenFolder(name, true, mode, &made);
            if (next >= 0) break;
            const int error = errno;
            const std::string path = current.path() + "/" + name;
            if (Lasting(error) || attempt == kAttempts) {
                if (!Lasting(error))
                    OOBEUtils::Report(nullptr, kWarn, kTag,
                                      "Failed to create directory after %d retry attempts: %s with code %s",
                                      kAttempts, path.c_str(), ErrorText(error).c_str());
                // Set again because reporting may have changed it; callers build their message
                // from errno.
                errno = error;
                return HeldFolder();
            }
            OOBEUtils::Report(nullptr, kTrace, kTag, "Failed to create directory: %s with code %s", path.c_str(),
                              ErrorText(error).c_str());
            std::this_thread::sleep_for(retryInterval_);
        }
        // Remembers folders by device and inode, so madeHere can recognise one later through
        // another descriptor.
        if (made) {
            const lumaris::platform::homefiles::FileIdentity identity = IdentityOf(next);
            madeFolders_.emplace(identity.device, identity.inode);
        }
        // Speaks of the last folder only: creating "a" on the way to an existing or new "a/b" does
        // not set it.
        if (created != nullptr && i + 1 == count) *created = made;
        // Each step opens a single name below the previous folder, and the person of base is
        // carried along, so the whole walk acts as the same user.
        current = HeldFolder::Adopt(next, base.person(), current.path() + "/" + name);
    }
    return current;
}

// Tells whether the open folder was created since madeFolders_ was last emptied. An identity that
// could not be read counts as not made here, so such a folder keeps its mode.
bool UnzipHandler::madeHere(int folderFd) const {
    const lumaris::platform::homefiles::FileIdentity identity = IdentityOf(folderFd);
    return identity.known && madeFolders_.count({identity.device, identity.inode}) != 0;
}

}  // namespace orvex

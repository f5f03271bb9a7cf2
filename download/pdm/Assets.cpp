#include "download/pdm/Assets.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "download/pdm/ExtractionDestination.h"
#include "download/pdm/PdmLog.h"
#include "download/unzip/UnzipHandler.h"
#include "foundation/DiskImageUtils.h"
#include "foundation/FileUtils.h"
#include "foundation/StringUtils.h"
#include "platform/diskimage/MountFolder.h"
#include "platform/diskimage/MountInfo.h"
#include "platform/diskimage/Volume.h"
#include "platform/homefiles/HeldFolder.h"
#include "platform/homefiles/ShownPath.h"
#include "platform/process/Spawn.h"
#include "platform/threads/ThreadStart.h"

namespace orvex::PackageDownloadManager {
namespace {

using lumaris::platform::homefiles::HeldFolder;
using lumaris::platform::homefiles::ShownPath;

constexpr int kCopyAttempts = 4;
constexpr std::chrono::milliseconds kCopyRetryPause{100};

std::mutex hookLock;
std::chrono::milliseconds stallBoundHook{0};
std::function<void(const std::string&)> afterAttachHook;
std::function<void(const std::string&)> beforeFreshNamedHook;
std::function<void(int)> beforeCopyAttemptHook;

}  // namespace

namespace testhooks {
void SetVolumeStallBound(std::chrono::milliseconds bound) {
    const std::lock_guard<std::mutex> guard(hookLock);
    stallBoundHook = bound;
}
void SetAfterAttach(std::function<void(const std::string&)> hook) {
    const std::lock_guard<std::mutex> guard(hookLock);
    afterAttachHook = std::move(hook);
}
void SetBeforeFreshNamed(std::function<void(const std::string&)> hook) {
    const std::lock_guard<std::mutex> guard(hookLock);
    beforeFreshNamedHook = std::move(hook);
}
void SetBeforeCopyAttempt(std::function<void(int attempt)> hook) {
    const std::lock_guard<std::mutex> guard(hookLock);
    beforeCopyAttemptHook = std::move(hook);
}
}  // namespace testhooks

int32_t ExtractAction::execute(AssetBase* asset) {
    auto* compressed = dynamic_cast<CompressedAssetBase*>(asset);
    if (compressed == nullptr) return kActionFailed;
    const int32_t result = compressed->extract();
    if (result == kActionFailed) return kActionFailed;
    if (result == kActionPending) return kActionPending;
    return kActionDone;
}

bool ZIPAsset::unzipWithRetries(UnzipHandler& handler, const std::string& zipPath,
                                const std::string& destination, uint32_t attempts) {
    for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
        if (handler.extractAll(zipPath, destination, false, -1)) return true;
    }
    PDM_WARN("ZIPAsset", "Error in unZip even after %d attempts. Source Package to unzip was: %s",
             static_cast<int>(attempts), zipPath.c_str());
    return false;
}

namespace {
// What refused an entry below the destination (the handler's reason), said in one line.
void SayWhyNotExtracted(const UnzipHandler& handler, const std::string& zipName,
                        const std::string& destination) {
    if (!handler.getLastFailure().empty())
        PDM_ERROR("ZIPAsset", "Cannot extract %s into %s: %s", ShownPath(zipName).c_str(),
                  ShownPath(destination).c_str(), handler.getLastFailure().c_str());
}
}  // namespace

bool ZIPAsset::unzipWithRetries(UnzipHandler& handler, int zipFd, const std::string& zipName,
                                const HeldFolder& destination, uint32_t attempts) {
    for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
        if (handler.extractAllFrom(zipFd, zipName, destination, false, -1)) return true;
    }
    PDM_WARN("ZIPAsset", "Error in unZip even after %d attempts. Source Package to unzip was: %s",
             static_cast<int>(attempts), zipName.c_str());
    SayWhyNotExtracted(handler, zipName, destination.path());
    return false;
}

int32_t ZIPAsset::extract() {
    UnzipHandler handler;
    // Reached once for every attempt, as whom the file was read as (the kernel refuses what that person
    // could not write): the folder the run holds there, else the operation location by its path.
    std::string why;
    const HeldFolder destination =
        ActionDestination(operationLocation_, operationFolder_.get(), localFilePerson_, &why);
    if (!destination.ok()) {
        PDM_ERROR("ZIPAsset", "Cannot open the extraction folder %s%s: %s", operationLocation_.c_str(),
                  localFilePerson_ ? " as the owner of the package's folder" : "", why.c_str());
        return kActionFailed;
    }
    bool ok = false;
    if (localFile_ >= 0) {
        ok = unzipWithRetries(handler, localFile_, localPath_, destination, kUnzipAttempts);
    } else {
        // A caller without a run: the archive at the local path, opened by the handler's rules.
        for (uint32_t attempt = 0; attempt < kUnzipAttempts && !ok; ++attempt) {
            ok = handler.open(localPath_) && handler.extractEntries(destination, false, -1);
            handler.close();
        }
        if (!ok) {
            PDM_WARN("ZIPAsset", "Error in unZip even after %d attempts. Source Package to unzip was: %s",
                     static_cast<int>(kUnzipAttempts), localPath_.c_str());
            SayWhyNotExtracted(handler, localPath_, destination.path());
        }
    }
    if (ok) return kActionDone;
    PDM_WARN("ZIPAsset", "Error in creating the process for extraction.");
    return kActionFailed;
}

DMGAsset::~DMGAsset() {
    detachOwnImage();
}

void DMGAsset::detachOwnImage() {
    if (attachedHere_) {
        if (OOBEUtils::UnmountDMG(mountPoint_)) {
            attachedHere_ = false;
            PDM_TRACE("Detached the disk image from %s", mountPoint_.c_str());
        }
    }
    // The folder made for the mount goes once nothing is attached there (only when empty).
    if (!attachedHere_ && mountFolder_) {
        if (!mountFolder_->Remove())
            PDM_WARN("DMGAsset", "The mount folder %s stays: %s", mountFolder_->path().c_str(), std::strerror(errno));
        mountFolder_.reset();
    }
}

int32_t DMGAsset::extract() {
    // A repeated extraction starts from a fresh mount.
    detachOwnImage();
    copied_ = false;

    std::string guid;
    std::string why;
    if (!OOBEUtils::CreateGUID(guid)) {
        return kActionFailed;
    }
    // Root's own folder, which whom the volume is served to may pass through (not list) to read it,
    // made only where none but root may change it, in the system root's temporary folder.
    auto made = std::make_unique<lumaris::platform::diskimage::MountFolder>(
        lumaris::platform::diskimage::MountFolder::MakeInSystemTemporaryFolder(guid, 0711, &why));
    if (!made->ok()) {
        PDM_ERROR("DMGAsset", "Cannot make the disk image's mount folder: %s", why.c_str());
        return kActionFailed;
    }
    mountFolder_ = std::move(made);
    const std::string folder = mountFolder_->path();

    std::string used;
    bool here = true;
    // The run's own checked file is attached through its descriptor, never whatever is at its name
    // now; the path only for a caller without a run.
    const bool mounted = localFile_ >= 0
                             ? OOBEUtils::MountDMGFile(localFile_, localPath_, folder, used, here, nullptr, &why)
                             : OOBEUtils::MountDMG(localPath_, folder, used, here, nullptr, &why);
    if (!mounted) {
        PDM_ERROR("DMGAsset", "Cannot attach the disk image %s: %s", localPath_.c_str(), why.c_str());
        detachOwnImage();
        return kActionFailed;
    }
    mountPoint_ = used;
    mountedHere_ = here;
    attachedHere_ = here;
    if (!here) detachOwnImage();  // shown elsewhere: only the unused folder goes
    // A volume attached here is reached once, through the held temporary folder, and copied from that
    // very root: nothing later looks its mount up by its path.
    int volumeRoot = -1;
    if (here && (volumeRoot = mountFolder_->OpenVolume(&why)) < 0) {
        PDM_ERROR("DMGAsset", "The disk image %s was not mounted on its mount folder: %s", localPath_.c_str(),
                  why.c_str());
        detachOwnImage();
        return kActionFailed;
    }
    std::function<void(const std::string&)> hook;
    {
        const std::lock_guard<std::mutex> guard(hookLock);
        hook = afterAttachHook;
    }
    if (hook) hook(mountPoint_);

    // The volume holds the image's data: copied as whom the image file was read as. Into the folder the
    // run holds there, never looked up by its path; else the copy reaches the operation location once.
    if (volumeRoot >= 0) {
        copied_ = operationFolder_
                      ? copyAssetFolder(volumeRoot, mountPoint_, *operationFolder_, localFilePerson_)
                      : copyAssetFolder(volumeRoot, mountPoint_, operationLocation_, false, localFilePerson_);
        ::close(volumeRoot);
    } else {
        copied_ = operationFolder_ ? copyAssetFolder(mountPoint_, *operationFolder_, localFilePerson_)
                                   : copyAssetFolder(mountPoint_, operationLocation_, false, localFilePerson_);
    }
    if (!copied_) {
        // Nothing needs the image any more.
        detachOwnImage();
        return kActionFailed;
    }
    return kActionDone;
}

namespace {

using lumaris::platform::diskimage::FuseReaderOf;
using lumaris::platform::diskimage::MountAt;
using lumaris::platform::diskimage::ParseMountInfo;
using lumaris::platform::diskimage::ReadMountInfo;
using lumaris::platform::homefiles::ActAs;
using lumaris::platform::homefiles::FileIdentity;
using lumaris::platform::homefiles::HeldFolder;
using lumaris::platform::homefiles::IdentityOf;
using lumaris::platform::homefiles::IsAnotherUsersFolder;
using lumaris::platform::homefiles::Owner;
using lumaris::platform::homefiles::ReaderOf;

// Deeper trees than this are neither looked through, removed nor copied (each level holds a
// descriptor); more entries than this in one copy fail it.
constexpr int kMaxCopyDepth = 128;
constexpr size_t kMaxCopyEntries = 1u << 20;
constexpr uint64_t kMaxCopyBytes = 16ull << 30;
constexpr size_t kCopyPiece = 1 << 16;
// A volume that answers nothing for this long is given up: its reads are made to fail.
constexpr std::chrono::seconds kVolumeStallBound{30};
constexpr int kFreshNameAttempts = 16;
constexpr const char* kFreshPrefix = ".lumaris-copy-";
// Entries at fresh names left by a cleanup are named up to this many; the rest only counted.
constexpr size_t kLeftoversNamed = 5;

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Close();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    ~Fd() { Close(); }
    void Close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

std::string Below(const std::string& folder, const std::string& name) {
    return folder + "/" + name;
}

// One copy's shared state: what it has looked at, how far it got (read by the stall watch), and
// what refused it.
struct CopyRun {
    explicit CopyRun(std::atomic<uint64_t>& counter) : progress(counter) {}
    size_t entries = 0;
    uint64_t bytes = 0;
    std::atomic<uint64_t>& progress;  // shared with the watch, maybe across processes
    std::string problem;
    // Logged by the caller's thread once the copy is over (the copy may run as another user).
    std::vector<std::string> warnings;

    bool Count() {
        progress.fetch_add(1, std::memory_order_relaxed);
        if (++entries <= kMaxCopyEntries) return true;
        problem = "more than " + std::to_string(kMaxCopyEntries) + " entries";
        errno = EFBIG;
        return false;
    }
};

// The names in the folder open at fd (no "." or ".."; with keep, only those it keeps); false with errno.
bool ListNames(int fd, std::vector<std::string>& names, bool (*keep)(const std::string&) = nullptr) {
    const int listed = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = listed < 0 ? nullptr : ::fdopendir(listed);
    if (entries == nullptr) {
        const int error = errno;
        if (listed >= 0) ::close(listed);
        errno = error;
        return false;
    }
    errno = 0;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && (keep == nullptr || keep(name))) names.push_back(name);
        if (names.size() > kMaxCopyEntries) {
            ::closedir(entries);
            errno = EFBIG;
            return false;
        }
        errno = 0;
    }
    const int listError = errno;
    ::closedir(entries);
    errno = listError;
    return listError == 0;
}

// Whether the entry name (st) below folder is the run user's own earlier entry, which a copy may
// replace: a regular file of one link, a symbolic link (never followed), or a folder on the same
// file system whose every entry is such an entry. why says what else it is.
bool IsOwnEntry(const HeldFolder& folder, const std::string& name, const struct stat& st, dev_t device,
                int depth, CopyRun& run, std::string& why) {
    if (!run.Count()) {
        why = run.problem;
        return false;
    }
    if (st.st_uid != folder.user()) {
        why = "another user's entry";
        return false;
    }
    if (st.st_dev != device) {
        why = "another volume mounted there";
        return false;
    }
    if (S_ISLNK(st.st_mode)) return true;
    if (S_ISREG(st.st_mode)) {
        if (st.st_nlink == 1) return true;
        why = "a file with more than one link";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = "a FIFO, socket or device";
        return false;
    }
    if (depth >= kMaxCopyDepth) {
        why = "too deep a folder";
        return false;
    }
    const int fd = folder.OpenFolder(name, false, 0700);
    if (fd < 0) {
        why = std::string("a folder that cannot be opened: ") + std::strerror(errno);
        return false;
    }
    const HeldFolder inner = HeldFolder::Adopt(fd, folder.person(), Below(folder.path(), name));
    std::vector<std::string> names;
    if (!ListNames(inner.fd(), names)) {
        why = std::string("a folder that cannot be listed: ") + std::strerror(errno);
        return false;
    }
    for (const std::string& entry : names) {
        struct stat inside {};
        if (!inner.Stat(entry, inside)) {
            why = std::string("a folder whose entries cannot be read: ") + std::strerror(errno);
            return false;
        }
        std::string whyInside;
        if (!IsOwnEntry(inner, entry, inside, device, depth + 1, run, whyInside)) {
            why = "a folder holding " + Below(name, entry) + ", " + whyInside;
            return false;
        }
    }
    return true;
}

// Removes the entry name below parent through descriptors: a link (never followed), a file or a
// folder with everything in it, each only as the run's own and only on the parent's file system
// (another user's entry, or a mount, stays: errno EPERM). With identity, only that very entry.
bool RemoveEntry(const HeldFolder& parent, const std::string& name, dev_t device, int depth,
                 const FileIdentity* identity = nullptr) {
    struct stat st {};
    if (!parent.Stat(name, st)) return errno == ENOENT;
    const FileIdentity found = IdentityOf(st);
    if ((identity != nullptr && (found.inode != identity->inode || found.device != identity->device)) ||
        st.st_dev != device) {
        errno = EPERM;
        return false;
    }
    if (S_ISLNK(st.st_mode)) return parent.RemoveLink(name) == 0;
    if (!S_ISDIR(st.st_mode)) return parent.RemoveFile(name, identity) == 0;
    if (depth >= kMaxCopyDepth) {
        errno = ELOOP;
        return false;
    }
    const int fd = parent.OpenFolder(name, false, 0700);
    if (fd < 0) return false;
    const FileIdentity held = IdentityOf(fd);
    if (identity != nullptr && (held.inode != identity->inode || held.device != identity->device)) {
        ::close(fd);
        errno = EPERM;
        return false;
    }
    const HeldFolder folder = HeldFolder::Adopt(fd, parent.person(), Below(parent.path(), name));
    for (const std::string& entry : folder.List())
        if (!RemoveEntry(folder, entry, device, depth + 1)) return false;
    return parent.RemoveFolder(name, held) == 0;
}

// Copies the open regular file from to to: no more than the size it had when it was opened.
bool CopyBytes(int from, int to, const struct stat& st, CopyRun& run) {
    char buffer[kCopyPiece];
    uint64_t left = static_cast<uint64_t>(st.st_size);
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return left == 0 || (errno = EIO, false);
        if (static_cast<uint64_t>(n) > left) {
            run.problem = "a file that grew while it was copied";
            errno = EFBIG;
            return false;
        }
        left -= static_cast<uint64_t>(n);
        run.bytes += static_cast<uint64_t>(n);
        if (run.bytes > kMaxCopyBytes) {
            run.problem = "more than " + std::to_string(kMaxCopyBytes >> 30) + " GiB to copy";
            errno = EFBIG;
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
        run.progress.fetch_add(1, std::memory_order_relaxed);
    }
}

// The mode a copied file or folder gets from its source entry (st): its permission bits without write
// for group and others, never a set-user-id or set-group-id bit; a folder keeps its sticky bit.
mode_t CopiedMode(const struct stat& st) {
    return st.st_mode & (S_ISDIR(st.st_mode) ? 01755 : 0755);
}

// What a copy made under a fresh name: its identity and, for a file or a folder, the descriptor that
// holds the entry's exclusive lock (HoldFresh).
struct FreshEntry {
    FileIdentity identity;
    Fd lock;
};

// A copy holds its own entry under a fresh name (open at fd, still private to the run user: a file
// 0600, a folder 0700) with an exclusive lock from the moment it is made until it is named or
// removed: so RemoveLeftovers tells it from what a killed copy left, whose lock went with it. A lock
// that cannot be had fails the attempt.
bool HoldFresh(int fd, const HeldFolder& to, const std::string& name, CopyRun& run, FreshEntry& fresh) {
    fresh.identity = IdentityOf(fd);
    Fd held(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (held.fd < 0 || ::flock(held.fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        run.problem =
            "cannot lock " + Below(to.path(), name) + ", made for the copy: " + std::strerror(error);
        errno = error;
        return false;
    }
    fresh.lock = std::move(held);
    return true;
}

// Makes at toName below to a copy of the source entry name (st) below the folder open at sourceFd:
// a file made exclusively (written as 0600), a folder made here (filled as 0700), a link as a link;
// each given CopiedMode once complete. With fresh (an entry at a fresh name), what was made is held
// (HoldFresh) and its identity kept as soon as it is there, so that a failure after it can remove it.
bool CopyEntry(int sourceFd, const std::string& name, const struct stat& st, const HeldFolder& to,
               const std::string& toName, int depth, CopyRun& run, FreshEntry* fresh) {
    if (!run.Count()) return false;
    if (S_ISLNK(st.st_mode)) {
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlinkat(sourceFd, name.c_str(), target.data(), target.size());
        if (n < 0) return false;
        if (static_cast<size_t>(n) >= target.size()) {
            errno = ENAMETOOLONG;
            return false;
        }
        target.resize(static_cast<size_t>(n));
        if (to.MakeLink(target, toName) != 0) return false;
        struct stat link {};
        // A link cannot be locked: it is named right after it is made.
        if (fresh != nullptr && to.Stat(toName, link)) fresh->identity = IdentityOf(link);
        return true;
    }
    if (S_ISREG(st.st_mode)) {
        const Fd from(::openat(sourceFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {};
        if (from.fd < 0 || ::fstat(from.fd, &opened) != 0) return false;
        if (!S_ISREG(opened.st_mode)) {
            errno = ENOTSUP;
            return false;
        }
        const Fd out(to.OpenFile(toName, O_WRONLY | O_CREAT | O_EXCL, 0600));
        if (out.fd < 0) return false;
        if (fresh != nullptr && !HoldFresh(out.fd, to, toName, run, *fresh)) return false;
        return CopyBytes(from.fd, out.fd, opened, run) && ::fchmod(out.fd, CopiedMode(st)) == 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        run.problem = "the volume holds " + name + ", a FIFO, socket or device, which is not copied";
        errno = ENOTSUP;
        return false;
    }
    if (depth >= kMaxCopyDepth) {
        run.problem = "the volume's folders go more than " + std::to_string(kMaxCopyDepth) + " deep";
        errno = ELOOP;
        return false;
    }
    const Fd from(::openat(sourceFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (from.fd < 0) return false;
    bool created = false;
    const int fd = to.OpenFolder(toName, true, 0700, &created);
    if (fd < 0) return false;
    const HeldFolder folder = HeldFolder::Adopt(fd, to.person(), Below(to.path(), toName));
    if (!created) {
        errno = EEXIST;
        return false;
    }
    if (fresh != nullptr && !HoldFresh(fd, to, toName, run, *fresh)) return false;
    std::vector<std::string> names;
    if (!ListNames(from.fd, names)) return false;
    for (const std::string& entry : names) {
        struct stat inside {};
        if (::fstatat(from.fd, entry.c_str(), &inside, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (!CopyEntry(from.fd, entry, inside, folder, entry, depth + 1, run, nullptr)) return false;
    }
    return ::fchmod(folder.fd(), CopiedMode(st)) == 0;
}

// An entry this copy made at a name of the destination (lock: held while the name is a fresh one).
struct MadeEntry {
    std::string name;
    FileIdentity identity;
    Fd lock;
};

std::string FreshName() {
    std::string guid;
    if (!OOBEUtils::CreateGUID(guid)) guid = std::to_string(::getpid()) + "-" + std::to_string(std::rand());
    return kFreshPrefix + guid.substr(0, 13);
}

// Whether name has the shape of a name FreshName makes.
bool IsFreshName(const std::string& name) {
    if (name.rfind(kFreshPrefix, 0) != 0) return false;
    const std::string rest = name.substr(std::strlen(kFreshPrefix));
    return !rest.empty() && rest.size() <= 13 &&
           rest.find_first_not_of("0123456789ABCDEFabcdef-") == std::string::npos;
}

// What copies ended before their time (killed) left in the held destination under fresh names. A
// live copy holds its entry there locked (HoldFresh); an entry whose lock this cleanup has, through the
// very descriptor whose identity it checked, is no live copy's: the run user's own (IsOwnEntry) goes,
// as that very entry. An entry held by anyone else stays, unsaid (another copy at work, or someone
// keeping it); an own link (never locked, never followed) goes; anything else stays and is named, the
// first kLeftoversNamed, then how many more.
void RemoveLeftovers(const HeldFolder& destination, dev_t device, CopyRun& run) {
    std::vector<std::string> names;
    if (!ListNames(destination.fd(), names, IsFreshName)) return;
    size_t left = 0;
    const auto leave = [&](const std::string& name, const std::string& why) {
        if (++left <= kLeftoversNamed)
            run.warnings.push_back("An earlier copy's " + Below(destination.path(), name) +
                                   " is left as it is: " + why);
    };
    for (const std::string& name : names) {
        struct stat st {};
        if (!destination.Stat(name, st)) continue;
        Fd held;
        if (st.st_uid == destination.user() && st.st_dev == device &&
            (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1))) {
            held.fd = S_ISDIR(st.st_mode) ? destination.OpenFolder(name, false, 0700)
                                          : destination.OpenFile(name, O_RDONLY);
            struct stat opened {};
            if (held.fd < 0 || ::fstat(held.fd, &opened) != 0) {
                if (errno != ENOENT) leave(name, std::string("cannot be opened: ") + std::strerror(errno));
                continue;
            }
            if (opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) continue;  // changed since
            if (::flock(held.fd, LOCK_EX | LOCK_NB) != 0) {
                if (errno != EWOULDBLOCK)
                    leave(name, std::string("cannot be locked: ") + std::strerror(errno));
                continue;  // held: a live copy's, or kept by someone
            }
            st = opened;
        }
        // Counted apart: a leftover takes nothing from the copy's own bounds.
        CopyRun look(run.progress);
        std::string why;
        if (!IsOwnEntry(destination, name, st, device, 0, look, why)) {
            leave(name, why);
            continue;
        }
        const FileIdentity identity = IdentityOf(st);
        if (!RemoveEntry(destination, name, device, 0, &identity)) {
            const std::error_code error(errno, std::generic_category());
            leave(name, error.message());
        }
    }
    if (left > kLeftoversNamed)
        run.warnings.push_back(std::to_string(left - kLeftoversNamed) + " more entries at fresh names in " +
                               destination.path() + " are left as they are");
}

void BeforeFreshNamed(const std::string& fresh) {
    std::function<void(const std::string&)> hook;
    {
        const std::lock_guard<std::mutex> guard(hookLock);
        hook = beforeFreshNamedHook;
    }
    if (hook) hook(fresh);
}

// One copy of the source folder's entries into the held destination. What is in the way is found
// before anything is made: at a name the source holds, only the run user's own earlier entry
// (IsOwnEntry) is replaced; anything else there refuses the copy. Each entry is copied under a fresh
// name and then moved to its name (over nothing, or swapped with the very entry checked, which then
// goes). 1 copied, 0 failed (errno; made lists what this attempt made), -1 refused (run.problem).
int CopyInto(int sourceFd, const HeldFolder& destination, dev_t device, CopyRun& run,
             std::vector<MadeEntry>& made) {
    std::vector<std::string> names;
    if (!ListNames(sourceFd, names)) return 0;
    struct Step {
        std::string name;
        struct stat source {};
        bool replace = false;
        FileIdentity old;
    };
    std::vector<Step> steps;
    for (const std::string& name : names) {
        Step step;
        step.name = name;
        if (::fstatat(sourceFd, name.c_str(), &step.source, AT_SYMLINK_NOFOLLOW) != 0) return 0;
        struct stat there {};
        if (destination.Stat(name, there)) {
            std::string why;
            if (!IsOwnEntry(destination, name, there, device, 0, run, why)) {
                run.problem = Below(destination.path(), name) + " is in the way: " + why + " (left as it is)";
                return -1;
            }
            step.replace = true;
            step.old = IdentityOf(there);
        } else if (errno != ENOENT) {
            return 0;
        }
        steps.push_back(step);
    }
    for (const Step& step : steps) {
        std::string fresh;
        FileIdentity identity;
        bool ok = false;
        for (int attempt = 0; attempt < kFreshNameAttempts; ++attempt) {
            fresh = FreshName();
            FreshEntry entry;
            ok = CopyEntry(sourceFd, step.name, step.source, destination, fresh, 0, run, &entry);
            const int error = errno;
            identity = entry.identity;
            if (identity.known) made.push_back({fresh, identity, std::move(entry.lock)});
            errno = error;
            if (ok || errno != EEXIST || identity.known) break;
        }
        if (!ok) return 0;
        if (!identity.known) {
            errno = EIO;  // made, but not found again
            return 0;
        }
        BeforeFreshNamed(fresh);
        // A name that no longer holds what was checked (the copy at its fresh name, the earlier entry
        // at the name) lost a race: said by path and why, and the next attempt starts again.
        const auto lostRace = [&](bool replacing) {
            const int error = errno;
            const std::string at = ShownPath(Below(destination.path(), step.name));
            const std::string copy = ShownPath(Below(destination.path(), fresh));
            if (error == EEXIST)
                run.problem =
                    at + " cannot be named: something was put at its name meanwhile (left as it is)";
            else if (error == EPERM)
                run.problem = at + " cannot be named: " +
                              (replacing ? "the copy at " + copy + " or the entry checked at " + at
                                         : "the copy at " + copy) +
                              " was moved or swapped meanwhile (what is there is left as it is)";
            else
                run.problem = at + " cannot be named from " + copy + ": " + std::strerror(error);
            errno = error;
        };
        if (!step.replace) {
            if (destination.MoveEntry(fresh, identity, step.name, false) != 0) {
                lostRace(false);
                return 0;
            }
            made.back().name = step.name;
            made.back().lock.Close();
            continue;
        }
        if (destination.MoveEntry(fresh, identity, step.name, true, &step.old) != 0) {
            lostRace(true);
            return 0;
        }
        // The copy now holds the name; the earlier entry, under the fresh name, goes.
        made.pop_back();
        if (!RemoveEntry(destination, fresh, device, 0, &step.old)) {
            const std::error_code error(errno, std::generic_category());
            run.warnings.push_back("The replaced " + Below(destination.path(), step.name) + " stays as " +
                                   Below(destination.path(), fresh) + ": " + error.message());
        }
    }
    return 1;
}

// Removes what a failed attempt made, each only while its name still holds the very entry made
// (held locked until then).
void RemoveMade(const HeldFolder& destination, dev_t device, std::vector<MadeEntry>& made) {
    for (auto it = made.rbegin(); it != made.rend(); ++it)
        RemoveEntry(destination, it->name, device, 0, &it->identity);
    made.clear();
}

// The volume mounted at source, when it is a FUSE volume: whom it is served to and its device.
struct SourceVolume {
    std::optional<Owner> reader;
    dev_t device = 0;
    bool isVolume = false;
};

// The source folder at path, reached by the walk as the thread's user; -1 with errno, and refusal set
// when the walk refused the way (another user's link, or an entry another user may have put there).
int OpenSourceFolder(const std::string& path, std::string& refusal) {
    std::string why;
    const HeldFolder held = HeldFolder::Open(path, HeldFolder::Options{}, &why);
    if (!held.ok()) {
        const int error = errno;
        if (error == EPERM || error == ELOOP) refusal = "the source " + path + " is refused: " + why;
        errno = error;
        return -1;
    }
    return ::fcntl(held.fd(), F_DUPFD_CLOEXEC, 0);
}

// The path the kernel names the folder open on fd by (its links resolved); empty when not told.
std::string KernelPathOf(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string text(PATH_MAX, '\0');
    const ssize_t length = ::readlink(link.c_str(), text.data(), text.size());
    if (length <= 0 || static_cast<size_t>(length) >= text.size() || text[0] != '/') return {};
    text.resize(static_cast<size_t>(length));
    return text;
}

SourceVolume VolumeAt(const std::string& source) {
    SourceVolume volume;
    std::string trimmed = source;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    // The kernel shows mount points with their links resolved: the folder above is resolved (never
    // the mount itself, which may not answer).
    const size_t slash = trimmed.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        const HeldFolder above = HeldFolder::Open(trimmed.substr(0, slash), HeldFolder::Options{});
        const std::string resolved = above.ok() ? KernelPathOf(above.fd()) : std::string();
        if (!resolved.empty()) trimmed = (resolved == "/" ? std::string() : resolved) + trimmed.substr(slash);
    }
    const auto entry = MountAt(ParseMountInfo(ReadMountInfo()), trimmed);
    if (!entry) return volume;
    const auto reader = FuseReaderOf(*entry);
    unsigned major = 0, minor = 0;
    if (!reader || std::sscanf(entry->device.c_str(), "%u:%u", &major, &minor) != 2) return volume;
    volume.isVolume = true;
    volume.device = makedev(major, minor);
    if (reader->uid != 0) volume.reader = Owner{reader->uid, reader->gid};
    return volume;
}

// The volume whose root the descriptor fd holds: found in the mount table by the mount's id and
// device (never by a path). Not isVolume when no FUSE mount of that id and device is there.
SourceVolume VolumeOf(int fd) {
    SourceVolume volume;
    // Nothing of the volume is asked (a FUSE volume refuses any other ask from whom it is not served to).
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &sx) != 0 ||
        (sx.stx_mask & STATX_MNT_ID) == 0)
        return volume;
    const dev_t device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    for (const auto& entry : ParseMountInfo(ReadMountInfo())) {
        unsigned major = 0, minor = 0;
        if (entry.mountId != sx.stx_mnt_id || std::sscanf(entry.device.c_str(), "%u:%u", &major, &minor) != 2 ||
            makedev(major, minor) != device)
            continue;
        const auto reader = FuseReaderOf(entry);
        if (!reader) return volume;
        volume.isVolume = true;
        volume.device = device;
        if (reader->uid != 0) volume.reader = Owner{reader->uid, reader->gid};
        return volume;
    }
    return volume;
}

std::chrono::milliseconds StallBound() {
    const std::lock_guard<std::mutex> guard(hookLock);
    return stallBoundHook.count() > 0 ? stallBoundHook : std::chrono::milliseconds(kVolumeStallBound);
}

// Runs copy on a thread of its own while the volume answers: past kVolumeStallBound without any
// progress the volume is aborted, so that the blocked reads fail, and the copy ends with them.
bool WatchedCopy(const SourceVolume& volume, const std::function<bool()>& copy, CopyRun& run) {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false, result = false;
    std::thread worker;
    try {
        worker = lumaris::platform::StartThread("volume copy", [&] {
            const bool r = copy();
            const std::lock_guard<std::mutex> guard(lock);
            result = r;
            done = true;
            changed.notify_all();
        });
    } catch (const std::system_error& error) {
        run.problem = std::string("the copy cannot be watched: ") + error.what();
        return false;
    }
    uint64_t seen = run.progress.load();
    auto last = std::chrono::steady_clock::now();
    bool aborted = false;
    std::unique_lock<std::mutex> guard(lock);
    while (!done) {
        changed.wait_for(guard, std::chrono::seconds(1));
        if (done) break;
        const uint64_t now = run.progress.load();
        if (now != seen) {
            seen = now;
            last = std::chrono::steady_clock::now();
        } else if (!aborted && std::chrono::steady_clock::now() - last > StallBound()) {
            aborted = true;
            std::string error;
            if (!lumaris::platform::diskimage::AbortVolume(volume.device, error))
                PDM_ERROR("Action", "The volume does not answer and cannot be given up: %s", error.c_str());
            else
                PDM_ERROR("Action", "The volume did not answer for %lld ms: given up",
                          static_cast<long long>(StallBound().count()));
        }
    }
    guard.unlock();
    worker.join();
    if (aborted && run.problem.empty()) run.problem = "the volume stopped answering";
    return result;
}

// The destination folder name below the held parent, opened for a copy: found (the run user's own
// or root's folder; failIfExists refuses it, -1), or made 0700 when missing. A link at the name is
// refused (never followed, never removed). made is set for a folder made here. 1 opened, 0 failed (errno,
// and problem when something is in the way), -1 refused by failIfExists.
int OpenCopyDestination(const HeldFolder& parent, const std::string& name, bool failIfExists, HeldFolder& out,
                        FileIdentity& made, std::string& problem) {
    struct stat st {};
    // Another user's folder is followed only into what that user owns: root's entry there is said so.
    const auto refusal = [&]() -> std::string { return lumaris::platform::homefiles::StepRefusal(parent.fd(), st); };
    if (parent.Stat(name, st)) {
        const std::string refused = refusal();
        if (!refused.empty()) {
            problem = Below(parent.path(), name) + ": " + refused + " (left as it is)";
            errno = EPERM;
            return 0;
        }
        if (S_ISDIR(st.st_mode)) {
            if (failIfExists) return -1;
            int fd = parent.OpenFolder(name, false, 0700, nullptr, false);
            std::optional<Owner> person = parent.person();
            if (fd < 0 && errno == EPERM && !person && IsAnotherUsersFolder(st.st_uid)) {
                // Another user's folder that the step may take from a folder worked in as the process: it
                // is worked in as its owner (ReaderOf), as the walks go on in such a folder.
                fd = ::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                const FileIdentity opened = IdentityOf(fd), checked = IdentityOf(st);
                if (fd >= 0 && opened.inode == checked.inode && opened.device == checked.device)
                    person = ReaderOf(HeldFolder::Adopt(::fcntl(fd, F_DUPFD_CLOEXEC, 0), std::nullopt, ""));
                if (fd >= 0 && !person) {
                    ::close(fd);
                    fd = -1;
                    errno = EPERM;
                }
            }
            if (fd < 0) {
                if (errno == EPERM) problem = Below(parent.path(), name) + " is another user's folder (left as it is)";
                return 0;
            }
            out = HeldFolder::Adopt(fd, person, Below(parent.path(), name));
            return 1;
        }
        if (!S_ISLNK(st.st_mode)) {
            // Like the file manager's copy: an existing destination is not overwritten.
            errno = EEXIST;
            return 0;
        }
        if (failIfExists) return -1;
        // A link at the destination's name is the caller's, never this run's: neither followed nor
        // removed.
        problem = Below(parent.path(), name) + " is a link of uid " + std::to_string(st.st_uid) +
                  "'s, which is never followed or removed (left as it is)";
        errno = ELOOP;
        return 0;
    } else if (errno != ENOENT) {
        return 0;
    }
    bool created = false;
    const int fd = parent.OpenFolder(name, true, 0700, &created);
    if (fd < 0) return 0;
    out = HeldFolder::Adopt(fd, parent.person(), Below(parent.path(), name));
    if (!created) {
        errno = EEXIST;
        return 0;
    }
    made = IdentityOf(fd);
    return 1;
}

}  // namespace

namespace {

// What a copy has to say, said by the caller's thread once it is over (the copy may run in a process
// of the person's): 'E' the reason an attempt failed, 'W' a warning.
struct CopyLine {
    char kind;
    std::string text;
};

// Every attempt of one copy (see copyAssetFolder), as actor, into the folder into when given (that very
// folder), else into the folder at destination. The source is the folder sourceFd holds when given
// (each attempt opens it afresh through that descriptor), else the folder at the path source. Each
// attempt of a volume read in this process runs watched (WatchedCopy).
bool CopyAttempts(int sourceFd, const std::string& source, const std::string& destination, const HeldFolder* into,
                  bool failIfExists, const std::optional<Owner>& actor, const SourceVolume& volume,
                  bool watched, std::atomic<uint64_t>& counter, std::vector<CopyLine>& lines) {
    std::string trimmed = destination;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const size_t slash = trimmed.find_last_of('/');
    const std::string parentPath = slash == std::string::npos ? "."
                                   : slash == 0               ? "/"
                                                              : trimmed.substr(0, slash);
    const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);

    // The destination's folder is reached once (in a home as the person) and held for every attempt;
    // every entry below it is made, moved and removed through descriptors.
    HeldFolder parent;
    HeldFolder target;
    FileIdentity madeTarget;
    bool cleaned = false;
    bool unreachable = false;
    if (into != nullptr) {
        std::string why;
        target = ActionDestination(destination, into, actor, &why);
        if (!target.ok()) {
            lines.push_back({'E', why});
            return false;
        }
    }
    for (int attempt = 1; attempt <= kCopyAttempts; ++attempt) {
        {
            std::function<void(int)> hook;
            {
                const std::lock_guard<std::mutex> guard(hookLock);
                hook = beforeCopyAttemptHook;
            }
            if (hook) hook(attempt);
        }
        CopyRun run(counter);
        int result = 0;
        bool sourceMissing = false;
        std::string sourceRefusal;
        auto copy = [&] {
            ActAs as(actor);
            if (!as.ok()) return false;
            const Fd from(sourceFd >= 0 ? ::openat(sourceFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                        : OpenSourceFolder(source, sourceRefusal));
            struct stat opened {};
            if (from.fd < 0 || ::fstat(from.fd, &opened) != 0) {
                sourceMissing = errno == ENOENT || errno == ENOTDIR;
                return false;
            }
            if (volume.isVolume && opened.st_dev != volume.device) {
                run.problem = "the volume is no longer mounted at " + source;
                errno = ENOENT;
                return false;
            }
            if (!target.ok() && (name.empty() || name == "." || name == "..")) {
                errno = EINVAL;
                return false;
            }
            // The destination is reached by the first attempt only: every later attempt works in what
            // it reached, and one that cannot be reached fails the copy at once.
            if (!target.ok()) {
                unreachable = true;
                // Reached, and made when missing, as an extraction's destination is.
                std::string why;
                parent = OpenDestination(parentPath, actor, &why);
                if (!parent.ok()) {
                    run.problem = why;
                    return false;
                }
                result = OpenCopyDestination(parent, name, failIfExists, target, madeTarget, run.problem);
                if (result <= 0) return false;
                unreachable = false;
            }
            struct stat held {};
            if (::fstat(target.fd(), &held) != 0) return false;
            // Once a copy, whichever way its folder was reached (as whom it works there).
            if (!cleaned) {
                cleaned = true;
                RemoveLeftovers(target, held.st_dev, run);
            }
            std::vector<MadeEntry> made;
            result = CopyInto(from.fd, target, held.st_dev, run, made);
            const int error = errno;
            if (result == 0) RemoveMade(target, held.st_dev, made);
            // A folder made for the copy gets the volume's mode once it is filled.
            if (result > 0 && madeTarget.known && ::fchmod(target.fd(), CopiedMode(opened)) != 0)
                return false;
            errno = error;
            return result > 0;
        };
        int error = 0;
        std::string refusal;  // the walk's own reason, taken on the thread that copied
        const auto copyKeepingError = [&] {
            const bool r = copy();
            error = errno;
            refusal = HeldFolder::LastRefusal();
            return r;
        };
        // A failure without words of its own names where the copy went and why.
        const auto failure = [&]() -> std::string {
            if (!run.problem.empty()) return run.problem;
            const std::string text = std::error_code(error, std::generic_category()).message();
            if (!refusal.empty())
                return "cannot copy into " + ShownPath(target.ok() ? target.path() : destination) + ": " +
                       text + " (" + refusal + ")";
            return "cannot copy into " + ShownPath(target.ok() ? target.path() : destination) + ": " + text;
        };
        const bool copied = watched ? WatchedCopy(volume, copyKeepingError, run) : copyKeepingError();
        for (const std::string& warning : run.warnings)
            lines.push_back({'W', warning});
        if (copied) return true;
        if (!sourceRefusal.empty()) {
            lines.push_back({'E', sourceRefusal});
            break;
        }
        if (sourceMissing) break;  // no folder to copy from
        if (unreachable) {
            if (result >= 0 || !run.problem.empty()) lines.push_back({'E', failure()});
            break;
        }
        if (result < 0 && run.problem.empty()) break;  // failIfExists
        lines.push_back({'E', failure()});
        if (result < 0) break;  // what is in the way stays: another attempt changes nothing
        if (attempt < kCopyAttempts) std::this_thread::sleep_for(kCopyRetryPause);
    }
    // A destination folder this copy made goes again while it is empty, and so do the folders made above it.
    if (madeTarget.known && target.ok() && parent.ok()) {
        target = HeldFolder();
        parent.RemoveFolder(name, madeTarget);
    }
    if (parent.ok()) parent.RemoveMadeFolders();
    return false;
}

// The copy of a person's volume, in a process of the person's own: a FUSE volume served to the
// person admits only a process whose ids are all the person's, and a thread of this process with
// them would let the person stop, kill or limit the whole run. The child reports its progress
// through a shared counter and its lines through a pipe; past kVolumeStallBound without progress
// the volume is aborted and, should the child still not end, it is killed. The child ends with the
// copy (a person's stopping or killing it fails the copy, nothing more).
bool CopyInPersonsProcess(int sourceFd, const std::string& source, const std::string& destination, const HeldFolder* into,
                          bool failIfExists, const Owner& reader, const SourceVolume& volume,
                          std::vector<CopyLine>& lines) {
    void* shared = ::mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        lines.push_back({'E', std::string("cannot share the copy's progress: ") + std::strerror(errno)});
        return false;
    }
    auto* counter = new (shared) std::atomic<uint64_t>(0);
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        lines.push_back({'E', std::string("cannot start the copy: ") + std::strerror(errno)});
        ::munmap(shared, sizeof(std::atomic<uint64_t>));
        return false;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        std::vector<CopyLine> said;
        bool ok = false;
        if (!lumaris::platform::homefiles::BecomePersonOnThisThread(reader))
            said.push_back({'E', std::string("cannot read the volume as its reader: ") + std::strerror(errno)});
        else
            ok = CopyAttempts(sourceFd, source, destination, into, failIfExists, reader, volume, false, *counter,
                              said);
        std::string text;
        for (const CopyLine& line : said) {
            std::string one = line.text;
            for (char& c : one)
                if (c == '\n') c = ' ';
            text += line.kind + one + "\n";
        }
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(channel[1], text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::_exit(ok ? 0 : 1);
    }
    ::close(channel[1]);
    if (child < 0) {
        lines.push_back({'E', std::string("cannot start the copy: ") + std::strerror(errno)});
        ::close(channel[0]);
        ::munmap(shared, sizeof(std::atomic<uint64_t>));
        return false;
    }
    std::string text;
    uint64_t seen = counter->load();
    auto last = std::chrono::steady_clock::now();
    bool aborted = false, killed = false, ended = false;
    int status = 0;
    while (!ended) {
        pollfd wait{channel[0], POLLIN, 0};
        const int ready = ::poll(&wait, 1, 1000);
        if (ready > 0) {
            char buffer[4096];
            const ssize_t n = ::read(channel[0], buffer, sizeof buffer);
            if (n > 0 && text.size() < (1u << 20)) text.append(buffer, static_cast<size_t>(n));
        }
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child || (done < 0 && errno != EINTR)) {
            ended = true;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (counter->load() != seen) {
            seen = counter->load();
            last = now;
        } else if (!aborted && now - last > StallBound()) {
            aborted = true;
            last = now;
            std::string error;
            if (!lumaris::platform::diskimage::AbortVolume(volume.device, error))
                lines.push_back({'E', "the volume does not answer and cannot be given up: " + error});
        } else if (aborted && !killed && now - last > std::chrono::seconds(10)) {
            killed = true;
            last = now;
            ::kill(child, SIGKILL);
        } else if (killed && now - last > std::chrono::seconds(10)) {
            // Left to a background collection: nothing of it is waited for any longer.
            lumaris::platform::ReapKilledInBackground(child, std::chrono::seconds(60));
            break;
        }
    }
    for (;;) {  // what is left in the pipe
        char buffer[4096];
        const ssize_t n = ::read(channel[0], buffer, sizeof buffer);
        if (n <= 0 || text.size() >= (1u << 20)) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(channel[0]);
    ::munmap(shared, sizeof(std::atomic<uint64_t>));
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.size() > 1 && (line[0] == 'E' || line[0] == 'W')) lines.push_back({line[0], line.substr(1)});
        at = end == std::string::npos ? text.size() : end + 1;
    }
    if (aborted) lines.push_back({'E', "the volume stopped answering"});
    if (ended && WIFSIGNALED(status))
        lines.push_back({'E', "the copy was ended by signal " + std::to_string(WTERMSIG(status))});
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

namespace {

// sourceFd: the source folder held (a volume's root), or -1 for the folder at the path source.
bool CopyFolder(int sourceFd, const std::string& source, const std::string& destination, const HeldFolder* into,
                bool failIfExists, const std::optional<Owner>& sourcePerson) {
    // A FUSE volume is read only by whom it is served to: the copy is made as that person, and only
    // where that is whom the data belongs to.
    const SourceVolume volume = sourceFd >= 0 ? VolumeOf(sourceFd) : VolumeAt(source);
    if (sourceFd >= 0 && !volume.isVolume) {
        PDM_ERROR("Action", "Failed to copy assests from:%s to:%s with error:%s", source.c_str(),
                  destination.c_str(), "the volume is no longer mounted");
        return false;
    }
    const std::optional<Owner> actor = sourcePerson ? sourcePerson : volume.reader;
    if (volume.isVolume) {
        const uid_t reader = volume.reader ? volume.reader->uid : 0;
        const uid_t acting = actor ? actor->uid : ::geteuid();
        if (reader != acting) {
            PDM_ERROR("Action", "Failed to copy assests from:%s to:%s with error:%s", source.c_str(),
                      destination.c_str(), "the volume is served to another user than the copy is made as");
            return false;
        }
    }
    std::vector<CopyLine> lines;
    std::atomic<uint64_t> counter{0};
    const bool copied =
        volume.isVolume && volume.reader && ::geteuid() == 0
            ? CopyInPersonsProcess(sourceFd, source, destination, into, failIfExists, *volume.reader, volume, lines)
            : CopyAttempts(sourceFd, source, destination, into, failIfExists, actor, volume, volume.isVolume,
                           counter, lines);
    for (const CopyLine& line : lines) {
        if (line.kind == 'W')
            PDM_WARN("Action", "%s", line.text.c_str());
        else
            PDM_ERROR("Action", "Failed to copy assests from:%s to:%s with error:%s", source.c_str(),
                      destination.c_str(), line.text.c_str());
    }
    return copied;
}

}  // namespace

bool copyAssetFolder(const std::string& source, const std::string& destination, bool failIfExists,
                     const std::optional<lumaris::platform::homefiles::Owner>& sourcePerson) {
    return CopyFolder(-1, source, destination, nullptr, failIfExists, sourcePerson);
}

bool copyAssetFolder(int source, const std::string& sourceName, const std::string& destination, bool failIfExists,
                     const std::optional<lumaris::platform::homefiles::Owner>& sourcePerson) {
    if (source < 0) {
        errno = EBADF;
        return false;
    }
    return CopyFolder(source, sourceName, destination, nullptr, failIfExists, sourcePerson);
}

bool copyAssetFolder(int source, const std::string& sourceName, const HeldFolder& destination,
                     const std::optional<lumaris::platform::homefiles::Owner>& sourcePerson) {
    if (source < 0) {
        errno = EBADF;
        return false;
    }
    return CopyFolder(source, sourceName, destination.path(), &destination, false, sourcePerson);
}

bool copyAssetFolder(const std::string& source, const HeldFolder& destination,
                     const std::optional<lumaris::platform::homefiles::Owner>& sourcePerson) {
    return CopyFolder(-1, source, destination.path(), &destination, false, sourcePerson);
}

}  // namespace orvex::PackageDownloadManager

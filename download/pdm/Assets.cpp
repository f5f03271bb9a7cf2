#include "download/pdm/Assets.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "download/pdm/ExtractionDestination.h"
#include "download/pdm/PdmLog.h"
#include "download/unzip/UnzipHandler.h"
#include "foundation/DiskImageUtils.h"
#include "foundation/FileUtils.h"
#include "foundation/StringUtils.h"
#include "platform/homefiles/HeldFolder.h"

namespace orvex::PackageDownloadManager {
namespace {

using lumaris::platform::homefiles::HeldFolder;

constexpr OOBEUtils::WellKnownFolderId kTemporaryFolder = 18;
constexpr int kCopyAttempts = 4;
constexpr std::chrono::milliseconds kCopyRetryPause{100};

}  // namespace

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

bool ZIPAsset::unzipWithRetries(UnzipHandler& handler, int zipFd, const std::string& zipName,
                                const HeldFolder& destination, uint32_t attempts) {
    for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
        if (handler.extractAllFrom(zipFd, zipName, destination, false, -1)) return true;
    }
    PDM_WARN("ZIPAsset", "Error in unZip even after %d attempts. Source Package to unzip was: %s",
             static_cast<int>(attempts), zipName.c_str());
    return false;
}

int32_t ZIPAsset::extract() {
    UnzipHandler handler;
    bool ok = false;
    if (localFile_ >= 0) {
        // Reached once, as whom the file was read as: the kernel refuses what that person could not write.
        std::string why;
        const HeldFolder destination = OpenDestination(operationLocation_, localFilePerson_, &why);
        if (!destination.ok())
            PDM_ERROR("ZIPAsset", "Cannot open the extraction folder %s%s: %s", operationLocation_.c_str(),
                      localFilePerson_ ? " as the owner of the package's folder" : "", why.c_str());
        ok = destination.ok() && unzipWithRetries(handler, localFile_, localPath_, destination, kUnzipAttempts);
    } else {
        ok = unzipWithRetries(handler, localPath_, operationLocation_, kUnzipAttempts);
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
    if (!attachedHere_ && !createdMountFolder_.empty()) {
        ::rmdir(createdMountFolder_.c_str());
        createdMountFolder_.clear();
    }
}

int32_t DMGAsset::extract() {
    // A repeated extraction starts from a fresh mount.
    detachOwnImage();
    copied_ = false;

    std::string folder;
    std::string guid;
    if (!OOBEUtils::GetWellKnownFolder(kTemporaryFolder, folder) || !OOBEUtils::CreateGUID(guid) ||
        !OOBEUtils::AppendPathComponent(folder, guid) || ::mkdir(folder.c_str(), 0700) != 0) {
        return kActionFailed;
    }
    createdMountFolder_ = folder;

    std::string used;
    bool here = true;
    // The run's own checked file is attached through its descriptor, never whatever is at its name
    // now; the path only for a caller without a run.
    const bool mounted = localFile_ >= 0 ? OOBEUtils::MountDMGFile(localFile_, localPath_, folder, used, here)
                                         : OOBEUtils::MountDMG(localPath_, folder, used, here);
    if (!mounted) {
        detachOwnImage();
        return kActionFailed;
    }
    mountPoint_ = used;
    mountedHere_ = here;
    attachedHere_ = here;
    if (!here) detachOwnImage();  // shown elsewhere: only the unused folder goes

    // The volume holds the image's data: copied as whom the image file was read as.
    copied_ = copyAssetFolder(mountPoint_, operationLocation_, false, localFilePerson_);
    if (!copied_) {
        // Nothing needs the image any more.
        detachOwnImage();
        return kActionFailed;
    }
    return kActionDone;
}

namespace {

using lumaris::platform::homefiles::FileIdentity;
using lumaris::platform::homefiles::HeldFolder;
using lumaris::platform::homefiles::IdentityOf;

// Deeper trees than this are neither removed nor copied (each level holds a descriptor).
constexpr int kMaxCopyDepth = 128;
constexpr size_t kCopyPiece = 1 << 16;

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

std::string Below(const std::string& folder, const std::string& name) {
    return folder + "/" + name;
}

// Removes the entry name below parent through descriptors: a link (never followed), a file or a
// folder with everything in it, each only as the run's own (another user's entry stays: errno EPERM).
bool RemoveEntry(const HeldFolder& parent, const std::string& name, int depth) {
    struct stat st {};
    if (!parent.Stat(name, st)) return errno == ENOENT;
    if (S_ISLNK(st.st_mode)) return parent.RemoveLink(name) == 0;
    if (!S_ISDIR(st.st_mode)) return parent.RemoveFile(name) == 0;
    if (depth >= kMaxCopyDepth) {
        errno = ELOOP;
        return false;
    }
    const int fd = parent.OpenFolder(name, false, 0755);
    if (fd < 0) return false;
    const FileIdentity identity = IdentityOf(fd);
    const HeldFolder folder = HeldFolder::Adopt(fd, parent.person(), Below(parent.path(), name));
    for (const std::string& entry : folder.List())
        if (!RemoveEntry(folder, entry, depth + 1)) return false;
    return parent.RemoveFolder(name, identity) == 0;
}

bool CopyBytes(int from, int to) {
    char buffer[kCopyPiece];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
    }
}

// Copies the entries of the source folder open at sourceFd into the held folder made for them:
// files made exclusively, folders made here, links made as links; each with its permission bits.
bool CopyEntries(int sourceFd, const HeldFolder& to, int depth) {
    if (depth >= kMaxCopyDepth) {
        errno = ELOOP;
        return false;
    }
    const int listed = ::openat(sourceFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = listed < 0 ? nullptr : ::fdopendir(listed);
    if (entries == nullptr) {
        if (listed >= 0) ::close(listed);
        return false;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    const int listError = errno;
    ::closedir(entries);
    if (listError != 0) {
        errno = listError;
        return false;
    }
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(sourceFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        const mode_t mode = st.st_mode & 0777;
        if (S_ISLNK(st.st_mode)) {
            std::string target(PATH_MAX, '\0');
            const ssize_t n = ::readlinkat(sourceFd, name.c_str(), target.data(), target.size());
            if (n < 0) return false;
            if (static_cast<size_t>(n) >= target.size()) {
                errno = ENAMETOOLONG;
                return false;
            }
            target.resize(static_cast<size_t>(n));
            if (to.MakeLink(target, name) != 0) return false;
        } else if (S_ISDIR(st.st_mode)) {
            const Fd from(::openat(sourceFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (from.fd < 0) return false;
            bool created = false;
            const int made = to.OpenFolder(name, true, mode, &created);
            if (made < 0) return false;
            const HeldFolder folder = HeldFolder::Adopt(made, to.person(), Below(to.path(), name));
            if (!created) {
                errno = EEXIST;
                return false;
            }
            if (!CopyEntries(from.fd, folder, depth + 1)) return false;
        } else if (S_ISREG(st.st_mode)) {
            const Fd from(::openat(sourceFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (from.fd < 0) return false;
            const Fd out(to.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, mode));
            if (out.fd < 0 || !CopyBytes(from.fd, out.fd)) return false;
        } else {
            errno = ENOTSUP;  // a FIFO, a socket or a device is not copied
            return false;
        }
    }
    return true;
}

// One copy of the source folder to the name below the held parent: an existing folder there, or a
// link (never followed), goes first, or refuses the copy with failIfExists; anything else there stays
// and fails the copy. 1 copied, 0 failed (errno), -1 refused by failIfExists.
int CopyOnce(const std::string& source, const HeldFolder& parent, const std::string& name,
             bool failIfExists) {
    struct stat st {};
    if (parent.Stat(name, st)) {
        if ((S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) && failIfExists) return -1;
        if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
            if (!RemoveEntry(parent, name, 0)) return 0;
        } else {
            // Like the file manager's copy: an existing destination is not overwritten.
            errno = EEXIST;
            return 0;
        }
    } else if (errno != ENOENT) {
        return 0;
    }
    const Fd from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat sourceStat {};
    if (from.fd < 0 || ::fstat(from.fd, &sourceStat) != 0) return 0;
    bool created = false;
    const int made = parent.OpenFolder(name, true, sourceStat.st_mode & 0777, &created);
    if (made < 0) return 0;
    const HeldFolder folder = HeldFolder::Adopt(made, parent.person(), Below(parent.path(), name));
    if (!created) {
        errno = EEXIST;
        return 0;
    }
    return CopyEntries(from.fd, folder, 0) ? 1 : 0;
}

}  // namespace

bool copyAssetFolder(const std::string& source, const std::string& destination, bool failIfExists,
                     const std::optional<lumaris::platform::homefiles::Owner>& sourcePerson) {
    bool isFolder = false;
    if (!OOBEUtils::PathExists(source, isFolder) || !isFolder) return false;
    // The destination's folder is reached once (in a home as the person) and held for every attempt;
    // everything below it is made and removed through descriptors.
    std::string trimmed = destination;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const size_t slash = trimmed.find_last_of('/');
    const std::string parentPath = slash == std::string::npos ? "."
                                   : slash == 0               ? "/"
                                                              : trimmed.substr(0, slash);
    const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    HeldFolder parent;
    for (int attempt = 1; attempt <= kCopyAttempts; ++attempt) {
        int result = 0;
        if (name.empty() || name == "." || name == "..") {
            errno = EINVAL;
        } else {
            if (!parent.ok()) {
                // Found, never made: only whom the work is done as comes from the rule.
                HeldFolder::Options options = DestinationOptions(sourcePerson);
                options.create = false;
                parent = HeldFolder::Open(parentPath, options);
            }
            if (parent.ok()) result = CopyOnce(source, parent, name, failIfExists);
        }
        if (result < 0) return false;
        if (result > 0) return true;
        const std::error_code error(errno, std::generic_category());
        PDM_ERROR("Action", "Failed to copy assests from:%s to:%s with error:%s", source.c_str(),
                  destination.c_str(), error.message().c_str());
        if (attempt < kCopyAttempts) std::this_thread::sleep_for(kCopyRetryPause);
    }
    return false;
}

}  // namespace orvex::PackageDownloadManager

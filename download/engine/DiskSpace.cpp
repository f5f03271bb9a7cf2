/*
 * Works out how many bytes the current user may still write at a path, and names the cause of a
 * failed file operation. availableDiskSpace takes the smaller of the quota remainder and the free
 * space, both asked of the source in gSource, which is the Linux implementation unless
 * setDiskSpaceSource replaced it. That implementation opens a folder on the volume and puts its
 * questions to the descriptor. classifyDiskError needs these figures only when the failure left no
 * errno, and its pathMissing checks look at the real file system even with a replaced source.
 */
#include "download/engine/DiskSpace.h"

#include <fcntl.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "download/engine/EngineLog.h"
#include "download/engine/SystemError.h"
#include "download/engine/TransferErrorInfo.h"
#include "platform/homefiles/HeldFolder.h"

namespace gde {
namespace {

using lumaris::platform::homefiles::HeldFolder;

constexpr uint64_t kQuotaBlockSize = 1024;  // dqblk limits are in 1 KiB blocks

// Errors that mean "this volume has no quota we can ask about".
bool quotaUnsupported(int err) {
    switch (err) {
        case ENOSYS:
        case EOPNOTSUPP:
        case ENOTBLK:
        case ENODEV:
        case ENOENT:
        case EINVAL:
        case EPERM:  // quotactl refused by the sandbox
        case EACCES:
            return true;
        default:
            return false;
    }
}

// The mount source of the volume holding fd's file, for the device form of quotactl.
std::string mountSource(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return {};
    char want[32];
    // The third field of mountinfo is written as major:minor, for example 8:1, so the device
    // number is put in the same form.
    std::snprintf(want, sizeof want, "%u:%u", major(st.st_dev), minor(st.st_dev));
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device;
        fields >> id >> parent >> device;
        if (device != want) continue;
        // The number of optional fields before the separator varies, so type and source are
        // located from it and not by position; the + 3 below skips its three characters.
        size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source;
        tail >> type >> source;
        return source;
    }
    return {};
}

// A descriptor on the nearest folder of path (or path itself) the walk reaches; -1 with errno when
// the walk refuses the way (another user's link) or none can be reached.
int openVolumeAnchor(const std::string& path) {
    std::string p = path.empty() ? "." : path;
    while (true) {
        const HeldFolder held = HeldFolder::Open(p, HeldFolder::Options{});
        // The duplicate outlives held and belongs to the caller, who must close it.
        if (held.ok()) return ::fcntl(held.fd(), F_DUPFD_CLOEXEC, 0);
        // These errors send the search one folder up: for /a/b/c with only /a present it tries
        // /a/b/c, /a/b, then /a. A relative path ends at "." and an absolute one at "/", so the
        // loop stops.
        if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) return -1;
        size_t slash = p.find_last_of('/');
        if (slash == std::string::npos) {
            if (p == ".") return -1;
            p = ".";
        } else if (slash == 0) {
            if (p == "/") return -1;
            p = "/";
        } else {
            p.resize(slash);
        }
    }
}

// Whether nothing is at path (or its folder is missing), asked of the folder above it reached by the walk.
bool pathMissing(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const HeldFolder held = HeldFolder::Open(folder, HeldFolder::Options{});
    // Being denied access does not prove absence, so just these two errors count as missing.
    if (!held.ok()) return errno == ENOENT || errno == ENOTDIR;
    // A path ending in a slash names the folder that was just opened, so it exists.
    if (name.empty()) return false;
    struct stat st {};
    return !held.Stat(name, st) && (errno == ENOENT || errno == ENOTDIR);
}

long quotaCommand(int fd, int cmd, uid_t id, void* addr) {
#ifdef SYS_quotactl_fd
    long r = ::syscall(SYS_quotactl_fd, fd, cmd, id, addr);
    // Only a kernel without this call goes on to the device form; any other error is the answer.
    if (r == 0 || errno != ENOSYS) return r;
#endif
    std::string source = mountSource(fd);
    const size_t slash = source.find_last_of('/');
    // A source such as tmpfs is no device path. quotaUnsupported accepts ENOTBLK, so such a volume
    // ends up counted as having no quota.
    if (source.empty() || source.front() != '/' || slash + 1 == source.size()) {
        errno = ENOTBLK;
        return -1;
    }
    // The device is reached by the walks and named through its own descriptor: a block device of
    // root's, the very one the volume sits on, whatever a mount chose to call its source.
    const HeldFolder devices = HeldFolder::Open(slash == 0 ? "/" : source.substr(0, slash), HeldFolder::Options{});
    if (!devices.ok()) return -1;
    // O_PATH with O_NOFOLLOW opens a link itself, which then fails the block device test below.
    const int device =
        ::openat(devices.fd(), source.c_str() + slash + 1, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (device < 0) return -1;
    struct stat volume {}, st {};
    if (::fstat(fd, &volume) != 0 || ::fstat(device, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_uid != 0 ||
        st.st_rdev != volume.st_dev) {
        ::close(device);
        errno = ENOTBLK;
        return -1;
    }
    // quotactl wants a path, and this one leads to the very descriptor just checked, so a device
    // name changed meanwhile makes no difference.
    const std::string named = "/proc/self/fd/" + std::to_string(device);
    const long done = ::quotactl(cmd, named.c_str(), static_cast<int>(id), static_cast<caddr_t>(addr));
    // close may overwrite errno, which the callers read after a failure.
    const int saved = errno;
    ::close(device);
    errno = saved;
    return done;
}

class SystemDiskSpace : public DiskSpaceSource {
public:
    bool isSuperuser() override { return geteuid() == 0 || getuid() == 0; }

    int userQuotaState(const std::string& path, int& err) override {
        int fd = openVolumeAnchor(path);
        if (fd < 0) {
            err = errno;
            return -1;
        }
        uint32_t format = 0;
        long r = quotaCommand(fd, QCMD(Q_GETFMT, USRQUOTA), 0, &format);
        err = r == 0 ? 0 : errno;
        ::close(fd);
        if (r == 0) return 1;
        // ESRCH is the kernel's way of saying that quotas are off on this volume, so it is an
        // answer and not a failure.
        return err == ESRCH ? 0 : -1;
    }

    bool userQuota(const std::string& path, uid_t uid, QuotaRecord& out, int& err) override {
        int fd = openVolumeAnchor(path);
        if (fd < 0) {
            err = errno;
            return false;
        }
        struct dqblk q {};
        long r = quotaCommand(fd, QCMD(Q_GETQUOTA, USRQUOTA), uid, &q);
        err = r == 0 ? 0 : errno;
        ::close(fd);
        if (r != 0) return false;
        // Limits come in blocks but usage already in bytes: a limit of 2048 blocks becomes
        // 2,097,152 bytes.
        out.softLimitBytes = q.dqb_bsoftlimit * kQuotaBlockSize;
        out.hardLimitBytes = q.dqb_bhardlimit * kQuotaBlockSize;
        out.currentBytes = q.dqb_curspace;
        return true;
    }

    bool freeBytes(const std::string& path, uint64_t& out) override {
        // Asked first because openVolumeAnchor climbs to an existing folder and would report that
        // folder's space for a missing path.
        if (pathMissing(path)) return false;
        const int fd = openVolumeAnchor(path);
        if (fd < 0) return false;
        struct statvfs v {};
        const int r = ::fstatvfs(fd, &v);
        ::close(fd);
        if (r != 0) return false;
        // f_bfree includes the blocks reserved for root, f_bavail does not. Both count in units of
        // f_frsize: 1000 blocks of 4096 give 4,096,000 bytes.
        uint64_t blocks = geteuid() == 0 ? v.f_bfree : v.f_bavail;
        out = blocks * v.f_frsize;
        return true;
    }
};

SystemDiskSpace gSystemSource;
std::atomic<DiskSpaceSource*> gSource{&gSystemSource};

}  // namespace

void setDiskSpaceSource(DiskSpaceSource* source) {
    gSource.store(source ? source : &gSystemSource);
}

int util_GetQuotaSize(const std::string& path, uint64_t& available) {
    DiskSpaceSource* source = gSource.load();
    // Returns before available is touched, so a caller should read it only on result 1.
    if (source->isSuperuser()) return 0;
    available = 0;
    int err = 0;
    int state = source->userQuotaState(path, err);
    if (state < 0) {
        if (quotaUnsupported(err)) return 0;
        logError(
            __func__,
            "Error util_GetQuotaSize got (%d) while querying isQutoaEnabled. Errorno (%d). error msg -- %s",
            state, err, systemErrorText(err).c_str());
        return -1;
    }
    if (state == 0) return 0;
    logTrace("isQutoaEnabled %d userID %u ", state, static_cast<unsigned>(geteuid()));

    QuotaRecord quota;
    if (!source->userQuota(path, geteuid(), quota, err)) {
        logError(__func__,
                 "Error util_GetQuotaSize got error (%d) while querying quota information. Errorno (%d). "
                 "error msg "
                 "-- %s",
                 -1, err, systemErrorText(err).c_str());
        return -1;
    }
    logTrace("dqb_bsoftlimit (%llu) ?", static_cast<unsigned long long>(quota.softLimitBytes));
    logTrace("dqb_bhardlimit (%llu) ?", static_cast<unsigned long long>(quota.hardLimitBytes));
    logTrace("dqb_curbytes (%llu) ?", static_cast<unsigned long long>(quota.currentBytes));
    // The soft limit wins when it is set; both being zero means the user has no limit.
    uint64_t limit = quota.softLimitBytes != 0 ? quota.softLimitBytes : quota.hardLimitBytes;
    if (limit == 0) {
        logTrace(
            "Note there is Quota on system and not configured or zero quotaLimit specified for this user. "
            "Treating "
            "as quota not enabled.");
        return 0;
    }
    // A limit of 1000 with 400 used leaves 600. At or over the limit available stays 0 and the
    // result is still 1, so the caller sees no room and not a missing quota.
    if (limit > quota.currentBytes) available = limit - quota.currentBytes;
    logTrace("outAvailableQuotaSize (%llu) ?", static_cast<unsigned long long>(available));
    return 1;
}

bool availableDiskSpace(const std::string& path, uint64_t& out) {
    out = 0;
    uint64_t quota = 0;
    int quotaResult = util_GetQuotaSize(path, quota);
    if (quotaResult == -1) {
        logError(__func__, "Error util_GetQuotaSize got error.");
        return false;
    }
    if (quotaResult == 1) logTrace("availableQuotaSize ... %llu", static_cast<unsigned long long>(quota));
    uint64_t freeSize = 0;
    // A volume that cannot be asked (its folder gone meanwhile) tells nothing: no answer, not 0 free.
    if (!gSource.load()->freeBytes(path, freeSize)) return false;
    logTrace("freeDiskSpace ... %llu", static_cast<unsigned long long>(freeSize));
    // A quota remainder of 600 with 10000 bytes free gives 600.
    out = quotaResult == 1 ? std::min(quota, freeSize) : freeSize;
    return true;
}

bool hasEnoughDiskSpace(const std::string& path, uint64_t required) {
    uint64_t available = 0;
    // Exactly the required bytes are not enough, which matches the <= in classifyDiskError. A
    // volume that gives no answer also counts as not enough.
    return availableDiskSpace(path, available) && available > required;
}

int64_t classifyDiskError(const std::string& path, uint64_t required, int systemError) {
    if (systemError == ENOSPC || systemError == EDQUOT) return kDiskFullCode;
    // Any other failure the system named is that failure, never a full disk.
    if (systemError != 0) return systemError;
    if (pathMissing(path)) return ENOENT;
    // Only a volume that answers with too little room is full; one that cannot be asked is not.
    uint64_t available = 0;
    // The path can vanish between the check above and this query, so it is looked for again before
    // the general code is chosen.
    if (!availableDiskSpace(path, available)) return pathMissing(path) ? ENOENT : kOtherFileSystemCode;
    if (available <= required) return kDiskFullCode;
    logTrace("some exception has come");
    return kOtherFileSystemCode;
}

}  // namespace gde

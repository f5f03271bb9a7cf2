#include "platform/diskimage/ImageRegistry.h"

#include <fcntl.h>
#include <json/writer.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "platform/diskimage/ImageFile.h"
#include "platform/folders/Profile.h"
#include "platform/homefiles/FileAtPath.h"
#include "platform/homefiles/HeldFolder.h"
#include "platform/homefiles/MadeFolder.h"
#include "platform/json/ReadJson.h"
#include "platform/ownfiles/OwnFiles.h"
#include "platform/plist/Plist.h"
#include "platform/process/Spawn.h"

namespace lumaris::platform::diskimage {
namespace {

std::string StripSlashes(std::string p) {
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

// The registry's folder and the file's name in it.
struct RegistryPlace {
    std::string folder;
    std::string name;
};

RegistryPlace PlaceOf(const std::string& registry) {
    const size_t slash = registry.find_last_of('/');
    if (slash == std::string::npos) return {".", registry};
    return {slash == 0 ? "/" : registry.substr(0, slash), registry.substr(slash + 1)};
}

// The system root the registry's folder lies in (the profile's systemRoot, without trailing slashes),
// or empty when it lies elsewhere or the system root is "/".
std::string SystemRootAbove(const std::string& folder) {
    const std::string root = StripSlashes(Profile::Current()->SystemRoot());
    if (root.empty() || root == "/") return {};
    return folder.rfind(root + "/", 0) == 0 || folder == root ? root : std::string();
}

// The registry's folder (made with its parents, 0755, when create is set), as ownfiles takes it;
// -1 when it is missing or refused (error set then, unless it is only missing). Below the system
// root, that root is reached first and only its folders below are made: a system root that is not
// there is the profile's fault (ENOENT, error set), and nothing is made for it.
int OpenRegistryFolder(const std::string& registry, bool create, std::string* error) {
    std::string why;
    const std::string folder = PlaceOf(registry).folder;
    const std::string root = SystemRootAbove(folder);
    int fd = -1;
    if (root.empty()) {
        fd = ownfiles::OpenOwnFolder(folder, 0755, create, &why);
    } else {
        const int rootFd = ownfiles::OpenOwnFolder(root, 0755, false, &why);
        if (rootFd < 0 && errno == ENOENT) {
            if (error)
                *error =
                    homefiles::SystemRootNotThere(root) + "; the image record " + registry + " is not made";
            errno = ENOENT;
            return -1;
        }
        if (rootFd >= 0) {
            const std::string below =
                folder.size() > root.size() ? folder.substr(root.size() + 1) : std::string();
            fd = ownfiles::OpenOwnFolderAt(rootFd, root, below, 0755, create, &why);
            const int saved = errno;
            ::close(rootFd);
            errno = saved;
        }
    }
    const int refused = errno;
    if (fd < 0 && error && !(refused == ENOENT && !create)) *error = "image registry folder refused: " + why;
    errno = refused;
    return fd;
}

// Holds an exclusive lock on "<registry>.lock" for its lifetime. The lock file is its owner's only,
// so no other user can open it and hold the lock. Each holder counts itself in the file as it takes
// the lock, so a waiter tells a lock passed along (many attaches at once, each brief) from one that a
// single holder keeps: it waits while the count moves, and gives up once kLockWait passed without a
// new holder, or kLockWaitInAll in all.
constexpr auto kLockWait = std::chrono::seconds(10);
constexpr auto kLockWaitInAll = std::chrono::minutes(2);

class RegistryLock {
public:
    // why (when given) gets why the lock's folder is refused or missing.
    explicit RegistryLock(const std::string& registry, std::string* why = nullptr) {
        const int folder = OpenRegistryFolder(registry, true, why);
        if (folder < 0) return;
        fd_ = ownfiles::OpenOwnFile(folder, PlaceOf(registry).name + ".lock", O_RDWR | O_CREAT, 0600);
        ::close(folder);
        if (fd_ < 0) return;
        struct stat st {};
        if (::fstat(fd_, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd_, 0600);
        const auto start = std::chrono::steady_clock::now();
        auto deadline = start + kLockWait;
        uint64_t seen = Count();
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                Close();
                return;
            }
            const auto now = std::chrono::steady_clock::now();
            if (const uint64_t count = Count(); count != seen) {
                seen = count;  // another holder took it since: the lock moves
                deadline = std::min(now + kLockWait, start + kLockWaitInAll);
            }
            if (now >= deadline) {
                Close();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const uint64_t next = Count() + 1;
        (void)!::pwrite(fd_, &next, sizeof next, 0);
    }
    ~RegistryLock() { Close(); }
    bool Held() const { return fd_ >= 0; }

private:
    // The holders counted in the lock file so far (0 in an empty one).
    uint64_t Count() const {
        uint64_t count = 0;
        return ::pread(fd_, &count, sizeof count, 0) == static_cast<ssize_t>(sizeof count) ? count : 0;
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

// The largest record file read: far more than any number of attached images needs.
constexpr size_t kMaxRegistryBytes = 1 << 20;

// The records at path. False with error when the file is damaged (moved aside: nothing listed) or
// cannot be read; `held` is set then when something that is not this process's record (a link, a
// FIFO, another user's file) or a folder that is refused is in the way, which nothing may replace.
bool Load(const std::string& path, std::vector<AttachedImage>& out, std::string& error, bool& held) {
    out.clear();
    held = false;
    std::string refused;
    const int folder = OpenRegistryFolder(path, false, &refused);
    if (folder < 0) {
        // Missing is nothing attached yet; a missing system root is said.
        held = errno != ENOENT || !refused.empty();
        if (held) error = refused;
        return !held;
    }
    const std::string name = PlaceOf(path).name;
    std::string text;
    const bool read = ownfiles::ReadOwnFile(folder, name, kMaxRegistryBytes, text);
    const int readError = errno;
    if (!read && readError == ENOENT) {
        ::close(folder);
        return true;  // nothing attached yet
    }
    if (!read && readError != EFBIG) {
        // A link, a FIFO, a device or another user's file: left where it is, and nothing is listed.
        ::close(folder);
        error = "image registry " + path + " cannot be read: " + std::strerror(readError);
        held = true;
        return false;
    }
    Json::Value root;
    bool ok = read && ReadJson(text, root) && root.isObject() && root["images"].isArray();
    if (ok) {
        for (const auto& item : root["images"]) {
            if (!item.isObject() || !item["image-path"].isString() || !item["mount-point"].isString() ||
                !item["dev-entry"].isString()) {
                ok = false;
                break;
            }
            AttachedImage image;
            image.imagePath = item["image-path"].asString();
            image.mountPoint = item["mount-point"].asString();
            image.devEntry = item["dev-entry"].asString();
            const Json::Value& volume = item["volume"];
            if (volume.isObject()) {
                if (!volume["device"].isUInt64() || !volume["server-pid"].isInt() ||
                    !volume["keeper-pid"].isInt() || !volume["reader-uid"].isUInt() ||
                    !volume["mounted-at"].isString()) {
                    ok = false;
                    break;
                }
                image.mounted = true;
                image.device = volume["device"].asUInt64();
                image.serverPid = volume["server-pid"].asInt();
                image.keeperPid = volume["keeper-pid"].asInt();
                image.readerUid = volume["reader-uid"].asUInt();
                image.mountedAt = volume["mounted-at"].asString();
                if (volume["mount-id"].isUInt64()) image.mountId = volume["mount-id"].asUInt64();
                if (volume["unique-mount-id"].isUInt64())
                    image.uniqueMountId = volume["unique-mount-id"].asUInt64();
            }
            out.push_back(std::move(image));
        }
    }
    if (!ok) {
        out.clear();
        error = "image registry " + path + " is damaged; starting clean";
        // Over an earlier damaged record of its own only; else it stays, and nothing may replace it.
        if (!ownfiles::NameOwnFile(folder, name, name + ".damaged")) {
            error = "image registry " + path + " is damaged and cannot be moved aside: " + std::strerror(errno);
            held = true;
        }
    }
    ::close(folder);
    return ok;
}

bool Save(const std::string& path, const std::vector<AttachedImage>& images, std::string& error) {
    Json::Value root(Json::objectValue);
    root["images"] = Json::Value(Json::arrayValue);
    for (const auto& img : images) {
        Json::Value item(Json::objectValue);
        item["image-path"] = img.imagePath;
        item["mount-point"] = img.mountPoint;
        item["dev-entry"] = img.devEntry;
        if (img.mounted) {
            Json::Value volume(Json::objectValue);
            volume["device"] = Json::UInt64(img.device);
            volume["server-pid"] = img.serverPid;
            volume["keeper-pid"] = img.keeperPid;
            volume["reader-uid"] = Json::UInt(img.readerUid);
            volume["mounted-at"] = img.mountedAt;
            volume["mount-id"] = Json::UInt64(img.mountId);
            volume["unique-mount-id"] = Json::UInt64(img.uniqueMountId);
            item["volume"] = volume;
        }
        root["images"].append(item);
    }
    std::string text = Json::writeString(Json::StreamWriterBuilder(), root) + "\n";
    const int folder = OpenRegistryFolder(path, true, &error);
    if (folder < 0) return false;
    const std::string name = PlaceOf(path).name;
    // Written under a fresh name, then named last; everyone may list the images: the record is 0644.
    std::string tmp;
    const int fd = ownfiles::MakeOwnTempFile(folder, name + ".tmp", 0644, tmp);
    if (fd < 0) {
        error = "cannot write in " + PlaceOf(path).folder + ": " + std::strerror(errno);
        ::close(folder);
        return false;
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || !ownfiles::NameOwnFile(folder, tmp, name)) {
        error = "cannot write " + path + (ok ? std::string(": ") + std::strerror(errno) : std::string());
        ::unlinkat(folder, tmp.c_str(), 0);
        ::close(folder);
        return false;
    }
    ::close(folder);
    return true;
}

std::string NextDevEntry(const std::vector<AttachedImage>& images) {
    std::set<std::string> used;
    for (const auto& img : images)
        used.insert(img.devEntry);
    for (int n = 4;; ++n) {
        std::string dev = "/dev/disk" + std::to_string(n);
        if (!used.count(dev)) return dev;
    }
}

}  // namespace

std::string RegistryPath() {
    auto profile = Profile::Current();
    const Json::Value& key = profile->Raw()["imageRegistry"];
    if (key.isString() && !key.asString().empty()) return key.asString();
    return profile->SystemPath("/var/run/lumaris-diskimages.json");
}

bool ListAttachedImages(std::vector<AttachedImage>& out, std::string& error) {
    const std::string path = RegistryPath();
    RegistryLock lock(path);
    bool held = false;
    return Load(path, out, error, held);
}

bool AttachImage(const std::string& imagePath, const std::string& mountPoint, AttachedImage& attached,
                 std::string& error) {
    const int fd = OpenImage(imagePath, error);
    if (fd < 0) return false;
    const bool ok = AttachImageAt(fd, imagePath, mountPoint, attached, error);
    ::close(fd);
    return ok;
}

std::string MountPointRefusal(const std::string& mountPoint, const std::string& why) {
    return why.empty() ? "mount point is not a folder: " + mountPoint : "mount point " + why;
}

std::string OpenImageRefusal(const std::string& imagePath, int error) {
    if (error == EACCES || error == EPERM) return "permission denied: " + imagePath + " may not be read by this user: refused";
    return "cannot open " + imagePath + ": " + std::strerror(error);
}

namespace {

// The descriptor number of an open descriptor's path and whose it is (0: this process's), or false.
bool DescriptorPath(const std::string& path, pid_t& holder, int& number) {
    auto digits = [](const std::string& text, long max, long& value) {
        if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos ||
            (text.size() > 1 && text[0] == '0'))
            return false;
        value = std::stol(text);
        return value <= max;
    };
    std::string rest;
    holder = 0;
    if (path.rfind("/dev/fd/", 0) == 0) {
        rest = path.substr(8);
    } else if (path.rfind("/proc/", 0) == 0) {
        const size_t slash = path.find('/', 6);
        if (slash == std::string::npos || path.compare(slash, 4, "/fd/") != 0) return false;
        const std::string who = path.substr(6, slash - 6);
        long pid = 0;
        if (who != "self" && who != "thread-self" && !digits(who, INT32_MAX, pid)) return false;
        holder = pid == ::getpid() ? 0 : static_cast<pid_t>(pid);
        rest = path.substr(slash + 4);
    } else {
        return false;
    }
    long fd = 0;
    if (!digits(rest, INT32_MAX, fd)) return false;
    number = static_cast<int>(fd);
    return true;
}

// The open file named by a descriptor's path, opened again for reading only when the descriptor
// itself is open for reading (an O_PATH or write-only one grants no read); -1 with why.
int OpenDescriptorPath(pid_t holder, int number, std::string& why) {
    int own = number;
    if (holder != 0) {
        // The very open file of that process, never its name: opened again as this process it would
        // give what the holder could only name.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, holder, 0));
        own = pidfd < 0 ? -1 : static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, number, 0));
        const int error = errno;
        if (pidfd >= 0) ::close(pidfd);
        if (own < 0 && ::geteuid() != 0 && (error == EPERM || error == ENOSYS)) {
            // Without root the name is opened again as before: the kernel checks the file's own
            // permission against this user, who gains nothing the holder could only name.
            const std::string name = "/proc/" + std::to_string(holder) + "/fd/" + std::to_string(number);
            const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0) why = std::strerror(errno);
            return fd;
        }
        if (own < 0) {
            why = std::string("its descriptor cannot be taken: ") + std::strerror(error);
            return -1;
        }
    }
    const int flags = ::fcntl(own, F_GETFL);
    int fd = -1;
    if (flags < 0) {
        why = std::string("no open descriptor: ") + std::strerror(errno);
    } else if ((flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_WRONLY) {
        why = "the descriptor is not open for reading";
    } else {
        const std::string self = "/proc/self/fd/" + std::to_string(own);
        fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) why = std::strerror(errno);
    }
    if (holder != 0) ::close(own);
    return fd;
}

}  // namespace

int OpenImage(const std::string& imagePath, std::string& error) {
    pid_t holder = 0;
    int number = -1;
    std::string why;
    if (DescriptorPath(imagePath, holder, number)) {
        const int fd = OpenDescriptorPath(holder, number, why);
        if (fd < 0) error = "cannot open " + imagePath + ": " + why;
        return fd;
    }
    std::string absolute = imagePath;
    if (!imagePath.empty() && imagePath[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            error = "cannot open " + imagePath + ": " + std::strerror(errno);
            return -1;
        }
        absolute = std::string(cwd) + "/" + imagePath;
    }
    const int fd = homefiles::OpenFileAtPath(absolute, &why);
    if (fd >= 0) return fd;
    const int refused = errno;
    if (refused == ENOTDIR && !why.empty())
        // Something on the way is no folder: the walk names which.
        error = OpenImageRefusal(imagePath, refused) + " (" + why + ")";
    else if (refused == EACCES || refused == ENOENT || refused == ENOTDIR || why.empty())
        error = OpenImageRefusal(imagePath, refused);
    else
        error = "the image " + imagePath + " is refused: " + why;
    return -1;
}

bool AttachImageAt(int fd, const std::string& imagePath, const std::string& mountPoint,
                   AttachedImage& attached, std::string& error) {
    std::string plist;
    int err = 0;
    const ReadStatus read = ReadImagePlistAt(fd, plist, err);
    if (read != ReadStatus::Ok) {
        error = "not recognized: " + imagePath + ": " +
                (read == ReadStatus::NoTrailer    ? std::string("shorter than an image's trailer")
                 : read == ReadStatus::BadTrailer ? std::string("its trailer names no property list within the file")
                 : read == ReadStatus::OpenFailed ? "not a regular file that can be read (" + std::string(std::strerror(err)) + ")"
                                                  : "cannot be read: " + std::string(std::strerror(err)));
        return false;
    }
    const std::string mp = StripSlashes(mountPoint);
    if (mp.empty() || mp.front() != '/') {
        error = "mount point is not a folder: " + mountPoint;
        return false;
    }
    // Reached as every folder a user names is (the walks), never by a link of another user's.
    std::string why;
    const auto held = homefiles::HeldFolder::Open(mp, {}, &why);
    struct stat st {};
    if (!held.ok() || ::fstat(held.fd(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = MountPointRefusal(mountPoint, why);
        return false;
    }
    attached = AttachedImage{};
    attached.imagePath = imagePath;
    attached.mountPoint = mp;
    return RecordImage(attached, error);
}

// The records at path for a change, read while lock (made here) holds the registry. False with error
// when it cannot be locked, or when what is in the way may not be replaced; a damaged file (moved
// aside) reads as none.
bool LoadToChange(const std::string& path, std::optional<RegistryLock>& lock,
                  std::vector<AttachedImage>& images, std::string& error) {
    std::string refused;
    lock.emplace(path, &refused);
    if (!lock->Held()) {
        error = refused.empty() ? "cannot lock " + path : refused;
        return false;
    }
    std::string loadError;
    bool held = false;
    if (!Load(path, images, loadError, held) && held) {
        error = loadError;
        return false;
    }
    return true;
}

bool RecordImage(AttachedImage& image, std::string& error) {
    image.mountPoint = StripSlashes(image.mountPoint);
    const std::string path = RegistryPath();
    std::optional<RegistryLock> lock;
    std::vector<AttachedImage> images;
    if (!LoadToChange(path, lock, images, error)) return false;
    for (const auto& img : images) {
        if (img.mountPoint == image.mountPoint) {
            error = "resource busy: " + image.mountPoint;
            return false;
        }
    }
    image.devEntry = NextDevEntry(images);
    images.push_back(image);
    return Save(path, images, error);
}

bool DetachImage(const std::string& target, std::string& error, AttachedImage* removed) {
    const std::string path = RegistryPath();
    std::optional<RegistryLock> lock;
    std::vector<AttachedImage> images;
    if (!LoadToChange(path, lock, images, error)) return false;
    const std::string wanted = StripSlashes(target);
    for (auto it = images.begin(); it != images.end(); ++it) {
        if (it->mountPoint == wanted || it->devEntry == wanted || it->devEntry + "s1" == wanted) {
            if (removed) *removed = *it;
            images.erase(it);
            return Save(path, images, error);
        }
    }
    error = "No such file or directory";
    return false;
}

void DropVolumeRecord(const std::string& mountPoint, int keeperPid) {
    const std::string path = RegistryPath();
    RegistryLock lock(path);
    if (!lock.Held()) return;
    std::vector<AttachedImage> images;
    std::string error;
    bool held = false;
    if (!Load(path, images, error, held)) return;
    for (auto it = images.begin(); it != images.end(); ++it) {
        if (it->mounted && it->mountPoint == mountPoint && it->keeperPid == keeperPid) {
            images.erase(it);
            Save(path, images, error);
            return;
        }
    }
}

std::string InfoPlist(const std::vector<AttachedImage>& images) {
    Json::Value root(Json::objectValue);
    root["images"] = Json::Value(Json::arrayValue);
    for (const auto& img : images) {
        Json::Value disk(Json::objectValue);
        disk["dev-entry"] = img.devEntry;
        Json::Value volume(Json::objectValue);
        volume["dev-entry"] = img.devEntry + "s1";
        volume["mount-point"] = img.mountPoint;
        Json::Value item(Json::objectValue);
        item["image-path"] = img.imagePath;
        item["removable"] = true;
        item["system-entities"] = Json::Value(Json::arrayValue);
        item["system-entities"].append(disk);
        item["system-entities"].append(volume);
        root["images"].append(item);
    }
    return plist::Write(root);
}

std::string HdiutilPath() {
    return ToolPath("hdiutil", "/usr/bin/hdiutil");
}

bool StartDetach(const std::string& volumePath) {
    return StartTool({HdiutilPath(), "detach", volumePath, "-quiet"});
}

}  // namespace lumaris::platform::diskimage

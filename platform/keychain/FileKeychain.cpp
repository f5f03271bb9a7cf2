/*
 * Stores keychain items as sealed files, one for each combination of class, service and account,
 * in a folder per domain that also holds the sealing key and a lock file. An operation on items
 * opens the folder, takes its lock (shared to read, exclusive to change), then loads the key where
 * records must be read or written. Item references hold only domain, folder and file name, so they
 * can go stale and are resolved anew on each use. Creating an item is what makes the folder and
 * the key; access objects live in memory until an item is created with them.
 */
#include "platform/keychain/FileKeychain.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/folders/Profile.h"
#include "platform/folders/SystemFolders.h"
#include "platform/homefiles/HeldFolder.h"
#include "platform/keychain/RecordCodec.h"

namespace lumaris::platform::keychain {
namespace {

// None of these names can pass for a record, which is 64 characters followed by the record suffix;
// RecordNames relies on that.
constexpr char kKeyFile[] = ".keychain.key";
constexpr char kLockFile[] = ".keychain.lock";
constexpr char kRecordSuffix[] = ".item";
constexpr char kTempPrefix[] = ".tmp-";
// The longest key or record file read; a record holds at most a few hundred kilobytes.
constexpr size_t kMaxFileBytes = 1024 * 1024;

// Process-wide and read once at the start of each wait, so a change does not affect a wait already
// running.
std::atomic<int64_t> gLockDeadlineMs{2000};

std::chrono::milliseconds LockDeadline() {
    return std::chrono::milliseconds(gLockDeadlineMs.load());
}

// The clock the kernel stamps files with, so that an item and a file written after it compare in
// the order they were written (the finer realtime clock can run ahead of a later file's time).
int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Errors without a case of their own, ENOENT among them, come out as errSecIO; callers that care
// about a missing file test for it first.
OSStatus StatusOfErrno(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
            return errSecDskFull;
        case EACCES:
        case EPERM:
        case EROFS:
            return errSecWrPerm;
        case ENOMEM:
            return errSecAllocate;
        default:
            return errSecIO;
    }
}

// Owns one descriptor and closes it on every return path. Copying is off because two owners would
// close the same number twice, perhaps after it had been reused.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool TrustedOwner(uid_t uid) {
    return uid == 0 || uid == ::geteuid();
}

// Opens the keychain folder: its parents through the walk (HeldFolder: no link of another user's on the
// way; made 0755 when asked), the folder itself without following a link (made 0700 when asked). An existing folder is used only when it belongs to the
// process user or root and group and others cannot write it; one of ours is kept 0700. -1 with status
// set otherwise (errSecNoSuchKeychain when it is missing, errSecWrPerm when it is refused).
int OpenFolder(const std::string& folder, bool create, OSStatus& status) {
    status = errSecSuccess;
    // A relative path would depend on the working directory, so it is answered like a missing
    // keychain.
    if (folder.empty() || folder[0] != '/') {
        status = errSecNoSuchKeychain;
        return -1;
    }
    std::string trimmed = folder;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    // "/a/b" splits into "/a" and "b"; for "/b" the slash is at 0 and the parent is the root
    // itself.
    const std::string parent = slash == 0 ? "/" : trimmed.substr(0, slash);
    const std::string name = trimmed.substr(slash + 1);
    homefiles::HeldFolder::Options options;
    options.create = create;
    options.mode = 0755;
    const auto held = homefiles::HeldFolder::Open(parent, options);
    if (!held.ok()) {
        // The reason comes from errno, so no other call may be put between Open and this branch.
        status = errno == ENOENT ? errSecNoSuchKeychain : StatusOfErrno(errno);
        return -1;
    }
    const int parentFd = held.fd();
    // EEXIST is no failure: the folder may be old or just made by another process, and the checks
    // below apply to it either way.
    if (create && ::mkdirat(parentFd, name.c_str(), 0700) != 0 && errno != EEXIST) {
        status = StatusOfErrno(errno);
        return -1;
    }
    // A symbolic link or a plain file under the name fails here and is reported as errSecWrPerm.
    int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        status = errno == ENOENT ? errSecNoSuchKeychain : errSecWrPerm;
        return -1;
    }
    struct stat st {};
    // The checks run on the open descriptor, so the folder checked is the one used even if the
    // name is pointed elsewhere meanwhile. Mode 0755 passes, 0775 is refused.
    if (::fstat(fd, &st) != 0 || !TrustedOwner(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        status = errSecWrPerm;
        return -1;
    }
    // Only our own folder is tightened. A root-owned 0755 folder opened by an ordinary user is
    // used as it is, since that user could not change its mode.
    if ((st.st_mode & 07777) != 0700 && st.st_uid == ::geteuid() && ::fchmod(fd, 0700) != 0) {
        // Taken before close, which may overwrite errno.
        status = StatusOfErrno(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Opens a file of the folder without following a link or blocking; only a regular file of the process
// user or root is kept (else -1, errno EPERM).
int OpenFileAt(int dir, const char* name, int flags, mode_t mode = 0600) {
    // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer before the type check
    // below could turn it away.
    int fd = ::openat(dir, name, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !TrustedOwner(st.st_uid)) {
        ::close(fd);
        // Set after close so that callers see EPERM whatever close left behind; FolderLock tells a
        // refused file from other failures by it.
        errno = EPERM;
        return -1;
    }
    return fd;
}

// Removes temporary files left by writers that died. Called with the folder's lock held: no writer
// is in the middle of a write then.
void RemoveStaleTemporaryFiles(int dir) {
    // A separate descriptor is needed because fdopendir takes it over and closedir closes it,
    // while dir still belongs to the caller.
    int listFd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return;
    DIR* listing = ::fdopendir(listFd);
    if (!listing) {
        ::close(listFd);
        return;
    }
    // Names are gathered first and removed after the listing is closed, so the directory does not
    // change while it is being read.
    std::vector<std::string> stale;
    while (dirent* entry = ::readdir(listing)) {
        if (std::strncmp(entry->d_name, kTempPrefix, sizeof kTempPrefix - 1) == 0) stale.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    for (const std::string& name : stale) ::unlinkat(dir, name.c_str(), 0);
}

// The folder's lock, shared or exclusive, held for the object's life. It is waited for until a
// deadline, then given up (errSecInteractionNotAllowed).
class FolderLock {
public:
    // The flock belongs to this open of the file, so it also keeps threads of one process apart; a
    // second exclusive lock on the same folder in one call chain would wait out the deadline
    // against itself. The lock file must stay in place, since processes locking two different
    // files under the name would not exclude each other.
    FolderLock(int dir, bool exclusive) {
        // Only an exclusive lock creates the file. A shared lock in a folder without one ends with
        // ENOENT, which readers take to mean that there are no items.
        fd_ = OpenFileAt(dir, kLockFile, exclusive ? O_RDWR | O_CREAT : O_RDWR);
        // Covers a lock file the process may read but not write, such as root's. EPERM is left out
        // because there OpenFileAt has refused the file itself.
        if (fd_ < 0 && !exclusive && errno != EPERM) fd_ = OpenFileAt(dir, kLockFile, O_RDONLY);
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + LockDeadline();
        // flock has no timeout of its own, so a non-blocking attempt is repeated every 2 ms. The
        // attempt comes before the deadline test, so even a deadline of 0 gets one try.
        while (::flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
            if (errno != EINTR && errno != EWOULDBLOCK) {
                error_ = errno;
                return;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                timedOut_ = true;
                error_ = EWOULDBLOCK;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        held_ = true;
        // A shared lock is enough here too, as it keeps out writers, which hold the exclusive one.
        RemoveStaleTemporaryFiles(dir);
    }
    ~FolderLock() {
        // Closing the descriptor is also what gives the lock up.
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool Held() const { return held_; }
    int Error() const { return error_; }
    // The status to answer when the lock is not held.
    OSStatus Status() const {
        if (timedOut_) return errSecInteractionNotAllowed;
        // ELOOP is a symbolic link in place of the lock file; like a refused file it counts as a
        // permission problem, not as an I/O error.
        return error_ == EPERM || error_ == ELOOP ? errSecWrPerm : StatusOfErrno(error_);
    }

private:
    int fd_ = -1;
    int error_ = 0;
    bool held_ = false;
    bool timedOut_ = false;
};

// Reads into a local string and swaps at the end, so the caller's string changes only on success.
// A missing file is told apart from one that cannot be opened, because LoadKey makes a new key
// only for the first.
OSStatus ReadWhole(int dir, const std::string& name, std::string& out) {
    Fd fd(OpenFileAt(dir, name.c_str(), O_RDONLY));
    if (fd.get() < 0) return errno == ENOENT ? errSecItemNotFound : errSecDecode;
    std::string content;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errSecIO;
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
        // Tested after each piece, so an oversized file costs at most the limit plus one buffer of
        // memory. Exactly 1048576 bytes still passes.
        if (content.size() > kMaxFileBytes) return errSecDecode;
    }
    out.swap(content);
    return errSecSuccess;
}

// A write may take only part of the data: after 4096 of 10000 bytes the next one starts at offset
// 4096 with 5904 left. A result of 0 counts as failure, as the loop might otherwise not end.
bool WriteAllTo(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes the bytes to a new 0600 temporary file in the folder, syncs it and renames it over the name.
OSStatus ReplaceFile(int dir, const std::string& name, const std::string& bytes) {
    std::string temp;
    int fd = -1;
    // Another name is tried only when the drawn one exists; any other error ends the loop at once.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        unsigned char random[6];
        if (RAND_bytes(random, sizeof random) != 1) return errSecAllocate;
        static const char kHex[] = "0123456789abcdef";
        temp = kTempPrefix;
        for (unsigned char c : random) {
            // Each byte gives two digits, the high half first: 0xa7 becomes "a7", so six bytes
            // make a 12-digit name.
            temp += kHex[c >> 4];
            temp += kHex[c & 15];
        }
        // O_EXCL guarantees a new file, so the bytes do not land in something already there under
        // that name.
        fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return StatusOfErrno(errno);
    }
    if (fd < 0) return errSecIO;
    Fd guard(fd);
    // The order matters: the data is synced before the rename, so a crash does not leave the name
    // on a half-written file, and readers see the old content or the new one. The temporary file
    // lies in the same folder because a rename cannot cross file systems. fchmod sets the mode
    // regardless of the umask.
    if (::fchmod(fd, 0600) != 0 || !WriteAllTo(fd, bytes) || ::fsync(fd) != 0 ||
        ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        // Kept before the unlink, which may change errno.
        int error = errno;
        ::unlinkat(dir, temp.c_str(), 0);
        return StatusOfErrno(error);
    }
    ::fsync(dir);
    return errSecSuccess;
}

// The folder's key; with create, a new one is made when there is none (exclusive lock held).
OSStatus LoadKey(int dir, bool create, std::string& key) {
    OSStatus status = ReadWhole(dir, kKeyFile, key);
    // Only a missing key is replaced. One that is damaged or unreadable stays and is reported,
    // because a new key could not open the records sealed with it.
    if (status == errSecItemNotFound && create) {
        std::string fresh(kRecordKeyBytes, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), static_cast<int>(fresh.size())) != 1) {
            return errSecAllocate;
        }
        // Without the exclusive lock two creators could each store a key, and records sealed with
        // the first would be lost to the second.
        status = ReplaceFile(dir, kKeyFile, fresh);
        if (status != errSecSuccess) return status;
        key = fresh;
        return errSecSuccess;
    }
    if (status != errSecSuccess) return status;
    // The key file must have exactly the expected length; the string is already filled when this
    // fails, so callers go by the status.
    return key.size() == kRecordKeyBytes ? errSecSuccess : errSecDecode;
}

OSStatus ReadRecord(int dir, const std::string& name, const std::string& key, Record& out) {
    std::string sealed;
    OSStatus status = ReadWhole(dir, name, sealed);
    if (status != errSecSuccess) return status;
    // Opened with the file name it was sealed under. This is why a change of name writes a newly
    // sealed record instead of renaming the file.
    auto record = OpenRecord(sealed, key, name);
    if (!record) return errSecDecode;
    out = std::move(*record);
    return errSecSuccess;
}

OSStatus WriteRecord(int dir, const std::string& name, const std::string& key, const Record& record) {
    auto sealed = SealRecord(record, key, name);
    if (!sealed) return errSecAllocate;
    return ReplaceFile(dir, name, *sealed);
}

// Looks at the entry itself, so a dangling symbolic link counts as present. Any failure of the
// call counts as absent.
bool ExistsAt(int dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Returns a snapshot, so ItemDelete can remove files while going through it. A folder that cannot
// be listed gives an empty result, the same as one without records.
std::vector<std::string> RecordNames(int dir) {
    std::vector<std::string> names;
    int listFd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return names;
    DIR* listing = ::fdopendir(listFd);
    if (!listing) {
        ::close(listFd);
        return names;
    }
    const std::string suffix = kRecordSuffix;
    while (dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        // The suffix has 5 characters, so a record name is 69 long; the first 64 are not looked
        // at.
        if (name.size() == 64 + suffix.size() && name.compare(64, suffix.size(), suffix) == 0) names.push_back(name);
    }
    ::closedir(listing);
    return names;
}

// The class has to match in any case. An absent service or account matches any value, while one
// that is present but empty matches only an empty one.
bool Matches(const Query& query, const ItemAttributes& a) {
    if (a.itemClass != query.itemClass) return false;
    if (query.service && *query.service != a.service) return false;
    if (query.account && *query.account != a.account) return false;
    return true;
}

std::string SelfExecutable() {
    char path[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string("unknown");
}

// Moves the data and attributes out of the record, which the caller must not use afterwards.
Match MakeMatch(Domain domain, const std::string& folder, const std::string& name, Record&& record,
                const Query& query) {
    Match match;
    match.ref = std::make_shared<const ItemId>(ItemId{domain, folder, name});
    // The domain follows from the folder the record was found in, not from what was stored, and
    // has to be set before the attributes are moved below.
    record.attributes.domain = domain;
    if (query.returnData) match.data = std::move(record.data);
    if (query.returnAttributes) match.attributes = std::move(record.attributes);
    return match;
}

}  // namespace

// Folders given here take the place of the home and profile lookup in FolderOf; an empty argument
// leaves its member at the initial value.
FileKeychain::FileKeychain(std::string userFolder, std::string systemFolder) : fixed_(true) {
    if (!userFolder.empty()) userFolder_ = std::move(userFolder);
    if (!systemFolder.empty()) systemFolder_ = std::move(systemFolder);
}

std::optional<std::string> FileKeychain::FolderOf(Domain domain) const {
    if (fixed_) return domain == Domain::User ? userFolder_ : systemFolder_;
    if (domain == Domain::User) {
        auto home = ProcessUserHome();
        // Without an absolute home path the user domain has no folder: searches skip it and
        // CopyDomainDefault answers errSecNoSuchKeychain.
        if (!home || home->empty() || (*home)[0] != '/') return std::nullopt;
        std::string folder = *home;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        // "/home/a/" gives "/home/a/Library/Keychains"; a home of "/" is dropped to avoid a double
        // slash at the front.
        return (folder == "/" ? "" : folder) + "/Library/Keychains";
    }
    return Profile::Current()->SystemPath("/Library/Keychains");
}

namespace {

struct SearchFolder {
    Domain domain;
    std::string folder;
};

// The user folder comes first, so its item wins when a query wants a single match. A folder
// serving both domains is listed once, under the user domain, or its items would be found twice.
std::vector<SearchFolder> SearchList(const FileKeychain& keychain) {
    std::vector<SearchFolder> list;
    for (Domain d : {Domain::User, Domain::System}) {
        auto folder = keychain.FolderOf(d);
        if (!folder) continue;
        bool seen = false;
        for (const auto& s : list) seen = seen || s.folder == *folder;
        if (!seen) list.push_back({d, *folder});
    }
    return list;
}

}  // namespace

// Works in one of three ways: through the listed references, straight to one file name when
// service and account are both given, or by reading every record of the folders. Missing folders
// are passed over, but a folder that is refused or whose lock is not obtained ends the query with
// an error. The caller's vector is replaced only on success.
OSStatus FileKeychain::ItemCopyMatching(const Query& query, std::vector<Match>& out) {
    std::vector<Match> found;
    OSStatus opened = errSecSuccess;
    if (!query.useItemList.empty()) {
        for (const ItemRef& ref : query.useItemList) {
            if (!ref) return errSecParam;
            Fd dir(OpenFolder(ref->folder, false, opened));
            if (dir.get() < 0) {
                if (opened == errSecNoSuchKeychain) continue;
                return opened;
            }
            FolderLock lock(dir.get(), false);
            std::string key;
            Record record;
            if (!lock.Held()) {
                if (lock.Error() == ENOENT) continue;
                return lock.Status();
            }
            OSStatus status = LoadKey(dir.get(), false, key);
            if (status == errSecSuccess) status = ReadRecord(dir.get(), ref->record, key, record);
            // The item was deleted or renamed after the reference was handed out; the other
            // references still count.
            if (status == errSecItemNotFound) continue;
            if (status != errSecSuccess) return status;
            // A listed item must still fit the query's class and any service and account given.
            if (!Matches(query, record.attributes)) continue;
            found.push_back(MakeMatch(ref->domain, ref->folder, ref->record, std::move(record), query));
            if (!query.matchAll) break;
        }
    } else {
        for (const SearchFolder& s : SearchList(*this)) {
            Fd dir(OpenFolder(s.folder, false, opened));
            if (dir.get() < 0) {
                if (opened == errSecNoSuchKeychain) continue;
                return opened;
            }
            FolderLock lock(dir.get(), false);
            if (!lock.Held()) {
                if (lock.Error() == ENOENT) continue;
                return lock.Status();
            }
            std::string key;
            if (query.service && query.account) {
                std::string name = RecordName(query.itemClass, *query.service, *query.account);
                // Tested before the key is loaded, so a damaged key is no error for an item that
                // this folder does not hold.
                if (!ExistsAt(dir.get(), name)) continue;
                Record record;
                OSStatus status = LoadKey(dir.get(), false, key);
                if (status == errSecSuccess) status = ReadRecord(dir.get(), name, key, record);
                if (status == errSecItemNotFound) continue;
                if (status != errSecSuccess) return status;
                // The file name was derived from these very values, so a record that disagrees
                // with its name is damaged.
                if (!Matches(query, record.attributes)) return errSecDecode;
                found.push_back(MakeMatch(s.domain, s.folder, name, std::move(record), query));
            } else {
                // A search over all records skips a folder whose key cannot be loaded, whereas the
                // exact lookup above reports it.
                if (LoadKey(dir.get(), false, key) != errSecSuccess) continue;
                for (const std::string& name : RecordNames(dir.get())) {
                    Record record;
                    // A damaged record names nothing that can be matched: it is passed over.
                    if (ReadRecord(dir.get(), name, key, record) != errSecSuccess) continue;
                    if (!Matches(query, record.attributes)) continue;
                    found.push_back(MakeMatch(s.domain, s.folder, name, std::move(record), query));
                    if (!query.matchAll) break;
                }
            }
            // The break above leaves only the loop over names; this one keeps the next folder from
            // being searched.
            if (!found.empty() && !query.matchAll) break;
        }
    }
    if (found.empty()) return errSecItemNotFound;
    if (!query.matchAll) found.resize(1);
    out = std::move(found);
    return errSecSuccess;
}

// Removes every match in every folder searched and does not look at matchAll. Removals made before
// an error are not undone.
OSStatus FileKeychain::ItemDelete(const Query& query) {
    bool deleted = false;
    auto removeOne = [&](int dir, const std::string& name) -> OSStatus {
        if (::unlinkat(dir, name.c_str(), 0) == 0) {
            deleted = true;
            return errSecSuccess;
        }
        // A file that is already gone is no error but does not count as deleted, so a call that
        // removed nothing ends with errSecItemNotFound.
        return errno == ENOENT ? errSecSuccess : StatusOfErrno(errno);
    };
    OSStatus opened = errSecSuccess;
    if (!query.useItemList.empty()) {
        for (const ItemRef& ref : query.useItemList) {
            if (!ref) return errSecParam;
            Fd dir(OpenFolder(ref->folder, false, opened));
            if (dir.get() < 0) {
                if (opened == errSecNoSuchKeychain) continue;
                return opened;
            }
            FolderLock lock(dir.get(), true);
            if (!lock.Held()) return lock.Status();
            // Removed by file name alone: the record is not read, so the key is not needed and the
            // query's other fields are not compared.
            OSStatus status = removeOne(dir.get(), ref->record);
            if (status != errSecSuccess) return status;
        }
    } else {
        for (const SearchFolder& s : SearchList(*this)) {
            Fd dir(OpenFolder(s.folder, false, opened));
            if (dir.get() < 0) {
                if (opened == errSecNoSuchKeychain) continue;
                return opened;
            }
            if (query.service && query.account) {
                std::string name = RecordName(query.itemClass, *query.service, *query.account);
                // Checked before locking, since an exclusive lock needs write access and creates
                // the lock file. A folder the user cannot write is no obstacle when the item is
                // not in it.
                if (!ExistsAt(dir.get(), name)) continue;
                FolderLock lock(dir.get(), true);
                if (!lock.Held()) return lock.Status();
                OSStatus status = removeOne(dir.get(), name);
                if (status != errSecSuccess) return status;
                // Goes on to the next folder, so an item present in both domains is removed from
                // both.
                continue;
            }
            FolderLock lock(dir.get(), true);
            if (!lock.Held()) return lock.Status();
            std::string key;
            if (LoadKey(dir.get(), false, key) != errSecSuccess) continue;
            for (const std::string& name : RecordNames(dir.get())) {
                Record record;
                // Records that cannot be opened cannot be matched, so they stay in the folder.
                if (ReadRecord(dir.get(), name, key, record) != errSecSuccess) continue;
                if (!Matches(query, record.attributes)) continue;
                OSStatus status = removeOne(dir.get(), name);
                if (status != errSecSuccess) return status;
            }
        }
    }
    return deleted ? errSecSuccess : errSecItemNotFound;
}

OSStatus FileKeychain::ItemCreateFromContent(uint32_t itemClass, const ItemContent& content, const std::string& data,
                                             const KeychainRef* keychain, const AccessRef& access, ItemRef* out) {
    KeychainRef target;
    if (keychain) {
        target = *keychain;
    } else {
        // Without a keychain the item goes to the user domain's folder.
        OSStatus status = CopyDomainDefault(Domain::User, target);
        if (status != errSecSuccess) return status;
    }
    OSStatus status = errSecSuccess;
    Fd dir(OpenFolder(target.folder, true, status));
    if (dir.get() < 0) return status;
    FolderLock lock(dir.get(), true);
    if (!lock.Held()) return lock.Status();
    std::string key;
    status = LoadKey(dir.get(), true, key);
    if (status != errSecSuccess) return status;
    std::string name = RecordName(itemClass, content.service, content.account);
    // Decided under the exclusive lock, so of two processes creating the same item one gets
    // errSecDuplicateItem instead of overwriting the other's.
    if (ExistsAt(dir.get(), name)) return errSecDuplicateItem;
    Record record;
    ItemAttributes& a = record.attributes;
    a.itemClass = itemClass;
    a.type = content.type;
    a.service = content.service;
    a.account = content.account;
    a.label = content.service;
    a.creationNs = a.modificationNs = NowNs();
    if (access) {
        // Entries are copied by value: later ACLSetContents calls on the same handles do not reach
        // the stored item. Null entries are left out.
        for (const AclRef& entry : access->entries)
            if (entry) a.acl.push_back(*entry);
    }
    record.data = data;
    status = WriteRecord(dir.get(), name, key, record);
    if (status != errSecSuccess) return status;
    if (out) *out = std::make_shared<const ItemId>(ItemId{target.domain, target.folder, name});
    return errSecSuccess;
}

// A null content or data leaves that part as it is. The record is read, changed in memory and
// sealed again as a whole under one exclusive lock, so no other writer's change is lost in
// between.
OSStatus FileKeychain::ItemModifyAttributesAndData(const ItemRef& item, const ItemContent* content,
                                                   const std::string* data) {
    if (!item) return errSecParam;
    OSStatus status = errSecSuccess;
    Fd dir(OpenFolder(item->folder, false, status));
    // A reference into a folder that no longer exists is an invalid reference, not a missing
    // keychain.
    if (dir.get() < 0) return status == errSecNoSuchKeychain ? errSecInvalidItemRef : status;
    FolderLock lock(dir.get(), true);
    if (!lock.Held()) return lock.Status();
    std::string key;
    status = LoadKey(dir.get(), false, key);
    Record record;
    if (status == errSecSuccess) status = ReadRecord(dir.get(), item->record, key, record);
    if (status == errSecItemNotFound) return errSecInvalidItemRef;
    if (status != errSecSuccess) return status;
    ItemAttributes& a = record.attributes;
    if (content) {
        a.type = content->type;
        a.service = content->service;
        a.account = content->account;
    }
    if (data) record.data = *data;
    int64_t now = NowNs();
    // Keeps the time strictly rising even when the coarse clock has not ticked or was set back:
    // with 1000 stored, a clock of 1000 or 990 gives 1001, and 1500 gives 1500.
    a.modificationNs = now > a.modificationNs ? now : a.modificationNs + 1;
    std::string name = RecordName(a.itemClass, a.service, a.account);
    // The item moves to another file name, which must not overwrite the item already stored there.
    if (name != item->record && ExistsAt(dir.get(), name)) return errSecDuplicateItem;
    status = WriteRecord(dir.get(), name, key, record);
    if (status != errSecSuccess) return status;
    // The old file goes only after the new one is in place, so a crash between the two leaves both
    // and not neither. The caller's reference still names the old file and is invalid from here
    // on.
    if (name != item->record) ::unlinkat(dir.get(), item->record.c_str(), 0);
    return errSecSuccess;
}

OSStatus FileKeychain::ItemCopyAccess(const ItemRef& item, AccessRef& out) {
    if (!item) return errSecParam;
    OSStatus status = errSecSuccess;
    Fd dir(OpenFolder(item->folder, false, status));
    if (dir.get() < 0) return status == errSecNoSuchKeychain ? errSecInvalidItemRef : status;
    FolderLock lock(dir.get(), false);
    // With no lock file the read goes on unlocked, and a missing key or record then gives
    // errSecInvalidItemRef.
    if (!lock.Held() && lock.Error() != ENOENT) return lock.Status();
    std::string key;
    status = LoadKey(dir.get(), false, key);
    Record record;
    if (status == errSecSuccess) status = ReadRecord(dir.get(), item->record, key, record);
    if (status == errSecItemNotFound) return errSecInvalidItemRef;
    if (status != errSecSuccess) return status;
    auto access = std::make_shared<Access>();
    access->label = record.attributes.label;
    // The caller gets copies, so editing these entries does not change the stored item.
    for (const AclEntry& entry : record.attributes.acl) access->entries.push_back(std::make_shared<AclEntry>(entry));
    out = std::move(access);
    return errSecSuccess;
}

OSStatus FileKeychain::AccessCreate(const std::string& label, const std::vector<std::string>* trustedApplications,
                                    AccessRef& out) {
    // A null list stands for the running executable alone; an empty list is kept as empty.
    std::vector<std::string> trusted = trustedApplications ? *trustedApplications
                                                           : std::vector<std::string>{SelfExecutable()};
    auto access = std::make_shared<Access>();
    access->label = label;
    access->entries.push_back(std::make_shared<AclEntry>(
        AclEntry{trusted, label, 0, {"decrypt", "derive", "export_clear", "export_wrapped", "mac", "sign", "unwrap"}}));
    // The encrypt entry has no application list at all, which is kept distinct from an empty one.
    access->entries.push_back(std::make_shared<AclEntry>(AclEntry{std::nullopt, label, 0, {"encrypt"}}));
    access->entries.push_back(std::make_shared<AclEntry>(AclEntry{trusted, label, 0, {"change_acl"}}));
    out = std::move(access);
    return errSecSuccess;
}

OSStatus FileKeychain::AccessCopyACLList(const AccessRef& access, std::vector<AclRef>& out) {
    if (!access) return errSecParam;
    // Copies the handles, not the entries: ACLSetContents on one of them changes this access
    // object too.
    out = access->entries;
    return errSecSuccess;
}

OSStatus FileKeychain::ACLCopyContents(const AclRef& acl, std::optional<std::vector<std::string>>& applications,
                                       std::string& description, uint16_t& promptSelector) {
    if (!acl) return errSecParam;
    applications = acl->applications;
    description = acl->description;
    promptSelector = acl->promptSelector;
    return errSecSuccess;
}

// Changes the shared entry in memory and leaves its operations alone. To take effect in the store
// it has to come before ItemCreateFromContent, which copies the entries.
OSStatus FileKeychain::ACLSetContents(const AclRef& acl, const std::optional<std::vector<std::string>>& applications,
                                      const std::string& description, uint16_t promptSelector) {
    if (!acl) return errSecParam;
    acl->applications = applications;
    acl->description = description;
    acl->promptSelector = promptSelector;
    return errSecSuccess;
}

// Only names the folder; whether it exists is found out when an operation opens it.
OSStatus FileKeychain::CopyDomainDefault(Domain domain, KeychainRef& out) {
    auto folder = FolderOf(domain);
    if (!folder) return errSecNoSuchKeychain;
    out = KeychainRef{domain, *folder};
    return errSecSuccess;
}

namespace testhooks {
// With a deadline of 0 a lock that is taken fails after one attempt.
void SetLockDeadline(std::chrono::milliseconds deadline) {
    gLockDeadlineMs = deadline.count();
}
}  // namespace testhooks

// There is no locked state to leave, so only an empty folder name is refused and the disk is not
// touched.
OSStatus FileKeychain::Unlock(const KeychainRef& keychain) {
    return keychain.folder.empty() ? errSecNoSuchKeychain : errSecSuccess;
}

}  // namespace lumaris::platform::keychain

#include "platform/keychain/FileKeychain.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "platform/folders/Profile.h"
#include "platform/folders/SystemFolders.h"
#include "platform/keychain/RecordCodec.h"

namespace lumaris::platform::keychain {
namespace {

constexpr char kKeyFile[] = ".keychain.key";
constexpr char kLockFile[] = ".keychain.lock";
constexpr char kRecordSuffix[] = ".item";

// The clock the kernel stamps files with, so that an item and a file written after it compare in
// the order they were written (the finer realtime clock can run ahead of a later file's time).
int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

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

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the folder (parents 0755, the folder itself 0700) and keeps it 0700.
OSStatus EnsureFolder(const std::string& folder) {
    if (folder.empty() || folder[0] != '/') return errSecNoSuchKeychain;
    for (size_t pos = folder.find('/', 1); pos != std::string::npos; pos = folder.find('/', pos + 1)) {
        std::string part = folder.substr(0, pos);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return StatusOfErrno(errno);
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return StatusOfErrno(errno);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return errSecIO;
    if ((st.st_mode & 07777) != 0700 && st.st_uid == ::geteuid() && ::chmod(folder.c_str(), 0700) != 0) {
        return StatusOfErrno(errno);
    }
    return errSecSuccess;
}

// The folder's lock, shared or exclusive, held for the object's life.
class FolderLock {
public:
    FolderLock(const std::string& folder, bool exclusive) {
        std::string path = folder + "/" + kLockFile;
        int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
        fd_ = ::open(path.c_str(), exclusive ? flags | O_CREAT : flags, 0600);
        if (fd_ < 0 && !exclusive) fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
        while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
            if (errno != EINTR) {
                error_ = errno;
                return;
            }
        }
        held_ = true;
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool Held() const { return held_; }
    int Error() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
    bool held_ = false;
};

OSStatus ReadWhole(const std::string& path, std::string& out) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return errno == ENOENT ? errSecItemNotFound : errSecDecode;
    std::string content;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errSecIO;
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    out.swap(content);
    return errSecSuccess;
}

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

// Writes the bytes to a 0600 temporary file in the folder, syncs it and renames it over the name.
OSStatus ReplaceFile(const std::string& folder, const std::string& name, const std::string& bytes) {
    std::string temp = folder + "/.tmp-XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return StatusOfErrno(errno);
    Fd guard(fd);
    if (::fchmod(fd, 0600) != 0 || !WriteAllTo(fd, bytes) || ::fsync(fd) != 0 ||
        ::rename(temp.c_str(), (folder + "/" + name).c_str()) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return StatusOfErrno(error);
    }
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return errSecSuccess;
}

// The folder's key; with create, a new one is made when there is none (exclusive lock held).
OSStatus LoadKey(const std::string& folder, bool create, std::string& key) {
    std::string path = folder + "/" + kKeyFile;
    OSStatus status = ReadWhole(path, key);
    if (status == errSecItemNotFound && create) {
        std::string fresh(kRecordKeyBytes, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), static_cast<int>(fresh.size())) != 1) {
            return errSecAllocate;
        }
        status = ReplaceFile(folder, kKeyFile, fresh);
        if (status != errSecSuccess) return status;
        key = fresh;
        return errSecSuccess;
    }
    if (status != errSecSuccess) return status;
    return key.size() == kRecordKeyBytes ? errSecSuccess : errSecDecode;
}

OSStatus ReadRecord(const std::string& folder, const std::string& name, const std::string& key, Record& out) {
    std::string sealed;
    OSStatus status = ReadWhole(folder + "/" + name, sealed);
    if (status != errSecSuccess) return status;
    auto record = OpenRecord(sealed, key, name);
    if (!record) return errSecDecode;
    out = std::move(*record);
    return errSecSuccess;
}

OSStatus WriteRecord(const std::string& folder, const std::string& name, const std::string& key,
                     const Record& record) {
    auto sealed = SealRecord(record, key, name);
    if (!sealed) return errSecAllocate;
    return ReplaceFile(folder, name, *sealed);
}

std::vector<std::string> RecordNames(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    const std::string suffix = kRecordSuffix;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() == 64 + suffix.size() && name.compare(64, suffix.size(), suffix) == 0) names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

bool Matches(const Query& query, const ItemAttributes& a) {
    if (a.itemClass != query.itemClass) return false;
    if (query.service && *query.service != a.service) return false;
    if (query.account && *query.account != a.account) return false;
    return true;
}

std::string SelfExecutable() {
    char path[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string("unknown");
}

Match MakeMatch(Domain domain, const std::string& folder, const std::string& name, Record&& record,
                const Query& query) {
    Match match;
    match.ref = std::make_shared<const ItemId>(ItemId{domain, folder, name});
    record.attributes.domain = domain;
    if (query.returnData) match.data = std::move(record.data);
    if (query.returnAttributes) match.attributes = std::move(record.attributes);
    return match;
}

}  // namespace

FileKeychain::FileKeychain(std::string userFolder, std::string systemFolder) : fixed_(true) {
    if (!userFolder.empty()) userFolder_ = std::move(userFolder);
    if (!systemFolder.empty()) systemFolder_ = std::move(systemFolder);
}

std::optional<std::string> FileKeychain::FolderOf(Domain domain) const {
    if (fixed_) return domain == Domain::User ? userFolder_ : systemFolder_;
    if (domain == Domain::User) {
        auto home = ProcessUserHome();
        if (!home || home->empty() || (*home)[0] != '/') return std::nullopt;
        std::string folder = *home;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        return (folder == "/" ? "" : folder) + "/Library/Keychains";
    }
    return Profile::Current()->SystemPath("/Library/Keychains");
}

namespace {

struct SearchFolder {
    Domain domain;
    std::string folder;
};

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

OSStatus FileKeychain::ItemCopyMatching(const Query& query, std::vector<Match>& out) {
    std::vector<Match> found;
    if (!query.useItemList.empty()) {
        for (const ItemRef& ref : query.useItemList) {
            if (!ref) return errSecParam;
            if (!IsDirectory(ref->folder)) continue;
            FolderLock lock(ref->folder, false);
            std::string key;
            Record record;
            if (!lock.Held()) continue;
            OSStatus status = LoadKey(ref->folder, false, key);
            if (status == errSecSuccess) status = ReadRecord(ref->folder, ref->record, key, record);
            if (status == errSecItemNotFound) continue;
            if (status != errSecSuccess) return status;
            if (!Matches(query, record.attributes)) continue;
            found.push_back(MakeMatch(ref->domain, ref->folder, ref->record, std::move(record), query));
            if (!query.matchAll) break;
        }
    } else {
        for (const SearchFolder& s : SearchList(*this)) {
            if (!IsDirectory(s.folder)) continue;
            FolderLock lock(s.folder, false);
            if (!lock.Held()) continue;
            std::string key;
            if (query.service && query.account) {
                std::string name = RecordName(query.itemClass, *query.service, *query.account);
                struct stat st {};
                if (::lstat((s.folder + "/" + name).c_str(), &st) != 0) continue;
                Record record;
                OSStatus status = LoadKey(s.folder, false, key);
                if (status == errSecSuccess) status = ReadRecord(s.folder, name, key, record);
                if (status == errSecItemNotFound) continue;
                if (status != errSecSuccess) return status;
                if (!Matches(query, record.attributes)) return errSecDecode;
                found.push_back(MakeMatch(s.domain, s.folder, name, std::move(record), query));
            } else {
                if (LoadKey(s.folder, false, key) != errSecSuccess) continue;
                for (const std::string& name : RecordNames(s.folder)) {
                    Record record;
                    // A damaged record names nothing that can be matched: it is passed over.
                    if (ReadRecord(s.folder, name, key, record) != errSecSuccess) continue;
                    if (!Matches(query, record.attributes)) continue;
                    found.push_back(MakeMatch(s.domain, s.folder, name, std::move(record), query));
                    if (!query.matchAll) break;
                }
            }
            if (!found.empty() && !query.matchAll) break;
        }
    }
    if (found.empty()) return errSecItemNotFound;
    if (!query.matchAll) found.resize(1);
    out = std::move(found);
    return errSecSuccess;
}

OSStatus FileKeychain::ItemDelete(const Query& query) {
    bool deleted = false;
    auto removeOne = [&](const std::string& folder, const std::string& name) -> OSStatus {
        if (::unlink((folder + "/" + name).c_str()) == 0) {
            deleted = true;
            return errSecSuccess;
        }
        return errno == ENOENT ? errSecSuccess : StatusOfErrno(errno);
    };
    if (!query.useItemList.empty()) {
        for (const ItemRef& ref : query.useItemList) {
            if (!ref) return errSecParam;
            if (!IsDirectory(ref->folder)) continue;
            FolderLock lock(ref->folder, true);
            if (!lock.Held()) return StatusOfErrno(lock.Error());
            OSStatus status = removeOne(ref->folder, ref->record);
            if (status != errSecSuccess) return status;
        }
    } else {
        for (const SearchFolder& s : SearchList(*this)) {
            if (!IsDirectory(s.folder)) continue;
            if (query.service && query.account) {
                std::string name = RecordName(query.itemClass, *query.service, *query.account);
                struct stat st {};
                if (::lstat((s.folder + "/" + name).c_str(), &st) != 0) continue;
                FolderLock lock(s.folder, true);
                if (!lock.Held()) return StatusOfErrno(lock.Error());
                OSStatus status = removeOne(s.folder, name);
                if (status != errSecSuccess) return status;
                continue;
            }
            FolderLock lock(s.folder, true);
            if (!lock.Held()) return StatusOfErrno(lock.Error());
            std::string key;
            if (LoadKey(s.folder, false, key) != errSecSuccess) continue;
            for (const std::string& name : RecordNames(s.folder)) {
                Record record;
                if (ReadRecord(s.folder, name, key, record) != errSecSuccess) continue;
                if (!Matches(query, record.attributes)) continue;
                OSStatus status = removeOne(s.folder, name);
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
        OSStatus status = CopyDomainDefault(Domain::User, target);
        if (status != errSecSuccess) return status;
    }
    OSStatus status = EnsureFolder(target.folder);
    if (status != errSecSuccess) return status;
    FolderLock lock(target.folder, true);
    if (!lock.Held()) return StatusOfErrno(lock.Error());
    std::string key;
    status = LoadKey(target.folder, true, key);
    if (status != errSecSuccess) return status;
    std::string name = RecordName(itemClass, content.service, content.account);
    struct stat st {};
    if (::lstat((target.folder + "/" + name).c_str(), &st) == 0) return errSecDuplicateItem;
    Record record;
    ItemAttributes& a = record.attributes;
    a.itemClass = itemClass;
    a.type = content.type;
    a.service = content.service;
    a.account = content.account;
    a.label = content.service;
    a.creationNs = a.modificationNs = NowNs();
    if (access) {
        for (const AclRef& entry : access->entries)
            if (entry) a.acl.push_back(*entry);
    }
    record.data = data;
    status = WriteRecord(target.folder, name, key, record);
    if (status != errSecSuccess) return status;
    if (out) *out = std::make_shared<const ItemId>(ItemId{target.domain, target.folder, name});
    return errSecSuccess;
}

OSStatus FileKeychain::ItemModifyAttributesAndData(const ItemRef& item, const ItemContent* content,
                                                   const std::string* data) {
    if (!item) return errSecParam;
    if (!IsDirectory(item->folder)) return errSecInvalidItemRef;
    FolderLock lock(item->folder, true);
    if (!lock.Held()) return StatusOfErrno(lock.Error());
    std::string key;
    OSStatus status = LoadKey(item->folder, false, key);
    Record record;
    if (status == errSecSuccess) status = ReadRecord(item->folder, item->record, key, record);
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
    a.modificationNs = now > a.modificationNs ? now : a.modificationNs + 1;
    std::string name = RecordName(a.itemClass, a.service, a.account);
    if (name != item->record) {
        struct stat st {};
        if (::lstat((item->folder + "/" + name).c_str(), &st) == 0) return errSecDuplicateItem;
    }
    status = WriteRecord(item->folder, name, key, record);
    if (status != errSecSuccess) return status;
    if (name != item->record) ::unlink((item->folder + "/" + item->record).c_str());
    return errSecSuccess;
}

OSStatus FileKeychain::ItemCopyAccess(const ItemRef& item, AccessRef& out) {
    if (!item) return errSecParam;
    if (!IsDirectory(item->folder)) return errSecInvalidItemRef;
    FolderLock lock(item->folder, false);
    std::string key;
    OSStatus status = LoadKey(item->folder, false, key);
    Record record;
    if (status == errSecSuccess) status = ReadRecord(item->folder, item->record, key, record);
    if (status == errSecItemNotFound) return errSecInvalidItemRef;
    if (status != errSecSuccess) return status;
    auto access = std::make_shared<Access>();
    access->label = record.attributes.label;
    for (const AclEntry& entry : record.attributes.acl) access->entries.push_back(std::make_shared<AclEntry>(entry));
    out = std::move(access);
    return errSecSuccess;
}

OSStatus FileKeychain::AccessCreate(const std::string& label, const std::vector<std::string>* trustedApplications,
                                    AccessRef& out) {
    std::vector<std::string> trusted = trustedApplications ? *trustedApplications
                                                           : std::vector<std::string>{SelfExecutable()};
    auto access = std::make_shared<Access>();
    access->label = label;
    access->entries.push_back(std::make_shared<AclEntry>(
        AclEntry{trusted, label, 0, {"decrypt", "derive", "export_clear", "export_wrapped", "mac", "sign", "unwrap"}}));
    access->entries.push_back(std::make_shared<AclEntry>(AclEntry{std::nullopt, label, 0, {"encrypt"}}));
    access->entries.push_back(std::make_shared<AclEntry>(AclEntry{trusted, label, 0, {"change_acl"}}));
    out = std::move(access);
    return errSecSuccess;
}

OSStatus FileKeychain::AccessCopyACLList(const AccessRef& access, std::vector<AclRef>& out) {
    if (!access) return errSecParam;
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

OSStatus FileKeychain::ACLSetContents(const AclRef& acl, const std::optional<std::vector<std::string>>& applications,
                                      const std::string& description, uint16_t promptSelector) {
    if (!acl) return errSecParam;
    acl->applications = applications;
    acl->description = description;
    acl->promptSelector = promptSelector;
    return errSecSuccess;
}

OSStatus FileKeychain::CopyDomainDefault(Domain domain, KeychainRef& out) {
    auto folder = FolderOf(domain);
    if (!folder) return errSecNoSuchKeychain;
    out = KeychainRef{domain, *folder};
    return errSecSuccess;
}

OSStatus FileKeychain::Unlock(const KeychainRef& keychain) {
    return keychain.folder.empty() ? errSecNoSuchKeychain : errSecSuccess;
}

}  // namespace lumaris::platform::keychain

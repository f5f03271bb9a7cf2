/*
 * Finds the mounted disk image an installer bundle came from and decodes a base64 text kept in
 * that image's property list. GetEmbeddedData drives the chain: GetSelfDmgPath picks the volume by
 * bundle contents or path and asks hdiutil which image is attached there, then
 * ReadEmbeddedDataFromDmg loads the property list and FindProductDetails cuts out the text to
 * decode. A failing step ends the chain with false, and output parameters filled before it keep
 * their values. The comparison functions work on descriptors and keep no state between calls.
 */
#include "installer/config/EmbeddedData.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/StringUtils.h"
#include "foundation/SystemInfo.h"
#include "installer/config/ModuleLog.h"
#include "platform/diskimage/ImageFile.h"
#include "platform/diskimage/ImageRegistry.h"
#include "platform/diskimage/MountedVolumes.h"
#include "platform/folders/Profile.h"
#include "platform/homefiles/HeldFolder.h"
#include "platform/plist/Plist.h"
#include "platform/process/Spawn.h"

namespace EmbeddedData {
namespace {

constexpr const char* kTag = "ApplicationContext";
// Bounds the recursion of ContentsEqualAt, which holds two folders open per level. The items first
// named are at depth 0, so depth 64 is still compared and an item reached at depth 65 counts as
// different.
constexpr int kMaxCompareDepth = 64;

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Gives the whole text when there is no slash, and an empty text for a path that ends in one.
std::string LastComponent(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The names in the folder below dirFd at name (not followed), sorted; false when it cannot be read.
bool EntriesAt(int dirFd, const char* name, std::vector<std::string>& names) {
    const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // On success fdopendir takes over fd and closedir releases it; fd has to be closed by hand
    // only when fdopendir fails.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    while (dirent* e = ::readdir(dir)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(dir);
    // readdir promises no order. Sorting lets ContentsEqualAt compare two lists directly and pair
    // entries by index.
    std::sort(names.begin(), names.end());
    return true;
}

// Opens name below dirFd read-only without following a link or waiting (a FIFO or a device opens at
// once) and takes it only as a regular file; -1 otherwise. size gets its length.
int OpenRegularFileAt(int dirFd, const char* name, off_t& size) {
    const int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st {};
    // The type is checked on the open descriptor, so it describes the file that will be read even
    // if the name was replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    size = st.st_size;
    return fd;
}

// Reads up to size bytes; the count read, or -1 on an error.
ssize_t ReadUpTo(int fd, char* buffer, size_t size) {
    size_t got = 0;
    // read may deliver fewer bytes than asked, so the loop runs until size is reached or the file
    // ends. A count below size therefore means end of file.
    while (got < size) {
        const ssize_t n = ::read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// The folder holding path, reached by the walks (HeldFolder::Open), and path's last name.
lumaris::platform::homefiles::HeldFolder ParentOf(const std::string& path, std::string& name) {
    std::string folder = path;
    // Without trailing slashes "/a/b/" splits into "/a" and "b". Likewise "/a" gives "/" and "a",
    // and a bare "a" gives "." and "a".
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const size_t slash = folder.find_last_of('/');
    name = slash == std::string::npos ? folder : folder.substr(slash + 1);
    folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : folder.substr(0, slash));
    // An empty path and "/" leave no name to look up below a folder. Callers test ok() before they
    // use fd().
    if (name.empty() || name == "." || name == "..") return {};
    return lumaris::platform::homefiles::HeldFolder::Open(folder, {});
}

bool FilesEqualAt(int dirA, const char* nameA, int dirB, const char* nameB) {
    off_t sizeA = 0, sizeB = 0;
    const int fa = OpenRegularFileAt(dirA, nameA, sizeA);
    const int fb = fa >= 0 ? OpenRegularFileAt(dirB, nameB, sizeB) : -1;
    bool equal = fa >= 0 && fb >= 0 && sizeA == sizeB;
    // Both are read up to the length they had when opened, and one byte more must not be there.
    off_t left = sizeA;
    char ba[65536], bb[65536];
    while (equal) {
        // For 70000 bytes the passes ask for 65536, then 4464, then 1 byte that must not exist.
        // Empty files go straight to that last probe.
        const size_t want = left > 0 ? static_cast<size_t>(std::min<off_t>(left, sizeof ba)) : 1;
        const ssize_t na = ReadUpTo(fa, ba, want);
        const ssize_t nb = ReadUpTo(fb, bb, want);
        // A failed read must be caught before memcmp, since -1 cast to size_t would be a huge
        // length. A failure on the second side alone shows as na != nb.
        if (na < 0 || na != nb || std::memcmp(ba, bb, static_cast<size_t>(na)) != 0) {
            equal = false;
        } else if (left == 0) {
            equal = na == 0;
            break;
        } else if (na != static_cast<ssize_t>(want)) {
            equal = false;  // shorter than when opened
        } else {
            left -= na;
        }
    }
    if (fa >= 0) ::close(fa);
    if (fb >= 0) ::close(fb);
    return equal;
}

// Compares name below dirA with name below dirB, through descriptors only: no link is followed.
bool ContentsEqualAt(int dirA, const char* nameA, int dirB, const char* nameB, int depth) {
    if (depth > kMaxCompareDepth) return false;
    struct stat sa {
    }, sb{};
    if (::fstatat(dirA, nameA, &sa, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(dirB, nameB, &sb, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // The same device and inode mean one object, for instance two hard links, so nothing needs
    // reading.
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
    // Only the file type has to match; permissions, owners and times are not compared.
    if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT)) return false;
    if (S_ISREG(sa.st_mode)) return sa.st_size == sb.st_size && FilesEqualAt(dirA, nameA, dirB, nameB);
    if (S_ISLNK(sa.st_mode)) {
        char ta[4096], tb[4096];
        // readlinkat writes no terminating zero, so the lengths must agree first and then exactly
        // that many bytes are compared.
        ssize_t na = ::readlinkat(dirA, nameA, ta, sizeof ta);
        ssize_t nb = ::readlinkat(dirB, nameB, tb, sizeof tb);
        return na >= 0 && na == nb && std::memcmp(ta, tb, static_cast<size_t>(na)) == 0;
    }
    if (S_ISDIR(sa.st_mode)) {
        std::vector<std::string> ea, eb;
        if (!EntriesAt(dirA, nameA, ea) || !EntriesAt(dirB, nameB, eb) || ea != eb) return false;
        // EntriesAt has closed its own descriptors, so both folders are opened again as the base
        // for their children. The name lists are equal by now, so one entry name serves both
        // sides.
        const int fa = ::openat(dirA, nameA, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int fb = fa >= 0 ? ::openat(dirB, nameB, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
        bool equal = fa >= 0 && fb >= 0;
        for (size_t i = 0; equal && i < ea.size(); ++i)
            equal = ContentsEqualAt(fa, ea[i].c_str(), fb, ea[i].c_str(), depth + 1);
        if (fa >= 0) ::close(fa);
        if (fb >= 0) ::close(fb);
        return equal;
    }
    // Sockets, FIFOs and devices end here: they are equal only through the inode test above.
    return false;
}

}  // namespace

bool FilesEqual(const std::string& a, const std::string& b) {
    std::string nameA, nameB;
    const auto parentA = ParentOf(a, nameA);
    const auto parentB = ParentOf(b, nameB);
    return parentA.ok() && parentB.ok() &&
           FilesEqualAt(parentA.fd(), nameA.c_str(), parentB.fd(), nameB.c_str());
}

namespace {

// The image-path of the first image with a system entity mounted at (or whose device is) volume.
std::string ImageAt(const Json::Value& info, const std::string& volume) {
    // A missing member reads as a JsonCpp null value, which the isArray and isString tests turn
    // into no match.
    const Json::Value& images = info["images"];
    if (!images.isArray()) return {};
    for (const auto& image : images) {
        const Json::Value& entities = image["system-entities"];
        if (!entities.isArray()) continue;
        for (const auto& entity : entities) {
            const Json::Value& mount = entity["mount-point"];
            const Json::Value& dev = entity["dev-entry"];
            if ((mount.isString() && mount.asString() == volume) ||
                (dev.isString() && dev.asString() == volume)) {
                const Json::Value& path = image["image-path"];
                // The search ends at the first match even if it has no path text; the caller
                // treats an empty result as failure.
                return path.isString() ? path.asString() : std::string();
            }
        }
    }
    return {};
}

}  // namespace

bool ContentsEqual(const std::string& a, const std::string& b) {
    // Each tree is reached through its folder, held, and compared by descriptors.
    std::string nameA, nameB;
    const auto parentA = ParentOf(a, nameA);
    const auto parentB = ParentOf(b, nameB);
    return parentA.ok() && parentB.ok() &&
           ContentsEqualAt(parentA.fd(), nameA.c_str(), parentB.fd(), nameB.c_str(), 0);
}

bool FindProductDetails(const std::string& plist, std::string& value) {
    static const std::string kKey = "<key>ProductDetails</key>";
    static const std::string kOpen = "<string>";
    static const std::string kClose = "</string>";
    if (plist.size() < kKey.size()) return false;
    size_t key = plist.find(kKey);
    if (key == std::string::npos) return false;
    size_t open = plist.find(kOpen, key + kKey.size());
    if (open == std::string::npos) return false;
    // In "<key>ProductDetails</key><string>QUJD</string>" start lies on the Q and the result is
    // "QUJD". An empty element gives an empty text and still true.
    size_t start = open + kOpen.size();
    size_t close = plist.find(kClose, start);
    if (close == std::string::npos) return false;
    value = plist.substr(start, close - start);
    return true;
}

bool GetSelfDmgPath(const std::string& sourcePath, const std::string& bundlePath, std::string& imagePath,
                    std::string& volumePath) {
    imagePath.clear();
    auto profile = lumaris::platform::Profile::Current();
    std::string appPath = bundlePath;
    YVM_LOG(10, kTag, "getSelfDmgPath sourcePathValue: %s appPath: %s ", sourcePath.c_str(), appPath.c_str());
    // With sourcePath "/Volumes/X" and bundlePath "/tmp/Setup.app" the path searched for becomes
    // "/Volumes/X/Setup.app".
    if (!sourcePath.empty()) appPath = sourcePath + "/" + LastComponent(bundlePath);

    OOBEUtils::OSVersion version;
    OOBEUtils::GetCurrentOSVersion(version);  // an unknown version counts as an old one
    const bool atLeast1012 = version.major > 10 || (version.major == 10 && version.minor >= 12);
    // From 10.12 on, macOS may run a downloaded app from a translocated path, so a path outside
    // "/Volumes" rules nothing out there. On older systems it ends the search.
    if (!StartsWith(appPath, profile->SystemPath("/Volumes")) && !atLeast1012) return false;

    const std::string volumesPrefix = profile->SystemPath("/Volumes/");
    const std::string appName = LastComponent(appPath);
    std::optional<lumaris::platform::diskimage::MountedVolume> found;
    for (const auto& volume : lumaris::platform::diskimage::MountedVolumes()) {
        std::string withSlash = volume.path;
        // The closing slash keeps "/Volumes/App" from matching a bundle in "/Volumes/App 2".
        if (withSlash.empty() || withSlash.back() != '/') withSlash += "/";
        YVM_LOG(20, kTag, "getSelfDmgPath volumePath: %s volumePathWithSlash: %s ", volume.path.c_str(),
                withSlash.c_str());
        if (!StartsWith(withSlash, volumesPrefix)) continue;
        // From 10.12 the volume is recognized by an equal copy of the bundle at its top level,
        // which reads whole trees; before that the path prefix is enough. The first match wins.
        const bool valid =
            atLeast1012 ? ContentsEqual(appPath, withSlash + appName) : StartsWith(appPath, withSlash);
        YVM_LOG(20, kTag, "getSelfDmgPath isValidVolume %d", valid ? 1 : 0);
        if (valid) {
            found = volume;
            break;
        }
    }
    // A volume whose removable state is unknown counts as not removable. volumePath has not been
    // touched up to here.
    if (!found || !found->removable.value_or(false)) return false;
    volumePath = found->path;

    auto run = lumaris::platform::RunTool({lumaris::platform::diskimage::HdiutilPath(), "info", "-plist"});
    if (!run.why.empty()) YVM_LOG(40, kTag, "getSelfDmgPath: %s", run.why.c_str());
    // A reported problem is only logged; whether the tool started, finished in time and printed
    // something decides. Its exit status is not consulted.
    if (!run.started || run.timedOut || run.output.empty()) return false;
    auto info = lumaris::platform::plist::Parse(run.output);
    if (!info) return false;
    // The path goes in without the added slash, because ImageAt compares it for exact equality
    // with hdiutil's mount points.
    std::string path = ImageAt(*info, volumePath);
    if (path.empty()) return false;
    imagePath = path;
    return true;
}

bool ReadEmbeddedDataFromDmg(const std::string& sourcePath, const std::string& bundlePath,
                             std::string& installerDmgPath, std::string& volumePath, std::string& base64) {
    if (!GetSelfDmgPath(sourcePath, bundlePath, installerDmgPath, volumePath)) {
        YVM_LOG(40, kTag, "Unable to fetch mounted DMG path");
        return false;
    }
    YVM_LOG(30, kTag, "Mounted DMG path : %s", installerDmgPath.c_str());
    std::string plist;
    int error = 0;
    using lumaris::platform::diskimage::ReadStatus;
    ReadStatus status = lumaris::platform::diskimage::ReadImagePlist(installerDmgPath, plist, error);
    if (status == ReadStatus::OpenFailed) {
        YVM_LOG(40, kTag, "Unable to read DMG file from path: %s with errorCode [%d]",
                installerDmgPath.c_str(), error);
        return false;
    }
    if (status != ReadStatus::Ok) {
        YVM_LOG(40, kTag, "Unable to read the property list of DMG file: %s", installerDmgPath.c_str());
        return false;
    }
    // A property list without the entry gives false with no log line, and base64 keeps its old
    // content.
    return FindProductDetails(plist, base64);
}

bool GetEmbeddedData(const std::string& sourcePath, const std::string& bundlePath,
                     std::string& installerDmgPath, std::string& volumePath, std::string& data) {
    std::string base64;
    if (!ReadEmbeddedDataFromDmg(sourcePath, bundlePath, installerDmgPath, volumePath, base64)) return false;
    unsigned char* bytes = nullptr;
    uint32_t length = 0;
    if (!OOBEUtils::utilDecodeBase64Data(base64.c_str(), base64.size(), &bytes, length)) return false;
    // The decoder hands over a buffer it allocated; owned frees it with delete[] on leaving.
    // Assigning by length keeps zero bytes, and a null buffer counts as empty data.
    std::unique_ptr<unsigned char[]> owned(bytes);
    data.assign(reinterpret_cast<const char*>(owned.get()), owned ? length : 0);
    return true;
}

}  // namespace EmbeddedData

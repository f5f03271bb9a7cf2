/*
 * Lets the user pick an install folder and decides whether that folder can take an install.
 * BrowseObject runs the panel, which offers only entries the shared delegate accepts, and hands
 * the choice to isInstallableFile. That check opens the folder once, takes its path from the open
 * descriptor and applies its tests in a fixed order, where the first failure sets the error
 * number. Facts about the volume come from the profile's table first, and from the mount table and
 * the system where the profile says nothing.
 */
#include "installer/app/InstallLocationBrowser.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "foundation/FileUtils.h"
#include "installer/config/ModuleLog.h"
#include "installer/config/YVMUtils.h"
#include "platform/bundle/Package.h"
#include "platform/diskimage/MountInfo.h"
#include "platform/folders/Profile.h"
#include "platform/folders/SystemFolders.h"
#include "platform/homefiles/HeldFolder.h"
#include "platform/homefiles/ShownPath.h"
#include "platform/text/Unicode.h"

namespace diskimage = lumaris::platform::diskimage;

namespace {

constexpr const char* kTag = "InstallLocationBrowser";

struct VolumeEntry {
    bool found = false;
    std::string mountPoint;
    // An empty optional means the profile does not say, which sends isInstallableFile to the
    // system for the answer.
    std::optional<bool> removable;
    std::optional<bool> caseSensitive;
};

// The root stays "/" because the loop stops at one character; "/Volumes/Data//" becomes
// "/Volumes/Data".
std::string StripSlashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// Compares whole path components: "/Apps2/x" is not inside "/Apps", because the character after
// the prefix must be a slash. The folder must therefore come without a trailing slash, and the
// root, which is itself a slash, needs its own case.
bool Inside(const std::string& path, const std::string& folder) {
    if (folder == "/") return true;
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

// The profile's volume that holds the path (the longest mount point).
VolumeEntry ProfileVolume(const std::string& path) {
    VolumeEntry best;
    auto profile = lumaris::platform::Profile::Current();
    const Json::Value& table = profile->Raw()["volumes"];
    if (!table.isArray()) return best;
    for (const auto& v : table) {
        if (!v.isObject() || !v["mountPoint"].isString()) continue;
        std::string mp = StripSlashes(profile->SystemPath(v["mountPoint"].asString()));
        // For "/Volumes/Data/x", both "/" and "/Volumes/Data" match, and the longer one wins
        // whatever the table's order. Of two equal mount points the first is kept.
        if (!Inside(path, mp) || (best.found && mp.size() <= best.mountPoint.size())) continue;
        best = {true, mp, {}, {}};
        if (v["removable"].isBool()) best.removable = v["removable"].asBool();
        if (v["caseSensitive"].isBool()) best.caseSensitive = v["caseSensitive"].asBool();
    }
    return best;
}

// Whether the open folder's immutable flag is set; nothing when it cannot be read.
std::optional<bool> Immutable(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) != 0) return std::nullopt;
    // A file system that does not report this attribute counts as not immutable; only a failed
    // statx leaves the answer open.
    if (!(sx.stx_attributes_mask & STATX_ATTR_IMMUTABLE)) return false;
    return (sx.stx_attributes & STATX_ATTR_IMMUTABLE) != 0;
}

std::string UserHome() {
    // HOME is consulted only when no console user's home is found. An empty result makes
    // isInstallableFile refuse any folder that needs the home exception.
    if (auto home = lumaris::platform::ConsoleUserHome()) return StripSlashes(*home);
    const char* env = ::getenv("HOME");
    return env && *env ? StripSlashes(env) : std::string();
}

std::string ReadMountTable(const std::function<std::string()>& reader) {
    return reader ? reader() : diskimage::ReadMountInfo();
}

}  // namespace

QWMOpenPanelDelegate& QWMOpenPanelDelegate::sharedDelegate() {
    // Created on first use and kept for the whole process, so a mount table reader set on it stays
    // in force for later checks.
    static QWMOpenPanelDelegate shared;
    return shared;
}

bool QWMOpenPanelDelegate::restrictFileOrPackage(const std::string& path) const {
    if (path.empty() || path.front() != '/') return false;
    return !lumaris::platform::IsPackage(path);
}

bool QWMOpenPanelDelegate::isInstallableFile(const std::string& rawPath, std::string& errNum) const {
    auto fail = [&errNum](const char* code) {
        errNum = code;
        return false;
    };
    if (rawPath.empty() || rawPath.front() != '/') return fail("7");
    // The location is reached once by the walks (a link only root's or this user's, in the home as
    // the person); what is judged is the folder held, and its path as the kernel names it.
    std::string why;
    const auto held = lumaris::platform::homefiles::HeldFolder::Open(rawPath, {}, &why);
    if (!held.ok()) {
        if (!why.empty())
            YVM_LOG(40, kTag, "Install location %s refused: %s",
                    lumaris::platform::homefiles::ShownPath(rawPath).c_str(),
                    lumaris::platform::homefiles::OneLine(why).c_str());
        return fail("7");
    }
    char resolved[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(held.fd());
    const ssize_t length = ::readlink(link.c_str(), resolved, sizeof resolved - 1);
    if (length <= 0 || resolved[0] != '/') return fail("7");
    // readlink writes no terminating zero, so the string is built from the returned length.
    const std::string path(resolved, static_cast<size_t>(length));
    const std::optional<bool> immutable = Immutable(held.fd());
    if (!immutable || lumaris::platform::IsPackageAt(held, path)) return fail("7");

    // Network volumes.
    const auto mount = diskimage::MountHolding(diskimage::ParseMountInfo(ReadMountTable(mountInfo_)), path);
    // This comes before the home folder exception, so a network mount is refused with "4" even
    // inside the user's home.
    if (mount && diskimage::IsNetworkMount(*mount)) return fail("4");

    struct statvfs vfs {};
    const bool haveVfs = ::fstatvfs(held.fd(), &vfs) == 0;
    const bool readOnly = haveVfs && (vfs.f_flag & ST_RDONLY) != 0;
    const VolumeEntry volume = ProfileVolume(path);
    bool removable = false;
    // The profile's word wins. The device is asked only when the profile is silent and a mount was
    // found.
    if (volume.removable)
        removable = *volume.removable;
    else if (mount)
        removable = diskimage::DeviceRemovable(path);
    // Removable, unwritable or unknown volumes are accepted only inside the user's home folder.
    const bool volumeKnown = haveVfs && (mount || volume.found);
    if (!volumeKnown || removable || readOnly) {
        const std::string home = UserHome();
        // A home of "/" is refused because every path would lie inside it. A read-only volume
        // outside the home gives "3" here; inside the home it passes this test and gets "6" below.
        if (home.empty() || home == "/" || !Inside(path, home)) return fail("3");
    }
    // Reached only for a folder inside the home, since a failed fstatvfs makes the volume unknown
    // and gives "3" elsewhere.
    if (!haveVfs) return fail("7");
    if (*immutable || readOnly) return fail("6");

    bool caseSensitive = false;
    if (volume.caseSensitive)
        caseSensitive = *volume.caseSensitive;
    else if (!OOBEUtils::IsVolumeCaseSensitive(path, caseSensitive))
        return fail("7");
    if (caseSensitive) return fail("5");

    const std::string mountPoint = volume.found ? volume.mountPoint : (mount ? mount->mountPoint : std::string());
    // The top of a volume is refused, a folder on it is not: with the mount point "/Volumes/Data",
    // choosing "/Volumes/Data" gives "1" while "/Volumes/Data/Apps" passes.
    if (!mountPoint.empty() && mountPoint == path) return fail("1");
    return true;
}

void BrowseObject::browseCall(const std::string& startPath) {
    // These values are the result of a cancelled panel: success, error "0" and the start path
    // unchanged.
    succeeded_ = true;
    outErrNumStr_ = "0";
    outDisplayPath_ = startPath;
    outInstallPath_ = startPath;

    QWMOpenPanelDelegate& delegate = QWMOpenPanelDelegate::sharedDelegate();
    FolderPanelOptions options;
    // Only the panel falls back to the applications folder; the outputs set above keep startPath
    // even when no such folder exists.
    options.startFolder = IsFolderAt(startPath)
                              ? startPath
                              : lumaris::platform::Profile::Current()->SystemPath("/Applications");
    options.showAndAccept = [&delegate](const std::string& path) { return delegate.restrictFileOrPackage(path); };

    std::optional<std::string> chosen = panel_.run(options);
    if (!chosen) return;
    outInstallPath_ = *chosen;
    // Only the display path is composed to precomposed Unicode. The install path keeps the chosen
    // spelling, so that it still matches the name on disk.
    outDisplayPath_ = lumaris::platform::PrecomposedUtf8(*chosen);
    // A refused folder stays in both path outputs; only succeeded() and the error number tell of
    // the refusal.
    if (!chosen->empty() && !delegate.isInstallableFile(*chosen, outErrNumStr_)) succeeded_ = false;
}

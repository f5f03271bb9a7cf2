#include "installer/voz/VozLibraryLoader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "foundation/CryptUtils.h"
#include "foundation/FileCopy.h"
#include "foundation/FileUtils.h"
#include "foundation/LibraryVersion.h"
#include "foundation/NativeLibrary.h"
#include "foundation/StringUtils.h"
#include "installer/config/ModuleLog.h"
#include "installer/config/YVMUtils.h"
#include "installer/types/WorkflowTypes.h"
#include "installer/voz/VozWorkflowHost.h"
#include "platform/codesign/CodeSignature.h"
#include "platform/homefiles/MadeFolder.h"
#include "platform/homefiles/ShownPath.h"

namespace {

constexpr const char* kTag = "WorkflowManager";
constexpr const char* kVozFolderName = "QWPXB";
constexpr const char* kPackageMarker = ".pimx";

constexpr int32_t kErrorGeneric = 1;
constexpr int32_t kErrorNoSignerChain = 42;
constexpr int32_t kErrorCopy = 43;
constexpr int32_t kErrorFolder = 44;
constexpr int32_t kErrorNotMaker = 72;
constexpr int32_t kButtonsQuitOnly = 0;
constexpr int32_t kProgressLoaded = 5;

// Well-known folders: the desktop common folder and the folder that holds the installer.
constexpr OOBEUtils::WellKnownFolderId kDesktopCommonFolder = 35;
constexpr OOBEUtils::WellKnownFolderId kInstallerFolder = 20;

// The most the library and its signature may take together.
constexpr uint64_t kLibraryCopyBytes = 256ull << 20;

// How deep and how wide a downloaded package is searched for its marker.
constexpr int kSearchDepth = 16;
constexpr size_t kSearchEntries = 10000;

// Where a copy goes: a name in the held VOZ folder, and its path for messages.
struct CopyTarget {
    int folder;
    std::string name;
    std::string shown;
};

// Copies source to the new file target (replaced when present), readable and writable by the owner
// only: the source is taken as root takes a file another user may change (no link, no blocking open,
// within the budget). why says what failed: the folder the walk refused and its reason (both owners),
// or the file and its error.
bool CopyContent(const std::string& source, const CopyTarget& target, uint64_t& budget, std::string& why) {
    std::string sourceName;
    const OOBEUtils::ScopedFd from(OOBEUtils::OpenParentNoFollow(source, sourceName, &why));
    if (from.get() < 0) return false;
    const auto failed = [&](const std::string& path) {
        why = lumaris::platform::homefiles::ShownPath(path) + ": " + std::strerror(errno);
        return false;
    };
    if (::unlinkat(target.folder, target.name.c_str(), 0) != 0 && errno != ENOENT)
        return failed(target.shown);
    if (!OOBEUtils::CopyRegularFileAt(from.get(), sourceName.c_str(), target.folder, target.name.c_str(),
                                      budget, 0600))
        return failed(source);
    return true;
}

// The library and, when it has one, its detached signature, into the held folder (folder: its path).
bool CopyLibrary(const std::string& source, int heldFolder, const std::string& folder, std::string& why) {
    uint64_t budget = kLibraryCopyBytes;
    const std::string name = VozLibraryLoader::kLibraryName;
    if (!CopyContent(source, {heldFolder, name, folder + "/" + name}, budget, why)) return false;
    const std::string sourceSignature = lumaris::platform::codesign::SignaturePath(source, false);
    const std::string signatureName = lumaris::platform::codesign::SignaturePath(name, false);
    const CopyTarget signature{heldFolder, signatureName, folder + "/" + signatureName};
    // Looked for through the source's folder, reached as CopyContent reaches it.
    std::string sourceName;
    const OOBEUtils::ScopedFd from(OOBEUtils::OpenParentNoFollow(sourceSignature, sourceName, &why));
    if (from.get() < 0) return false;
    struct stat st {};
    if (::fstatat(from.get(), sourceName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        // No signature there: none stays from an earlier copy either.
        if (::unlinkat(heldFolder, signature.name.c_str(), 0) != 0 && errno != ENOENT) {
            why = lumaris::platform::homefiles::ShownPath(signature.shown) + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    return CopyContent(sourceSignature, signature, budget, why);
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The package markers below the held folder dirFd (relative: its place, "" at the top), in name order,
// through descriptors only: no link is followed, at most kSearchDepth folders deep and kSearchEntries
// entries. False with why when a folder cannot be read or a bound is passed.
bool FindMarkers(int dirFd, const std::string& relative, int depth, size_t& entries,
                 std::vector<std::string>& found, std::string& why) {
    const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (dir == nullptr) {
        why = (relative.empty() ? std::string("the VOZ folder") : relative) +
              " cannot be read: " + std::strerror(errno);
        if (listFd >= 0) ::close(listFd);
        return false;
    }
    std::vector<std::string> names;
    bool ok = true;
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (++entries > kSearchEntries) {
            why = "the download holds more than " + std::to_string(kSearchEntries) + " entries";
            ok = false;
            break;
        }
        names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    if (!ok) return false;
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string place = relative.empty() ? name : relative + "/" + name;
        if (EndsWith(name, kPackageMarker)) found.push_back(place);
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (depth <= 0) {
            why = place + " lies deeper than " + std::to_string(kSearchDepth) + " folders";
            return false;
        }
        const int child =
            ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (child < 0) {
            why = place + " cannot be opened: " + std::strerror(errno);
            return false;
        }
        ok = FindMarkers(child, place, depth - 1, entries, found, why);
        ::close(child);
        if (!ok) return false;
    }
    return true;
}

std::string WellKnownBelow(OOBEUtils::WellKnownFolderId id, const std::string& below) {
    std::string folder;
    if (!OOBEUtils::GetWellKnownFolder(id, folder)) return {};
    return folder + below;
}

}  // namespace

VozLibraryLocations VozLibraryLocations::System() {
    const std::string name = VozLibraryLoader::kLibraryName;
    return {WellKnownBelow(kInstallerFolder, "/resources/" + name),
            WellKnownBelow(kDesktopCommonFolder, "/Core/" + name)};
}

VozLibraryLoader::VozLibraryLoader(VozWorkflowHost& host, NativeLibrary& library,
                                   VozPackageDownloader* downloader, VozLibraryLocations locations)
    : host_(host), library_(library), downloader_(downloader), locations_(std::move(locations)) {
    OOBEUtils::ThreadHandleInit(&thread_, 0);
}

VozLibraryLoader::~VozLibraryLoader() {
    waitForVozThread();
    std::string why;
    if (!removeVozFolder(why)) YVM_LOG(40, kTag, "The VOZ folder stays: %s", why.c_str());
}

bool VozLibraryLoader::waitForVozThread() {
    return OOBEUtils::ThreadJoin(&thread_);
}

std::string VozLibraryLoader::vozFolder() {
    std::string temp = host_.tempLocation();
    return temp.empty() ? std::string() : temp + "/" + kVozFolderName;
}

void* VozLibraryLoader::downloadVOZThreadProc(void* self) {
    static_cast<VozLibraryLoader*>(self)->handleDownloadVOZState();
    return nullptr;
}

void VozLibraryLoader::processDownloadAndLoadVOZState() {
    // A thread of an earlier attempt has reported its failure and is ending.
    waitForVozThread();
    // The state is set before the thread starts, so that a fast thread's INSTALL_OQW is kept.
    host_.setState(DOWNLOADING_VOZ);
    pthread_t id = 0;
    if (OOBEUtils::ThreadCreate(&thread_, &VozLibraryLoader::downloadVOZThreadProc, this, &id) && id != 0) {
        YVM_LOG(30, kTag, "VOZ downloading in new thread");
        return;
    }
    host_.setState(DOWNLOAD_AND_LOAD_VOZ);
    YVM_LOG(40, kTag, "failed to create a new install VOZ thread.");
    handleDownloadVOZState();
}

void VozLibraryLoader::handleDownloadVOZState() {
    YVM_LOG(30, kTag, "Inside handleDownloadVOZState");
    if (!downloadAndLoadVOZ()) {
        YVM_LOG(50, kTag, "Inside handleDownloadVOZState, Failed in download or load VOZ ");
        return;
    }
    if (host_.logCollectionActive()) {
        YVM_LOG(40, kTag, "Inside handleDownloadVOZState, Lct Workflow in progress");
        return;
    }
    host_.setProgress(kProgressLoaded);
    host_.setState(INSTALL_OQW);
    host_.sendStateToOtherProcess();
}

bool VozLibraryLoader::removeVozFolder(std::string& why) {
    if (!made_) return true;
    if (!made_->RemoveWithContents(&why)) return false;
    made_.reset();
    return true;
}

bool VozLibraryLoader::prepareVozFolder(const std::string& folder, std::string& why) {
    // Only the folder an earlier attempt of this loader made goes, with what it holds.
    if (!removeVozFolder(why)) {
        why = "the folder an earlier attempt made stays: " + why;
        return false;
    }
    // Only the installer's user may change what is checked and loaded from here: made afresh through
    // the held temporary location, owner-only (its mode given through its descriptor). Whatever else is
    // at its name was not made here and is left as it is.
    const std::string temp = host_.tempLocation();
    auto made =
        lumaris::platform::homefiles::MadeFolder::Make(temp, kVozFolderName, 0700, "the VOZ folder", &why);
    if (!made.ok()) {
        if (errno == EEXIST)
            why = lumaris::platform::homefiles::ShownPath(folder) +
                  " is there already and this run did not make it: it is left as it is";
        return false;
    }
    made_ = std::make_unique<lumaris::platform::homefiles::MadeFolder>(std::move(made));
    return true;
}

bool VozLibraryLoader::downloadedLibraryPath(const std::string& folder, std::string& path, std::string& why) {
    // The download went by the folder's path: it must still name the folder made.
    if (!made_ || !made_->AtItsName()) {
        why = lumaris::platform::homefiles::ShownPath(folder) + " is no longer the VOZ folder made";
        return false;
    }
    std::vector<std::string> found;
    size_t entries = 0;
    if (!FindMarkers(made_->fd(), "", kSearchDepth, entries, found, why)) return false;
    path = folder;
    if (found.size() == 1) {
        const size_t slash = found.front().rfind('/');
        if (slash != std::string::npos) path += "/" + found.front().substr(0, slash);
    }
    path += std::string("/") + kLibraryName;
    return true;
}

bool VozLibraryLoader::downloadAndLoadVOZ() {
    const std::string folder = vozFolder();
    std::string whyNot = "no temporary folder";
    if (folder.empty() || !prepareVozFolder(folder, whyNot)) {
        YVM_LOG(50, kTag, "Failed to prepare the VOZ folder %s: %s", folder.c_str(), whyNot.c_str());
        host_.failWith(kErrorFolder, kButtonsQuitOnly, "the VOZ folder " + folder + " cannot be prepared: " + whyNot);
        return false;
    }
    const int held = made_->fd();
    const std::string local = folder + "/" + kLibraryName;
    std::string path;

    const uint32_t kind = host_.installKind();
    if (kind == 1 || kind == 5) {
        // The package folder may belong to the user: its library is checked and loaded from a copy.
        const std::string& source = locations_.packageLibrary;
        std::string why = "no library in the package folder";
        if (source.empty() || !CopyLibrary(source, held, folder, why)) {
            YVM_LOG(30, kTag, "failed to copy voz library from package folder to %s: %s",
                    lumaris::platform::homefiles::ShownPath(local).c_str(), why.c_str());
            host_.failWith(kErrorCopy, kButtonsQuitOnly, "the VOZ library cannot be copied from the package folder: " + why);
            return false;
        }
        return checkAndLoad(local);
    }

    bool download = true;
    const std::string& installed = locations_.installedLibrary;
    OOBEUtils::VersionTuple installedVersion;
    if (!IsFileAt(installed)) {
        YVM_LOG(30, kTag, "MachinePIMDLL not found at location: %s", installed.c_str());
    } else if (!OOBEUtils::GetDynamicLibraryVersion(installed, installedVersion)) {
        YVM_LOG(30, kTag, "Failed to get the MachinePIMDLL version from location: %s", installed.c_str());
    } else {
        OOBEUtils::VersionTuple required;
        OOBEUtils::ParseVersion(host_.pxbVersion(), required);
        download = OOBEUtils::CompareVersionTuples(installedVersion, required) == -1;
    }

    if (!download) {
        std::string why;
        if (!CopyLibrary(installed, held, folder, why)) {
            YVM_LOG(30, kTag, "failed to copy voz library from machine to %s: %s",
                    lumaris::platform::homefiles::ShownPath(local).c_str(), why.c_str());
            host_.failWith(kErrorCopy, kButtonsQuitOnly, "the installed VOZ library cannot be copied: " + why);
            return false;
        }
        YVM_LOG(30, kTag, "VOZ dll is latest on machine");
        return checkAndLoad(local);
    }

    if (!downloader_ || !downloader_->downloadAsset(host_.pxbManifestUrl(), folder, false)) {
        YVM_LOG(50, kTag, "Failed in download VOZ ");
        if (!downloader_) host_.failWith(kErrorGeneric, kButtonsQuitOnly, "no downloader for the VOZ package");
        return false;
    }
    std::string why;
    if (!downloadedLibraryPath(folder, path, why)) {
        YVM_LOG(50, kTag, "The downloaded VOZ package cannot be searched: %s", why.c_str());
        host_.failWith(kErrorNoSignerChain, kButtonsQuitOnly, "the downloaded VOZ package cannot be searched: " + why);
        return false;
    }
    return checkAndLoad(path);
}

bool VozLibraryLoader::checkAndLoad(const std::string& path) {
    // The file that is checked is the file that is loaded.
    CryptUtils::CheckedCode code(path);
    switch (code.result()) {
        case CryptUtils::CheckedCode::kVerified:
            break;
        case CryptUtils::CheckedCode::kNotMaker:
            YVM_LOG(
                50, kTag,
                "VOZ Validation Failed:Process certificate didnt match to Orvex certificate! CANameChain: %s",
                code.chain().c_str());
            host_.failWith(kErrorNotMaker, kButtonsQuitOnly,
                           "the VOZ library is not signed by the maker (signed by " + code.chain() + ")");
            return false;
        case CryptUtils::CheckedCode::kNotProtected:
            YVM_LOG(50, kTag, "VOZ library is not in a protected location: %s", code.why().c_str());
            [[fallthrough]];
        default:
            if (code.result() == CryptUtils::CheckedCode::kChanged)
                YVM_LOG(50, kTag, "%s", code.why().c_str());
            YVM_LOG(50, kTag, "could not get the CANameChain of the library %s", path.c_str());
            host_.failWith(kErrorNoSignerChain, kButtonsQuitOnly,
                           "the signature of the VOZ library " + path + " cannot be read" +
                               (code.why().empty() ? std::string() : ": " + code.why()));
            return false;
    }
    YVM_LOG(30, kTag, "VOZ validation successful");
    YVM_LOG(10, kTag, "Loading VOZ from path %s", path.c_str());
    if (library_.LoadOpenFile(code.descriptor(), path)) return true;
    host_.setErrorDetail("VOZLoadFailure");
    host_.failWith(kErrorGeneric, kButtonsQuitOnly, "the VOZ library " + path + " cannot be loaded");
    return false;
}

#include "installer/voz/VozLibraryLoader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
constexpr const char* kVozFolderName = "/QWPXB";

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

// Copies source to a new file destination (replaced when present), readable and writable by the
// owner only: the source is taken as root takes a file another user may change (no link, no
// blocking open, within the budget). why says what failed: the folder the walk refused and its
// reason (both owners), or the file and its error.
bool CopyContent(const std::string& source, const std::string& destination, uint64_t& budget,
                 std::string& why) {
    std::string sourceName;
    std::string destinationName;
    const OOBEUtils::ScopedFd from(OOBEUtils::OpenParentNoFollow(source, sourceName, &why));
    if (from.get() < 0) return false;
    const OOBEUtils::ScopedFd to(OOBEUtils::OpenParentNoFollow(destination, destinationName, &why));
    if (to.get() < 0) return false;
    const auto failed = [&](const std::string& path) {
        why = lumaris::platform::homefiles::ShownPath(path) + ": " + std::strerror(errno);
        return false;
    };
    if (::unlinkat(to.get(), destinationName.c_str(), 0) != 0 && errno != ENOENT) return failed(destination);
    if (!OOBEUtils::CopyRegularFileAt(from.get(), sourceName.c_str(), to.get(), destinationName.c_str(),
                                      budget, 0600))
        return failed(source);
    return true;
}

// The library and, when it has one, its detached signature.
bool CopyLibrary(const std::string& source, const std::string& destination, std::string& why) {
    uint64_t budget = kLibraryCopyBytes;
    if (!CopyContent(source, destination, budget, why)) return false;
    const std::string sourceSignature = lumaris::platform::codesign::SignaturePath(source, false);
    const std::string signature = lumaris::platform::codesign::SignaturePath(destination, false);
    // Looked for through the source's folder, reached as CopyContent reaches it.
    std::string sourceName;
    const OOBEUtils::ScopedFd from(OOBEUtils::OpenParentNoFollow(sourceSignature, sourceName, &why));
    if (from.get() < 0) return false;
    struct stat st {};
    if (::fstatat(from.get(), sourceName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        // No signature there: none stays from an earlier copy either.
        std::string signatureName;
        const OOBEUtils::ScopedFd to(OOBEUtils::OpenParentNoFollow(signature, signatureName, &why));
        if (to.get() < 0) return false;
        if (::unlinkat(to.get(), signatureName.c_str(), 0) != 0 && errno != ENOENT) {
            why = lumaris::platform::homefiles::ShownPath(signature) + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    return CopyContent(sourceSignature, signature, budget, why);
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
}

bool VozLibraryLoader::waitForVozThread() {
    return OOBEUtils::ThreadJoin(&thread_);
}

std::string VozLibraryLoader::vozFolder() {
    std::string temp = host_.tempLocation();
    return temp.empty() ? std::string() : temp + kVozFolderName;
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

bool VozLibraryLoader::prepareVozFolder(const std::string& folder) {
    bool isFolder = false;
    if (OOBEUtils::PathExists(folder, isFolder)) OOBEUtils::DeleteDirectory(folder, true);
    // Only the installer's user may change what is checked and loaded from here: made afresh through
    // the held temporary location, owner-only (its mode given through its descriptor).
    const size_t slash = folder.rfind('/');
    if (slash == std::string::npos) return false;
    std::string why;
    const auto made = lumaris::platform::homefiles::MadeFolder::Make(folder.substr(0, slash), folder.substr(slash + 1),
                                                                     0700, "the VOZ folder", &why);
    if (!made.ok()) YVM_LOG(50, kTag, "%s", why.c_str());
    return made.ok();
}

bool VozLibraryLoader::downloadedLibraryPath(const std::string& folder, std::string& path) {
    std::vector<std::string> found;
    OOBEUtils::FindFilesWithExtension(folder, "pimx", found, true);
    path = folder;
    if (found.size() == 1) {
        path = found.front();
        OOBEUtils::RemoveLastPathComponent(path);
    }
    path += std::string("/") + kLibraryName;
    return true;
}

bool VozLibraryLoader::downloadAndLoadVOZ() {
    const std::string folder = vozFolder();
    if (folder.empty() || !prepareVozFolder(folder)) {
        YVM_LOG(50, kTag, "Failed to prepare the VOZ folder %s", folder.c_str());
        host_.handleError(kErrorFolder, kButtonsQuitOnly);
        return false;
    }
    const std::string local = folder + "/" + kLibraryName;
    std::string path;

    const uint32_t kind = host_.installKind();
    if (kind == 1 || kind == 5) {
        // The package folder may belong to the user: its library is checked and loaded from a copy.
        const std::string& source = locations_.packageLibrary;
        std::string why = "no library in the package folder";
        if (source.empty() || !CopyLibrary(source, local, why)) {
            YVM_LOG(30, kTag, "failed to copy voz library from package folder to %s: %s",
                    lumaris::platform::homefiles::ShownPath(local).c_str(), why.c_str());
            host_.handleError(kErrorCopy, kButtonsQuitOnly);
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
        if (!CopyLibrary(installed, local, why)) {
            YVM_LOG(30, kTag, "failed to copy voz library from machine to %s: %s",
                    lumaris::platform::homefiles::ShownPath(local).c_str(), why.c_str());
            host_.handleError(kErrorCopy, kButtonsQuitOnly);
            return false;
        }
        YVM_LOG(30, kTag, "VOZ dll is latest on machine");
        return checkAndLoad(local);
    }

    if (!downloader_ || !downloader_->downloadAsset(host_.pxbManifestUrl(), folder, false)) {
        YVM_LOG(50, kTag, "Failed in download VOZ ");
        if (!downloader_) host_.handleError(kErrorGeneric, kButtonsQuitOnly);
        return false;
    }
    downloadedLibraryPath(folder, path);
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
            host_.handleError(kErrorNotMaker, kButtonsQuitOnly);
            return false;
        case CryptUtils::CheckedCode::kNotProtected:
            YVM_LOG(50, kTag, "VOZ library is not in a protected location: %s", code.why().c_str());
            [[fallthrough]];
        default:
            if (code.result() == CryptUtils::CheckedCode::kChanged)
                YVM_LOG(50, kTag, "%s", code.why().c_str());
            YVM_LOG(50, kTag, "could not get the CANameChain of the library %s", path.c_str());
            host_.handleError(kErrorNoSignerChain, kButtonsQuitOnly);
            return false;
    }
    YVM_LOG(30, kTag, "VOZ validation successful");
    YVM_LOG(10, kTag, "Loading VOZ from path %s", path.c_str());
    if (library_.LoadOpenFile(code.descriptor(), path)) return true;
    host_.setErrorDetail("VOZLoadFailure");
    host_.handleError(kErrorGeneric, kButtonsQuitOnly);
    return false;
}

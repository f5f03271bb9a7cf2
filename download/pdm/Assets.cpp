#include "download/pdm/Assets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "download/pdm/PdmLog.h"
#include "download/unzip/UnzipHandler.h"
#include "foundation/DiskImageUtils.h"
#include "foundation/FileUtils.h"
#include "foundation/StringUtils.h"

namespace fs = std::filesystem;

namespace orvex::PackageDownloadManager {
namespace {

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
                                const std::string& destination, uint32_t attempts) {
    for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
        if (handler.extractAllFrom(zipFd, zipName, destination, false, -1)) return true;
    }
    PDM_WARN("ZIPAsset", "Error in unZip even after %d attempts. Source Package to unzip was: %s",
             static_cast<int>(attempts), zipName.c_str());
    return false;
}

int32_t ZIPAsset::extract() {
    UnzipHandler handler;
    const bool ok = localFile_ >= 0
                        ? unzipWithRetries(handler, localFile_, localPath_, operationLocation_, kUnzipAttempts)
                        : unzipWithRetries(handler, localPath_, operationLocation_, kUnzipAttempts);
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

    copied_ = copyAssetFolder(mountPoint_, operationLocation_, false);
    if (!copied_) {
        // Nothing needs the image any more.
        detachOwnImage();
        return kActionFailed;
    }
    return kActionDone;
}

bool copyAssetFolder(const std::string& source, const std::string& destination, bool failIfExists) {
    bool isFolder = false;
    if (!OOBEUtils::PathExists(source, isFolder) || !isFolder) return false;
    for (int attempt = 1; attempt <= kCopyAttempts; ++attempt) {
        if (OOBEUtils::PathExists(destination, isFolder) && isFolder) {
            if (failIfExists) return false;
            OOBEUtils::DeleteDirectory(destination, true);  // a link is removed, not followed
        }
        std::error_code error;
        struct stat st {};
        if (::lstat(destination.c_str(), &st) == 0) {
            // Like the file manager's copy: an existing destination is not overwritten.
            error = std::make_error_code(std::errc::file_exists);
        } else {
            fs::copy(source, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
                     error);
        }
        if (!error) return true;
        PDM_ERROR("Action", "Failed to copy assests from:%s to:%s with error:%s", source.c_str(),
                  destination.c_str(), error.message().c_str());
        if (attempt < kCopyAttempts) std::this_thread::sleep_for(kCopyRetryPause);
    }
    return false;
}

}  // namespace orvex::PackageDownloadManager

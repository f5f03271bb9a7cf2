#pragma once
// The asset kinds and the extract action. A binary asset is the downloaded file itself; a ZIP asset
// is unpacked into the operation location; a disk-image asset is attached and its contents copied
// into the operation location. The "extract" action asks a compressed asset to do this.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "download/pdm/Asset.h"
#include "platform/diskimage/MountFolder.h"

namespace orvex {
class UnzipHandler;
}

namespace lumaris::platform::homefiles {
class HeldFolder;
}

namespace orvex::PackageDownloadManager {

class BinaryAsset : public AssetBase {
public:
    BinaryAsset() : AssetBase(kAssetBinary) {}
    ~BinaryAsset() override = default;
};

class CompressedAssetBase : public AssetBase {
public:
    // Unpacks the local file into the operation location: 0 success, 2 failure.
    virtual int32_t extract() = 0;

protected:
    explicit CompressedAssetBase(uint32_t type) : AssetBase(type) {}
};

class ZIPAsset : public CompressedAssetBase {
public:
    static constexpr uint32_t kUnzipAttempts = 3;

    ZIPAsset() : CompressedAssetBase(kAssetZip) {}
    ~ZIPAsset() override = default;

    // Extracts the local file into the operation location, with up to three attempts: the file
    // handed over (setLocalFile), read through its descriptor, else the one at the local path. The
    // operation location is reached once for all three (ActionDestination: the folder the run holds
    // there, else the folder at its path), as whom the file handed over was read as: a person's file
    // is extracted as that person. A destination that cannot be had fails at once.
    int32_t extract() override;
    // Up to `attempts` extractions of zipPath into destination (paths inside the archive kept, each
    // entry's own mode), one right after the other; true at the first success. The handler's rules
    // against hostile archives apply to every attempt.
    static bool unzipWithRetries(UnzipHandler& handler, const std::string& zipPath,
                                 const std::string& destination, uint32_t attempts);
    // The same for the archive open at zipFd (read through duplicates; zipName for messages) into a
    // destination held by the caller.
    static bool unzipWithRetries(UnzipHandler& handler, int zipFd, const std::string& zipName,
                                 const lumaris::platform::homefiles::HeldFolder& destination, uint32_t attempts);
};

// A disk image. extract attaches it in a new folder under the temporary folder and copies the
// volume's contents into the operation location: the file handed over (setLocalFile) through its
// descriptor, else the one at the local path. An image this asset attached is detached again
// when the copy fails and otherwise when the asset is destroyed; an image at the local path that was
// already attached elsewhere is used where it is and never detached by this asset (a handed-over
// file is never looked up among the attached images by a name).
class DMGAsset : public CompressedAssetBase {
public:
    DMGAsset() : CompressedAssetBase(kAssetDmg) {}
    ~DMGAsset() override;

    // The copy goes into the folder the run holds at the operation location when it handed one down
    // (setOperationFolder), else into the folder at its path, reached once by the copy.
    int32_t extract() override;

    bool isCopied() const { return copied_; }
    bool isMountedByThisAsset() const { return mountedHere_; }
    // True while an image this asset attached is still attached.
    bool holdsAttachedImage() const { return attachedHere_; }
    const std::string& getMountPoint() const { return mountPoint_; }

private:
    // Detaches the image when this asset attached it and it is still attached.
    void detachOwnImage();

    bool copied_ = false;
    bool mountedHere_ = true;
    std::string mountPoint_;
    bool attachedHere_ = false;
    // The folder made for the mount, held through its temporary folder until it is removed.
    std::unique_ptr<lumaris::platform::diskimage::MountFolder> mountFolder_;
};

class ExtractAction : public ActionBase {
public:
    ExtractAction() : ActionBase(kActionExtract) {}
    ~ExtractAction() override = default;

    // 2 for no asset or one that is not compressed; else the asset's extract result (2 failure,
    // 1 not yet done, anything else 0).
    int32_t execute(AssetBase* asset) override;
};

// Copies the entries of the folder source into the folder destination (made 0700 when missing, given
// the source's mode once filled): links are copied as links, each entry with its permission bits only
// (a folder keeps its sticky bit; no set-user-id or set-group-id bit is kept);
// a FIFO, socket or device fails the copy. Nothing at a name the source does not hold is removed or
// changed. At a name it holds, only the run user's own earlier entry (a regular file of one link, a
// symbolic link, or a folder on the same file system whose every entry is such an entry) is replaced;
// anything else there (another user's entry, a FIFO, a file with more links, a mount) is left and
// fails the copy at once, with a message naming it, before anything is made. Each entry is copied
// under a fresh name and then moved to its name; a failed attempt removes what it made and nothing
// else. The destination's folder is reached once (in the console user's home as the person, in another
// user's folder as its owner), made when missing as an extraction's destination is
// (ExtractionDestination.h), and held for every attempt; another user's folder at the destination's own
// name is copied into as that user. A link at the destination's own name (the run user's own, never
// followed) is replaced by the folder, failIfExists refuses an existing folder or link there. Up to four
// attempts, 100 ms apart; a failed copy removes the folders it made, while empty. sourcePerson: whom the
// source's data was read as (ExtractionDestination.h); the copy is then made as that person wherever it
// goes. A FUSE volume is read as whom it is served to (it must be that person, or the process itself; a
// person's volume by a child process of the person's own), and one that answers nothing for a while is
// aborted so that the copy fails instead of waiting.
bool copyAssetFolder(const std::string& source, const std::string& destination, bool failIfExists,
                     const std::optional<lumaris::platform::homefiles::Owner>& sourcePerson = std::nullopt);
// The same into the folder destination that the caller holds: that very folder, whatever is at its
// path by then, reached through ActionDestination (never by its path) and worked in for every
// attempt; its own mode is never changed.
bool copyAssetFolder(const std::string& source, const lumaris::platform::homefiles::HeldFolder& destination,
                     const std::optional<lumaris::platform::homefiles::Owner>& sourcePerson = std::nullopt);
// The same from the mounted FUSE volume whose root the descriptor source holds (sourceName only
// names it in messages): the volume is found by that root's mount id and device, and every attempt
// opens the source through the descriptor, never by a path. Fails when no such volume is mounted.
bool copyAssetFolder(int source, const std::string& sourceName, const std::string& destination, bool failIfExists,
                     const std::optional<lumaris::platform::homefiles::Owner>& sourcePerson = std::nullopt);
bool copyAssetFolder(int source, const std::string& sourceName,
                     const lumaris::platform::homefiles::HeldFolder& destination,
                     const std::optional<lumaris::platform::homefiles::Owner>& sourcePerson = std::nullopt);

namespace testhooks {
// How long a volume may answer nothing before it is given up (zero: the default).
void SetVolumeStallBound(std::chrono::milliseconds bound);
// Runs in a disk-image asset's extract once its image is attached, with the mount point.
void SetAfterAttach(std::function<void(const std::string& mountPoint)> hook);
// Runs in a folder copy before an entry made under a fresh name is moved to its name, with that name.
void SetBeforeFreshNamed(std::function<void(const std::string& fresh)> hook);
// Runs in a folder copy before each attempt, with the attempt's number (from 1).
void SetBeforeCopyAttempt(std::function<void(int attempt)> hook);
}  // namespace testhooks

}  // namespace orvex::PackageDownloadManager

#pragma once
// The asset kinds and the extract action. A binary asset is the downloaded file itself; a ZIP asset
// is unpacked into the operation location; a disk-image asset is attached and its contents copied
// into the operation location. The "extract" action asks a compressed asset to do this.
#include <cstdint>
#include <string>

#include "download/pdm/Asset.h"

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
    // operation location is opened once, as whom the file handed over was read as
    // (ExtractionDestination.h): a person's file is extracted as that person.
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
    std::string createdMountFolder_;
};

class ExtractAction : public ActionBase {
public:
    ExtractAction() : ActionBase(kActionExtract) {}
    ~ExtractAction() override = default;

    // 2 for no asset or one that is not compressed; else the asset's extract result (2 failure,
    // 1 not yet done, anything else 0).
    int32_t execute(AssetBase* asset) override;
};

// Copies the folder source to the path destination (the whole tree; links are copied as links, each
// entry with its permission bits; a FIFO, socket or device fails the copy). The destination's folder is
// reached once (in the console user's home as the person, so what is made there is the person's) and
// held for every attempt: the destination is made below it and filled through descriptors, never by
// path again. An existing destination folder (or a link at its name, never followed) is removed first
// through descriptors, only as the run's own entries, or makes the copy fail when failIfExists is set;
// anything else at the name fails the copy. Up to four attempts, 100 ms apart. sourcePerson: whom
// the source's data was read as (ExtractionDestination.h); the destination is then worked in as that
// person wherever it is.
bool copyAssetFolder(const std::string& source, const std::string& destination, bool failIfExists,
                     const std::optional<lumaris::platform::homefiles::Owner>& sourcePerson = std::nullopt);

}  // namespace orvex::PackageDownloadManager

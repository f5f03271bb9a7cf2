#pragma once
// Attached images. An image without a volume is "attached" by recording the folder that serves as its
// mount point; one with a volume is mounted there (Volume.h) and recorded with the volume's facts;
// the record lives in a JSON file (the profile's "imageRegistry", else
// <systemRoot>/var/run/lumaris-diskimages.json), changed under a file lock: written under a fresh
// name and named last. Its folder is this process's user's or root's and nobody else may write it
// (not even a sticky one, as /tmp); what is at the record's name and is not this process's own
// record (a link, a FIFO, another user's file) is left where it is, and attaching and detaching fail.
// The lock ("<file>.lock") is its owner's only. It is waited for while it passes from holder to
// holder (each counts itself in the lock file), for at most 10 s without a new holder and 2 min in
// all: past that, attaching and detaching fail with "cannot lock <file>" (listing reads the file
// without the lock).
// A damaged record file is moved aside to "<file>.damaged" and counts as empty.
// Below the system root, that root is reached first and only the folders below it are made: a system
// root the profile names that is not there fails listing, attaching and detaching with
// "the system root <path> that the profile names is not there", and nothing is made.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lumaris::platform::diskimage {

struct AttachedImage {
    std::string imagePath;   // the image file
    std::string mountPoint;  // the folder that shows its volume, without a trailing "/"
    std::string devEntry;    // "/dev/diskN"; its volume is "/dev/diskNs1"
    // For an image whose volume is mounted (Volume.h); none for a recorded one.
    bool mounted = false;
    uint64_t device = 0;    // the mounted volume's device number (st_dev of its root)
    int serverPid = 0;      // the volume's server
    int keeperPid = 0;      // the process that ties the volume to its requester
    uid_t readerUid = 0;    // whom the volume is served to
    std::string mountedAt;  // the mount point as the kernel shows it when attached (links resolved)
    uint64_t mountId = 0;   // the kernel's id of the volume's mount (0: not known), given again once it goes
    uint64_t uniqueMountId = 0;  // the kernel's never-reused id of the mount (0: not known); its identity
};

std::string RegistryPath();

// The attached images in attach order. False (with `error`, and an empty list) when the record
// file was damaged; a missing file is an empty list.
bool ListAttachedImages(std::vector<AttachedImage>& out, std::string& error);

// Records imagePath as attached at mountPoint (an existing folder, absolute). The image must be
// a readable image file, reached as OpenImage reaches it; a mount point already in use is refused.
bool AttachImage(const std::string& imagePath, const std::string& mountPoint, AttachedImage& attached,
                 std::string& error);

// Why an image that cannot be opened (error: errno of its open) is not attached: one this user may
// not read is refused ("permission denied"), never "not recognized".
std::string OpenImageRefusal(const std::string& imagePath, int error);

// Why the mount point cannot be used: the walk's reason (naming the path and the cause) when it gave
// one, else "not a folder".
std::string MountPointRefusal(const std::string& mountPoint, const std::string& why);

// Opens the image at imagePath (absolute, or from the working folder) for reading, as every file
// read by name is reached (homefiles::OpenFileAtPath): from "/" without a link, from a folder of
// another user's only what that user owns, a regular file with one link of root's, the console
// user's or this user's, as the console user in that user's home. An open descriptor's path
// (/proc/self/fd/<n>, /proc/thread-self/fd/<n>, /dev/fd/<n>, /proc/<pid>/fd/<n>) names that very
// open file: it is opened again only when that descriptor is open for reading. -1 (error: one line
// naming the image and why) when it cannot be opened or is refused.
int OpenImage(const std::string& imagePath, std::string& error);

// The same for an image already open (fd, e.g. of a /proc/<pid>/fd/<n> path): the plist is read from
// the descriptor; imagePath is only recorded.
bool AttachImageAt(int fd, const std::string& imagePath, const std::string& mountPoint,
                   AttachedImage& attached, std::string& error);

// Records image (its imagePath, mountPoint and volume fields set; devEntry is given here) unless its
// mount point is in use.
bool RecordImage(AttachedImage& image, std::string& error);

// Removes the record whose mount point (with or without a trailing "/") or device entry
// (whole disk or its volume) is `target`; removed (when given) gets it.
bool DetachImage(const std::string& target, std::string& error, AttachedImage* removed = nullptr);

// Removes the record of a mounted volume at mountPoint kept by keeperPid, when there is one.
void DropVolumeRecord(const std::string& mountPoint, int keeperPid);

// The property list that "info -plist" prints for the images: a dict whose "images" array holds,
// per image, "image-path" and "system-entities" (the whole disk, then its volume with its
// "mount-point").
std::string InfoPlist(const std::vector<AttachedImage>& images);

// The image tool: the profile's tools entry "hdiutil", else "/usr/bin/hdiutil".
std::string HdiutilPath();

// Starts "<tool> detach <volumePath> -quiet" without waiting for it. True when it started.
bool StartDetach(const std::string& volumePath);

}  // namespace lumaris::platform::diskimage

#pragma once
// The disk-image file format: a 512-byte trailer at the end of the file whose fields at 216 and
// 224 (unsigned 64-bit, big-endian) give the offset and length of the image's XML property list.
// Reading never trusts the trailer: the property list must lie inside the file, before the
// trailer, and be no longer than kMaxPlistLength.
//
// An image made from a folder carries a volume: a squashfs file system at the start of the file.
// Its trailer has kVolumeFlag set in the flags field (unsigned 32-bit, big-endian, at 12) and its
// data-fork fields at 24 (offset) and 32 (length) (unsigned 64-bit, big-endian) name the volume,
// which must start with the squashfs magic "hsqs", lie before the property list and be no longer
// than kMaxVolumeLength. An image without the flag carries no volume, whatever its data fork holds.
#include <cstdint>
#include <optional>
#include <string>

namespace lumaris::platform::diskimage {

constexpr uint64_t kTrailerSize = 512;
constexpr uint64_t kPlistOffsetField = 216;
constexpr uint64_t kPlistLengthField = 224;
constexpr uint64_t kMaxPlistLength = 64u << 20;
// The most payload bytes the image tool's create reads.
constexpr uint64_t kMaxPayloadLength = 256u << 20;
constexpr uint64_t kFlagsField = 12;
constexpr uint32_t kVolumeFlag = 1;
constexpr uint64_t kDataForkOffsetField = 24;
constexpr uint64_t kDataForkLengthField = 32;
// The longest volume create writes and attach serves.
constexpr uint64_t kMaxVolumeLength = 1ull << 30;

struct PlistLocation {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// The property list's place from a trailer (kTrailerSize bytes) of a file of fileSize bytes;
// nothing when it does not lie between the start of the file and the trailer, or is too long.
std::optional<PlistLocation> ParseTrailer(const unsigned char* trailer, uint64_t fileSize);

enum class ReadStatus {
    Ok,
    OpenFailed,  // the file cannot be opened for reading, or is not a regular file (error set)
    NoTrailer,   // shorter than a trailer
    BadTrailer,  // the trailer points outside the file or at too long a property list
    ReadFailed,  // an I/O error or a file that shrank while being read (error set)
};

// The same read from an open image file (by position: its offset is left alone).
ReadStatus ReadImagePlistAt(int fd, std::string& plist, int& error);

struct VolumeLocation {
    uint64_t offset = 0;
    uint64_t length = 0;
};

enum class VolumeCheck {
    None,  // the trailer names no volume (or there is no valid trailer: see ReadImagePlistAt)
    Ok,    // a volume at the place set
    Bad,   // the trailer names a volume that is not one: outside its bounds, too long or no squashfs
};

// Whether the open image file carries a volume, and where; why says what is wrong with a Bad one.
VolumeCheck CheckVolume(int fd, VolumeLocation& where, std::string& why);

// Reads the property-list text of an image file, opened read-only. `error` gets the system error
// number of OpenFailed and ReadFailed (else 0); `plist` is set only on Ok.
ReadStatus ReadImagePlist(const std::string& path, std::string& plist, int& error);

// Writes an image file: the payload, the property list, then the trailer pointing at it.
// The folder is reached once by homefiles::HeldFolder::Open (a link on the way followed only when it
// is root's or this process's user's; in the console user's home, as that person and through no
// link) and held. The image is written below it to a fresh file made exclusively (never through a
// link, without waiting), 0644, then named `path` last: over nothing, or over the run's own regular
// file with one link (this process's user's; in a home, the person's); anything else at `path` is
// left where it is and the call fails: why (when given) then says "cannot write <path>: <reason>",
// the walk's own reason where it refused.
bool WriteImageFile(const std::string& path, const std::string& plist, const std::string& payload = {},
                    std::string* why = nullptr);

// Writes an image file that carries a volume: the squashfs read from volumeFd (from its start, at most
// kMaxVolumeLength bytes, streamed), the property list, then the trailer naming both. Written and
// named as WriteImageFile writes; false (why set) when the volume is not a squashfs, is too long or
// cannot be read, or the image cannot be written.
bool WriteVolumeImageFile(const std::string& path, const std::string& plist, int volumeFd, std::string& why);

}  // namespace lumaris::platform::diskimage

#pragma once
// The disk-image file format: a 512-byte trailer at the end of the file whose fields at 216 and
// 224 (unsigned 64-bit, big-endian) give the offset and length of the image's XML property list.
// Reading never trusts the trailer: the property list must lie inside the file, before the
// trailer, and be no longer than kMaxPlistLength.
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

// Reads the property-list text of an image file, opened read-only. `error` gets the system error
// number of OpenFailed and ReadFailed (else 0); `plist` is set only on Ok.
ReadStatus ReadImagePlist(const std::string& path, std::string& plist, int& error);

// Writes an image file: the payload, the property list, then the trailer pointing at it.
// The folder is reached once by homefiles::HeldFolder::Open (a link on the way followed only when it
// is root's or this process's user's; in the console user's home, as that person and through no
// link) and held. The image is written below it to a fresh file made exclusively (never through a
// link, without waiting), 0644, then named `path` last: over nothing, or over the run's own regular
// file with one link (this process's user's; in a home, the person's); anything else at `path` is
// left where it is and the call fails.
bool WriteImageFile(const std::string& path, const std::string& plist, const std::string& payload = {});

}  // namespace lumaris::platform::diskimage

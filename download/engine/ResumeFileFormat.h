#pragma once
// The byte layout of a download resume file:
//   offset 0, 18 bytes        "Orvex_Download_001" (written with a line feed that slot 0 overwrites)
//   offset 18 + 21*i          slot i: bytes of segment i already on disk, "%20llu\n"
//   offset 18 + 21*(N + 1)    "<headers>" then "@START@name{|}value@END@" per entry, then "</headers>"
// where N = bytes to download / segment size (slot N is the shorter last segment).
// Never-written slots hold NUL bytes and read as 0.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace gde {

constexpr const char* kResumeSignature = "Orvex_Download_001";
constexpr size_t kResumeSignatureLength = 18;
constexpr size_t kResumeSlotLength = 21;
constexpr const char* kResumeFileSuffix = ".okmd";

constexpr const char* kResumeKeyStartAddress = "DOWNLOAD_START_ADDRESS";
constexpr const char* kResumeKeyETag = "ETAG";
constexpr const char* kResumeKeyFileSize = "FILE_SIZE";
constexpr const char* kResumeKeyBytesToDownload = "NO_Of_BYTES_TO_DOWNLOAD";
constexpr const char* kResumeKeySegmentSize = "SEGMENT_SIZE";
constexpr const char* kResumeKeyServerPath = "SERVER_PATH";
// Read from resume files of earlier versions, which kept the date as a seventh entry; never written.
constexpr const char* kResumeKeyLastModified = "LAST_MODIFIED";
// The Last-Modified date of the version a resume file's run fetched lies beside it, under the resume
// file's name with this suffix (one line, at most kMaxResumeDateLength bytes): the resume file keeps
// its six entries.
constexpr const char* kResumeDateSuffix = ".date";
constexpr size_t kMaxResumeDateLength = 256;

// Resume files larger than this are not read (no real download comes near it).
constexpr size_t kMaxResumeFileSize = 64u << 20;
constexpr uint64_t kMaxResumeSlots = kMaxResumeFileSize / kResumeSlotLength;

inline uint64_t resumeSlotOffset(uint64_t slot) {
    return kResumeSignatureLength + kResumeSlotLength * slot;
}
inline uint64_t resumeHeaderOffset(uint64_t lastSlot) {
    return resumeSlotOffset(lastSlot + 1);
}

// The 21 bytes of a slot holding value.
std::string formatResumeSlot(uint64_t value);

enum class SlotState { Value, Unwritten, Damaged };
// Reads one slot strictly: right-aligned digits and a line feed, or never written (all NUL; slot 0
// may begin with the signature's line feed). Anything else, or fewer than 21 bytes, is damaged.
SlotState parseResumeSlot(const char* bytes, size_t length, uint64_t slot, uint64_t& value);

// True when the first 18 bytes are the signature.
bool hasResumeSignature(const std::string& bytes);

std::string buildHeaderBlock(const std::map<std::string, std::string>& headers);
// The text from the first "<" of the file up to the first NUL after it.
std::string headerBlockText(const std::string& fileBytes);
// False for a block without "<headers>" ... "</headers>" in that order. Items without "{|}" repeat
// the previous name and value; a later item with the same name replaces an earlier one.
bool parseHeaderBlock(const std::string& block, std::map<std::string, std::string>& out);
void splitHeaderItem(const std::string& item, std::string& name, std::string& value);

// Everything a resume file claims, checked for consistency with itself.
struct ResumeImage {
    std::map<std::string, std::string> headers;
    uint64_t startAddress = 0;
    uint64_t fileSize = 0;
    uint64_t bytesToDownload = 0;
    uint64_t segmentSize = 0;
    std::vector<uint64_t> slots;  // N + 1 values
};

// Parses a whole resume file. False (reason set) for a foreign file, a malformed or incomplete
// header block, a header block not where the slot count puts it, a damaged slot, or a slot that
// claims more bytes than its segment holds.
bool readResumeImage(const std::string& bytes, ResumeImage& out, std::string& reason);

}  // namespace gde

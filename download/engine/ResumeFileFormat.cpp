/*
 * Turns the parts of a resume file into bytes and back, working on strings in memory and leaving
 * file access to the caller. Formatting yields single slots and the header block. Reading goes
 * through readResumeImage, which runs from cheap checks to detailed ones: size, signature,
 * headers, layout, then each slot. The order matters, because the slot count comes from the
 * headers and the slot loop relies on the layout check to stay inside the buffer.
 */
#include "download/engine/ResumeFileFormat.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "download/engine/EngineFileUtils.h"

namespace gde {
namespace {

constexpr const char* kHeadersOpen = "<headers>";
constexpr const char* kHeadersClose = "</headers>";
constexpr const char* kItemStart = "@START@";
constexpr const char* kItemEnd = "@END@";
// splitHeaderItem skips this separator by a literal 3, so its length must not change alone.
constexpr const char* kItemSeparator = "{|}";

// An absent, an empty and a non-decimal entry all give false, so the caller cannot tell them
// apart.
bool decimalHeader(const std::map<std::string, std::string>& headers, const char* key, uint64_t& out) {
    auto it = headers.find(key);
    if (it == headers.end() || it->second.empty()) return false;
    return parseDecimal(it->second.data(), it->second.size(), out);
}

}  // namespace

std::string formatResumeSlot(uint64_t value) {
    // The largest uint64_t has 20 digits, so number and line feed always fill exactly 21 bytes;
    // the extra byte takes snprintf's NUL, which the returned string leaves out. The value 1234
    // becomes 16 spaces, "1234" and a line feed.
    char buf[kResumeSlotLength + 1];
    std::snprintf(buf, sizeof buf, "%20" PRIu64 "\n", value);
    return std::string(buf, kResumeSlotLength);
}

SlotState parseResumeSlot(const char* bytes, size_t length, uint64_t slot, uint64_t& value) {
    value = 0;
    if (length < kResumeSlotLength) return SlotState::Damaged;
    // Until slot 0 is written, its first byte may still be the signature's line feed. Skipping it
    // lets a line feed and 20 NULs count as Unwritten, with value left at 0.
    size_t first = (slot == 0 && bytes[0] == '\n') ? 1 : 0;
    bool allNul = true;
    for (size_t i = first; i < kResumeSlotLength; ++i)
        allNul = allNul && bytes[i] == '\0';
    if (allNul) return SlotState::Unwritten;

    if (bytes[kResumeSlotLength - 1] != '\n') return SlotState::Damaged;
    size_t i = 0;
    while (i < kResumeSlotLength - 1 && bytes[i] == ' ')
        ++i;
    if (i == kResumeSlotLength - 1) return SlotState::Damaged;
    if (!parseDecimal(bytes + i, kResumeSlotLength - 1 - i, value)) return SlotState::Damaged;
    return SlotState::Value;
}

bool hasResumeSignature(const std::string& bytes) {
    return bytes.size() >= kResumeSignatureLength &&
           std::memcmp(bytes.data(), kResumeSignature, kResumeSignatureLength) == 0;
}

// Nothing is escaped, so names and values must not contain the markers that parseHeaderBlock
// searches for.
std::string buildHeaderBlock(const std::map<std::string, std::string>& headers) {
    std::string block = kHeadersOpen;
    for (const auto& [name, value] : headers) {
        block += kItemStart;
        block += name;
        block += kItemSeparator;
        block += value;
        block += kItemEnd;
    }
    block += kHeadersClose;
    return block;
}

std::string headerBlockText(const std::string& fileBytes) {
    // The signature and well-formed slots hold no "<", so the first one starts the header block.
    // Without one the result is empty, which parseHeaderBlock rejects.
    size_t open = fileBytes.find('<');
    if (open == std::string::npos) return {};
    size_t end = fileBytes.find('\0', open);
    return fileBytes.substr(open, end == std::string::npos ? std::string::npos : end - open);
}

// Leaves name and value as they were when the item has no separator; parseHeaderBlock relies on
// this to repeat the previous entry.
void splitHeaderItem(const std::string& item, std::string& name, std::string& value) {
    if (item.size() < 3) return;
    size_t separator = item.find(kItemSeparator);
    if (separator == std::string::npos) return;
    name = item.substr(0, separator);
    value = item.substr(separator + 3);
}

bool parseHeaderBlock(const std::string& block, std::map<std::string, std::string>& out) {
    size_t open = block.find(kHeadersOpen);
    size_t close = block.find(kHeadersClose);
    if (open == std::string::npos || close == std::string::npos || open > close) return false;
    size_t contentStart = open + std::strlen(kHeadersOpen);
    std::string content =
        contentStart <= close ? block.substr(contentStart, close - contentStart) : std::string();

    std::string name;
    std::string value;
    size_t position = 0;
    while (true) {
        size_t start = content.find(kItemStart, position);
        size_t end = content.find(kItemEnd, position);
        // An incomplete item ends the parse without an error, and the entries read so far stay.
        // readResumeImage then notices if a required one is absent.
        if (start == std::string::npos || end == std::string::npos || start > end) return true;
        size_t itemStart = start + std::strlen(kItemStart);
        // The two markers can share an "@": in "@START@END@" the end is found at 6 but the item
        // would start at 7. The test makes that an empty item instead of letting the length wrap
        // around.
        std::string item = itemStart <= end ? content.substr(itemStart, end - itemStart) : std::string();
        splitHeaderItem(item, name, value);
        out[name] = value;
        position = end + std::strlen(kItemEnd);
    }
}

// On false, out may be partly filled, so use it only after true.
bool readResumeImage(const std::string& bytes, ResumeImage& out, std::string& reason) {
    out = ResumeImage();
    if (bytes.size() > kMaxResumeFileSize) {
        reason = "the file is too large";
        return false;
    }
    if (!hasResumeSignature(bytes)) {
        reason = "the signature is missing";
        return false;
    }
    if (!parseHeaderBlock(headerBlockText(bytes), out.headers)) {
        reason = "the header block is malformed";
        return false;
    }
    // These two only have to be present and may be empty, unlike the numeric headers below.
    for (const char* key : {kResumeKeyETag, kResumeKeyServerPath}) {
        if (!out.headers.count(key)) {
            reason = std::string("the header ") + key + " is missing";
            return false;
        }
    }
    if (!decimalHeader(out.headers, kResumeKeyStartAddress, out.startAddress) ||
        !decimalHeader(out.headers, kResumeKeyFileSize, out.fileSize) ||
        !decimalHeader(out.headers, kResumeKeyBytesToDownload, out.bytesToDownload) ||
        !decimalHeader(out.headers, kResumeKeySegmentSize, out.segmentSize) || out.segmentSize == 0) {
        reason = "a numeric header is missing or not decimal";
        return false;
    }
    // With 1000 bytes in segments of 300, lastSlot is 3, the header block must start at 18 + 21*4
    // = 102 and the last segment holds 100 bytes. With 900 bytes lastSlot is still 3, but that
    // segment holds 0. Bounding lastSlot by the file size first keeps the offset arithmetic from
    // overflowing and the reserve below small.
    const uint64_t lastSlot = out.bytesToDownload / out.segmentSize;
    // The slots end where the header block begins; anything else means a foreign or damaged layout.
    if (lastSlot > (bytes.size() / kResumeSlotLength) || bytes.find('<') != resumeHeaderOffset(lastSlot)) {
        reason = "the header block is not where the slot count puts it";
        return false;
    }
    const uint64_t lastSegment = out.bytesToDownload - lastSlot * out.segmentSize;
    out.slots.reserve(lastSlot + 1);
    for (uint64_t slot = 0; slot <= lastSlot; ++slot) {
        uint64_t value = 0;
        const uint64_t offset = resumeSlotOffset(slot);
        if (parseResumeSlot(bytes.data() + offset, bytes.size() - offset, slot, value) ==
            SlotState::Damaged) {
            reason = "slot " + std::to_string(slot) + " is damaged";
            return false;
        }
        if (value > (slot < lastSlot ? out.segmentSize : lastSegment)) {
            reason = "slot " + std::to_string(slot) + " claims more bytes than its segment holds";
            return false;
        }
        out.slots.push_back(value);
    }
    return true;
}

}  // namespace gde

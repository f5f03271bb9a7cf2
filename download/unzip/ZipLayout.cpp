/*
 * Locates the entries of a ZIP archive behind a file descriptor, working from the end of the file.
 * ReadZipEndRecord comes first: it finds the central directory and works out how many bytes stand
 * in front of the archive, which the later calls need to turn recorded offsets into file
 * positions. ReadCentralRecord then reads one directory record, and ReadEntryData goes from that
 * record to the first byte of the entry's data. All reads go through ReadAt, no state is kept
 * between calls, and an output structure is written only on success.
 */
#include "download/unzip/ZipLayout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace orvex::unzip {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr size_t kEndSize = 22;
constexpr size_t kLocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kCentralSize = 46;
// The archive comment's length is a 16-bit field, so an end record with the longest comment starts
// 65535 + 22 = 65557 bytes before the end of the file; no larger tail needs searching.
constexpr uint64_t kTailWindow = 0xFFFF + kEndSize;

uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Le64(const uint8_t* p) {
    return static_cast<uint64_t>(Le32(p)) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
}

// Position (within the tail) of the signature nearest the end that leaves `need` bytes to read.
bool FindLast(const std::vector<uint8_t>& tail, uint32_t signature, size_t need, size_t& position) {
    // Without this test the subtraction below would wrap for a short tail. `need` must be at least
    // 4, because Le32 reads four bytes at each position.
    if (tail.size() < need) return false;
    // The index is tested before it is lowered, so position 0 is still visited: a 22-byte tail
    // with `need` 22 starts at i = 1 and looks at 0 alone.
    for (size_t i = tail.size() - need + 1; i-- > 0;) {
        if (Le32(&tail[i]) == signature) {
            position = i;
            return true;
        }
    }
    return false;
}

}  // namespace

bool ReadAt(int fd, uint64_t offset, void* buffer, size_t length) {
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < length) {
        // pread takes a signed offset, so a position past INT64_MAX is refused before the cast
        // could make it negative.
        if (offset + done > static_cast<uint64_t>(INT64_MAX)) return false;
        ssize_t n = pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ReadZipEndRecord(int fd, ZipEndRecord& out) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kEndSize)) return false;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t window = size < kTailWindow ? size : kTailWindow;
    const uint64_t tailStart = size - window;
    std::vector<uint8_t> tail(window);
    if (!ReadAt(fd, tailStart, tail.data(), tail.size())) return false;

    size_t end = 0;
    if (!FindLast(tail, kEndSignature, kEndSize, end)) return false;
    ZipEndRecord record;
    // Position of the end record in use, which is taken as the place where the central directory
    // ends.
    uint64_t centralPos = 0;
    bool zip64 = false;
    // The ZIP64 locator sits right in front of the end record.
    if (end >= kLocatorSize && Le32(&tail[end - kLocatorSize]) == kZip64LocatorSignature) {
        const uint64_t zip64Pos = Le64(&tail[end - kLocatorSize + 8]);
        uint8_t z[kZip64EndSize];
        // The size test comes first so that the subtraction cannot wrap. If no ZIP64 record is
        // found at that position, zip64 stays false and the plain end record is used.
        if (size >= kZip64EndSize && zip64Pos <= size - kZip64EndSize && ReadAt(fd, zip64Pos, z, sizeof z) &&
            Le32(z) == kZip64EndSignature) {
            // Both disk numbers must be 0 and this disk's entry count must equal the total, so an
            // archive split over several volumes is refused.
            if (Le32(z + 16) != 0 || Le32(z + 20) != 0 || Le64(z + 24) != Le64(z + 32)) return false;
            zip64 = true;
            centralPos = zip64Pos;
            record.entryCount = Le64(z + 32);
            record.centralDirSize = Le64(z + 40);
            record.centralDirOffset = Le64(z + 48);
        }
    }
    if (!zip64) {
        const uint8_t* e = &tail[end];
        if (Le16(e + 4) != 0 || Le16(e + 6) != 0 || Le16(e + 8) != Le16(e + 10)) return false;
        centralPos = tailStart + end;
        record.entryCount = Le16(e + 10);
        record.centralDirSize = Le32(e + 12);
        record.centralDirOffset = Le32(e + 16);
    }

    // Subtracting, instead of adding the two recorded values, keeps huge ones from wrapping past
    // the test.
    if (record.centralDirOffset > centralPos || record.centralDirSize > centralPos - record.centralDirOffset)
        return false;
    // Every record takes at least its fixed part.
    if (record.entryCount > record.centralDirSize / kCentralSize) return false;
    // With the end record at 1500, a recorded offset of 1000 and a size of 300, the directory
    // really starts at 1200, so 200 bytes stand in front.
    record.bytesBefore = centralPos - (record.centralDirOffset + record.centralDirSize);
    out = record;
    return true;
}

namespace {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kLocalSize = 30;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kDataDescriptorFlag = 8;
constexpr uint64_t kDeflateMaxRatio = 1032;

// The ZIP64 extra field's body among the extra fields; false when absent or malformed.
bool FindZip64Extra(const uint8_t* extra, size_t length, const uint8_t*& body, size_t& bodyLength) {
    for (size_t at = 0; at + 4 <= length;) {
        const uint16_t id = Le16(extra + at);
        const uint16_t size = Le16(extra + at + 2);
        // The loop condition keeps this subtraction from wrapping. A field that claims more than
        // is left ends the search.
        if (size > length - at - 4) return false;
        if (id == kZip64ExtraId) {
            body = extra + at + 4;
            bodyLength = size;
            return true;
        }
        at += 4 + size;
    }
    return false;
}

// Replaces each marked value by the next 64-bit value of the ZIP64 field, in order.
bool ApplyZip64(const uint8_t* extra, size_t length, uint64_t* const* values, const bool* marked,
                size_t count) {
    const uint8_t* body = nullptr;
    size_t bodyLength = 0;
    bool found = false;
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        // Unmarked values take nothing from the field: if only the local header offset is marked,
        // it gets the first 8 bytes.
        if (!marked[i]) continue;
        if (!found && !FindZip64Extra(extra, length, body, bodyLength)) return false;
        found = true;
        if (bodyLength < 8 || at > bodyLength - 8) return false;
        *values[i] = Le64(body + at);
        at += 8;
    }
    return true;
}

// The record's fields as recorded (ZIP64 applied), without bounds on its values.
bool ParseCentralRecord(int fd, uint64_t position, size_t maxNameLength, ZipCentralRecord& out) {
    uint8_t c[kCentralSize];
    if (!ReadAt(fd, position, c, sizeof c) || Le32(c) != kCentralSignature) return false;
    ZipCentralRecord r;
    r.versionMadeBy = Le16(c + 4);
    r.versionNeeded = Le16(c + 6);
    r.flags = Le16(c + 8);
    r.method = Le16(c + 10);
    r.dosDate = Le32(c + 12);
    r.crc = Le32(c + 16);
    r.compressedSize = Le32(c + 20);
    r.uncompressedSize = Le32(c + 24);
    r.nameLength = Le16(c + 28);
    const uint16_t extraLength = Le16(c + 30);
    const uint16_t commentLength = Le16(c + 32);
    r.internalAttributes = Le16(c + 36);
    r.externalAttributes = Le32(c + 38);
    r.localHeaderOffset = Le32(c + 42);
    // The sum is done in size_t, so three lengths of 65535 give 196651 instead of wrapping at 16
    // bits.
    r.recordSize = kCentralSize + r.nameLength + extraLength + commentLength;

    // Name, extra field and comment: at most three 16-bit lengths.
    std::string rest(r.recordSize - kCentralSize, '\0');
    if (!ReadAt(fd, position + kCentralSize, rest.data(), rest.size())) return false;
    const auto* extra = reinterpret_cast<const uint8_t*>(rest.data()) + r.nameLength;
    // This is the order of the ZIP64 field, with the uncompressed size first, although the fixed
    // part has the compressed size first.
    uint64_t* values[] = {&r.uncompressedSize, &r.compressedSize, &r.localHeaderOffset};
    const bool marked[] = {Le32(c + 24) == kMax32, Le32(c + 20) == kMax32, Le32(c + 42) == kMax32};
    if (!ApplyZip64(extra, extraLength, values, marked, 3)) return false;
    // nameLength keeps the true length, so a caller can tell a name over the limit from an empty
    // one.
    if (r.nameLength <= maxNameLength) r.name = rest.substr(0, r.nameLength);
    r.comment = rest.substr(r.nameLength + extraLength);
    out = std::move(r);
    return true;
}

}  // namespace

bool ReadLocalHeaderOffset(int fd, const ZipEndRecord& end, uint64_t recordOffset, uint64_t& out) {
    if (recordOffset > UINT64_MAX - end.bytesBefore) return false;
    ZipCentralRecord record;
    if (!ParseCentralRecord(fd, recordOffset + end.bytesBefore, 0, record)) return false;
    out = record.localHeaderOffset;
    return true;
}

bool ReadCentralRecord(int fd, const ZipEndRecord& end, uint64_t recordOffset, size_t maxNameLength,
                       ZipCentralRecord& out) {
    // The record lies inside the central directory, which ReadZipEndRecord placed inside the file.
    const uint64_t first = end.centralDirOffset, last = end.centralDirOffset + end.centralDirSize;
    // `last` is one past the directory, so stepping there after the final record gives false. The
    // order of the tests keeps the subtraction from wrapping.
    if (recordOffset < first || recordOffset > last || last - recordOffset < kCentralSize) return false;
    ZipCentralRecord record;
    if (!ParseCentralRecord(fd, recordOffset + end.bytesBefore, maxNameLength, record) ||
        record.recordSize > last - recordOffset)
        return false;
    // The entry's header and data come before the central directory.
    if (record.localHeaderOffset > first || first - record.localHeaderOffset < kLocalSize ||
        record.compressedSize > first - record.localHeaderOffset - kLocalSize)
        return false;
    // The division rounds down, so the bound is slightly loose: 10 compressed bytes allow a
    // declared size of up to 11351, and 11352 is refused.
    if (record.method == 8 && record.uncompressedSize / kDeflateMaxRatio > record.compressedSize)
        return false;
    out = std::move(record);
    return true;
}

bool ReadEntryData(int fd, const ZipEndRecord& end, const ZipCentralRecord& record, ZipEntryData& out) {
    const uint64_t header = record.localHeaderOffset + end.bytesBefore;
    const uint64_t central = end.centralDirOffset + end.bytesBefore;
    uint8_t l[kLocalSize];
    if (header > central || central - header < kLocalSize || !ReadAt(fd, header, l, sizeof l) ||
        Le32(l) != kLocalSignature)
        return false;
    // The local header has its own name and extra lengths, which may differ from the directory's,
    // so the start of the data cannot be worked out from the central record.
    const uint16_t nameLength = Le16(l + 26);
    const uint16_t extraLength = Le16(l + 28);
    const uint64_t data = header + kLocalSize + nameLength + extraLength;
    if (data > central || record.compressedSize > central - data) return false;
    std::string extra(extraLength, '\0');
    if (!ReadAt(fd, header + kLocalSize + nameLength, extra.data(), extra.size())) return false;

    if (Le16(l + 8) != record.method) return false;
    // With this flag set, the CRC and sizes follow the data, so those in the local header are not
    // compared.
    if ((record.flags & kDataDescriptorFlag) == 0) {
        uint64_t compressed = Le32(l + 18), uncompressed = Le32(l + 22);
        uint64_t* values[] = {&uncompressed, &compressed};
        // A local ZIP64 field holds both sizes whenever either is marked.
        const bool zip64 = compressed == kMax32 || uncompressed == kMax32;
        // Marking both keeps the positions right: with only the compressed size marked, ApplyZip64
        // would give it the first 8 bytes, which hold the uncompressed size.
        const bool marked[] = {zip64, zip64};
        if (!ApplyZip64(reinterpret_cast<const uint8_t*>(extra.data()), extra.size(), values, marked, 2) ||
            Le32(l + 14) != record.crc || compressed != record.compressedSize ||
            uncompressed != record.uncompressedSize)
            return false;
    }
    ZipEntryData result;
    result.dataPosition = data;
    result.compressedSize = record.compressedSize;
    result.uncompressedSize = record.uncompressedSize;
    result.crc = record.crc;
    result.method = record.method;
    result.localExtra = std::move(extra);
    out = std::move(result);
    return true;
}

}  // namespace orvex::unzip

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

// Reads exactly `length` bytes at `offset`.
bool ReadAt(int fd, uint64_t offset, void* buffer, size_t length) {
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < length) {
        if (offset + done > static_cast<uint64_t>(INT64_MAX)) return false;
        ssize_t n = pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Position (within the tail) of the signature nearest the end that leaves `need` bytes to read.
bool FindLast(const std::vector<uint8_t>& tail, uint32_t signature, size_t need, size_t& position) {
    if (tail.size() < need) return false;
    for (size_t i = tail.size() - need + 1; i-- > 0;) {
        if (Le32(&tail[i]) == signature) {
            position = i;
            return true;
        }
    }
    return false;
}

}  // namespace

bool ReadZipEndRecord(int fd, ZipEndRecord& out) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kEndSize)) return false;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t window = size < kTailWindow ? size : kTailWindow;
    const uint64_t tailStart = size - window;
    std::vector<uint8_t> tail(window);
    if (!ReadAt(fd, tailStart, tail.data(), tail.size())) return false;

    ZipEndRecord record;
    uint64_t centralPos = 0;
    bool zip64 = false;
    size_t locator = 0;
    if (FindLast(tail, kZip64LocatorSignature, kLocatorSize, locator)) {
        const uint64_t zip64Pos = Le64(&tail[locator + 8]);
        uint8_t z[kZip64EndSize];
        if (size >= kZip64EndSize && zip64Pos <= size - kZip64EndSize && ReadAt(fd, zip64Pos, z, sizeof z) &&
            Le32(z) == kZip64EndSignature) {
            if (Le32(z + 16) != 0 || Le32(z + 20) != 0 || Le64(z + 24) != Le64(z + 32)) return false;
            zip64 = true;
            centralPos = zip64Pos;
            record.entryCount = Le64(z + 32);
            record.centralDirSize = Le64(z + 40);
            record.centralDirOffset = Le64(z + 48);
        }
    }
    if (!zip64) {
        size_t end = 0;
        if (!FindLast(tail, kEndSignature, kEndSize, end)) return false;
        const uint8_t* e = &tail[end];
        if (Le16(e + 4) != 0 || Le16(e + 6) != 0 || Le16(e + 8) != Le16(e + 10)) return false;
        centralPos = tailStart + end;
        record.entryCount = Le16(e + 10);
        record.centralDirSize = Le32(e + 12);
        record.centralDirOffset = Le32(e + 16);
    }

    if (record.centralDirOffset > centralPos || record.centralDirSize > centralPos - record.centralDirOffset)
        return false;
    record.bytesBefore = centralPos - (record.centralDirOffset + record.centralDirSize);
    out = record;
    return true;
}

bool ReadLocalHeaderOffset(int fd, const ZipEndRecord& end, uint64_t recordOffset, uint64_t& out) {
    if (recordOffset > UINT64_MAX - end.bytesBefore) return false;
    const uint64_t position = recordOffset + end.bytesBefore;
    uint8_t c[kCentralSize];
    if (!ReadAt(fd, position, c, sizeof c) || Le32(c) != kCentralSignature) return false;
    const uint32_t local = Le32(c + 42);
    if (local != kMax32) {
        out = local;
        return true;
    }
    const uint16_t nameLength = Le16(c + 28);
    const uint16_t extraLength = Le16(c + 30);
    std::vector<uint8_t> extra(extraLength);
    if (extraLength == 0 || !ReadAt(fd, position + kCentralSize + nameLength, extra.data(), extra.size()))
        return false;
    for (size_t at = 0; at + 4 <= extra.size();) {
        const uint16_t id = Le16(&extra[at]);
        const uint16_t length = Le16(&extra[at + 2]);
        if (at + 4 + length > extra.size()) return false;
        if (id == 0x0001) {
            size_t field = at + 4;
            const size_t fieldEnd = at + 4 + length;
            if (Le32(c + 24) == kMax32) field += 8;
            if (Le32(c + 20) == kMax32) field += 8;
            if (field + 8 > fieldEnd) return false;
            out = Le64(&extra[field]);
            return true;
        }
        at += 4 + length;
    }
    return false;
}

}  // namespace orvex::unzip

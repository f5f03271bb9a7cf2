/*
 * Turns the metadata in an AppleDouble file into extended attributes of another file, working on
 * two open descriptors. ApplyAppleDouble checks the header, walks the entry table and collects
 * items of name, offset and length; AttributeItems adds those found behind the Finder information.
 * Store reads and writes the values after the whole table has passed, so a broken table leaves the
 * target untouched. Numbers in the format are big-endian, and Reader checks a range against the
 * file size before reading it.
 */
#include "download/unzip/AppleDouble.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/FoundationLog.h"
#include "foundation/StringUtils.h"

namespace orvex::unzip {
namespace {

constexpr uint32_t kMagic = 0x00051607;
constexpr uint32_t kVersion = 0x00020000;
constexpr uint32_t kAttrMagic = 0x41545452;  // "ATTR"
constexpr uint32_t kResourceForkId = 2;
constexpr uint32_t kFinderInfoId = 9;
// Magic, version, 16 filler bytes and a 2-byte entry count: 4 + 4 + 16 + 2 = 26.
constexpr size_t kHeaderSize = 26;
constexpr size_t kEntrySize = 12;
constexpr size_t kFinderInfoSize = 32;
constexpr size_t kAttrHeaderSize = 36;
// Value offset 4, value length 4, flags 2 and name length 1; the name follows directly.
constexpr size_t kAttrEntryFixed = 11;
constexpr size_t kMaxValue = 64 * 1024;  // XATTR_SIZE_MAX
constexpr const char* kTag = "UnzipHandler";

uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t Be32(const uint8_t* p) {
    // The casts come before the shifts because a byte of 0x80 or more, shifted left by 24, does
    // not fit a signed int.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

class Reader {
public:
    Reader(int fd, uint64_t size) : fd_(fd), size_(size) {}
    uint64_t size() const { return size_; }
    // Subtracting instead of adding keeps huge values from wrapping round. With size 100, offset
    // 90 and length 20, the test 20 <= 10 fails.
    bool fits(uint64_t offset, uint64_t length) const { return offset <= size_ && length <= size_ - offset; }
    bool read(uint64_t offset, size_t length, std::vector<uint8_t>& out) const {
        if (!fits(offset, length)) return false;
        out.resize(length);
        size_t done = 0;
        while (done < length) {
            // pread leaves the descriptor's file position alone and may return less than asked,
            // hence the loop. Reaching the end of the file early is a failure.
            ssize_t n = pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

private:
    int fd_;
    uint64_t size_;
};

struct Item {
    std::string name;
    uint64_t offset;
    uint64_t length;
};

bool Malformed(const std::string& target) {
    OOBEUtils::Report(nullptr, 50, kTag, "Malformed AppleDouble data for %s", target.c_str());
    return false;
}

bool Store(const Reader& reader, int targetFd, const std::string& target, const Item& item) {
    const std::string name = "user." + item.name;
    // Checked before the read, so a length taken from the file cannot make the buffer larger than
    // 64 KiB.
    if (item.length > kMaxValue) {
        OOBEUtils::Report(nullptr, 40, kTag, "Extended attribute %s not stored on %s: %s", name.c_str(),
                          target.c_str(), "value too large");
        return true;
    }
    std::vector<uint8_t> value;
    if (!reader.read(item.offset, static_cast<size_t>(item.length), value)) return Malformed(target);
    if (fsetxattr(targetFd, name.c_str(), value.data(), value.size(), 0) == 0) return true;
    // Saved at once, since later calls may change errno.
    const int error = errno;
    const std::string text = OOBEUtils::GetErrorText(error);
    if (error == ENOTSUP || error == ENOSPC || error == E2BIG || error == ERANGE) {
        OOBEUtils::Report(nullptr, 40, kTag, "Extended attribute %s not stored on %s: %s", name.c_str(),
                          target.c_str(), text.c_str());
        return true;
    }
    OOBEUtils::Report(nullptr, 50, kTag, "Failed to set extended attribute %s on %s: %s", name.c_str(),
                      target.c_str(), text.c_str());
    return false;
}

// The extended attributes kept after the Finder information ("ATTR" block).
bool AttributeItems(const Reader& reader, uint64_t finderOffset, uint64_t finderLength,
                    std::vector<Item>& items) {
    // Two padding bytes separate the 32 bytes of Finder information from the block. An entry
    // shorter than 32 + 2 + 36 = 70 bytes has no room for a block, which is not an error.
    const uint64_t header = finderOffset + kFinderInfoSize + 2;
    if (finderLength < kFinderInfoSize + 2 + kAttrHeaderSize) return true;
    std::vector<uint8_t> h;
    if (!reader.read(header, kAttrHeaderSize, h)) return false;
    if (Be32(h.data()) != kAttrMagic) return true;
    const uint16_t count = Be16(&h[34]);
    const uint64_t blockEnd = finderOffset + finderLength;
    uint64_t at = header + kAttrHeaderSize;
    for (uint16_t i = 0; i < count; ++i) {
        std::vector<uint8_t> fixed;
        if (at + kAttrEntryFixed > blockEnd || !reader.read(at, kAttrEntryFixed, fixed)) return false;
        const uint32_t offset = Be32(&fixed[0]);
        const uint32_t length = Be32(&fixed[4]);
        const uint8_t nameLength = fixed[10];
        std::vector<uint8_t> name;
        // The name length includes the closing NUL, so 2 is the shortest usable value.
        if (nameLength < 2 || at + kAttrEntryFixed + nameLength > blockEnd ||
            !reader.read(at + kAttrEntryFixed, nameLength, name))
            return false;
        if (name.back() != 0 || std::memchr(name.data(), 0, name.size() - 1) != nullptr) return false;
        // Value offsets count from the start of the file, not of the block, so they are checked
        // against the file size.
        if (!reader.fits(offset, length)) return false;
        items.push_back({std::string(reinterpret_cast<const char*>(name.data())), offset, length});
        // Entries are padded to a multiple of four: a name length of 14 gives 11 + 14 = 25,
        // rounded up to 28.
        at += (kAttrEntryFixed + nameLength + 3) & ~static_cast<uint64_t>(3);
    }
    return true;
}

}  // namespace

bool ApplyAppleDouble(int sourceFd, int targetFd, const std::string& targetPath) {
    struct stat st {};
    if (fstat(sourceFd, &st) != 0 || st.st_size < 0) return Malformed(targetPath);
    const Reader reader(sourceFd, static_cast<uint64_t>(st.st_size));

    std::vector<uint8_t> header;
    if (!reader.read(0, kHeaderSize, header) || Be32(&header[0]) != kMagic || Be32(&header[4]) != kVersion)
        return Malformed(targetPath);
    const uint16_t count = Be16(&header[24]);
    std::vector<uint8_t> table;
    // A count of 65535 asks for 786420 bytes, which read refuses unless the file is long enough.
    // With a count of zero the function succeeds without storing anything.
    if (!reader.read(kHeaderSize, static_cast<size_t>(count) * kEntrySize, table))
        return Malformed(targetPath);

    std::vector<Item> items;
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* entry = &table[static_cast<size_t>(i) * kEntrySize];
        const uint32_t id = Be32(entry);
        const uint32_t offset = Be32(entry + 4);
        const uint32_t length = Be32(entry + 8);
        if (!reader.fits(offset, length)) return Malformed(targetPath);
        if (id == kFinderInfoId) {
            if (length < kFinderInfoSize) return Malformed(targetPath);
            std::vector<uint8_t> info;
            if (!reader.read(offset, kFinderInfoSize, info)) return Malformed(targetPath);
            bool empty = true;
            for (uint8_t b : info)
                empty = empty && b == 0;
            if (!empty) items.push_back({"com.apple.FinderInfo", offset, kFinderInfoSize});
            if (!AttributeItems(reader, offset, length, items)) return Malformed(targetPath);
        } else if (id == kResourceForkId && length != 0) {
            items.push_back({"com.apple.ResourceFork", offset, length});
        }
    }
    // The first hard failure ends the loop, and attributes stored before it stay. If a name occurs
    // twice, the later value replaces the earlier one.
    for (const Item& item : items) {
        if (!Store(reader, targetFd, targetPath, item)) return false;
    }
    return true;
}

}  // namespace orvex::unzip

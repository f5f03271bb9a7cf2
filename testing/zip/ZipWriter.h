#pragma once
// Builds ZIP archives for tests and benchmarks with minizip's writer, including archives that lie
// (raw entries with any declared CRC and size), entries holding raw LZMA2 data, and AppleDouble
// metadata files.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lumaris::testing {

struct ZipEntrySpec {
    std::string name;
    std::string data;
    uint32_t unixMode = 0100644;  // stored as external attributes << 16
    int method = 8;               // 0 stored, 8 deflate
    std::string localExtra;       // raw bytes of the local extra field
    // Raw entries: `data` is written as the entry's compressed bytes, with these declared values.
    bool raw = false;
    uint32_t crc = 0;
    uint64_t uncompressedSize = 0;
    bool zip64 = false;  // ZIP64 size fields
};

// Entry helpers.
ZipEntrySpec FileEntry(const std::string& name, const std::string& data, uint32_t mode = 0100644);
ZipEntrySpec FolderEntry(const std::string& name, uint32_t mode = 040755);
ZipEntrySpec LinkEntry(const std::string& name, const std::string& target);
// An entry for entry mode 1: property byte and raw LZMA2 stream, the size as decimal text in the
// local extra field, stored.
ZipEntrySpec Lzma2Entry(const std::string& name, const std::string& data, uint32_t mode = 0100644);

// Writes an archive one entry at a time.
class ZipArchiveWriter {
public:
    ZipArchiveWriter() = default;
    ~ZipArchiveWriter();
    ZipArchiveWriter(const ZipArchiveWriter&) = delete;
    ZipArchiveWriter& operator=(const ZipArchiveWriter&) = delete;

    bool open(const std::string& path);
    bool add(const ZipEntrySpec& entry);
    // Writes the central directory; false when any step failed.
    bool close();

private:
    void* zip_ = nullptr;
    bool ok_ = true;
};

// Writes the archive; false when minizip reports a failure.
bool WriteZip(const std::string& path, const std::vector<ZipEntrySpec>& entries);

uint32_t Crc32(const std::string& data);
// Raw deflate (no header), as ZIP stores it.
std::string Deflate(const std::string& data);
// Raw LZMA2 stream (ending with the end mark) and its dictionary property byte.
std::string Lzma2Encode(const std::string& data, uint8_t& propertyByte, uint32_t dictionarySize = 1u << 20);

// An AppleDouble file with Finder information (32 bytes, or none when empty), extended attributes
// in an "ATTR" block, and a resource fork.
std::string AppleDoubleFile(const std::string& finderInfo,
                            const std::vector<std::pair<std::string, std::string>>& attributes,
                            const std::string& resourceFork);

}  // namespace lumaris::testing

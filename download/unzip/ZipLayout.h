#pragma once
// The ZIP structures, read straight from the archive: the end record (or its ZIP64 form), central
// directory records and local headers, with their ZIP64 fields applied. Every read is
// bounds-checked against the file; a damaged or truncated archive gives false.
#include <cstdint>
#include <string>

namespace orvex::unzip {

struct ZipEndRecord {
    uint64_t centralDirOffset = 0;  // as recorded in the archive
    uint64_t centralDirSize = 0;
    uint64_t entryCount = 0;
    uint64_t bytesBefore = 0;  // data in front of the archive (a self-extracting stub)
};

// Reads exactly `length` bytes at `offset`; false on a short read or an error.
bool ReadAt(int fd, uint64_t offset, void* buffer, size_t length);

// Finds the end record nearest the end of the file, as the ZIP reader does.
bool ReadZipEndRecord(int fd, ZipEndRecord& out);

// The local header offset (as recorded) of the central directory record at `recordOffset`, an
// offset relative to the archive's start (add bytesBefore for the file position).
bool ReadLocalHeaderOffset(int fd, const ZipEndRecord& end, uint64_t recordOffset, uint64_t& out);

// One central directory record with its ZIP64 fields applied.
struct ZipCentralRecord {
    uint16_t versionMadeBy = 0;
    uint16_t versionNeeded = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t dosDate = 0;
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    uint16_t internalAttributes = 0;
    uint32_t externalAttributes = 0;
    uint64_t localHeaderOffset = 0;  // as recorded
    uint16_t nameLength = 0;
    std::string name;  // raw bytes; left empty when longer than the caller's limit
    std::string comment;
    uint64_t recordSize = 0;  // the whole record, for the step to the next one
};

// Reads the record at `recordOffset` (relative to the archive's start), which must lie inside the
// central directory. The entry's data must lie in front of the central directory: its local header
// offset and compressed size are refused otherwise, and a deflated entry's declared size is bounded
// by the largest output its compressed size can give.
bool ReadCentralRecord(int fd, const ZipEndRecord& end, uint64_t recordOffset, size_t maxNameLength,
                       ZipCentralRecord& out);

// Where an entry's data lies, from its local header.
struct ZipEntryData {
    uint64_t dataPosition = 0;  // file position of the first data byte
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    uint32_t crc = 0;
    uint16_t method = 0;
    std::string localExtra;
};

// Reads the local header of a record's entry. Its method, and (without a data descriptor) its CRC
// and sizes, read through its ZIP64 extra field when marked so, must match the record; the data must
// end before the central directory. The sizes and CRC given are the record's.
bool ReadEntryData(int fd, const ZipEndRecord& end, const ZipCentralRecord& record, ZipEntryData& out);

}  // namespace orvex::unzip

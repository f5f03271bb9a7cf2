#pragma once
// What the ZIP reader does not hand out: the central directory's place, read from the end record
// (or its ZIP64 form), and an entry's local header offset, read from its central directory record.
// Every read is bounds-checked against the file; a damaged or truncated archive gives false.
#include <cstdint>

namespace orvex::unzip {

struct ZipEndRecord {
    uint64_t centralDirOffset = 0;  // as recorded in the archive
    uint64_t centralDirSize = 0;
    uint64_t entryCount = 0;
    uint64_t bytesBefore = 0;  // data in front of the archive (a self-extracting stub)
};

// Finds the end record nearest the end of the file, as the ZIP reader does.
bool ReadZipEndRecord(int fd, ZipEndRecord& out);

// The local header offset (as recorded) of the central directory record at `recordOffset`, an
// offset relative to the archive's start (add bytesBefore for the file position).
bool ReadLocalHeaderOffset(int fd, const ZipEndRecord& end, uint64_t recordOffset, uint64_t& out);

}  // namespace orvex::unzip

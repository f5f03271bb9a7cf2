#pragma once
// Reads one entry's data, stored or deflated, with the same checks on both ways of reading it:
// never more output than the declared size, the stream must end at it, and the CRC must match.
// Data going on past the declared size is a CRC error unless the declared part matches the CRC.
// EntryReader streams through zlib in pieces; InflateWhole inflates an entry whose sizes fit the
// caller's buffers in one call of libdeflate.
#include <zlib.h>

#include <cstddef>
#include <cstdint>

#include "download/unzip/ZipLayout.h"

struct libdeflate_decompressor;

namespace orvex::unzip {

enum class EntryStatus {
    Ok,
    TooShort,  // the data ended before the declared size
    TooLong,   // the data goes on past the declared size
    Damaged,   // a damaged or truncated stream, or a read error
    BadCrc,
    Unsupported,  // neither stored nor deflated
};

uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t length);

class EntryReader {
public:
    EntryReader() = default;
    ~EntryReader();
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;

    // `input` (at least 4 KiB) holds compressed data between reads; it must outlive the reader.
    EntryStatus open(int fd, const ZipEntryData& data, uint8_t* input, size_t inputSize);
    // Up to `capacity` bytes of output into `out`; `produced` 0 at the end of the data. Anything but
    // Ok is final.
    EntryStatus read(uint8_t* out, size_t capacity, size_t& produced);
    // After the end: the size and CRC checks.
    EntryStatus finish() const;
    uint64_t produced() const { return produced_; }

private:
    bool fill();
    EntryStatus pastDeclared() const;

    int fd_ = -1;
    ZipEntryData data_;
    uint8_t* input_ = nullptr;
    size_t inputSize_ = 0;
    uint64_t position_ = 0;  // next file position to read
    uint64_t unread_ = 0;    // compressed bytes not read yet
    uint64_t produced_ = 0;
    uint32_t crc_ = 0;
    bool ended_ = false;
    bool streamOpen_ = false;
    z_stream stream_{};
};

// Inflates the whole deflated entry: its compressed bytes in `input`, the output into `out`, which
// holds at least its declared size; `produced` is set to the output size when Ok.
EntryStatus InflateWhole(libdeflate_decompressor* decompressor, const ZipEntryData& data,
                         const uint8_t* input, uint8_t* out, size_t& produced);

}  // namespace orvex::unzip

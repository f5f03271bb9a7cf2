/*
 * Decodes one archive entry, stored or deflated, and checks it against its declared size and CRC.
 * The streaming path is open once, read until it returns Ok with nothing produced, then finish,
 * which judges the byte count and CRC that read kept. Stopping as soon as the declared size is
 * reached would miss output that goes on. InflateWhole does the job in one call for a deflated
 * entry held in memory.
 */
#include "download/unzip/EntryReader.h"

#include <libdeflate.h>

#include <algorithm>

namespace orvex::unzip {
namespace {

constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;

}  // namespace

uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t length) {
    return libdeflate_crc32(crc, data, length);
}

EntryReader::~EntryReader() {
    if (streamOpen_) inflateEnd(&stream_);
}

// Keeps the descriptor and the input buffer without owning them, so both must outlive the reads.
// Byte count, CRC and end flag are not reset here, so a reader serves one entry.
EntryStatus EntryReader::open(int fd, const ZipEntryData& data, uint8_t* input, size_t inputSize) {
    if (data.method != kStored && data.method != kDeflated) return EntryStatus::Unsupported;
    fd_ = fd;
    data_ = data;
    input_ = input;
    inputSize_ = inputSize;
    position_ = data.dataPosition;
    unread_ = data.compressedSize;
    if (data.method == kDeflated) {
        stream_ = z_stream{};
        // Negative window bits select raw deflate data, without the zlib header and checksum.
        if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) return EntryStatus::Damaged;
        streamOpen_ = true;
    }
    return EntryStatus::Ok;
}

// Overwrites the input buffer, so it must be called only when avail_in is 0.
bool EntryReader::fill() {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(unread_, inputSize_));
    if (!ReadAt(fd_, position_, input_, want)) return false;
    position_ += want;
    unread_ -= want;
    stream_.next_in = input_;
    stream_.avail_in = static_cast<uInt>(want);
    return true;
}

EntryStatus EntryReader::read(uint8_t* out, size_t capacity, size_t& produced) {
    produced = 0;
    if (ended_ || capacity == 0) return EntryStatus::Ok;
    if (data_.method == kStored) {
        // Stored data is its own output: at most the declared size is read.
        const uint64_t left = std::min(unread_, data_.uncompressedSize - produced_);
        produced = static_cast<size_t>(std::min<uint64_t>(left, capacity));
        if (!ReadAt(fd_, position_, out, produced)) return EntryStatus::Damaged;
        position_ += produced;
        unread_ -= produced;
        // Nothing is left to hand out. If compressed bytes remain, say 12 stored against 10
        // declared, the entry runs past its size; if too few came, finish reports it.
        if (produced == 0) {
            ended_ = true;
            return unread_ > 0 ? pastDeclared() : EntryStatus::Ok;
        }
    } else {
        // One byte of room past the declared size shows output that goes on.
        const uint64_t left = data_.uncompressedSize - produced_;
        // The guard keeps left + 1 from wrapping to 0. With 100 bytes left and a 4096-byte buffer,
        // inflate gets room for 101.
        const uint64_t room = left == UINT64_MAX ? left : left + 1;
        stream_.next_out = out;
        stream_.avail_out = static_cast<uInt>(std::min<uint64_t>({room, capacity, UINT32_MAX}));
        while (stream_.avail_out > 0) {
            if (stream_.avail_in == 0 && unread_ > 0 && !fill()) return EntryStatus::Damaged;
            const uInt before = stream_.avail_in;
            const uInt roomBefore = stream_.avail_out;
            const int rc = inflate(&stream_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                ended_ = true;
                break;
            }
            // Z_BUF_ERROR means that no progress was possible, which more input may cure; the
            // check below decides.
            if (rc != Z_OK && rc != Z_BUF_ERROR) return EntryStatus::Damaged;
            // No progress: the stream is cut short (or stuck).
            if (before == stream_.avail_in && roomBefore == stream_.avail_out &&
                (unread_ == 0 || stream_.avail_in > 0))
                return EntryStatus::Damaged;
        }
        produced = static_cast<size_t>(stream_.next_out - out);
        if (produced_ + produced > data_.uncompressedSize) {
            // Bytes up to the declared size still go into the CRC, but this call hands out none of
            // them.
            const size_t inside = static_cast<size_t>(data_.uncompressedSize - produced_);
            crc_ = Crc32(crc_, out, inside);
            produced_ += inside;
            produced = 0;
            return pastDeclared();
        }
    }
    crc_ = Crc32(crc_, out, produced);
    produced_ += produced;
    return EntryStatus::Ok;
}

EntryStatus EntryReader::pastDeclared() const {
    // The declared part is judged first, as a reader stopping at the declared size would.
    return crc_ == data_.crc ? EntryStatus::TooLong : EntryStatus::BadCrc;
}

EntryStatus EntryReader::finish() const {
    if (produced_ < data_.uncompressedSize) return EntryStatus::TooShort;
    if (crc_ != data_.crc) return EntryStatus::BadCrc;
    return EntryStatus::Ok;
}

// input must hold compressedSize bytes and out must have room for uncompressedSize. When decoding
// itself fails, produced is left as it was.
EntryStatus InflateWhole(libdeflate_decompressor* decompressor, const ZipEntryData& data,
                         const uint8_t* input, uint8_t* out, size_t& produced) {
    size_t in = 0, outSize = 0;
    // Given a pointer for the output size, libdeflate accepts output shorter than the buffer, so
    // TooShort can be told from Damaged.
    const libdeflate_result rc =
        libdeflate_deflate_decompress_ex(decompressor, input, static_cast<size_t>(data.compressedSize), out,
                                         static_cast<size_t>(data.uncompressedSize), &in, &outSize);
    if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) return EntryStatus::TooLong;
    if (rc != LIBDEFLATE_SUCCESS) return EntryStatus::Damaged;
    produced = outSize;
    if (outSize < data.uncompressedSize) return EntryStatus::TooShort;
    if (Crc32(0, out, outSize) != data.crc) return EntryStatus::BadCrc;
    return EntryStatus::Ok;
}

}  // namespace orvex::unzip

/*
 * Builds gzip data in memory with zlib: one function compresses given bytes in a single deflate
 * call, the other feeds the same block of zeros repeatedly, so a huge inflated size needs no input
 * buffer of that size.
 */
#include "testing/support/GzipBomb.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace lumaris::testing {

std::string GzipOf(const std::string& bytes) {
    z_stream stream{};
    // Window bits 31 are 15, the largest window, plus 16 for a gzip wrapper instead of zlib's.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&stream, bytes.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    return out;
}

std::string GzipOfZeros(uint64_t inflatedBytes) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::vector<unsigned char> zeros(1u << 20, 0);
    std::vector<unsigned char> piece(1u << 16);
    std::string out;
    uint64_t left = inflatedBytes;
    int rc = Z_OK;
    do {
        const uInt take = static_cast<uInt>(std::min<uint64_t>(left, zeros.size()));
        left -= take;
        stream.next_in = zeros.data();
        stream.avail_in = take;
        // Only the last block finishes the stream: 2.5 MiB goes in as 1, 1 and 0.5 MiB. Zero bytes
        // still run one round, which ends an empty stream properly.
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        // A completely filled piece may leave output pending, so deflate runs again until room
        // remains.
        do {
            stream.next_out = piece.data();
            stream.avail_out = static_cast<uInt>(piece.size());
            rc = deflate(&stream, flush);
            out.append(reinterpret_cast<const char*>(piece.data()), piece.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    } while (left > 0);
    deflateEnd(&stream);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    return out;
}

}  // namespace lumaris::testing

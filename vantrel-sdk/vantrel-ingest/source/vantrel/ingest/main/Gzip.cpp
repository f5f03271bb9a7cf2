/*
 * Compresses a buffer into one gzip member with zlib's streaming deflate, so that neither input
 * nor output is bound by zlib's 32-bit counters. Each pass tops up the input when it is used up,
 * makes room for at least one more chunk of output, and adds what deflate wrote, until the stream
 * ends.
 */
#include "vantrel/ingest/main/Gzip.h"

#include <zlib.h>

#include <limits>
#include <stdexcept>

namespace vantrel {

void gzipCompress(const GzipOptions& options, std::string& output, const char* data, uint64_t length) {
    if (length > options.maxInputSize)
        throw std::runtime_error("size may use more memory than intended when decompressing");
    z_stream stream{};
    if (deflateInit2_(&stream, options.level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                      static_cast<int>(sizeof(z_stream))) != Z_OK)
        throw std::runtime_error("deflate init failed");

    // zlib counts input in 32 bits: larger inputs are fed in pieces.
    const uint64_t chunk = length / 2 + 1024;
    uint64_t consumed = 0;
    uint64_t written = 0;
    int result = Z_OK;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    while (result != Z_STREAM_END) {
        if (stream.avail_in == 0 && consumed < length) {
            const uint64_t piece = std::min<uint64_t>(length - consumed, std::numeric_limits<uInt>::max());
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data + consumed));
            stream.avail_in = static_cast<uInt>(piece);
            consumed += piece;
        }
        if (output.size() < written + chunk) output.resize(written + chunk);
        const uint64_t window = std::min<uint64_t>(output.size() - written, std::numeric_limits<uInt>::max());
        stream.next_out = reinterpret_cast<Bytef*>(output.data() + written);
        stream.avail_out = static_cast<uInt>(window);
        // consumed counts bytes handed to zlib, so Z_FINISH starts with the last piece and is
        // repeated while Z_OK asks for more output space. Empty input finishes at once.
        result = deflate(&stream, consumed == length ? Z_FINISH : Z_NO_FLUSH);
        written += window - stream.avail_out;
        if (result != Z_OK && result != Z_STREAM_END) {
            deflateEnd(&stream);
            throw std::runtime_error("deflate failed");
        }
    }
    deflateEnd(&stream);
    output.resize(written);
}

}  // namespace vantrel

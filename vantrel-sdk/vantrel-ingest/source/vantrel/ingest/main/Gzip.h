#pragma once
// Request bodies as one gzip member (RFC 1952) made by zlib.
#include <cstdint>
#include <string>

namespace vantrel {

struct GzipOptions {
    uint64_t maxInputSize = 2000000000;  // bytes
    int32_t level = -1;                  // zlib's default
};

// Replaces output with the gzip stream of the data. Throws std::runtime_error: "size may use more
// memory than intended when decompressing" for input above the maximum, "deflate init failed",
// or "deflate failed" when zlib reports an error.
void gzipCompress(const GzipOptions& options, std::string& output, const char* data, uint64_t length);

}  // namespace vantrel

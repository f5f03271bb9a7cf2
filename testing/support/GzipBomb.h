#pragma once
// Gzip streams made at test time. GzipOfZeros inflates to the given number of zero bytes and is
// made in pieces, so the inflated bytes are never held (about 1000:1 at the best compression).
#include <cstdint>
#include <string>

namespace lumaris::testing {

std::string GzipOfZeros(uint64_t inflatedBytes);
// The gzip stream of the bytes.
std::string GzipOf(const std::string& bytes);

}  // namespace lumaris::testing

#pragma once
// Random texts from the system's cryptographic generator (OpenSSL RAND).
#include <cstddef>
#include <string>

namespace lumaris::platform {

// 2 x bytes lower-case hex digits of fresh random bytes; empty when the generator fails.
std::string RandomHex(size_t bytes);

}  // namespace lumaris::platform

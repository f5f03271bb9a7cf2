#pragma once
// Bytes written as lower-case hexadecimal, for comparing with published test vectors.
#include <string>

namespace lumaris::testing {

std::string HexOf(const std::string& bytes);

}  // namespace lumaris::testing

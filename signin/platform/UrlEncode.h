#pragma once
// Form-style URL encoding of the sign-in library's requests.
#include <string>

namespace orvex::zol::internal {

// Appends the input, up to its first zero byte, to out: ASCII letters and digits and "-", ".",
// "_", "~" as they are, a blank as "+", every other byte as "%" and two lower-case hexadecimal
// digits. An empty input leaves out as it was. Always true.
bool UrlEncode(const std::string& input, std::string& out);

}  // namespace orvex::zol::internal

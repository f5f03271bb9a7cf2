#pragma once
#include <cstdint>
#include <string>

namespace vantrel::utils {

// The decimal number at the start of the text (leading white space skipped, trailing characters
// ignored); -1 with an error line when there is none or it does not fit 32 bits.
int32_t stoi(const std::string& text);

}  // namespace vantrel::utils

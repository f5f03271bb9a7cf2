#pragma once
#include <string>

namespace vantrel::utils {

// True with the value when the variable is set (an empty value included); otherwise false and
// value is left as it was.
bool getEnv(const std::string& name, std::string& value);

}  // namespace vantrel::utils

#pragma once
// The system's text for an errno value, safe to call from any thread.
#include <string>

namespace gde {

std::string systemErrorText(int err);

}  // namespace gde

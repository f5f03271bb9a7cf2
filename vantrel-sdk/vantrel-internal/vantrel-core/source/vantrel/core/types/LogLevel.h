#pragma once
#include <cstdint>

namespace vantrel {

// A larger level is more verbose: a line of level L is written when the logger's level is at least L.
enum class LogLevel : int32_t { off = 0, always = 1, error = 2, warn = 3, info = 4, debug = 5, trace = 6 };

}  // namespace vantrel

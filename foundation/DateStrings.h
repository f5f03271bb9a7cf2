#pragma once
// Local date and time texts used in file names.
#include <string>

namespace OOBEUtils {

// Local date "%Y-%m-%d" of now plus dayOffset days; false when nothing could be formatted.
bool DateString(int dayOffset, std::string& out);

// Local date and time "%Y-%m-%d %H-%M-%S" of now; false when nothing could be formatted.
bool DateTimeString(std::string& out);

}  // namespace OOBEUtils

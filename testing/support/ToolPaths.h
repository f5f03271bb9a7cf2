#pragma once
// Paths of the stand-in system tools built from tools/, for profiles' "tools" maps.
#include <string>

namespace lumaris::testing {

std::string HdiutilTool();
std::string SystemProfilerTool();
// Test doubles of testing/doubles.
std::string KillByNameTool();

}  // namespace lumaris::testing

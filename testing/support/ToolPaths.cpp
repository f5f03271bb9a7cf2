#include "testing/support/ToolPaths.h"

namespace lumaris::testing {

std::string HdiutilTool() {
    return LUMARIS_HDIUTIL_TOOL;
}

std::string SystemProfilerTool() {
    return LUMARIS_SYSTEM_PROFILER_TOOL;
}

std::string KillByNameTool() {
    return LUMARIS_KILLBYNAME_TOOL;
}

}  // namespace lumaris::testing

/*
 * Hands out tool paths and a version text that reach the code as macros. The header defines none
 * of them, so the build has to supply each one as a string, and a target compiling this without
 * them fails to build. Whether a path exists is not checked here.
 */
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

std::string CodesignTool() {
    return LUMARIS_CODESIGN_TOOL;
}

std::string VozDoubleLibrary() {
    return LUMARIS_VOZ_DOUBLE;
}

std::string VozDoubleVersion() {
    return LUMARIS_VOZ_DOUBLE_VERSION;
}

std::string ZoluHelperDouble() {
    return LUMARIS_ZOLU_HELPER_DOUBLE;
}

std::string WebKitVersionDouble() {
    return LUMARIS_WEBKIT_VERSION_DOUBLE;
}

}  // namespace lumaris::testing

namespace lumaris::testing {

std::string InstallHelperDouble() {
    return LUMARIS_INSTALL_HELPER_DOUBLE;
}

}  // namespace lumaris::testing

namespace lumaris::testing {

std::string PersonProbe() {
    return LUMARIS_PERSON_PROBE;
}

}  // namespace lumaris::testing

namespace lumaris::testing {

std::string RootHolder() {
    return LUMARIS_ROOT_HOLDER;
}

}  // namespace lumaris::testing

// Interim adapter: the foundation's file log target has not landed yet, so engine lines go through
// the foundation's log hook (module "OOBEUtils", class "GDE"). Replace with the "GDE" logger and its
// "DLM.log" target when they are available.
#include "download/EngineLogBackend.h"

#include "foundation/FoundationLog.h"

namespace gde::detail {

bool engineLogBackendOpen(const std::string&) {
    return true;
}

void engineLogBackendWrite(int32_t level, const char*, const std::string& message) {
    if (level < 30) return;
    OOBEUtils::Report(nullptr, level, "GDE", "%s", message.c_str());
}

void engineLogBackendClose() {}

}  // namespace gde::detail

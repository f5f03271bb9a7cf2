#include "installer/AsyncProductInstallManager.h"

#include "foundation/StringUtils.h"

bool AsyncProductInstallManager::isAsyncInstallSupported(uint32_t installKind,
                                                         const std::string& targetAppVersion) {
    if (installKind == 1) return false;
    OOBEUtils::VersionTuple version;
    OOBEUtils::ParseVersion(targetAppVersion, version);
    const int64_t major = version.parts[0];
    const int64_t minor = version.parts[1];
    return major > 5 || (major == 5 && minor > 0);
}

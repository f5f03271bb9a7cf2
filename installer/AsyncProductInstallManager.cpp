/*
 * Gathers driver paths from a local products list and decides from the install kind and version
 * whether products may install asynchronously. The reading needs the products folder set first and
 * adds to the object's list; the decision is static and uses only its arguments.
 */
#include "installer/AsyncProductInstallManager.h"

#include "foundation/FileUtils.h"
#include "foundation/StringUtils.h"
#include "foundation/XmlDocument.h"
#include "installer/ModuleLog.h"

namespace {
constexpr const char* kTag = "AsyncProductInstallManager";
}

int32_t AsyncProductInstallManager::loadProductsXml() {
    std::string path = productsFolder_;
    if (!path.empty()) OOBEUtils::AppendPathComponent(path, "products.xml");
    if (path.empty() || !OOBEUtils::FileExists(path)) {
        YVM_LOG(30, kTag, "Couldn't find any product.xml at %s", path.c_str());
        return 0;
    }
    XmlDocument doc;
    doc.Create();
    std::vector<std::string> paths;
    uint32_t count = 0;
    // Values go into a local list first, so a failed read leaves driverPaths_ as it was.
    if (!doc.LoadFile(path) || !doc.SelectValues("//Products/Product/DriverXmlPath", paths, &count) ||
        count == 0) {
        YVM_LOG(40, kTag, "Invalid product.xml at %s", path.c_str());
        return 0;
    }
    // Appends without removing duplicates: reading a file of three paths twice returns 3 each time
    // but stores six.
    driverPaths_.insert(driverPaths_.end(), paths.begin(), paths.end());
    YVM_LOG(30, kTag, "Successfully parsed products.xml at %s", path.c_str());
    return static_cast<int32_t>(count);
}

bool AsyncProductInstallManager::isAsyncInstallSupported(uint32_t installKind,
                                                         const std::string& targetAppVersion) {
    if (installKind == 1) return false;
    OOBEUtils::VersionTuple version;
    OOBEUtils::ParseVersion(targetAppVersion, version);
    const int64_t major = version.parts[0];
    const int64_t minor = version.parts[1];
    // 5.0 fails, 5.1 and 6.0 pass; later parts are ignored, so 5.0.9 fails too.
    return major > 5 || (major == 5 && minor > 0);
}

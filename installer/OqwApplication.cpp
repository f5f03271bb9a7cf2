/*
 * Copies the desktop application's version and platform from a local XML file into the record; a
 * failed load returns before either field is touched.
 */
#include "installer/OqwApplication.h"

#include "foundation/XmlDocument.h"
#include "installer/ModuleLog.h"

namespace {
constexpr const char* kTag = "OqwApplication";
}

bool OqwApplication::parseApplicationInfoXMLFromPath(const std::string& path) {
    YVM_LOG(10, kTag, "Parsing applications xml recieved from path:%s", path.c_str());
    XmlDocument doc;
    doc.Create();
    if (!doc.LoadFile(path)) {
        YVM_LOG(50, kTag, "Invalid/corrupt application info xml recieved");
        return false;
    }
    std::string value;
    if (doc.SelectValue("/application/version", value)) oqwVersion = value;
    // Emptied so that the platform lookup does not start with the version text.
    value.clear();
    if (doc.SelectValue("/application/platform", value)) platform = value;
    YVM_LOG(10, kTag, "Parsing of applications xml recieved with %s on %s platform", oqwVersion.c_str(),
            platform.c_str());
    return true;
}

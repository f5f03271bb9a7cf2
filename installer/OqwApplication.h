#pragma once
// What the application list says the installer must fetch: the VOZ package's version and manifest,
// the desktop application's element handed to the VOZ library, its version and platform, and the
// total size of the packages. A plain record held by the workflow.
//
// Only the package folder's single-application file ("ApplicationInfo.xml" of an install from a
// local package layout) is read here, for the desktop application's version and platform; the
// downloaded application list is not read by this build.
#include <cstdint>
#include <string>

struct OqwApplication {
    std::string pxbVersion;
    std::string pxbManifestUrl;
    std::string oqwApplicationXml;
    std::string oqwVersion;
    std::string platform;
    uint64_t totalAssetSize = 0;

    // Reads "/application/version" and "/application/platform" of a local application file into
    // oqwVersion and platform (a missing node leaves its field). False when the file does not load
    // as XML.
    bool parseApplicationInfoXMLFromPath(const std::string& path);
};

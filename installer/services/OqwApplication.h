#pragma once
// What the application list says the installer must fetch: the VOZ package's version and manifest,
// the desktop application's element handed to the VOZ library, its version and platform, and the
// total size of the packages. A plain record held by the workflow.
//
// The application list ("applications.xml" from the package service) has the root element
// "applications", an optional "cdn" element whose "secure" text prefixes relative manifest URLs,
// and two or three "application" elements named "QWPXB" (the VOZ package), "Lumaris" (the desktop
// application) and "QWLCT" (the log collector tool). The package folder's single-application file
// ("ApplicationInfo.xml" of an install from a local package layout) has the root "application".
#include <cstdint>
#include <functional>
#include <string>

class XmlDocument;

// What the application-list parser takes from the rest of the installer.
struct ApplicationListInputs {
    // "macarm64" for a translated process on an arm64 Mac, else "osx10".
    std::string requestedPlatform = "osx10";
    // The configured manifest URL, appended to the desktop application's element.
    std::string manifestUrl;
    // Log collection is offered; cleared when the log collector has no manifest URL.
    bool lctEnabled = false;
    // Receives the log collector's manifest URL; may be empty.
    std::function<void(const std::string&)> setLogCollectorLocation;
};

struct OqwApplication {
    // Results of parseApplicationInfoXML.
    enum : int { kParsed = 0, kParseFailed = 1, kBadApplicationCount = 2 };

    std::string pxbVersion;
    std::string pxbManifestUrl;
    std::string oqwApplicationXml;
    std::string oqwVersion;
    std::string platform;
    uint64_t totalAssetSize = 0;

    // Parses the downloaded application list at path with the context's inputs (platform word,
    // configured manifest URL, the feature data's log-collection flag, which it may clear, and the
    // gateway's log-collector location). 0 parsed and complete, 1 failure, 2 the list has neither
    // two nor three application elements. The record is not cleared on failure.
    int parseApplicationInfoXML(const std::string& path);
    int parseApplicationInfoXML(const std::string& path, ApplicationListInputs& inputs);
    // The same over the list's text.
    int parseApplicationInfoText(const std::string& text, ApplicationListInputs& inputs);

    // Reads "/application/version" and "/application/platform" of a local application file into
    // oqwVersion and platform (a missing node leaves its field). False when the file does not load
    // as XML.
    bool parseApplicationInfoXMLFromPath(const std::string& path);

    // The platform word of the package service and of the application list for this process.
    static std::string requestedPlatform();

private:
    int parseLoadedList(const XmlDocument& doc, ApplicationListInputs& inputs);
};

// Feeds arbitrary text to the application-list reader. A list that parses names the VOZ package,
// carries the requested platform, and gives a desktop-application element that loads again with
// the configured manifest URL as its last child.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/XmlDocument.h"
#include "installer/services/OqwApplication.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ApplicationListInputs inputs;
    inputs.requestedPlatform = "osx10";
    inputs.manifestUrl = "https://config.example.test/qwd.xml";
    inputs.lctEnabled = true;
    size_t locations = 0;
    inputs.setLogCollectorLocation = [&](const std::string&) { ++locations; };

    OqwApplication record;
    const int result = record.parseApplicationInfoText(text, inputs);
    if (result < 0 || result > 2) std::abort();
    if (result != 0) return 0;
    if (record.pxbVersion.empty() || record.pxbManifestUrl.empty() || record.platform != "osx10")
        std::abort();

    XmlDocument element;
    element.Create();
    XmlDocument::Node root;
    if (!element.LoadString(record.oqwApplicationXml) || !element.GetRootElement(root)) std::abort();
    if (std::string(root.name()) != "application") std::abort();
    if (std::string(root.last_child().name()) != "manifestUrl" ||
        std::string(root.last_child().child_value()) != inputs.manifestUrl) {
        std::abort();
    }
    return 0;
}

#pragma once
// The real installer bundle for runs as the elevated child, and the application list it fetches.
#include <filesystem>
#include <string>

#include "testing/support/TempDir.h"

namespace elevated_tests {

// Copies the built bundle into folder with a config.xml whose package service is serviceUrl;
// returns the executable's path.
inline std::string InstallChildBundle(const std::string& folder, const std::string& serviceUrl) {
    namespace fs = std::filesystem;
    const std::string bundle = folder + "/Lumaris Installer.app";
    fs::create_directories(folder);
    fs::copy(LUMARIS_INSTALL_BUNDLE, bundle, fs::copy_options::recursive);
    lumaris::testing::WriteFile(bundle + "/Contents/Resources/config.xml",
                                "<?xml version=\"1.0\"?><config><sapCode>KQWQ</sapCode><productName>Lumaris"
                                "</productName><version>2.12.0.23</version><environment>PROD</environment>"
                                "<packageServiceUrl>" +
                                    serviceUrl + "</packageServiceUrl></config>");
    return bundle + "/Contents/MacOS/Install";
}

// An application list with the installer's entry and the desktop application at `version`, whose
// CDN is cdnOrigin (a local fixture: nothing leaves the machine).
inline std::string ApplicationList(const std::string& cdnOrigin, const std::string& version) {
    const auto app = [](const std::string& name, const std::string& extra, const std::string& size,
                        const std::string& manifest) {
        return "<application><name>" + name + "</name>" + extra +
               "<packageSets><packageSet><packages><package><assetSize>" + size +
               "</assetSize><version>3.1.0</version><manifestUrl>" + manifest +
               "</manifestUrl></package></packages></packageSet></packageSets></application>";
    };
    return "<?xml version=\"1.0\"?><applications><cdn><secure>" + cdnOrigin + "</secure></cdn>" +
           app("QWPXB", "", "0x100", "/pxb/manifest.xml") +
           app("Lumaris", "<version>" + version + "</version><platform>osx10</platform>", "1000", "/qwd/m.xml") +
           "</applications>";
}

}  // namespace elevated_tests

// The real Install executable, started from its disk image, finds the desktop application installed
// and launches it with the workflow's arguments and a product description file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <pugixml.hpp>
#include <regex>
#include <sstream>

#include "foundation/StringUtils.h"
#include "platform/diskimage/ImageFile.h"
#include "testing/fixtures/SignedInRoad.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"
#include "testing/support/TesterAtConsole.h"
#include "testing/support/ToolPaths.h"

namespace fs = std::filesystem;
using lumaris::testing::ProcessResult;
using lumaris::testing::ReadFile;
using lumaris::testing::RunProcess;

namespace {

// A final newline adds no empty entry, so the size equals the number of recorded arguments as long
// as none contains a line break.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Builds a small system under the profile's root: the application double, a disk image and a
// mounted volume holding the installer. It then runs the installer as a separate process and
// judges it by what it leaves behind, the recorded arguments and the product file.
TEST(DirectLaunch, InstalledApplicationGetsTheWorkflowArgumentsAndTheProductFile) {
    Json::Value extra;
    extra["tools"]["hdiutil"] = lumaris::testing::HdiutilTool();
    extra["consoleUser"] = lumaris::testing::ConsoleUserIsTester();  // the application is opened for them
    extra["signinServices"] =
        lumaris::testing::SigninServiceKeys("https://127.0.0.1:1")["signinServices"];  // a closed local port
    lumaris::testing::ProfileScope profile(extra);

    // The installed desktop application: a double that records its arguments.
    const std::string app =
        profile.Root() + "/Applications/Utilities/Orvex Lumaris/OQW/Lumaris.app/Contents/MacOS/Lumaris";
    fs::create_directories(fs::path(app).parent_path());
    // The double sits where the installed application is expected. Its presence also makes the run
    // an update, which the arguments and the product file both show.
    fs::copy_file(LUMARIS_ARGV_RECORDER, app);
    fs::create_directories(profile.Root() + "/tmp");

    // The installer in its disk image, with the download's context data.
    const std::string json = R"({"sapcode":"PHSP","contextParams":{"locale":"de_DE","actionList":"install",)"
                             R"("userGuid":"U-1","contextSvcName":"svc","contextOrigin":"web",)"
                             R"("deepLinkParams":{"zeta":"last","alpha":"a%20b","mode":"evil"}}})";
    // The JSON travels as base64 inside the image's property list. Its deep-link options are
    // deliberately unsorted, one value is escaped, and "mode" clashes with an installer option.
    std::string b64;
    ASSERT_TRUE(OOBEUtils::utilEncodeDataInBase64(json.data(), static_cast<int32_t>(json.size()), b64));
    const std::string image = profile.Dir() + "/Lumaris.dmg";
    ASSERT_TRUE(lumaris::platform::diskimage::WriteImageFile(
        image,
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>ProductDetails</key><string>" + b64 +
            "</string></dict></plist>",
        "payload"));
    const std::string mount = profile.Root() + "/Volumes/Lumaris Installer";
    fs::create_directories(mount);
    // Symbolic links in the bundle are copied as links, so the copy keeps the bundle's structure.
    fs::copy(LUMARIS_INSTALL_BUNDLE, mount + "/Lumaris Installer.app",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    Json::Value volumes;
    Json::Value root;
    root["mountPoint"] = "/";
    root["name"] = "Macintosh HD";
    Json::Value vol;
    // Given without the profile's root, although the real folder lies beneath it.
    vol["mountPoint"] = "/Volumes/Lumaris Installer";
    vol["name"] = "Lumaris Installer";
    vol["removable"] = true;
    volumes["volumes"].append(root);
    volumes["volumes"].append(vol);
    // Written before the attach and the launch, so both processes start with the volumes already
    // described.
    profile.Update(volumes);
    ProcessResult attach =
        RunProcess({lumaris::testing::HdiutilTool(), "attach", image, "-mountpoint", mount});
    ASSERT_EQ(attach.exitCode, 0) << attach.out << attach.err;

    // Leak detection is turned off because a leak report would change the exit code checked next.
    ProcessResult r = RunProcess({mount + "/Lumaris Installer.app/Contents/MacOS/Install"},
                                 {{"ASAN_OPTIONS", "detect_leaks=0"}});
    EXPECT_EQ(r.exitCode, 0) << r.err;

    ASSERT_TRUE(fs::exists(app + ".args"));
    const std::vector<std::string> args = Lines(ReadFile(app + ".args"));
    // In a folder made for the run: "<tmp>/productInfo-XXXXXX/productInfo.xml".
    const std::string productFile =
        args.size() > 6 ? args[6].substr(std::string("--inputXmlPath=").size()) : "";
    EXPECT_EQ(productFile.rfind(profile.Root() + "/tmp/productInfo-", 0), 0u) << productFile;
    EXPECT_EQ(fs::path(productFile).filename(), "productInfo.xml");
    // Matches an identifier in braces with hexadecimal groups of 8, 4, 4, 4 and 12 digits.
    const std::regex braced("\\{[0-9A-Fa-f]{8}(-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}\\}");
    // The seventh argument was read above behind a size check, because the count is not asserted
    // until here.
    ASSERT_EQ(args.size(), 10u) << ReadFile(app + ".args");
    EXPECT_EQ(args[0], "--mode=QWDI");
    ASSERT_EQ(args[1].rfind("--pxbWorkflowID=", 0), 0u);
    // Skips the 16 characters of "--pxbWorkflowID="; the longer prefix below has 25.
    EXPECT_TRUE(std::regex_match(args[1].substr(16), braced)) << args[1];
    ASSERT_EQ(args[2].rfind("--pxbInstallerWorkflowID=", 0), 0u);
    EXPECT_TRUE(std::regex_match(args[2].substr(25), braced)) << args[2];
    // The application was there at start: an update.
    EXPECT_EQ(args[3], "--skipQWDUpdate=false");
    EXPECT_EQ(args[4], "--appletID=AppsPanel_BL");
    EXPECT_EQ(args[5], "--appletVersion=1.0");
    EXPECT_EQ(args[6], "--inputXmlPath=" + productFile);
    EXPECT_EQ(args[7], "--odsPrelaunched=false");
    // Deep-link options in key order; one that repeats an installer option is left out.
    EXPECT_EQ(args[8], "--alpha=a b");
    EXPECT_EQ(args[9], "--zeta=last");

    // The product description file, its elements in their order.
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(productFile.c_str()));
    // Kept as a sequence, not a map, because the order of the elements is checked as well as their
    // values.
    std::vector<std::pair<std::string, std::string>> elements;
    for (pugi::xml_node child : doc.child("product_info").children())
        elements.emplace_back(child.name(), child.text().get());
    // Stops the test on a wrong count, since the values below are read by fixed index up to 11.
    ASSERT_EQ(elements.size(), 12u);
    const std::vector<std::string> names = {"SAPCode",
                                            "refProductList",
                                            "actionList",
                                            "locale",
                                            "context_guid",
                                            "context_params",
                                            "context_user_guid",
                                            "context_com_name",
                                            "context_svc_name",
                                            "context_origin",
                                            "context_qwd_installation_mode",
                                            "showCME"};
    std::vector<std::string> got;
    for (const auto& element : elements)
        got.push_back(element.first);
    EXPECT_EQ(got, names);
    EXPECT_EQ(elements[0].second, "PHSP");
    EXPECT_EQ(elements[2].second, "install");
    EXPECT_EQ(elements[3].second, "de_DE");
    EXPECT_EQ(elements[6].second, "U-1");
    EXPECT_EQ(elements[7].second, "QWI");
    EXPECT_EQ(elements[8].second, "svc");
    // The origin "web" from the context data gains the suffix ":QWI", while the service name
    // before it passes unchanged.
    EXPECT_EQ(elements[9].second, "web:QWI");
    EXPECT_EQ(elements[10].second, "update");
    EXPECT_EQ(elements[11].second, "true");
    struct stat st {};
    ASSERT_EQ(::stat(productFile.c_str(), &st), 0);
    // The mask keeps the special bits as well, so the mode must be exactly 0644: writable by the
    // owner and readable by other users.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace

// The application-list reader: application count, sizes, manifest URLs, the desktop application's
// element, the log collector and the platform check.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/XmlDocument.h"
#include "installer/services/OqwApplication.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "testing/support/JsonText.h"
#include "testing/support/TempDir.h"

namespace {

// An empty version leaves out its element as well, so a package can be reduced to a bare element.
struct Pkg {
    std::string size;  // empty: no assetSize element
    std::string version;
    std::string manifest;  // empty: no manifestUrl element
};

// Values are inserted without XML escaping, so test data must not contain characters such as "&"
// or "<".
std::string Package(const Pkg& p) {
    std::string out = "<package>";
    if (!p.size.empty()) out += "<assetSize>" + p.size + "</assetSize>";
    if (!p.version.empty()) out += "<version>" + p.version + "</version>";
    if (!p.manifest.empty()) out += "<manifestUrl>" + p.manifest + "</manifestUrl>";
    return out + "</package>";
}

// An application with one package set of the given packages.
std::string App(const std::string& name, const std::vector<Pkg>& packages, const std::string& version = "",
                const std::string& platform = "") {
    std::string out = "<application>";
    // An empty name leaves the element out entirely, which is how the "missing name" case is
    // built.
    if (!name.empty()) out += "<name>" + name + "</name>";
    if (!version.empty()) out += "<version>" + version + "</version>";
    if (!platform.empty()) out += "<platform>" + platform + "</platform>";
    out += "<packageSets><packageSet><packages>";
    for (const Pkg& p : packages)
        out += Package(p);
    return out + "</packages></packageSet></packageSets></application>";
}

// The default sizes 100, 1000 and 10 of the three builders add up without overlap, so a total
// shows which applications were counted: 1100 is this one and Lumaris, 1110 includes the log
// collector.
std::string Pxb(const std::string& manifest = "/pxb/manifest.xml", const std::string& size = "100") {
    return App("QWPXB", {{size, "3.1.0", manifest}});
}
// The platform stands on the application and the sizes on its packages; the version is given in
// both places.
std::string Lumaris(const std::string& platform = "osx10", const std::string& size = "1000") {
    return App("Lumaris", {{size, "5.2.0", "/qwd/manifest.xml"}}, "5.2.0", platform);
}
std::string Lct(const std::string& manifest = "/lct/manifest.xml", const std::string& size = "10") {
    return App("QWLCT", {{size, "1.0", manifest}});
}

// Relative manifest URLs are expected to get the secure address in front; the plain one is there
// to show that it is not used.
constexpr const char* kCdn = "<cdn><secure>https://cdn.example.test</secure><plain>http://x</plain></cdn>";

std::string List(const std::vector<std::string>& apps, const std::string& cdn = kCdn) {
    // An empty cdn argument leaves the element out, whereas "<cdn/>" keeps it without a secure
    // address; the table covers both.
    std::string out = "<applications>" + cdn;
    for (const auto& a : apps)
        out += a;
    return out + "</applications>";
}

// The defaults describe a successful parse on osx10 with the log collector off, so a row names
// only what differs.
struct Case {
    const char* label = "";
    std::string list{};
    std::string platform = "osx10";
    bool lctEnabled = false;
    int result = 0;
    uint64_t totalAssetSize = 0;
    std::string pxbManifestUrl{};
    // nullopt demands that no location is reported at all, which is not the same as an empty
    // location being reported.
    std::optional<std::string> lctLocation{};  // reported location; nullopt: none reported
    // The parser can change the switch in its inputs, so the state before and the state after are
    // separate fields.
    bool lctEnabledAfter = false;
    std::string line{};  // a log line that must be present
};

// GoogleTest finds this through the argument's namespace, so it has to stay beside Case; without
// it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.label;
}

class ApplicationListTable : public ::testing::TestWithParam<Case> {};

TEST_P(ApplicationListTable, Parses) {
    const Case& c = GetParam();
    ModuleLogCapture log;
    ApplicationListInputs inputs;
    inputs.requestedPlatform = c.platform;
    inputs.manifestUrl = "https://config.example.test/manifest";
    inputs.lctEnabled = c.lctEnabled;
    std::vector<std::string> locations;
    // Collects every report, so that a location reported twice fails as well.
    inputs.setLogCollectorLocation = [&](const std::string& l) { locations.push_back(l); };

    OqwApplication record;
    EXPECT_EQ(record.parseApplicationInfoText(c.list, inputs), c.result);
    // A successful parse has its total compared, even a total of 0. For a failed one the total is
    // compared only if the row gives it, since the parse may stop before all sizes are added.
    if (c.result == 0 || c.totalAssetSize != 0) {
        EXPECT_EQ(record.totalAssetSize, c.totalAssetSize);
    }
    // An empty URL in a row means that it is not checked, not that an empty one is expected.
    if (!c.pxbManifestUrl.empty()) {
        EXPECT_EQ(record.pxbManifestUrl, c.pxbManifestUrl);
    }
    if (c.lctLocation) {
        EXPECT_EQ(locations, std::vector<std::string>{*c.lctLocation});
    } else {
        EXPECT_TRUE(locations.empty());
    }
    // A log collector without a manifest URL turns the switch off: that row starts with true and
    // must end with false, while the parse itself still succeeds.
    EXPECT_EQ(inputs.lctEnabled, c.lctEnabledAfter);
    if (!c.line.empty()) {
        bool found = false;
        // Level, class and full text must match in the same entry; a similar line from another
        // class does not count.
        for (const auto& l : log.All())
            found = found || (l.level == 50 && l.message == c.line && l.className == "OqwApplication");
        EXPECT_TRUE(found) << c.line;
    }
}

const char* kCountLine =
    "Inside parseApplicationInfoXML, Invalid number of application nodes in application info xml: %d";

// Fills the expected number into the one format string, so the three wrong-count rows share their
// wording.
std::string CountLine(int n) {
    char buf[256];
    std::snprintf(buf, sizeof buf, kCountLine, n);
    return buf;
}

// Result 2 means a wrong number of applications: two or three pass, while none, one or four fail.
// Result 1 covers the other failures. Sizes are summed over all applications, packages and sets,
// even for unknown names or a log collector that is off: 100 + 1 + 2 + 4 = 107. Hexadecimal counts
// with either prefix, 0x10 + 0X20 = 16 + 32 = 48, and -5 adds nothing. The sum is made before the
// platform and required-application checks, so rows failing there still have a total.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplicationListTable,
    ::testing::Values(
        Case{.label = "one application", .list = List({Lumaris()}), .result = 2, .line = CountLine(1)},
        Case{.label = "four applications",
             .list = List({Pxb(), Lumaris(), Lct(), Lct()}),
             .lctEnabled = true,
             .result = 2,
             .lctEnabledAfter = true,
             .line = CountLine(4)},
        Case{.label = "no applications", .list = List({}), .result = 2, .line = CountLine(0)},
        Case{.label = "two applications",
             .list = List({Pxb(), Lumaris()}),
             .totalAssetSize = 1100,
             .pxbManifestUrl = "https://cdn.example.test/pxb/manifest.xml"},
        Case{.label = "three with the log collector",
             .list = List({Pxb(), Lumaris(), Lct()}),
             .lctEnabled = true,
             .totalAssetSize = 1110,
             .pxbManifestUrl = "https://cdn.example.test/pxb/manifest.xml",
             .lctLocation = "https://cdn.example.test/lct/manifest.xml",
             .lctEnabledAfter = true},
        Case{.label = "log collector off: ignored but counted",
             .list = List({Pxb(), Lumaris(), Lct()}),
             .totalAssetSize = 1110},
        Case{.label = "log collector without manifest URL",
             .list = List({Pxb(), Lumaris(), Lct("")}),
             .lctEnabled = true,
             .totalAssetSize = 1110,
             .line = "Inside parseApplicationInfoXML, Lct ManifestUrl not present"},
        Case{.label = "absolute log collector URL",
             .list = List({Pxb(), Lumaris(), Lct("https://lct.example.test/m.xml")}),
             .lctEnabled = true,
             .totalAssetSize = 1110,
             .lctLocation = "https://lct.example.test/m.xml",
             .lctEnabledAfter = true},
        Case{.label = "hexadecimal sizes",
             .list = List({Pxb("/m", "0x10"), Lumaris("osx10", "0X20")}),
             .totalAssetSize = 48},
        Case{.label = "several packages and sets",
             .list = List({Pxb(),
                           "<application><name>Lumaris</name><version>5</version><platform>osx10</platform>"
                           "<packageSets><packageSet><packages>" +
                               Package({"1", "", ""}) + Package({"2", "", ""}) +
                               "</packages></packageSet><packageSet><packages>" + Package({"4", "", ""}) +
                               "</packages></packageSet></packageSets></application>"}),
             .totalAssetSize = 107},
        Case{.label = "absolute manifest URL unchanged",
             .list = List({Pxb("https://other.example.test/m.xml"), Lumaris()}),
             .totalAssetSize = 1100,
             .pxbManifestUrl = "https://other.example.test/m.xml"},
        Case{.label = "relative URL without secure CDN unchanged",
             .list = List({Pxb("/pxb/m.xml"), Lumaris()}, "<cdn/>"),
             .totalAssetSize = 1100,
             .pxbManifestUrl = "/pxb/m.xml"},
        Case{.label = "relative URL without cdn element",
             .list = List({Pxb("/pxb/m.xml"), Lumaris()}, ""),
             .totalAssetSize = 1100,
             .pxbManifestUrl = "/pxb/m.xml"},
        Case{.label = "secure CDN prefix is plain concatenation",
             .list = List({Pxb("//double"), Lumaris()}),
             .totalAssetSize = 1100,
             .pxbManifestUrl = "https://cdn.example.test//double"},
        Case{.label = "platform differs on a translated process",
             .list = List({Pxb(), Lumaris("osx10")}),
             .platform = "macarm64",
             .result = 1,
             .totalAssetSize = 1100,
             .line = "The requestedOQWPlatform(macarm64) is different from the receivedOQWPlatform(osx10), "
                     "showing "
                     "error."},
        Case{.label = "arm64 list on a translated process",
             .list = List({Pxb(), Lumaris("macarm64")}),
             .platform = "macarm64",
             .totalAssetSize = 1100},
        Case{.label = "unknown application is counted and ignored",
             .list = List({Pxb(), Lumaris(), App("Other", {{"5", "", ""}})}),
             .totalAssetSize = 1105},
        Case{.label = "missing asset size",
             .list = List({Pxb("/m", ""), Lumaris()}),
             .result = 1,
             .line = "Inside parseApplicationInfoXML, package size tag not found in application xml"},
        Case{.label = "missing name",
             .list = List({Pxb(), App("", {{"1", "", ""}})}),
             .result = 1,
             .line = "Inside parseApplicationInfoXML, Application name tag not found in application xml"},
        Case{.label = "no VOZ package",
             .list = List({Lumaris(), App("Other", {})}),
             .result = 1,
             .totalAssetSize = 1000,
             .line = "QWPXB or Lumaris application info not present"},
        Case{.label = "VOZ package without manifest",
             .list = List({Pxb(""), Lumaris()}),
             .result = 1,
             .totalAssetSize = 1100,
             .line = "QWPXB or Lumaris application info not present"},
        Case{.label = "no desktop application",
             .list = List({Pxb(), App("Other", {})}),
             .platform = "",
             .result = 1,
             .totalAssetSize = 100,
             .line = "QWPXB or Lumaris application info not present"},
        Case{.label = "names compare exactly",
             .list = List({App("qwpxb", {{"1", "1", "/m"}}), Lumaris()}),
             .result = 1,
             .totalAssetSize = 1001,
             .line = "QWPXB or Lumaris application info not present"},
        Case{.label = "negative size counts as nothing",
             .list = List({Pxb("/m", "-5"), Lumaris()}),
             .totalAssetSize = 1000},
        Case{
            .label = "not XML",
            .list = "<applications><application>",
            .result = 1,
            .line =
                "Inside parseApplicationInfoXML, Invalid/corrupt application info xml recieved from server"}),
    [](const ::testing::TestParamInfo<Case>& info) {
        // GoogleTest accepts only letters, digits and underscores in these names and requires them
        // to be unique. Labels must therefore still differ after every other character has become
        // an underscore.
        std::string name;
        for (const char* p = info.param.label; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

XmlDocument Load(const std::string& text) {
    // Uses EXPECT_TRUE because a function that returns a value cannot contain a fatal assertion;
    // after a failed load the caller goes on with a document whose lookups should then fail too.
    XmlDocument doc;
    doc.Create();
    EXPECT_TRUE(doc.LoadString(text)) << text;
    return doc;
}

TEST(ApplicationList, DesktopApplicationElementGetsTheCdnAndTheConfiguredManifestUrl) {
    ApplicationListInputs inputs;
    inputs.manifestUrl = "https://config.example.test/manifest";
    OqwApplication record;
    // The parse must succeed before the record's fields mean anything, so a failure here ends the
    // test.
    ASSERT_EQ(record.parseApplicationInfoText(List({Pxb(), Lumaris()}), inputs), 0);
    EXPECT_EQ(record.pxbVersion, "3.1.0");
    EXPECT_EQ(record.oqwVersion, "5.2.0");
    EXPECT_EQ(record.platform, "osx10");
    // The stored element has to be a single line of text, without line breaks from formatting.
    EXPECT_EQ(record.oqwApplicationXml.find('\n'), std::string::npos);

    // The text is parsed again instead of being compared as a string, so the checks depend on its
    // structure and not on its exact spelling. The application element is now the root, hence the
    // paths without "applications".
    const XmlDocument doc = Load(record.oqwApplicationXml);
    std::string value;
    EXPECT_TRUE(doc.SelectValue("/application/name", value));
    EXPECT_EQ(value, "Lumaris");
    EXPECT_TRUE(doc.SelectValue("/application/cdn/secure", value));
    EXPECT_EQ(value, "https://cdn.example.test");
    EXPECT_TRUE(doc.SelectValue("/application/manifestUrl", value));
    // This is the URL from the inputs, not the /qwd/manifest.xml of the Lumaris package.
    EXPECT_EQ(value, "https://config.example.test/manifest");
    // The two elements come last, the cdn copy first.
    XmlDocument::Node root;
    ASSERT_TRUE(doc.GetRootElement(root));
    EXPECT_STREQ(root.last_child().name(), "manifestUrl");
    EXPECT_STREQ(root.last_child().previous_sibling().name(), "cdn");
}

TEST(ApplicationList, WithoutCdnOnlyTheManifestUrlIsAppended) {
    ApplicationListInputs inputs;
    OqwApplication record;
    // The manifest URL is absolute here because there is no secure address to put in front of it.
    ASSERT_EQ(record.parseApplicationInfoText(List({Pxb("https://a/m"), Lumaris()}, ""), inputs), 0);
    const XmlDocument doc = Load(record.oqwApplicationXml);
    EXPECT_FALSE(doc.SelectNode("/application/cdn"));
    // The preset text tells an element that is present but empty from one that was not read: the
    // inputs hold no manifest URL, yet the element must still be appended.
    std::string value = "unset";
    EXPECT_TRUE(doc.SelectValue("/application/manifestUrl", value));
    EXPECT_EQ(value, "");
}

TEST(ApplicationList, ReparseStartsTheSizeSumAgainAndKeepsFieldsOnFailure) {
    ApplicationListInputs inputs;
    OqwApplication record;
    ASSERT_EQ(record.parseApplicationInfoText(List({Pxb(), Lumaris()}), inputs), 0);
    ASSERT_EQ(record.parseApplicationInfoText(List({Pxb("/m", "7"), Lumaris("osx10", "8")}), inputs), 0);
    // 7 + 8 = 15; a sum that carried on from the first parse would give 1115.
    EXPECT_EQ(record.totalAssetSize, 15u);
    // A list that does not load leaves the record as it was.
    EXPECT_EQ(record.parseApplicationInfoText("junk", inputs), 1);
    EXPECT_EQ(record.pxbVersion, "3.1.0");
    // The total of the last good parse must survive as well, so the reset to zero may happen only
    // after the text has loaded.
    EXPECT_EQ(record.totalAssetSize, 15u);
}

TEST(ApplicationList, ReadsTheDownloadedFile) {
    lumaris::testing::TempDir dir;
    const std::string path = dir.Path() + "/applications.xml";
    lumaris::testing::WriteFile(path, List({Pxb(), Lumaris()}));
    ApplicationListInputs inputs;
    OqwApplication record;
    // The file variant must give the same outcome as the text variant: 100 + 1000 = 1100.
    EXPECT_EQ(record.parseApplicationInfoXML(path, inputs), 0);
    EXPECT_EQ(record.totalAssetSize, 1100u);

    ModuleLogCapture log;
    // A new record, so that nothing from the successful parse above can influence this one.
    OqwApplication missing;
    // A file that does not exist gives the same result and the same log line as a corrupt one;
    // callers cannot tell the two apart.
    EXPECT_EQ(missing.parseApplicationInfoXML(dir.Path() + "/none.xml", inputs), 1);
    EXPECT_TRUE(log.Has(
        50, "Inside parseApplicationInfoXML, Invalid/corrupt application info xml recieved from server"));
}

TEST(ApplicationList, LocalApplicationFile) {
    lumaris::testing::TempDir dir;
    const std::string path = dir.Path() + "/ApplicationInfo.xml";
    struct Row {
        std::string text;
        bool loads;
        std::string version, platform;
    };
    // Both elements are optional: a missing one leaves its field at the old value and the load
    // still counts as successful. Text that is not XML fails and changes neither field.
    const Row rows[] = {
        {"<application><version>5.3.1</version><platform>macarm64</platform></application>", true, "5.3.1",
         "macarm64"},
        {"<application><platform>osx10</platform></application>", true, "old", "osx10"},
        {"<application/>", true, "old", "oldp"},
        {"not xml <", false, "old", "oldp"},
    };
    for (const Row& row : rows) {
        // Each row overwrites the same file, so it must be written before the record reads it.
        lumaris::testing::WriteFile(path, row.text);
        OqwApplication record;
        // Preset values make an untouched field visible; with empty fields, keeping the value and
        // clearing it would look the same.
        record.oqwVersion = "old";
        record.platform = "oldp";
        EXPECT_EQ(record.parseApplicationInfoXMLFromPath(path), row.loads) << row.text;
        EXPECT_EQ(record.oqwVersion, row.version) << row.text;
        EXPECT_EQ(record.platform, row.platform) << row.text;
    }
}

}  // namespace

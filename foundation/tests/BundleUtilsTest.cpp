#include "foundation/BundleUtils.h"

#include <gtest/gtest.h>

#include "testing/support/TempDir.h"

using lumaris::testing::MakeDirs;
using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;

namespace {
std::string Plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}
}  // namespace

TEST(BundleUtils, ShortVersionFromInfoPlist) {
    struct Row {
        const char* name;
        const char* content;  // null: no Info.plist
        bool ok;
        const char* version;
    };
    const std::string good = Plist(
        "<dict><key>CFBundleName</key><string>Lumaris</string>"
        "<key>CFBundleShortVersionString</key><string>7.1.0</string><key>CFBundleVersion</"
        "key><string>7.1.0.12</string></dict>");
    const std::string noKey = Plist("<dict><key>CFBundleVersion</key><string>1</string></dict>");
    const std::string notString =
        Plist("<dict><key>CFBundleShortVersionString</key><integer>7</integer></dict>");
    const std::string array =
        Plist("<array><string>CFBundleShortVersionString</string><string>1</string></array>");
    const std::string valueAsKey =
        Plist("<dict><key>Other</key><string>CFBundleShortVersionString</string></dict>");
    const Row rows[] = {
        {"version", good.c_str(), true, "7.1.0"},
        {"no Info.plist", nullptr, false, ""},
        {"no such key", noKey.c_str(), false, ""},
        {"not a string", notString.c_str(), false, ""},
        {"not a dictionary", array.c_str(), false, ""},
        {"name only as a value", valueAsKey.c_str(), false, ""},
        {"not XML", "bplist00\x01\x02", false, ""},
    };
    TempDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string bundle = dir / (std::string(row.name) + ".app");
        MakeDirs(bundle + "/Contents");
        if (row.content) WriteFile(bundle + "/Contents/Info.plist", row.content);
        std::string out = "unchanged";
        EXPECT_EQ(OOBEUtils::GetBundleShortVersion(bundle, out), row.ok);
        EXPECT_EQ(out, row.ok ? row.version : "unchanged");
    }
}

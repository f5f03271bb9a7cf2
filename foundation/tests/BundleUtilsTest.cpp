/*
 * Builds small .app folders in a temporary directory and checks what OOBEUtils reads from their
 * Info.plist. The two lookups report absence differently. GetBundleShortVersion gives false and
 * leaves its output alone whenever no version string is found. GetBundleExecutablePath gives true
 * for any existing bundle folder tested here and clears the output when there is no executable to
 * name. Each table row gets its own bundle, named after the row, so no files carry over between
 * rows.
 */
#include "foundation/BundleUtils.h"
#include "foundation/XmlDocument.h"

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
    // The same texts stand next to each other as in a dictionary, but without a key element they
    // must not count as a pair.
    const std::string array =
        Plist("<array><string>CFBundleShortVersionString</string><string>1</string></array>");
    const std::string valueAsKey =
        Plist("<dict><key>Other</key><string>CFBundleShortVersionString</string></dict>");
    // A bundle may be anyone's: its Info.plist is capped as every document from outside is.
    const std::string pastCap = good + std::string(XmlDocument::kMaxFileBytes, ' ');
    // The row past the cap is the good document followed by 16 MiB of spaces, still well-formed
    // XML, so only its size can make it fail. The rows keep bare pointers into the strings above,
    // which must outlive them.
    const Row rows[] = {
        {"version", good.c_str(), true, "7.1.0"},
        {"past the document cap", pastCap.c_str(), false, ""},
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
        // A marker text that tells an untouched output from one that was cleared.
        std::string out = "unchanged";
        EXPECT_EQ(OOBEUtils::GetBundleShortVersion(bundle, out), row.ok);
        EXPECT_EQ(out, row.ok ? row.version : "unchanged");
    }
}

TEST(BundleUtils, ExecutablePathFromInfoPlist) {
    struct Row {
        const char* name;
        const char* content;  // null: no Info.plist
        bool createExecutable;
        bool ok;
        const char* executable;  // relative to the bundle; empty: none
    };
    const std::string named = Plist("<dict><key>CFBundleExecutable</key><string>Tool</string></dict>");
    const std::string escaping = Plist("<dict><key>CFBundleExecutable</key><string>../../x</string></dict>");
    const std::string none = Plist("<dict><key>CFBundleName</key><string>Tool</string></dict>");
    // In the row that is not named, CFBundleName is Tool and a file of that name exists, yet the
    // result is empty: neither stands in for CFBundleExecutable. A missing Info.plist still gives
    // true here, unlike in the version lookup.
    const Row rows[] = {
        {"named and present", named.c_str(), true, true, "Contents/MacOS/Tool"},
        {"named but missing", named.c_str(), false, true, ""},
        {"not named", none.c_str(), true, true, ""},
        {"name leaving the bundle", escaping.c_str(), true, true, ""},
        {"no Info.plist", nullptr, true, true, ""},
    };
    TempDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string bundle = dir / (std::string(row.name) + ".app");
        MakeDirs(bundle + "/Contents/MacOS");
        if (row.content) WriteFile(bundle + "/Contents/Info.plist", row.content);
        if (row.createExecutable) WriteFile(bundle + "/Contents/MacOS/Tool", "binary");
        std::string out = "unchanged";
        EXPECT_EQ(OOBEUtils::GetBundleExecutablePath(bundle, out), row.ok);
        // An empty expected name means the marker must have been replaced by an empty string, not
        // kept.
        EXPECT_EQ(out, *row.executable ? bundle + "/" + row.executable : "");
    }
    // A path that does not exist and one that is a regular file are the failing cases; both calls
    // share out, so the last check covers the two together.
    std::string out = "unchanged";
    EXPECT_FALSE(OOBEUtils::GetBundleExecutablePath(dir / "missing.app", out));
    WriteFile(dir / "file.app", "x");
    EXPECT_FALSE(OOBEUtils::GetBundleExecutablePath(dir / "file.app", out));
    EXPECT_EQ(out, "unchanged");
}

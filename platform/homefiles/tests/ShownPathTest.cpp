/*
 * Runs one table of strings through ShownPath and OneLine and compares each result with its own
 * expected text, then checks that applying OneLine to ShownPath's result changes nothing.
 */
#include "platform/homefiles/ShownPath.h"

#include <gtest/gtest.h>

#include <string>

namespace lumaris::platform::homefiles {
namespace {

// What would split a message's line or turn it round is written as an escape; names in other scripts
// stay readable.
TEST(ShownPathTest, EscapesWhatSplitsOrTurnsALineTable) {
    const struct {
        const char* name;
        std::string path;
        std::string shown;    // ShownPath
        // Differs from shown only in the backslash row: a newline and a typed backslash-n both
        // come out of OneLine as \n, while ShownPath doubles the typed backslash, so the two paths
        // stay apart.
        std::string oneLine;  // OneLine
    } rows[] = {
        {"plain", "/srv/work/package", "/srv/work/package", "/srv/work/package"},
        {"newline", "/srv/a\nb", "/srv/a\\nb", "/srv/a\\nb"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc", "a\\rb\\tc"},
        {"right-to-left override", "/srv/a\u202Egnp.exe", "/srv/a\\u202egnp.exe", "/srv/a\\u202egnp.exe"},
        {"marks, embeddings and isolates", "\u200E\u200F\u202A\u202D\u2066\u2069\u061C",
         "\\u200e\\u200f\\u202a\\u202d\\u2066\\u2069\\u061c",
         "\\u200e\\u200f\\u202a\\u202d\\u2066\\u2069\\u061c"},
        {"line and paragraph separators", "a\u2028b\u2029", "a\\u2028b\\u2029", "a\\u2028b\\u2029"},
        {"other controls",
         std::string("a\x01"
                     "b\x1b[2Jc\x7f"),
         "a\\x01b\\x1b[2Jc\\x7f", "a\\x01b\\x1b[2Jc\\x7f"},
        {"zero-width no-break space", "/srv/\uFEFFa", "/srv/\\ufeffa", "/srv/\\ufeffa"},
        {"C1 next line", "a\u0085b", "a\\u0085b", "a\\u0085b"},
        {"bytes that are not UTF-8", "a\xff\xc3(b\xe2\x80", "a\\xff\\xc3(b\\xe2\\x80",
         "a\\xff\\xc3(b\\xe2\\x80"},
        {"other scripts", "/home/ren\u00E9/\u65E5\u672C/\U0001F600",
         "/home/ren\u00E9/\u65E5\u672C/\U0001F600", "/home/ren\u00E9/\u65E5\u672C/\U0001F600"},
        {"a backslash", "a\\nb", "a\\\\nb", "a\\nb"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ShownPath(row.path), row.shown);
        EXPECT_EQ(OneLine(row.path), row.oneLine);
        // A path already escaped may be put into a line that is escaped as a whole; if OneLine
        // doubled backslashes, the \n written for a newline would turn into \\n here.
        EXPECT_EQ(OneLine(ShownPath(row.path)), ShownPath(row.path));
    }
}

}  // namespace
}  // namespace lumaris::platform::homefiles

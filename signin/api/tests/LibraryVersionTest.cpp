#include <gtest/gtest.h>

#include "signin/api/LibraryVersion.h"
#include "signin/api/StringUtils.h"
#include "signin/platform/tests/LogScope.h"

using orvex::zol::internal::IsLibVersionInList;
using orvex::zol::internal::StringUtils;

TEST(IsLibVersionInList, WholeVersionMatchesOnly) {
    struct Case {
        std::string list;
        bool expected;
    };
    const Case cases[] = {
        {"1.35.0.19", true},
        {"", false},
        {"1.35.0.1", false},               // a prefix does not match the whole text
        {"1\\.35\\.0\\..*", true},
        {"1\\.35\\..*", true},
        {" 1.35.0.19", false},             // entries are not trimmed
        {"2.0.0.1,1.35.0.19", true},
        {"2.0.0.1, 1.35.0.19", false},
        {"1.35.0.19,", true},              // an empty last entry is dropped
        {",1.35.0.19", true},
        {"1.3[0-9].0.19", true},
        {"1.34.*", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsLibVersionInList(c.list), c.expected) << c.list;
}

TEST(IsLibVersionInList, BadEntriesMatchNothingAndAreLogged) {
    signin_tests::LogScope scope;
    // At 312 characters this is a valid expression with the version as its second alternative. It
    // would match if it were tried, so the expected false shows that its length alone rules it
    // out.
    const std::string tooLong = "(" + std::string(300, 'x') + "|1.35.0.19)";
    struct Case {
        std::string list;
        bool expected;
    };
    const Case cases[] = {
        {"[", false},
        {"(1.35", false},
        {"[,1.35.0.19", true},  // the bad entry is skipped, the next one still counts
        {"*", false},
        {tooLong, false},
        {tooLong + ",1\\.35.*", true},
    };
    size_t expectedLines = 0;
    for (const auto& c : cases) {
        // Starts as true so that a call which never assigns it cannot pass for the expected false.
        bool result = true;
        EXPECT_NO_THROW(result = IsLibVersionInList(c.list)) << c.list;
        EXPECT_EQ(result, c.expected) << c.list;
        // Every case holds exactly one bad entry, so the log grows by one line each time.
        ++expectedLines;
        EXPECT_EQ(signin_tests::LinesWith(scope.DefaultLog(), "IsLibVersionInList").size(), expectedLines)
            << c.list;
    }
}

TEST(StringUtilsReplaceAll, NeverSearchesInsertedText) {
    struct Case {
        std::string text, search, replacement, expected;
    };
    // The scan goes from left to right and resumes after the inserted text. "aaa" with "aa" to "b"
    // gives "ba", and "a" to "aa" ends instead of matching its own output. An empty search text
    // changes nothing.
    const Case cases[] = {
        {"xay", "a", "aa", "xaay"},
        {"abcabc", "bc", "X", "aXaX"},
        {"aaa", "aa", "b", "ba"},
        {"a.b.c", ".", "\\.", "a\\.b\\.c"},
        {"none", "z", "y", "none"},
        {"", "a", "b", ""},
        {"keep", "", "x", "keep"},
        {"aaaa", "a", "", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        StringUtils::ReplaceAll(text, c.search, c.replacement);
        EXPECT_EQ(text, c.expected) << c.text << " / " << c.search;
    }
}

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "signin/base/LibraryVersion.h"
#include "signin/platform/StringUtils.h"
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
    // 312 characters long. Its second alternative would match the version, so a false result shows
    // that the entry was refused and not merely tried without success.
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
        bool result = true;
        EXPECT_NO_THROW(result = IsLibVersionInList(c.list)) << c.list;
        EXPECT_EQ(result, c.expected) << c.list;
        ++expectedLines;
        // The log keeps growing across cases, so the total is compared: each case must add exactly
        // one line.
        EXPECT_EQ(signin_tests::LinesWith(scope.DefaultLog(), "IsLibVersionInList").size(), expectedLines)
            << c.list;
    }
}

// Runs the test on a thread of its own; false when it has not returned within the limit (the thread is
// then left behind, matching).
bool InListWithin(const std::string& list, std::chrono::seconds limit, bool& result) {
    // Shared with the thread, because on a timeout this function returns while the thread may
    // still need the promise. The list is captured by value for the same reason.
    auto done = std::make_shared<std::promise<bool>>();
    auto answer = done->get_future();
    std::thread([list, done] { done->set_value(IsLibVersionInList(list)); }).detach();
    if (answer.wait_for(limit) != std::future_status::ready) return false;
    result = answer.get();
    return true;
}

TEST(IsLibVersionInList, EveryEntryEndsAndRunawayOnesAreLogged) {
    signin_tests::LogScope scope;
    struct Case {
        std::string list;
        bool expected;
        bool refused;  // given up by the engine, and logged
    };
    const Case cases[] = {
        {"(|){1000}", false, false},  // a backtracking engine tries 2^1000 ways
        {"(|){1000},1\\.35.*", true, false},
        {"(|){1000}1.35.0.19", true, false},
        {"a{99999999999999999999}", false, false},  // a count beyond any integer
        {"a{0,99999999999999999999}", false, false},
        {"((.*)*)*x", false, true},
        {"(((((((.*)*)*)*)*)*)*)*x,1.35.0.19", true, true},
    };
    size_t expectedLines = 0;
    for (const auto& c : cases) {
        // Starts as the opposite of the expected answer, so a result that was never written fails
        // the check.
        bool result = !c.expected;
        ASSERT_TRUE(InListWithin(c.list, std::chrono::seconds(30), result)) << c.list << ": still matching after 30 s";
        EXPECT_EQ(result, c.expected) << c.list;
        // A refused entry doesn't end the search: in the last case the first entry is logged and
        // the second still matches.
        if (c.refused) ++expectedLines;
        EXPECT_EQ(signin_tests::LinesWith(scope.DefaultLog(), "IsLibVersionInList").size(), expectedLines)
            << c.list;
    }
}

// The search resumes after the inserted text: "xay" with "a" replaced by "aa" becomes "xaay" and
// stops. Matches are taken from the left without overlap, so "aaa" becomes "ba". An empty search
// string leaves the text alone.
TEST(StringUtilsReplaceAll, NeverSearchesInsertedText) {
    struct Case {
        std::string text, search, replacement, expected;
    };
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

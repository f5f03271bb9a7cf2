/*
 * Checks splitting of query text into arguments and appending of arguments to a URL, using tables
 * of inputs and expected results. The tests climb from a single pair to a whole URL parsed into a
 * caller's map, then go the opposite way. The table loops print the input on failure so the row
 * can be found.
 */
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "foundation/UrlArguments.h"

namespace {

using Map = std::map<std::string, std::string>;

struct KeyValueCase {
    std::string text;
    bool ok;
    std::string key, value;
};

// The cut is at the first '=', so "a=b=c" gives "a" and "b=c". An empty key or value is accepted;
// a missing '=' is refused.
TEST(UrlArgumentsTest, SplitKeyValue) {
    const KeyValueCase cases[] = {
        {"a=b=c", true, "a", "b=c"}, {"=x", true, "", "x"}, {"k=", true, "k", ""},
        {"abc", false, "", ""},      {"", false, "", ""},   {"=", true, "", ""},
    };
    for (const auto& c : cases) {
        // Non-empty starting values reveal whether a refused text leaves both outputs untouched.
        std::string key = "old-key";
        std::string value = "old-value";
        EXPECT_EQ(OOBEUtils::SplitKeyValue(c.text, key, value), c.ok) << c.text;
        EXPECT_EQ(key, c.ok ? c.key : "old-key") << c.text;
        EXPECT_EQ(value, c.ok ? c.value : "old-value") << c.text;
    }
}

struct ArgumentsCase {
    std::string text, prefix;
    bool ok;
    Map expected;
};

// Pieces without '=' are skipped and the call still succeeds, so an empty map alone does not mean
// failure. A repeated key keeps its first value, and %20 becomes a space while %41 and %2B stay as
// written.
TEST(UrlArgumentsTest, ParseArguments) {
    const ArgumentsCase cases[] = {
        {"https://host/cb?code=1&state=a%20b", "", true, {{"code", "1"}, {"state", "a b"}}},
        {"https://h?a=1&&b=2", "", true, {{"a", "1"}, {"b", "2"}}},
        {"https://h?a=1&a=2", "", true, {{"a", "1"}}},
        {"https://h?a=1&flag&b=", "", true, {{"a", "1"}, {"b", ""}}},
        {"https://h?a=1/", "", true, {{"a", "1"}}},
        {"https://h?x=%41%20y%2B", "", true, {{"x", "%41 y%2B"}}},
        {"https://h?a=1#frag", "", true, {{"a", "1#frag"}}},
        {"myapp://callback?x=1", "myapp://", true, {{"x", "1"}}},
        {"xxoqw:1234?a=b", "oqw", true, {{"a", "b"}}},  // cut 8 characters after the prefix's start
        {"a=1&b=2", "zzz", true, {{"a", "1"}, {"b", "2"}}},
        {"a=1/&b=2", "zzz", true, {{"a", "1"}, {"b", "2"}}},
        {"abc", "", false, {}},
        {"https://", "", false, {}},
        {"https://?", "", false, {}},
        {"xxoqw", "oqw", false, {}},
        {"", "zzz", false, {}},
        {"https://h?noequals", "", true, {}},
    };
    for (const auto& c : cases) {
        Map out;
        EXPECT_EQ(OOBEUtils::ParseArguments(c.text, c.prefix, out), c.ok) << c.text;
        EXPECT_EQ(out, c.expected) << c.text;
    }
}

// Entries already present win over parsed ones, so "a" stays "0" although the URL says 1.
TEST(UrlArgumentsTest, ParseArgumentsKeepsEntriesAlreadyInTheMap) {
    Map out = {{"a", "0"}, {"keep", "yes"}};
    EXPECT_TRUE(OOBEUtils::ParseArguments("https://h?a=1&b=2", "", out));
    EXPECT_EQ(out, (Map{{"a", "0"}, {"b", "2"}, {"keep", "yes"}}));
}

struct AppendCase {
    std::string url;
    Map params;
    std::string expected;
};

// Pairs go in before the first '#', in the map's key order, and values are not escaped: "a b&c" is
// written as it stands.
TEST(UrlArgumentsTest, AppendQueryParameters) {
    const AppendCase cases[] = {
        {"https://h/p#frag", {{"b", "2"}, {"a", "1"}}, "https://h/p?a=1&b=2#frag"},
        {"https://h/p?x=1", {{"a", "1"}}, "https://h/p?x=1&a=1"},
        {"https://h/p?x=1#f", {{"mv2", "oqwx"}, {"mv", "product"}}, "https://h/p?x=1&mv=product&mv2=oqwx#f"},
        {"https://h/p#f", {}, "https://h/p#f"},
        {"https://h/p", {{"k", "a b&c"}}, "https://h/p?k=a b&c"},
        {"https://h/p#a#b", {{"k", "v"}}, "https://h/p?k=v#a#b"},
        {"", {{"k", "v"}}, "?k=v"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OOBEUtils::AppendQueryParameters(c.url, c.params), c.expected) << c.url;
}

}  // namespace

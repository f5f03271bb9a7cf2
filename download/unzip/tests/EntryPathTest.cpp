/*
 * Checks two path rules by table: SplitEntryName must give the parts of a name or refuse it, and
 * IsLinkTargetInside must judge a link target from its text and a depth.
 */
#include "download/unzip/EntryPath.h"

#include <gtest/gtest.h>

using orvex::unzip::IsLinkTargetInside;
using orvex::unzip::SplitEntryName;

TEST(SplitEntryName, AcceptsRelativeNamesAndDropsEmptyAndDotParts) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"a", {"a"}},
        {"a/b/c.txt", {"a", "b", "c.txt"}},
        {"dir/", {"dir"}},
        {"./a//b/./c", {"a", "b", "c"}},
        {"a..b/..c/d..", {"a..b", "..c", "d.."}},
        {"./", {}},
        {"...", {"..."}},
    };
    for (const auto& [name, expected] : cases) {
        std::vector<std::string> parts;
        EXPECT_TRUE(SplitEntryName(name, parts)) << name;
        EXPECT_EQ(parts, expected) << name;
    }
}

TEST(SplitEntryName, RefusesNamesThatCanLeaveTheFolder) {
    const std::string cases[] = {
        "", "/", "/etc/passwd", "..", "../a", "a/..", "a/../b", "a/b/../../..", std::string("a\0b", 3)};
    for (const auto& name : cases) {
        // The list starts filled, so the test also shows that a refusal clears it.
        std::vector<std::string> parts{"stale"};
        EXPECT_FALSE(SplitEntryName(name, parts)) << name;
        EXPECT_TRUE(parts.empty()) << name;
    }
}

TEST(IsLinkTargetInside, LeadingUpStepsWithinTheDepthOnly) {
    struct Case {
        const char* target;
        size_t depth;
        bool inside;
    };
    // The up steps at the front may number no more than the depth, so "../../x" passes at 2 and
    // "../.." fails at 1. An up step after a name is refused however deep the link lies: "x/.."
    // fails at 5.
    const Case cases[] = {
        {"file", 0, true},       {"a/b/c", 0, true},    {".", 0, true},        {"./x", 0, true},
        {"..", 0, false},        {"..", 1, true},       {"../..", 1, false},   {"../../x", 2, true},
        {"../x/../y", 3, false}, {"x/..", 5, false},    {"x/../..", 5, false}, {"/abs", 5, false},
        {"", 2, false},          {"..//../x", 2, true}, {"../.", 1, true},     {"a/./b", 0, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsLinkTargetInside(c.target, c.depth), c.inside) << c.target << " " << c.depth;
    EXPECT_FALSE(IsLinkTargetInside(std::string("a\0b", 3), 0));
}

/*
 * Pins how a Path builds, splits and compares its text, and what a copy, a move and a later
 * assignment leave behind. The first test is a table of actual against expected strings; the
 * second walks one value from object to object.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/core/filesystem/Path.h"

using vantrel::Path;

TEST(Path, Operations) {
    struct Case {
        std::string actual;
        std::string expected;
    };
    // join and /= put a separator between the parts, while + and += glue the text on directly:
    // "a/b" plus "1" is "a/b1", not "a/b/1".
    Path appended("a");
    appended /= "b";
    Path concatenated("a/b");
    concatenated += "1";
    const std::vector<Case> cases = {
        {(Path("a/b") + "1").string(), "a/b1"},
        {Path("a").join("b").string(), "a/b"},
        {appended.string(), "a/b"},
        {concatenated.string(), "a/b1"},
        {Path("/x/y/z.log").filename(), "z.log"},
        {Path("/x/y/z.log").parentPath().string(), "/x/y"},
        {Path().string(), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.actual, c.expected);
    EXPECT_TRUE(Path("a/b") == Path("a/b"));
    EXPECT_TRUE(Path("a//b") == Path("a/b"));
    EXPECT_FALSE(Path("a/b") == Path("a/c"));
}

TEST(Path, CopiesKeepTheTextMovesTakeIt) {
    Path source("/v1/3");
    Path copy(source);
    EXPECT_EQ(copy.string(), "/v1/3");
    EXPECT_EQ(source.string(), "/v1/3");
    Path moved(std::move(source));
    EXPECT_EQ(moved.string(), "/v1/3");
    source = Path("/v1/4");  // a moved-from path may be assigned to
    EXPECT_EQ(source.string(), "/v1/4");
    Path assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.string(), "/v1/3");
}

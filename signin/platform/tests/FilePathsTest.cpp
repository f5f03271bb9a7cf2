/*
 * Checks the path and pattern helpers with tables of inputs and expected strings. The paths are
 * plain text and no test creates a file. Most helpers edit the string passed in, so the loops work
 * on a copy and keep the original input for the failure message. Where a helper may decline, the
 * output starts with a known value that shows whether it was written.
 */
#include <gtest/gtest.h>

#include "signin/platform/ZolFileUtils.h"

using orvex::zol::internal::LikeMatch;
using orvex::zol::internal::ZolFileUtils;

namespace {

struct PathCase {
    std::string input;
    std::string expected;
};

}  // namespace

TEST(ZolFilePaths, AppendPathComponent) {
    struct Case {
        std::string path, component, expected;
    };
    // Exactly one slash joins the parts, whichever side brings one, and a doubled slash inside the
    // path collapses. An empty path gets no slash, so "" plus "c" stays relative instead of
    // becoming "/c".
    const Case cases[] = {
        {"/a/b", "c.log", "/a/b/c.log"},
        {"/a/b/", "c", "/a/b/c"},
        {"", "c", "c"},
        {"/", "c", "/c"},
        {"/a", "/c", "/a/c"},
        {"a//b", "c", "a/b/c"},
    };
    for (const auto& c : cases) {
        std::string path = c.path;
        EXPECT_TRUE(ZolFileUtils::AppendPathComponent(path, c.component));
        EXPECT_EQ(path, c.expected) << c.path << " + " << c.component;
    }
}

TEST(ZolFilePaths, GetParentDirectory) {
    // A trailing slash does not count as an empty last component: "/a/b/" gives "/a", not "/a/b".
    // The root is its own parent, and a bare name has the empty string as parent.
    const PathCase cases[] = {
        {"/a/b/c", "/a/b"}, {"/a/b/", "/a"}, {"/a", "/"}, {"/", "/"}, {"name", ""}, {"a//b", "a"},
    };
    for (const auto& c : cases) {
        std::string path = c.input;
        EXPECT_TRUE(ZolFileUtils::GetParentDirectory(path));
        EXPECT_EQ(path, c.expected) << c.input;
    }
}

TEST(ZolFilePaths, RemoveAppendAndReplaceExtension) {
    // Only a dot inside the last component counts, and not one that begins it. So "/a.d/b" and
    // "/a/.hidden" stay whole, while "/a/b.c.log" loses just ".log".
    const PathCase removed[] = {
        {"/a/b.c.log", "/a/b.c"}, {"/a.d/b", "/a.d/b"}, {"/a/.hidden", "/a/.hidden"},
        {"/a/b.log/", "/a/b"},    {"b.", "b"},          {"/", "/"},
    };
    for (const auto& c : removed) {
        std::string path = c.input;
        ZolFileUtils::RemovePathExtension(path);
        EXPECT_EQ(path, c.expected) << c.input;
    }
    const PathCase appended[] = {{"/a/b", "/a/b.txt"}, {"/a/b/", "/a/b.txt"}, {"", ""}, {"/", "/"}};
    for (const auto& c : appended) {
        std::string path = c.input;
        ZolFileUtils::AppendPathExtension(path, "txt");
        EXPECT_EQ(path, c.expected) << c.input;
    }

    std::string log = "/Users/alice/Library/Logs/ZOL/ZOLClient_app.log";
    EXPECT_TRUE(ZolFileUtils::ReplacePathExtension(log, "zollogcontrolconfig"));
    EXPECT_EQ(log, "/Users/alice/Library/Logs/ZOL/ZOLClient_app.zollogcontrolconfig");
    // With no file name to work on, the call reports false and must leave the path as it was.
    for (const char* nothing : {"", "/"}) {
        std::string path = nothing;
        EXPECT_FALSE(ZolFileUtils::ReplacePathExtension(path, "x")) << nothing;
        EXPECT_EQ(path, nothing);
    }
}

TEST(ZolFilePaths, GetExtensionLooksAtTheWholeName) {
    struct Case {
        std::string name;
        bool found;
        std::string extension;
    };
    // The text after the last dot is taken even across a slash, so "a.b/c" yields "b/c", unlike in
    // RemovePathExtension. A final dot is found with an empty extension; no dot at all leaves the
    // output alone.
    const Case cases[] = {
        {"a.tar.gz", true, "gz"},
        {"a.b/c", true, "b/c"},
        {"name.", true, ""},
        {"name", false, "unchanged"},
    };
    for (const auto& c : cases) {
        std::string out = "unchanged";
        EXPECT_EQ(ZolFileUtils::GetExtension(c.name, out), c.found) << c.name;
        EXPECT_EQ(out, c.extension) << c.name;
    }
}

TEST(ZolFilePaths, BareFileNameAndBaseName) {
    EXPECT_TRUE(ZolFileUtils::IsBareFileName("ZOLClient_default.log"));
    EXPECT_FALSE(ZolFileUtils::IsBareFileName("logs/ZOLClient_default.log"));
    EXPECT_FALSE(ZolFileUtils::IsBareFileName("/ZOLClient_default.log"));

    // Same results as POSIX basename: an empty path gives "." and a run of slashes gives "/".
    const PathCase cases[] = {
        {"/a/b.log", "b.log"}, {"/a/b/", "b"}, {"/", "/"}, {"///", "/"}, {"", "."}, {"name", "name"},
    };
    for (const auto& c : cases) {
        std::string out = "previous";
        EXPECT_TRUE(ZolFileUtils::GetBaseName(c.input, out));
        EXPECT_EQ(out, c.expected) << c.input;
    }
}

TEST(ZolFilePaths, LikeComparison) {
    struct Case {
        std::string name, pattern;
        bool match;
    };
    // The pattern must cover the whole name, and case counts. A star may stand for nothing, a
    // question mark for exactly one character. For "abcbd" against "a*b?" the star has to take
    // "bc": stopping at the first b would leave "cbd" for a single question mark.
    const Case cases[] = {
        {"ZOLClient_default.log", "ZOLClient_*.log", true},
        {"ZOLClient_default 2024-05-01.log", "ZOLClient_*.log", true},
        {"ZOLClient_default.log.bak", "ZOLClient_*.log", false},
        {"zolclient_default.log", "ZOLClient_*.log", false},
        {"a.log", "?.log", true},
        {"ab.log", "?.log", false},
        {"", "*", true},
        {"", "?", false},
        {"abc", "a*b*c", true},
        {"abcbd", "a*b?", true},
        {"abc", "abc*", true},
        {"abc", "ab", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LikeMatch(c.name, c.pattern), c.match) << c.name << " LIKE " << c.pattern;
}

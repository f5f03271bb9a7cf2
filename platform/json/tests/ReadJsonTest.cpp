/*
 * Exercises ReadJson and JsonDepth on small texts built in place: the reading rules, failures that
 * leave the value alone, and both limits at their exact edges. The limit tests pair the largest
 * input that reads with the smallest that is refused, so a comparison that is off by one shows up.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/json/ReadJson.h"

namespace lumaris::platform {
namespace {

// Nested(3) gives [[[1]]]; the depth equals the argument as long as inner opens no brackets.
std::string Nested(unsigned depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ReadJson, ReadsWithJsonCppDefaults) {
    Json::Value v;
    ASSERT_TRUE(ReadJson("// note\n{\"a\": [1, \"x\"], \"a\": 2} trailing", v));
    EXPECT_EQ(v["a"].asInt(), 2);  // the later duplicate wins
    ASSERT_TRUE(ReadJson("\"\\u00e9\"", v));
    EXPECT_EQ(v.asString(), "\xc3\xa9");
}

TEST(ReadJson, RefusesWhatDoesNotParseAndKeepsTheValue) {
    Json::Value v = "before";
    std::string error;
    EXPECT_FALSE(ReadJson("{\"a\":", v, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(v.asString(), "before");
}

TEST(ReadJson, DepthUpToTheLimitReadsAndOneMoreIsRefused) {
    struct Case {
        unsigned limit;
        unsigned depth;
        bool reads;
    };
    // A limit of 5000 counts as 1000, so depth 1200 is refused before parsing while 1000 still
    // reads.
    for (const Case& c : {Case{JsonLimits::kDefaultMaxDepth, JsonLimits::kDefaultMaxDepth, true},
                          Case{JsonLimits::kDefaultMaxDepth, JsonLimits::kDefaultMaxDepth + 1, false},
                          Case{3, 3, true}, Case{3, 4, false}, Case{JsonLimits::kDefaultMaxDepth, 5000, false},
                          // Beyond JsonCpp's own limit, where it throws: a plain refusal.
                          Case{5000, 1200, false}, Case{5000, JsonLimits::kDepthCeiling, true}}) {
        SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.depth));
        JsonLimits limits;
        limits.maxDepth = c.limit;
        Json::Value v;
        std::string error;
        EXPECT_EQ(ReadJson(Nested(c.depth), v, &error, limits), c.reads) << error;
        if (!c.reads) {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(ReadJson, BracketsInStringsAndCommentsDoNotCount) {
    const std::string brackets(500, '[');
    JsonLimits limits;
    limits.maxDepth = 2;
    Json::Value v;
    EXPECT_TRUE(ReadJson("{\"a\": [\"" + brackets + "\\\"" + brackets + "\"]} // " + brackets + "\n/* " + brackets + " */",
                         v, nullptr, limits));
    // The bracket inside the key is skipped; the outer array, the object and the inner array make
    // 3.
    EXPECT_EQ(JsonDepth("[{\"]\": [1]}]", 100), 3u);
    // Closing brackets at depth 0 are ignored instead of wrapping the unsigned count, so the last
    // bracket opens level 1.
    EXPECT_EQ(JsonDepth("]]]][", 100), 1u);
}

TEST(ReadJson, TextOverTheCapIsRefusedUnread) {
    const std::string text = "\"" + std::string(200, 'a') + "\"";
    JsonLimits limits;
    // The text is 202 bytes with its quotes: a cap of 202 reads it, 201 refuses it.
    limits.maxBytes = text.size();
    Json::Value v;
    EXPECT_TRUE(ReadJson(text, v, nullptr, limits));
    limits.maxBytes = text.size() - 1;
    std::string error;
    EXPECT_FALSE(ReadJson(text, v, &error, limits));
    EXPECT_NE(error.find("over the limit"), std::string::npos) << error;
}

}  // namespace
}  // namespace lumaris::platform

/*
 * Checks JSON handling in which member names match whatever their ASCII case. Most tests parse a
 * text with ParseOrFail and pass the result to a JsonCi function. The comparison tested first sets
 * the rule for the others: it decides which names are one member and the order in which members
 * are listed and rendered. Renderings are checked against JsonCpp's own writers where both orders
 * agree, and against literal text for mixed-case names.
 */
#include "installer/config/JsonCi.h"

#include <gtest/gtest.h>
#include <json/writer.h>

namespace {

// A failed parse is reported with its text, but the value is still returned and the test goes on,
// since ASSERT cannot be used in a function that returns a value.
Json::Value ParseOrFail(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(JsonCi::Parse(text, value)) << text;
    return value;
}

// StyledWriter is deprecated in JsonCpp, but its exact layout is the reference for StyledString,
// so the warning is silenced around this one declaration.
std::string JsonCppStyled(const Json::Value& value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::StyledWriter writer;
#pragma GCC diagnostic pop
    return writer.write(value);
}

// The reference for FastString: everything on one line, with a newline at the end.
std::string JsonCppFast(const Json::Value& value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::FastWriter writer;
#pragma GCC diagnostic pop
    return writer.write(value);
}

}  // namespace

// The direction of folding matters for characters between the two alphabets. "Z" folds to "z"
// (0x7A) and so sorts after "[" (0x5B), though the plain "Z" (0x5A) would sort before it; in the
// same way "_" (0x5F) comes before "a" (0x61). The accented pair differs in its second byte, 0xA9
// against 0x89, and is not folded.
TEST(JsonCi, ComparesWithoutRegardToAsciiCase) {
    struct Row {
        const char* a;
        const char* b;
        int sign;
    } rows[] = {
        {"sapcode", "SAPCODE", 0},
        {"SapCode", "sapCODE", 0},
        {"a", "B", -1},
        {"B", "a", 1},
        {"_x", "A", -1},
        {"abc", "ab", 1},
        {"", "", 0},
        {"Z", "[", 1},                // folds to lower case
        {"\xc3\xa9", "\xc3\x89", 1},  // only ASCII letters fold
    };
    for (const Row& row : rows) {
        const int result = JsonCi::Compare(row.a, row.b);
        // Reduces the result to -1, 0 or 1, because its sign is what the rows fix, not its size.
        EXPECT_EQ((result > 0) - (result < 0), row.sign) << row.a << " vs " << row.b;
    }
}

// A lookup that finds nothing gives a null value, and a lookup in a null value gives null again,
// so nested calls need no check in between.
TEST(JsonCi, GetFindsMembersWhateverTheirCase) {
    const Json::Value doc = ParseOrFail(R"({"SapCode": "abc", "Version": 3, "nested": {"Inner": true}})");
    EXPECT_EQ(JsonCi::Get(doc, "sapcode").asString(), "abc");
    EXPECT_EQ(JsonCi::Get(doc, "SAPCODE").asString(), "abc");
    EXPECT_EQ(JsonCi::Get(doc, "version").asInt(), 3);
    EXPECT_TRUE(JsonCi::Get(JsonCi::Get(doc, "NESTED"), "inner").asBool());
    EXPECT_TRUE(JsonCi::Get(doc, "missing").isNull());
    // Not an object: nothing to find, and no exception.
    EXPECT_TRUE(JsonCi::Get(ParseOrFail("[1, 2]"), "a").isNull());
    EXPECT_TRUE(JsonCi::Get(ParseOrFail("\"text\""), "a").isNull());
    EXPECT_TRUE(JsonCi::Get(Json::Value(), "a").isNull());
}

TEST(JsonCi, NamesEqualButForCaseAreOneMemberWithTheLastValue) {
    // Sorted by bytes the spellings run KEY, Key, key, which would make "first" the last value.
    // Expecting "third" under the name "key" shows that the order in the text decides both.
    const Json::Value doc = ParseOrFail(R"({"key": "first", "other": 1, "KEY": "second", "Key": "third"})");
    EXPECT_EQ(JsonCi::Get(doc, "key").asString(), "third");
    const std::vector<JsonCi::Member> members = JsonCi::Members(doc);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].name, "key");  // the spelling seen first
    EXPECT_EQ(members[0].value->asString(), "third");
    EXPECT_EQ(members[1].name, "other");
}

TEST(JsonCi, MembersComeInCaseInsensitiveOrder) {
    const Json::Value doc = ParseOrFail(R"({"b": 1, "A": 2, "_c": 3, "a1": 4, "B2": 5})");
    std::vector<std::string> names;
    for (const JsonCi::Member& m : JsonCi::Members(doc))
        names.push_back(m.name);
    // Compared in lower case, "_" comes before the letters, and a name comes before a longer one
    // that begins with it: "A" before "a1", "b" before "B2".
    EXPECT_EQ(names, (std::vector<std::string>{"_c", "A", "a1", "b", "B2"}));
    // JsonCpp alone orders by bytes, which puts capitals first.
    EXPECT_EQ(doc.getMemberNames(), (std::vector<std::string>{"A", "B2", "_c", "a1", "b"}));
    EXPECT_TRUE(JsonCi::Members(ParseOrFail("[1]")).empty());
    EXPECT_TRUE(JsonCi::Members(ParseOrFail("{}")).empty());
}

// Arrays, objects and null give empty text instead of an exception. The long number is 2^64 - 1,
// the largest unsigned 64-bit value, which does not fit a signed one.
TEST(JsonCi, AsTextNeverThrows) {
    struct Row {
        const char* json;
        const char* text;
    } rows[] = {
        {R"("abc")", "abc"}, {"12", "12"},
        {"-5", "-5"},        {"18446744073709551615", "18446744073709551615"},
        {"true", "true"},    {"false", "false"},
        {"null", ""},        {"[1]", ""},
        {R"({"a":1})", ""},  {"1.5", "1.5"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(JsonCi::AsText(ParseOrFail(row.json)), row.text) << row.json;
}

TEST(JsonCi, ParseRejectsWhatIsNotJsonAndAllowsComments) {
    Json::Value value;
    for (const char* bad : {"", "{", "{\"a\":}", "nope", "{'a': 1}"})
        EXPECT_FALSE(JsonCi::Parse(bad, value)) << bad;
    // This is the variable the failed parses wrote to, so a good parse must replace whatever they
    // left in it.
    EXPECT_TRUE(JsonCi::Parse("// lead\n{\"a\": 1 /* inline */}", value));
    EXPECT_EQ(JsonCi::Get(value, "A").asInt(), 1);
}

// Where case-insensitive and byte order agree, the renderings equal JsonCpp's own writers.
TEST(JsonCi, RenderingsMatchJsonCppWritersByteForByte) {
    // Names within each object are lower case, so both orders coincide. The rows cover escapes,
    // empty containers, arrays too wide for one line, nested arrays, comments before, beside and
    // after values, and the printing of floating-point numbers.
    const char* docs[] = {
        "null",
        "7",
        "-1.25",
        R"("a \"quoted\" text\n with \u00e9 and \u0001")",
        "{}",
        "[]",
        R"({"a": 1, "b": "two", "c": [1, 2], "d": {"e": null, "f": false}, "g": [], "h": {}})",
        R"([{"a": 1}, [1, 2], "x"])",
        R"({"long": ["aaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbb", "cccccccccccccccccccc", "dddd"]})",
        R"({"many": [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25]})",
        R"({"short": [1, [], {}, "x"], "nested": [[1, 2], [3]]})",
        "// before\n{\n  // member note\n  \"a\": 1, // same line\n  \"b\": [1, // in array\n 2]\n}\n// "
        "after",
        "{\"a\": 1e300, \"b\": 0.1, \"c\": 3.0}",
    };
    for (const char* text : docs) {
        const Json::Value doc = ParseOrFail(text);
        EXPECT_EQ(JsonCi::StyledString(doc), JsonCppStyled(doc)) << text;
        EXPECT_EQ(JsonCi::FastString(doc), JsonCppFast(doc)) << text;
    }
}

TEST(JsonCi, RenderingsOrderMembersWithoutRegardToCase) {
    // The text gives members out of order at each level, including in an object inside an array,
    // so sorting has to reach all of them.
    const Json::Value doc = ParseOrFail(R"({"b": 1, "A": {"y": 2, "X": 3}, "c": [{"b": 1, "A": 2}]})");
    EXPECT_EQ(JsonCi::StyledString(doc),
              "{\n"
              "   \"A\" : {\n"
              "      \"X\" : 3,\n"
              "      \"y\" : 2\n"
              "   },\n"
              "   \"b\" : 1,\n"
              "   \"c\" : [\n"
              "      {\n"
              "         \"A\" : 2,\n"
              "         \"b\" : 1\n"
              "      }\n"
              "   ]\n"
              "}\n");
    // The fast form has no blanks, and an array at the top ends with a newline just as an object
    // does.
    EXPECT_EQ(JsonCi::FastString(doc), "{\"A\":{\"X\":3,\"y\":2},\"b\":1,\"c\":[{\"A\":2,\"b\":1}]}\n");
    EXPECT_EQ(JsonCi::FastString(ParseOrFail("[1,2]")), "[1,2]\n");
}

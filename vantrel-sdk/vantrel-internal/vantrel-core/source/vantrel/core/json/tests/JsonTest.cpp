/*
 * Checks the JSON helpers mostly through tables of input, expected result and a trace label that
 * names the failing row. The texts cover well-formed, malformed, deeply nested and NUL-holding
 * input, so the rows fix both the results and what a refused text leaves behind. Where logging
 * matters, a ScopedCaptureLogger is set up before the call and its lines are read afterwards, to
 * show that bad input is reported by length and not quoted at warn level.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <unordered_map>

#include "testing/vantrel/CaptureLogger.h"
#include "vantrel/core/json/Json.h"
#include "vantrel/core/types/ErrorCategories.h"

using lumaris::testing::ScopedCaptureLogger;
using testing::ElementsAre;
using testing::UnorderedElementsAre;
using vantrel::LogLevel;
namespace json = vantrel::json;

namespace {

// Nests depth arrays inside one object, so the text has depth + 1 levels: Deep(2) is {"a":[[]]}.
// The validity rows accept Deep(500) and refuse Deep(600), which puts the nesting limit between
// those sizes.
std::string Deep(size_t depth) {
    return "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

}  // namespace

TEST(Json, WriteObjectEscapesKeysAndValues) {
    EXPECT_EQ(json::writeObject({}), "{}");
    EXPECT_EQ(json::writeObject({{"k", "v"}}), R"({"k":"v"})");
    // This value would close its own string and add a second member if it were pasted in
    // unescaped. Escaped, it stays one value, and reading the text back gives the same single
    // pair.
    const std::string sneaky = R"(x","event.category":"WEB)";
    const std::string text = json::writeObject({{"name\"", sneaky}});
    EXPECT_EQ(text, R"({"name\"":"x\",\"event.category\":\"WEB"})");
    EXPECT_THAT(json::toStringMap(text), UnorderedElementsAre(std::make_pair("name\"", sneaky)));
}

TEST(Json, ToStringMapKeepsTopLevelStringsOrThrows) {
    // Of two equal keys the first wins, so a is "1". The number n and the object o are left out,
    // and the nested b is not lifted to the top level.
    EXPECT_THAT(json::toStringMap(R"({"a":"1","a":"2","n":1,"o":{"b":"c"}})"),
                UnorderedElementsAre(std::make_pair("a", "1")));
    for (const char* bad : {"[1]", "nope", "", "{\"a\":"}) {
        SCOPED_TRACE(bad);
        try {
            json::toStringMap(bad);
            // Reached when the call returns normally; without it a bad text that raised nothing
            // would pass unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::error_code(vantrel::errc::invalid_json, vantrel::vantrelCategory()));
        }
    }
}

TEST(Json, ValidityOfTexts) {
    // A leading UTF-8 byte order mark is accepted only when complete. The literal "\xEF\xBB" "0"
    // is split because the 0 would otherwise be read as part of the hex escape. Rows with an
    // embedded NUL give their length explicitly, since a std::string made from a plain literal
    // would end at the NUL; they show that bytes after it still count and make the text invalid.
    const struct {
        std::string text;
        bool object;
        bool value;
    } cases[] = {
        {"{}", true, true},
        {" {\"a\":[1]} ", true, true},
        {"\xEF\xBB\xBF{\"a\":1}", true, true},
        {"\xEF{\"a\":1}", false, false},
        {"\xEF\xBB" "0", false, false},
        {"[1]", false, true},
        {"5", false, true},
        {"\"s\"", false, true},
        {"", false, false},
        {"{", false, false},
        {"{} {}", false, false},
        {"debug", false, false},
        {std::string("{}\0{", 4), false, false},
        {std::string("0\0\0}", 4), false, false},
        {Deep(600), false, false},
        {Deep(500), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(json::validJSON(c.text), c.object);
        EXPECT_EQ(json::validJSONValue(c.text), c.value);
    }
}

TEST(Json, InvalidTextsAreReportedByLengthAtWarnAndInFullOnlyAtTrace) {
    {
        // The inner block ends this capture before the trace one below is made. "[1]" parses
        // without error and fails just for not being an object, hence 'No error.' at 0; the second
        // text breaks off at its end, offset 10 of 10.
        ScopedCaptureLogger capture(LogLevel::warn);
        EXPECT_FALSE(json::validJSON("[1]"));
        EXPECT_FALSE(json::validJSONValue("{\"secret\":"));
        // This must be an ASSERT, because the checks below index both lines and would read past
        // the end if one were absent.
        ASSERT_EQ(capture->lines().size(), 2u);
        EXPECT_EQ(capture->lines()[0].level, LogLevel::warn);
        EXPECT_THAT(capture->lines()[0].line, testing::HasSubstr(": warn: json: invalid json length=3 parse "
                                                                 "err='No error.' at 0 (validJSON.Json.cpp."));
        EXPECT_THAT(capture->messages()[1],
                    testing::StartsWith("invalid json length=10 parse err='Invalid value.' at 10"));
        EXPECT_THAT(capture->lines()[1].line, testing::HasSubstr("(validJSONValue.Json.cpp."));
        EXPECT_EQ(capture->lines()[1].line.find("secret"), std::string::npos);
    }
    ScopedCaptureLogger capture(LogLevel::trace);
    EXPECT_FALSE(json::validJSON("[1]"));
    EXPECT_THAT(capture->messages(),
                ElementsAre("invalid json length=3 parse err='No error.' at 0", "invalid json=[1]"));
}

TEST(Json, MergeJsonLetsTheExtraTextWinMemberByMember) {
    // Objects present on both sides are merged at each depth, while arrays, numbers and mixed
    // kinds are replaced by the extra side. Bad data counts as an empty object, but a bad extra
    // leaves data exactly as it was, spaces included. Numbers beyond the range of a double, such
    // as 3.5e308, come out as null. The 9-byte extra holds a complete object, a NUL and a stray
    // brace, and is refused as a whole.
    const struct {
        std::string data;
        std::string extra;
        std::string merged;
    } cases[] = {
        {R"({"a":{"x":1},"b":[1]})", R"({"a":{"y":2},"b":[2]})", R"({"a":{"x":1,"y":2},"b":[2]})"},
        {R"({ "keep" : "me", "n": 1 })", R"({"n": 2.5, "add": null})", R"({"keep":"me","n":2.5,"add":null})"},
        {"{}", R"({ "a" : { "b" : 1 } })", R"({"a":{"b":1}})"},
        {R"({"a":{}})", R"({"a":{"x":1}})", R"({"a":{"x":1}})"},
        {R"({"a":{"x":1}})", R"({"a":5})", R"({"a":5})"},
        {R"({"a":5})", R"({"a":{"x":1}})", R"({"a":{"x":1}})"},
        {R"({"a":{"x":{"p":1},"y":2}})", R"({"a":{"x":{"q":2}}})", R"({"a":{"x":{"p":1,"q":2},"y":2}})"},
        {"not json", R"({ "z" : 1 })", R"({"z":1})"},
        {"[1]", R"({"z":1})", R"({"z":1})"},
        {R"({ "a" : 1 })", "not json", R"({ "a" : 1 })"},
        {R"({"a":1})", "[2]", R"({"a":1})"},
        {"not json", "not json", "{}"},
        {R"({"a":1})", R"({"b":[3.5e308,-3.5e308]})", R"({"a":1,"b":[null,null]})"},
        {R"({"a":1})", std::string("{\"b\":2}\0{", 9), R"({"a":1})"},
        {R"({"a":1})", Deep(100000), R"({"a":1})"},
        {Deep(100000), R"({"a":1})", R"({"a":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.substr(0, 40) + " + " + c.extra.substr(0, 40));
        // mergeJSON changes its first argument in place, so the constant row is copied first.
        std::string data = c.data;
        json::mergeJSON(data, c.extra);
        EXPECT_EQ(data, c.merged);
    }
}

TEST(Json, MergeJsonReportsBadTextsByLength) {
    ScopedCaptureLogger capture(LogLevel::warn);
    std::string data = "secret-data";
    json::mergeJSON(data, "secret-extra");
    EXPECT_EQ(data, "{}");
    EXPECT_TRUE(capture->has("invalid json data length=11"));
    EXPECT_TRUE(capture->has("invalid json extra length=12"));
    // Both inputs contain "secret", so finding it in a captured line would mean that their content
    // was logged.
    for (const auto& line : capture->lines())
        EXPECT_EQ(line.line.find("secret"), std::string::npos) << line.line;
}

TEST(Json, MergeOfValuesCopiesTheSource) {
    json::Document target;
    target.Parse(R"({"a":{"x":1},"b":"old"})");
    {
        // The source document and its memory are gone before target is printed, so the merged
        // values must have been copied into target's allocator. Values that still pointed into
        // source would dangle here.
        json::Document source;
        source.Parse(R"({"a":{"y":[1,2]},"b":"new","c":{"d":true}})");
        json::merge(target, source, target.GetAllocator());
    }
    EXPECT_EQ(json::toString(target), R"({"a":{"x":1,"y":[1,2]},"b":"new","c":{"d":true}})");

    json::Document empty;
    empty.Parse("{}");
    json::Document whole;
    whole.Parse(R"({"k":"v"})");
    json::merge(empty, whole, empty.GetAllocator());
    EXPECT_EQ(json::toString(empty), R"({"k":"v"})");
}

TEST(Json, ToStringGivesStringsBareAndEverythingElseCompact) {
    json::Document document;
    // A string asked for by itself comes back unquoted and unescaped, as te"xt. Inside the whole
    // document the same string keeps its quotes and backslash, so the text stays valid JSON.
    document.Parse(R"({"s":"te\"xt","n":[1, 2.5, null]})");
    EXPECT_EQ(json::toString(document["s"]), "te\"xt");
    EXPECT_EQ(json::toString(document["n"]), "[1,2.5,null]");
    EXPECT_EQ(json::toString(document), R"({"s":"te\"xt","n":[1,2.5,null]})");
}

TEST(Json, FromDottedKeyBuildsNestedObjects) {
    // Dots split the key, except inside matched quotes, which are then dropped; a lone quote is an
    // ordinary character. Outer blanks are trimmed, a blank key gives the bare value, and a..b
    // produces a member with an empty name. A value that is valid JSON is inserted with its own
    // spacing, so [1, 2] keeps its blank, and other text becomes an escaped string.
    const struct {
        std::string key;
        std::string value;
        std::string expected;
    } cases[] = {
        {"reserved.log.level", "debug", R"({"reserved":{"log":{"level":"debug"}}})"},
        {"a.'b.c'", "true", R"({"a":{"b.c":true}})"},
        {"\"x.y\".z", "null", R"({"x.y":{"z":null}})"},
        {"", "5", "5"},
        {"  ", "debug", R"("debug")"},
        {"  a  ", "[1, 2]", R"({"a":[1, 2]})"},
        {"a..b", "1", R"({"a":{"":{"b":1}}})"},
        {"a", R"(x","prefix":"../x)", R"({"a":"x\",\"prefix\":\"../x"})"},
        {"a", "trace\\", R"({"a":"trace\\"})"},
        {"q\"", "1", R"({"q\"":1})"},
        {"a", "\xEF\xBB\xBF 1", R"({"a": 1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " = " + c.value);
        EXPECT_EQ(json::fromDottedKey(c.key, c.value), c.expected);
    }
    // A value that is not JSON stays one string member, whatever it holds.
    EXPECT_THAT(json::toStringMap(json::fromDottedKey("level", R"(debug","prefix":"/tmp/x)")),
                UnorderedElementsAre(std::make_pair("level", R"(debug","prefix":"/tmp/x)")));
}

TEST(Json, MakePartWrapsAValueUnderALiteralKey) {
    // Unlike fromDottedKey, the key is not split, the value is rewritten compactly, and a value
    // that is not JSON yields an empty result instead of a string. With an empty key an object is
    // handed back untouched, while the array [1] gives nothing, as it has no member name to go
    // under.
    const struct {
        std::string key;
        std::string value;
        std::string expected;
    } cases[] = {
        {"a.b", R"({ "x" : 1 })", R"({"a.b":{"x":1}})"},
        {"k", "[1, 2]", R"({"k":[1,2]})"},
        {"k", R"("s")", R"({"k":"s"})"},
        {"k\"", "5", R"({"k\"":5})"},
        {"", R"({ "x" : 1 })", R"({ "x" : 1 })"},
        {"", "[1]", ""},
        {"k", "not json", ""},
        {"k", "", ""},
        {"k", Deep(600), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " = " + c.value.substr(0, 40));
        EXPECT_EQ(json::makePart(c.key, c.value), c.expected);
    }
}

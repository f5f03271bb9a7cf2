/*
 * Tests JsonParser::parseStream and the parsers built on it. Recorder turns each callback into a
 * line in a list shared with its children, so a test can compare the order of events across all
 * levels. Small record parsers show how ArrayParser fills a vector of structures, and Throwing
 * makes a callback fail on purpose. The cases cover result codes, dispatch, logging, exceptions,
 * duplicate names and very deep nesting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "testing/vantrel/CaptureLogger.h"
#include "vantrel/core/json/JsonParser.h"

using lumaris::testing::ScopedCaptureLogger;
using testing::ElementsAre;
using testing::UnorderedElementsAre;
using vantrel::JsonDefaultParser;
using vantrel::JsonParser;
using vantrel::LogLevel;

namespace {

// Records every event as text, children included, in one shared list.
class Recorder : public JsonDefaultParser {
public:
    explicit Recorder(std::shared_ptr<std::vector<std::string>> events, bool isArray = false)
        : JsonDefaultParser(isArray), events_(std::move(events)) {}

    // Inside an array the key is empty, so an element 1 is recorded as "uint =1".
    void onNull(const std::string& key) override { add("null " + key); }
    void onBool(const std::string& key, bool value) override { add("bool " + key + "=" + (value ? "true" : "false")); }
    void onInt(const std::string& key, int64_t value) override { add("int " + key + "=" + std::to_string(value)); }
    void onUint(const std::string& key, uint64_t value) override { add("uint " + key + "=" + std::to_string(value)); }
    void onDouble(const std::string& key, double value) override {
        add("double " + key + "=" + std::to_string(value));
    }
    void onString(const std::string& key, const std::string& value) override { add("string " + key + "=" + value); }
    std::shared_ptr<JsonParser> onObject(const std::string& key) override {
        // Recorded before the child exists, so the container's line precedes those of its
        // contents.
        add("object " + key);
        return std::make_shared<Recorder>(events_);
    }
    std::shared_ptr<JsonParser> onArray(const std::string& key) override {
        add("array " + key);
        return std::make_shared<Recorder>(events_, true);
    }
    // The line does not tell objects from arrays; tests match ends to starts by position.
    void onEnd() override { add("end"); }

    std::vector<std::string>& events() { return *events_; }

private:
    void add(const std::string& event) { events_->push_back(event); }
    std::shared_ptr<std::vector<std::string>> events_;
};

std::shared_ptr<Recorder> NewRecorder() {
    return std::make_shared<Recorder>(std::make_shared<std::vector<std::string>>());
}

struct Record {
    std::string name;
    std::vector<std::string> tags;
};

class RecordParser : public JsonDefaultParser {
public:
    // The pointer leads into the vector ArrayParser fills. A later emplace_back may move the
    // elements, but by then this record has been read and its parser is no longer called.
    explicit RecordParser(Record* record) : record_(record) {}
    void onString(const std::string& key, const std::string& value) override {
        if (key == "name") record_->name = value;
    }
    std::shared_ptr<JsonParser> onArray(const std::string& key) override {
        if (key == "tags") return std::make_shared<vantrel::ArrayParser<std::string>>(&record_->tags);
        // Other arrays get a default parser, which reads and drops them.
        return JsonDefaultParser::onArray(key);
    }

private:
    Record* record_;
};

// The root of {"records": [...]}.
class RecordsParser : public JsonDefaultParser {
public:
    explicit RecordsParser(std::vector<Record>* records) : records_(records) {}
    std::shared_ptr<JsonParser> onArray(const std::string& key) override {
        if (key == "records") return std::make_shared<vantrel::ArrayParser<Record, RecordParser>>(records_);
        return JsonDefaultParser::onArray(key);
    }

private:
    std::vector<Record>* records_;
};

template <class E>
class Throwing : public JsonDefaultParser {
public:
    // Any non-negative integer triggers the throw, so {"a":1} is enough.
    void onUint(const std::string&, uint64_t) override { throw E(); }
};

struct BadThing : std::runtime_error {
    // Throwing creates its exception without arguments, which std::runtime_error itself does not
    // allow.
    BadThing() : std::runtime_error("bad thing") {}
};

}  // namespace

TEST(JsonParser, ResultCodesForTexts) {
    // Codes below 18 come from RapidJSON's syntax checks. The last three texts are valid JSON but
    // have no object at the top, so no parser is there to receive them and the handler's exception
    // gives 18.
    const struct {
        const char* text;
        int code;
    } cases[] = {
        {"{}", 0},
        {" {\"a\": [1, {\"b\": null}]} ", 0},
        {"", 1},
        {" \n\t", 1},
        {"{} {}", 2},
        {"{\"a\":}", 3},
        {"{1:2}", 4},
        {"{\"a\" 1}", 5},
        {"{\"a\":1", 6},
        {"{\"a\":[1}", 7},
        {"{\"a\":\"\\uZZZZ\"}", 8},
        {"{\"a\":\"\\x\"}", 10},
        {"{\"a\":\"x", 11},
        {"{\"a\":1e999}", 13},
        {"{\"a\":1.}", 14},
        {"{\"a\":1e}", 15},
        {"[1]", 18},
        {"5", 18},
        {"\"s\"", 18},
    };
    for (const auto& c : cases) {
        // Names the text in a failure message, as all cases share the same assertions.
        SCOPED_TRACE(c.text);
        const std::error_code result = JsonParser::parseStream(c.text, NewRecorder());
        EXPECT_EQ(result.value(), c.code);
        // Compares addresses: the category must be the same object, also for a success code.
        EXPECT_EQ(&result.category(), &vantrel::jsonCategory());
    }
}

TEST(JsonParser, CategoryMessages) {
    const std::error_category& category = vantrel::jsonCategory();
    EXPECT_STREQ(category.name(), "json_error");
    EXPECT_EQ(category.message(0), "Success");
    EXPECT_EQ(category.message(1), "The document is empty.");
    EXPECT_EQ(category.message(2), "The document root must not follow by other values.");
    EXPECT_EQ(category.message(17), "Unspecific syntax error.");
    EXPECT_EQ(category.message(18), "ExceptionThrown");
    // 42 and -1 lie on either side of the message table and must reach the fallback text instead
    // of an array access.
    EXPECT_EQ(category.message(42), "Unrecognized JSON error code 42");
    EXPECT_EQ(category.message(-1), "Unrecognized JSON error code -1");
}

TEST(JsonParser, DispatchesEveryEventToTheParserOfItsContainer) {
    auto root = NewRecorder();
    // The big number is 2 to the power of 64, one more than uint64_t can hold, so it arrives as a
    // double. 5.0 and 1e3 are doubles too because of how they are written, though their values are
    // whole.
    const std::string text =
        R"({"i":-5,"u":5,"d":5.0,"e":1e3,"big":18446744073709551616,"t":true,"n":null,"s":"x",)"
        R"("o":{"k":"v"},"a":[1,"y",[]]})";
    ASSERT_EQ(JsonParser::parseStream(text, root).value(), 0);
    // The root's own start is not recorded, since no parent is asked for it, but its end is. The
    // three ends at the close belong to the inner empty array, to a and to the root.
    EXPECT_THAT(root->events(),
                ElementsAre("int i=-5", "uint u=5", "double d=5.000000", "double e=1000.000000",
                            "double big=18446744073709551616.000000", "bool t=true", "null n", "string s=x",
                            "object o", "string k=v", "end", "array a", "uint =1", "string =y", "array ", "end",
                            "end", "end"));
}

TEST(JsonParser, FailuresAreLoggedAtDebugAndEarlierValuesStayDelivered) {
    ScopedCaptureLogger capture(LogLevel::debug);
    EXPECT_EQ(JsonParser::parseStream("", NewRecorder()).value(), 1);
    EXPECT_EQ(JsonParser::parseStream("[1]", NewRecorder()).value(), 18);
    auto root = NewRecorder();
    EXPECT_EQ(JsonParser::parseStream(R"({"a":1} {"b":2})", root).value(), 2);
    // The first object was delivered in full, its end included, before the second one was found.
    EXPECT_THAT(root->events(), ElementsAre("uint a=1", "end"));
    // Asserted, not expected, because the lines are indexed next.
    ASSERT_EQ(capture->lines().size(), 3u);
    EXPECT_EQ(capture->lines()[0].level, LogLevel::debug);
    EXPECT_EQ(capture->lines()[0].module, "json");
    EXPECT_THAT(capture->lines()[0].line, testing::HasSubstr(" (logParseError.JsonParser.cpp."));
    // The positions are -1 for a stream at its end, 0 for the bracket that found no parser, and 8
    // for the second object: the first takes offsets 0 to 6 and the space is 7. The wording is
    // RapidJSON's, not that of the category.
    EXPECT_THAT(capture->messages(),
                ElementsAre("JsonParser Failed to parse at: -1 Reason: The document is empty.",
                            "JsonParser Failed to parse at: 0 Reason: JSON Parse Error: No Current Handler for item: ",
                            "JsonParser Failed to parse at: 8 Reason: The document root must not be followed by "
                            "other values."));
}

TEST(JsonParser, ExceptionsOfParsersBecomeCodeEighteen) {
    ScopedCaptureLogger capture(LogLevel::debug);
    EXPECT_EQ(JsonParser::parseStream(R"({"a":1})", std::make_shared<Throwing<BadThing>>()).value(), 18);
    // Offset 6 is the closing brace: the digit at 5 had been consumed when the callback threw.
    EXPECT_TRUE(capture->has("JsonParser Failed to parse at: 6 Reason: bad thing"));
    // Drops the first failure's line, so that the empty log below speaks for std::bad_alloc alone.
    capture->clear();
    EXPECT_EQ(JsonParser::parseStream(R"({"a":1})", std::make_shared<Throwing<std::bad_alloc>>()).value(), 18);
    EXPECT_TRUE(capture->lines().empty());
}

TEST(JsonParser, StringMapKeepsTheFirstOfEqualNamesAndOnlyTopLevelStrings) {
    std::unordered_map<std::string, std::string> map;
    // The second a comes too late to replace "1". The number is ignored, and the strings inside o
    // and l go to default parsers, not to the map.
    const std::string text = R"({"a":"1","a":"2","n":5,"o":{"b":"x"},"l":["y"],"c":"3"})";
    ASSERT_EQ(JsonParser::parseStream(text, std::make_shared<vantrel::StringMapParser>(&map)).value(), 0);
    EXPECT_THAT(map, UnorderedElementsAre(std::make_pair("a", "1"), std::make_pair("c", "3")));
}

TEST(JsonParser, ArrayParsersReadStringsInOrderAndRecordsThroughTheirParser) {
    std::vector<Record> records;
    const std::string text =
        R"({"records":[{"name":"a","tags":["x",{"skip":"me"},"y",1,["z"]]},{"name":"b"}],"other":[{"name":"c"}]})";
    ASSERT_EQ(JsonParser::parseStream(text, std::make_shared<RecordsParser>(&records)).value(), 0);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].name, "a");
    // The object, the number and the nested array between the strings are skipped without
    // disturbing the order of x and y.
    EXPECT_THAT(records[0].tags, ElementsAre("x", "y"));
    EXPECT_EQ(records[1].name, "b");
    // The second record has no tags array, so its vector stays as constructed.
    EXPECT_TRUE(records[1].tags.empty());
}

TEST(JsonParser, DeepNestingIsReadWithoutRecursion) {
    // Far beyond kMaxNesting, which parseStream does not apply. Each level costs a parser on the
    // handler's heap-based stack, whereas a recursive reader would need a call frame for each.
    const size_t depth = 200000;
    const std::string text = "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    EXPECT_EQ(JsonParser::parseStream(text, std::make_shared<JsonDefaultParser>()).value(), 0);
}

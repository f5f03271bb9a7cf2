/*
 * Runs scripted sequences of calls on a JsonStringWriter and compares the finished text. Each row
 * gives the text the output starts with, the number and layout settings, and a function that makes
 * the calls through the JsonWriter interface. The order is create, calls, finish: the output keeps
 * its starting text until finish() replaces it. Further rows fix how misplaced calls, unclosed
 * containers and unreadable starting texts are handled.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "vantrel/core/json/JsonWriter.h"

using vantrel::JsonStringWriter;
using vantrel::JsonWriter;

TEST(JsonStringWriter, WritesWhatItWasGiven) {
    using namespace std::string_literals;
    // With decimals at -1 each digit is kept; with 6 the surplus is cut, not rounded, so 0.1234567
    // becomes 0.123456 and not 0.123457.
    const struct {
        const char* name;
        std::string start;
        int32_t decimals;
        bool pretty;
        std::function<void(JsonWriter&)> calls;
        std::string expected;
    } cases[] = {
        {"nothing", "", -1, false, [](JsonWriter&) {}, "{}"},
        {"continues an object", R"({ "old" : 1 })", -1, false,
         [](JsonWriter& w) { w.write("new", std::string("v")); }, R"({"old":1,"new":"v"})"},
        {"text that is no object starts empty", "[1,2]", -1, false,
         [](JsonWriter& w) { w.write("k", true); }, R"({"k":true})"},
        {"huge numbers read are null", R"({"h":3.5e308})", -1, false, [](JsonWriter&) {}, R"({"h":null})"},
        {"broken text starts empty", "{\"a\":", -1, false, [](JsonWriter& w) { w.write("k", false); },
         R"({"k":false})"},
        {"attached object", "", -1, false,
         [](JsonWriter& w) {
             // The argument of endObject decides whether the finished object joins its parent; the
             // next row passes false and loses the object together with its content.
             w.startObject("a");
             w.write("b", true);
             w.endObject(true);
         },
         R"({"a":{"b":true}})"},
        {"dropped object", "", -1, false,
         [](JsonWriter& w) {
             w.startObject("a");
             w.write("b", true);
             w.endObject(false);
         },
         "{}"},
        {"six decimal places", "", 6, false, [](JsonWriter& w) { w.write("d", 0.1234567); }, R"({"d":0.123456})"},
        {"every digit", "", -1, false, [](JsonWriter& w) { w.write("d", 0.1234567); }, R"({"d":0.1234567})"},
        {"numbers", "", -1, false,
         [](JsonWriter& w) {
             w.write("i", int64_t{-7});
             // The largest unsigned value does not fit a signed 64-bit integer, so it shows that
             // the unsigned overload keeps the full range.
             w.write("u", std::numeric_limits<uint64_t>::max());
         },
         R"({"i":-7,"u":18446744073709551615})"},
        {"arrays of every kind", "", -1, false,
         [](JsonWriter& w) {
             w.startArray("l");
             w.append(std::string("x"));
             w.append(true);
             w.append(int64_t{-1});
             w.append(uint64_t{2});
             w.append(0.5);
             // Array elements have no name, so an object opened inside an array takes an empty
             // key.
             w.startObject("");
             w.write("k", std::string("v"));
             w.endObject(true);
             w.endArray(true);
         },
         R"({"l":["x",true,-1,2,0.5,{"k":"v"}]})"},
        {"strings are escaped and cut at NUL", "", -1, false,
         [](JsonWriter& w) { w.write("q\"", "a\"b\\\n\0tail"s); }, R"({"q\"":"a\"b\\\n"})"},
        {"equal keys are both kept", "", -1, false,
         [](JsonWriter& w) {
             // Nothing is replaced or merged on writing: both members stay, in call order.
             w.write("k", int64_t{-1});
             w.write("k", int64_t{-2});
         },
         R"({"k":-1,"k":-2})"},
        {"non-finite numbers are null", "", -1, false,
         [](JsonWriter& w) {
             // JSON has no form for NaN or infinity, so null stands in, both as a member and as an
             // array element.
             w.write("nan", std::nan(""));
             w.startArray("l");
             w.append(std::numeric_limits<double>::infinity());
             w.endArray(true);
         },
         R"({"nan":null,"l":[null]})"},
        {"contract breaks are ignored", "", -1, false,
         [](JsonWriter& w) {
             // Each misplaced call is dropped without harming what follows: appending outside an
             // array, closing at the root, naming a member inside an array, or opening an unnamed
             // object inside an object. What remains is the empty l and the empty o.
             w.append(std::string("root"));
             w.endObject(true);
             w.startArray("l");
             w.write("k", std::string("v"));
             w.startObject("keyed");
             w.endObject(true);
             w.endArray(true);
             w.startObject("o");
             w.append(true);
             w.startObject("");
             w.endObject(true);
             w.endObject(true);
         },
         R"({"l":[],"o":{}})"},
        {"open containers are left out", "", -1, false,
         [](JsonWriter& w) {
             w.write("a", true);
             // Never closed, so finish() leaves out the object and the b inside it, while the
             // earlier a survives.
             w.startObject("open");
             w.write("b", true);
         },
         R"({"a":true})"},
        {"pretty", "", -1, true,
         [](JsonWriter& w) {
             w.startObject("a");
             w.write("b", int64_t{-1});
             w.endObject(true);
         },
         "{\n    \"a\": {\n        \"b\": -1\n    }\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string output = c.start;
        // The writer works on this very string, which must therefore still exist when finish() is
        // called.
        auto writer = JsonStringWriter::create(output, c.decimals, c.pretty);
        c.calls(*writer);
        EXPECT_EQ(output, c.start) << "written before finish";
        writer->finish();
        EXPECT_EQ(output, c.expected);
    }
}

TEST(JsonStringWriter, AnOutputNestedTooDeeplyStartsEmpty) {
    // The starting text is balanced but 100000 arrays deep, so it is treated like broken text: its
    // content is discarded and finish() leaves an empty object.
    std::string output = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    auto writer = JsonStringWriter::create(output, -1, false);
    writer->finish();
    EXPECT_EQ(output, "{}");
}

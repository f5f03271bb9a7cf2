/*
 * Checks the property list reader and writer through their public functions, mostly by comparing
 * JSON forms. The first tests cover reading: accepted values, refused documents and the nesting
 * limit. The next ones send values through Write and Parse and expect them back, with SameValue as
 * the comparison where NaN may occur. The last one looks at the Node tree itself, for the kinds
 * and key order that JSON loses.
 */
#include "platform/plist/Plist.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "testing/support/JsonText.h"

namespace plist = lumaris::platform::plist;

namespace {
// Adds no white space around the body, which has to be a single element for the reader to accept
// the document.
std::string Doc(const std::string& body) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\">" + body + "</plist>";
}
}  // namespace

TEST(Plist, ReadsEachValueKind) {
    struct Case {
        const char* body;
        const char* json;
    } cases[] = {
        {"<string>a &amp; b</string>", "\"a & b\""},
        {"<integer>-42</integer>", "-42"},
        {"<integer>9223372036854775807</integer>", "9223372036854775807"},
        {"<real>1.5</real>", "1.5"},
        {"<true/>", "true"},
        {"<false/>", "false"},
        {"<data>\n  YWJj\n</data>", "\"YWJj\""},
        {"<array><string>x</string><integer>1</integer></array>", "[\"x\",1]"},
        {"<dict><key>k</key><dict><key>n</key><array/></dict></dict>", "{\"k\":{\"n\":[]}}"},
        {"<dict/>", "{}"},
    };
    for (const auto& c : cases) {
        auto v = plist::Parse(Doc(c.body));
        // Ends the test before an empty optional is dereferenced, and names the body that failed.
        ASSERT_TRUE(v.has_value()) << c.body;
        EXPECT_EQ(lumaris::testing::CompactJson(*v), c.json) << c.body;
    }
}

TEST(Plist, RefusesMalformedDocuments) {
    const char* bad[] = {
        "",
        "not xml",
        "<plist><array><string>x</array></plist>",              // not well-formed
        "<root><string>x</string></root>",                      // not a plist
        "<plist></plist>",                                      // no value
        "<plist><string>a</string><string>b</string></plist>",  // two roots
        "<plist><dict><string>x</string></dict></plist>",       // value without key
        "<plist><dict><key>k</key></dict></plist>",             // key without value
        "<plist><integer>12x</integer></plist>",
        "<plist><integer>99999999999999999999</integer></plist>",
        "<plist><unknown/></plist>",
    };
    for (const char* text : bad)
        EXPECT_FALSE(plist::Parse(text).has_value()) << text;
}

// The 200 arrays are closed properly, so the XML itself is well-formed and the refusal comes from
// the depth limit: the 66th array has depth 65, above 64.
TEST(Plist, RefusesTooDeepNesting) {
    std::string deep;
    for (int i = 0; i < 200; ++i)
        deep += "<array>";
    for (int i = 0; i < 200; ++i)
        deep += "</array>";
    EXPECT_FALSE(plist::Parse(Doc(deep)).has_value());
}

TEST(Plist, WriteThenParseGivesTheSameValue) {
    Json::Value v(Json::objectValue);
    v["images"] = Json::Value(Json::arrayValue);
    Json::Value item(Json::objectValue);
    // Holds the three markup characters that Escape has to replace for the document to stay
    // well-formed.
    item["image-path"] = "/tmp/a <b> & c.img";
    item["removable"] = true;
    item["count"] = static_cast<Json::Int64>(-7);
    item["ratio"] = 0.25;
    item["skipped"] = Json::Value();
    // append stores a copy, so item can be changed below without touching the value that was
    // written.
    v["images"].append(item);
    std::string xml = plist::Write(v);
    EXPECT_NE(xml.find("<key>image-path</key>"), std::string::npos);
    // Neither the null nor its key may appear in the text.
    EXPECT_EQ(xml.find("skipped"), std::string::npos);
    auto back = plist::Parse(xml);
    ASSERT_TRUE(back.has_value());
    // The null member is not written, so the expected value has to lose it before the comparison.
    item.removeMember("skipped");
    EXPECT_EQ(lumaris::testing::CompactJson((*back)["images"][0]), lumaris::testing::CompactJson(item));
}

// Equal values, NaN equal to NaN.
bool SameValue(const Json::Value& a, const Json::Value& b) {
    // Needed because NaN differs from itself, so the == at the end would fail on a value that was
    // read back correctly.
    if (a.isDouble() && b.isDouble() && std::isnan(a.asDouble())) return std::isnan(b.asDouble());
    // When type or size differ, == already answers false. Past this line the sizes match, so b[i]
    // is in range below, and finding each key of a in b is enough to show that the key sets are
    // equal.
    if (a.type() != b.type() || a.size() != b.size()) return a == b;
    if (a.isArray()) {
        for (Json::ArrayIndex i = 0; i < a.size(); ++i)
            if (!SameValue(a[i], b[i])) return false;
        return true;
    }
    if (a.isObject()) {
        for (const auto& key : a.getMemberNames())
            if (!b.isMember(key) || !SameValue(a[key], b[key])) return false;
        return true;
    }
    return a == b;
}

TEST(Plist, WritesBackEveryValueItReads) {
    // Cases a careless writer would change: carriage returns, outer white space, non-finite and
    // subnormal numbers, and integers at the edges. 9223372036854775808 is the first one that
    // needs the unsigned form.
    const char* bodies[] = {
        "<string>a&#13;b</string>",
        "<string>a&#13;&#10;b&#13;</string>",
        "<dict><key>k&#13;</key><string>v</string></dict>",
        "<string>\t x \t</string>",
        "<real>nan</real>",
        "<real>-inf</real>",
        "<real>+infinity</real>",
        "<real>1e999</real>",
        "<real>4.9406564584124654e-324</real>",
        "<real>0.1</real>",
        "<integer>18446744073709551615</integer>",
        "<integer>9223372036854775808</integer>",
        "<integer>-9223372036854775808</integer>",
    };
    for (const char* body : bodies) {
        // The comparison is between two readings, so it shows that writing loses nothing, not that
        // the first reading was right. 1e999, for example, is infinity in both, written as
        // "+infinity".
        auto first = plist::Parse(Doc(body));
        ASSERT_TRUE(first.has_value()) << body;
        const std::string written = plist::Write(*first);
        auto second = plist::Parse(written);
        ASSERT_TRUE(second.has_value()) << body << " written as " << written;
        EXPECT_TRUE(SameValue(*first, *second)) << body << " written as " << written;
    }
    // Values set by the program read back as they were set.
    const Json::Value values[] = {
        Json::Value("line\r\nend\r"),
        Json::Value("   "),
        Json::Value(std::numeric_limits<Json::UInt64>::max()),
        Json::Value(std::numeric_limits<double>::quiet_NaN()),
        Json::Value(-std::numeric_limits<double>::infinity()),
    };
    for (const auto& value : values) {
        const std::string written = plist::Write(value);
        auto back = plist::Parse(written);
        ASSERT_TRUE(back.has_value()) << written;
        EXPECT_TRUE(SameValue(value, *back)) << written;
    }
    // Checks the number itself, since a round trip would also pass if both readings were wrong in
    // the same way.
    EXPECT_EQ((*plist::Parse(Doc("<integer>18446744073709551615</integer>"))).asUInt64(),
              std::numeric_limits<uint64_t>::max());
    // One above UINT64_MAX, where strtoull overflows too.
    EXPECT_FALSE(plist::Parse(Doc("<integer>18446744073709551616</integer>")).has_value());
    // One below INT64_MIN: strtoll clamps to a negative value, and the reader refuses it without
    // trying the unsigned form.
    EXPECT_FALSE(plist::Parse(Doc("<integer>-9223372036854775809</integer>")).has_value());
}

TEST(PlistNode, KeepsTheKindOfEveryValueAndTheOrderOfKeys) {
    auto node = plist::ParseNode(
        Doc("<dict><key>z</key><string>s</string><key>d</key><date>2024-05-01T12:00:00Z</date>"
            "<key>b</key><data>YW Jj</data><key>t</key><true/><key>i</key><integer>7</integer>"
            "<key>r</key><real>2.5</real><key>a</key><array><string>x</string></array></dict>"));
    ASSERT_TRUE(node.has_value());
    ASSERT_EQ(node->kind, plist::Node::Kind::Dict);
    using K = plist::Node::Kind;
    // Not in alphabetical order, so a reader that sorted the keys, as a JSON object does, would
    // fail here.
    const std::vector<std::string> keys = {"z", "d", "b", "t", "i", "r", "a"};
    const std::vector<K> kinds = {K::String, K::Date, K::Data, K::Boolean, K::Integer, K::Real, K::Array};
    ASSERT_EQ(node->keys, keys);
    // Guards the indexing below, where items, kinds and keys are read at the same position.
    ASSERT_EQ(node->items.size(), kinds.size());
    for (size_t i = 0; i < kinds.size(); ++i)
        EXPECT_EQ(node->items[i].kind, kinds[i]) << keys[i];
    EXPECT_EQ(node->items[1].text, "2024-05-01T12:00:00Z");
    // The space inside the data element is gone, and the text is still encoded.
    EXPECT_EQ(node->items[2].text, "YWJj");
    EXPECT_TRUE(node->items[3].boolean);
    EXPECT_EQ(node->items[4].integer, 7);
    // 2.5 has an exact binary form, so the comparison needs no tolerance.
    EXPECT_EQ(node->items[5].real, 2.5);
    ASSERT_EQ(node->items[6].items.size(), 1u);
    EXPECT_EQ(node->items[6].items[0].text, "x");
    // The JSON form still reads a date as its text.
    EXPECT_EQ((*plist::Parse(Doc("<date>2024-05-01T12:00:00Z</date>"))).asString(), "2024-05-01T12:00:00Z");
    // A key without a value is refused here as it is by Parse, which goes through ParseNode.
    EXPECT_FALSE(plist::ParseNode(Doc("<dict><key>k</key></dict>")).has_value());
}

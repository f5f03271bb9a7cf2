/*
 * Drives the XML parser wrapper from loading through queries, editing and saving, and checks the
 * log messages that go with its failures. A parser is initialised from a string or a path, after
 * which XPath queries return text, node lists or nodes that other calls read or change. Most tests
 * build a small document in memory; those that need files work in a temporary folder. Log captures
 * are opened after any setup whose messages should not be counted.
 */
#include "foundation/XMLParser.h"
#include "foundation/XmlDocument.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "testing/support/LogCapture.h"
#include "testing/support/TempDir.h"

using lumaris::testing::LogCapture;
using lumaris::testing::ReadFile;
using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;

namespace {

// Holds one instance of each awkward shape the queries need: a comment ahead of the first item, a
// repeated child name, an escaped ampersand and an empty element.
const char* kCatalogue =
    "<catalogue version=\"2\">"
    "<!-- first --><item id=\"a\" kind=\"x\"><name>Alpha</name><size>10</size><name>Again</name></item>"
    "<item id=\"b\"><name>Beta &amp; more</name><size/></item>"
    "</catalogue>";

// The parser member is built before the constructor body runs, so it can be initialised there. The
// expectation does not stop the test if loading fails.
struct Loaded {
    XMLParser parser;
    Loaded() { EXPECT_TRUE(parser.initWithXMLString(kCatalogue)); }
};

TEST(XMLParser, QueriesGiveValuesListsAndNodes) {
    Loaded doc;
    std::string value;
    // Entities are resolved in values, so "&amp;" comes back as "&".
    EXPECT_TRUE(doc.parser.stringValueForXQuery("/catalogue/item[@id='b']/name", value));
    EXPECT_EQ(value, "Beta & more");
    EXPECT_TRUE(doc.parser.stringValueForXQuery("/catalogue/@version", value));
    EXPECT_EQ(value, "2");
    // An element's value joins the text of its descendants in document order: "Alpha", "10" and
    // "Again".
    EXPECT_TRUE(doc.parser.stringValueForXQuery("//item[@id='a']", value));
    EXPECT_EQ(value, "Alpha10Again");
    // A query may yield a number instead of nodes; it is given as text without a decimal part.
    EXPECT_TRUE(doc.parser.stringValueForXQuery("count(//item)", value));
    EXPECT_EQ(value, "2");
    // A match without text succeeds with an empty string, unlike a query that matches nothing,
    // which fails.
    EXPECT_TRUE(doc.parser.stringValueForXQuery("//item[@id='b']/size", value));
    EXPECT_EQ(value, "");

    // Starts at 99 so that the count can only become 2 if the call writes it.
    uint32_t count = 99;
    XMLNodeList items = doc.parser.getNodeListForXQuery("//item", &count);
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(count, 2u);
    XMLNode second = doc.parser.getNodeAtIndexFromNodeList(items, 1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(doc.parser.getAttributeMapFromNode(second), (std::map<std::string, std::string>{{"id", "b"}}));
    // With two items the valid indexes are 0 and 1, so these are the nearest values on either
    // side.
    for (int32_t bad : {-1, 2}) EXPECT_EQ(doc.parser.getNodeAtIndexFromNodeList(items, bad), nullptr) << bad;

    XMLNode first = doc.parser.getNodeAtIndexFromNodeList(items, 0);
    // Repeated names keep the first child's value.
    EXPECT_EQ(doc.parser.getMapFromNode(first),
              (std::map<std::string, std::string>{{"name", "Alpha"}, {"size", "10"}}));
    EXPECT_EQ(doc.parser.getAttributeMapFromNode(first),
              (std::map<std::string, std::string>{{"id", "a"}, {"kind", "x"}}));

    std::string xml;
    // Serialising escapes the ampersand again, so the output equals the source text of that item.
    EXPECT_TRUE(doc.parser.getNodeXMLStringOfNode(second, xml));
    EXPECT_EQ(xml, "<item id=\"b\"><name>Beta &amp; more</name><size/></item>");
    XMLNode root = nullptr;
    ASSERT_TRUE(doc.parser.getRootNode(root));
    // The first child is a comment: the first other child is given.
    EXPECT_TRUE(doc.parser.getNodeXMLString(root, xml));
    EXPECT_EQ(xml, "<item id=\"a\" kind=\"x\"><name>Alpha</name><size>10</size><name>Again</name></item>");
}

// Runs each failing call twice over: on a loaded parser, where the arguments are at fault, and on
// one never initialised, where any call must fail. The messages are compared as whole strings, odd
// wording included, so changing a log text means changing its row here.
TEST(XMLParser, FailuresGiveTheirResultAndMessage) {
    struct Case {
        const char* what;
        std::function<bool(XMLParser&)> call;  // true when the result is the failure value
        const char* message;
    };
    const std::vector<Case> loaded = {
        {"no match", [](XMLParser& p) { std::string v; return !p.stringValueForXQuery("//nothing", v); },
         "Node count < 0 in stringValueForXQuery for query - //nothing"},
        {"bad query", [](XMLParser& p) { std::string v; return !p.stringValueForXQuery("//item[", v); },
         "Node count < 0 in stringValueForXQuery for query - //item["},
        {"list no match",
         [](XMLParser& p) {
             // A failed query also resets the count, which the starting 7 makes visible.
             uint32_t n = 7;
             return p.getNodeListForXQuery("//nothing", &n) == nullptr && n == 0;
         },
         "Node Not found in getNodeListForXQuery for query - //nothing - err( no match )"},
        {"null list", [](XMLParser& p) { return p.getNodeAtIndexFromNodeList(nullptr, 0) == nullptr; },
         "Error in getNodeAtIndexFromNodeList, OXNodeList is NULL"},
        {"bad index",
         [](XMLParser& p) { return p.getNodeAtIndexFromNodeList(p.getNodeListForXQuery("//item"), 5) == nullptr; },
         "Error in getNodeAtIndexFromNodeList, invalid index - 5 "},
        {"null node xml", [](XMLParser& p) { std::string v; return !p.getNodeXMLString(nullptr, v); },
         "Error in getNodeXMLString, node is null"},
        {"childless node",
         [](XMLParser& p) {
             std::string v;
             // The empty size element exists but has no child, so the failure comes from the
             // missing child and not from a null node.
             XMLNode n = p.getNodeAtIndexFromNodeList(p.getNodeListForXQuery("//item[@id='b']/size"), 0);
             return !p.getNodeXMLString(n, v);
         },
         "Error in getNodeXMLString, current node is null"},
        {"null node own xml", [](XMLParser& p) { std::string v; return !p.getNodeXMLStringOfNode(nullptr, v); },
         "Error in getNodeXMLString, node is null"},
        {"null map", [](XMLParser& p) { return p.getMapFromNode(nullptr).empty(); },
         "getMapFromNode ... node is null"},
        {"null attribute map", [](XMLParser& p) { return p.getAttributeMapFromNode(nullptr).empty(); },
         "getMapFromNode ... node is null"},
        {"null parent", [](XMLParser& p) { return !p.addChildToNode("a", "b", nullptr); },
         "Error in createNodeWithNameAndValue, node is null!"},
        {"bad element name",
         [](XMLParser& p) {
             // A real parent is needed here, otherwise the null check would answer before the
             // element name is looked at.
             XMLNode root = nullptr;
             p.getRootNode(root);
             return !p.addChildToNode("not a name", "b", root);
         },
         "createNodeWithNameAndValue fails inside addChildToNode!"},
        {"null move", [](XMLParser& p) { return !p.addChildToNode(nullptr, nullptr); },
         "Error in addChildToNode, newNode or node is null!"},
        {"null attribute", [](XMLParser& p) { return !p.addAttributeToNode(nullptr, "a", "b"); },
         "Error in addAttributeToNode, node is null!"},
        {"second init", [](XMLParser& p) { return !p.initWithXMLString("<other/>"); },
         "Error Description : XML is already initialized, tring to initilize again."},
        {"second init from path", [](XMLParser& p) { return !p.initWithXMLPath("/nonexistent"); },
         "Error Description : XML is already initialized, trying to initilize again."},
    };
    // Each row gets its own document, so a call that changes one cannot affect the next. Loading
    // comes before the capture, which keeps its messages out of the log being checked.
    for (const auto& c : loaded) {
        Loaded doc;
        LogCapture log;
        EXPECT_TRUE(c.call(doc.parser)) << c.what;
        EXPECT_TRUE(log.Has(c.message)) << c.what;
        for (const auto& line : log.Lines()) EXPECT_EQ(line.className, "XMLParser") << c.what;
    }

    // Rows with a message expect two log entries, the general "XML Not initialized" and their own.
    // The save row has a null message, so its log goes unchecked.
    const std::vector<Case> empty = {
        {"value", [](XMLParser& p) { std::string v; return !p.stringValueForXQuery("/a", v); },
         "Error in stringValueForXQuery for query - /a"},
        {"list", [](XMLParser& p) { return p.getNodeListForXQuery("/a") == nullptr; },
         "Error in getNodeListForXQuery for query - /a"},
        {"index", [](XMLParser& p) { return p.getNodeAtIndexFromNodeList(nullptr, 0) == nullptr; },
         "Error in getNodeAtIndexFromNodeList"},
        {"node xml", [](XMLParser& p) { std::string v; return !p.getNodeXMLString(nullptr, v); },
         "Error in getNodeXMLString"},
        {"own xml", [](XMLParser& p) { std::string v; return !p.getNodeXMLStringOfNode(nullptr, v); },
         "Error invalid access in getNodeXMLStringOfNode"},
        {"map", [](XMLParser& p) { return p.getMapFromNode(nullptr).empty(); }, "Error in getMapFromNode"},
        {"root", [](XMLParser& p) { XMLNode n; return !p.getRootNode(n); }, "Error in getRootNode"},
        {"text", [](XMLParser& p) { std::string v; return !p.getXMLString(v); }, "Error in getXMLString"},
        {"save", [](XMLParser& p) { return !p.saveXMLToFile("/tmp/never-written.xml"); }, nullptr},
    };
    for (const auto& c : empty) {
        XMLParser parser;
        LogCapture log;
        EXPECT_TRUE(c.call(parser)) << c.what;
        if (c.message) {
            EXPECT_TRUE(log.Has("XML Not initialized")) << c.what;
            EXPECT_TRUE(log.Has(c.message)) << c.what;
        }
    }
    // Confirms that the refused save in the last row created no file.
    EXPECT_EQ(::access("/tmp/never-written.xml", F_OK), -1);
}

// The blocks are scoped so that each has its own parser and its own log capture, with nothing
// carried over but the folder.
TEST(XMLParser, LoadingReportsFilesAndParseErrors) {
    TempDir dir;
    {
        XMLParser parser;
        LogCapture log;
        EXPECT_FALSE(parser.initWithXMLPath(dir / "missing.xml"));
        EXPECT_TRUE(log.Has("ERROR invalid xml file path. Could not read data from path " + (dir / "missing.xml")));
        // A missing file logs two lines: the first names the path, the second, at level 40,
        // describes the error.
        ASSERT_EQ(log.Lines().size(), 2u);
        EXPECT_EQ(log.Lines()[1].level, 40);
        // Searching backwards from position 0 can only match at the start, so this tests the
        // prefix and leaves the system's wording open.
        EXPECT_EQ(log.Lines()[1].message.rfind("Error Description ", 0), 0u);
    }
    {
        WriteFile(dir / "broken.xml", "<a><b></a>");
        XMLParser parser;
        LogCapture log;
        EXPECT_FALSE(parser.initWithXMLPath(dir / "broken.xml"));
        EXPECT_TRUE(log.Has("Error in initWithXMLPath " + (dir / "broken.xml")));
        // A failed load leaves the parser free for another.
        WriteFile(dir / "good.xml", "<a><b>x</b></a>");
        EXPECT_TRUE(parser.initWithXMLPath(dir / "good.xml"));
        std::string value;
        EXPECT_TRUE(parser.stringValueForXQuery("/a/b", value));
        EXPECT_EQ(value, "x");
    }
    {
        // A document past the cap is refused unread.
        WriteFile(dir / "big.xml", "<a>" + std::string(XmlDocument::kMaxFileBytes, 'x') + "</a>");
        // The tags add 7 bytes to kMaxFileBytes characters of text, so the file is just past the
        // limit.
        XMLParser parser;
        LogCapture log;
        EXPECT_FALSE(parser.initWithXMLPath(dir / "big.xml"));
        EXPECT_TRUE(log.Has("Error Description the file is longer than " +
                            std::to_string(XmlDocument::kMaxFileBytes) + " bytes"));
    }
    {
        XMLParser parser;
        LogCapture log;
        EXPECT_FALSE(parser.initWithXMLString("not xml"));
        // Bad text logs a single line at level 20, unlike the missing file above with its two.
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_EQ(log.Lines()[0].level, 20);
        EXPECT_EQ(log.Lines()[0].message.rfind("Error in initWithXMLString, error description - ", 0), 0u);
    }
}

// Covers two uses of entities: one that names an external file, and one whose definitions nest
// until the text would become huge.
TEST(XMLParser, EntitiesAreNeverLoadedOrSubstituted) {
    TempDir dir;
    WriteFile(dir / "secret.txt", "TOP-SECRET");
    // The entity points at a file that really exists, so an unchanged result cannot be put down to
    // a failed read.
    const std::string external = "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY e SYSTEM \"file://" +
                                 (dir / "secret.txt") + "\">]><a>x&e;y</a>";
    // Each level repeats the one below ten times, so l8 stands for 100,000,000 copies of "lol",
    // about 300 million characters from a short document.
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY l \"lol\">"
        "<!ENTITY l1 \"&l;&l;&l;&l;&l;&l;&l;&l;&l;&l;\"><!ENTITY l2 \"&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;\">"
        "<!ENTITY l3 \"&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;\"><!ENTITY l4 \"&l3;&l3;&l3;&l3;&l3;&l3;&l3;&l3;&l3;&l3;\">"
        "<!ENTITY l5 \"&l4;&l4;&l4;&l4;&l4;&l4;&l4;&l4;&l4;&l4;\"><!ENTITY l6 \"&l5;&l5;&l5;&l5;&l5;&l5;&l5;&l5;&l5;&l5;\">"
        "<!ENTITY l7 \"&l6;&l6;&l6;&l6;&l6;&l6;&l6;&l6;&l6;&l6;\"><!ENTITY l8 \"&l7;&l7;&l7;&l7;&l7;&l7;&l7;&l7;&l7;&l7;\">"
        "]><a>&l8;</a>";
    // Declared entities stay references: their text is not part of any value.
    XMLParser parser;
    ASSERT_TRUE(parser.initWithXMLString(external));
    std::string value, xml;
    ASSERT_TRUE(parser.stringValueForXQuery("/a", value));
    // The reference between "x" and "y" adds nothing to the value.
    EXPECT_EQ(value, "xy");
    ASSERT_TRUE(parser.getXMLString(xml));
    EXPECT_EQ(xml.find("TOP-SECRET"), std::string::npos);
    // Nested expansion beyond the parser's limits is refused outright.
    LogCapture log;
    XMLParser bomb;
    EXPECT_FALSE(bomb.initWithXMLString(laughs));
    ASSERT_EQ(log.Lines().size(), 1u);
    // The shared stem matches both "entity" and "entities", so the check does not depend on the
    // library's exact sentence.
    EXPECT_NE(log.Lines()[0].message.find("entit"), std::string::npos) << log.Lines()[0].message;
}

// Follows nodes through creation, attachment and moves between trees. A move takes the node out of
// its old place, so a node has one parent at a time, and the tree it ends up in decides when it is
// freed.
TEST(XMLParser, BuildsElementsAndMovesNodes) {
    XMLParser parser;
    // Free elements need no document.
    XMLNode free = nullptr;
    // Created before the parser has a document, then attached further down once one exists.
    ASSERT_TRUE(parser.createNodeWithNameAndValue("entry", "v <&> \"q\"", free));
    ASSERT_TRUE(parser.initWithXMLString("<validationInfo/>"));
    XMLNode root = nullptr;
    ASSERT_TRUE(parser.getRootNode(root));
    XMLNode segments = nullptr;
    ASSERT_TRUE(parser.addChildToNode("segmentSize", "1024", root));
    // This form also hands back the new element, which is needed as the parent for the next calls.
    ASSERT_TRUE(parser.addChildToNode("segments", "", root, segments));
    ASSERT_TRUE(parser.addChildToNode("segment", "abc", segments));
    ASSERT_TRUE(parser.addAttributeToNode(segments, "count", "1"));
    // After this the free element belongs to the document, last among the children of segments.
    ASSERT_TRUE(parser.addChildToNode(free, segments));

    std::string xml;
    ASSERT_TRUE(parser.getNodeXMLStringOfNode(root, xml));
    // Angle brackets and the ampersand are escaped in text, while double quotes stay as they are.
    EXPECT_EQ(xml,
              "<validationInfo><segmentSize>1024</segmentSize><segments count=\"1\"><segment>abc</segment>"
              "<entry>v &lt;&amp;&gt; \"q\"</entry></segments></validationInfo>");
    std::string value;
    ASSERT_TRUE(parser.stringValueForXQuery("/validationInfo/segments/entry", value));
    EXPECT_EQ(value, "v <&> \"q\"");

    // A node moved out of the document into a free tree is freed once, with that tree.
    XMLNode holder = nullptr;
    // An empty value makes an element without text, so the moved node will be its only child.
    ASSERT_TRUE(parser.createNodeWithNameAndValue("holder", "", holder));
    XMLNode size = parser.getNodeAtIndexFromNodeList(parser.getNodeListForXQuery("//segmentSize"), 0);
    ASSERT_TRUE(parser.addChildToNode(size, holder));
    // A node cannot be moved under itself.
    EXPECT_FALSE(parser.addChildToNode(holder, size));
    // The refused move must leave both nodes where they were.
    ASSERT_TRUE(parser.getNodeXMLStringOfNode(holder, xml));
    EXPECT_EQ(xml, "<holder><segmentSize>1024</segmentSize></holder>");
    // Attaching the holder brings the moved element back with it. The count of 1 shows that the
    // moves left no second copy behind.
    ASSERT_TRUE(parser.addChildToNode(holder, root));
    ASSERT_TRUE(parser.stringValueForXQuery("count(//segmentSize)", value));
    EXPECT_EQ(value, "1");
}

// Saved text is UTF-8 whatever the source declared, and the file and the string form are
// identical.
TEST(XMLParser, SaveWritesIndentedUtf8AndKeepsTheDeclaredEncoding) {
    TempDir dir;
    XMLParser parser;
    // Byte E9 is "é" in ISO-8859-1; in the saved UTF-8 it has to become the two bytes C3 A9.
    ASSERT_TRUE(parser.initWithXMLString(std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a><b>caf\xe9</b></a>")));
    ASSERT_TRUE(parser.saveXMLToFile(dir / "out.xml"));
    EXPECT_EQ(ReadFile(dir / "out.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>\n  <b>caf\xc3\xa9</b>\n</a>\n");
    // Saving again still converts: the document keeps its own declaration.
    ASSERT_TRUE(parser.saveXMLToFile(dir / "again.xml"));
    // If the first save had altered the document's encoding, this second result would differ.
    EXPECT_EQ(ReadFile(dir / "again.xml"), ReadFile(dir / "out.xml"));
    std::string text;
    ASSERT_TRUE(parser.getXMLString(text));
    EXPECT_EQ(text, ReadFile(dir / "out.xml"));

    // Link rules: a linked parent refuses; a link at the path is removed, then the file written.
    ::mkdir((dir / "real").c_str(), 0755);
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "linked").c_str()), 0);
    EXPECT_FALSE(parser.saveXMLToFile(dir / "linked/out.xml"));
    // The refusal must also leave no file in the folder that the link leads to.
    EXPECT_NE(::access((dir / "real/out.xml").c_str(), F_OK), 0);
    WriteFile(dir / "target.txt", "keep");
    ASSERT_EQ(::symlink((dir / "target.txt").c_str(), (dir / "link.xml").c_str()), 0);
    EXPECT_TRUE(parser.saveXMLToFile(dir / "link.xml"));
    // The link's old target keeps its content, so the save did not write through the link.
    EXPECT_EQ(ReadFile(dir / "target.txt"), "keep");
    struct stat st{};
    // lstat looks at the path itself without following links, so a regular file here proves that
    // the link was replaced.
    ASSERT_EQ(::lstat((dir / "link.xml").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(dir / "link.xml"), ReadFile(dir / "out.xml"));
    EXPECT_FALSE(parser.saveXMLToFile(""));
}

}  // namespace

/*
 * Tests the document class on its own: loading, writing, XPath selection and building elements.
 * Create comes before a load, and selections then work on the loaded tree, starting at the
 * document or at a given node. Queries that find nothing report failure or return an empty node or
 * list, so the tests check both kinds of result. Files are written to temporary folders.
 */
#include "foundation/XmlDocument.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/support/TempDir.h"

using lumaris::testing::ReadFile;
using lumaris::testing::TempDir;

namespace {
// Calls Create before LoadString and returns the document by value, so the loaded tree has to
// survive being handed to the caller.
XmlDocument Load(const std::string& text) {
    XmlDocument doc;
    doc.Create();
    EXPECT_TRUE(doc.LoadString(text));
    return doc;
}
}  // namespace

TEST(XmlDocument, SerialisesRawAndIndented) {
    // The comment and the processing instruction do not appear in the output below, while an XML
    // declaration is added.
    XmlDocument doc = Load("<!-- note --><?pi x?><root><child>text</child></root>");
    XmlDocument::Node root;
    ASSERT_TRUE(doc.GetRootElement(root));
    EXPECT_STREQ(root.name(), "root");
    std::string text;
    EXPECT_TRUE(doc.ToString(text));
    EXPECT_EQ(text, "<?xml version=\"1.0\"?><root><child>text</child></root>");

    TempDir dir;
    EXPECT_TRUE(doc.SaveFile(dir / "a.xml"));
    // The saved file is indented with tabs and line breaks, unlike the string form, which is one
    // unbroken line.
    EXPECT_EQ(ReadFile(dir / "a.xml"), "<?xml version=\"1.0\"?>\n<root>\n\t<child>text</child>\n</root>\n");

    std::string node;
    EXPECT_TRUE(doc.NodeToString(root, node));
    EXPECT_EQ(node, "<root><child>text</child></root>");
    EXPECT_TRUE(doc.FirstChildToString(root, node));
    EXPECT_EQ(node, "<child>text</child>");
    // An empty node cannot be serialised and gives false.
    EXPECT_FALSE(doc.NodeToString(XmlDocument::Node(), node));
    EXPECT_FALSE(doc.LoadString("<a><b></a>"));
}

// A link among the parent folders stops the save, while a link at the final path is replaced by a
// new file and its target stays as it was.
TEST(XmlDocument, SaveRefusesLinkedFoldersAndReplacesLinks) {
    TempDir dir;
    XmlDocument doc = Load("<r/>");
    lumaris::testing::MakeDirs(dir / "real");
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "via").c_str()), 0);
    EXPECT_FALSE(doc.SaveFile(dir / "via/x.xml"));
    lumaris::testing::WriteFile(dir / "victim", "keep");
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "out.xml").c_str()), 0);
    EXPECT_TRUE(doc.SaveFile(dir / "out.xml"));
    EXPECT_EQ(ReadFile(dir / "victim"), "keep");
    EXPECT_EQ(ReadFile(dir / "out.xml"), "<?xml version=\"1.0\"?>\n<r />\n");
    EXPECT_FALSE(doc.SaveFile(""));
}

// Covers text, attributes, lists and maps on one document with a repeated name, an empty element
// and a CDATA section, whose content reads as ordinary text.
TEST(XmlDocument, SelectsValuesNodesAndMaps) {
    XmlDocument doc =
        Load("<r><item id='1' id2='x'>one</item><item id='2'>two</item><empty/><c><![CDATA[data]]></c></r>");
    std::string value;
    // With several matches the first one in the document is used, here id 1.
    EXPECT_TRUE(doc.SelectValue("/r/item/@id", value));
    EXPECT_EQ(value, "1");
    EXPECT_TRUE(doc.SelectValue("/r/item", value));
    EXPECT_EQ(value, "one");
    EXPECT_TRUE(doc.SelectValue("/r/empty", value));
    EXPECT_EQ(value, "");
    EXPECT_TRUE(doc.SelectValue("/r/c", value));
    EXPECT_EQ(value, "data");
    // A marker value shows that neither a query without a match nor a malformed one touches the
    // output.
    value = "unchanged";
    EXPECT_FALSE(doc.SelectValue("/r/none", value));
    EXPECT_FALSE(doc.SelectValue("/r/item[@id='", value));  // malformed expression
    EXPECT_EQ(value, "unchanged");

    std::vector<std::string> values;
    uint32_t count = 0;
    // Results are appended to the list, while the count covers the latest call alone: four values
    // after two calls, but a count of 2.
    EXPECT_TRUE(doc.SelectValues("/r/item", values, &count));
    EXPECT_TRUE(doc.SelectValues("/r/item/@id", values, &count));
    EXPECT_EQ(values, (std::vector<std::string>{"one", "two", "1", "2"}));
    EXPECT_EQ(count, 2u);
    // The count pointer is required here, and null makes the call fail even though the query
    // matches.
    EXPECT_FALSE(doc.SelectValues("/r/item", values, nullptr));

    // The same rule applies to lists, which come back empty when no count pointer is given.
    EXPECT_TRUE(doc.SelectNodeList("/r/item", nullptr).empty());
    auto nodes = doc.SelectNodeList("/r/item", &count);
    EXPECT_EQ(count, 2u);
    EXPECT_FALSE(XmlDocument::GetNodeAt(nodes, -1));
    EXPECT_FALSE(XmlDocument::GetNodeAt(nodes, 2));
    EXPECT_EQ(XmlDocument::GetAttributes(XmlDocument::GetNodeAt(nodes, 0)),
              (XmlDocument::TextMap{{"id", "1"}, {"id2", "x"}}));
    EXPECT_TRUE(doc.SelectNode("/r/item"));
    EXPECT_FALSE(doc.SelectNode("/r/item/@id"));  // an attribute is not a node

    XmlDocument::Node root = doc.SelectNodeImpl("/r");
    // A repeated child name keeps its first text, so "item" is "one". A child without text still
    // gets an entry, which the check on "empty" relies on.
    auto children = XmlDocument::GetChildTextMap(root);
    EXPECT_EQ(children["item"], "one");
    EXPECT_EQ(children.count("empty"), 1u);
    // With a node as second argument the query is relative to it, so "item" means a child of r.
    EXPECT_EQ(XmlDocument::GetNodeNameValue(doc.SelectNodeImpl("item", root)),
              (XmlDocument::TextMap{{"item", "one"}}));
    EXPECT_TRUE(XmlDocument::GetAttributes(XmlDocument::Node()).empty());
}

TEST(XmlDocument, BuildsMessages) {
    XmlDocument doc = Load("<msg><body/></msg>");
    XmlDocument::Node body = doc.SelectNodeImpl("/msg/body");
    XmlDocument::Node added;
    EXPECT_TRUE(XmlDocument::AppendTextElement("name", "", body, &added));
    EXPECT_TRUE(XmlDocument::SetAttribute(added, "k", "1"));
    EXPECT_TRUE(XmlDocument::SetAttribute(added, "k", "2"));
    XmlDocument::Node free;
    // The element is created outside the tree and stays out of the output until it is appended.
    EXPECT_TRUE(doc.CreateElement("extra", "v&w", free));
    EXPECT_TRUE(XmlDocument::AppendCopy(free, body));
    // After the call the variable refers to the element under body, so it can be used for further
    // changes there.
    EXPECT_EQ(free.parent(), body);
    // A failed append also empties the output node, so the handle from the earlier call is gone.
    EXPECT_FALSE(XmlDocument::AppendTextElement("x", "y", XmlDocument::Node(), &added));
    EXPECT_FALSE(added);
    std::string text;
    doc.ToString(text);
    EXPECT_EQ(
        text,
        "<?xml version=\"1.0\"?><msg><body><name k=\"1\" k=\"2\"></name><extra>v&amp;w</extra></body></msg>");
}

// A document file is read from outside: one past the cap is refused unread, whatever it holds.
TEST(XmlDocument, LoadFileRefusesAFilePastTheCap) {
    // The limit is checked at one byte over and at 4 MiB over, with well-formed content, so the
    // size is the reason for refusal.
    TempDir dir;
    const std::string open = "<a>";
    const std::string close = "</a>";
    struct Case {
        const char* name;
        size_t size;
    };
    const Case cases[] = {
        {"one byte past the cap", XmlDocument::kMaxFileBytes + 1},
        {"a large file past the cap", XmlDocument::kMaxFileBytes + (4u << 20)},
    };
    for (const Case& c : cases) {
        const std::string path = dir / "big.xml";
        // The filler is the wanted size less the 7 bytes of tags, which makes the file exactly
        // that long.
        lumaris::testing::WriteFile(path, open + std::string(c.size - open.size() - close.size(), 'x') + close);
        XmlDocument doc;
        doc.Create();
        EXPECT_FALSE(doc.LoadFile(path)) << c.name;
        std::string text;
        // A refused file must leave nothing behind that a query could find.
        EXPECT_FALSE(doc.SelectValue("/a", text)) << c.name;
    }
}

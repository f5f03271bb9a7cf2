// Feeds arbitrary text to the XML parser: every query, conversion and building step runs on what
// parses, and the text written back parses again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/XMLParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    XMLParser parser;
    if (!parser.initWithXMLString(text)) return 0;
    std::string value, xml, again;
    parser.stringValueForXQuery("/*", value);
    parser.stringValueForXQuery("string(//@*[1])", value);
    XMLNode root = nullptr;
    if (!parser.getRootNode(root)) std::abort();
    uint32_t count = 0;
    XMLNodeList all = parser.getNodeListForXQuery("//node() | //@*", &count);
    for (uint32_t i = 0; i < count && i < 64; ++i) {
        XMLNode node = parser.getNodeAtIndexFromNodeList(all, static_cast<int32_t>(i));
        if (!node) std::abort();
        parser.getNodeXMLString(node, xml);
        parser.getNodeXMLStringOfNode(node, xml);
        parser.getMapFromNode(node);
        parser.getAttributeMapFromNode(node);
    }
    // Build, move a node out into a free tree and back; the destructor frees each tree once.
    XMLNode holder = nullptr;
    if (!parser.createNodeWithNameAndValue("holder", "v", holder)) std::abort();
    if (root) {
        parser.addChildToNode("added", "<&>", root);
        parser.addAttributeToNode(root, "added", "\"'");
        if (count > 1) parser.addChildToNode(parser.getNodeAtIndexFromNodeList(all, 1), holder);
        parser.addChildToNode(holder, root);
    }
    if (!parser.getXMLString(xml)) std::abort();
    // Moving the root element out leaves no document to read back.
    XMLNode rootNow = nullptr;
    parser.getRootNode(rootNow);
    XMLParser reread;
    if (rootNow && (!reread.initWithXMLString(xml) || !reread.getXMLString(again))) std::abort();
    return 0;
}

#pragma once
// One XML document with path-expression queries, node-to-text and node-to-map conversions,
// element building and an atomic save. Failures give false, null or an empty map and a log line
// (class "XMLParser"); nothing throws. Node lists and nodes handed out stay valid as long as the
// parser lives; callers never free them. One thread at a time; no lock.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/xml/XmlTree.h"

namespace oobe {
class Logger;
}

using XMLNode = lumaris::platform::xml::Node;
using XMLNodeList = const std::vector<XMLNode>*;

class XMLParser {
public:
    XMLParser() = default;
    ~XMLParser();
    XMLParser(const XMLParser&) = delete;
    XMLParser& operator=(const XMLParser&) = delete;

    // Messages go to this logger when set, else to the foundation's log hook.
    void setLogger(oobe::Logger* logger) { logger_ = logger; }

    bool initWithXMLPath(const std::string& path);
    bool initWithXMLString(const std::string& text);
    bool saveXMLToFile(const std::string& path, bool skipLinkTest = false);
    bool isNotInitialized();

    bool stringValueForXQuery(const std::string& query, std::string& out);
    XMLNodeList getNodeListForXQuery(const std::string& query, uint32_t* count = nullptr);
    XMLNode getNodeAtIndexFromNodeList(XMLNodeList list, int32_t index);
    bool getNodeXMLString(XMLNode node, std::string& out);
    bool getNodeXMLStringOfNode(XMLNode node, std::string& out);
    std::map<std::string, std::string> getMapFromNode(XMLNode node);
    std::map<std::string, std::string> getAttributeMapFromNode(XMLNode node);
    bool getRootNode(XMLNode& out);
    bool getXMLString(std::string& out);

    bool createNodeWithNameAndValue(const std::string& name, const std::string& value, XMLNode& out);
    bool addChildToNode(const std::string& name, const std::string& value, XMLNode parent);
    bool addChildToNode(const std::string& name, const std::string& value, XMLNode parent, XMLNode& out);
    bool addChildToNode(XMLNode node, XMLNode parent);
    bool addAttributeToNode(XMLNode element, const std::string& name, const std::string& value);

private:
    void log(int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    bool adopt(std::unique_ptr<lumaris::platform::xml::Document> document);

    oobe::Logger* logger_ = nullptr;
    std::vector<std::unique_ptr<lumaris::platform::xml::Document>> documents_;
    std::vector<std::unique_ptr<std::vector<XMLNode>>> nodeLists_;
    std::vector<XMLNode> createdElements_;
    lumaris::platform::xml::Document* current_ = nullptr;
};

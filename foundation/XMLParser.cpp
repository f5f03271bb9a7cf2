/*
 * Loads one XML document per object, from a file or a string, then queries, edits and serialises
 * its tree. Both init methods parse and end in adopt, which sets current_; until then the query
 * and read methods fail through isNotInitialized. The parser keeps what it hands out: documents in
 * documents_, query results in nodeLists_, new elements in createdElements_. Callers therefore
 * borrow nodes and lists and must not use them after the parser is gone. Creating and attaching
 * nodes checks for null pointers, not for a loaded document.
 */
#include "foundation/XMLParser.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "foundation/FileUtils.h"
#include "foundation/FoundationLog.h"
#include "foundation/XmlDocument.h"

namespace xml = lumaris::platform::xml;

namespace {
// Failed file loads and attempts to load twice are logged at kWarn, everything else at kDebug.
constexpr int32_t kDebug = 20;
constexpr int32_t kWarn = 40;

// Documents come from outside: one longer than a document may be is refused unread.
bool ReadWholeFile(const std::string& path, std::string& data, std::string& error) {
    bool tooLarge = false;
    std::string why;
    // Cleared so that a non-zero errno below comes from this read and not from an earlier call. It
    // is consulted only when the reader gave no reason itself.
    errno = 0;
    if (OOBEUtils::ReadFileBytes(path, data, XmlDocument::kMaxFileBytes, &tooLarge, &why)) return true;
    error = tooLarge ? "the file is longer than " + std::to_string(XmlDocument::kMaxFileBytes) + " bytes"
            : !why.empty() ? why
            : errno != 0   ? std::strerror(errno)
                           : "not a readable file";
    return false;
}

// emplace leaves an existing key alone, so the pairs (a, 1), (a, 2) give a = 1.
std::map<std::string, std::string> FirstWins(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : pairs) out.emplace(name, value);
    return out;
}
}  // namespace

// Members are destroyed only after this body has run, so the documents still exist while the
// created elements are dealt with.
XMLParser::~XMLParser() {
    // Free trees first: they may hold nodes moved out of a document, which still refer to it.
    xml::FreeUnattached(createdElements_);
}

// Text beyond 4095 characters is cut off. The finished text goes on as an argument of "%s", so a
// percent sign from a path or query is not read as a format again.
void XMLParser::log(int32_t level, const char* format, ...) {
    char buf[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    OOBEUtils::Report(logger_, level, "XMLParser", "%s", buf);
}

bool XMLParser::adopt(std::unique_ptr<xml::Document> document) {
    // The raw pointer is taken before the move, which leaves document null.
    current_ = document.get();
    documents_.push_back(std::move(document));
    return true;
}

// A failed load leaves current_ null, so the object may be tried again; after a successful one,
// further loads are refused and nodes already handed out keep their document.
bool XMLParser::initWithXMLPath(const std::string& path) {
    if (current_) {
        log(kWarn, "Error Description : XML is already initialized, trying to initilize again.");
        return false;
    }
    std::string data, error;
    if (!ReadWholeFile(path, data, error)) {
        log(kWarn, "ERROR invalid xml file path. Could not read data from path %s", path.c_str());
        log(kWarn, "Error Description %s", error.c_str());
        return false;
    }
    auto document = xml::Document::Parse(data, error);
    if (!document) {
        log(kWarn, "Error in initWithXMLPath %s", path.c_str());
        log(kWarn, "Error Description %s", error.c_str());
        return false;
    }
    return adopt(std::move(document));
}

// A standard exception during parsing becomes a logged false here, while initWithXMLPath lets it
// reach the caller.
bool XMLParser::initWithXMLString(const std::string& text) {
    if (current_) {
        log(kWarn, "Error Description : XML is already initialized, tring to initilize again.");
        return false;
    }
    std::string error;
    try {
        auto document = xml::Document::Parse(text, error);
        if (!document) {
            log(kDebug, "Error in initWithXMLString, error description - %s", error.c_str());
            return false;
        }
        return adopt(std::move(document));
    } catch (const std::exception& e) {
        log(kDebug, "Exception in initWithXMLString, error description - %s", e.what());
        return false;
    }
}

bool XMLParser::saveXMLToFile(const std::string& path, bool skipLinkTest) {
    if (path.empty() || !current_) return false;
    // The atomic write applies the link rules unless told to skip them.
    return OOBEUtils::CreateFileWithContentAtPath(path, current_->ToUtf8(true), logger_, skipLinkTest);
}

// True tells the caller to stop. It logs a line of its own, ahead of the one in which the caller
// names its query or method.
bool XMLParser::isNotInitialized() {
    if (current_) return false;
    log(kDebug, "XML Not initialized");
    return true;
}

// A query result that is a plain value is returned as it is; of a node result only the first node
// counts. out is written only on success.
bool XMLParser::stringValueForXQuery(const std::string& query, std::string& out) {
    if (isNotInitialized()) {
        log(kDebug, "Error in stringValueForXQuery for query - %s", query.c_str());
        return false;
    }
    std::vector<XMLNode> nodes;
    std::string scalar, error;
    bool isScalar = false;
    if (!current_->Evaluate(query, nodes, scalar, isScalar, error) || (!isScalar && nodes.empty())) {
        log(kDebug, "Node count < 0 in stringValueForXQuery for query - %s", query.c_str());
        return false;
    }
    if (isScalar) {
        out = scalar;
        return true;
    }
    bool hasText = false;
    std::string value = xml::StringValue(nodes.front(), &hasText);
    // An element or attribute without text still counts as found; a node of another kind without
    // text is a failure.
    if (!hasText && xml::Kind(nodes.front()) != xml::NodeKind::Element &&
        xml::Kind(nodes.front()) != xml::NodeKind::Attribute) {
        log(kDebug, "Error is accessing property value in stringValueForXQuery for query - %s", query.c_str());
        return false;
    }
    out = value;
    return true;
}

// count is zeroed first, so it reads 0 after every failure. An empty result counts as a failure
// too, so a returned list holds at least one node.
XMLNodeList XMLParser::getNodeListForXQuery(const std::string& query, uint32_t* count) {
    if (count) *count = 0;
    if (isNotInitialized()) {
        log(kDebug, "Error in getNodeListForXQuery for query - %s", query.c_str());
        return nullptr;
    }
    auto list = std::make_unique<std::vector<XMLNode>>();
    std::string scalar, error;
    bool isScalar = false;
    bool ok = current_->Evaluate(query, *list, scalar, isScalar, error);
    if (!ok || list->empty()) {
        log(kDebug, "Node Not found in getNodeListForXQuery for query - %s - err( %s )", query.c_str(),
            ok ? "no match" : error.c_str());
        return nullptr;
    }
    if (count) *count = static_cast<uint32_t>(list->size());
    // The caller gets the address of the list itself, not of its slot in nodeLists_, so it stays
    // valid as later queries add lists.
    nodeLists_.push_back(std::move(list));
    return nodeLists_.back().get();
}

XMLNode XMLParser::getNodeAtIndexFromNodeList(XMLNodeList list, int32_t index) {
    if (isNotInitialized()) {
        log(kDebug, "Error in getNodeAtIndexFromNodeList");
        return nullptr;
    }
    if (!list) {
        log(kDebug, "Error in getNodeAtIndexFromNodeList, OXNodeList is NULL");
        return nullptr;
    }
    // A list of 3 accepts 0 to 2; -1 and 3 give null.
    if (index < 0 || static_cast<size_t>(index) >= list->size()) {
        log(kDebug, "Error in getNodeAtIndexFromNodeList, invalid index - %d ", index);
        return nullptr;
    }
    return (*list)[static_cast<size_t>(index)];
}

// Gives the XML of the node's first child that is not a comment, not of the node itself; a text
// child counts as well. False when the node has no children or only comments.
bool XMLParser::getNodeXMLString(XMLNode node, std::string& out) {
    if (isNotInitialized()) {
        log(kDebug, "Error in getNodeXMLString");
        return false;
    }
    if (!node) {
        log(kDebug, "Error in getNodeXMLString, node is null");
        return false;
    }
    auto children = xml::Children(node);
    if (children.empty()) {
        log(kDebug, "Error in getNodeXMLString, current node is null");
        return false;
    }
    for (XMLNode child : children) {
        if (xml::Kind(child) == xml::NodeKind::Comment) continue;
        out = xml::ToXml(child);
        return true;
    }
    return false;
}

bool XMLParser::getNodeXMLStringOfNode(XMLNode node, std::string& out) {
    if (isNotInitialized()) {
        log(kDebug, "Error invalid access in getNodeXMLStringOfNode");
        return false;
    }
    if (!node) {
        log(kDebug, "Error in getNodeXMLString, node is null");
        return false;
    }
    out = xml::ToXml(node);
    return true;
}

// Of several child elements with one name, the first supplies the value. An empty map can mean a
// failure or a node without child elements.
std::map<std::string, std::string> XMLParser::getMapFromNode(XMLNode node) {
    if (isNotInitialized()) {
        log(kDebug, "Error in getMapFromNode");
        return {};
    }
    if (!node) {
        log(kDebug, "getMapFromNode ... node is null");
        return {};
    }
    // Unnamed children (text, comments) have no key and are skipped.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (XMLNode child : xml::Children(node))
        if (xml::Kind(child) == xml::NodeKind::Element) pairs.emplace_back(xml::Name(child), xml::StringValue(child));
    return FirstWins(pairs);
}

std::map<std::string, std::string> XMLParser::getAttributeMapFromNode(XMLNode node) {
    if (isNotInitialized()) {
        log(kDebug, "Error in getMapFromNode");
        return {};
    }
    if (!node) {
        log(kDebug, "getMapFromNode ... node is null");
        return {};
    }
    return FirstWins(xml::Attributes(node));
}

bool XMLParser::getRootNode(XMLNode& out) {
    if (isNotInitialized()) {
        log(kDebug, "Error in getRootNode");
        return false;
    }
    // The node belongs to the loaded document, so changes made through it show up in getXMLString
    // and saveXMLToFile.
    out = current_->Root();
    return true;
}

bool XMLParser::getXMLString(std::string& out) {
    if (isNotInitialized()) {
        log(kDebug, "Error in getXMLString");
        return false;
    }
    out = current_->ToUtf8(true);
    return true;
}

bool XMLParser::createNodeWithNameAndValue(const std::string& name, const std::string& value, XMLNode& out) {
    XMLNode element = xml::NewElement(name, value);
    if (!element) {
        log(kDebug, "Error in createNodeWithNameAndValue, XML Not initialized.");
        return false;
    }
    // Recorded at once, so an element the caller never attaches is still known to the destructor.
    createdElements_.push_back(element);
    out = element;
    return true;
}

bool XMLParser::addChildToNode(const std::string& name, const std::string& value, XMLNode parent) {
    XMLNode ignored = nullptr;
    return addChildToNode(name, value, parent, ignored);
}

// The parent is checked before anything is created, so a null parent leaves no stray element
// behind.
bool XMLParser::addChildToNode(const std::string& name, const std::string& value, XMLNode parent, XMLNode& out) {
    if (!parent) {
        log(kDebug, "Error in createNodeWithNameAndValue, node is null!");
        return false;
    }
    XMLNode element = nullptr;
    if (!createNodeWithNameAndValue(name, value, element)) {
        log(kDebug, "createNodeWithNameAndValue fails inside addChildToNode!");
        return false;
    }
    // When attaching fails, out stays untouched and the new element remains in createdElements_
    // until the parser is destroyed.
    if (!xml::AppendChild(parent, element)) return false;
    out = element;
    return true;
}

// An attached node keeps its entry in createdElements_ if it was created here; the destructor
// passes all entries on, attached or not.
bool XMLParser::addChildToNode(XMLNode node, XMLNode parent) {
    if (!node || !parent) {
        log(kDebug, "Error in addChildToNode, newNode or node is null!");
        return false;
    }
    return xml::AppendChild(parent, node);
}

bool XMLParser::addAttributeToNode(XMLNode element, const std::string& name, const std::string& value) {
    if (!element) {
        log(kDebug, "Error in addAttributeToNode, node is null!");
        return false;
    }
    return xml::AddAttribute(element, name, value);
}

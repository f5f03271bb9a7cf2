#pragma once
// A tree-based XML document with XPath 1.0 selection (libxml2).
//
// Parsing never reaches the network, never loads a DTD or an external entity and never
// substitutes declared entities; libxml2's size limits stay on. Errors are returned as text,
// nothing is printed. Nodes are plain handles owned by their document (or, for free elements, by
// whoever made them: see FreeUnattached).
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct _xmlNode;
struct _xmlDoc;

namespace lumaris::platform::xml {

using Node = _xmlNode*;

enum class NodeKind { Element, Attribute, Text, CData, Comment, Other };

class Document {
public:
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // The document from bytes (the encoding from the declaration or the data). Null with an error
    // description on failure.
    static std::unique_ptr<Document> Parse(const std::string& bytes, std::string& error);

    // The root element, null when there is none.
    Node Root() const;

    // Every node the expression selects, in document order. A scalar result (string, number,
    // boolean) gives its text in `scalar` and no nodes. False with an error description when the
    // expression does not compile or cannot be evaluated.
    bool Evaluate(const std::string& expression, std::vector<Node>& nodes, std::string& scalar,
                  bool& isScalar, std::string& error) const;

    // The whole document, indented, encoded and declared as UTF-8, whatever encoding it declares.
    std::string ToUtf8(bool pretty) const;

    // The declared encoding ("" when the declaration names none).
    std::string Encoding() const;

private:
    explicit Document(_xmlDoc* doc) : doc_(doc) {}
    _xmlDoc* doc_;
};

// Node facts; every function accepts a null node.
NodeKind Kind(Node node);
std::string Name(Node node);
// The concatenated text of the node and its descendants (an attribute's value). Declared entities
// are not expanded. `hasText` is false when the node holds no text at all.
std::string StringValue(Node node, bool* hasText = nullptr);
// The node's own XML text without indentation (an attribute as name="value").
std::string ToXml(Node node);
std::vector<Node> Children(Node node);
std::vector<std::pair<std::string, std::string>> Attributes(Node node);

// Building.
// A free element (in no document) with a text child; null when the name is not a valid name.
Node NewElement(const std::string& name, const std::string& text);
// Moves child (from wherever it is) to the end of an element's children. False, with nothing
// changed, when parent is not an element, child is no element, text, comment or processing
// instruction, or parent lies inside child.
bool AppendChild(Node parent, Node child);
// Adds an attribute to an element; false when the node is not an element.
bool AddAttribute(Node element, const std::string& name, const std::string& value);
// Frees the free trees (not in any document) that hold any of the given nodes, each tree once.
// Nodes inside a document are left to their document.
void FreeUnattached(const std::vector<Node>& nodes);

}  // namespace lumaris::platform::xml

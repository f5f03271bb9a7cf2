#pragma once
// The installer's handle over a pugixml document: load, XPath selection, node maps, building and
// serialisation. A malformed XPath expression counts as no match.
#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class XmlDocument {
public:
    using Node = pugi::xml_node;
    using NodeVector = std::vector<Node>;
    using TextMap = std::map<std::string, std::string>;

    void Create();
    void Destroy();
    bool IsValid() const { return true; }

    // Documents are read from outside: a file of more than kMaxFileBytes is refused unread.
    static constexpr size_t kMaxFileBytes = 16u << 20;
    bool LoadFile(const std::string& path);
    // The same, following no link on the way (see OOBEUtils::ReadFileBytesNoFollow).
    bool LoadFileNoFollow(const std::string& path);
    bool LoadString(const std::string& text);
    // Keeps text content exactly as written: text of blanks only, and carriage returns.
    bool LoadStringKeepingText(const std::string& text);
    // See OOBEUtils::CreateFileWithContentAtPath for the link rules and giveToConsoleUser.
    bool SaveFile(const std::string& path, bool skipLinkTest = false, bool giveToConsoleUser = false) const;
    bool ToString(std::string& out) const;
    bool NodeToString(Node node, std::string& out) const;
    bool FirstChildToString(Node node, std::string& out) const;

    bool GetRootElement(Node& out) const;
    bool SelectNode(const std::string& xpath, Node context = Node()) const;
    Node SelectNodeImpl(const std::string& xpath, Node context = Node()) const;
    NodeVector SelectNodeList(const std::string& xpath, uint32_t* count, Node context = Node()) const;
    static Node GetNodeAt(const NodeVector& nodes, int32_t index);
    bool SelectValue(const std::string& xpath, std::string& out, Node context = Node()) const;
    bool SelectValues(const std::string& xpath, std::vector<std::string>& out, uint32_t* count,
                      Node context = Node()) const;

    static TextMap GetAttributes(Node node);
    static TextMap GetChildTextMap(Node node);
    static TextMap GetNodeNameValue(Node node);

    bool CreateElement(const std::string& name, const std::string& text, Node& out);
    static bool AppendTextElement(const std::string& name, const std::string& text, Node parent,
                                  Node* out = nullptr);
    static bool AppendCopy(Node& node, Node parent);
    static bool SetAttribute(Node node, const std::string& name, const std::string& value);

private:
    std::shared_ptr<pugi::xml_document> document_;
    std::shared_ptr<pugi::xml_document> auxiliary_;
};

/*
 * Wraps two pugixml trees: document_ is loaded, queried and saved, while auxiliary_ holds elements
 * from CreateElement, which AppendCopy can copy into another tree. The loaders make document_ when
 * it is missing, and the selection methods go through Query, which finds nothing without a
 * document. Nodes are plain handles into these trees, so loading, Create or Destroy can leave
 * earlier ones dangling. Create also drops auxiliary_, so call it, or load once, before building
 * elements.
 */
#include "foundation/XmlDocument.h"

#include <sstream>

#include "foundation/FileUtils.h"

namespace {

// These flags drop comments, the declaration, the doctype and blank-only text. SaveFile therefore
// does not write a loaded file's comments back, and GetRootElement can take the first child as the
// root.
constexpr unsigned kParseFlags = pugi::parse_default;  // 116

// The value of the node's first text or CDATA child; a text node gives its own value.
std::string NodeText(pugi::xml_node node) {
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) return node.value();
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) return child.value();
    }
    return {};
}

std::string Raw(const pugi::xml_node& node, unsigned flags) {
    std::ostringstream out;
    node.print(out, "", flags, pugi::encoding_utf8);
    return out.str();
}

// A null context means the whole document; an absolute path such as //a searches it all even with
// a context. An expression that yields no node set, such as count(//a), throws like a malformed
// one and gives false. True says only that the query ran: the set may be empty.
template <typename F>
bool Query(const std::shared_ptr<pugi::xml_document>& doc, const std::string& xpath, pugi::xml_node context,
           F&& onSet) {
    if (!doc) return false;
    try {
        pugi::xpath_query query(xpath.c_str());
        pugi::xpath_node_set set = context ? query.evaluate_node_set(context) : query.evaluate_node_set(*doc);
        onSet(set);
        return true;
    } catch (const pugi::xpath_exception&) {
        return false;
    }
}

}  // namespace

void XmlDocument::Create() {
    auxiliary_.reset();
    document_ = std::make_shared<pugi::xml_document>();
}

void XmlDocument::Destroy() {
    auxiliary_.reset();
    document_.reset();
}

bool XmlDocument::LoadFile(const std::string& path) {
    if (!document_) Create();
    std::string bytes;
    if (!OOBEUtils::ReadFileBytes(path, bytes, kMaxFileBytes)) {
        // Empties the tree so that a failed read does not leave the previous content to be
        // queried.
        document_->reset();
        return false;
    }
    // The encoding is detected from the bytes. A parse error gives false but can leave the part
    // read before it in the tree.
    return document_->load_buffer(bytes.data(), bytes.size(), kParseFlags, pugi::encoding_auto);
}

bool XmlDocument::LoadFileNoFollow(const std::string& path) {
    if (!document_) Create();
    std::string bytes;
    if (!OOBEUtils::ReadFileBytesNoFollow(path, bytes, kMaxFileBytes)) {
        document_->reset();
        return false;
    }
    return document_->load_buffer(bytes.data(), bytes.size(), kParseFlags, pugi::encoding_auto);
}

bool XmlDocument::LoadString(const std::string& text) {
    if (!document_) Create();
    return document_->load_buffer(text.data(), text.size(), kParseFlags, pugi::encoding_utf8);
}

bool XmlDocument::LoadStringKeepingText(const std::string& text) {
    if (!document_) Create();
    // 116 gains 8 for blank text and loses 32 for line-end conversion, giving 92. Indentation
    // between elements then becomes unnamed text nodes, which GetChildTextMap enters under an
    // empty key.
    constexpr unsigned kFlags = (kParseFlags | pugi::parse_ws_pcdata) & ~pugi::parse_eol;
    return document_->load_buffer(text.data(), text.size(), kFlags, pugi::encoding_utf8);
}

bool XmlDocument::SaveFile(const std::string& path, bool skipLinkTest, bool giveToConsoleUser) const {
    if (path.empty() || !document_) return false;
    std::ostringstream out;
    document_->save(out, "\t", pugi::format_indent, pugi::encoding_utf8);
    // The write replaces a link at the name and, unless told to skip it, refuses a linked parent.
    return OOBEUtils::CreateFileWithContentAtPath(path, out.str(), nullptr, skipLinkTest, giveToConsoleUser);
}

bool XmlDocument::ToString(std::string& out) const {
    std::ostringstream s;
    // Without a document the text is empty and the result still true.
    if (document_) document_->save(s, "", pugi::format_raw, pugi::encoding_auto);
    out = s.str();
    return true;
}

bool XmlDocument::NodeToString(Node node, std::string& out) const {
    if (!node) return false;
    out = Raw(node, pugi::format_raw);
    return true;
}

bool XmlDocument::FirstChildToString(Node node, std::string& out) const {
    if (!node || !node.first_child()) return false;
    return NodeToString(node.first_child(), out);
}

bool XmlDocument::GetRootElement(Node& out) const {
    if (!document_ || !document_->first_child()) return false;
    out = document_->first_child();
    return true;
}

bool XmlDocument::SelectNode(const std::string& xpath, Node context) const {
    return SelectNodeImpl(xpath, context);
}

XmlDocument::Node XmlDocument::SelectNodeImpl(const std::string& xpath, Node context) const {
    Node result;
    Query(document_, xpath, context, [&](const pugi::xpath_node_set& set) {
        if (!set.empty()) {
            pugi::xpath_node first = set.first();
            // An attribute match leaves the result empty, so SelectNode answers false for //a/@b
            // even when it exists; SelectValue reads such matches.
            if (!first.attribute()) result = first.node();
        }
    });
    return result;
}

XmlDocument::NodeVector XmlDocument::SelectNodeList(const std::string& xpath, uint32_t* count,
                                                    Node context) const {
    NodeVector nodes;
    if (count == nullptr) return nodes;
    *count = 0;
    Query(document_, xpath, context, [&](const pugi::xpath_node_set& set) {
        // Attribute matches stay in the list as empty nodes, so that count agrees with the set.
        for (const auto& n : set)
            nodes.push_back(n.attribute() ? Node() : n.node());
        *count = static_cast<uint32_t>(nodes.size());
    });
    return nodes;
}

XmlDocument::Node XmlDocument::GetNodeAt(const NodeVector& nodes, int32_t index) {
    if (index < 0 || static_cast<size_t>(index) >= nodes.size()) return Node();
    return nodes[static_cast<size_t>(index)];
}

bool XmlDocument::SelectValue(const std::string& xpath, std::string& out, Node context) const {
    bool found = false;
    Query(document_, xpath, context, [&](const pugi::xpath_node_set& set) {
        if (set.empty()) return;
        pugi::xpath_node first = set.first();
        // first() is the earliest match in document order. An element without text sets out to an
        // empty string and still counts as found; with no match out keeps its old value.
        out = first.attribute() ? first.attribute().value() : NodeText(first.node());
        found = true;
    });
    return found;
}

// Appends to out without clearing it, while count covers this call alone. A query that fails or
// matches nothing still gives true with a count of 0.
bool XmlDocument::SelectValues(const std::string& xpath, std::vector<std::string>& out, uint32_t* count,
                               Node context) const {
    if (count == nullptr) return false;
    *count = 0;
    Query(document_, xpath, context, [&](const pugi::xpath_node_set& set) {
        for (const auto& n : set) {
            out.push_back(n.attribute() ? n.attribute().value() : NodeText(n.node()));
            ++*count;
        }
    });
    return true;
}

XmlDocument::TextMap XmlDocument::GetAttributes(Node node) {
    TextMap map;
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
        map.emplace(a.name(), a.value());
    return map;
}

XmlDocument::TextMap XmlDocument::GetChildTextMap(Node node) {
    TextMap map;
    for (Node child = node.first_child(); child; child = child.next_sibling()) {
        // emplace keeps the first of equal names: two children named a with texts 1 and 2 give
        // a=1.
        map.emplace(child.name(), NodeText(child));
    }
    return map;
}

XmlDocument::TextMap XmlDocument::GetNodeNameValue(Node node) {
    TextMap map;
    if (node) map.emplace(node.name(), NodeText(node));
    return map;
}

bool XmlDocument::CreateElement(const std::string& name, const std::string& text, Node& out) {
    if (!auxiliary_) auxiliary_ = std::make_shared<pugi::xml_document>();
    out = auxiliary_->append_child(name.c_str());
    if (!out) return false;
    out.append_child(pugi::node_pcdata).set_value(text.c_str());
    return true;
}

bool XmlDocument::AppendTextElement(const std::string& name, const std::string& text, Node parent,
                                    Node* out) {
    // parent was passed by value, so clearing out first does no harm even when it points to the
    // caller's parent variable.
    if (out) *out = Node();
    if (!parent) return false;
    Node element = parent.append_child(name.c_str());
    if (!element) return false;
    element.append_child(pugi::node_pcdata).set_value(text.c_str());
    if (out) *out = element;
    return true;
}

bool XmlDocument::AppendCopy(Node& node, Node parent) {
    if (!node || !parent) return false;
    Node copy = parent.append_copy(node);
    if (!copy) return false;
    // The handle moves to the copy, so later edits through it reach the target tree and not the
    // original.
    node = copy;
    return true;
}

bool XmlDocument::SetAttribute(Node node, const std::string& name, const std::string& value) {
    if (!node) return false;
    node.append_attribute(name.c_str()).set_value(value.c_str());
    return true;
}

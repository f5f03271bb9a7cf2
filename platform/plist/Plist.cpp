/*
 * Converts between XML property lists and JSON values. Reading takes two steps: ParseNode loads
 * the text with pugixml, checks the root and passes its one value element to ReadNode, which
 * builds a Node tree; Parse then has ToJson turn that tree into JSON, where dates and data become
 * plain strings. A failure at any depth travels up as an empty optional, so one bad element
 * refuses the whole document. Writing skips the Node form: Write walks the JSON value with
 * WriteNode, and Escape guards the text so that the reader gives it back.
 */
#include "platform/plist/Plist.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <pugixml.hpp>
#include <sstream>

namespace lumaris::platform::plist {
namespace {

// Bounds the recursion of ReadNode, and with it that of ToJson, which walks the tree ReadNode
// built. The root value has depth 0, so 65 nested levels pass and the 66th is refused.
constexpr int kMaxDepth = 64;

std::optional<Node> ReadNode(const pugi::xml_node& node, int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    const std::string name = node.name();
    Node out;
    if (name == "string" || name == "date") {
        out.kind = name == "string" ? Node::Kind::String : Node::Kind::Date;
        out.text = node.child_value();
        return out;
    }
    if (name == "data") {
        out.kind = Node::Kind::Data;
        // The data stays encoded; only the layout white space goes, so "YW Jj" becomes "YWJj".
        for (char c : std::string(node.child_value())) {
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') out.text.push_back(c);
        }
        return out;
    }
    if (name == "true" || name == "false") {
        out.kind = Node::Kind::Boolean;
        out.boolean = name == "true";
        return out;
    }
    if (name == "integer") {
        const char* text = node.child_value();
        char* end = nullptr;
        // strtoll leaves errno alone on success, so an ERANGE from an earlier call would otherwise
        // look like an overflow here.
        errno = 0;
        long long v = std::strtoll(text, &end, 10);
        // The first test catches an element without digits, the second one trailing characters, as
        // in "12x".
        if (end == text || *end != '\0') return std::nullopt;
        out.kind = Node::Kind::Integer;
        out.integer = v;
        // Out of range, strtoll has clamped to INT64_MAX or INT64_MIN; the lines below sort out
        // which, since a negative number has no unsigned form and strtoull would accept a minus
        // sign.
        if (errno != ERANGE) return out;
        // Up to UINT64_MAX, as written for unsigned values.
        if (v < 0 || std::string(text).find('-') != std::string::npos) return std::nullopt;
        // Still ERANGE from strtoll, which would refuse a good unsigned value below.
        errno = 0;
        const unsigned long long u = std::strtoull(text, &end, 10);
        if (errno == ERANGE) return std::nullopt;
        // For 9223372036854775808 this holds the exact number while integer stays at INT64_MAX;
        // ToJson takes a non-zero value here as the sign to use it.
        out.unsignedInteger = u;
        return out;
    }
    if (name == "real") {
        const char* text = node.child_value();
        char* end = nullptr;
        // errno is not looked at, so 1e999 reads as infinity and subnormal numbers are kept;
        // strtod also takes "nan" and "inf".
        double v = std::strtod(text, &end);
        if (end == text || *end != '\0') return std::nullopt;
        out.kind = Node::Kind::Real;
        out.real = v;
        return out;
    }
    if (name == "array") {
        out.kind = Node::Kind::Array;
        for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
            // Text between the items is passed over, not refused.
            if (child.type() != pugi::node_element) continue;
            auto v = ReadNode(child, depth + 1);
            if (!v) return std::nullopt;
            out.items.push_back(std::move(*v));
        }
        return out;
    }
    if (name == "dict") {
        out.kind = Node::Kind::Dict;
        pugi::xml_node child = node.first_child();
        // Each round takes one key and the element after it. In "<key>a</key><key>b</key>" the
        // second key stands as the value of the first, and ReadNode refuses it as an unknown
        // element.
        while (child) {
            if (child.type() != pugi::node_element) {
                child = child.next_sibling();
                continue;
            }
            if (std::string(child.name()) != "key") return std::nullopt;
            std::string key = child.child_value();
            pugi::xml_node valueNode = child.next_sibling();
            while (valueNode && valueNode.type() != pugi::node_element)
                valueNode = valueNode.next_sibling();
            if (!valueNode) return std::nullopt;
            auto v = ReadNode(valueNode, depth + 1);
            if (!v) return std::nullopt;
            // Both vectors grow only once the value has been read, so keys[i] always belongs to
            // items[i]; ToJson indexes them together.
            out.keys.push_back(std::move(key));
            out.items.push_back(std::move(*v));
            child = valueNode.next_sibling();
        }
        return out;
    }
    return std::nullopt;
}

Json::Value ToJson(const Node& node) {
    switch (node.kind) {
        case Node::Kind::String:
        case Node::Kind::Date:
        case Node::Kind::Data:
            return Json::Value(node.text);
        case Node::Kind::Integer:
            // ReadNode sets unsignedInteger only above INT64_MAX, so 0 means that integer holds
            // the number.
            if (node.unsignedInteger != 0) return Json::Value(static_cast<Json::UInt64>(node.unsignedInteger));
            return Json::Value(static_cast<Json::Int64>(node.integer));
        case Node::Kind::Real:
            return Json::Value(node.real);
        case Node::Kind::Boolean:
            return Json::Value(node.boolean);
        case Node::Kind::Array: {
            Json::Value out(Json::arrayValue);
            for (const auto& item : node.items)
                out.append(ToJson(item));
            return out;
        }
        case Node::Kind::Dict: {
            // The explicit type makes an empty dict an empty object, not null.
            Json::Value out(Json::objectValue);
            // A key that occurs twice has two entries in the Node, but here the later one replaces
            // the earlier. Document order is lost too, as a JSON object sorts its members.
            for (size_t i = 0; i < node.keys.size(); ++i)
                out[node.keys[i]] = ToJson(node.items[i]);
            return out;
        }
    }
    return {};
}

// Text as XML character data that a reader gives back unchanged: a reader turns a raw carriage
// return into a line feed and may drop text made only of white space, but not character references.
void Escape(std::ostringstream& out, const std::string& text) {
    const bool blank = !text.empty() && text.find_first_not_of(" \t\n\r") == std::string::npos;
    for (char c : text) {
        if (blank) {
            // The cast writes the character's code and not the character: a tab becomes "&#9;".
            out << "&#" << static_cast<int>(c) << ';';
            continue;
        }
        switch (c) {
            case '\r':
                out << "&#13;";
                break;
            case '&':
                out << "&amp;";
                break;
            case '<':
                out << "&lt;";
                break;
            // Needed for "]]>", which XML does not allow in character data.
            case '>':
                out << "&gt;";
                break;
            default:
                out << c;
        }
    }
}

void WriteNode(std::ostringstream& out, const Json::Value& v, int indent) {
    const std::string pad(static_cast<size_t>(indent), '\t');
    switch (v.type()) {
        case Json::objectValue:
            out << pad << "<dict>\n";
            for (const auto& key : v.getMemberNames()) {
                // Dropped together with its key: a key left alone would pair with the next key,
                // and ReadNode would refuse the dict.
                if (v[key].isNull()) continue;
                out << pad << "\t<key>";
                Escape(out, key);
                out << "</key>\n";
                WriteNode(out, v[key], indent + 1);
            }
            out << pad << "</dict>\n";
            break;
        case Json::arrayValue:
            out << pad << "<array>\n";
            for (const auto& item : v) {
                // Later items move up, so [1,null,2] reads back as [1,2].
                if (!item.isNull()) WriteNode(out, item, indent + 1);
            }
            out << pad << "</array>\n";
            break;
        case Json::booleanValue:
            out << pad << (v.asBool() ? "<true/>" : "<false/>") << "\n";
            break;
        case Json::intValue:
        case Json::uintValue:
            // asString gives all the digits of signed and unsigned values alike, up to UINT64_MAX.
            out << pad << "<integer>" << v.asString() << "</integer>\n";
            break;
        case Json::realValue: {
            // strtod reads these forms back; the JSON forms of non-finite numbers it does not.
            const double real = v.asDouble();
            out << pad << "<real>";
            if (std::isnan(real))
                out << "nan";
            else if (std::isinf(real))
                out << (real > 0 ? "+infinity" : "-infinity");
            else
                out << v.asString();
            out << "</real>\n";
            break;
        }
        case Json::stringValue:
            // Text that was read from a date or data element also ends up here, as ToJson does not
            // keep the kind.
            out << pad << "<string>";
            Escape(out, v.asString());
            out << "</string>\n";
            break;
        case Json::nullValue:
            break;
    }
}

}  // namespace

std::optional<Node> ParseNode(const std::string& xml) {
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default)) return std::nullopt;
    pugi::xml_node root = doc.document_element();
    // A document without a root element has an empty name here and is refused as well.
    if (std::string(root.name()) != "plist") return std::nullopt;
    pugi::xml_node value;
    for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) continue;
        if (value) return std::nullopt;  // one root value only
        value = child;
    }
    if (!value) return std::nullopt;
    // The Node holds its own copies of all text, so it outlives the pugixml document, which ends
    // with this function.
    return ReadNode(value, 0);
}

std::optional<Json::Value> Parse(const std::string& xml) {
    auto node = ParseNode(xml);
    if (!node) return std::nullopt;
    return ToJson(*node);
}

std::string Write(const Json::Value& value) {
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
    WriteNode(out, value, 0);
    out << "</plist>\n";
    return out.str();
}

}  // namespace lumaris::platform::plist

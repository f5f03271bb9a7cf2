#include "platform/plist/Plist.h"

#include <cerrno>
#include <cstdlib>
#include <pugixml.hpp>
#include <sstream>

namespace lumaris::platform::plist {
namespace {

constexpr int kMaxDepth = 64;

std::optional<Json::Value> ReadNode(const pugi::xml_node& node, int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    const std::string name = node.name();
    if (name == "string" || name == "date") return Json::Value(node.child_value());
    if (name == "data") {
        std::string text;
        for (char c : std::string(node.child_value())) {
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') text.push_back(c);
        }
        return Json::Value(text);
    }
    if (name == "true") return Json::Value(true);
    if (name == "false") return Json::Value(false);
    if (name == "integer") {
        const char* text = node.child_value();
        char* end = nullptr;
        errno = 0;
        long long v = std::strtoll(text, &end, 10);
        if (end == text || *end != '\0' || errno == ERANGE) return std::nullopt;
        return Json::Value(static_cast<Json::Int64>(v));
    }
    if (name == "real") {
        const char* text = node.child_value();
        char* end = nullptr;
        double v = std::strtod(text, &end);
        if (end == text || *end != '\0') return std::nullopt;
        return Json::Value(v);
    }
    if (name == "array") {
        Json::Value out(Json::arrayValue);
        for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element) continue;
            auto v = ReadNode(child, depth + 1);
            if (!v) return std::nullopt;
            out.append(*v);
        }
        return out;
    }
    if (name == "dict") {
        Json::Value out(Json::objectValue);
        pugi::xml_node child = node.first_child();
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
            out[key] = *v;
            child = valueNode.next_sibling();
        }
        return out;
    }
    return std::nullopt;
}

void Escape(std::ostringstream& out, const std::string& text) {
    for (char c : text) {
        switch (c) {
            case '&':
                out << "&amp;";
                break;
            case '<':
                out << "&lt;";
                break;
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
                if (!item.isNull()) WriteNode(out, item, indent + 1);
            }
            out << pad << "</array>\n";
            break;
        case Json::booleanValue:
            out << pad << (v.asBool() ? "<true/>" : "<false/>") << "\n";
            break;
        case Json::intValue:
        case Json::uintValue:
            out << pad << "<integer>" << v.asString() << "</integer>\n";
            break;
        case Json::realValue:
            out << pad << "<real>" << v.asString() << "</real>\n";
            break;
        case Json::stringValue:
            out << pad << "<string>";
            Escape(out, v.asString());
            out << "</string>\n";
            break;
        case Json::nullValue:
            break;
    }
}

}  // namespace

std::optional<Json::Value> Parse(const std::string& xml) {
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default)) return std::nullopt;
    pugi::xml_node root = doc.document_element();
    if (std::string(root.name()) != "plist") return std::nullopt;
    pugi::xml_node value;
    for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) continue;
        if (value) return std::nullopt;  // one root value only
        value = child;
    }
    if (!value) return std::nullopt;
    return ReadNode(value, 0);
}

std::string Write(const Json::Value& value) {
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
    WriteNode(out, value, 0);
    out << "</plist>\n";
    return out.str();
}

}  // namespace lumaris::platform::plist

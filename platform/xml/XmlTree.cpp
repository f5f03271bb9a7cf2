/*
 * Parses, queries, builds and writes XML through libxml2. A Document owns its tree, so the handles
 * that Root, Evaluate and Children give for its nodes end with it. An element from NewElement
 * belongs to no document until AppendChild hangs it into one, and FreeUnattached releases those
 * left over. FreeUnattached reads the nodes it is given, so it must run while the documents that
 * hold some of them still exist.
 */
#include "platform/xml/XmlTree.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cstring>
#include <mutex>
#include <set>

namespace lumaris::platform::xml {
namespace {

// No network, no DTD loading, no entity substitution, no relaxed limits; whitespace-only text
// between elements is dropped so that documents indent cleanly when written; names are not
// shared through a dictionary, so nodes can move between documents and free trees.
constexpr int kParseOptions =
    XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NODICT | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Parse and NewElement are the ways in, and both call this first; call_once makes threads that
// arrive together wait until the one setup is done.
void InitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

std::string Trimmed(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string ErrorText(const xmlError* error, const char* fallback) {
    if (error && error->message) {
        std::string text = Trimmed(error->message);
        if (error->line > 0) text += " (line " + std::to_string(error->line) + ")";
        return text;
    }
    return fallback;
}

// The user pointer is the string that Evaluate sets as userData. Only the first error is kept;
// later ones find it filled.
void CollectError(void* user, xmlErrorPtr error) {
    auto* out = static_cast<std::string*>(user);
    if (out->empty()) *out = ErrorText(error, "XPath error");
}

// The result points into s, so it is valid only while s lives unchanged.
const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

// Takes over the buffer and frees it; a null one gives an empty string.
std::string FromBuffer(xmlBufferPtr buffer) {
    std::string out;
    if (buffer) {
        out.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)), xmlBufferLength(buffer));
        xmlBufferFree(buffer);
    }
    return out;
}

// Goes depth first, so text comes out in document order: <a>x<b>y</b>z</a> gives "xyz". It never
// sets hasText back to false, so the caller must start it at false.
void AppendText(Node node, std::string& out, bool& hasText) {
    for (Node child = node->children; child; child = child->next) {
        switch (child->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
            hasText = true;
            if (child->content) out += reinterpret_cast<const char*>(child->content);
            break;
        case XML_ELEMENT_NODE:
            AppendText(child, out, hasText);
            break;
        default:  // comments, processing instructions, entity references
            break;
        }
    }
}

}  // namespace

Document::~Document() {
    if (doc_) xmlFreeDoc(doc_);
}

std::unique_ptr<Document> Document::Parse(const std::string& bytes, std::string& error) {
    InitOnce();
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) {
        error = "out of memory";
        return nullptr;
    }
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                                      kParseOptions);
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
        if (doc) xmlFreeDoc(doc);
        doc = nullptr;
    }
    if (!doc || !ctxt->wellFormed) {
        // The error belongs to the parser context, so its text is copied before the context is
        // freed.
        error = ErrorText(&ctxt->lastError, "the document could not be parsed");
        if (doc) xmlFreeDoc(doc);
        xmlFreeParserCtxt(ctxt);
        return nullptr;
    }
    xmlFreeParserCtxt(ctxt);
    // The constructor is private, which rules out make_unique; from here on the Document frees
    // doc.
    return std::unique_ptr<Document>(new Document(doc));
}

Node Document::Root() const { return xmlDocGetRootElement(doc_); }

bool Document::Evaluate(const std::string& expression, std::vector<Node>& nodes, std::string& scalar,
                        bool& isScalar, std::string& error) const {
    // The results are cleared first, so a failed call leaves nothing from an earlier one.
    nodes.clear();
    scalar.clear();
    isScalar = false;
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc_);
    if (!ctx) {
        error = "out of memory";
        return false;
    }
    std::string collected;
    // Without a handler of its own the context would let libxml2 print the error to stderr.
    ctx->error = CollectError;
    ctx->userData = &collected;
    xmlXPathObjectPtr result = xmlXPathEvalExpression(X(expression), ctx);
    bool ok = result != nullptr;
    if (!ok) {
        error = collected.empty() ? "Invalid expression" : collected;
    } else if (result->type == XPATH_NODESET) {
        // An expression that selects nothing may have no node set at all; that is still a success,
        // with nodes left empty.
        if (result->nodesetval)
            for (int i = 0; i < result->nodesetval->nodeNr; ++i) nodes.push_back(result->nodesetval->nodeTab[i]);
    } else {
        // Numbers and booleans take their XPath text form: count(//a) with three matches gives
        // "3", and 1 = 1 gives "true".
        xmlChar* text = xmlXPathCastToString(result);
        scalar = text ? reinterpret_cast<const char*>(text) : "";
        xmlFree(text);
        isScalar = true;
    }
    if (result) xmlXPathFreeObject(result);
    xmlXPathFreeContext(ctx);
    return ok;
}

// Although const, this changes the document for a moment, so no other thread may use the same
// Document meanwhile.
std::string Document::ToUtf8(bool pretty) const {
    // Serialise as UTF-8 and declare it so, then give the document back its own declaration.
    const xmlChar* declared = doc_->encoding;
    doc_->encoding = reinterpret_cast<const xmlChar*>("UTF-8");
    xmlChar* data = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc_, &data, &size, "UTF-8", pretty ? 1 : 0);
    // xmlFreeDoc frees the encoding string, so the literal must not stay there; Encoding also has
    // to report the declared name again.
    doc_->encoding = declared;
    std::string out;
    if (data) out.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    xmlFree(data);
    return out;
}

std::string Document::Encoding() const {
    return doc_->encoding ? reinterpret_cast<const char*>(doc_->encoding) : "";
}

NodeKind Kind(Node node) {
    if (!node) return NodeKind::Other;
    switch (node->type) {
    case XML_ELEMENT_NODE: return NodeKind::Element;
    case XML_ATTRIBUTE_NODE: return NodeKind::Attribute;
    case XML_TEXT_NODE: return NodeKind::Text;
    case XML_CDATA_SECTION_NODE: return NodeKind::CData;
    case XML_COMMENT_NODE: return NodeKind::Comment;
    default: return NodeKind::Other;
    }
}

std::string Name(Node node) {
    if (!node || !node->name) return "";
    switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE:
        break;
    default:
        return "";  // libxml2 gives text and comment nodes internal names
    }
    std::string name = reinterpret_cast<const char*>(node->name);
    // An element with prefix xs and name element gives "xs:element"; one in a default namespace
    // has no prefix and keeps its bare name.
    if (node->ns && node->ns->prefix) name = std::string(reinterpret_cast<const char*>(node->ns->prefix)) + ":" + name;
    return name;
}

std::string StringValue(Node node, bool* hasText) {
    std::string out;
    bool any = false;
    if (node) {
        switch (node->type) {
        case XML_ELEMENT_NODE:
        case XML_ATTRIBUTE_NODE:
        case XML_DOCUMENT_NODE:
            // An attribute keeps its value in child text nodes, so the same walk serves it.
            AppendText(node, out, any);
            break;
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            // These kinds hold their text themselves and count as having text even when it is
            // empty.
            any = true;
            if (node->content) out = reinterpret_cast<const char*>(node->content);
            break;
        default:
            break;
        }
    }
    if (hasText) *hasText = any;
    return out;
}

std::string ToXml(Node node) {
    if (!node) return "";
    xmlBufferPtr buffer = xmlBufferCreate();
    if (!buffer) return "";
    xmlNodeDump(buffer, node->doc, node, 0, 0);
    std::string out = FromBuffer(buffer);
    // libxml2 writes an attribute with the space that parts it from what precedes it; only that
    // one is removed.
    if (node->type == XML_ATTRIBUTE_NODE && !out.empty() && out.front() == ' ') out.erase(0, 1);
    return out;
}

std::vector<Node> Children(Node node) {
    std::vector<Node> out;
    // An attribute's children are the pieces of its value, and those of an entity reference lead
    // to the entity's declaration; neither are child nodes in the caller's sense.
    if (node && node->type != XML_ATTRIBUTE_NODE && node->type != XML_ENTITY_REF_NODE)
        for (Node child = node->children; child; child = child->next) out.push_back(child);
    return out;
}

std::vector<std::pair<std::string, std::string>> Attributes(Node node) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!node || node->type != XML_ELEMENT_NODE) return out;
    // The casts work because xmlAttr and xmlNode have the same leading fields, up to and including
    // ns, and Name and StringValue read no others for an attribute. Namespace declarations are
    // kept elsewhere by libxml2, so xmlns does not appear here.
    for (xmlAttrPtr attr = node->properties; attr; attr = attr->next)
        out.emplace_back(Name(reinterpret_cast<Node>(attr)), StringValue(reinterpret_cast<Node>(attr)));
    return out;
}

Node NewElement(const std::string& name, const std::string& text) {
    InitOnce();
    // xmlValidateName returns 0 for a valid name. It lets a colon through, but no namespace is
    // bound: "a:b" becomes the whole local name.
    if (name.empty() || xmlValidateName(X(name), 0) != 0) return nullptr;
    Node element = xmlNewNode(nullptr, X(name));
    if (!element) return nullptr;
    if (!text.empty()) {
        // The text is taken literally and escaped on writing, so "a < b" needs no preparation.
        Node child = xmlNewText(X(text));
        if (!child) {
            // Nothing else holds the element yet, so it would leak here.
            xmlFreeNode(element);
            return nullptr;
        }
        xmlAddChild(element, child);
    }
    return element;
}

bool AppendChild(Node parent, Node child) {
    if (!parent || !child || parent->type != XML_ELEMENT_NODE) return false;
    switch (child->type) {
    case XML_ELEMENT_NODE:
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
        break;
    default:
        return false;
    }
    // A node cannot become a child of itself or of its own descendant.
    for (Node up = parent; up; up = up->parent)
        if (up == child) return false;
    // xmlAddChild would merge a text node into a text node before it and free it.
    if (child->type == XML_TEXT_NODE && parent->last && parent->last->type == XML_TEXT_NODE) return false;
    // xmlAddChild does not detach a node from its old place, so this must come first. It follows
    // the checks so that a refused child stays where it was.
    xmlUnlinkNode(child);
    return xmlAddChild(parent, child) == child;
}

bool AddAttribute(Node element, const std::string& name, const std::string& value) {
    if (!element || element->type != XML_ELEMENT_NODE) return false;
    if (name.empty() || xmlValidateName(X(name), 0) != 0) return false;
    // The value is plain text too, escaped on writing.
    return xmlNewProp(element, X(name), X(value)) != nullptr;
}

void FreeUnattached(const std::vector<Node>& nodes) {
    // The tops are gathered before any is freed: two given nodes of one tree share a top, and
    // freeing it at once would leave the second node's walk reading freed memory. The set keeps
    // each top once.
    std::set<Node> tops;
    for (Node node : nodes) {
        if (!node) continue;
        Node top = node;
        while (top->parent) top = top->parent;
        if (top->type != XML_DOCUMENT_NODE && top->type != XML_HTML_DOCUMENT_NODE) tops.insert(top);
    }
    for (Node top : tops) xmlFreeNode(top);
}

}  // namespace lumaris::platform::xml

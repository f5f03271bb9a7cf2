/*
 * Checks, merges and assembles JSON texts held in strings, with RapidJSON documents as the working
 * form. Checks go through parse, and checked adds the depth limit and the logging. mergeJSON and
 * makePart test the depth before they merge or print, because both of those steps recurse. Merged
 * values live in the target document's allocator, and toString turns the result back into text.
 * toStringMap takes a second path: it validates with a document, then reads the text again through
 * JsonParser events.
 */
#include "vantrel/core/json/Json.h"

#include <cctype>
#include <cstring>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/writer.h>

#include "vantrel/core/json/FiniteNumbers.h"
#include "vantrel/core/json/JsonParser.h"
#include "vantrel/core/json/Nesting.h"
#include "vantrel/core/types/ErrorCategories.h"
#include "vantrel/core/types/Log.h"

namespace vantrel::json {
namespace {

constexpr size_t kParseStackBytes = 1024;
constexpr size_t kOutputBytes = 256;
// Iterative parsing takes no call-stack frame per level, so the depth check can wait until the
// parse is done.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag;

using Writer = rapidjson::Writer<StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, CppAllocator>;

// Parses the whole text, after a leading UTF-8 byte-order mark. The reader stops at a NUL byte:
// a text holding one is refused as followed by other values. Answers the error, or none.
rapidjson::ParseErrorCode parse(Document& document, const std::string& text, size_t& offset) {
    // A text shorter than three bytes compares unequal and skips nothing. The mark followed by {}
    // is five bytes and leaves a stream of two.
    const size_t skip = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    // A memory stream, not Parse(text, length): that one also drops a partial byte-order mark.
    rapidjson::MemoryStream stream(text.data() + skip, text.size() - skip);
    document.ParseStream<kParseFlags, rapidjson::UTF8<>>(stream);
    offset = document.GetErrorOffset();
    if (document.HasParseError()) return document.GetParseError();
    // The stream also yields NUL at its end, so the reader cannot tell the two apart. For {}
    // followed by a NUL and x the parse succeeds, find answers 2 and the text is refused at 2. The
    // offset counts from after the mark, as the reader's own offsets do.
    const size_t nul = text.find('\0', skip);
    if (nul == std::string::npos) return rapidjson::kParseErrorNone;
    offset = nul - skip;
    return rapidjson::kParseErrorDocumentRootNotSingular;
}

// Warns with the length and the error; the text itself goes to trace only.
bool checked(Document& document, const std::string& text, bool objectOnly, const char* function) {
    size_t offset = 0;
    const rapidjson::ParseErrorCode error = parse(document, text, offset);
    // Scanned only after a successful parse, when the brackets are known to match.
    const bool tooDeep = error == rapidjson::kParseErrorNone && nestedTooDeep(text);
    if (error == rapidjson::kParseErrorNone && (!objectOnly || document.IsObject()) && !tooDeep) return true;
    // A valid text that is refused for not being an object, such as [1], has no parse error, so
    // RapidJSON's text for "no error" is logged.
    const char* reason = tooDeep ? "Nested too deep." : rapidjson::GetParseError_En(error);
    VANTREL_LOG_FN(warn, "json", function,
                   "invalid json length=" << text.size() << " parse err='" << reason << "' at " << offset);
    VANTREL_LOG_FN(trace, "json", function, "invalid json=" << text);
    return false;
}

// The text as a JSON string literal, escaped.
std::string quoted(const std::string& text) {
    StringBuffer buffer(nullptr, kOutputBytes);
    Writer writer(buffer);
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string trimmed(const std::string& text) {
    // The range from first to last is half open. For a text of spaces only, both meet at the end
    // and substr gives an empty string.
    size_t first = 0;
    size_t last = text.size();
    while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
    while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) --last;
    return text.substr(first, last - first);
}

// Splits at dots outside quotes; a quoted segment loses its quotes.
std::vector<std::string> segments(const std::string& key) {
    // Quotes stay in the segment while splitting and are stripped afterwards, and only when the
    // same quote opens and closes the whole segment. a."b.c".d gives a, b.c and d, while x'y'
    // keeps its quotes. A quote that is never closed takes in the rest of the key, dots included.
    std::vector<std::string> out;
    std::string segment;
    char quote = 0;
    for (char c : key) {
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '.') {
            out.push_back(std::move(segment));
            // A moved-from string has an unspecified value, so it is cleared before it is filled
            // again.
            segment.clear();
            continue;
        }
        segment.push_back(c);
    }
    // The last segment has no dot after it. It is added even when empty: "a." gives a and an empty
    // name.
    out.push_back(std::move(segment));
    for (std::string& s : out)
        if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
            s = s.substr(1, s.size() - 2);
    return out;
}

}  // namespace

std::string writeObject(const std::unordered_map<std::string, std::string>& map) {
    StringBuffer buffer(nullptr, kOutputBytes);
    Writer writer(buffer);
    writer.StartObject();
    // Members come out in the map's iteration order, which is unspecified.
    for (const auto& [key, value] : map) {
        writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::unordered_map<std::string, std::string> toStringMap(const std::string& text) {
    // Checked first so that a valid non-object such as [1] is reported as invalid_json;
    // parseStream alone would answer 18 for it.
    if (!validJSON(text)) throw makeSystemError(errc::invalid_json);
    std::unordered_map<std::string, std::string> map;
    const std::error_code result = JsonParser::parseStream(text, std::make_shared<StringMapParser>(&map));
    if (result.value() != 0) throw std::system_error(result);
    return map;
}

bool validJSON(const std::string& text) {
    Document document(nullptr, kParseStackBytes);
    return checked(document, text, true, "validJSON");
}

bool validJSONValue(const std::string& text) {
    Document document(nullptr, kParseStackBytes);
    return checked(document, text, false, "validJSONValue");
}

bool parseObject(Document& document, const std::string& text) {
    return checked(document, text, true, "validJSON");
}

void merge(Value& target, const Value& source, Allocator& allocator) {
    if (!target.IsObject() || !source.IsObject()) return;
    // An empty target takes the whole source at once, without looking up each name.
    if (target.MemberCount() == 0) {
        target.CopyFrom(source, allocator);
        return;
    }
    for (auto member = source.MemberBegin(); member != source.MemberEnd(); ++member) {
        auto found = target.FindMember(member->name);
        if (found == target.MemberEnd()) {
            target.AddMember(Value(member->name, allocator), Value(member->value, allocator), allocator);
        } else if (found->value.IsObject() && member->value.IsObject()) {
            // Recurses once per level that is an object on both sides. {"a":{"x":1},"b":2} merged
            // with {"a":{"y":3},"b":[4]} becomes {"a":{"x":1,"y":3},"b":[4]}.
            merge(found->value, member->value, allocator);
        } else {
            // Arrays are replaced as a whole, not joined, and a null in source overwrites the
            // value instead of removing the member.
            found->value.CopyFrom(member->value, allocator);
        }
    }
}

void mergeJSON(std::string& data, const std::string& extra) {
    // Each text is parsed once: the check is the parse that is merged.
    Document target(nullptr, kParseStackBytes);
    if (!checked(target, data, true, "validJSON")) {
        VANTREL_LOG(warn, "json", "invalid json data length=" << data.size());
        VANTREL_LOG(trace, "json", "invalid json data=" << data);
        // Assigned before extra is checked, so the caller gets {} even when extra turns out to be
        // invalid too.
        data = "{}";
        target.SetObject();
    }
    // Shares target's allocator. Being declared later, source is destroyed before target, which
    // owns that allocator.
    Document source(&target.GetAllocator(), kParseStackBytes);
    if (!checked(source, extra, true, "validJSON")) {
        VANTREL_LOG(warn, "json", "invalid json extra length=" << extra.size());
        VANTREL_LOG(trace, "json", "invalid json extra=" << extra);
        return;
    }
    merge(target, source, target.GetAllocator());
    data = toString(target);
}

std::string toString(const Value& value) {
    if (value.IsString()) return value.GetString();
    StringBuffer buffer(nullptr, kOutputBytes);
    Writer writer(buffer);
    FiniteNumbers<Writer> finite(writer);
    value.Accept(finite);
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string fromDottedKey(const std::string& key, const std::string& value) {
    // A byte-order mark may start a text, not a member's value.
    std::string text = validJSONValue(value) ? value.substr(value.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0)
                                             : quoted(value);
    const std::string trimmedKey = trimmed(key);
    if (trimmedKey.empty()) return text;
    const std::vector<std::string> parts = segments(trimmedKey);
    std::string out;
    // Opens one object per segment, and the next statement closes as many. Key a.b with value 1
    // gives {"a":{"b":1}}.
    for (const std::string& part : parts) out.append("{").append(quoted(part)).append(":");
    out.append(text).append(parts.size(), '}');
    return out;
}

std::string makePart(const std::string& key, const std::string& value) {
    Document parsed(nullptr, kParseStackBytes);
    size_t offset = 0;
    // Calls parse directly instead of checked, so a refused value leaves no log line here.
    if (parse(parsed, value, offset) != rapidjson::kParseErrorNone || nestedTooDeep(value)) return "";
    if (key.empty()) return parsed.IsObject() ? value : "";
    // Built on parsed's allocator so that the value can be moved in without a deep copy.
    Document part(&parsed.GetAllocator(), kParseStackBytes);
    part.SetObject();
    // AddMember moves the value out and leaves parsed null. Key a.b with value [1, 2] gives
    // {"a.b":[1,2]}: the dot does not split.
    part.AddMember(Value(key.data(), static_cast<rapidjson::SizeType>(key.size()), part.GetAllocator()),
                   static_cast<Value&>(parsed), part.GetAllocator());
    return toString(part);
}

}  // namespace vantrel::json

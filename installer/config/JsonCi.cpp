/*
 * Reads JSON objects with member names matched without regard to ASCII case, and writes values
 * back as text in an indented and a compact layout. Members merges names that differ only in case
 * and sorts them; both writers get object members from it, so the merging applies at each nested
 * level of their output. Get uses the same rule for the value of a single name. First and last are
 * decided by the source offsets the parser stored in the values, not by JsonCpp's own member
 * order.
 */
#include "installer/config/JsonCi.h"

#include "platform/json/ReadJson.h"

#include <json/writer.h>

#include <map>
#include <memory>

namespace JsonCi {
namespace {

// Only A to Z change, whatever the locale, so the bytes of UTF-8 sequences pass through as they
// are.
char Fold(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Folded(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        c = Fold(c);
    return out;
}

// A scalar in JsonCpp's own spelling (both writers format scalars alike).
std::string Scalar(const Json::Value& value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::FastWriter writer;
#pragma GCC diagnostic pop
    std::string text = writer.write(value);
    // FastWriter ends its text with a line feed, which must go because scalars are placed in the
    // middle of a line.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// JsonCpp's StyledWriter, walking object members in case-insensitive order.
class StyledRenderer {
public:
    std::string Write(const Json::Value& root) {
        // childValues_ needs no reset here, since IsMultilineArray clears it before each use.
        document_.clear();
        addChildValues_ = false;
        indentString_.clear();
        WriteCommentBeforeValue(root);
        WriteValue(root);
        WriteCommentAfterValueOnSameLine(root);
        document_ += '\n';
        return document_;
    }

private:
    static constexpr unsigned kRightMargin = 74;
    static constexpr size_t kIndentSize = 3;

    void WriteValue(const Json::Value& value) {
        switch (value.type()) {
            case Json::arrayValue:
                WriteArrayValue(value);
                break;
            case Json::objectValue: {
                std::vector<Member> members = Members(value);
                if (members.empty()) {
                    // Goes through PushValue because an empty object may be an element of an array
                    // being measured. A filled object never is, so the code below can write to
                    // document_ directly.
                    PushValue("{}");
                    break;
                }
                WriteWithIndent("{");
                Indent();
                // The loop has no end condition of its own; it relies on members being non-empty
                // and leaves at the last one.
                for (size_t i = 0;; ++i) {
                    const Json::Value& child = *members[i].value;
                    WriteCommentBeforeValue(child);
                    WriteWithIndent(Json::valueToQuotedString(members[i].name.c_str()));
                    document_ += " : ";
                    WriteValue(child);
                    if (i + 1 == members.size()) {
                        WriteCommentAfterValueOnSameLine(child);
                        break;
                    }
                    // The comma comes before the comment on the same line; after a "//" comment it
                    // would become part of the comment.
                    document_ += ',';
                    WriteCommentAfterValueOnSameLine(child);
                }
                Unindent();
                WriteWithIndent("}");
                break;
            }
            default:
                PushValue(Scalar(value));
                break;
        }
    }

    void WriteArrayValue(const Json::Value& value) {
        const unsigned size = value.size();
        // Returning early also protects the size - 1 in IsMultilineArray from wrapping, and leaves
        // childValues_ alone when this array is itself an element being measured.
        if (size == 0) {
            PushValue("[]");
            return;
        }
        // This call does more than answer: it may leave the rendered elements in childValues_,
        // which both branches use.
        if (IsMultilineArray(value)) {
            WriteWithIndent("[");
            Indent();
            // Has to be read before the loop, because nested arrays written inside it refill
            // childValues_.
            const bool hasChildValue = !childValues_.empty();
            for (unsigned index = 0;; ++index) {
                const Json::Value& child = value[index];
                WriteCommentBeforeValue(child);
                if (hasChildValue) {
                    WriteWithIndent(childValues_[index]);
                } else {
                    WriteIndent();
                    WriteValue(child);
                }
                if (index + 1 == size) {
                    WriteCommentAfterValueOnSameLine(child);
                    break;
                }
                document_ += ',';
                WriteCommentAfterValueOnSameLine(child);
            }
            Unindent();
            WriteWithIndent("]");
        } else {
            document_ += "[ ";
            for (unsigned index = 0; index < size; ++index) {
                if (index > 0) document_ += ", ";
                document_ += childValues_[index];
            }
            document_ += " ]";
        }
    }

    bool IsMultilineArray(const Json::Value& value) {
        const unsigned size = value.size();
        // 25 elements give 75 and always take several lines; 24 give 72 and are examined further.
        // When this test or the next loop decides, childValues_ stays empty and the caller renders
        // the elements itself.
        bool multiLine = size * 3 >= kRightMargin;
        childValues_.clear();
        for (unsigned index = 0; index < size && !multiLine; ++index) {
            const Json::Value& child = value[index];
            multiLine = (child.isArray() || child.isObject()) && !child.empty();
        }
        if (!multiLine) {
            childValues_.reserve(size);
            addChildValues_ = true;
            // For [1,2,3] this is 4 + 2 * 2 = 8, and the elements bring it to 11, well below 74,
            // so the array stays on one line as "[ 1, 2, 3 ]".
            size_t lineLength = 4 + (size - 1) * 2;  // "[ " + ", " * n + " ]"
            for (unsigned index = 0; index < size; ++index) {
                if (HasComment(value[index])) multiLine = true;
                // The elements are scalars or empty containers here, so each call pushes exactly
                // one text and childValues_[index] exists on the next line.
                WriteValue(value[index]);
                lineLength += childValues_[index].length();
            }
            addChildValues_ = false;
            multiLine = multiLine || lineLength >= kRightMargin;
        }
        return multiLine;
    }

    void PushValue(const std::string& text) {
        if (addChildValues_)
            childValues_.push_back(text);
        else
            document_ += text;
    }

    void WriteIndent() {
        if (!document_.empty()) {
            const char last = document_.back();
            // After " : " the opening brace or bracket of a nested value thus stays on the line of
            // its name.
            if (last == ' ') return;  // already indented
            if (last != '\n') document_ += '\n';
        }
        document_ += indentString_;
    }

    void WriteWithIndent(const std::string& text) {
        WriteIndent();
        document_ += text;
    }

    void Indent() { indentString_ += std::string(kIndentSize, ' '); }
    // Must pair with an earlier Indent; an extra call would wrap the size below zero.
    void Unindent() { indentString_.resize(indentString_.size() - kIndentSize); }

    void WriteCommentBeforeValue(const Json::Value& value) {
        if (!value.hasComment(Json::commentBefore)) return;
        document_ += '\n';
        WriteIndent();
        const std::string comment = value.getComment(Json::commentBefore);
        for (auto it = comment.begin(); it != comment.end(); ++it) {
            document_ += *it;
            // Follow-up lines that start with a slash are indented like the first; other lines,
            // such as the inside of a block comment, keep their own spacing.
            if (*it == '\n' && (it + 1) != comment.end() && *(it + 1) == '/') WriteIndent();
        }
        document_ += '\n';
    }

    void WriteCommentAfterValueOnSameLine(const Json::Value& value) {
        if (value.hasComment(Json::commentAfterOnSameLine))
            document_ += " " + value.getComment(Json::commentAfterOnSameLine);
        if (value.hasComment(Json::commentAfter)) {
            document_ += '\n';
            document_ += value.getComment(Json::commentAfter);
            document_ += '\n';
        }
    }

    static bool HasComment(const Json::Value& value) {
        return value.hasComment(Json::commentBefore) || value.hasComment(Json::commentAfterOnSameLine) ||
               value.hasComment(Json::commentAfter);
    }

    // Texts of the elements of the array being laid out, filled while addChildValues_ is true.
    // Empty means the elements still have to be written.
    std::vector<std::string> childValues_;
    std::string document_;
    std::string indentString_;
    bool addChildValues_ = false;
};

// Comments are dropped. {"B":1,"a":[true,null]} becomes {"a":[true,null],"B":1}.
void WriteFast(const Json::Value& value, std::string& out) {
    switch (value.type()) {
        case Json::arrayValue: {
            out += '[';
            for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
                if (i > 0) out += ',';
                WriteFast(value[i], out);
            }
            out += ']';
            break;
        }
        case Json::objectValue: {
            out += '{';
            bool first = true;
            for (const Member& member : Members(value)) {
                if (!first) out += ',';
                first = false;
                out += Scalar(Json::Value(member.name));
                out += ':';
                WriteFast(*member.value, out);
            }
            out += '}';
            break;
        }
        default:
            out += Scalar(value);
            break;
    }
}

}  // namespace

int Compare(std::string_view a, std::string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        // Unsigned bytes put non-ASCII text after ASCII, the same order the map in Members gives.
        // Folding to lower case also places "_" before the letters.
        const auto ca = static_cast<unsigned char>(Fold(a[i]));
        const auto cb = static_cast<unsigned char>(Fold(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool Parse(const std::string& text, Json::Value& out) {
    return lumaris::platform::ReadJson(text, out);
}

const Json::Value& Get(const Json::Value& object, std::string_view name) {
    const Json::Value* found = nullptr;
    if (object.isObject()) {
        // Looks at each member, since JsonCpp's own lookup is case-sensitive and a later spelling
        // may replace the match. The result refers into object, or to the shared null value, and
        // is not a copy.
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (Compare(it.name(), name) != 0) continue;
            // Of names equal but for case, the one later in the document holds the value.
            if (found == nullptr || (*it).getOffsetStart() > found->getOffsetStart()) found = &*it;
        }
    }
    return found ? *found : Json::Value::nullSingleton();
}

std::vector<Member> Members(const Json::Value& object) {
    struct Entry {
        std::string name;
        // Kept apart from the value's offset, because name and value may come from different
        // members.
        ptrdiff_t nameOffset;
        const Json::Value* value;
    };
    std::vector<Member> members;
    if (!object.isObject()) return members;
    // Keys are folded names; std::string orders them bytewise, as unsigned characters.
    std::map<std::string, Entry> entries;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string name = it.name();
        const ptrdiff_t offset = (*it).getOffsetStart();
        // For {"Name":1,"NAME":2} JsonCpp yields "NAME" first. "Name" then has the smaller offset
        // and takes over the name, while the value stays 2.
        auto [slot, inserted] = entries.try_emplace(Folded(name), Entry{name, offset, &*it});
        if (inserted) continue;
        Entry& entry = slot->second;
        if (offset < entry.nameOffset) {
            entry.name = name;
            entry.nameOffset = offset;
        }
        if (offset > entry.value->getOffsetStart()) entry.value = &*it;
    }
    members.reserve(entries.size());
    // Map order is the result order. The value pointers lead into object, which must outlive the
    // list unchanged.
    for (auto& [folded, entry] : entries)
        members.push_back({std::move(entry.name), entry.value});
    return members;
}

std::string AsText(const Json::Value& value) {
    switch (value.type()) {
        // asString fails on arrays and objects, so they are answered before it is reached.
        case Json::nullValue:
        case Json::arrayValue:
        case Json::objectValue:
            return {};
        default:
            return value.asString();
    }
}

std::string StyledString(const Json::Value& value) {
    return StyledRenderer().Write(value);
}

std::string FastString(const Json::Value& value) {
    std::string out;
    WriteFast(value, out);
    // Added here and not in WriteFast, which calls itself for nested values.
    out += '\n';
    return out;
}

}  // namespace JsonCi

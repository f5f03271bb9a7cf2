#pragma once
// Serialising and merging recurse once per level of nesting: texts nested deeper than this are
// refused so that hostile input cannot exhaust a thread's stack.
#include <cstddef>
#include <string>

namespace vantrel::json {

constexpr size_t kMaxNesting = 512;

// Whether objects and arrays outside strings nest deeper than kMaxNesting.
inline bool nestedTooDeep(const std::string& text) {
    size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxNesting) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace vantrel::json

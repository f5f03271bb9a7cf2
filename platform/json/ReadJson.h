#pragma once
// The product's one JsonCpp reader. It never lets an exception out: text larger than the cap, a
// document nested deeper than the limit, or text that is not JSON answers false with a reason, and
// the value is left as it was.
#include <json/value.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace lumaris::platform {

struct JsonLimits {
    static constexpr size_t kDefaultMaxBytes = 16u << 20;
    static constexpr unsigned kDefaultMaxDepth = 100;
    static constexpr unsigned kDepthCeiling = 1000;  // JsonCpp's own limit; a larger maxDepth counts as this

    size_t maxBytes = kDefaultMaxBytes;
    // Arrays and objects open at once; a scalar document has depth 0.
    unsigned maxDepth = kDefaultMaxDepth;
};

// JsonCpp's default reading rules (comments allowed, trailing text ignored, a later duplicate key
// wins). On failure `error`, when given, holds the reason.
bool ReadJson(std::string_view text, Json::Value& out, std::string* error = nullptr, const JsonLimits& limits = {});

// The deepest nesting of arrays and objects in the text (strings and comments skipped); stops
// counting once past `stopAfter`.
unsigned JsonDepth(std::string_view text, unsigned stopAfter);

}  // namespace lumaris::platform

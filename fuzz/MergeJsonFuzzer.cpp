// Splits arbitrary bytes at the first newline into two texts and merges the second over the first:
// the result must always be a JSON object (or the first text unchanged when it was one and the
// second is not). Also builds dotted-key fragments, which must always be one JSON value, and
// parts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vantrel/core/json/Json.h"
#include "vantrel/core/json/Nesting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string input(reinterpret_cast<const char*>(bytes), size);
    const size_t split = input.find('\n');
    const std::string first = input.substr(0, split);
    const std::string second = split == std::string::npos ? std::string() : input.substr(split + 1);

    std::string data = first;
    vantrel::json::mergeJSON(data, second);
    if (!vantrel::json::validJSON(data)) std::abort();
    if (!vantrel::json::validJSON(second) && vantrel::json::validJSON(first) && data != first) std::abort();

    // Keys of many segments nest deeper than the checks accept.
    const std::string fragment = vantrel::json::fromDottedKey(first, second);
    if (!vantrel::json::validJSONValue(fragment) && !vantrel::json::nestedTooDeep(fragment)) std::abort();
    const std::string part = vantrel::json::makePart(first, second);
    if (!part.empty() && !vantrel::json::validJSON(part)) std::abort();
    return 0;
}

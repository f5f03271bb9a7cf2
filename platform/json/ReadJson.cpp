/*
 * Parses JSON with JsonCpp after two checks on the raw text, first its size and then its nesting.
 * ReadJson has JsonDepth scan the brackets, parses into a local value and hands that over only on
 * success; failures, exceptions included, become false with a reason.
 */
#include "platform/json/ReadJson.h"

#include <json/reader.h>

#include <algorithm>
#include <exception>
#include <memory>

namespace lumaris::platform {

unsigned JsonDepth(std::string_view text, unsigned stopAfter) {
    unsigned depth = 0;
    unsigned deepest = 0;
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '"') {
            // Steps to the closing quote; a backslash takes the next character with it, so an
            // escaped quote does not end the string.
            for (++i; i < n && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            while (i < n && text[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            const size_t end = text.find("*/", i + 2);
            // Left on the closing slash, which the loop's own increment then passes; an unclosed
            // comment ends the scan.
            i = end == std::string_view::npos ? n : end + 1;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
            // One level too many settles it: with stopAfter 3, the text [[[[ returns 4 and
            // whatever follows goes unread.
            if (deepest > stopAfter) return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

bool ReadJson(std::string_view text, Json::Value& out, std::string* error, const JsonLimits& limits) {
    auto fail = [error](std::string reason) {
        if (error) *error = std::move(reason);
        return false;
    };
    if (text.size() > limits.maxBytes)
        return fail("text of " + std::to_string(text.size()) + " bytes is over the limit of " +
                    std::to_string(limits.maxBytes));
    const unsigned maxDepth = std::min(limits.maxDepth, JsonLimits::kDepthCeiling);
    if (JsonDepth(text, maxDepth) > maxDepth) return fail("nested deeper than " + std::to_string(maxDepth) + " levels");
    try {
        Json::CharReaderBuilder builder;
        // A backstop only: the depth is checked above. JsonCpp throws at its limit.
        builder["stackLimit"] = maxDepth + 2;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value root;
        std::string errors;
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return fail(errors);
        out = std::move(root);
        return true;
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail("unreadable JSON");
    }
}

}  // namespace lumaris::platform

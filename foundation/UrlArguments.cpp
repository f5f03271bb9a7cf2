/*
 * Splits argument text into key/value pairs and adds pairs to a URL. ParseArguments narrows the
 * text in a fixed order of cuts, then hands each "&" piece to SplitKeyValue. AppendQueryParameters
 * works the other way and writes keys and values exactly as given.
 */
#include "foundation/UrlArguments.h"

#include <vector>

#include "foundation/StringUtils.h"

namespace OOBEUtils {
namespace {
constexpr size_t kSkippedLength = 8;
}

bool SplitKeyValue(const std::string& text, std::string& key, std::string& value) {
    const size_t equals = text.find('=');
    if (equals == std::string::npos) return false;
    key = text.substr(0, equals);
    value = text.substr(equals + 1);
    return true;
}

bool ParseArguments(const std::string& text, const std::string& prefix,
                    std::map<std::string, std::string>& out) {
    std::string work = text;

    size_t cut = std::string::npos;
    if (prefix.empty()) {
        cut = kSkippedLength;
    } else {
        const size_t found = work.find(prefix);
        if (found != std::string::npos) cut = found + kSkippedLength;
    }
    if (cut != std::string::npos) work = cut < work.size() ? work.substr(cut) : std::string();

    if (!work.empty() && work.back() == '/') work.pop_back();
    const size_t mark = work.find('?');
    if (mark != std::string::npos) work = work.substr(mark + 1);
    ReplaceAll(work, "%20", " ");
    if (work.empty()) return false;

    std::vector<std::string> pieces;
    Split(pieces, work, "&");
    if (!pieces.empty() && !pieces.front().empty() && pieces.front().back() == '/') pieces.front().pop_back();
    for (const std::string& piece : pieces) {
        std::string key;
        std::string value;
        if (SplitKeyValue(piece, key, value)) out.emplace(key, value);
    }
    // True even when no piece held an "=", so out may be unchanged.
    return true;
}

std::string AppendQueryParameters(const std::string& url,
                                  const std::map<std::string, std::string>& parameters) {
    if (parameters.empty()) return url;
    const size_t hash = url.find('#');
    std::string result = url.substr(0, hash);
    const std::string fragment = hash == std::string::npos ? std::string() : url.substr(hash);

    // The pairs already there only decide whether "?" or "&" comes first; a key the URL already
    // has is appended again, not replaced.
    std::map<std::string, std::string> existing;
    ParseUrlQuery(result, existing);
    size_t count = existing.size();
    for (const auto& [key, value] : parameters) {
        result += count == 0 ? "?" : "&";
        result += key;
        result += "=";
        result += value;
        ++count;
    }
    return result + fragment;
}

}  // namespace OOBEUtils

/*
 * Parses a helper's raw output into a status, a text and name-value pairs. ParseHelperOutput first
 * asks HasStatusLine for a leading number, reads it with LeadingInteger, and then picks the layout
 * by looking for a marker followed by a line feed. Both scans skip the same white space and one
 * sign, so an output that passes the check has digits to read.
 */
#include "signin/platform/HelperOutput.h"

#include <climits>
#include <cstring>

namespace orvex::zol::internal {

int32_t LeadingInteger(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Clamping after each digit keeps a long run of digits from overflowing 64 bits. The limit
        // is 2147483648, one above INT32_MAX, so that "-2147483648" is still exact, while
        // "2147483648" becomes 2147483647 below.
        if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

bool HasStatusLine(const std::string& output) {
    size_t i = 0;
    while (i < output.size() && (output[i] == ' ' || (output[i] >= '\t' && output[i] <= '\r')))
        ++i;
    if (i < output.size() && (output[i] == '+' || output[i] == '-')) ++i;
    return i < output.size() && output[i] >= '0' && output[i] <= '9';
}

bool ParseHelperOutput(const std::string& output, int32_t& status, std::string& text, KeyValueList* pairs) {
    const std::string marker = kHelperFieldSeparator;
    // An answer that does not start with a status (a loader's complaint, nothing at all) is no answer.
    if (!HasStatusLine(output)) return false;
    status = LeadingInteger(output);
    const size_t first = output.find(marker);
    if (first == std::string::npos) return true;

    if (output.find(marker + "\n") == std::string::npos) {
        // Single form.
        status = LeadingInteger(output.substr(0, first));
        std::string rest = output.substr(first + marker.size());
        // The status has already been set when this returns false.
        if (rest.empty()) return false;
        text = std::move(rest);
        return true;
    }

    // List form: only fields closed by a marker count.
    size_t start = 0;
    size_t index = 0;
    std::string name;
    bool haveName = false;
    // Fields keep their line feeds: "0", marker, "\nok", marker gives status 0 and the text
    // "\nok".
    for (size_t end = first; end != std::string::npos; end = output.find(marker, start)) {
        std::string field = output.substr(start, end - start);
        start = end + marker.size();
        ++index;
        if (index == 1) {
            status = LeadingInteger(field);
        } else if (index == 2) {
            text = std::move(field);
            // Stopping here also lets the next branch use pairs without a null check.
            if (pairs == nullptr) break;
        } else if (!field.empty()) {
            // An empty field leaves haveName as it is, so a name followed by an empty field takes
            // the next non-empty one as its value.
            if (!haveName) {
                name = std::move(field);
                haveName = true;
            } else {
                pairs->emplace_back(std::move(name), std::move(field));
                haveName = false;
            }
        }
    }
    return true;
}

}  // namespace orvex::zol::internal

#pragma once
// The controller driver's output in an order the tests can compare: the driver prints "request <id>"
// once the call has returned, and the request's callbacks ("data-ready <id>", "workflow-ready <id>")
// print from its background thread as they fire, which may be before that line.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace controller_tests {

// The lines with each request's callback lines that came before its "request <id>" line moved to
// just after it, in the order they came.
inline std::vector<std::string> RequestLinesFirst(std::vector<std::string> lines) {
    for (size_t at = 0; at < lines.size(); ++at) {
        if (lines[at].rfind("request ", 0) != 0) continue;
        const std::string id = lines[at].substr(8);
        std::vector<std::string> early;
        size_t kept = 0;
        for (size_t i = 0; i < at; ++i) {
            if (lines[i] == "data-ready " + id || lines[i] == "workflow-ready " + id)
                early.push_back(lines[i]);
            else
                lines[kept++] = lines[i];
        }
        if (early.empty()) continue;
        // The slots from kept to at hold the request line and its early callbacks now.
        lines[kept] = lines[at];
        std::copy(early.begin(), early.end(), lines.begin() + static_cast<std::ptrdiff_t>(kept) + 1);
        at = kept + early.size();
    }
    return lines;
}

}  // namespace controller_tests

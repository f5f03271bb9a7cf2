#pragma once
// An ordered list of request header fields; duplicates stay in the order added.
#include <string>
#include <utility>
#include <vector>

namespace orvex::zol::internal {

class HttpHeaders {
public:
    using List = std::vector<std::pair<std::string, std::string>>;
    // Appends (name, value) at the end of the list.
    static void AddHeader(const std::string& name, const std::string& value, List& headers) {
        headers.emplace_back(name, value);
    }
};

}  // namespace orvex::zol::internal

#pragma once
// One request header as the HTTP layer sends it.
#include <string>

namespace gde {

struct HTTPHeader {
    std::string name;
    std::string value;
    bool operator==(const HTTPHeader&) const = default;
};

}  // namespace gde

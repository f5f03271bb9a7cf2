#pragma once
#include <cstdint>
#include <ostream>

namespace vantrel {

enum class NetworkState : uint32_t { offline = 0, online = 1 };

// "offline", "online", or "(unknown)" for any other value.
const char* toString(NetworkState state);
std::ostream& operator<<(std::ostream& out, NetworkState state);

}  // namespace vantrel

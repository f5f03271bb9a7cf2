#pragma once
// A port on 127.0.0.1 that nothing listened on when asked (the system's pick for a bound socket).
#include <cstdint>

namespace lumaris::testing {

// 0 when no socket could be bound.
uint16_t UnusedLoopbackPort();

}  // namespace lumaris::testing

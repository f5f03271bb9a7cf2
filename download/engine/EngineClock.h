#pragma once
// Wall-clock seconds and sleeping as the engine's timers use them; tests replace both.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <thread>

namespace gde {

using SecondsClock = std::function<uint64_t()>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;

inline uint64_t wallClockSeconds() {
    return static_cast<uint64_t>(std::time(nullptr));
}

inline void sleepFor(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

}  // namespace gde

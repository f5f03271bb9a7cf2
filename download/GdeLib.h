#pragma once
// The engine's library reference: its existence means that the engine log is set up.
#include <cstdint>

namespace gde {

constexpr const char* kGdeVersion = "6.0.0.13";

struct GdeLib;
using GdeLibRef = GdeLib*;

// Sets up the engine log and writes its start lines. 0; 30 when the reference is already set.
int32_t initGdeLib(GdeLibRef* ref);
// Writes the end line and closes the engine log. 0; -3 for a null reference.
int32_t closeGdeLib(GdeLibRef* ref);

}  // namespace gde

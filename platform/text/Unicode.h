#pragma once
// Unicode normalisation of UTF-8 text (GLib).
#include <string>

namespace lumaris::platform {

// The canonical composition (NFC) of the text; the text unchanged when it is not valid UTF-8.
std::string PrecomposedUtf8(const std::string& text);

}  // namespace lumaris::platform

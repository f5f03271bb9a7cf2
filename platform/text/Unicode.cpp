/*
 * Composes UTF-8 text to NFC through GLib, copying the result into a std::string before freeing
 * GLib's buffer.
 */
#include "platform/text/Unicode.h"

#include <glib.h>

namespace lumaris::platform {

std::string PrecomposedUtf8(const std::string& text) {
    gchar* composed = g_utf8_normalize(text.data(), static_cast<gssize>(text.size()), G_NORMALIZE_NFC);
    if (!composed) return text;
    std::string out(composed);
    g_free(composed);
    return out;
}

}  // namespace lumaris::platform

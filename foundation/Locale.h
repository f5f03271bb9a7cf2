#pragma once
// The installer's user-interface locale, chosen from the user's preferred languages.
#include <string>

namespace OOBEUtils {

// One of the supported locales, "fr_MA", "en_AE", "en_IL", or "en_US" when nothing matches; always true.
bool GetPreferredLocale(std::string& out);

// One table lookup with the shortening and lower-casing fallbacks; out is written only on a hit.
bool LookupSupportedLocale(const std::string& tag, std::string& out);

}  // namespace OOBEUtils

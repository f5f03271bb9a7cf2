/*
 * Maps the user's preferred language tags to one of the locales the installer supports. The
 * preferred tags are tried in order, and the first one that resolves decides the result. Each goes
 * through two special cases and then a lookup that shortens the tag step by step against a table
 * built once and shared by later calls.
 */
#include "foundation/Locale.h"

#include <strings.h>

#include <map>

#include "platform/folders/Profile.h"

namespace OOBEUtils {
namespace {

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Built on the first call and only read afterwards; the language makes that first initialisation
// thread-safe.
const std::map<std::string, std::string>& SupportedLocales() {
    static const std::map<std::string, std::string> table = [] {
        struct Entry {
            const char* locale;
            bool bareLanguage;
        };
        static const Entry kEntries[] = {
            {"cs_CZ", true},  {"da_DK", true}, {"de_DE", true},  {"el_GR", true},  {"en_US", true},
            {"en_GB", false}, {"es_ES", true}, {"es_LA", false}, {"es_NA", false}, {"es_MX", false},
            {"fi_FI", true},  {"fr_FR", true}, {"fr_CA", false}, {"hu_HU", true},  {"it_IT", true},
            {"ja_JP", true},  {"ko_KR", true}, {"nb_NO", true},  {"nl_NL", true},  {"pl_PL", true},
            {"pt_BR", true},  {"ro_RO", true}, {"ru_RU", true},  {"sv_SE", true},  {"tr_TR", true},
            {"uk_UA", true},  {"zh_CN", true}, {"zh_TW", false},
        };
        std::map<std::string, std::string> m;
        for (const Entry& e : kEntries) {
            std::string locale = e.locale;
            std::string lower = Lower(locale);
            std::string dashed = lower;
            // Relies on a two-letter language, which puts the separator at index 2: "pt_br"
            // becomes "pt-br".
            dashed[2] = '-';
            m[locale] = locale;
            m[dashed] = locale;
            m[lower] = locale;
            // Only one entry per language may set the flag, as a later one would overwrite it:
            // "en" gives en_US, not en_GB.
            if (e.bareLanguage) m[locale.substr(0, 2)] = locale;
        }
        m["zh-Hans"] = "zh_CN";
        for (const char* key : {"zh-Hant", "zh-hk", "zh_HK", "zh_hk"})
            m[key] = "zh_TW";
        return m;
    }();
    return table;
}

}  // namespace

bool LookupSupportedLocale(const std::string& tag, std::string& out) {
    const auto& table = SupportedLocales();
    auto hit = [&](const std::string& key) {
        auto it = table.find(key);
        if (it == table.end()) return false;
        out = it->second;
        return true;
    };
    // The cuts below add up on this one key: "de-DE-1996" shrinks to "de-DE-1", then "de-DE", and
    // hits as "de-de". "zh-Hant-TW" already hits at seven characters, before the bare "zh" could
    // turn it into zh_CN.
    std::string key = tag;
    if (hit(key)) return true;
    if (key.size() >= 8) {
        key.resize(7);
        if (hit(key)) return true;
    }
    if (key.size() >= 6) {
        key.resize(5);
        if (hit(key)) return true;
    }
    key = Lower(key);
    if (hit(key)) return true;
    size_t cut = key.find('-');
    if (cut == std::string::npos) cut = key.find('_');
    if (cut == std::string::npos) return false;
    key.resize(cut);
    return hit(key);
}

bool GetPreferredLocale(std::string& out) {
    auto profile = lumaris::platform::Profile::Current();
    for (const std::string& tag : profile->PreferredLanguages()) {
        // Handled before the lookup because the table has no entry for this language or for the
        // locales returned here.
        if (strcasecmp(tag.c_str(), "ar") == 0) {
            const std::string& current = profile->CurrentLocale();
            bool maghreb = false;
            for (const char* id : {"ar_DZ", "ar_TN", "ar_MA"})
                maghreb = maghreb || strcasecmp(current.c_str(), id) == 0;
            out = maghreb ? "fr_MA" : "en_AE";
            return true;
        }
        if (strcasecmp(tag.c_str(), "he") == 0) {
            out = "en_IL";
            return true;
        }
        if (LookupSupportedLocale(tag, out)) return true;
    }
    out = "en_US";
    return true;
}

}  // namespace OOBEUtils

/*
 * Turns enumeration values into text and text into values by searching small constant tables of
 * pairs. Where an enumeration converts both ways, one table serves both directions, so the two
 * cannot drift apart. The public functions only pick a table and a fallback; two shared templates
 * do the search. No conversion reports failure to its caller: an unmatched input yields the
 * fallback.
 */
#include "vantrel/core/types/Enumerations.h"

#include <array>
#include <utility>

#include "vantrel/core/types/Log.h"

namespace vantrel {
namespace {

template <class E, size_t N>
using TextTable = std::array<std::pair<const char*, E>, N>;

// Scans in table order and copies the matching text into the returned string. A value cast from an
// unlisted number, such as 9 for an Environment, matches no entry and gives the caller's
// substitute text.
template <class E, size_t N>
std::string TextOf(const TextTable<E, N>& table, E value, const char* other) {
    for (const auto& [text, entry] : table)
        if (entry == value) return text;
    return other;
}

// The first entry whose text equals the text; otherwise the fallback, with
// "unknown <what>: <text> defaulting to <fallbackText>".
template <class E, size_t N>
E FromText(const TextTable<E, N>& table, const std::string& text, E fallback, const char* function, const char* what,
           const char* fallbackText) {
    for (const auto& [name, entry] : table)
        if (text == name) return entry;
    // The warning depends on an installed logger that admits warn; the fallback is returned either
    // way.
    VANTREL_LOG_FN(warn, "types", function, "unknown " << what << ": " << text << " defaulting to " << fallbackText);
    return fallback;
}

// The size must equal the number of entries. A larger one still compiles, but leaves trailing
// pairs with a null text, which the string comparison in FromText must not meet.
constexpr TextTable<Environment, 2> kEnvironments = {{{"prod", Environment::prod}, {"stage", Environment::stage}}};
constexpr TextTable<LogLevel, 7> kLogLevels = {{{"off", LogLevel::off},
                                                {"always", LogLevel::always},
                                                {"error", LogLevel::error},
                                                {"warn", LogLevel::warn},
                                                {"info", LogLevel::info},
                                                {"debug", LogLevel::debug},
                                                {"trace", LogLevel::trace}}};
constexpr TextTable<SourceType, 2> kSourceTypes = {{{"host", SourceType::host}, {"component", SourceType::component}}};
// UNKNOWN has no entry, so both directions reach it through their fallbacks, and parsing the text
// "UNKNOWN" also logs the warning.
constexpr TextTable<SourceCategory, 4> kSourceCategories = {{{"DESKTOP", SourceCategory::DESKTOP},
                                                             {"MOBILE", SourceCategory::MOBILE},
                                                             {"WEB", SourceCategory::WEB},
                                                             {"SERVICE", SourceCategory::SERVICE}}};
constexpr TextTable<Consent, 3> kConsents = {
    {{"default", Consent::Default}, {"true", Consent::True}, {"false", Consent::False}}};
constexpr TextTable<TriBool, 3> kTriBools = {
    {{"default", TriBool::Default}, {"false", TriBool::False}, {"true", TriBool::True}}};

}  // namespace

std::string toString(Environment value) {
    return TextOf(kEnvironments, value, "unknown");
}

std::string toString(LogLevel value) {
    return TextOf(kLogLevels, value, "unknown");
}

std::string toString(SourceCategory value) {
    return TextOf(kSourceCategories, value, "UNKNOWN");
}

std::string toString(TriBool value) {
    return TextOf(kTriBools, value, "default");
}

Environment environmentFromString(const std::string& text) {
    // __func__ is taken here so that the log line names this function and not the shared template.
    // "prod" gives prod, while "PROD" or an empty text gives stage.
    return FromText(kEnvironments, text, Environment::stage, __func__, "environment", "stage");
}

LogLevel logLevelFromString(const std::string& text) {
    return FromText(kLogLevels, text, LogLevel::error, __func__, "loglevel", "error");
}

SourceType sourceTypeFromString(const std::string& text) {
    return FromText(kSourceTypes, text, SourceType::component, __func__, "source type", "component");
}

SourceCategory sourceCategoryFromString(const std::string& text) {
    return FromText(kSourceCategories, text, SourceCategory::UNKNOWN, __func__, "source category", "UNKNOWN");
}

Consent consentFromString(const std::string& text) {
    return FromText(kConsents, text, Consent::Default, __func__, "consent", "default");
}

TriBool triBoolFromString(const std::string& text) {
    return FromText(kTriBools, text, TriBool::Default, __func__, "tribool", "default");
}

}  // namespace vantrel

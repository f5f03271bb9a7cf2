/*
 * Supplies the fixed inputs and the text readers the event tests share. FixedMachine gives the
 * keys for a ProfileScope, and TestConfig, with the rules of BuiltInValidation, gives the config
 * for an IngestConfigProvider; the tests repeat these values in their golden texts, so both have
 * to change together. KeysOf and MemberOf parse a payload, while Masked works on the raw text and
 * so keeps its member order.
 */
#pragma once
// Shared pieces of the event-model tests: a profile that fixes the system answers, the built-in
// validation rules, and readers for payload texts.
#include <json/value.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "testing/support/ProfileScope.h"
#include "vantrel/core/json/Json.h"
#include "vantrel/core/utils/NetworkStatus.h"
#include "vantrel/ingest/event/IngestConfig.h"

namespace vantrel::testing {

inline Json::Value FixedMachine() {
    Json::Value keys;
    keys["osVersion"] = "12.3.1";
    keys["currentLocale"] = "de_CH";
    keys["hardwareSerial"] = "C02XK1ABJG5H";
    keys["hardwareModel"] = "MacBookPro16,1";
    keys["cpu"]["brand"] = "Test CPU @ 2.40GHz";
    keys["cpu"]["cores"] = 6;
    keys["cpu"]["frequencyHz"] = Json::UInt64(2400000000u);
    // The cast picks a 64-bit JSON number: 17179869184 (16 GiB) does not fit in 32 bits.
    keys["memoryBytes"] = Json::UInt64(17179869184u);
    return keys;
}

// The rules of the built-in ingest document.
inline service::config::ingest::ValidationSettings BuiltInValidation() {
    using service::config::ingest::ValidationRule;
    service::config::ingest::ValidationSettings settings;
    settings.flag = true;
    // An empty pattern accepts a value of any type, even an object. The last argument is the
    // default appended when the key is missing, and the defaults below match their own patterns.
    settings.rules["event.workflow"] = ValidationRule(true, "", "Unknown");
    settings.rules["event.category"] = ValidationRule(true, "^(DESKTOP|WEB|MOBILE|SERVICE|UNKNOWN)$", "UNKNOWN");
    // Each word has to start with a capital: "Two Words" passes, "lower Case" does not. A run of
    // capitals can be grouped in many ways, so a long one that fails in the end is costly to
    // match.
    settings.rules["event.subcategory"] = ValidationRule(true, "^(?:[A-Z][^\\s]*\\s*)+$", "Unknown");
    settings.rules["event.type"] = ValidationRule(true, "^[a-z]+$", "unknown");
    settings.rules["event.subtype"] = ValidationRule(true, "^[a-z0-9-]+$", "unknown");
    return settings;
}

inline service::config::ingest::Config TestConfig() {
    service::config::ingest::Config config;
    config.project = "proj-key";
    config.environment = Environment::prod;
    config.sourceCategory = SourceCategory::DESKTOP;
    config.validation = BuiltInValidation();
    config.metaEventEnabled = true;
    return config;
}

// Member names of the object text (or of its member at the given key), in order.
inline std::vector<std::string> KeysOf(const std::string& text, const std::string& member = "") {
    // Unparsable text, a missing member and a member that is not an object give an empty list
    // alike. The member is one top-level key, not a path as in MemberOf.
    json::Document document;
    std::vector<std::string> keys;
    if (!json::parseObject(document, text)) return keys;
    const json::Value* object = &document;
    if (!member.empty()) {
        const auto found = document.FindMember(member.c_str());
        if (found == document.MemberEnd() || !found->value.IsObject()) return keys;
        object = &found->value;
    }
    for (auto it = object->MemberBegin(); it != object->MemberEnd(); ++it) keys.emplace_back(it->name.GetString());
    return keys;
}

// The compact text of one member (a string bare), or "<absent>".
inline std::string MemberOf(const std::string& text, const std::string& path) {
    json::Document document;
    if (!json::parseObject(document, text)) return "<invalid>";
    const json::Value* value = &document;
    size_t start = 0;
    while (true) {
        // Steps are split at '/' because keys such as event.guid contain dots. At the last step
        // slash is npos, and the huge count makes substr run to the end.
        const size_t slash = path.find('/', start);
        const std::string name = path.substr(start, slash - start);
        if (!value->IsObject()) return "<absent>";
        const auto found = value->FindMember(name.c_str());
        if (found == value->MemberEnd()) return "<absent>";
        value = &found->value;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return json::toString(*value);
}

// Guids and millisecond time stamps replaced by fixed marks.
inline std::string Masked(const std::string& text) {
    // Only lower-case hex matches, and the time needs three millisecond digits and an offset like
    // +0100, so a value in another shape stays visible and breaks the comparison.
    static const std::regex guid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    static const std::regex time("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d{4}");
    return std::regex_replace(std::regex_replace(text, guid, "GUID"), time, "TIME");
}

}  // namespace vantrel::testing

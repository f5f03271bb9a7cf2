/*
 * Applies the configured rules to one assembled event, working on its parsed form and writing the
 * text back at the end. The provider supplies the flag and the rules at the time of the call, so a
 * refreshed configuration takes effect with the next event.
 */
#include "vantrel/ingest/event/EventValidator.h"

#include <stdexcept>

#include <boost/regex.hpp>

#include "vantrel/core/json/Json.h"
#include "vantrel/core/types/ErrorCategories.h"
#include "vantrel/core/types/Log.h"
#include "vantrel/ingest/event/IngestConfig.h"

namespace vantrel {

namespace {

constexpr const char* kModule = "event.validator";

// A whole-text match. A pattern that exceeds the matcher's work limit on this text fails the rule.
bool matches(const boost::regex& pattern, const std::string& text) {
    try {
        return boost::regex_match(text, pattern);
    } catch (const std::runtime_error&) {
        return false;
    }
}

}  // namespace

void EventValidator::validate(std::string& event, TriBool mode) const {
    json::Document document;
    if (!json::parseObject(document, event)) throw makeSystemError(errc::invalid_json);
    if (mode == TriBool::False) return;
    if (mode == TriBool::Default && !configProvider_.getValidationFlag()) return;

    // A copy, so the rules can be walked without a lock while the provider's record is replaced.
    const service::config::ingest::ValidationSettings settings = configProvider_.getValidation();
    const char* failed = nullptr;
    for (const auto& [key, rule] : settings.rules) {
        // Refers to the key's characters without copying them, which is enough for a lookup. The
        // member added below copies key and value into the document's allocator.
        const json::Value name(rapidjson::StringRef(key.data(), key.size()));
        const auto member = document.FindMember(name);
        bool passed = true;
        if (member != document.MemberEnd()) {
            // A present attribute without a pattern passes whatever its value.
            passed = !rule.pattern || matches(*rule.pattern, json::toString(member->value));
        } else if (rule.required) {
            // A missing required attribute passes only with a non-empty default, which is appended
            // without being matched against the pattern.
            passed = !rule.defaultValue.empty();
            if (passed) {
                auto& allocator = document.GetAllocator();
                document.AddMember(json::Value(key.data(), key.size(), allocator),
                                   json::Value(rule.defaultValue.data(), rule.defaultValue.size(), allocator), allocator);
            }
        }
        if (!passed) {
            failed = key.c_str();
            VANTREL_LOGF(warn, kModule, "Invalid attribute: %s", failed);
            break;
        }
    }
    event = json::toString(document);
    if (failed) throw makeSystemError(errc::invalid_event_format);
}

}  // namespace vantrel

/*
 * Checks how EventValidator treats an event text under a set of rules: it appends defaults for
 * missing keys and throws at the first value that breaks its rule. Validate wraps one run and
 * returns both the error code and the text afterwards, because the text is edited in place and may
 * have changed before a throw. The mode decides whether rules apply: True applies them, False does
 * not, and Default follows the flag in the config.
 */
#include "vantrel/ingest/event/EventValidator.h"

#include <gtest/gtest.h>

#include "testing/vantrel/CaptureLogger.h"
#include "vantrel/core/types/ErrorCategories.h"
#include "vantrel/ingest/event/tests/EventTesting.h"

namespace vantrel {
namespace {

using lumaris::testing::ScopedCaptureLogger;
using service::config::ingest::ValidationRule;

struct Outcome {
    int code;
    std::string text;
};

// Takes the event by value, so the validator edits this copy and the caller's text stays as it was
// for comparison. A code of 0 means that validate returned normally.
Outcome Validate(IngestConfigProvider& provider, std::string event, TriBool mode) {
    EventValidator validator(provider);
    try {
        validator.validate(event, mode);
    } catch (const std::system_error& e) {
        EXPECT_EQ(&e.code().category(), &vantrelCategory());
        return {e.code().value(), event};
    }
    return {0, event};
}

// The five defaults in the order of the rule map.
std::string Defaults(const service::config::ingest::ValidationSettings& settings) {
    // Each piece starts with a comma so that it can follow other members; a caller that opens an
    // object with it drops the first character. The order comes from the provider's own map, so
    // the tests need not assume one.
    std::string text;
    for (const auto& [key, rule] : settings.rules) text += ",\"" + key + "\":\"" + rule.defaultValue + "\"";
    return text;
}

TEST(EventValidator, BuiltInRules) {
    IngestConfigProvider provider("g", testing::TestConfig());
    const std::string defaults = Defaults(provider.getValidation());
    // event.workflow may hold an object because its rule has an empty pattern; the other four
    // values match theirs, so the text must come back unchanged.
    const std::string valid =
        "{\"event.workflow\":{\"any\":1},\"event.category\":\"WEB\",\"event.subcategory\":\"Two Words\","
        "\"event.type\":\"info\",\"event.subtype\":\"a-1\"}";
    struct Case {
        std::string event;
        TriBool mode;
        int code;
        std::string after;  // empty: unchanged
    };
    // In False mode a value that breaks its rule passes, but a text that is not a JSON object is
    // refused in all three modes.
    const Case cases[] = {
        {"{}", TriBool::True, 0, "{" + defaults.substr(1) + "}"},
        {valid, TriBool::True, 0, ""},
        {"{\"event.workflow\":5,\"event.category\":\"WEB\",\"event.subcategory\":\"X\",\"event.type\":\"a\","
         "\"event.subtype\":\"b\"}",
         TriBool::Default, 0, ""},
        {"{\"event.type\":\"Info\"}", TriBool::True, errc::invalid_event_format, ""},
        {"{\"event.type\":5}", TriBool::True, errc::invalid_event_format, ""},
        {"{\"event.subtype\":\"\"}", TriBool::True, errc::invalid_event_format, ""},
        {"{\"event.subcategory\":\"lower Case\"}", TriBool::True, errc::invalid_event_format, ""},
        {"{\"event.category\":\"desktop\"}", TriBool::Default, errc::invalid_event_format, ""},
        {"{\"event.type\":\"Info\"}", TriBool::False, 0, "{\"event.type\":\"Info\"}"},
        {"[]", TriBool::False, errc::invalid_json, "[]"},
        {"{\"a\":", TriBool::True, errc::invalid_json, "{\"a\":"},
        {"\"text\"", TriBool::Default, errc::invalid_json, "\"text\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        const Outcome outcome = Validate(provider, c.event, c.mode);
        EXPECT_EQ(outcome.code, c.code);
        if (!c.after.empty()) EXPECT_EQ(outcome.text, c.after);
        // An empty after is checked only on success. When a rule fails, the text may already carry
        // defaults, depending on where that rule stands in the map.
        if (c.code == 0 && c.after.empty()) EXPECT_EQ(outcome.text, c.event);
    }
}

TEST(EventValidator, OneWarnLineForTheFirstFailingRuleAndEarlierDefaultsKept) {
    auto config = testing::TestConfig();
    config.validation.rules = {};
    config.validation.rules["a.first"] = ValidationRule(true, "", "dflt");
    IngestConfigProvider provider("g", config);
    // Find the map's order, then add a failing rule after the first one.
    config.validation.rules["z.bad"] = ValidationRule(true, "^[a-z]+$", "");
    // Both values break their rules, so whichever key the map yields first is the one reported,
    // and the other must add no line.
    config.validation.rules["y.bad"] = ValidationRule(true, "^[a-z]+$", "");
    provider.updateConfig(config);
    ScopedCaptureLogger logger(LogLevel::trace);
    const Outcome outcome = Validate(provider, "{\"y.bad\":\"X\",\"z.bad\":\"Y\"}", TriBool::True);
    EXPECT_EQ(outcome.code, errc::invalid_event_format);
    const auto warns = logger->messagesStartingWith("Invalid attribute: ");
    ASSERT_EQ(warns.size(), 1u);
    // The defaults of the rules before the failing one are in the rewritten text.
    std::string expected = "{\"y.bad\":\"X\",\"z.bad\":\"Y\"";
    // Replays the map up to the reported key. With the order a.first, y.bad, z.bad the default is
    // expected in the text; if a bad key comes before a.first, the text is expected unchanged.
    for (const auto& [key, rule] : provider.getValidation().rules) {
        if ("Invalid attribute: " + key == warns[0]) break;
        if (key == "a.first") expected += ",\"a.first\":\"dflt\"";
    }
    EXPECT_EQ(outcome.text, expected + "}");
    EXPECT_EQ(logger->lines()[0].level, LogLevel::warn);
    EXPECT_EQ(logger->lines()[0].module, "event.validator");
}

TEST(EventValidator, TypeRuleWarnsWithTheKey) {
    IngestConfigProvider provider("g", testing::TestConfig());
    auto config = testing::TestConfig();
    config.validation.rules = {{"event.type", ValidationRule(true, "^[a-z]+$", "unknown")}};
    provider.updateConfig(config);
    ScopedCaptureLogger logger(LogLevel::trace);
    EXPECT_EQ(Validate(provider, "{\"event.type\":\"Info\"}", TriBool::True).code, errc::invalid_event_format);
    // The whole log down to trace is this one line: it names the key and leaves out the value.
    EXPECT_EQ(logger->messages(), std::vector<std::string>{"Invalid attribute: event.type"});
}

TEST(EventValidator, FlagOffLeavesDefaultModeUntouchedButTrueStillValidates) {
    auto config = testing::TestConfig();
    config.validation.flag = false;
    IngestConfigProvider provider("g", config);
    // The space inside the braces would be lost if the text were parsed and written again in
    // compact form, so it shows that nothing was rewritten.
    EXPECT_EQ(Validate(provider, "{ }", TriBool::Default).text, "{ }");
    EXPECT_EQ(Validate(provider, "{\"event.type\":\"Info\"}", TriBool::Default).code, 0);
    EXPECT_EQ(Validate(provider, "{\"event.type\":\"Info\"}", TriBool::True).code, errc::invalid_event_format);
}

TEST(EventValidator, AValueThatExhaustsTheMatcherFailsTheRule) {
    // Both texts make the matcher give up (its work or stack limit) instead of answering.
    auto config = testing::TestConfig();
    // A run of 5000 letters a can be split into a and aa in a vast number of ways, and none is
    // followed by the b or c the pattern needs.
    config.validation.rules["event.x"] = ValidationRule(false, "^(a|aa)*(b|c)$", "");
    IngestConfigProvider provider("g", config);
    const std::string valid = ",\"event.workflow\":\"w\",\"event.category\":\"WEB\",\"event.type\":\"a\",\"event.subtype\":\"b\"";
    struct Case {
        std::string event;
        std::string key;
    };
    const Case cases[] = {
        {"{\"event.subcategory\":\"" + std::string(3000, 'A') + " a\"" + valid + "}", "event.subcategory"},
        {"{\"event.subcategory\":\"X\",\"event.x\":\"" + std::string(5000, 'a') + "\"" + valid + "}", "event.x"},
    };
    // The other values present match their rules, so the warn line has to name the exhausted key.
    // Giving up counts as a mismatch and not as a pass.
    for (const auto& c : cases) {
        ScopedCaptureLogger logger(LogLevel::warn);
        EXPECT_EQ(Validate(provider, c.event, TriBool::True).code, errc::invalid_event_format);
        EXPECT_TRUE(logger->has("Invalid attribute: " + c.key));
    }
}

}  // namespace
}  // namespace vantrel

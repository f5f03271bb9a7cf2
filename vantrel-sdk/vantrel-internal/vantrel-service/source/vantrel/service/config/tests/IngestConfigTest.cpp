/*
 * Exercises the ingest record through its public interface: the built-in defaults, the rules for
 * applying a document on top of them, and what is kept and logged when parsing fails. Most tests
 * take a fresh copy from defaultConfig, apply a small document with overwriteWith and compare
 * fields. Tests of enumerated texts and of failures also capture the log, since a fallback or a
 * broken document is reported there and not by an exception. Where a default could hide the
 * result, the field is first set to another value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/regex.hpp>

#include "testing/vantrel/CaptureLogger.h"
#include "vantrel/service/config/IngestConfig.h"

namespace {

using lumaris::testing::ScopedCaptureLogger;
using vantrel::service::config::ingest::Config;
using vantrel::service::config::ingest::defaultConfig;

// Wraps raw member text in the two outer objects: group event with "batchSize":60 gives
// {"reserved":{"event":{"batchSize":60}}}. The members are inserted unescaped, so a test can pass
// several members, repeated names or values of the wrong type.
std::string Reserved(const std::string& group, const std::string& members) {
    return R"({"reserved":{")" + group + R"(":{)" + members + "}}}";
}

// Compares the parsed fields directly, without the text form that ConfigFieldsTest uses, so a
// failure here points at parsing and not at printing.
TEST(IngestConfig, BuiltInRecordHoldsTheDocumentsValues) {
    const Config c = defaultConfig();
    EXPECT_EQ(c.project, "unknown-project-key");
    EXPECT_EQ(c.apiKey, "unknown-api-key");
    EXPECT_EQ(c.environment, vantrel::Environment::stage);
    EXPECT_EQ(c.sourceType, vantrel::SourceType::component);
    EXPECT_EQ(c.sourceCategory, vantrel::SourceCategory::UNKNOWN);
    EXPECT_EQ(c.consent, vantrel::Consent::Default);
    EXPECT_TRUE(c.validation.flag);
    EXPECT_TRUE(c.encryptionEnabled);
    // The length alone is compared, which keeps the text of the passphrase out of the test and its
    // failure output.
    EXPECT_EQ(c.encryptionPassphrase.size(), 6u);
    EXPECT_TRUE(c.submitParams.batch);
    EXPECT_TRUE(c.submitParams.auth);
    EXPECT_EQ(c.submitParams.validate, vantrel::TriBool::Default);
    // Vector equality also checks order and count, so an added, dropped or moved prefix fails.
    EXPECT_EQ(c.standardKeyPrefixes,
              (std::vector<std::string>{"context.", "env.", "event.", "exp.", "source.", "user.", "entity."}));
    EXPECT_EQ(c.batchSize, 50u);
    EXPECT_EQ(c.batchInterval, 30000u);
    EXPECT_EQ(c.pauseInterval, 300000u);
    EXPECT_TRUE(c.orphanInstanceEnabled);
    EXPECT_FALSE(c.flushOnStopEnabled);
    EXPECT_TRUE(c.metaEventEnabled);
    EXPECT_EQ(c.eventFileRotationSize, 10485760u);
    EXPECT_EQ(c.eventFileRetentionPeriod, 2592000000u);
    // 10737418240 is 10 GiB and does not fit 32 bits; a narrower field or parser callback would
    // cut it short.
    EXPECT_EQ(c.eventFolderSize, 10737418240u);
    EXPECT_EQ(c.invalidEventFileRotationSize, 10485760u);
    EXPECT_EQ(c.invalidEventFileRetentionPeriod, 2592000000u);
    EXPECT_EQ(c.invalidEventFolderSize, 10737418240u);
    EXPECT_TRUE(c.heartbeat.enabled);
    EXPECT_EQ(c.heartbeat.urn, "");
    EXPECT_EQ(c.heartbeat.interval, 43200000u);
    EXPECT_EQ(c.profiler.cpuSampleInterval, 3600000u);
    EXPECT_EQ(c.profiler.cpuSampleCount, 12u);
    EXPECT_EQ(c.profiler.memorySampleInterval, 3600000u);
    EXPECT_EQ(c.profiler.memorySampleCount, 12u);
    EXPECT_EQ(c.configService.urn, "");
    EXPECT_EQ(c.configService.ttl, 86400000u);
}

// Tests the built-in patterns by behaviour, with one text each should accept and, where possible,
// one it should refuse.
TEST(IngestConfig, BuiltInRulesAreTheFiveRequiredOnes) {
    struct Row {
        const char* name;
        const char* defaultValue;
        const char* accepted;
        const char* refused;  // null: the rule accepts everything
    };
    // The refused texts differ from valid ones mainly in case. "Install Step" passes because both
    // words begin with a capital, while "install" has none; "ui-2" uses the lower case letters,
    // digits and hyphen that a subtype allows, and "UI" does not.
    const Row rows[] = {{"event.workflow", "Unknown", "anything at all", nullptr},
                        {"event.category", "UNKNOWN", "DESKTOP", "desktop"},
                        {"event.subcategory", "Unknown", "Install Step", "install"},
                        {"event.type", "unknown", "start", "Start"},
                        {"event.subtype", "unknown", "ui-2", "UI"}};
    const Config c = defaultConfig();
    // With exactly five rules and five distinct names looked up below, no further rule can be
    // present.
    ASSERT_EQ(c.validation.rules.size(), 5u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto found = c.validation.rules.find(row.name);
        // ASSERT stops the test before the end iterator would be dereferenced.
        ASSERT_NE(found, c.validation.rules.end());
        EXPECT_TRUE(found->second.required);
        EXPECT_EQ(found->second.defaultValue, row.defaultValue);
        // regex_match requires the whole text to match, not just a part of it. The pattern pointer
        // is dereferenced unchecked, so every built-in rule must carry a compiled pattern.
        EXPECT_TRUE(boost::regex_match(std::string(row.accepted), *found->second.pattern));
        if (row.refused) EXPECT_FALSE(boost::regex_match(std::string(row.refused), *found->second.pattern));
    }
}

// Changing one copy must not leak into the record that later calls copy from.
TEST(IngestConfig, CopiesAreIndependentAndShareCompiledPatterns) {
    Config first = defaultConfig();
    first.batchSize = 7;
    first.standardKeyPrefixes.clear();
    const Config second = defaultConfig();
    EXPECT_EQ(second.batchSize, 50u);
    EXPECT_EQ(second.standardKeyPrefixes.size(), 7u);
    // Compares addresses, not pattern text: copying a record copies the shared_ptr, so expressions
    // are not compiled again for each copy.
    EXPECT_EQ(first.validation.rules.at("event.type").pattern.get(), second.validation.rules.at("event.type").pattern.get());
}

// A value that is not a plain non-negative integer must leave the default of 50 in place, without
// rounding or conversion.
TEST(IngestConfig, WrongTypesNegativesAndFractionsChangeNothing) {
    struct Row {
        const char* members;
        uint64_t batchSize;
    };
    // Just one row changes the field, the integer 60 under the exact name. 60.5 would show
    // truncation as 60, "60" in quotes would show conversion from text, and "BatchSize" shows that
    // names are case sensitive. The last two rows check that a number nested inside an object or
    // array is not taken for the member itself.
    const Row rows[] = {{R"("batchSize":-5)", 50},        {R"("batchSize":50.5)", 50}, {R"("batchSize":"60")", 50},
                        {R"("batchSize":5e1)", 50},       {R"("batchSize":null)", 50}, {R"("batchSize":true)", 50},
                        {R"("batchSize":60.5)", 50},      {R"("batchSize":60)", 60},   {R"("BatchSize":60)", 50},
                        {R"("batchSize":{"a":60})", 50}, {R"("batchSize":[60])", 50}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.members);
        // A fresh copy for each row, so the 60 applied by one row cannot carry over to the next.
        Config c = defaultConfig();
        c.overwriteWith(Reserved("event", row.members));
        EXPECT_EQ(c.batchSize, row.batchSize);
    }
}

// Members count by their full path: a batchSize under "other" and a ttl under an unknown group
// match known names but sit in the wrong place, so they are skipped with everything below them.
TEST(IngestConfig, EmptyAndUnknownDocumentsChangeNothing) {
    for (const char* document : {"{}", R"({"other":{"batchSize":1}})", R"({"reserved":{"unknown":{"ttl":1}}})"}) {
        SCOPED_TRACE(document);
        Config c = defaultConfig();
        c.overwriteWith(document);
        EXPECT_EQ(c.batchSize, 50u);
        EXPECT_EQ(c.configService.ttl, 86400000u);
        EXPECT_EQ(c.validation.rules.size(), 5u);
    }
}

// Spelling must match exactly, including case. An unknown text does not leave the field alone as a
// wrong type does; it sets the fallback and logs a warning.
TEST(IngestConfig, EnumeratedTextsConvertWithFallbacksAndWarnings) {
    struct Row {
        const char* member;
        const char* text;
        const char* warning;  // null: none
    };
    const Row rows[] = {
        {"environment", "prod", nullptr},
        {"environment", "PROD", "unknown environment: PROD defaulting to stage"},
        {"sourceType", "host", nullptr},
        {"sourceCategory", "web", "unknown source category: web defaulting to UNKNOWN"},
        {"sourceCategory", "WEB", nullptr},
        {"consent", "false", nullptr},
        {"consent", "no", "unknown consent: no defaulting to default"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.member) + "=" + row.text);
        // The built-in document's own category text warns once, when it is first parsed: before the capture.
        Config c = defaultConfig();
        ScopedCaptureLogger logger;
        // The built-in environment is already stage, so starting from prod is what makes the
        // fallback visible: "PROD" must move the field to stage, whereas an ignored value would
        // leave prod.
        c.environment = vantrel::Environment::prod;
        c.overwriteWith(std::string(R"({"setup":{"ingest":{")") + row.member + R"(":")" + row.text + R"("}}})");
        const std::string member = row.member;
        if (member == "environment")
            EXPECT_EQ(c.environment, std::string(row.text) == "prod" ? vantrel::Environment::prod : vantrel::Environment::stage);
        if (member == "sourceType") EXPECT_EQ(c.sourceType, vantrel::SourceType::host);
        // For "web" the result equals the built-in value, so the warning checked below is what
        // shows that the text was read and rejected.
        if (member == "sourceCategory")
            EXPECT_EQ(c.sourceCategory, row.warning ? vantrel::SourceCategory::UNKNOWN : vantrel::SourceCategory::WEB);
        if (member == "consent")
            EXPECT_EQ(c.consent, row.warning ? vantrel::Consent::Default : vantrel::Consent::False);
        // Rows without a warning must log nothing that starts with "unknown", so an accepted text
        // cannot also be reported as a fallback.
        if (row.warning) EXPECT_TRUE(logger->has(row.warning));
        else EXPECT_TRUE(logger->messagesStartingWith("unknown").empty());
    }
}

// The member accepts a JSON boolean or a text, and both forms of true give the same result.
TEST(IngestConfig, ValidateTakesBoolsAndTexts) {
    struct Row {
        const char* value;
        vantrel::TriBool expected;
    };
    const Row rows[] = {{"true", vantrel::TriBool::True},
                        {"false", vantrel::TriBool::False},
                        {R"("default")", vantrel::TriBool::Default},
                        {R"("true")", vantrel::TriBool::True},
                        {"1", vantrel::TriBool::False}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        Config c = defaultConfig();
        // Starting from False lets the last row show that the number 1 is ignored: taken as a
        // truth value it would give True, and a reset would give Default.
        c.submitParams.validate = vantrel::TriBool::False;
        c.overwriteWith(Reserved("event", std::string(R"("submitParams":{"validate":)") + row.value + "}"));
        EXPECT_EQ(c.submitParams.validate, row.expected);
    }
}

// Starts from an empty record, so the rules found afterwards come from this document alone. The
// second "a" is dropped as a whole and not merged into the first. The unclosed group in "c" cannot
// be compiled and ends the parse, so "d" and the flag after the rules are not reached.
TEST(IngestConfig, RuleMergesKeepTheFirstRuleAndStopAtABadPattern) {
    ScopedCaptureLogger logger;
    Config c;
    c.overwriteWith(Reserved("validation", R"("rules":{
        "a":{"required":true,"default":"x"},
        "b":{"pattern":"^b$"},
        "a":{"pattern":"^never$","default":"y"},
        "c":{"pattern":"(unclosed"},
        "d":{"pattern":"^d$"}}, "flag":false)"));
    EXPECT_EQ(c.validation.rules.size(), 2u);
    ASSERT_EQ(c.validation.rules.count("a"), 1u);
    EXPECT_TRUE(c.validation.rules.at("a").required);
    EXPECT_EQ(c.validation.rules.at("a").defaultValue, "x");
    // The first "a" names no pattern, yet its pointer is dereferenced here: a parsed rule is
    // expected to hold an expression that accepts anything. It also shows that "^never$" from the
    // repeated entry was not taken over.
    EXPECT_TRUE(boost::regex_match(std::string("anything"), *c.validation.rules.at("a").pattern));
    EXPECT_FALSE(c.validation.rules.at("b").required);
    EXPECT_TRUE(c.validation.flag);  // after the failure nothing more is read
    // A pattern that fails to compile is reported with the same message as broken JSON, and once
    // for the whole document.
    const auto failures = logger->messagesStartingWith("failed to parse config error=json_error:18 json=");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(logger->lines().back().module, "config");
}

// Fields are written while the text is being read, and an error does not roll them back.
TEST(IngestConfig, CutDocumentKeepsWhatCameBeforeTheCut) {
    ScopedCaptureLogger logger;
    Config c = defaultConfig();
    // The three closing braces are missing. The 9 is the last character, and a number that runs up
    // to the end of the input still counts as complete, so it is applied before the error is
    // found.
    const std::string document = R"({"reserved":{"event":{"batchSize":7,"batchInterval":9)";
    c.overwriteWith(document);
    EXPECT_EQ(c.batchSize, 7u);
    EXPECT_EQ(c.batchInterval, 9u);
    const auto failures = logger->messagesStartingWith("failed to parse config error=json_error:");
    ASSERT_EQ(failures.size(), 1u);
    // The log line carries the document text after the error code, so the input that failed can be
    // identified from the log.
    EXPECT_NE(failures[0].find(" json=" + document), std::string::npos);
}

// Elements of other types are skipped without ending the array, and the order of the rest is kept.
// "b." sits in a nested array and is not flattened into the list, which leaves "a." and "c.".
TEST(IngestConfig, KeyPrefixesAppendStringsOnly) {
    Config c;
    c.overwriteWith(Reserved("event", R"("standardKeyPrefixes":["a.", 1, ["b."], "c.", null])"));
    EXPECT_EQ(c.standardKeyPrefixes, (std::vector<std::string>{"a.", "c."}));
}

}  // namespace

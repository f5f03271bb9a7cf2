/*
 * Checks the flat listing that fieldsOf produces for the ingest and session records, using the
 * built-in defaults as input. Each test turns the listing into a map and compares chosen keys with
 * a table of expected texts. Keys are the dotted JSON paths, with a number for a list element and
 * the environment name for an endpoint. Values the tables leave out are checked separately, by
 * length, by presence or by comparison with each other. A changed default in either built-in
 * document therefore shows up here as well.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "vantrel/service/config/ConfigFields.h"

namespace {

using vantrel::service::config::fieldsOf;

// Gives lookup by key. Building a map from a range keeps one entry for a repeated key, so
// duplicates vanish here and have to be found by comparing sizes.
std::map<std::string, std::string> AsMap(const vantrel::service::config::Fields& fields) {
    return std::map<std::string, std::string>(fields.begin(), fields.end());
}

// The key table of the built-in ingest document, as the driver prints it.
TEST(ConfigFields, IngestRecordPrintsTheBuiltInTable) {
    // The listing is kept beside the map because the next check needs its original length.
    const auto fields = fieldsOf(vantrel::service::config::ingest::defaultConfig());
    const auto map = AsMap(fields);
    // Equal sizes prove that no key was printed twice: two fields under one path would leave the
    // map one entry short.
    EXPECT_EQ(map.size(), fields.size());
    // Everything is compared as text: booleans as true or false, enumerations by name, numbers in
    // decimal. The table is a selection, not the full listing; for instance it names prefixes 0
    // and 6 but not those between. The doubled backslashes are C++ escapes, so the expected
    // pattern holds single ones.
    const std::map<std::string, std::string> expected = {
        {"setup.ingest.project", "unknown-project-key"},
        {"setup.ingest.apiKey", "unknown-api-key"},
        {"setup.ingest.environment", "stage"},
        {"setup.ingest.sourceType", "component"},
        {"setup.ingest.sourceCategory", "UNKNOWN"},
        {"setup.ingest.consent", "default"},
        {"reserved.validation.flag", "true"},
        {"reserved.validation.rules.event.workflow.required", "true"},
        {"reserved.validation.rules.event.workflow.pattern", ".*"},
        {"reserved.validation.rules.event.workflow.default", "Unknown"},
        {"reserved.validation.rules.event.category.pattern", "^(DESKTOP|WEB|MOBILE|SERVICE|UNKNOWN)$"},
        {"reserved.validation.rules.event.category.default", "UNKNOWN"},
        {"reserved.validation.rules.event.subcategory.pattern", "^(?:[A-Z][^\\s]*\\s*)+$"},
        {"reserved.validation.rules.event.subcategory.default", "Unknown"},
        {"reserved.validation.rules.event.type.pattern", "^[a-z]+$"},
        {"reserved.validation.rules.event.type.default", "unknown"},
        {"reserved.validation.rules.event.subtype.pattern", "^[a-z0-9-]+$"},
        {"reserved.validation.rules.event.subtype.default", "unknown"},
        {"reserved.security.encryptionEnabled", "true"},
        {"reserved.event.submitParams.batch", "true"},
        {"reserved.event.submitParams.auth", "true"},
        {"reserved.event.submitParams.validate", "default"},
        {"reserved.event.standardKeyPrefixes.0", "context."},
        {"reserved.event.standardKeyPrefixes.6", "entity."},
        {"reserved.event.batchSize", "50"},
        {"reserved.event.batchInterval", "30000"},
        {"reserved.event.pauseInterval", "300000"},
        {"reserved.event.orphanInstanceEnabled", "true"},
        {"reserved.event.flushOnStopEnabled", "false"},
        {"reserved.event.metaEventEnabled", "true"},
        {"reserved.filerotation.eventFileRotationSize", "10485760"},
        {"reserved.filerotation.eventFileRetentionPeriod", "2592000000"},
        {"reserved.filerotation.eventFolderSize", "10737418240"},
        {"reserved.filerotation.invalidEventFileRotationSize", "10485760"},
        {"reserved.filerotation.invalidEventFileRetentionPeriod", "2592000000"},
        {"reserved.filerotation.invalidEventFolderSize", "10737418240"},
        {"reserved.heartbeat.enabled", "true"},
        {"reserved.heartbeat.urn", ""},
        {"reserved.heartbeat.interval", "43200000"},
        {"reserved.profiler.cpuSampleInterval", "3600000"},
        {"reserved.profiler.cpuSampleCount", "12"},
        {"reserved.profiler.memorySampleInterval", "3600000"},
        {"reserved.profiler.memorySampleCount", "12"},
        {"reserved.config.urn", ""},
        {"reserved.config.ttl", "86400000"},
    };
    // The trace adds the key to a failure message, which would otherwise show just the two values.
    for (const auto& [key, value] : expected) {
        SCOPED_TRACE(key);
        // ASSERT rather than EXPECT, because at() below would throw for a missing key. The first
        // missing key therefore ends the test.
        ASSERT_EQ(map.count(key), 1u);
        EXPECT_EQ(map.at(key), value);
    }
    // Together with the entry for index 6 this pins the end of the list: seven prefixes, numbered
    // from 0.
    EXPECT_EQ(map.count("reserved.event.standardKeyPrefixes.7"), 0u);
    // The listing shows the length of the passphrase in place of its text, so printed
    // configurations do not reveal it. A change that printed the value itself would fail here.
    EXPECT_EQ(map.at("reserved.security.encryptionPassphrase"), "<6 bytes>");
}

// Covers the parts the ingest record lacks: number lists, endpoint maps keyed by environment, and
// the pattern lists of the domain map.
TEST(ConfigFields, SessionRecordPrintsTheBuiltInTable) {
    const auto map = AsMap(fieldsOf(vantrel::service::config::session::defaultConfig()));
    // Endpoint rows list the ttl and leave out the urn; the feedback urns are compared further
    // down. The retry list is spelled out element by element because its order matters: the waits
    // grow from 30 seconds to 15 minutes.
    const std::map<std::string, std::string> expected = {
        {"reserved.network.pollInterval", "30000"},
        {"reserved.log.prefix", "vantrel"},
        {"reserved.log.level", "info"},
        {"reserved.error.retryInterval.0", "30000"},
        {"reserved.error.retryInterval.1", "60000"},
        {"reserved.error.retryInterval.2", "300000"},
        {"reserved.error.retryInterval.3", "900000"},
        {"reserved.filerotation.logFileRotationSize", "104857600"},
        {"reserved.filerotation.logFileRetentionPeriod", "7776000000"},
        {"reserved.filerotation.logFolderSize", "1073741824"},
        {"reserved.permission.endpoint.prod.ttl", "86400000"},
        {"reserved.permission.endpoint.stage.ttl", "86400000"},
        {"reserved.identity.endpoint.prod.ttl", "86400000"},
        {"reserved.identity.endpoint.stage.ttl", "86400000"},
        {"reserved.identity.accountTypeAllowList.0", "type1"},
        {"reserved.identity.accountTypeAllowList.1", "type2"},
        {"reserved.identity.accountTypeAllowList.2", "type2e"},
        {"reserved.identity.accountTypeAllowList.3", "type3"},
        {"reserved.feedback.legacy.policy.prod.ttl", "86400000"},
        {"reserved.feedback.legacy.localization.stage.ttl", "86400000"},
        {"reserved.config.urn", ""},
        {"reserved.config.ttl", "86400000"},
    };
    for (const auto& [key, value] : expected) {
        SCOPED_TRACE(key);
        ASSERT_EQ(map.count(key), 1u);
        EXPECT_EQ(map.at(key), value);
    }
    // Index 3 is in the table and 4 must be absent, so the list has exactly four entries.
    EXPECT_EQ(map.count("reserved.error.retryInterval.4"), 0u);
    // Only presence is checked: the first pattern of an account type is printed under the type's
    // name followed by its index.
    EXPECT_EQ(map.count("reserved.identity.accountTypeDomainAllowList.type3.0"), 1u);
    // The policy and localization services of both environments are expected to name one host.
    // Comparing the other three with this one tests that without repeating the host name, so the
    // host can change in the built-in document as long as all four change together.
    const std::string feedback = map.at("reserved.feedback.legacy.policy.prod.urn");
    for (const char* key : {"reserved.feedback.legacy.policy.stage.urn", "reserved.feedback.legacy.localization.prod.urn",
                            "reserved.feedback.legacy.localization.stage.urn"})
        EXPECT_EQ(map.at(key), feedback);
}

}  // namespace

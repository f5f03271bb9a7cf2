/*
 * Checks how a session configuration starts from built-in defaults and is then changed by JSON
 * text. Most tests build a default record, pass overwriteWith a small document nested under
 * "reserved", and compare the fields afterwards. Between them they fix which settings are replaced
 * whole, which are merged, and which bad values are skipped, replaced by a fallback or end the
 * parse. Where a warning or error is expected, a capture logger is created before the overwrite so
 * that the message can be inspected.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/regex.hpp>

#include "testing/vantrel/CaptureLogger.h"
#include "vantrel/service/config/SessionConfig.h"

namespace {

using lumaris::testing::ScopedCaptureLogger;
using vantrel::Environment;
using vantrel::LogLevel;
using vantrel::service::config::session::Config;
using vantrel::service::config::session::defaultConfig;

// Nothing is escaped, so members must already be valid JSON text; the closing braces end the
// group, "reserved" and the root. Reserved("log", "\"level\":5") gives
// {"reserved":{"log":{"level":5}}}.
std::string Reserved(const std::string& group, const std::string& members) {
    return R"({"reserved":{")" + group + R"(":{)" + members + "}}}";
}

TEST(SessionConfig, BuiltInRecordHoldsTheDocumentsValues) {
    const Config c = defaultConfig();
    EXPECT_EQ(c.pollInterval, 30000u);
    EXPECT_EQ(c.prefix, "vantrel");
    EXPECT_EQ(c.level, LogLevel::info);
    EXPECT_EQ(c.retryInterval, (std::vector<uint64_t>{30000, 60000, 300000, 900000}));
    EXPECT_EQ(c.logFileRotationSize, 104857600u);
    EXPECT_EQ(c.logFileRetentionPeriod, 7776000000u);
    EXPECT_EQ(c.logFolderSize, 1073741824u);
    for (const auto* map : {&c.permissionEndpoint, &c.identityEndpoint, &c.feedbackPolicy, &c.feedbackLocalization}) {
        // The size is asserted first because at() throws on a missing key, which would hide the
        // plain mismatch.
        ASSERT_EQ(map->size(), 2u);
        for (Environment e : {Environment::prod, Environment::stage}) {
            EXPECT_FALSE(map->at(e).urn.empty());
            EXPECT_EQ(map->at(e).ttl, 86400000u);
        }
    }
    EXPECT_NE(c.identityEndpoint.at(Environment::prod).urn, c.identityEndpoint.at(Environment::stage).urn);
    EXPECT_EQ(c.accountTypeAllowList, (std::vector<std::string>{"type1", "type2", "type2e", "type3"}));
    ASSERT_EQ(c.accountTypeDomainAllowList.size(), 1u);
    ASSERT_EQ(c.accountTypeDomainAllowList.at("type3").size(), 1u);
    const auto& domain = *c.accountTypeDomainAllowList.at("type3")[0];
    // regex_match must consume the whole string. The second case shows that the dot is literal,
    // the third that a subdomain does not pass.
    EXPECT_TRUE(boost::regex_match(std::string("orvex.com"), domain));
    EXPECT_FALSE(boost::regex_match(std::string("orvexxcom"), domain));
    EXPECT_FALSE(boost::regex_match(std::string("mail.orvex.com"), domain));
    EXPECT_EQ(c.urn, "");
    EXPECT_EQ(c.ttl, 86400000u);
}

TEST(SessionConfig, LevelTakesKnownNamesOnly) {
    struct Row {
        const char* value;
        LogLevel expected;
        const char* warning;
    };
    // The values are raw JSON, so strings carry their own quotes. An unknown name moves the level
    // to error, while a number or boolean leaves the default info. A null warning means the log is
    // not checked, not that it must be empty.
    const Row rows[] = {{R"("debug")", LogLevel::debug, nullptr},
                        {R"("verbose")", LogLevel::error, "unknown loglevel: verbose defaulting to error"},
                        {"5", LogLevel::info, nullptr},
                        {"true", LogLevel::info, nullptr}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        ScopedCaptureLogger logger;
        Config c = defaultConfig();
        c.overwriteWith(Reserved("log", std::string(R"("level":)") + row.value));
        EXPECT_EQ(c.level, row.expected);
        EXPECT_EQ(c.prefix, "vantrel");
        if (row.warning) EXPECT_TRUE(logger->has(row.warning));
    }
}

TEST(SessionConfig, RetryIntervalArrayReplacesTheList) {
    struct Row {
        const char* array;
        std::vector<uint64_t> expected;
    };
    // Elements that are not non-negative integers are dropped and the rest keep their order.
    // Nested containers are skipped with their contents, so [[1], {"a":2}, 4] yields just 4, and
    // an empty array clears the four defaults.
    const Row rows[] = {{"[1000]", {1000}},
                        {R"([1000, -1, 2.5, "x", 3000])", {1000, 3000}},
                        {R"([500, -1, 2.5, "x", 700])", {500, 700}},
                        {"[]", {}},
                        {"[[1], {\"a\":2}, 4]", {4}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.array);
        Config c = defaultConfig();
        c.overwriteWith(Reserved("error", std::string(R"("retryInterval":)") + row.array));
        EXPECT_EQ(c.retryInterval, row.expected);
    }
    Config untouched = defaultConfig();
    // A string in place of the array is ignored, so the four default intervals survive.
    untouched.overwriteWith(Reserved("error", R"("retryInterval":"1000")"));
    EXPECT_EQ(untouched.retryInterval.size(), 4u);
}

TEST(SessionConfig, AllowListIsLowerCasedAndLeavesTheMapsAlone) {
    Config c = defaultConfig();
    // The number 3 is skipped rather than turned into text, leaving two lower-cased names.
    c.overwriteWith(Reserved("identity", R"("accountTypeAllowList":["TYPE9", "MiXed", 3])"));
    EXPECT_EQ(c.accountTypeAllowList, (std::vector<std::string>{"type9", "mixed"}));
    EXPECT_EQ(c.accountTypeDomainAllowList.size(), 1u);
    EXPECT_EQ(c.identityEndpoint.size(), 2u);
}

TEST(SessionConfig, EndpointsMergeEntryByEntry) {
    const Config base = defaultConfig();
    Config c = base;
    // Just ttl is given for prod, so its urn must stay as in base and the stage entry must not
    // change at all.
    c.overwriteWith(Reserved("identity", R"("endpoint":{"prod":{"ttl":5}})"));
    EXPECT_EQ(c.identityEndpoint.at(Environment::prod).ttl, 5u);
    EXPECT_EQ(c.identityEndpoint.at(Environment::prod).urn, base.identityEndpoint.at(Environment::prod).urn);
    EXPECT_EQ(c.identityEndpoint.at(Environment::stage).urn, base.identityEndpoint.at(Environment::stage).urn);
    EXPECT_EQ(c.identityEndpoint.at(Environment::stage).ttl, 86400000u);

    ScopedCaptureLogger logger;
    // An unknown environment name is written to the stage entry with a warning, so "dev" here
    // overwrites the stage urn and leaves prod as it was.
    c.overwriteWith(Reserved("permission", R"("endpoint":{"dev":{"urn":"dev.example"}})"));
    EXPECT_EQ(c.permissionEndpoint.at(Environment::stage).urn, "dev.example");
    EXPECT_EQ(c.permissionEndpoint.at(Environment::prod).urn, base.permissionEndpoint.at(Environment::prod).urn);
    EXPECT_TRUE(logger->has("unknown environment: dev defaulting to stage"));

    // Without the defaults there is no entry to merge into. An empty object still creates one,
    // with an empty urn and a ttl of 0.
    Config empty;
    empty.overwriteWith(Reserved("identity", R"("endpoint":{"prod":{}})"));
    ASSERT_EQ(empty.identityEndpoint.size(), 1u);
    EXPECT_EQ(empty.identityEndpoint.at(Environment::prod).urn, "");
    EXPECT_EQ(empty.identityEndpoint.at(Environment::prod).ttl, 0u);
}

TEST(SessionConfig, DomainMapIsReplacedAndTheLaterCaseVariantWins) {
    Config c = defaultConfig();
    // The default type3 entry disappears because the map is replaced. Keys are lower-cased, so
    // Type5 and type5 collide and the later list replaces the earlier one: two patterns, not
    // three. The value 1 for "n" is no list and adds no entry.
    c.overwriteWith(Reserved("identity", R"("accountTypeDomainAllowList":{"Type5":["^a$"],"type5":["^b$","^c$"],"n":1})"));
    ASSERT_EQ(c.accountTypeDomainAllowList.size(), 1u);
    const auto& list = c.accountTypeDomainAllowList.at("type5");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(boost::regex_match(std::string("b"), *list[0]));
    EXPECT_TRUE(boost::regex_match(std::string("c"), *list[1]));
}

TEST(SessionConfig, BadPatternEndsTheParseKeepingEarlierEntries) {
    ScopedCaptureLogger logger;
    Config c = defaultConfig();
    // Parsing stops at "(bad", which does not compile as a regex. By then "a" is complete and "b"
    // holds its first pattern, and both are kept; "c" is never reached, hence a size of 2. The
    // defaults are not restored, as type3 would make it 3.
    c.overwriteWith(Reserved("identity", R"("accountTypeDomainAllowList":{"a":["^a$"],"b":["^b$","(bad"],"c":["^c$"]})"));
    EXPECT_EQ(c.accountTypeDomainAllowList.size(), 2u);
    EXPECT_EQ(c.accountTypeDomainAllowList.at("a").size(), 1u);
    EXPECT_EQ(c.accountTypeDomainAllowList.at("b").size(), 1u);
    // Matching by prefix leaves whatever follows "json=" unchecked.
    ASSERT_EQ(logger->messagesStartingWith("failed to parse config error=json_error:18 json=").size(), 1u);
    EXPECT_EQ(logger->lines().back().module, "session.config");
}

TEST(SessionConfig, TextThatIsNotJsonChangesNothing) {
    ScopedCaptureLogger logger;
    Config c = defaultConfig();
    c.overwriteWith("not json");
    EXPECT_EQ(c.level, LogLevel::info);
    EXPECT_EQ(c.retryInterval.size(), 4u);
    // Unlike the bad pattern case, the error number is left open here, so the test does not depend
    // on which syntax error is reported.
    ASSERT_EQ(logger->messagesStartingWith("failed to parse config error=json_error:").size(), 1u);
    EXPECT_EQ(logger->lines().back().module, "session.config");
}

TEST(SessionConfig, EndpointUrlAddsTheSchemeOnlyWhenMissing) {
    using vantrel::service::config::session::endpointUrl;
    EXPECT_EQ(endpointUrl("host.example"), "https://host.example");
    // An explicit http scheme is kept and not upgraded to https, which lets a local plain-text
    // endpoint be configured.
    EXPECT_EQ(endpointUrl("http://127.0.0.1:8/x"), "http://127.0.0.1:8/x");
}

}  // namespace

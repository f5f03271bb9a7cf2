/*
 * Pins down how ConfigXml fills its key and value table and what its getters derive from it.
 * Values enter through setValue, config.xml text or embedded JSON, and the tests then read them
 * back through getters, service URLs, the platform list and the product size. Most tests walk a
 * table of rows and build a fresh ConfigXml for each row, so no row depends on an earlier one. The
 * fixture supplies a profile scope and a recorder of module log lines, since some log messages are
 * part of the expected behaviour. The last test runs writers and readers in parallel on one
 * object.
 */
#include "installer/config/ConfigXml.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "installer/config/JsonCi.h"
#include "installer/config/ModuleLog.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

using lumaris::testing::MakeDirs;
using lumaris::testing::ProfileScope;
using lumaris::testing::WriteFile;

namespace {

// The module log lines of ConfigXml while it lives.
class ModuleLogRecorder : public ModuleLogCapture {
public:
    // Level, full message text and class name must all match, so a reworded message fails the
    // tests that use this.
    bool Has(int32_t level, const std::string& message) const {
        for (const auto& line : All()) {
            if (line.level == level && line.message == message && line.className == "ConfigXml") return true;
        }
        return false;
    }
    // Counts by message text alone, whatever the level or class; the comparison adds 1 for each
    // equal line.
    size_t Count(const std::string& message) const {
        size_t n = 0;
        for (const auto& line : All())
            n += line.message == message;
        return n;
    }
};

// GoogleTest builds a new fixture for each test, so log counts start from zero. The profile scope
// is declared first and therefore outlives the recorder.
class ConfigXmlTest : public ::testing::Test {
protected:
    ProfileScope profile_;
    ModuleLogRecorder log_;
};

// The trailing dot matters: what follows the prefix is the configuration key itself, so this plus
// "updateQWD" sets "updateQWD".
const std::string kPrefix = "com.orvex.qwi.fg.static.";

// Expected URLs are built from the class's own base URLs, so these tests check which environment
// and host kind is picked. The form of the hosts is checked separately in
// ServiceBaseUrlsAreDistinctHostOnlyHttpsUrls.
std::string Base(ConfigXml::ServiceEnvironment environment, bool cdn) {
    return ConfigXml::serviceBaseUrlFor(environment, cdn);
}

}  // namespace

// ---- config.xml ---------------------------------------------------------------------------------

TEST_F(ConfigXmlTest, XmlFirstOccurrenceWinsAndReplacesTheTable) {
    ConfigXml config;
    // Seeded before the parse so that the empty locale afterwards proves the old table was
    // replaced, not merged.
    config.setValue("locale", "fr_FR");
    ASSERT_TRUE(config.initWithXmlString(
        "<config><sapCode>abc</sapCode><sapCode>def</sapCode><productName>Suite</productName>"
        "<empty/><cdata><![CDATA[x<y]]></cdata></config>"));
    // "abc" comes before "def" and wins; the getter then upper-cases it.
    EXPECT_EQ(config.getSapCode(), "ABC");
    EXPECT_EQ(config.getProductName(), "Suite");
    EXPECT_EQ(config.getLocale(), "");  // the earlier table is gone
    // With no environment and no packageServiceUrl in the XML, the URL is built from the
    // production CDN host.
    EXPECT_EQ(config.getPackageServiceUrl(),
              Base(ConfigXml::ServiceEnvironment::Production, true) + "/core/v1/applications");
}

TEST_F(ConfigXmlTest, XmlThatCannotBeUsedLeavesTheTableAlone) {
    // Covers empty text, blanks, mismatched tags, text without markup, and a declaration with no
    // root element. Each must return false and keep the earlier value, which reads as "KEEP"
    // because getSapCode upper-cases.
    for (const char* bad : {"", "   ", "<a><b></a>", "plain text", "<?xml version=\"1.0\"?>"}) {
        ConfigXml config;
        config.setValue("sapCode", "keep");
        EXPECT_FALSE(config.initWithXmlString(bad)) << bad;
        EXPECT_EQ(config.getSapCode(), "KEEP") << bad;
    }
}

// ---- getters and defaults -------------------------------------------------------------------------

TEST_F(ConfigXmlTest, DefaultsOfAnEmptyConfiguration) {
    // Nothing is set here, so each value is the getter's own default. Two defaults are not empty,
    // zero or false: the wait time is the text "300", and sign-in here is enabled until a key
    // disables it.
    ConfigXml config;
    EXPECT_EQ(config.getEnvironment(), "");
    EXPECT_FALSE(config.isStageEnvironment());
    EXPECT_EQ(config.getSapCode(), "");
    EXPECT_EQ(config.getProductSize(), 0);
    EXPECT_EQ(config.getInstallerWaitTime(), "300");
    EXPECT_FALSE(config.isContextIDType2());
    EXPECT_FALSE(config.shouldSkipProductInstall());
    EXPECT_FALSE(config.isInAppInstaller());
    EXPECT_FALSE(config.isIgnoreProductInstall());
    EXPECT_FALSE(config.shouldUpdateQWD());
    EXPECT_FALSE(config.isLegacyVossenAvailable());
    EXPECT_FALSE(config.isWebSSOEnabled());
    EXPECT_FALSE(config.isSSOPollingEnabled());
    EXPECT_FALSE(config.isSSOPollingDisabled());
    EXPECT_TRUE(config.isSigninHereEnabled());
    EXPECT_EQ(config.getContextComName(), "");
    EXPECT_TRUE(config.getContextParamsMap().empty());
    EXPECT_TRUE(config.getDeepLinkParams().empty());
    EXPECT_TRUE(config.getCampaignIds().empty());
}

TEST_F(ConfigXmlTest, TextGettersReadTheirKeys) {
    using Getter = std::function<std::string(ConfigXml&)>;
    // Pairs each key with the getter that must read it. std::function takes the member pointers
    // directly, so one loop can call them all.
    struct Row {
        const char* key;
        Getter get;
    } rows[] = {
        {"campaign_id", &ConfigXml::getCampaignId},
        {"variation_id", &ConfigXml::getVariationId},
        {"manifestUrl", &ConfigXml::getManifestUrl},
        {"version", &ConfigXml::getVersion},
        {"productName", &ConfigXml::getProductName},
        {"locale", &ConfigXml::getLocale},
        {"actionList", &ConfigXml::getActionList},
        {"component", &ConfigXml::getComponent},
        {"visitor_guid", &ConfigXml::getVisitorGuid},
        {"contextParams", &ConfigXml::getContextParamsString},
        {"additionalProducts", &ConfigXml::getAdditionalProducts},
        {"userGuid", &ConfigXml::getUserGuid},
        {"secondarySapCode", &ConfigXml::getSecondarySapCode},
        {"browser", &ConfigXml::getBrowser},
        {"context_params", &ConfigXml::getProductContextParams},
        {"contextSvcName", &ConfigXml::getContextSvcName},
        {"contextOrigin", &ConfigXml::getContextOrigin},
        {"featureServiceUrl", &ConfigXml::getFeatureServiceUrl},
        {"productServiceUrl", &ConfigXml::getProductServiceUrl},
        {"packageServiceUrl", &ConfigXml::getPackageServiceUrl},
    };
    for (const Row& row : rows) {
        ConfigXml config;
        // The mixed case and the space show that these getters return the text unchanged, unlike
        // getSapCode and getEnvironment.
        const std::string value = std::string("Mixed Case ") + row.key;
        config.setValue(row.key, value);
        EXPECT_EQ(row.get(config), value) << row.key;
        // Sets a longer key, such as "localex" beside "locale". The getter must not pick it up, so
        // keys have to match in full and not by prefix.
        config.setValue(row.key + std::string("x"), "other");
        EXPECT_EQ(row.get(config), value) << row.key;
    }
}

// Checks getters that convert or interpret their value. The flags want the exact text "true", so
// "TRUE", "True", "1" and "yes" count as no, while environment names and product codes are
// compared without regard to case.
TEST_F(ConfigXmlTest, DerivedGetters) {
    struct Row {
        const char* key;
        const char* value;
        std::function<std::string(ConfigXml&)> get;
        const char* expected;
    };
    // Wraps a bool getter so that it yields "yes" or "no", which lets flags share one table with
    // the text getters.
    auto flag = [](bool (ConfigXml::*f)() const) {
        return [f](ConfigXml& c) { return std::string((c.*f)() ? "yes" : "no"); };
    };
    // Renders the 64-bit size as text for the same table. The rows show that a 0x or 0X prefix is
    // read as hexadecimal, so "0x1F" is 16 + 15 = 31, that text without a number gives 0, and that
    // the largest signed 64-bit value survives.
    auto size = [](ConfigXml& c) { return std::to_string(c.getProductSize()); };
    // Among these rows, contextComName gains the suffix ":QWI" only when it is not empty, and an
    // installerWaitTime set to empty text falls back to "300" just like an unset one. Skipping the
    // product install follows from either of two product codes or from the ignore flag.
    const Row rows[] = {
        {"sapCode", "kqwq", &ConfigXml::getSapCode, "KQWQ"},
        {"environment", "stg", &ConfigXml::getEnvironment, "STG"},
        {"environment", "stg", flag(&ConfigXml::isStageEnvironment), "yes"},
        {"environment", "Stage", flag(&ConfigXml::isStageEnvironment), "yes"},
        {"environment", "test", flag(&ConfigXml::isStageEnvironment), "yes"},
        {"environment", "qe", flag(&ConfigXml::isStageEnvironment), "no"},
        {"environment", "prod", flag(&ConfigXml::isStageEnvironment), "no"},
        {"productSize", "1234", size, "1234"},
        {"productSize", "0x1F", size, "31"},
        {"productSize", "0Xff", size, "255"},
        {"productSize", "-12", size, "-12"},
        {"productSize", "abc", size, "0"},
        {"productSize", "", size, "0"},
        {"productSize", "9223372036854775807", size, "9223372036854775807"},
        {"isContextIDType2", "true", flag(&ConfigXml::isContextIDType2), "yes"},
        {"isContextIDType2", "TRUE", flag(&ConfigXml::isContextIDType2), "no"},
        {"contextComName", "Portal", &ConfigXml::getContextComName, "Portal:QWI"},
        {"contextComName", "", &ConfigXml::getContextComName, ""},
        {"installerWaitTime", "45", &ConfigXml::getInstallerWaitTime, "45"},
        {"installerWaitTime", "", &ConfigXml::getInstallerWaitTime, "300"},
        {"updateQWD", "true", flag(&ConfigXml::shouldUpdateQWD), "yes"},
        {"updateQWD", "True", flag(&ConfigXml::shouldUpdateQWD), "no"},
        {"legacyVossenAvailable", "true", flag(&ConfigXml::isLegacyVossenAvailable), "yes"},
        {"legacyVossenAvailable", "1", flag(&ConfigXml::isLegacyVossenAvailable), "no"},
        {"ignoreProductInstall", "true", flag(&ConfigXml::isIgnoreProductInstall), "yes"},
        {"sapCode", "KQWQ", flag(&ConfigXml::shouldSkipProductInstall), "yes"},
        {"sapCode", "kkzu", flag(&ConfigXml::shouldSkipProductInstall), "yes"},
        {"sapCode", "ABC", flag(&ConfigXml::shouldSkipProductInstall), "no"},
        {"ignoreProductInstall", "true", flag(&ConfigXml::shouldSkipProductInstall), "yes"},
        {"ignoreProductInstall", "yes", flag(&ConfigXml::shouldSkipProductInstall), "no"},
        {"enableWebSSOView1", "true", flag(&ConfigXml::isWebSSOEnabled), "yes"},
        {"enableWebSSOView1", "false", flag(&ConfigXml::isWebSSOEnabled), "no"},
        {"disableSigninHereView1", "true", flag(&ConfigXml::isSigninHereEnabled), "no"},
        {"disableSigninHereView1", "false", flag(&ConfigXml::isSigninHereEnabled), "yes"},
        // Web sign-in is off, so polling is neither enabled nor disabled.
        {"disableSSOPollingView1", "true", flag(&ConfigXml::isSSOPollingEnabled), "no"},
        {"disableSSOPollingView1", "true", flag(&ConfigXml::isSSOPollingDisabled), "no"},
    };
    for (const Row& row : rows) {
        ConfigXml config;
        config.setValue(row.key, row.value);
        EXPECT_EQ(row.get(config), row.expected) << row.key << "=" << row.value;
    }
}

TEST_F(ConfigXmlTest, SetEnvironmentAndIgnoreProductInstall) {
    ConfigXml config;
    config.setValue("environment", "prod");
    // The setter replaces the value already in the table, and the getter upper-cases the new one.
    config.setEnvironment("qe");
    EXPECT_EQ(config.getEnvironment(), "QE");
    // "ABC" is not one of the codes that skip the install, so the change from false to true below
    // comes from setIgnoreProductInstall alone.
    config.setValue("sapCode", "ABC");
    EXPECT_FALSE(config.shouldSkipProductInstall());
    config.setIgnoreProductInstall();
    EXPECT_TRUE(config.isIgnoreProductInstall());
    EXPECT_TRUE(config.shouldSkipProductInstall());
}

TEST_F(ConfigXmlTest, ContextIdDependsOnTypeAndEnvironment) {
    // The stage id needs both conditions: the type flag is exactly "true" and the environment
    // counts as stage. Each row that misses one of them gets "prod-id", for example "false" with
    // "stg", or "true" with "prod".
    struct Row {
        const char* type2;
        const char* environment;
        const char* expected;
    } rows[] = {
        {"true", "stg", "stage-id"}, {"true", "prod", "prod-id"},  {"false", "stg", "prod-id"},
        {"", "test", "prod-id"},     {"true", "TEST", "stage-id"},
    };
    for (const Row& row : rows) {
        ConfigXml config;
        // Both ids are present in each row, so the result shows a choice between them and not a
        // fallback for a missing one.
        config.setValue("contextID", "prod-id");
        config.setValue("contextIDSTG", "stage-id");
        config.setValue("isContextIDType2", row.type2);
        config.setValue("environment", row.environment);
        EXPECT_EQ(config.getContextID(), row.expected) << row.type2 << " " << row.environment;
    }
}

TEST_F(ConfigXmlTest, InAppInstaller) {
    // The answer is true only for the exact text "true" with neither the ignore flag nor a silent
    // run; rows four and five turn on one of these at a time.
    struct Row {
        const char* value;
        bool ignoreProductInstall;
        bool silent;
        bool expected;
    } rows[] = {
        {"true", false, false, true}, {"TRUE", false, false, false}, {"", false, false, false},
        {"true", true, false, false}, {"true", false, true, false},  {"false", false, false, false},
    };
    for (const Row& row : rows) {
        ConfigXml config;
        // An empty value in the row means that the key is left unset, not set to empty text.
        if (*row.value) config.setValue("isInAppInstaller", row.value);
        if (row.ignoreProductInstall) config.setIgnoreProductInstall();
        config.setSilentRun(row.silent);
        EXPECT_EQ(config.isInAppInstaller(), row.expected)
            << row.value << " " << row.ignoreProductInstall << " " << row.silent;
    }
}

TEST_F(ConfigXmlTest, SsoGetters) {
    // Enabled and disabled are not opposites. Polling counts as either one only while web sign-in
    // is on, so the last row is false for both. "TRUE" does not disable polling, because the flag
    // text is case-sensitive.
    struct Row {
        const char* enableWebSso;
        const char* disablePolling;
        bool pollingEnabled;
        bool pollingDisabled;
    } rows[] = {
        {"true", "", true, false},
        {"true", "true", false, true},
        {"true", "TRUE", true, false},
        {"false", "true", false, false},
    };
    for (const Row& row : rows) {
        ConfigXml config;
        config.setValue("enableWebSSOView1", row.enableWebSso);
        config.setValue("disableSSOPollingView1", row.disablePolling);
        EXPECT_EQ(config.isSSOPollingEnabled(), row.pollingEnabled) << row.enableWebSso << row.disablePolling;
        EXPECT_EQ(config.isSSOPollingDisabled(), row.pollingDisabled)
            << row.enableWebSso << row.disablePolling;
    }
}

TEST_F(ConfigXmlTest, SsoDebugMarkerWithSigninHereTurnsWebSsoOff) {
    {
        // Control case: choosing sign-in here does not switch web sign-in off while the marker
        // file is absent.
        ConfigXml config;  // no marker
        config.setValue("enableWebSSOView1", "true");
        config.setSigninHereChosen(true);
        EXPECT_TRUE(config.isWebSSOEnabled());
    }
    // The folder lies under the home of the test's profile scope. The marker is an empty file, so
    // its presence is what counts.
    const std::string folder = profile_.Home() + "/Library/Application Support/Orvex";
    MakeDirs(folder);
    WriteFile(folder + "/sso.debug", "");
    // A new object is made after the marker exists, so the result does not rest on anything the
    // first one may have remembered.
    ConfigXml config;
    config.setValue("enableWebSSOView1", "true");
    // The marker alone changes nothing. Only together with the choice below does web sign-in go
    // off, and polling goes off with it.
    EXPECT_TRUE(config.isWebSSOEnabled());
    EXPECT_TRUE(config.isSSOPollingEnabled());
    config.setSigninHereChosen(true);
    EXPECT_FALSE(config.isWebSSOEnabled());
    EXPECT_FALSE(config.isSSOPollingEnabled());
}

// ---- service URLs -------------------------------------------------------------------------------

TEST_F(ConfigXmlTest, ServiceBaseUrlsAreDistinctHostOnlyHttpsUrls) {
    using E = ConfigXml::ServiceEnvironment;
    std::set<std::string> seen;
    // regex_match must cover the whole string, so a path or even a trailing slash fails. The
    // service paths begin with their own slash and are appended straight to this base.
    const std::regex hostOnly("https://[a-z0-9.-]+");
    for (E e : {E::Production, E::Stage, E::QE}) {
        for (bool cdn : {false, true}) {
            const std::string url = Base(e, cdn);
            EXPECT_TRUE(std::regex_match(url, hostOnly)) << url;
            seen.insert(url);
        }
    }
    // Three environments times two host kinds make six URLs. The set drops duplicates, so a
    // smaller size means that two combinations share a host.
    EXPECT_EQ(seen.size(), 6u);
}

TEST_F(ConfigXmlTest, UrlsFollowTheEnvironment) {
    using E = ConfigXml::ServiceEnvironment;
    const std::string features = "/orvex-ffc-external/core/v3/features";
    const std::string packages = "/core/v1/applications";
    // Names are matched whole and without regard to case. "qe2" and "staging" merely contain a
    // known name and therefore fall to production, as does an environment that was not set.
    struct Row {
        const char* environment;
        E expected;
    } rows[] = {
        {"qe", E::QE},           {"QE", E::QE},          {"STAGE", E::Stage},
        {"stg", E::Stage},       {"Test", E::Stage},     {"", E::Production},
        {"prod", E::Production}, {"qe2", E::Production}, {"staging", E::Production},
    };
    for (const Row& row : rows) {
        ConfigXml config;
        // The row with empty text tests an environment that was never set.
        if (*row.environment) config.setEnvironment(row.environment);
        // The feature service uses the plain host and the package service the CDN host, hence the
        // different second argument to Base.
        EXPECT_EQ(config.getFeatureServiceUrl(), Base(row.expected, false) + features) << row.environment;
        EXPECT_EQ(config.getPackageServiceUrl(), Base(row.expected, true) + packages) << row.environment;
        EXPECT_EQ(config.getServiceBaseUrl(false), Base(row.expected, false)) << row.environment;
        EXPECT_EQ(config.getServiceBaseUrl(true), Base(row.expected, true)) << row.environment;
    }
}

TEST_F(ConfigXmlTest, ProductServiceUrlUsesTheCdnUnlessSignedIn) {
    const std::string path =
        "/core/v5/products/all?channel=qwm&channel=sti&channel=services&channel=mobileApps";
    ConfigXml config;
    config.setEnvironment("stage");
    // With no login check installed the user counts as not signed in, so the CDN host is used.
    EXPECT_EQ(config.getProductServiceUrl(), Base(ConfigXml::ServiceEnvironment::Stage, true) + path);
    bool signedIn = true;
    // The lambda holds a reference to signedIn, so flipping the variable below changes the answer
    // without installing the check again. This shows that the check is asked anew on a later call
    // and its first answer is not kept.
    config.setUserLoggedInCheck([&signedIn] { return signedIn; });
    EXPECT_EQ(config.getProductServiceUrl(), Base(ConfigXml::ServiceEnvironment::Stage, false) + path);
    signedIn = false;
    EXPECT_EQ(config.getProductServiceUrl(), Base(ConfigXml::ServiceEnvironment::Stage, true) + path);
}

TEST_F(ConfigXmlTest, ConfiguredUrlsWinEvenWhenEmpty) {
    ConfigXml config;
    ASSERT_TRUE(config.initWithXmlString(
        "<c><packageServiceUrl/><featureServiceUrl>https://f.example</featureServiceUrl></c>"));
    // What decides is that the key is present, not that it has text: an empty element gives an
    // empty URL and suppresses the one otherwise built from the environment.
    EXPECT_EQ(config.getPackageServiceUrl(), "");
    EXPECT_EQ(config.getFeatureServiceUrl(), "https://f.example");
}

// ---- embedded JSON ------------------------------------------------------------------------------

TEST_F(ConfigXmlTest, EmbeddedScalarsMergeOverConfigXml) {
    // Each document is merged over a table whose sapCode is "abc". The member name matches in any
    // case, and a usable text replaces the value, while empty text, null, an object or an array
    // leaves "ABC" in place.
    struct Row {
        const char* json;
        const char* sapCode;
        bool skip;
    } rows[] = {
        {R"({"sapcode": ""})", "ABC", false},
        {R"({"SAPCODE": "kqwq"})", "KQWQ", true},
        {R"({"SapCode": "kkzu"})", "KKZU", true},
        {R"({"sapcode": null})", "ABC", false},
        {R"({"sapcode": {"x": 1}})", "ABC", false},  // no text form
        {R"({"sapcode": ["x"]})", "ABC", false},
        {R"({"sapcode": "one", "SAPCODE": "two"})", "TWO", false},  // the later one
        {R"([1, 2])", "ABC", false},
        {R"("text")", "ABC", false},
    };
    for (const Row& row : rows) {
        ConfigXml config;
        ASSERT_TRUE(config.initWithXmlString("<c><sapCode>abc</sapCode></c>"));
        // Valid JSON that is not an object, such as [1, 2] or "text", still returns true; it just
        // has no members to merge.
        EXPECT_TRUE(config.initWithEmbeddedJson(row.json)) << row.json;
        EXPECT_EQ(config.getSapCode(), row.sapCode) << row.json;
        EXPECT_EQ(config.shouldSkipProductInstall(), row.skip) << row.json;
    }
}

TEST_F(ConfigXmlTest, EmbeddedScalarMembersAndTheirKeys) {
    ConfigXml config;
    // Member names match in any case here too, and a number is stored as its text, so 25 reads
    // back as "25".
    ASSERT_TRUE(config.initWithEmbeddedJson(
        R"({"Version": 25, "YVMFEATURE": true, "environment": "qe", "packageserviceurl": "https://p.example",
            "WIN32VERSION": "1.2", "productName": "ignored"})"));
    EXPECT_EQ(config.getVersion(), "25");
    EXPECT_EQ(config.getEnvironment(), "QE");
    EXPECT_EQ(config.getPackageServiceUrl(), "https://p.example");
    EXPECT_EQ(config.getProductName(), "");  // not one of the members read
}

TEST_F(ConfigXmlTest, EmbeddedJsonThatDoesNotParseChangesNothing) {
    ConfigXml config;
    config.setValue("sapCode", "abc");
    // One object is used for all the inputs, so a partial change by any of them would show in the
    // later checks as well.
    for (const char* bad : {"", "{", "{\"sapcode\": }", "not json"}) {
        EXPECT_FALSE(config.initWithEmbeddedJson(bad)) << bad;
        EXPECT_EQ(config.getSapCode(), "ABC");
        // Stays empty after a failed parse. A document that parses but has no contextParams gives
        // "null" instead, see MissingOrNonObjectContextParams.
        EXPECT_EQ(config.getContextParamsString(), "");
    }
}

TEST_F(ConfigXmlTest, ContextParamsMembersByType) {
    ConfigXml config;
    ASSERT_TRUE(config.initWithEmbeddedJson(R"({"contextParams": {
        "text": "hello", "count": 7, "list": [1, 2], "deepLinkParams": {"page": "home", "empty": "", "n": 3,
        "none": null}, "flag": true, "nothing": null, "blank": ""}})"));
    // Strings, numbers and arrays are kept as text, the array in compact form with a closing line
    // break. The boolean, the null and the blank string are left out, and deepLinkParams goes to a
    // map of its own.
    const ConfigXml::TextMap expected{{"count", "7"}, {"list", "[1,2]\n"}, {"text", "hello"}};
    EXPECT_EQ(config.getContextParamsMap(), expected);
    // Of the four deep link members only "page" holds a non-empty string; the empty text, the
    // number and the null are dropped.
    EXPECT_EQ(config.getDeepLinkParams(), (ConfigXml::TextMap{{"page", "home"}}));
    ConfigXml probe;  // the same members reach the configuration table
    ASSERT_TRUE(probe.initWithEmbeddedJson(R"({"contextParams": {"locale": "de_DE", "userGuid": [1,2],
        "browser": 7, "contextOrigin": true, "component": ""}})"));
    EXPECT_EQ(probe.getLocale(), "de_DE");
    EXPECT_EQ(probe.getUserGuid(), "[1,2]\n");
    EXPECT_EQ(probe.getBrowser(), "7");
    // A boolean has no text form among these members, so contextOrigin stays unset, and the blank
    // component does not show up either.
    EXPECT_EQ(probe.getContextOrigin(), "");
    EXPECT_EQ(probe.getComponent(), "");
}

TEST_F(ConfigXmlTest, ContextParamsNumbersBecome32BitIntegers) {
    // Fractions are cut toward zero, so 7.9 gives 7 and -7.9 gives -7. Values outside the 32-bit
    // range stop at its ends and do not wrap: 2147483648 gives 2147483647, and
    // 18446744073709551615 gives the same and not -1.
    struct Row {
        const char* number;
        const char* text;
    } rows[] = {
        {"7", "7"},
        {"-7", "-7"},
        {"7.9", "7"},
        {"-7.9", "-7"},
        {"2147483647", "2147483647"},
        {"2147483648", "2147483647"},
        {"-2147483649", "-2147483648"},
        {"18446744073709551615", "2147483647"},
        {"1e300", "2147483647"},
        {"-1e300", "-2147483648"},
    };
    for (const Row& row : rows) {
        ConfigXml config;
        ASSERT_TRUE(
            config.initWithEmbeddedJson(std::string(R"({"contextParams": {"n": )") + row.number + "}}"));
        // The index operator adds an empty entry when "n" is missing, so a dropped number shows up
        // as a mismatch with the expected text.
        EXPECT_EQ(config.getContextParamsMap()["n"], row.text) << row.number;
    }
}

TEST_F(ConfigXmlTest, ContextParamsStringIsTheOneLineStyledRendering) {
    ConfigXml config;
    ASSERT_TRUE(config.initWithEmbeddedJson(R"({"CONTEXTPARAMS": {"b": "x%41%2", "A": 1, "c": [1, 2]}})"));
    // The line breaks of the indented rendering are gone but its three-space indents remain.
    // Members come out sorted, with "A" before "b", and "%41" is decoded to "A" while the
    // incomplete "%2" stays.
    EXPECT_EQ(config.getContextParamsString(), "{   \"A\" : 1,   \"b\" : \"xA%2\",   \"c\" : [ 1, 2 ]}");
    // Escapes decode before line breaks go, so an encoded line break disappears too.
    ConfigXml encoded;
    // "%0A" and "%0d" first become a line feed and a carriage return and are then removed, so
    // "1%0A2%0d3" ends as "123".
    ASSERT_TRUE(encoded.initWithEmbeddedJson(R"({"contextParams": {"a": "1%0A2%0d3"}})"));
    EXPECT_EQ(encoded.getContextParamsString(), "{   \"a\" : \"123\"}");
    EXPECT_EQ(encoded.getContextParamsMap()["a"], "1%0A2%0d3");  // members keep their text
}

TEST_F(ConfigXmlTest, MissingOrNonObjectContextParams) {
    // The string getter renders whatever contextParams holds, so a missing member gives "null" and
    // plain text keeps its quotes. The maps are filled from an object's members, so they stay
    // empty for the other kinds.
    struct Row {
        const char* json;
        const char* text;
    } rows[] = {
        {R"({"sapcode": "x"})", "null"},
        {R"({"contextParams": {}})", "{}"},
        {R"({"contextParams": "plain"})", "\"plain\""},
        {R"({"contextParams": [1, {"a": "b"}]})", "[   1,   {      \"a\" : \"b\"   }]"},
    };
    for (const Row& row : rows) {
        ConfigXml config;
        ASSERT_TRUE(config.initWithEmbeddedJson(row.json));
        EXPECT_EQ(config.getContextParamsString(), row.text) << row.json;
        EXPECT_TRUE(config.getContextParamsMap().empty()) << row.json;
        EXPECT_TRUE(config.getDeepLinkParams().empty()) << row.json;
    }
}

TEST_F(ConfigXmlTest, PercentDecoding) {
    // An escape is decoded only when at least two characters follow it: "a%41bc" becomes "aAbc",
    // but "a%41b" and "a%41" stay. Hex digits may be in either case. A percent sign without two
    // hex digits is copied as it is, so "%%41.." keeps the first sign and decodes the rest to
    // "%A..".
    struct Row {
        const char* in;
        const char* out;
    } rows[] = {
        {"%41%42xx", "ABxx"}, {"a%4a%4Bzz", "aJKzz"}, {"%zz%4xx", "%zz%4xx"},
        {"%%41..", "%A.."},   {"a%41", "a%41"},  // the last two characters are never part of an escape
        {"a%41b", "a%41b"},   {"a%41bc", "aAbc"},     {"", ""},
        {"%", "%"},           {"%4", "%4"},           {"%414", "%414"},
        {"100%", "100%"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ConfigXml::decodePercentEscapes(row.in), row.out) << row.in;
}

TEST_F(ConfigXmlTest, CampaignAndVariationIdsAreLowerCasedAndSplit) {
    ConfigXml config;
    // One id arrives through setValue and the other through contextParams, so both sources are
    // shown to feed the split lists.
    config.setValue("variation_id", "V1|v2");
    ASSERT_TRUE(config.initWithEmbeddedJson(R"({"contextParams": {"campaign_id": "A|b||C"}})"));
    EXPECT_EQ(config.getCampaignId(), "A|b||C");
    // The empty piece between the two bars is kept as an entry, so positions in the list still
    // match the text. The plain getter above keeps the original case.
    EXPECT_EQ(config.getCampaignIds(), (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(config.getVariationIds(), (std::vector<std::string>{"v1", "v2"}));
}

// ---- feature list ---------------------------------------------------------------------------------

TEST_F(ConfigXmlTest, StaticFeaturesSetKeys) {
    ConfigXml config;
    // The prefix is spliced between raw string pieces, so the first entry's feature name is the
    // prefix followed by enableWebSSOView1. Member names match in any case, but the prefix itself
    // is case-sensitive, which is why the upper-case entry is refused.
    ASSERT_TRUE(config.initWithEmbeddedJson(R"({"features": [
        {"feature": ")" + kPrefix + R"(enableWebSSOView1", "data": "true"},
        {"FEATURE": ")" + kPrefix + R"(installerWaitTime", "DATA": 60},
        {"feature": ")" + kPrefix + R"(updateQWD", "data": true},
        {"feature": "com.orvex.qwi.fg.dynamic.locale", "data": "xx"},
        {"feature": "COM.ORVEX.QWI.FG.STATIC.locale", "data": "yy"},
        {"feature": ")" + kPrefix + R"(productName", "data": ""},
        {"feature": "", "data": "x"},
        {"data": "x"},
        "not an object",
        {"feature": "short", "data": "x"}
    ]})"));
    EXPECT_TRUE(config.isWebSSOEnabled());
    // The number 60 and the boolean true are stored as text, so they work for getters that expect
    // "60" and "true".
    EXPECT_EQ(config.getInstallerWaitTime(), "60");
    EXPECT_TRUE(config.shouldUpdateQWD());
    // Both locale entries carry a prefix that does not match, so neither "xx" nor "yy" may reach
    // the table.
    EXPECT_EQ(config.getLocale(), "");
    EXPECT_EQ(config.getProductName(), "");

    // Accepted entries are logged at level 30 with the prefix removed, and skipped ones at level
    // 40 with the full key.
    EXPECT_TRUE(log_.Has(30, "Inside readValuesFromFGFeaturesList. Adding param:: enableWebSSOView1 : true"));
    EXPECT_TRUE(log_.Has(30, "Inside readValuesFromFGFeaturesList. Adding param:: installerWaitTime : 60"));
    EXPECT_TRUE(log_.Has(40,
                         "Inside readValuesFromFGFeaturesList. featureKeyPrefix mismatch for "
                         "key:com.orvex.qwi.fg.dynamic.locale"));
    EXPECT_TRUE(log_.Has(40,
                         "Inside readValuesFromFGFeaturesList. featureKeyPrefix mismatch for "
                         "key:COM.ORVEX.QWI.FG.STATIC.locale"));
    EXPECT_TRUE(log_.Has(40, "Inside readValuesFromFGFeaturesList. featureKeyPrefix mismatch for key:short"));
    EXPECT_TRUE(log_.Has(
        40, "Inside readValuesFromFGFeaturesList. featureValue is empty for key " + kPrefix + "productName"));
    // The three are the entry with an empty name, the one without a name and the one that is not
    // an object. "short" does have a name, so it is logged as a prefix mismatch instead.
    EXPECT_EQ(log_.Count("Inside readValuesFromFGFeaturesList. featureKey is empty"), 3u);
}

TEST_F(ConfigXmlTest, MissingOrEmptyFeatureListIsLogged) {
    for (const char* json :
         {R"({})", R"({"features": []})", R"({"features": {"a": 1}})", R"({"features": "x"})"}) {
        // A recorder for each document, made before the parse, so a line logged for an earlier
        // document cannot satisfy this check. An object or a string in place of the array counts
        // as an empty list.
        ModuleLogRecorder log;
        ConfigXml config;
        ASSERT_TRUE(config.initWithEmbeddedJson(json));
        EXPECT_TRUE(log.Has(40, "Inside readValuesFromFGFeaturesList. featureList is empty")) << json;
    }
}

// ---- platforms and product size -----------------------------------------------------------------

TEST_F(ConfigXmlTest, PlatformPriorityList) {
    ConfigXml native;
    EXPECT_EQ(native.initPlatformPriorityList(),
              (std::vector<std::string>{"MACUNIVERSAL", "OSX10-64", "OSX10", "OSX"}));
    ConfigXml translated;
    // Architecture 2 adds MACARM64 directly after MACUNIVERSAL; the rest of the order is
    // unchanged. It is set before the first call because that call fixes the list.
    translated.setArchitecture(2);
    EXPECT_EQ(translated.initPlatformPriorityList(),
              (std::vector<std::string>{"MACUNIVERSAL", "MACARM64", "OSX10-64", "OSX10", "OSX"}));
    // Built once: later changes do not alter it, and it is logged once.
    translated.setArchitecture(1);
    // With architecture 1 a newly built list would have four entries, so five proves that the
    // first list is kept.
    EXPECT_EQ(translated.initPlatformPriorityList().size(), 5u);
    // Three calls on two objects give two lines, one for each list built.
    EXPECT_EQ(log_.Count("Inside initPlatformPriorityList "), 2u);
}

TEST_F(ConfigXmlTest, ProductSizeFromTheFirstListedArchitecture) {
    // The first platform in priority order that has a productSize decides, whatever the order in
    // the JSON. With architecture 1 a macarm64 entry is passed over, and an entry without a size,
    // such as the empty macuniversal, lets the search go on to osx10 and 42.
    struct Row {
        uint32_t architecture;
        const char* architectures;
        int64_t size;
    } rows[] = {
        {1, R"({"osx10-64": {"productSize": "123"}, "osx10": {"productSize": "999"}})", 123},
        {1, R"({"OSX10": {"productSize": "999"}, "osx": {"productSize": "5"}})", 999},
        {2, R"({"macarm64": {"productSize": 77}, "osx10-64": {"productSize": "123"}})", 77},
        {1, R"({"macarm64": {"productSize": 77}, "osx10-64": {"productSize": "123"}})", 123},
        {1, R"({"macuniversal": {}, "osx10": {"productSize": "42"}})", 42},
        {1, R"({"macuniversal": {"productSize": "0"}, "osx10": {"productSize": "42"}})", 8},
        {1, R"({"macuniversal": {"productSize": "abc"}, "osx10": {"productSize": "42"}})", 8},
        {1, R"({"macuniversal": {"productSize": "0x10"}})", 8},  // leading decimal digits: 0
        {1, R"({"osx": {"productSize": "12abc"}})", 12},
        {1, R"([])", 8},
    };
    for (const Row& row : rows) {
        ConfigXml config;
        // The 8 marks the case where the JSON supplies no usable size. A size that reads as 0,
        // such as "0", "abc" or "0x10", ends the search but does not replace it, so osx10's 42 is
        // not used.
        config.setValue("productSize", "8");
        // Set before the JSON is read, since the architecture decides which platform names are
        // considered.
        config.setArchitecture(row.architecture);
        ASSERT_TRUE(
            config.initWithEmbeddedJson(std::string(R"({"architectures": )") + row.architectures + "}"));
        EXPECT_EQ(config.getProductSize(), row.size) << row.architectures;
    }
}

// ---- context GUID -------------------------------------------------------------------------------

TEST_F(ConfigXmlTest, ContextGuidIsGeneratedOnce) {
    ConfigXml config;
    std::string generated;
    const std::string guid = config.getContextGuid(generated);
    EXPECT_EQ(generated, "true");
    // Upper-case hex digits in groups of 8-4-4-4-12, without braces around them.
    EXPECT_TRUE(
        std::regex_match(guid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << guid;
    // Cleared so that the second "true" must have been written by the second call and is not left
    // over from the first.
    generated.clear();
    EXPECT_EQ(config.getContextGuid(generated), guid);
    EXPECT_EQ(generated, "true");
    ConfigXml other;
    EXPECT_NE(other.getContextGuid(), guid);
}

TEST_F(ConfigXmlTest, ConfiguredContextGuid) {
    // The origin flag survives only as the exact text "true"; "TRUE" and empty text are reported
    // as "false". The GUID itself is returned as given, here even "{abc}", which does not have the
    // form of a generated one.
    struct Row {
        const char* generatedIn;
        const char* generatedOut;
    } rows[] = {{"true", "true"}, {"false", "false"}, {"TRUE", "false"}, {"", "false"}};
    for (const Row& row : rows) {
        ConfigXml config;
        config.setContextGuid("{abc}", row.generatedIn);
        std::string generated;
        EXPECT_EQ(config.getContextGuid(generated), "{abc}");
        EXPECT_EQ(generated, row.generatedOut) << row.generatedIn;
    }
    // A GUID from config.xml brings no origin flag, and the getter reports it as not generated.
    ConfigXml fromXml;
    ASSERT_TRUE(fromXml.initWithXmlString("<c><context_guid>g-1</context_guid></c>"));
    std::string generated;
    EXPECT_EQ(fromXml.getContextGuid(generated), "g-1");
    EXPECT_EQ(generated, "false");
}

TEST_F(ConfigXmlTest, ConcurrentReadersAgreeOnOneGeneratedGuid) {
    // Repeats with a new object each time, because the race for the first GUID happens once per
    // object and a single round could miss it.
    for (int round = 0; round < 20; ++round) {
        ConfigXml config;
        // Sized before the threads start, so each thread writes to its own element and the vector
        // does not move its storage.
        std::vector<std::string> seen(4);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < seen.size(); ++i) {
            // The index is captured by value because the loop changes it while threads are
            // running; the configuration and the results are shared by reference.
            threads.emplace_back([&config, &seen, i] {
                // Writes to a key of its own first, so that table changes overlap with other
                // threads generating or reading the GUID.
                for (int n = 0; n < 50; ++n)
                    config.setValue("k" + std::to_string(i), std::to_string(n));
                seen[i] = config.getContextGuid();
            });
        }
        // All threads must be joined before the results are read, and before the captured locals
        // go out of scope.
        for (auto& t : threads)
            t.join();
        for (const std::string& guid : seen)
            EXPECT_EQ(guid, seen[0]);
    }
}

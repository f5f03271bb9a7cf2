// The feature service's data: self-update rules, action lists, reference products and the log
// collector's switches, parsed from tables of responses; and fetches from a feature service played
// by a local HTTPS server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installer/app/ContextServices.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "installer/workflow/tests/WorkflowHarness.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/ServiceFixtures.h"

namespace {

using lumaris::testing::FeatureEntry;
using lumaris::testing::FeatureServiceFixture;

FeatureEntry SelfUpdate(const std::string& id, const std::string& version, const std::string& rules,
                        const std::string& state = "ENABLED") {
    // rules is inserted as raw JSON while version is put in quotes, so callers pass a complete
    // JSON object for rules and a bare version.
    return {id, state, "{\"version\":\"" + version + "\",\"rules\":" + rules + "}"};
}

// sent collects what checkFeatureList passes to its callback, so a test can tell a version that
// was found from one that was also sent, and how often.
struct Parsed {
    FeaturesData data;
    std::vector<std::string> sent;
};

// Parses a response made of the entries on a machine with this platform word and system version.
void Parse(Parsed& out, const std::vector<FeatureEntry>& entries, const std::string& os = "12.6.1",
           const std::string& platform = "osx10") {
    FeatureListInputs inputs;
    inputs.platformWord = platform;
    inputs.currentOSVersion = os;
    inputs.sapCode = "KQWQ";
    inputs.secondarySapCode = "KSEC";
    inputs.sendSelfUpdateVersion = [&out](const std::string& v) { out.sent.push_back(v); };
    out.data.featureResponse = FeatureServiceFixture::Document(entries);
    // ASSERT_TRUE can be used only in a function that returns void, which is why Parse fills an
    // out parameter instead of returning its result.
    ASSERT_TRUE(out.data.checkFeatureList(inputs));
}

}  // namespace

// A square bracket includes its bound, a round one excludes it, and an absent bound is open. In
// (10.15.0-11.0.0] the system 10.15.0 fails and 11.0.0 passes. Text without a "-" matches nothing,
// even when it names the current version.
TEST(FeaturesDataRules, SelfUpdateRuleTable) {
    struct Row {
        const char* rule;
        const char* os;
        bool matches;
    } rows[] = {
        {"[10.15.0-)", "10.15.0", true},
        {"[10.15.0-)", "13.4.0", true},
        {"[10.15.0-)", "10.14.6", false},
        {"(10.15.0-11.0.0]", "10.15.0", false},
        {"(10.15.0-11.0.0]", "11.0.0", true},
        {"(10.15.0-11.0.0)", "11.0.0", false},
        // Missing version parts count as 0: a two-part bound equals the three-part release.
        {"[10.15.0-11.0]", "11.0.0", true},
        {"(10.15-11.0.0]", "10.15.0", false},
        {"[11-12]", "12.0.0", true},
        {"(-12.0.0)", "11.6.0", true},
        {"(-12.0.0)", "12.0.0", false},
        {"(-)", "9.0.0", true},
        {"[11.0.0]", "11.0.0", false},  // no "-": no interval
        {"", "11.0.0", false},
    };
    for (const Row& r : rows) {
        Parsed parsed;
        // The id carries a ".1" after "qwd.fw.update", and the next test varies what stands before
        // it, so an update feature is recognised without its whole id being fixed.
        Parse(parsed, {SelfUpdate("com.orvex.qwd.fw.update.1", "5.0", std::string("{\"osx10\":\"") + r.rule + "\"}")},
              r.os);
        EXPECT_EQ(parsed.data.selfUpdateVersion, r.matches ? "5.0" : "") << r.rule << " on " << r.os;
        // A rule that does not match must also send nothing; an empty version must not reach the
        // callback.
        EXPECT_EQ(parsed.sent.size(), r.matches ? 1u : 0u) << r.rule << " on " << r.os;
    }
}

TEST(FeaturesDataRules, HighestMatchingVersionWinsAndIsSentOnce) {
    ModuleLogCapture log;
    Parsed parsed;
    // Versions compare by number: 5.10.0 beats 5.9.0, which would win as text. The entries
    // offering 9.0.0 each drop out for a different reason: disabled, no rule for this platform, a
    // range starting above 12.6.1, and no rules at all. The last entry is not JSON.
    Parse(parsed, {SelfUpdate("a.qwd.fw.update", "5.1.0", "{\"osx10\":\"[10.0-)\"}"),
                   SelfUpdate("b.qwd.fw.update", "5.10.0", "{\"osx10\":\"[10.0-)\"}"),
                   SelfUpdate("c.qwd.fw.update", "5.9.0", "{\"osx10\":\"[10.0-)\"}"),
                   SelfUpdate("d.qwd.fw.update", "9.0.0", "{\"osx10\":\"[10.0-)\"}", "DISABLED"),
                   SelfUpdate("e.qwd.fw.update", "9.0.0", "{\"macarm64\":\"[10.0-)\"}"),
                   SelfUpdate("f.qwd.fw.update", "9.0.0", "{\"osx10\":\"[20.0-)\"}"),
                   {"g.qwd.fw.update", "ENABLED", "{\"version\":\"9.0.0\"}"},
                   {"h.qwd.fw.update", "ENABLED", "not json"}});
    EXPECT_EQ(parsed.data.selfUpdateVersion, "5.10.0");
    EXPECT_EQ(parsed.data.selfUpdateFeatureId, "b.qwd.fw.update");
    // 5.1.0 comes first in the response and matches too, so a single sent version shows that
    // sending waits until all entries have been compared.
    EXPECT_EQ(parsed.sent, std::vector<std::string>{"5.10.0"});
    // The log lines confirm that the rejected entries were dropped for the intended reason and not
    // by accident.
    EXPECT_TRUE(log.Has(30, "Update feature flag is disabled: d.qwd.fw.update"));
    EXPECT_TRUE(log.Has(10, "Inside checkFeatureList | No rule is defined for current platform:(osx10)"));
    EXPECT_TRUE(log.Has(40, "Inside checkFeatureList | RulesNode is missing from featureValue"));
    EXPECT_TRUE(log.Has(40, "Inside checkFeatureList | Unable to parse featureJsonStr"));
    EXPECT_TRUE(log.Has(30, "Inside checkFeatureList | SelfUpdateVersion found for user: 5.10.0 for feature:b.qwd.fw.update"));

    // A translated process reads the "macarm64" rule.
    Parsed arm;
    // The osx10 rule starts at 99 and cannot match 12.6.1, so finding 9.0.0 proves that the
    // macarm64 rule was the one used.
    Parse(arm, {SelfUpdate("e.qwd.fw.update", "9.0.0", "{\"macarm64\":\"[10.0-)\",\"osx10\":\"[99-)\"}")}, "12.6.1",
          "macarm64");
    EXPECT_EQ(arm.data.selfUpdateVersion, "9.0.0");
}

TEST(FeaturesDataRules, ActionListsReferenceProductsAndLogCollectorSwitches) {
    // KQWQ has two lists and its first list has two "pre" phases. In both cases the first one
    // wins: n="3" and the phase "late" must not appear in the result.
    const std::string actions =
        "<actionLists><actionList id=\"KQWQ\"><actions phase=\"pre\"><a n=\"1\"/></actions>"
        "<actions phase=\"post\"><a n=\"2\"/></actions><actions phase=\"pre\"><a n=\"3\"/></actions></actionList>"
        "<actionList id=\"OTHER\"><actions phase=\"post\"/></actionList>"
        "<actionList id=\"KQWQ\"><actions phase=\"late\"/></actionList></actionLists>";
    // Parent codes are separated by {|}. A product is kept when its list holds "*", the main code
    // KQWQ or the secondary code KSEC, and once only even if the code is repeated.
    const std::string references =
        "<refProductList>"
        "<refProduct><name>Star</name><parentProductList>ZZZ{|}*</parentProductList></refProduct>"
        "<refProduct><name>Own</name><parentProductList>ABC{|}KQWQ{|}KQWQ</parentProductList></refProduct>"
        "<refProduct><name>Second</name><parentProductList>KSEC</parentProductList></refProduct>"
        "<refProduct><name>Other</name><parentProductList>ABC</parentProductList></refProduct>"
        "<refProduct><name>NoParents</name><parentProductList></parentProductList></refProduct>"
        "</refProductList>";
    Parsed parsed;
    EXPECT_TRUE(parsed.data.lctPrecheckEnabled.load());  // on until the service switches it off
    // The action lists and reference products are read although their entries are DISABLED; the
    // state decides only for the switches. The entry with an empty id must be passed over.
    Parse(parsed, {{"com.orvex.oobe.oqw.v1.appsActions", "DISABLED", actions},
                   {"com.orvex.qwi.additional.reference.products", "DISABLED", references},
                   {"com.orvex.qwi.fg.feature.enableLct", "ENABLED", "{\"errorCodeList\":\"201|207\"}"},
                   {"com.orvex.qwi.fg.feature.lctPrecheckDisable", "ENABLED", ""},
                   {"com.orvex.qwi.fg.feature.vcRedistHandlingDisable", "DISABLED", ""},
                   {"", "ENABLED", "ignored"}});
    const FeaturesData& d = parsed.data;
    ASSERT_EQ(d.actionLists.size(), 2u);
    EXPECT_EQ(d.actionLists.at("KQWQ"), (std::map<std::string, std::string>{
                                            {"pre", "<actions phase=\"pre\"><a n=\"1\"/></actions>"},
                                            {"post", "<actions phase=\"post\"><a n=\"2\"/></actions>"}}));
    EXPECT_EQ(d.actionLists.at("OTHER").size(), 1u);
    // The names keep the order of the response.
    EXPECT_EQ(d.refProductList, (std::vector<std::string>{"Star", "Own", "Second"}));
    EXPECT_TRUE(d.lctEnabled.load());
    EXPECT_EQ(d.lctErrorCodeList(), "201|207");
    EXPECT_FALSE(d.lctPrecheckEnabled.load());
    EXPECT_FALSE(d.vcRedistHandlingDisabled.load());

    // Whole entries only, and only with the tool's location known.
    parsed.data.setLctLocation("");
    // d refers to parsed.data, so it sees the location set in the line above. An empty location
    // makes every code fail, even one from the list.
    EXPECT_FALSE(d.isLctErrorCode("201"));
    parsed.data.setLctLocation("https://cdn.example.test/lct.xml");
    EXPECT_TRUE(d.isLctErrorCode("201"));
    EXPECT_TRUE(d.isLctErrorCode("207"));
    // "20" is the beginning of both listed codes, so a plain substring search would wrongly accept
    // it.
    EXPECT_FALSE(d.isLctErrorCode("20"));

    // Log collection switched on only by an enabled feature.
    Parsed off;
    Parse(off, {{"com.orvex.qwi.fg.feature.enableLct", "DISABLED", "{\"errorCodeList\":\"201\"}"}});
    EXPECT_FALSE(off.data.lctEnabled.load());
    // A disabled feature must not leave its error codes behind either.
    EXPECT_EQ(off.data.lctErrorCodeList(), "");
}

TEST(FeaturesDataRules, ResponseThatIsNotXmlIsRefused) {
    FeaturesData data;
    // No callback is set here; neither response contains a version that would have to be sent.
    FeatureListInputs inputs;
    data.featureResponse = "<feature-response><feature-entry";
    EXPECT_FALSE(data.checkFeatureList(inputs));
    // Well-formed XML without feature entries is accepted as a response that offers nothing; only
    // text that cannot be parsed is refused.
    data.featureResponse = "<other/>";
    EXPECT_TRUE(data.checkFeatureList(inputs));
}

// ---- Fetches from the feature service ---------------------------------------------------------------

class FeatureService : public WorkflowTest {
protected:
    FeatureService() {
        profile_.Update(lumaris::testing::HttpProfileKeys());
        Json::Value keys(Json::objectValue);
        keys["osVersion"] = "12.6.1";
        profile_.Update(keys);
        // service_ is a member and so is already constructed when this body runs, which makes its
        // address available here. Every fetch through this context then goes to the local server.
        ctx_->config.setValue("featureServiceUrl", service_.Url());
    }

    // Returns the bodies of all packets with this id in the order they were recorded, so a
    // comparison also catches a version sent twice.
    std::vector<std::string> Packets(uint32_t id) {
        std::vector<std::string> out;
        for (const auto& p : packets())
            if (p.id == id) out.push_back(p.body);
        return out;
    }

    FeatureServiceFixture service_;
};

TEST_F(FeatureService, SignedInFetchSendsTheHeadersAndTheSelfUpdateVersion) {
    // The range [12.0-13.0) contains the profile's 12.6.1, so this entry must yield 6.1.0.
    service_.Publish({SelfUpdate("com.orvex.qwd.fw.update", "6.1.0", "{\"osx10\":\"[12.0-13.0)\"}"),
                      {"com.orvex.qwi.fg.feature.vcRedistHandlingDisable", "ENABLED", ""}});
    {
        // user ends with this block, so the token in the later request has to come from the stored
        // sign-in state.
        lumaris::testing::SignedInUser user;
        user.accessToken = "access-1";
        signInLocally(user);
    }

    ASSERT_TRUE(ctx_->featuresData->fetchFeatures());

    const auto requests = service_.Requests();
    // An assertion that stops the test, because the checks below index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].Header("x-orvex-app-id"), "LumarisInstaller");
    // ServiceGetRequest sets neither this header nor Authorization; the fetch has to add both to
    // the basic request.
    EXPECT_EQ(requests[0].Header("x-orvex-app-version"), "2.12.0.23");
    EXPECT_EQ(requests[0].Header("Accept"), "application/xml");
    EXPECT_EQ(requests[0].Header("Authorization"), "Bearer access-1");
    EXPECT_EQ(ctx_->featuresData->selfUpdateVersion, "6.1.0");
    EXPECT_TRUE(ctx_->featuresData->vcRedistHandlingDisabled.load());
    // The version found must arrive in three places: the feature data, exactly one packet, and the
    // context's target version.
    EXPECT_EQ(Packets(CB_PktID_OqwVersion), std::vector<std::string>{"6.1.0"});
    EXPECT_EQ(ctx_->getTargetAppVersion(), "6.1.0");
}

TEST_F(FeatureService, SignedOutFetchHasNoBearerAndAnErrorBodyIsNoData) {
    service_.Publish({{"com.orvex.qwi.fg.feature.enableLct", "ENABLED", "{\"errorCodeList\":\"201\"}"}});
    ASSERT_TRUE(ctx_->featuresData->fetchFeatures());
    EXPECT_FALSE(service_.Requests()[0].HasHeader("Authorization"));
    EXPECT_TRUE(ctx_->featuresData->lctEnabled.load());
    // Kept for comparison after the failed fetch, which must not replace the stored response.
    const std::string before = ctx_->featuresData->featureResponse;

    // A 500 whose body is a well-formed feature list: ignored, earlier data kept.
    ModuleLogCapture log;
    // If this body were parsed it would switch off the precheck and offer 7.0, since [-) has no
    // bounds and matches any system. The unchanged values below therefore prove that it was
    // discarded.
    service_.SetStatus(500, FeatureServiceFixture::Document(
                                {{"com.orvex.qwi.fg.feature.lctPrecheckDisable", "ENABLED", ""},
                                 SelfUpdate("x.qwd.fw.update", "7.0", "{\"osx10\":\"[-)\"}")}));
    EXPECT_FALSE(ctx_->featuresData->fetchFeatures());
    EXPECT_TRUE(log.Has(40, "Could not get FeaturesData data since it is empty"));
    // Two requests for two fetches: the 500 is not tried again.
    EXPECT_EQ(service_.Requests().size(), 2u);
    EXPECT_EQ(ctx_->featuresData->featureResponse, before);
    EXPECT_TRUE(ctx_->featuresData->lctPrecheckEnabled.load());
    EXPECT_EQ(ctx_->featuresData->selfUpdateVersion, "");
    EXPECT_TRUE(Packets(CB_PktID_OqwVersion).empty());
}

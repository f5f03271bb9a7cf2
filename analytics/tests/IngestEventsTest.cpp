// The telemetry events the installer builds, as the SDK receives them.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "FakeVantrelApi.h"
#include "analytics/IngestWrapper.h"
#include "testing/support/LogCapture.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

namespace {

using analytics::testing::FakeVantrelApi;
using Attributes = IngestWrapper::Attributes;

// Sends events through the wrapper with a fake SDK installed, and checks the attributes and JSON
// that come out. The fixture's two sources copy context_ and view_ at the time they are called, so
// a test fills those members before the call that reads them. An event can be seen at three
// points: sentEvents() as the sender built it, submittedEvents() after the wrapper has merged its
// own fields in, and api_->submitted as the JSON text the SDK got. The two wrapper records fill up
// even when initialize() was not called.
constexpr const char* kDeviceId = "{0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D}";

// These values come back in the expected attributes: osVersion whole in source.os_version and cut
// to 13.4 in the user agent, and the brand as source.device.
Json::Value Machine(const std::string& home) {
    Json::Value keys(Json::objectValue);
    keys["processHome"] = home;
    keys["osVersion"] = "13.4.0";
    keys["architecture"] = "x86_64";
    keys["translated"] = false;
    keys["cpu"]["brand"] = "Test CPU 3000";
    return keys;
}

class IngestEvents : public ::testing::Test {
protected:
    IngestEvents() : scope_(Machine(home_.Path())) {
        const std::string folder = home_.Path() + "/Library/Application Support/Orvex/OOBE";
        std::filesystem::create_directories(folder);
        // Written below the profile's processHome before a wrapper exists; the text comes back as
        // event.device_guid.
        lumaris::testing::WriteFile(folder + "/temp_pxb_wid", kDeviceId);
        IngestWrapper::destroyInstance();
        // Sits between destroying the old wrapper and the first ingest() call, so the new wrapper
        // is built with the fake already installed.
        analytics::VantrelApi::install(api_);
        ingest().setContextSource([this] { return context_; });
        ingest().setWorkflowSource([this] { return view_; });
    }
    ~IngestEvents() override {
        // The sources set on the wrapper capture this fixture, so the wrapper has to go before
        // context_ and view_ do.
        IngestWrapper::destroyInstance();
        analytics::VantrelApi::install(nullptr);
    }
    static IngestWrapper& ingest() { return *IngestWrapper::getInstance(); }

    lumaris::testing::TempDir home_;
    lumaris::testing::ProfileScope scope_;
    std::shared_ptr<FakeVantrelApi> api_ = std::make_shared<FakeVantrelApi>();
    IngestWrapper::ContextView context_;
    IngestWrapper::WorkflowView view_;
};

TEST_F(IngestEvents, InitialisationConfiguresTheSdkAndSendsTheCommonAttributes) {
    context_.silent = true;
    context_.locale = "fr_FR";
    context_.sapCode = "KQWQ";
    context_.productName = "Lumaris";
    context_.contextGuid = "{C0FFEE00-0000-4000-8000-000000000001}";
    context_.contextGenerated = true;
    context_.visitorGuid = "visitor";
    context_.referrer = "ref";
    lumaris::testing::LogCapture log;
    EXPECT_TRUE(ingest().initialize(false));

    ASSERT_EQ(api_->configs.size(), 1u);
    const analytics::VantrelIngestConfig& config = api_->configs[0];
    EXPECT_EQ(config.project, "brondelvix-marquest");
    EXPECT_EQ(config.apiKey, "brondelvix-marquest");
    EXPECT_EQ(config.environment, 0);
    EXPECT_EQ(config.configGuid, IngestSettings().productionConfigGuid);
    EXPECT_EQ(config.consent, 0);
    // The fake joins the configuration id and the common data with a space, so the start was given
    // an empty JSON object; the attributes follow one by one.
    EXPECT_EQ(api_->started, std::vector<std::string>{IngestSettings().productionConfigGuid + " {}"});
    EXPECT_EQ(api_->onlineCalls, 1);

    // The maps are compared whole, so an attribute too many fails as well as one missing. Empty
    // common values such as context.params are still sent, whereas an empty per-event value is
    // left out.
    const Attributes expected{{"consumer.client_id", "ZQWX"},
                              {"consumer.name", "Orvex Lumaris"},
                              {"content.id", "KQWQ"},
                              {"content.name", "Lumaris"},
                              {"context.guid", "{C0FFEE00-0000-4000-8000-000000000001}"},
                              {"context.init", "true"},
                              {"context.params", ""},
                              {"env.com.name", "QW Installer"},
                              {"env.fw.name", "fresh"},
                              {"event.category", "DESKTOP"},
                              {"event.device_guid", kDeviceId},
                              {"event.language", "fr_FR"},
                              {"event.offline", "false"},
                              {"event.referrer", "ref"},
                              {"event.user_agent", "Lumaris/2.12.0.23/Mac-13.4"},
                              {"event.visitor_guid", "visitor"},
                              {"source.client_id", ""},
                              {"source.name", "QW Installer"},
                              {"source.os_version", "13.4.0:64"},
                              {"source.platform", "Mac-x86:64"},
                              {"source.version", "2.12.0.23"},
                              {"ui.view_type", "cli"}};
    // Checks both ends: what the SDK was given and what the wrapper says it holds.
    EXPECT_EQ(api_->common, expected);
    EXPECT_EQ(ingest().commonAttributes(), expected);
    EXPECT_TRUE(log.Has("os bitness Received is  64"));
    EXPECT_FALSE(log.Has("Failed to initialize Ingest framework"));
}

TEST_F(IngestEvents, ComponentNameViewTypeAndEnvironment) {
    struct Row {
        bool esd, silent, stage, update;
        const char* component;
        const char* contextName;
        const char* comName;
        const char* viewType;
        const char* fw;
    };
    // The rows fix the order of choice for env.com.name: the context's own name wins even with esd
    // set, then esd gives ESD, then the component is used, and with none of them the default QW
    // Installer stands.
    const Row rows[] = {
        {true, false, false, false, "comp", "", "ESD", "ui", "fresh"},
        {false, true, true, true, "comp", "", "comp", "cli", "update"},
        {true, false, false, false, "comp", "web:QWI", "web:QWI", "ui", "fresh"},
        {false, false, true, false, "", "", "QW Installer", "ui", "fresh"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.comName);
        // A new wrapper and a new fake for each row keep the counts apart, so one configuration is
        // expected every time. The fixture's api_ plays no part in this test.
        IngestWrapper::destroyInstance();
        auto api = std::make_shared<FakeVantrelApi>();
        analytics::VantrelApi::install(api);
        context_.silent = row.silent;
        context_.stage = row.stage;
        context_.component = row.component;
        context_.contextComName = row.contextName;
        // The source given in the fixture went with the old wrapper, so it is set again. Like
        // setUpdate(), it must come before initialize(), which sends the common attributes.
        ingest().setContextSource([this] { return context_; });
        ingest().setUpdate(row.update);
        ingest().initialize(row.esd);
        // Indexing the map gives an empty string for a missing key, so an attribute that was not
        // sent fails as a mismatch.
        EXPECT_EQ(api->common["env.com.name"], row.comName);
        EXPECT_EQ(api->common["ui.view_type"], row.viewType);
        EXPECT_EQ(api->common["env.fw.name"], row.fw);
        ASSERT_EQ(api->configs.size(), 1u);
        EXPECT_EQ(api->configs[0].environment, row.stage ? 1 : 0);
        EXPECT_EQ(api->configs[0].configGuid, IngestSettings().configGuid(row.stage));
    }
}

TEST_F(IngestEvents, PerEventFieldsWinOverTheCallersFields) {
    context_.sessionId = "session-1";
    context_.appVersion = "7.1";
    context_.edtWorkflow = "true";
    context_.orgId = "org";
    ingest().initialize(false);
    ingest().setInstalledVersion("6.9");
    ingest().setUserGuid("user-1");
    ingest().setUserGuid("");  // an empty value changes nothing
    ingest().setCountryCode("DE");

    // The caller passes four fields: event.user_guid and event.type lose to the wrapper's values,
    // event.workflow replaces the default, and x.extra is added. The answer is 1 when the SDK
    // takes the event and 0 when it refuses it.
    EXPECT_EQ(ingest().sendEvent("ctx", "SUSI", "click", "next", "v",
                                 {{"event.user_guid", "forged"},
                                  {"event.workflow", "Carousel"},
                                  {"x.extra", "1"},
                                  {"event.type", "other"}}),
              1);
    // The one appVersion, 7.1, fills consumer.version, content.author and env.com.version. With
    // edtWorkflow set, env.com.name becomes EDT for the event.
    const Attributes expected{{"consumer.version", "7.1"},
                              {"content.author", "7.1"},
                              {"env.com.name", "EDT"},
                              {"env.com.version", "7.1"},
                              {"event.context_guid", "ctx"},
                              {"event.org_guid", "org"},
                              {"event.session_guid", "session-1"},
                              {"event.subcategory", "SUSI"},
                              {"event.subtype", "next"},
                              {"event.type", "click"},
                              {"event.user_guid", "user-1"},
                              {"event.value", "v"},
                              {"event.workflow", "Carousel"},
                              {"qwi.countryCode", "DE"},
                              {"qwi.current_version", "6.9"},
                              {"x.extra", "1"}};
    Attributes sent = ingest().submittedEvents().back();
    sent.erase("source.device");  // the processor-name lookup may or may not have ended
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(ingest().sentEvents().back().at("event.user_guid"), "forged");  // as the sender built it
    ASSERT_EQ(api_->submitted.size(), 1u);
    // Looks in the JSON itself, so the forged id is shown to have lost in what the SDK received
    // and not just in the wrapper's record.
    EXPECT_NE(api_->submitted[0].find("\"event.user_guid\":\"user-1\""), std::string::npos);

    // Without a caller's workflow the per-event value stays.
    ingest().sendEvent("", "SUSI", "click", "next", "");
    // The Carousel workflow of the event before does not carry over. The empty context and value
    // arguments leave their keys out altogether.
    EXPECT_EQ(ingest().submittedEvents().back().at("event.workflow"), "Bootstrap");
    EXPECT_EQ(ingest().submittedEvents().back().count("event.context_guid"), 0u);
    EXPECT_EQ(ingest().submittedEvents().back().count("event.value"), 0u);
}

TEST_F(IngestEvents, ErrorEventCodes) {
    struct Row {
        uint32_t code, sub;
        const char* errorCode;  // null: absent
        const char* subCode;
    };
    // The sub-code depends on the code: 23 with 4 gives both, 7 with 0 gives only the code, and 0
    // with 9 gives neither.
    const Row rows[] = {{23, 4, "23", "4"}, {7, 0, "7", nullptr}, {0, 9, nullptr, nullptr}};
    ingest().initialize(false);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        ingest().sendErrorEvent("c", "QWI Install", "error", row.code, "install", "desc", row.sub,
                                {{"event.type", "x"}});
        const Attributes e = ingest().submittedEvents().back();
        EXPECT_EQ(e.at("event.type"), "error");
        EXPECT_EQ(e.at("event.error_type"), "install");
        EXPECT_EQ(e.at("event.error_desc"), "desc");
        // A dash stands for an absent key, so one comparison covers both a wrong value and a key
        // that should not be there.
        EXPECT_EQ(e.count("event.error_code") ? e.at("event.error_code") : "-",
                  row.errorCode ? row.errorCode : "-");
        EXPECT_EQ(e.count("qwi.sub_error_code") ? e.at("qwi.sub_error_code") : "-",
                  row.subCode ? row.subCode : "-");
    }
}

TEST_F(IngestEvents, QuitEventCarriesTheStageAndTheWorkflowsData) {
    struct Row {
        uint32_t screen;
        bool sso, social;
        const char* errorCode;
        const char* stage;
        const char* value;  // null: absent
        const char* code;
        const char* type;
        bool progress;
    };
    // A leading letter is dropped when a number other than zero follows: P23 gives 23 and voz, C7
    // gives 7 and qwim, K12 gives 12 and yvm. P0 and 1234 stay whole and give yvm.
    const Row rows[] = {
        {4, false, true, "P23", "SUSI", "social-susi", "23", "voz", false},
        {4, false, false, "C7", "SUSI", "susi", "7", "qwim", false},
        {8, true, true, "P0", "SSO", nullptr, "P0", "yvm", false},
        {11, false, false, "K12", "QWI Install", "180000", "12", "yvm", true},
        {0, false, false, "1234", "Boot Strap", nullptr, "1234", "yvm", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.screen);
        // Clears what the last row left, so each row depends only on the fields set below.
        view_ = {};
        view_.screen = row.screen;
        view_.screenName = "SCREEN";
        view_.stateName = "STATE";
        view_.ssoInfoShown = row.sso;
        view_.socialSignIn = row.social;
        view_.errorCodeText = row.errorCode;
        // The lower bound is the one reported: on screen 11, 3 minutes become 3 * 60 * 1000 =
        // 180000, and the upper bound of 5 does not show. The other rows have the same minutes and
        // progress but report neither.
        view_.minutesLeftMin = 3;
        view_.minutesLeftMax = 5;
        view_.progress = 40;
        ingest().sendQuitEvent();
        const Attributes e = ingest().submittedEvents().back();
        EXPECT_EQ(e.at("event.context_guid"), "pxb-quit-clicked");
        EXPECT_EQ(e.at("event.subcategory"), row.stage);
        EXPECT_EQ(e.at("event.type"), "click");
        EXPECT_EQ(e.at("event.subtype"), "quit");
        EXPECT_EQ(e.count("event.value") ? e.at("event.value") : "-", row.value ? row.value : "-");
        EXPECT_EQ(e.at("event.error_code"), row.code);
        EXPECT_EQ(e.at("event.error_type"), row.type);
        EXPECT_EQ(e.at("event.pagename"), "SCREEN");
        EXPECT_EQ(e.at("ui.sequence"), "STATE");
        EXPECT_EQ(e.count("event.count"), row.progress ? 1u : 0u);
    }
}

TEST_F(IngestEvents, SubmittedJsonIsCompactOrderedWithoutRegardToCaseAndEndsInALineFeed) {
    ingest().initialize(false);
    // Without this wait source.device might not be there yet, and the exact text below would not
    // match.
    ingest().waitForCpuName();
    ingest().sendEvent("", "S", "t", "u", "",
                       {{"B.key", "first"}, {"a.key", "1"}, {"b.KEY", "2"}, {"c.key", "\"q\"\n\t\x01"}});
    ASSERT_EQ(api_->submitted.size(), 1u);
    EXPECT_EQ(
        api_->submitted[0],
        "{\"a.key\":\"1\",\"B.key\":\"2\",\"c.key\":\"\\\"q\\\"\\n\\t\\u0001\",\"event.subcategory\":\"S\","
        "\"event.subtype\":\"u\",\"event.type\":\"t\",\"event.workflow\":\"Bootstrap\","
        "\"source.device\":\"Test CPU 3000\"}\n");
}

TEST_F(IngestEvents, RefusedEventsAnswerZeroAndAreStillRecorded) {
    // Scripts the fake to refuse each submit with 3. The start still succeeds, because it answers
    // from its own field.
    api_->submitResult = 3;
    ingest().initialize(false);
    lumaris::testing::LogCapture log;
    EXPECT_EQ(ingest().sendEvent("", "S", "t", "u", ""), 0);
    EXPECT_TRUE(log.Has("Inside sendIngestEvent, sent event failed with error 3"));
    EXPECT_TRUE(log.Has("Error in ingest event"));
    // The event is counted in both places: the wrapper records it whatever the answer, and the
    // fake stores it before returning the error.
    EXPECT_EQ(ingest().submittedEvents().size(), 1u);
    EXPECT_EQ(api_->submitted.size(), 1u);
}

TEST_F(IngestEvents, TheRecordKeepsTheLatestEvents) {
    // Five events too many push out subtypes 0 to 4, so both records begin at 5.
    const size_t total = IngestWrapper::kRecordLimit + 5;
    for (size_t i = 0; i < total; ++i)
        ingest().sendEvent("", "S", "t", std::to_string(i), "");
    for (const auto& events : {ingest().sentEvents(), ingest().submittedEvents()}) {
        ASSERT_EQ(events.size(), IngestWrapper::kRecordLimit);
        EXPECT_EQ(events.front().at("event.subtype"), "5");
        EXPECT_EQ(events.back().at("event.subtype"), std::to_string(total - 1));
    }
    // The default workflow is merged in after the sender's version is recorded, so only the
    // submitted record has it.
    EXPECT_EQ(ingest().sentEvents().back().count("event.workflow"), 0u);
    EXPECT_EQ(ingest().submittedEvents().back().at("event.workflow"), "Bootstrap");
}

TEST_F(IngestEvents, TheProcessorNameJoinsEventsSentFromOtherThreads) {
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        // The fixture has already built the singleton, so these threads share it and none of them
        // creates it.
        senders.emplace_back([] {
            for (int i = 0; i < 50; ++i)
                IngestWrapper::getInstance()->sendEvent("", "S", "t", "u", "");
        });
    }
    // Called while the senders may still be running, so initialisation and the processor-name
    // lookup can overlap their events.
    ingest().initialize(false);
    for (auto& sender : senders)
        sender.join();
    // Earlier events may have gone out with or without source.device; one sent after this wait
    // must have it.
    ingest().waitForCpuName();
    ingest().sendEvent("", "S", "t", "last", "");
    EXPECT_EQ(ingest().submittedEvents().back().at("source.device"), "Test CPU 3000");
    // 4 threads with 50 events each, plus the last one, make 201. The record limit has to be at
    // least that for the count to hold.
    EXPECT_EQ(ingest().submittedEvents().size(), 201u);
}

}  // namespace

/*
 * Checks the payload texts an EventPreset builds while the fixture fixes the system answers and
 * the config, so results can be compared as literal text. A test sets the session, common
 * attributes or identity on a preset, calls getEventPayload with an event text, a validation mode
 * and a config text, and reads the result back with KeysOf, MemberOf and Masked. Member order is
 * part of what is tested. Identity goes through a second step, getPayload, which takes the
 * finished payload.
 */
#include "vantrel/ingest/event/EventPreset.h"

#include <gtest/gtest.h>

#include "testing/vantrel/CaptureLogger.h"
#include "vantrel/core/sysinfo/SystemInfo.h"
#include "vantrel/core/types/ErrorCategories.h"
#include "vantrel/ingest/event/tests/EventTesting.h"

namespace vantrel {
namespace {

using lumaris::testing::ProfileScope;
using lumaris::testing::ScopedCaptureLogger;
using testing::KeysOf;
using testing::Masked;
using testing::MemberOf;
using Strings = std::vector<std::string>;

class EventPresetTest : public ::testing::Test {
protected:
    EventPresetTest() : scope_(testing::FixedMachine()), provider_("cfg-guid", testing::TestConfig()) {
        // The online state is static and not part of a preset, so it is set again for each test;
        // the worked example relies on it for "event.offline":"false".
        NetworkStatus::setOnline(true);
    }

    // Gives the code of the std::system_error the call throws, or 0 when it returns normally. An
    // error from another category is recorded as a test failure, and another exception type passes
    // through to the test.
    int codeOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const std::system_error& e) {
            EXPECT_EQ(&e.code().category(), &vantrelCategory());
            return e.code().value();
        }
        return 0;
    }

    // Declared before provider_, so the fixed answers are in place before the provider is built
    // and stay until after it is destroyed.
    ProfileScope scope_;
    IngestConfigProvider provider_;
};

TEST_F(EventPresetTest, WorkedExampleGivesThePayloadInItsOrder) {
    EventPreset preset(provider_);
    preset.setCommonAttributes({{"app.name", "Installer"}});
    preset.setSessionGuid("11111111-2222-4333-8444-555555555555");
    const std::string payload = preset.getEventPayload(
        "{\"event.workflow\":\"Install\",\"event.type\":\"success\",\"event.subtype\":\"download\"}", TriBool::True,
        "{}");

    EXPECT_EQ(KeysOf(payload), (Strings{"project", "environment", "ingesttype", "time", "data"}));
    // Preset members come first, then the common attribute, then the members made for this event
    // from event.dts_end to event.offline, then the event's own. event.subcategory is last because
    // it is the one ruled key that neither the preset nor the event supplies, so validation
    // appends its default.
    EXPECT_EQ(KeysOf(payload, "data"),
              (Strings{"entity.datasdk", "event.device_guid", "source.device", "source.platform", "source.os_version",
                       "event.category", "event.session_guid", "entity.device", "entity.source", "app.name",
                       "event.dts_end", "event.guid", "entity.env", "event.language", "event.offline", "event.workflow",
                       "event.type", "event.subtype", "event.subcategory"}));
    std::string platform;
    // The architecture depends on the machine running the test, so it is asked for and not written
    // into the golden text.
    ASSERT_TRUE(sysinfo::getCpuArchitecture(platform));
    // The golden text without the entities whose members come from a hash map.
    std::string head = payload.substr(0, payload.find(",\"entity.device\""));
    EXPECT_EQ(Masked(head),
              "{\"project\":\"proj-key\",\"environment\":\"prod\",\"ingesttype\":\"vantrel\",\"time\":\"TIME\","
              "\"data\":{\"entity.datasdk\":{\"version\":\"1.41.0+20240103\"},\"event.device_guid\":\"C02XK1ABJG5H\","
              "\"source.device\":\"MacBookPro16,1\",\"source.platform\":\"" + platform + "\","
              "\"source.os_version\":\"12.3.1\",\"event.category\":\"DESKTOP\",\"event.session_guid\":\"GUID\"");
    std::string tail = payload.substr(payload.find(",\"app.name\""));
    // Cuts from the comma before entity.env up to the comma before event.language, which leaves
    // the neighbours joined by one comma. entity.device and entity.source are already gone,
    // because the tail starts at app.name.
    tail.erase(tail.find(",\"entity.env\""), tail.find(",\"event.language\"") - tail.find(",\"entity.env\""));
    EXPECT_EQ(Masked(tail),
              ",\"app.name\":\"Installer\",\"event.dts_end\":\"TIME\",\"event.guid\":\"GUID\",\"event.language\":\"de_CH\","
              "\"event.offline\":\"false\",\"event.workflow\":\"Install\",\"event.type\":\"success\","
              "\"event.subtype\":\"download\",\"event.subcategory\":\"Unknown\"}}");
    // The raw texts are compared here: masking would hide two clock readings that differ by a
    // millisecond.
    EXPECT_EQ(MemberOf(payload, "time"), MemberOf(payload, "data/event.dts_end"));
    EXPECT_EQ(Masked(MemberOf(payload, "data/entity.env/dts_end")), "TIME");
    EXPECT_EQ(MemberOf(payload, "data/entity.source/os_version"), "12.3.1");
    EXPECT_EQ(MemberOf(payload, "data/entity.device/device_guid"), "C02XK1ABJG5H");
    EXPECT_NE(MemberOf(payload, "data/event.guid"), MemberOf(preset.getEventPayload("{}", TriBool::False, ""),
                                                               "data/event.guid"));
}

TEST_F(EventPresetTest, WithoutASerialTheDeviceGuidIsAbsent) {
    Json::Value keys = testing::FixedMachine();
    // With this 32-character value the device guid is left out in both places instead of appearing
    // as an empty string. The keys change before the preset is built, so it cannot have read the
    // earlier ones.
    keys["hardwareSerial"] = std::string(32, 'S');
    scope_.Update(keys);
    EventPreset preset(provider_);
    const std::string payload = preset.getEventPayload("{}", TriBool::False, "{}");
    EXPECT_EQ(MemberOf(payload, "data/event.device_guid"), "<absent>");
    EXPECT_EQ(MemberOf(payload, "data/entity.device/device_guid"), "<absent>");
    EXPECT_EQ(MemberOf(payload, "data/event.category"), "DESKTOP");
}

TEST_F(EventPresetTest, IdentityIsAppendedOnlyWhenAsked) {
    EventPreset preset(provider_);
    service::tav::Profile profile;
    profile.accountType = "type1";
    profile.userId = "user-1";
    profile.serviceAccounts = {{"i", "svc", "lvl", "ACTIVE"}};
    preset.setTavProfile(profile);
    preset.setZolEntity({{"client_id", "c1"}});
    // Profile and entity are already set, yet getEventPayload does not write them: the six
    // identity members appear once getPayload is asked for them, at the end of data.
    const std::string payload = preset.getEventPayload("{}", TriBool::True, "{}");
    const Strings plain = KeysOf(payload, "data");

    EXPECT_EQ(preset.getPayload(payload, false), payload);
    const std::string withIdentity = preset.getPayload(payload, true);
    Strings expected = plain;
    for (const char* key : {"entity.tav", "event.user_guid", "user.service_code", "user.service_level",
                            "user.service_status", "entity.zol"})
        expected.emplace_back(key);
    EXPECT_EQ(KeysOf(withIdentity, "data"), expected);
    EXPECT_EQ(MemberOf(withIdentity, "data/event.user_guid"), "user-1");
    EXPECT_EQ(MemberOf(withIdentity, "data/entity.zol"), "{\"client_id\":\"c1\"}");

    preset.clearTavProfile();
    preset.setZolEntity({});
    // With the profile cleared and the entity empty there is nothing to append, so even true gives
    // the text back unchanged.
    EXPECT_EQ(preset.getPayload(payload, true), payload);
}

TEST_F(EventPresetTest, CommonAttributes) {
    EventPreset preset(provider_);
    const std::string before = preset.getPresetAttributes();
    preset.removeCommonAttribute("absent");
    EXPECT_EQ(preset.getPresetAttributes(), before);

    preset.setCommonAttributes({{"k", "first"}});
    // setCommonAttributes adds missing keys but keeps a value already there, so k stays "first";
    // addCommonAttribute below overwrites it.
    preset.setCommonAttributes({{"k", "second"}, {"other", "o"}});
    EXPECT_EQ(MemberOf(preset.getPresetAttributes(), "k"), "first");
    preset.addCommonAttribute("k", "third");
    EXPECT_EQ(MemberOf(preset.getPresetAttributes(), "k"), "third");
    preset.removeCommonAttribute("k");
    EXPECT_EQ(MemberOf(preset.getPresetAttributes(), "k"), "<absent>");

    // A common attribute with a base key replaces the value in place.
    const Strings keys = KeysOf(preset.getPresetAttributes());
    preset.addCommonAttribute("event.category", "WEB");
    EXPECT_EQ(MemberOf(preset.getPresetAttributes(), "event.category"), "WEB");
    EXPECT_EQ(KeysOf(preset.getPresetAttributes()), keys);

    // An event's own category replaces the preset's in place too.
    const std::string payload = preset.getEventPayload("{\"event.category\":\"MOBILE\"}", TriBool::False, "");
    const Strings data = KeysOf(payload, "data");
    EXPECT_EQ(MemberOf(payload, "data/event.category"), "MOBILE");
    // Index 5 is the place the preset's own category has in the worked example, after
    // entity.datasdk, event.device_guid and the three source members.
    EXPECT_EQ(std::find(data.begin(), data.end(), "event.category") - data.begin(), 5);
}

TEST_F(EventPresetTest, DoubleQuotesInCommonAttributesAreKept) {
    ScopedCaptureLogger logger(LogLevel::warn);
    EventPreset preset(provider_);
    preset.addCommonAttribute("say \"hi\"", "a \"quoted\" value");
    preset.setCommonAttributes({{"set\"key", "v\"1"}});
    const std::string payload = preset.getEventPayload("{}", TriBool::False, "{}");
    // MemberOf parses the payload, so getting the raw text back shows that quotes were escaped on
    // writing, in keys and values and through both setters.
    EXPECT_EQ(MemberOf(payload, "data/say \"hi\""), "a \"quoted\" value");
    EXPECT_EQ(MemberOf(payload, "data/set\"key"), "v\"1");
    EXPECT_TRUE(logger->lines().empty());
}

TEST_F(EventPresetTest, FailuresAndTheirCodes) {
    EventPreset preset(provider_);
    // Valid JSON is not enough: event and config texts must each be an object, so an array gives
    // the same code as broken JSON.
    EXPECT_EQ(codeOf([&] { preset.getEventPayload("[1]", TriBool::False, "{}"); }), errc::invalid_json);
    EXPECT_EQ(codeOf([&] { preset.getEventPayload("{}", TriBool::False, "[]"); }), errc::invalid_json);
    EXPECT_EQ(codeOf([&] { preset.getEventPayload("{\"event.type\":\"Info\"}", TriBool::True, "{}"); }),
              errc::invalid_event_format);
    EXPECT_EQ(codeOf([&] { preset.buildEventAttributes("nope", utils::Guid::generate(), "t"); }), errc::invalid_json);

    // Config members sit beside "data"; an empty config is "{}".
    const std::string payload = preset.getEventPayload("{}", TriBool::False, "{\"extra\":\"x\"}");
    EXPECT_EQ(KeysOf(payload), (Strings{"project", "environment", "ingesttype", "time", "extra", "data"}));
    EXPECT_EQ(Masked(preset.buildPayloadHead("", "2024-01-03T12:34:56.789+0100")),
              "{\"project\":\"proj-key\",\"environment\":\"prod\",\"ingesttype\":\"vantrel\",\"time\":\"TIME\"}");
}

TEST_F(EventPresetTest, PayloadsAreLoggedOnlyAtTrace) {
    EventPreset preset(provider_);
    const std::string secret = "{\"event.type\":\"success\",\"user.mail\":\"who@example.invalid\"}";
    {
        ScopedCaptureLogger logger(LogLevel::trace);
        preset.getEventPayload(secret, TriBool::False, "{}");
        // Without these two checks the loop below would also pass if nothing had been logged.
        ASSERT_FALSE(logger->messagesStartingWith("In getEventPayload: data=").empty());
        ASSERT_FALSE(logger->messagesStartingWith("In getEventPayload: event=").empty());
        for (const auto& line : logger->lines())
            if (line.line.find("who@example.invalid") != std::string::npos) EXPECT_EQ(line.level, LogLevel::trace);
    }
    ScopedCaptureLogger logger(LogLevel::debug);
    preset.getEventPayload(secret, TriBool::False, "{}");
    // This text lacks its closing brace, so the check below also covers the failure path: the
    // error must not bring the event into the log at debug or above.
    EXPECT_EQ(codeOf([&] { preset.getEventPayload("{\"user.mail\":\"who@example.invalid\"", TriBool::False, "{}"); }),
              errc::invalid_json);
    for (const auto& line : logger->lines()) EXPECT_EQ(line.line.find("who@example.invalid"), std::string::npos);
}

}  // namespace
}  // namespace vantrel

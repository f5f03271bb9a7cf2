/*
 * Pins the exact text and maps that the attribute writers and collectors produce. The writer tests
 * append to a string and compare it after finishWriter; the machine tests install a fixed profile
 * through ProfileScope first, so that the expected values do not depend on the computer running
 * them. The online flag is shared static state that one test switches and then leaves at offline.
 */
#include "vantrel/ingest/event/Attributes.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "vantrel/core/sysinfo/SystemInfo.h"
#include "vantrel/ingest/event/tests/EventTesting.h"

namespace vantrel {
namespace {

using lumaris::testing::ProfileScope;
using testing::FixedMachine;
using testing::KeysOf;
using testing::Masked;
using testing::MemberOf;

// Event texts are joined as they are, never parsed: " not parsed " passes through with its spaces.
// A comma and a newline separate events, and a comma inside an event ("x,y") is left alone.
TEST(BatchPayload, JoinsTheEventTextsByteForByte) {
    struct Case {
        std::vector<std::string> events;
        std::string expected;
    };
    const Case cases[] = {
        {{}, std::string("{\"events\":[\n]}")},
        {{"{\"a\":1}"}, "{\"events\":[\n{\"a\":1}\n]}"},
        {{"{\"a\":1}", "{\"b\":\"x,y\"}"}, "{\"events\":[\n{\"a\":1},\n{\"b\":\"x,y\"}\n]}"},
        {{"{}", "{}", "{}"}, "{\"events\":[\n{},\n{},\n{}\n]}"},
        {{" not parsed "}, "{\"events\":[\n not parsed \n]}"},
    };
    for (const auto& c : cases) {
        const std::string batch = makeBatchPayload(c.events);
        EXPECT_EQ(batch, c.expected);
        // Lines end in a bare newline, with no carriage return on any platform.
        EXPECT_EQ(batch.find('\r'), std::string::npos);
    }
    // The empty batch is 11 characters up to the bracket, one newline and two closing characters:
    // 14.
    EXPECT_EQ(makeBatchPayload({}).size(), 14u);
}

TEST(Attributes, WritersLeaveOutEmptyValuesAndEmptyMaps) {
    // The string already holds an object, so the writer must continue it and keep the member that
    // is there.
    std::string out = "{\"event.type\":\"x\"}";
    auto writer = makeJsonStringWriter(out, 6, false);
    json::writeEventType(writer, "");
    json::writeEventType(writer, "second");  // appended, not replacing
    // A map without entries writes nothing, whereas the next call's map has one entry and is
    // written although its value is empty.
    json::writeEntityZol(writer, {});
    json::writeEntityConfig(writer, {{"guid", ""}});
    // False is a value, not an absence, so the member must appear.
    json::writeBool(writer, "flag", false);
    json::finishWriter(writer);
    EXPECT_EQ(out, "{\"event.type\":\"x\",\"event.type\":\"second\",\"entity.config\":{\"guid\":\"\"},\"flag\":false}");
}

// Optional parts follow the lists: with no language and no account, their members are missing,
// while the unset mrkt_perm_email still appears as an empty text.
TEST(Attributes, TavProfileFragment) {
    service::tav::Profile profile;
    profile.accountType = "type1";
    profile.userId = "u@example.invalid";
    profile.mrktPerm = "yes";
    struct Case {
        bool withAccount;
        bool withLanguage;
        std::string expected;
    };
    const Case cases[] = {
        {false, false,
         "{\"entity.tav\":{\"accounttype\":\"type1\",\"mrkt_perm\":\"yes\",\"mrkt_perm_email\":\"\"},"
         "\"event.user_guid\":\"u@example.invalid\"}"},
        {true, true,
         "{\"entity.tav\":{\"accounttype\":\"type1\",\"lang\":\"fr-FR\",\"service_code\":\"svc\",\"service_level\":\"\","
         "\"service_status\":\"ACTIVE\",\"mrkt_perm\":\"yes\",\"mrkt_perm_email\":\"\"},"
         "\"event.user_guid\":\"u@example.invalid\",\"user.service_code\":\"svc\",\"user.service_level\":\"\","
         "\"user.service_status\":\"ACTIVE\"}"},
    };
    for (const auto& c : cases) {
        service::tav::Profile p = profile;
        // Two languages and two accounts are given, but the expected text holds just the first of
        // each: "fr-FR" and "svc".
        if (c.withLanguage) p.preferredLanguages = {"fr-FR", "en-US"};
        if (c.withAccount) p.serviceAccounts = {{"id1", "svc", "", "ACTIVE"}, {"id2", "other", "L", "OFF"}};
        std::string out;
        auto writer = makeJsonStringWriter(out, 6, false);
        // The profile writer returns the writer it was given, so the finishing call can wrap it.
        json::finishWriter(json::writeTavProfile(writer, p));
        EXPECT_EQ(out, c.expected);
    }
}

TEST(Attributes, BuildersUnderAFixedMachine) {
    ProfileScope scope(FixedMachine());
    std::string platform;
    // The architecture is asked for at run time, since the expected text has to match whatever the
    // SDK reports here.
    ASSERT_TRUE(sysinfo::getCpuArchitecture(platform));

    EXPECT_EQ(buildBaseAttributes(), "{\"entity.datasdk\":{\"version\":\"1.41.0+20240103\"},"
                                     "\"event.device_guid\":\"C02XK1ABJG5H\",\"source.device\":\"MacBookPro16,1\","
                                     "\"source.platform\":\"" + platform + "\",\"source.os_version\":\"12.3.1\"}");
    const StringMap source = collectSourceEntity();
    EXPECT_EQ(source, (StringMap{{"device", "MacBookPro16,1"}, {"platform", platform}, {"os_version", "12.3.1"}}));

    const StringMap device = collectDeviceEntity();
    EXPECT_EQ(device.at("cpu_processor"), "Test CPU @ 2.40GHz");
    EXPECT_EQ(device.at("cpu_num_cores"), "6");
    EXPECT_EQ(device.at("cpu_speed"), "2400000000");
    EXPECT_EQ(device.at("device_guid"), "C02XK1ABJG5H");
    // Plain bytes as text: 16 * 1024 * 1024 * 1024 = 17179869184.
    EXPECT_EQ(device.at("ram_size"), "17179869184");
    // A fact that is not known is left out of the map instead of being stored empty.
    EXPECT_EQ(device.count("pen_touch"), 0u);

    // The flag is written inverted and as text: online true gives offline "false".
    for (bool online : {true, false}) {
        NetworkStatus::setOnline(online);
        EXPECT_EQ(buildEnvironmentAttributes(), std::string("{\"event.language\":\"de_CH\",\"event.offline\":\"") +
                                                    (online ? "false" : "true") + "\"}");
        const StringMap env = collectEnvEntity();
        EXPECT_EQ(env.at("offline"), online ? "false" : "true");
        // The time differs on each run, so only its masked form is compared.
        EXPECT_EQ(Masked(env.at("dts_end")), "TIME");
        EXPECT_EQ(env.count("connection_type"), 0u);
    }
    NetworkStatus::setOnline(false);
}

// One refused serial must remove the identifier from both the base attributes and the device map,
// without a substitute text.
TEST(Attributes, AFailedSerialQueryLeavesBothDeviceIdentifiersOut) {
    Json::Value keys = FixedMachine();
    keys["hardwareSerial"] = std::string(32, 'S');  // refused as too long
    ProfileScope scope(keys);
    const std::string base = buildBaseAttributes();
    EXPECT_EQ(MemberOf(base, "event.device_guid"), "<absent>");
    // Guards against a placeholder such as "unknown" being sent in place of the missing
    // identifier.
    EXPECT_EQ(base.find("unknown"), std::string::npos);
    EXPECT_EQ(collectDeviceEntity().count("device_guid"), 0u);
}

}  // namespace
}  // namespace vantrel

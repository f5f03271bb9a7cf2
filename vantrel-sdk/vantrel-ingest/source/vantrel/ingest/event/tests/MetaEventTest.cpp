/*
 * Pins the exact JSON that the MetaEvent factories produce, then passes events of each kind
 * through an EventPreset. The first test compares whole strings, so key order, string quoting and
 * omitted members all count. The second looks at one member of the finished payload, using a fixed
 * machine profile and a provider built from a test config.
 */
#include "vantrel/ingest/event/MetaEvent.h"

#include <gtest/gtest.h>

#include "vantrel/core/types/ErrorCategories.h"
#include "vantrel/ingest/event/DebugCounters.h"
#include "vantrel/ingest/event/EventPreset.h"
#include "vantrel/ingest/event/tests/EventTesting.h"

namespace vantrel {
namespace {

TEST(MetaEvent, Texts) {
    // Only the third number is nonzero; it comes out as "saved" with success 4 and total 4, and
    // the zeros add no entries to the text.
    debug::Counters counters("2", {0, 0, 4, 0, 0});
    Sampler::Snapshot empty;
    Sampler::Snapshot sampled;
    // One default-made sample is enough to tell this snapshot from the empty one: it makes the
    // heartbeat carry entity.perf.
    sampled.cpu.samples.push_back({});
    struct Case {
        const char* name;
        MetaEvent event;
        std::string expected;
    };
    // Shared by the lifecycle init, lifecycle exit and heartbeat rows; the "2" inside it is the
    // name given to the counters above.
    const std::string debug =
        "\"entity.debug\":{\"cache\":{\"2\":{\"namespace\":\"primary\",\"auth\":{\"event\":{\"saved\":"
        "{\"success\":4,\"total\":4}}}}}}";
    // Numbers are expected as JSON strings, for example count 7 as "7". For API results, code 0
    // gives type success, no error_code member and "none" as description, while a nonzero code
    // gives type error and its number, even a negative one. An empty description on a failure
    // falls back to the error code's own message. The last row uses the largest 64-bit unsigned
    // value, which a signed conversion would print as -1.
    const Case cases[] = {
        {"init of a host", MetaEvent::lifecycleInit(SourceType::host, "cfg", counters),
         "{\"event.workflow\":\"Lifecycle\",\"event.subcategory\":\"Host\",\"event.type\":\"success\","
         "\"event.subtype\":\"init\",\"entity.config\":{\"guid\":\"cfg\"}," + debug + "}"},
        {"exit of a component with no guid", MetaEvent::lifecycleExit(SourceType::component, "", counters),
         "{\"event.workflow\":\"Lifecycle\",\"event.subcategory\":\"Component\",\"event.type\":\"success\","
         "\"event.subtype\":\"exit\",\"entity.config\":{\"guid\":\"\"}," + debug + "}"},
        {"decrypt warning", MetaEvent::lifecycle(SourceType::host, "warn", "decrypt", 7),
         "{\"event.workflow\":\"Lifecycle\",\"event.subcategory\":\"Host\",\"event.type\":\"warn\","
         "\"event.subtype\":\"decrypt\",\"event.count\":\"7\"}"},
        {"api success", MetaEvent::apiResult("TAV", std::error_code(0, vantrelCategory()), ""),
         "{\"event.workflow\":\"Vantrel\",\"event.subcategory\":\"TAV\",\"event.type\":\"success\","
         "\"event.subtype\":\"api\",\"event.error_desc\":\"none\"}"},
        {"api failure", MetaEvent::apiResult("VORN", std::error_code(-3, vantrelCategory()), "refused"),
         "{\"event.workflow\":\"Vantrel\",\"event.subcategory\":\"VORN\",\"event.type\":\"error\","
         "\"event.subtype\":\"api\",\"event.error_code\":\"-3\",\"event.error_desc\":\"refused\"}"},
        {"api failure without description",
         MetaEvent::apiResult("TAV", std::error_code(errc::invalid_json, vantrelCategory()), ""),
         "{\"event.workflow\":\"Vantrel\",\"event.subcategory\":\"TAV\",\"event.type\":\"error\","
         "\"event.subtype\":\"api\",\"event.error_code\":\"2\",\"event.error_desc\":\"" +
             std::error_code(errc::invalid_json, vantrelCategory()).message() + "\"}"},
        {"heartbeat with nothing sampled", MetaEvent::heartbeat(counters, empty),
         "{\"event.workflow\":\"Vantrel\",\"event.subcategory\":\"SDK\",\"event.type\":\"heartbeat\","
         "\"event.subtype\":\"app\"," + debug + "}"},
        {"disk size", MetaEvent::diskSizeWarning("anon", "Overflow", 0, 0),
         "{\"event.workflow\":\"Vantrel\",\"event.subcategory\":\"SDK\",\"event.type\":\"warn\","
         "\"event.subtype\":\"size\",\"event.error_code\":\"Overflow\",\"event.error_type\":\"anon\","
         "\"event.error_desc\":\"disk\",\"event.count\":\"0\",\"event.value\":\"0\"}"},
        {"disk size of the log", MetaEvent::diskSizeWarning("log", "Expire", 3, 18446744073709551615u),
         "{\"event.workflow\":\"Vantrel\",\"event.subcategory\":\"SDK\",\"event.type\":\"warn\","
         "\"event.subtype\":\"size\",\"event.error_code\":\"Expire\",\"event.error_type\":\"log\","
         "\"event.error_desc\":\"disk\",\"event.count\":\"3\",\"event.value\":\"18446744073709551615\"}"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since all rows share one EXPECT_EQ.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.event.json, c.expected);
    }
    const MetaEvent beat = MetaEvent::heartbeat(counters, sampled);
    // Compares key names and their order only, so entity.perf must come last but its contents are
    // not pinned here.
    EXPECT_EQ(testing::KeysOf(beat.json), (std::vector<std::string>{"event.workflow", "event.subcategory", "event.type",
                                                                     "event.subtype", "entity.debug", "entity.perf"}));
}

TEST(MetaEvent, EveryMetaEventPassesTheBuiltInRules) {
    lumaris::testing::ProfileScope scope(testing::FixedMachine());
    IngestConfigProvider provider("cfg", testing::TestConfig());
    // The preset is built on the provider, so the provider is declared first and destroyed last.
    EventPreset preset(provider);
    debug::Counters counters("1");
    // The braced list lives until the loop ends, which keeps the reference valid. The {} passed to
    // apiResult is a default error_code: value 0, but in the system category and not Vantrel's.
    for (const MetaEvent& event :
         {MetaEvent::lifecycleInit(SourceType::host, "cfg", counters), MetaEvent::lifecycle(SourceType::component, "warn", "decrypt", 1),
          MetaEvent::apiResult("VORN", {}, ""), MetaEvent::heartbeat(counters, {}),
          MetaEvent::diskSizeWarning("log", "Expire", 1, 2)}) {
        const std::string payload = preset.getEventPayload(event.json, TriBool::Default, "{}");
        // None of the texts expected above contains event.category, so finding DESKTOP here shows
        // that the preset filled it in.
        EXPECT_EQ(testing::MemberOf(payload, "data/event.category"), "DESKTOP");
    }
}

}  // namespace
}  // namespace vantrel

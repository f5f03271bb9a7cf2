/*
 * Checks how counters are recorded, written as the entity.debug object, reset by a snapshot and
 * named as text. Most expectations compare the whole JSON text, so they fix member order and
 * omissions as well as numbers. The remaining tests read the nested map directly, by key, pipeline
 * kind, item, action and reason.
 */
#include "vantrel/ingest/event/DebugCounters.h"

#include <gtest/gtest.h>

#include <thread>

#include "vantrel/ingest/event/Attributes.h"

namespace vantrel::debug {
namespace {

// Starts from an empty string, so the result is a complete object holding nothing but
// entity.debug.
std::string Written(const Counters& counters) {
    std::string out;
    auto writer = makeJsonStringWriter(out, 6, false);
    json::finishWriter(json::writeEntityDebug(writer, counters));
    return out;
}

TEST(DebugCounters, EntityDebugExample) {
    // The five numbers are starting counts of saved events, placed by PipelineKind value: 3 goes
    // to meta (0) and 12 to auth (2). The zeros leave no trace in the text.
    Counters counters("7", {3, 0, 12, 0, 0});
    counters.add("7", PipelineKind::auth, Item::event, Action::sent, Reason::success, 10);
    counters.add("7", PipelineKind::auth, Item::http, Action::request, Reason::success, 1);
    // Each action gets a total over its reasons, here 1 success + 2 errors = 3.
    counters.add("7", PipelineKind::auth, Item::http, Action::request, Reason::error, 2);
    EXPECT_EQ(Written(counters),
              "{\"entity.debug\":{\"cache\":{\"7\":{\"namespace\":\"primary\","
              "\"meta\":{\"event\":{\"saved\":{\"success\":3,\"total\":3}}},"
              "\"auth\":{\"event\":{\"saved\":{\"success\":12,\"total\":12},\"sent\":{\"success\":10,\"total\":10}},"
              "\"http\":{\"request\":{\"success\":1,\"error\":2,\"total\":3}}}}}}}");
}

// The key given to the constructor is written as "primary" even when nothing was counted for it;
// other keys appear as "secondary" once something is added.
TEST(DebugCounters, WhatIsWritten) {
    struct Case {
        const char* name;
        std::function<void(Counters&)> adds;
        std::string expected;
    };
    const Case cases[] = {
        {"nothing recorded", [](Counters&) {}, "{\"entity.debug\":{\"cache\":{\"5\":{\"namespace\":\"primary\"}}}}"},
        {"a zero add changes nothing",
         [](Counters& c) { c.add("5", PipelineKind::anon, Item::event, Action::rejected, Reason::opt_out, 0); },
         "{\"entity.debug\":{\"cache\":{\"5\":{\"namespace\":\"primary\"}}}}"},
        {"secondary keys in byte order",
         [](Counters& c) {
             // Keys sort as text, not as numbers: "10" comes before "5" because '1' is less than
             // '5', and "5" before "50" because it is a prefix.
             c.add("10", PipelineKind::anon, Item::event, Action::discarded, Reason::filesize, 2);
             c.add("50", PipelineKind::meta, Item::event, Action::rejected, Reason::opt_out, 1);
         },
         "{\"entity.debug\":{\"cache\":{\"10\":{\"namespace\":\"secondary\",\"anon\":{\"event\":{\"discarded\":"
         "{\"filesize\":2,\"total\":2}}}},\"5\":{\"namespace\":\"primary\"},\"50\":{\"namespace\":\"secondary\","
         "\"meta\":{\"event\":{\"rejected\":{\"opt-out\":1,\"total\":1}}}}}}}"},
        {"the largest count exactly",
         [](Counters& c) {
             // This count needs all 64 bits, so a detour through a double or a signed type would
             // change its digits.
             c.add("5", PipelineKind::auth_invalid, Item::event, Action::saved, Reason::decryption, UINT64_MAX);
         },
         "{\"entity.debug\":{\"cache\":{\"5\":{\"namespace\":\"primary\",\"auth_invalid\":{\"event\":{\"saved\":"
         "{\"decryption\":18446744073709551615,\"total\":18446744073709551615}}}}}}}"},
        {"a total that would wrap stays at the largest count",
         [](Counters& c) {
             c.add("5", PipelineKind::anon_invalid, Item::event, Action::saved, Reason::success, UINT64_MAX);
             // A plain sum would wrap from 18446744073709551615 to 0; the total stops at the
             // maximum while each reason keeps its own count.
             c.add("5", PipelineKind::anon_invalid, Item::event, Action::saved, Reason::decryption, 1);
         },
         "{\"entity.debug\":{\"cache\":{\"5\":{\"namespace\":\"primary\",\"anon_invalid\":{\"event\":{\"saved\":"
         "{\"success\":18446744073709551615,\"decryption\":1,\"total\":18446744073709551615}}}}}}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Counters counters("5");
        c.adds(counters);
        EXPECT_EQ(Written(counters), c.expected);
    }
    // Built from an empty map, the counters lack even the primary key, so writeCounters reports
    // false and the object stays as it was.
    Counters empty("5", CounterMap{});
    std::string out = "{}";
    auto writer = makeJsonStringWriter(out, 6, false);
    EXPECT_FALSE(writeCounters(writer, empty));
    writer->finish();
    EXPECT_EQ(out, "{}");
}

// A snapshot hands out what was counted and resets: the saved counts of 5 and the 9 sent events
// are in the first one only.
TEST(DebugCounters, SnapshotsStartAgainFromZero) {
    Counters counters("3", {1, 2, 3, 4, 5});
    counters.add("3", PipelineKind::anon, Item::event, Action::sent, Reason::success, 9);
    const CounterMap first = counters.takeSnapshot();
    EXPECT_EQ(first.at("3").at(PipelineKind::anon).at(Item::event).at(Action::saved).at(Reason::success), 5u);
    EXPECT_EQ(first.at("3").at(PipelineKind::anon).at(Item::event).at(Action::sent).at(Reason::success), 9u);
    const CounterMap second = counters.takeSnapshot();
    // After a reset, each of the five kinds keeps a saved/success entry of 0, and the sent entry
    // is gone altogether, not set to zero.
    CounterMap zeros;
    for (int kind = 0; kind < 5; ++kind)
        zeros["3"][static_cast<PipelineKind>(kind)][Item::event][Action::saved][Reason::success] = 0;
    EXPECT_EQ(second, zeros);
    // The live counters must equal the second snapshot, so taking it left the same zeroed state
    // behind.
    EXPECT_EQ(counters.copy(), zeros);
}

// Four threads add 1 a thousand times to the same counter; a lost update would leave less than
// 4000.
TEST(DebugCounters, ConcurrentAddsAreAllCounted) {
    Counters counters("1");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) counters.add("1", PipelineKind::auth, Item::http, Action::request, Reason::error, 1);
        });
    // Joining comes before the read, and before counters, which the threads use by reference, goes
    // out of scope.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counters.copy().at("1").at(PipelineKind::auth).at(Item::http).at(Action::request).at(Reason::error), 4000u);
}

// Values outside an enumeration must give "unknown" instead of reading past a table: kind 5 is one
// beyond anon (4), and -1 covers the lower side.
TEST(DebugCounters, Texts) {
    EXPECT_EQ(toString(static_cast<PipelineKind>(3)), "anon_invalid");
    EXPECT_EQ(toString(static_cast<PipelineKind>(5)), "unknown");
    EXPECT_EQ(toString(Item::http), "http");
    EXPECT_EQ(toString(static_cast<Item>(-1)), "unknown");
    EXPECT_EQ(toString(Action::request), "request");
    EXPECT_EQ(toString(static_cast<Action>(5)), "unknown");
    // The written text has a hyphen where the enumerator has an underscore, so the two cannot be
    // used interchangeably.
    EXPECT_EQ(toString(Reason::opt_out), "opt-out");
    EXPECT_EQ(toString(Reason::payloadsize), "payloadsize");
    EXPECT_EQ(toString(static_cast<Reason>(7)), "unknown");
}

}  // namespace
}  // namespace vantrel::debug

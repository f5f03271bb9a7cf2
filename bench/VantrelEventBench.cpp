// Telemetry SDK event model: payload assembly, the submit road and batch building.
//
//   vantrel_event_bench [--events N]
//
// A 1 KiB host event, the built-in validation rules, a machine profile that fixes the system answers
// and a logger at info (nothing logged on this road).
// 1. getEventPayload: payloads per second.
// 2. submit road (getEventPayload, crypto::encrypt, event-store push): events per second.
// 3. batches of 50 with identity (getPayload x 50 + makeBatchPayload): batches per second.
// 4. resident memory after 10,000 and after N payloads (the preset keeps nothing per event).
// 5. baseline: one RapidJSON parse and compact write of the same payload.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/support/TempDir.h"
#include "bench/ResidentMemory.h"
#include "vantrel/core/utils/Crypto.h"
#include "vantrel/ingest/event/Attributes.h"
#include "vantrel/ingest/event/EventPreset.h"
#include "vantrel/ingest/event/EventStore.h"
#include "vantrel/ingest/event/tests/EventTesting.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string HostEvent() {
    std::string event = "{\"event.workflow\":\"Install\",\"event.subcategory\":\"Download Step\","
                        "\"event.type\":\"success\",\"event.subtype\":\"package\"";
    for (int i = 0; event.size() < 1000; ++i) event += ",\"context.k" + std::to_string(i) + "\":\"value-" + std::to_string(i) + "\"";
    return event + "}";
}

}  // namespace

int main(int argc, char** argv) {
    int events = 20000;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--events") == 0) events = std::atoi(argv[i + 1]);

    lumaris::testing::ProfileScope scope(vantrel::testing::FixedMachine());
    vantrel::IngestConfigProvider provider("bench", vantrel::testing::TestConfig());
    vantrel::EventPreset preset(provider);
    preset.setCommonAttributes({{"app.name", "Installer"}, {"app.version", "1.0.0"}});
    preset.setSessionGuid("11111111-2222-4333-8444-555555555555");
    vantrel::service::tav::Profile profile;
    profile.accountType = "type1";
    profile.userId = "user-1";
    profile.serviceAccounts = {{"i", "svc", "lvl", "ACTIVE"}};
    preset.setTavProfile(profile);
    preset.setZolEntity({{"client_id", "c1"}});
    const std::string event = HostEvent();

    auto start = Clock::now();
    std::string payload;
    long residentAt10k = 0;
    for (int i = 0; i < events; ++i) {
        payload = preset.getEventPayload(event, vantrel::TriBool::True, "{}");
        if (i + 1 == 10000) residentAt10k = ResidentKiB();
    }
    const double payloadRate = events / Seconds(start);
    const long residentAtEnd = ResidentKiB();

    lumaris::testing::TempDir dir;
    auto store = vantrel::EventStore::create(vantrel::Path(dir.Path() + "/anon_events"), {},
                                             vantrel::QueueSettings{"bench", 10 << 20, 1ULL << 40, 1ULL << 40});
    start = Clock::now();
    for (int i = 0; i < events; ++i)
        store->push(vantrel::crypto::encrypt("passphrase", preset.getEventPayload(event, vantrel::TriBool::True, "{}")));
    const double submitRate = events / Seconds(start);

    const int batches = std::max(1, events / 50);
    const std::vector<std::string> stored(50, payload);
    start = Clock::now();
    size_t bytes = 0;
    for (int b = 0; b < batches; ++b) {
        std::vector<std::string> batch;
        batch.reserve(stored.size());
        for (const auto& text : stored) batch.push_back(preset.getPayload(text, true));
        bytes += vantrel::makeBatchPayload(batch).size();
    }
    const double batchRate = batches / Seconds(start);

    start = Clock::now();
    for (int i = 0; i < events; ++i) {
        rapidjson::Document document;
        document.Parse(payload.c_str());
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        document.Accept(writer);
        bytes += buffer.GetSize();
    }
    const double baselineRate = events / Seconds(start);

    std::printf("host event %zu bytes, payload %zu bytes, %d events\n", event.size(), payload.size(), events);
    std::printf("getEventPayload                     %.0f payloads/s (target >= 5000)\n", payloadRate);
    std::printf("submit road (payload+encrypt+push)  %.0f events/s (target >= 3000)\n", submitRate);
    std::printf("batch of 50 with identity           %.0f batches/s (target >= 200)\n", batchRate);
    std::printf("resident after 10000 / %d payloads  %ld / %ld KiB\n", events, residentAt10k, residentAtEnd);
    std::printf("baseline parse+write of the payload %.0f docs/s\n", baselineRate);
    return bytes == 0;
}

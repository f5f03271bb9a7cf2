// The telemetry SDK through its public functions, as the installer drives it: submission before
// online, memory of pending events, and delivery over the installer's transport once online.
//
//   vantrel_ingest_bench [--events N] [--runs R]
//
// 1 KiB installer-shaped events, validated, encrypted and stored; the SDK's file logger at info
// (VANTREL_CONFIG_RESERVED_LOG_LEVEL=info) in a temporary profile. Each run is a fresh process
// (fork) with its own profile and storage; medians over R runs (3):
// 1. vantrel_ingest_submitEvent before online, one thread: events/s and p99 latency; resident
//    memory at 10,000 and at N pending events.
// 2. the same with four threads together (N in all).
// 3. once online: the time until a synchronous flush has delivered the N events to the fake
//    ingest service (in-process, loopback HTTPS) through the installer's transport, against the
//    time HTTPConnector alone needs to post the same gzip bodies in sequence (one connector per
//    request, as the transport does, and one connector reused).
// 4. baseline: the event model's submit road (payload, encryption, event-store push).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "analytics/VantrelIngestHttpHandler.h"
#include "bench/ResidentMemory.h"
#include "foundation/HTTPConnector.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/TestPki.h"
#include "testing/fixtures/ingest/FakeIngestServer.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "vantrel/core/utils/Crypto.h"
#include "vantrel/ingest/event/EventPreset.h"
#include "vantrel/ingest/event/EventStore.h"
#include "vantrel/ingest/event/tests/EventTesting.h"
#include "vantrel/ingest/main/Inspect.h"
#include "vantrel/service/ServiceRequests.h"
#include "vantrel/vantrel.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// An installer event of about 1 KiB, as IngestWrapper sends them.
std::string InstallerEvent(uint64_t i) {
    // The text is joined by hand, so values must need no JSON escaping. The number goes in as
    // event.value, so each event of a run has its own body.
    std::string event = "{\"event.workflow\":\"Install\",\"event.subcategory\":\"Download Step\","
                        "\"event.type\":\"success\",\"event.subtype\":\"package\",\"event.value\":\"" +
                        std::to_string(i) + "\",\"ui.view_type\":\"cli\",\"qwi.workflow_id\":\"bench\"";
    // Pads by size, not by a fixed count. The loop stops once 1000 bytes are reached, and a
    // two-digit pair adds 25 bytes, so with the closing brace an event has 1001 to 1025 bytes.
    for (int k = 0; event.size() < 1000; ++k)
        event += ",\"context.k" + std::to_string(k) + "\":\"value-" + std::to_string(k) + "\"";
    return event + "}";
}

// Takes a copy because nth_element reorders it; that call puts only the wanted rank in place,
// which is cheaper than a full sort. No samples give 0.
double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    // The rank is truncated and then capped at the last index: 10 values at 0.99 give 9.9, so
    // index 9, the largest. Without the cap, p = 1 would index one past the end.
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * values.size()));
    std::nth_element(values.begin(), values.begin() + at, values.end());
    return values[at];
}

// The fake ingest service, a profile that maps the stage host to it, and one started instance.
struct Scene {
    // Declared first, so it is built before the server and the profile that take their
    // certificates and keys from it, and destroyed after them. The phases call vantrel_exit before
    // a Scene goes away, so the SDK stops while the server is still there.
    lumaris::testing::TestPki pki{{vantrel::service::ingest::kStageHost}};
    std::unique_ptr<lumaris::testing::FakeIngestServer> server;
    std::unique_ptr<lumaris::testing::ProfileScope> profile;
    vantrel_ingest_handle instance = nullptr;

    Scene() {
        lumaris::testing::FakeIngestServer::Options options;
        options.certificatePem = pki.Server().certificatePem;
        options.privateKeyPem = pki.Server().privateKeyPem;
        server = std::make_unique<lumaris::testing::FakeIngestServer>(options);
        // The server has to exist by now, as the mapping needs the port it listens on.
        Json::Value keys = lumaris::testing::HttpProfileKeys(pki);
        keys["serviceHosts"][vantrel::service::ingest::kStageHost] = "127.0.0.1:" + std::to_string(server->Port());
        profile = std::make_unique<lumaris::testing::ProfileScope>(keys);
        // The transport callbacks are registered before the start below, so the instance has the
        // installer's handler from the beginning.
        vantrel_http_setNewSessionCallback(&VantrelIngestHttpHandler::onNewSession);
        vantrel_http_setDeleteSessionCallback(&VantrelIngestHttpHandler::onDeleteSession);
        vantrel_http_setSendRequestCallback(&VantrelIngestHttpHandler::onSendRequest);
        vantrel_http_setCancelRequestCallback(&VantrelIngestHttpHandler::onCancelRequest);
        // The configuration is registered first, under the name that the start then refers to; if
        // it fails, the start is not tried. Either failure ends the child with status 3, which
        // InChild reports, and the run leaves no numbers.
        if (vantrel_setIngestConfig("bench", VANTREL_ENVIRONMENT_STAGE, "installer", "bench-key", VANTREL_SOURCE_TYPE_HOST,
                                    VANTREL_SOURCE_CATEGORY_DESKTOP, VANTREL_CONSENT_DEFAULT) != 0 ||
            vantrel_ingest_start("bench", R"({"app.name":"Installer","app.version":"1.0.0"})", nullptr, &instance) != 0) {
            std::fprintf(stderr, "vantrel_ingest_bench: the SDK did not start\n");
            std::exit(3);
        }
    }
};

// Submits events [first, first + count) and records each call's latency in ms.
uint64_t Submit(vantrel_ingest_handle instance, uint64_t first, uint64_t count, std::vector<double>& latencies,
                long* residentAt10k) {
    uint64_t failed = 0;
    for (uint64_t i = first; i < first + count; ++i) {
        // Built before the clock starts, so a latency covers the SDK call alone. The callers'
        // overall rate does include building the text.
        const std::string event = InstallerEvent(i);
        const auto start = Clock::now();
        failed += vantrel_ingest_submitEvent(instance, event.c_str(), 1, 0, VANTREL_TRIBOOL_TRUE) != 0;
        latencies.push_back(Seconds(start) * 1000);
        // Compares the event's number, not the count of this call, so it fires only for a range
        // that contains event 9999. Callers that don't want the reading pass null.
        if (residentAt10k && i + 1 == 10000) *residentAt10k = ResidentKiB();
    }
    return failed;
}

// Phase 1 and 3; writes "rate p99 rss10k rssN deliver connectorEach connectorReused delivered".
void SingleThread(int out, uint64_t events) {
    Scene scene;
    std::vector<double> latencies;
    // Reserved up front so that no regrowth falls into the timed loop. The samples still occupy
    // memory as they are written: with 100,000 events, the 90,000 after the first reading take
    // about 703 KiB, which can show up in the second.
    latencies.reserve(events);
    long at10k = 0;
    const auto start = Clock::now();
    const uint64_t failed = Submit(scene.instance, 0, events, latencies, &at10k);
    const double rate = events / Seconds(start);
    const long atEnd = ResidentKiB();

    // The clock starts before going online, so the delivery time includes whatever the SDK does to
    // get there.
    const auto online = Clock::now();
    vantrel_online();
    vantrel_error code;
    // The flush is refused with this error until its precondition holds, so it is retried every
    // millisecond. Any other result, success or failure, ends the loop and stays in code.
    while ((code = vantrel_ingest_flush(scene.instance, nullptr, nullptr)) == VANTREL_ERROR_PRECONDITION_FAILED)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double deliver = Seconds(online);

    // The bodies as they went out, for HTTPConnector alone.
    std::vector<std::string> bodies;
    uint64_t delivered = 0;
    // Must come before the connector posts below, which go to the same host and would otherwise be
    // counted as deliveries. Requests without an installer event are skipped.
    for (const auto& request : scene.server->Requests()) {
        if (request.body.find("\"Install\"") == std::string::npos) continue;
        // Counts events by their workflow key, since one request can carry several; an event that
        // arrived in two requests counts twice. The recorded body is searchable text, so it is
        // compressed again to serve as a connector body.
        for (size_t at = request.body.find("\"event.workflow\":\"Install\""); at != std::string::npos;
             at = request.body.find("\"event.workflow\":\"Install\"", at + 1))
            ++delivered;
        bodies.push_back(vantrel::inspect::gzip(request.body));
    }
    // Shared by both connector loops, which replace only the body. The requests need the Scene
    // alive, for its host mapping and its server.
    HTTPRequestInfo info;
    info.url = std::string("https://") + vantrel::service::ingest::kStageHost + "/ingest";
    info.method = "POST";
    info.headers = {{"content-type", "application/json"}, {"content-encoding", "gzip"}, {"x-api-key", "bench-key"}};
    info.timeoutSeconds = VantrelIngestHttpHandler::kTimeoutSeconds;
    double each = 0, reused = 0;
    {
        const auto t = Clock::now();
        for (const auto& body : bodies) {
            // Created inside the timed loop, so setting up and tearing down a connector is part of
            // this figure.
            HTTPConnector connector;
            HTTPHeaderMap headers;
            std::string answer;
            info.body = body;
            if (connector.SendHTTPRequest(info, headers, answer) != kHTTPSuccess) ++code;
        }
        each = Seconds(t);
    }
    {
        // Created before the clock starts, so this figure holds only the requests.
        HTTPConnector connector;
        const auto t = Clock::now();
        for (const auto& body : bodies) {
            HTTPHeaderMap headers;
            std::string answer;
            info.body = body;
            if (connector.SendHTTPRequest(info, headers, answer) != kHTTPSuccess) ++code;
        }
        reused = Seconds(t);
    }
    vantrel_exit();
    // The parent reads these columns by position, so a new one belongs at the end. It uses the
    // first eight; the failed submissions, the code and the number of bodies show up only in the
    // run line on stderr.
    dprintf(out, "%.1f %.4f %ld %ld %.3f %.3f %.3f %llu %llu %d %zu\n", rate, Percentile(latencies, 0.99), at10k, atEnd,
            deliver, each, reused, static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(failed),
            code, bodies.size());
}

// Phase 2; writes "rate p99 failed".
void FourThreads(int out, uint64_t events) {
    Scene scene;
    constexpr int kThreads = 4;
    // One vector per thread, so samples are recorded without a lock; they are merged only after
    // the joins.
    std::vector<std::vector<double>> latencies(kThreads);
    std::atomic<uint64_t> failed{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Done before the thread reports ready, which keeps the allocation out of the timed
            // part.
            latencies[t].reserve(events / kThreads);
            ++ready;
            while (!go.load()) std::this_thread::yield();
            // Each thread gets its own range of event numbers: with 100,000 events, thread 2
            // submits 50,000 to 74,999. The division is exact because main rounds the total to a
            // multiple of four.
            failed += Submit(scene.instance, t * (events / kThreads), events / kThreads, latencies[t], nullptr);
        });
    while (ready.load() < kThreads) std::this_thread::yield();
    // Taken when all threads are waiting and before they are released, so thread creation is not
    // measured and no submission precedes the clock.
    const auto start = Clock::now();
    go = true;
    for (auto& thread : threads) thread.join();
    const double rate = (events / kThreads) * kThreads / Seconds(start);
    // The percentile is taken over all samples together, as an average of four separate
    // percentiles would not be the p99 of the whole.
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    vantrel_exit();
    dprintf(out, "%.1f %.4f %llu\n", rate, Percentile(all, 0.99), static_cast<unsigned long long>(failed.load()));
}

// Issue 34's submit road of the event model: getEventPayload, crypto::encrypt, event-store push.
void SubmitRoad(int out, uint64_t events) {
    lumaris::testing::ProfileScope scope(vantrel::testing::FixedMachine());
    vantrel::IngestConfigProvider provider("bench", vantrel::testing::TestConfig());
    vantrel::EventPreset preset(provider);
    preset.setCommonAttributes({{"app.name", "Installer"}, {"app.version", "1.0.0"}});
    preset.setSessionGuid("11111111-2222-4333-8444-555555555555");
    // Declared before the store, so the folder is removed only after the store is destroyed.
    lumaris::testing::TempDir dir;
    auto store = vantrel::EventStore::create(vantrel::Path(dir.Path() + "/anon_events"), {},
                                             vantrel::QueueSettings{"bench", 10 << 20, 1ULL << 40, 1ULL << 40});
    // Derived once outside the clock; the loop measures payload, encryption and push, plus
    // building the event text as in the other phases.
    const std::string key = vantrel::crypto::sha256("passphrase");
    const auto start = Clock::now();
    for (uint64_t i = 0; i < events; ++i)
        store->push(vantrel::crypto::encrypt(key, preset.getEventPayload(InstallerEvent(i), vantrel::TriBool::True, "{}")));
    dprintf(out, "%.1f\n", events / Seconds(start));
}

// Runs the phase in a child process and returns its line.
std::string InChild(void (*phase)(int, uint64_t), uint64_t events) {
    // The child writes its one result line to the pipe. If the pipe can't be made, the empty
    // answer yields no numbers and the medians pass over this run.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        phase(pipeFds[1], events);
        ::close(pipeFds[1]);
        // _exit skips the exit handlers inherited from the parent and also the stdio flush, hence
        // the explicit one. The parent prints to stdout only after all runs, so there is no
        // inherited text to print twice.
        std::fflush(nullptr);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string line;
    char buffer[512];
    // Reading ends when the last write end is closed, which is why the parent closed its own copy
    // first. The pipe is drained before waitpid, so a child can't block on a full pipe while the
    // parent waits for it.
    ssize_t got;
    while ((got = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0) line.append(buffer, static_cast<size_t>(got));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Prints the raw wait status, so on Linux an exit with 3 appears as 768.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "a run failed (status %d)\n", status);
    return line;
}

// strtod skips leading blanks and leaves end at the start when nothing converts, which ends the
// loop at the newline or on an empty line: "12.5 3" gives 12.5 and 3.
std::vector<double> Numbers(const std::string& line) {
    std::vector<double> numbers;
    const char* at = line.c_str();
    char* end = nullptr;
    for (double value = std::strtod(at, &end); end != at; value = std::strtod(at, &end)) {
        numbers.push_back(value);
        at = end;
    }
    return numbers;
}

// For an even count this is the upper of the two middle values: of four, the third smallest. It
// answers 0 when every run failed.
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t events = 100000;
    int runs = 3;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--events") == 0) events = std::strtoull(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    }
    // Rounds down to a multiple of four for FourThreads, then raises to 10,000 so that the memory
    // reading at that event always happens: 50,002 becomes 50,000, and text that is not a number
    // becomes 10,000. The variable set next is inherited by every child.
    events = std::max<uint64_t>(events / 4 * 4, 10000);
    ::setenv("VANTREL_CONFIG_RESERVED_LOG_LEVEL", "info", 1);

    std::vector<std::vector<double>> single, threads, road;
    for (int r = 0; r < runs; ++r) {
        // The three children run one after another, so no phase competes with another for the
        // processor.
        const std::string s = InChild(&SingleThread, events), t = InChild(&FourThreads, events),
                          b = InChild(&SubmitRoad, events);
        // Drops the trailing newline. For an empty line, size() - 1 wraps to the largest value and
        // substr still answers an empty string.
        std::fprintf(stderr, "run %d: single [%s] threads [%s] road [%s]\n", r + 1, s.substr(0, s.size() - 1).c_str(),
                     t.substr(0, t.size() - 1).c_str(), b.substr(0, b.size() - 1).c_str());
        single.push_back(Numbers(s));
        threads.push_back(Numbers(t));
        road.push_back(Numbers(b));
    }
    // A failed run has a short or empty row and is left out of the column instead of counting as
    // 0.
    auto median = [](const std::vector<std::vector<double>>& rows, size_t column) {
        std::vector<double> values;
        for (const auto& row : rows)
            if (column < row.size()) values.push_back(row[column]);
        return Median(values);
    };
    // The indices follow the order of SingleThread's output. Each column has its own median, so
    // the rate and the latency shown may come from different runs.
    const double rate1 = median(single, 0), p99one = median(single, 1), rss10k = median(single, 2),
                 rssN = median(single, 3), deliver = median(single, 4), each = median(single, 5),
                 reused = median(single, 6), delivered = median(single, 7);
    const double rate4 = median(threads, 0), p99four = median(threads, 1);
    std::printf("%llu events of %zu bytes, medians of %d runs\n", static_cast<unsigned long long>(events),
                InstallerEvent(0).size(), runs);
    // The targets are only printed beside the values; nothing compares them, and the exit status
    // does not depend on them.
    std::printf("%-58s %14s  %s\n", "measure", "value", "target");
    std::printf("%-58s %14.0f  >= 5000\n", "submitEvent before online, one thread (events/s)", rate1);
    std::printf("%-58s %14.3f  <= 2\n", "  p99 latency (ms)", p99one);
    std::printf("%-58s %14.0f  >= one thread\n", "submitEvent before online, four threads (events/s)", rate4);
    std::printf("%-58s %14.3f  <= 2\n", "  p99 latency (ms)", p99four);
    std::printf("%-58s %8.0f / %.0f  delta <= 4096\n", "resident KiB at 10,000 / all pending", rss10k, rssN);
    std::printf("%-58s %14.2f  <= 1.5 x connector\n", "online delivery through the transport (s)", deliver);
    std::printf("%-58s %14.2f\n", "HTTPConnector alone, one per request (s)", each);
    std::printf("%-58s %14.2f\n", "HTTPConnector alone, one reused (s)", reused);
    // A ratio of two medians, not the median of per-run ratios; it shows 0 when there is no
    // connector time to divide by.
    std::printf("%-58s %14.2f\n", "  ratio delivery / one per request", each > 0 ? deliver / each : 0);
    std::printf("%-58s %14.0f\n", "events delivered", delivered);
    std::printf("%-58s %14.0f\n", "baseline: submit road (payload+encrypt+push) (events/s)", median(road, 0));
    return 0;
}

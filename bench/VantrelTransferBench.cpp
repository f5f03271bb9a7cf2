// POSTs to the HTTPS fixture: platform/http alone against the SDK's executor, transfer engine and
// the reference host (inside the send hook). Run by hand from a Release build:
//   vantrel_transfer_bench [--count N] [--runs R]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/Fetch.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/support/ProfileScope.h"
#include "testing/vantrel/host/ReferenceHost.h"
#include "vantrel/core/transfer/Executor.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace ph = lumaris::platform::http;
namespace vh = vantrel::http;

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty. With an
// even count the upper middle value is returned: four values give index 2, the third smallest.
double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Seconds for count POSTs of the body through platform/http on one connection cache.
double platformRun(lumaris::testing::FixtureServer& server, const std::string& url, const std::string& body, int count) {
    ph::Session session;
    ph::Request request;
    request.url = url;
    request.method = "POST";
    request.headers.Add("Content-Type", "application/json");
    request.body = body;
    request.useSharedCookies = false;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        // Clearing at 0, 100, 200 and so on keeps at most 100 bodies of this run, about 100 MiB
        // with the 1 MiB body. It happens inside the timed span, and sdkRun does it at the same
        // interval so that both sides carry the cost.
        if (i % 100 == 0) server.ClearLog();  // the fixture keeps every body it received
        ph::FetchResult result = ph::Fetch(session, request);
        // A transport error and any HTTP status but 200 both end the process, so a failed request
        // can't enter the averages.
        if (!result.status.Ok() || result.response.status != 200) {
            std::fprintf(stderr, "platform request failed: %s\n", result.status.text.c_str());
            std::exit(1);
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same through the SDK; the engine (and with it the host's connection cache) is made once.
double sdkRun(lumaris::testing::FixtureServer& server, const std::shared_ptr<vantrel::transfer::TransferEngine>& engine,
              const std::string& url,
              const std::string& body, int count) {
    vh::Request request;
    request.url = url;
    request.method = vh::method::POST;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (i % 100 == 0) server.ClearLog();
        // The handle, responder, executor and context are built anew for each request, so their
        // setup counts towards the SDK's time. Only the engine is shared.
        vantrel::transfer::RequestHandle handle;
        bool ok = false;
        // The callback writes to the local ok, which is read right after executeRequestAsync
        // returns. The loop therefore depends on the response being delivered within that call.
        // The error callback does nothing, which leaves ok false and ends the run.
        handle.setResponder(std::make_unique<vh::BasicResponder>(
            [&](const vh::Response& r) { ok = r.status == 200; }, [](const std::error_code&) {}));
        vantrel::transfer::ExecutorImpl executor(engine);
        handle.setContext(executor.createContext(request));
        executor.executeRequestAsync(handle.context(), *handle.responder());
        if (!ok) {
            std::fprintf(stderr, "SDK request failed\n");
            std::exit(1);
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int count = 2000, runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--count")) count = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
    }
    // Declared before the host and the server, so it is destroyed after both and they live
    // entirely under the test profile.
    lumaris::testing::ProfileScope profile{lumaris::testing::HttpProfileKeys()};
    lumaris::testing::ReferenceHost host{lumaris::testing::ReferenceHost::Mode::InsideHook};
    lumaris::testing::FixtureServer server;
    // A constant small answer keeps the server's work per request the same for both sides.
    server.Route("/ingest", [](const lumaris::testing::LoggedRequest&) {
        return lumaris::testing::Answer::Status(200, "{\"ok\":true}");
    });
    const std::string url = server.Url("/ingest");
    // Fetched once the host exists, then reused for each run and both body sizes, so later SDK
    // runs don't include making it.
    auto engine = vantrel::transfer::TransferEngine::instance();

    std::printf("| body | POSTs | platform/http µs/request | SDK µs/request | extra | extra µs/request |\n");
    std::printf("|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    // The sizes are 4096 and 1,048,576 bytes. The small body shows mostly the fixed cost per
    // request, the large one mostly the cost of moving data.
    for (size_t size : {size_t{4} << 10, size_t{1} << 20}) {
        const std::string body(size, 'e');
        std::vector<double> platform, sdk;
        for (int r = 0; r < runs; ++r) {
            // Alternate the order so that neither side always runs on a warm server.
            if (r % 2 == 0) {
                platform.push_back(platformRun(server, url, body, count));
                sdk.push_back(sdkRun(server, engine, url, body, count));
            } else {
                sdk.push_back(sdkRun(server, engine, url, body, count));
                platform.push_back(platformRun(server, url, body, count));
            }
            server.ClearLog();
        }
        // Turns the seconds of a whole run into microseconds per request: a median of 0.5 s over
        // 2000 POSTs gives 250. If the SDK side comes to 275, the row shows +10.0% and +25.0.
        const double p = medianOf(platform) / count * 1e6, s = medianOf(sdk) / count * 1e6;
        std::printf("| %zu KiB | %d | %.1f | %.1f | %+.1f%% | %+.1f |\n", size >> 10, count, p, s, (s / p - 1) * 100,
                    s - p);
        // Shows each finished row at once, even when the output is a pipe, since the 1 MiB runs
        // can take much longer.
        std::fflush(stdout);
    }
    return 0;
}

// Sign-in telemetry hand-over cost: while the ingest manager's processing task waits on a post that
// the (in-process, plain HTTP) fake ingest service never answers, 4 threads each submit 100,000
// failed storage events. Prints calls per second, the median and p99 of one call, and the growth
// of resident memory. Under a temporary profile.
// Run pinned to two cores: taskset -c 0,1 build/release/bench/zol_ingest_bench
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ResidentMemory.h"
#include "platform/folders/Profile.h"
#include "signin/base/LibraryVersion.h"
#include "signin/base/OrvexEndpointConfig.h"
#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/telemetry/SigninProviders.h"
#include "signin/telemetry/ZolIngestContext.h"
#include "signin/telemetry/ZolIngestManager.h"
#include "signin/telemetry/ZolStorageEvents.h"
#include "testing/fixtures/ingest/FakeIngestServer.h"

using namespace orvex::zol::internal;

namespace {

// Together these make 400,000 timed calls, the number behind the rate and the percentiles below.
constexpr int kThreads = 4;
constexpr int kCallsPerThread = 100000;

// Replaces only the ingest URL, so that posts go to the local fake server. The port is known only
// once that server is running, hence the constructor argument.
class BenchEndpoints : public OrvexEndpointConfig {
public:
    explicit BenchEndpoints(std::string url) : OrvexEndpointConfig(5), url_(std::move(url)) {}
    std::string GetIngestUrl() const override { return url_; }

private:
    std::string url_;
};

}  // namespace

int main() {
    char pattern[] = "/tmp/zol_ingest_bench.XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string dir = pattern;
    const std::string home = dir + "/root/Users/me";
    std::filesystem::create_directories(home);
    {
        // The inner block closes the stream, so the JSON is fully written before Reload is called.
        std::ofstream profile(dir + "/profile.json");
        // When the bench runs as root, the console user gets uid and gid 1000 instead of 0.
        // Otherwise it gets the ids of the running user.
        profile << "{\"systemRoot\": \"" << dir << "/root\", \"processHome\": \"" << home
                << "\", \"consoleUser\": {\"name\": \"me\", \"uid\": " << (getuid() == 0 ? 1000 : getuid())
                << ", \"gid\": " << (getuid() == 0 ? 1000 : getgid()) << ", \"home\": \"" << home << "\"}}";
    }
    // Has to be set before Reload so that the profile just written is the one picked up.
    setenv("LUMARIS_PLATFORM_PROFILE", (dir + "/profile.json").c_str(), 1);
    lumaris::platform::Profile::Reload();

    // The exit status is 0 when all targets are met, 3 when one is missed and 1 when the setup
    // fails.
    int status = 0;
    {
        lumaris::testing::FakeIngestServer server({});
        // One hanging answer would hold the first post. The others are there for further posts, so
        // that these go unanswered too.
        for (int i = 0; i < 4; ++i) server.Enqueue(lumaris::testing::IngestAnswer::Hang());
        InstallSigninProviders();
        ZolLibFactory::GetInstance()->SetLibConfig(std::make_shared<ZolLibConfigInternal>(
            "bench", "secret", "openid", "bench", "1.0", kZolLibVersion, "MAC", "13.4.0", 5,
            std::make_unique<BenchEndpoints>("http://127.0.0.1:" + std::to_string(server.Port()) + "/ingest")));
        ZolIngestContext::GetInstance()->SetAuthIdFromUserProfileJson(R"({"authId":"bench-user"})");
        ZolIngestManager::StartIngest(1);
        // This event gets the processing task into its hanging post. The wait below confirms that
        // the post has arrived, so the timed calls start with the task already blocked.
        SubmitZolStorageIngestEvent(400, 503, "-34018", "gate", -1, ZolStorageEventDetails(2), true);
        if (!server.WaitForRequests(1, std::chrono::seconds(30))) {
            std::fprintf(stderr, "the processing task never posted\n");
            return 1;
        }

        // Each thread writes only to its own row, so no lock disturbs the timing. The rows take
        // about 3 MiB and are filled with zeros before residentBefore is read, which keeps them
        // out of the measured growth.
        std::vector<std::vector<double>> micros(kThreads, std::vector<double>(kCallsPerThread));
        const long residentBefore = ResidentKiB();
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // Each thread reports in and then spins on go, so all four start submitting
                // together and thread creation stays out of the measurement.
                ++ready;
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < kCallsPerThread; ++i) {
                    const auto start = std::chrono::steady_clock::now();
                    // The first argument cycles through 401 to 408, so consecutive calls in a
                    // thread differ.
                    SubmitZolStorageIngestEvent(401 + (i % 8), 503, "-34018", "bench failure", -1,
                                                ZolStorageEventDetails(2), false);
                    micros[t][i] = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                                       .count();
                }
            });
        while (ready.load() < kThreads) std::this_thread::yield();
        // Read after all threads are ready and just before they are released, so no call can start
        // ahead of the clock.
        const auto start = std::chrono::steady_clock::now();
        go = true;
        for (auto& thread : threads) thread.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Must be read before the merged vector is reserved, since that copy takes another 3 MiB
        // or so and would count as growth.
        const long residentAfter = ResidentKiB();

        std::vector<double> all;
        all.reserve(size_t(kThreads) * kCallsPerThread);
        for (auto& one : micros) all.insert(all.end(), one.begin(), one.end());
        std::sort(all.begin(), all.end());
        const double calls = double(all.size());
        const double median = all[all.size() / 2];
        // Multiplying before dividing keeps the integer index exact: 400,000 * 99 / 100 is
        // 396,000. The median above uses index 200,000.
        const double p99 = all[all.size() * 99 / 100];
        const double growthMiB = double(residentAfter - residentBefore) / 1024.0;
        // Tells whether the submissions filled the queue up to its limit, in which case the
        // timings include calls made against a full queue.
        const bool queued = ZolIngestManager::QueueSize() == kMaxIngestQueue;

        std::printf("| measure | value | target |\n|---|---|---|\n");
        std::printf("| calls per second (4 threads) | %.0f | >= 50,000 |\n", calls / seconds);
        std::printf("| median call | %.2f us | <= 20 us |\n", median);
        std::printf("| p99 call | %.2f us | <= 1000 us |\n", p99);
        std::printf("| resident memory growth | %.2f MiB | < 2 MiB |\n", growthMiB);
        std::printf("| queue at the end | %zu events%s |  |\n", ZolIngestManager::QueueSize(),
                    queued ? " (full)" : "");
        // The whole && chain is the condition of the ?:, so a single missed target gives 3.
        status = calls / seconds >= 50000 && median <= 20 && p99 <= 1000 && growthMiB < 2 ? 0 : 3;

        ZolIngestManager::Shutdown();  // the hanging post is cancelled after 2 s
        server.Stop();
    }
    // Runs after the inner block, when ingest has been shut down and the server is gone.
    std::filesystem::remove_all(dir);
    return status;
}

#pragma once
// One download's shared state over a scripted server, in a temporary folder, with a settable clock
// and sleeps that are recorded instead of slept.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download/engine/DownloadGlobalData.h"
#include "download/engine/tests/FakeCommunicator.h"
#include "testing/support/TempDir.h"

namespace gde::testing {

class EngineHarness {
public:
    explicit EngineHarness(std::string content = std::string());
    ~EngineHarness();

    // http://fake.test/files/<name> into <temp>/out.
    DownloadInput input(const std::string& name = "file.bin") const;
    // A new DownloadGlobalData over the same server, clock and folder (an earlier one is closed).
    DownloadGlobalData& fresh();
    bool prepare(const DownloadInput& in);
    bool prepare() { return prepare(input()); }

    std::string outDir() const { return dir.Path() + "/out"; }
    std::vector<std::chrono::milliseconds> sleeps() const;
    void advance(uint64_t seconds) { clock += seconds; }

    lumaris::testing::TempDir dir;
    FakeServer server;
    std::shared_ptr<FakeFactory> factory;
    std::unique_ptr<DownloadGlobalData> data;
    std::atomic<uint64_t> clock{1000};

private:
    mutable std::mutex sleepLock_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace gde::testing

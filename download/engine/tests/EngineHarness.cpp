/*
 * Wires a fake server and factory to a DownloadGlobalData whose clock is set by the test and whose
 * sleeps are recorded instead of waited for. fresh() starts over on the same server, and prepare()
 * then takes an input() through both initialization steps.
 */
#include "download/engine/tests/EngineHarness.h"

namespace gde::testing {

EngineHarness::EngineHarness(std::string content)
    : server(std::move(content)), factory(std::make_shared<FakeFactory>(server)) {
    fresh();
}

EngineHarness::~EngineHarness() {
    data.reset();
}

DownloadGlobalData& EngineHarness::fresh() {
    // Destroys the old object first; assignment alone would build the new one while the old still
    // existed. Recorded sleeps are kept.
    data.reset();
    data = std::make_unique<DownloadGlobalData>(factory);
    data->setClock([this] { return clock.load(); });
    data->setSleeper([this](std::chrono::milliseconds duration) {
        std::lock_guard<std::mutex> guard(sleepLock_);
        sleeps_.push_back(duration);
    });
    return *data;
}

DownloadInput EngineHarness::input(const std::string& name) const {
    DownloadInput in;
    in.serverfullpath = "http://fake.test/files/" + name;
    in.targetDirectory = outDir();
    in.preference.segmentSize = 0x10000;
    in.preference.connectionCount = 4;
    return in;
}

bool EngineHarness::prepare(const DownloadInput& in) {
    return data->init(in) && data->initializeFileDownload();
}

std::vector<std::chrono::milliseconds> EngineHarness::sleeps() const {
    std::lock_guard<std::mutex> guard(sleepLock_);
    return sleeps_;
}

}  // namespace gde::testing

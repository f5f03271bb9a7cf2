#pragma once
// Decides, at the manager's ticks, whether one more download thread should run, one fewer, or the
// same number. It measures the download rate once per wall-clock second (the download's clock),
// keeps a moving mean over the last eight samples and the variance of those means, waits until the
// rate is stable, then raises the thread count while the rate grows, lowers it when more threads
// stop helping, and after a flat stretch probes by removing or adding one thread. Runs on the
// manager thread only.
#include <array>
#include <cstdint>
#include <string>

namespace gde {

class DownloadGlobalData;
class DownloadThreadPool;

enum AdaptiveState : uint32_t {
    DAMP = 0,  // remove threads
    NOP = 1,   // hold
    EXCITE = 2,
    PROBE_EXCITE = 3,  // one thread added on trial
    PROBE_DAMP = 4,    // one thread removed on trial
};
// "NOP" for a value outside the enum.
const char* adaptiveStateName(uint32_t state);

enum AdaptiveDecision : uint32_t {
    kRemoveThread = 0,
    kHoldThreads = 1,
    kAddThread = 2,
};

enum Divergence : uint32_t {
    kEqualDivergence = 0,
    kPositiveDivergence = 1,  // the mean grew beyond the margin
    kNegativeDivergence = 2,
};

// One decision of the state machine, once the rate is stable.
struct AdaptiveTransition {
    uint32_t state;
    uint32_t result;  // AdaptiveDecision
    uint32_t stabilityCount;
    uint32_t lastProbe;
};
AdaptiveTransition adaptiveTransition(uint32_t state, Divergence divergence, uint32_t stabilityCount,
                                      uint32_t lastProbe);

// Serialization jobs waiting from which the disk counts as the bottleneck.
constexpr uint64_t kSerializationBacklogLimit = 501;

class AdaptiveController {
public:
    AdaptiveController(DownloadThreadPool& pool, DownloadGlobalData& globalData);

    // One step: sample, report NOTIFY_ADAPTIVE_STATS, and when due decide and switch one thread.
    void adaptiveStep();

    uint32_t state() const { return state_; }
    uint32_t decidedState() const { return decidedState_; }
    uint32_t sampleCount() const { return sampleCount_; }
    uint64_t lastSampleTime() const { return lastSampleTime_; }
    uint64_t lastRate() const { return rateSamples_[ringIndex_]; }
    uint64_t movingMean() const { return movingMean_; }
    uint64_t meanOfMeans() const { return meanOfMeans_; }
    uint64_t variance() const { return variance_; }
    uint64_t previousMean() const { return previousMean_; }
    uint32_t stabilityCount() const { return stabilityCount_; }
    uint32_t lastProbe() const { return lastProbe_; }
    bool decided() const { return decided_ != 0; }
    const std::string& divergenceLabel() const { return divergenceLabel_; }
    // Steps since the last decision.
    uint64_t tickCount() const { return tickCount_; }

private:
    void sample();
    uint32_t decide();
    void sendStatistics();

    DownloadThreadPool& pool_;
    DownloadGlobalData& globalData_;
    uint32_t state_ = EXCITE;
    uint32_t ringIndex_ = 7;
    uint32_t sampleCount_ = 0;
    uint32_t decidedState_ = NOP;
    std::array<uint64_t, 8> rateSamples_{};
    std::array<uint64_t, 8> meanSamples_{};
    uint64_t lastSampleTime_ = 0;
    std::string divergenceLabel_;
    uint8_t decided_ = 0;
    uint64_t lastBytes_ = 0;
    uint64_t rateSum_ = 0;
    uint64_t movingMean_ = 0;
    uint64_t meanSum_ = 0;
    uint64_t meanSquareSum_ = 0;
    uint64_t meanOfMeans_ = 0;
    uint64_t meanOfSquares_ = 0;
    uint64_t variance_ = 0;
    uint64_t previousMean_ = 0;
    uint32_t stabilityCount_ = 0;
    uint32_t lastProbe_ = PROBE_EXCITE;
    bool backlogHigh_ = false;
    uint64_t tickCount_ = 0;
};

}  // namespace gde

/*
 * Tunes the number of active download threads by feedback from the measured rate. An adaptiveStep
 * takes a sample, sends the statistics and, once enough ticks have passed, lets decide compare the
 * moving mean with the mean at the previous stable decision. decide turns that into a divergence,
 * and adaptiveTransition, which keeps no state of its own, maps it to the next state and to
 * adding, removing or holding a thread. The statistics go out before the decision, so they show
 * the outcome of an earlier step.
 */
#include "download/engine/AdaptiveController.h"

#include <algorithm>
#include <cstring>

#include "download/engine/DleIntercept.h"
#include "download/engine/DownloadGlobalData.h"
#include "download/engine/DownloadThreadPool.h"
#include "download/engine/EngineLog.h"

namespace gde {
namespace {

constexpr uint32_t kRingSize = 8;
constexpr const char* kEqualLabel = "Equal Divergence";
constexpr const char* kPositiveLabel = "Positive Divergence";
constexpr const char* kNegativeLabel = "negative Divergence";

template <size_t N>
void copyText(char (&out)[N], const char* text) {
    // Copying at most N - 1 bytes into a zeroed array keeps even a cut text terminated.
    std::memset(out, 0, N);
    std::strncpy(out, text, N - 1);
}

}  // namespace

const char* adaptiveStateName(uint32_t state) {
    switch (state) {
        case DAMP:
            return "DAMP";
        case EXCITE:
            return "EXCITE";
        case PROBE_EXCITE:
            return "PROBE_EXCITE";
        case PROBE_DAMP:
            return "PROBE_DAMP";
        default:
            return "NOP";
    }
}

AdaptiveController::AdaptiveController(DownloadThreadPool& pool, DownloadGlobalData& globalData)
    : pool_(pool), globalData_(globalData) {}

void AdaptiveController::adaptiveStep() {
    const uint32_t active = pool_.getActiveCount();
    ++tickCount_;
    sample();
    sendStatistics();

    const EnginePreference& preference = globalData_.getPreference();
    // With 8 active threads the limit is 8 / 4 + 4 = 6, so the 7th tick is the first that may
    // decide.
    if (!preference.adaptiveThreadActivation || tickCount_ <= active / 4 + 4) return;
    const uint32_t result = decide();
    // An unstable rate leaves tickCount_ running, so the next tick tries again at once.
    if (!decided_) return;
    tickCount_ = 0;
    if (result == kAddThread) {
        if (preference.preference.connectionCount > active) {
            logInfo("incrementing the thread. now the active thread count is %u", active + 1);
            pool_.activateNext();
        } else {
            // No thread was added, so the state must not claim a change that the next decision
            // would then judge.
            state_ = NOP;
        }
    } else if (result == kRemoveThread) {
        if (active >= 2) {
            logInfo("decrementing the thread count. now the active thread count is %u", active - 1);
            pool_.deactivateOne();
        } else {
            state_ = NOP;
        }
    }
}

void AdaptiveController::sample() {
    ringIndex_ = (ringIndex_ + 1) % kRingSize;
    sampleCount_ = std::min<uint32_t>(sampleCount_ + 1, kRingSize);
    const uint64_t now = globalData_.now();
    const uint64_t bytes = globalData_.networkBytes.load();

    // Stays 0 for the first sample, which sets the baseline, and when the clock has not moved.
    // Otherwise 6,000,000 bytes in 2 seconds give 3000.
    uint64_t rate = 0;
    if (lastSampleTime_ == 0) {
        lastSampleTime_ = now;
        lastBytes_ = bytes;
    } else if (now != lastSampleTime_) {
        // A clock that went back gives a huge interval and so a rate of 0.
        rate = (bytes >= lastBytes_ ? bytes - lastBytes_ : 0) / (now - lastSampleTime_) / 1000;
        lastSampleTime_ = now;
        lastBytes_ = bytes;
    }

    // Unsigned wrap-around keeps the sum right even when the new rate is below the one it
    // replaces. Unused slots hold 0, so dividing by sampleCount_ is correct before the ring is
    // full.
    rateSum_ += rate - rateSamples_[ringIndex_];
    rateSamples_[ringIndex_] = rate;
    movingMean_ = rateSum_ / sampleCount_;

    const uint64_t oldMean = meanSamples_[ringIndex_];
    meanSum_ += movingMean_ - oldMean;
    meanSquareSum_ += movingMean_ * movingMean_ - oldMean * oldMean;
    meanSamples_[ringIndex_] = movingMean_;

    meanOfMeans_ = meanSum_ / sampleCount_;
    meanOfSquares_ = meanSquareSum_ / sampleCount_;
    // Integer division cannot push this below zero: the mean of squares is at least the square of
    // the rounded-down mean.
    variance_ = meanOfSquares_ - meanOfMeans_ * meanOfMeans_;
}

void AdaptiveController::sendStatistics() {
    AdaptiveStatsPayload payload{};
    payload.movingMean = movingMean_;
    payload.previousMean = previousMean_;
    payload.variance = variance_;
    copyText(payload.decidedState, adaptiveStateName(decidedState_));
    copyText(payload.backlogState, backlogHigh_ ? "DAMP" : "NOP");
    copyText(payload.divergenceLabel, divergenceLabel_.c_str());
    payload.decided = decided_;
    globalData_.notifyIntercepts(NOTIFY_ADAPTIVE_STATS, &payload, sizeof payload);
}

uint32_t AdaptiveController::decide() {
    decided_ = 0;
    backlogHigh_ = globalData_.getJobPool().count(kSerializationJobKind) >= kSerializationBacklogLimit;
    if (backlogHigh_) {
        // The disk cannot keep up: fewer connections, whatever the rate does.
        state_ = DAMP;
        decided_ = 1;
        return kRemoveThread;
    }

    // Stable means a standard deviation of at most a tenth of the mean: a mean of 500 gives a gate
    // of 50 and allows a variance up to 2500.
    const uint64_t gate = meanOfMeans_ / 10;
    if (variance_ > gate * gate) return kHoldThreads;

    decided_ = 1;
    const bool probing = state_ == PROBE_EXCITE || state_ == PROBE_DAMP;
    // A one-thread trial is judged more finely: with a previous mean of 1000, a rise counts above
    // 1050 while probing and above 1100 otherwise.
    const uint64_t margin = probing ? previousMean_ / 20 : previousMean_ / 10;
    Divergence divergence = kEqualDivergence;
    if (movingMean_ > previousMean_ + margin) {
        divergence = kPositiveDivergence;
        divergenceLabel_ = kPositiveLabel;
    } else if (movingMean_ + margin < previousMean_) {
        divergence = kNegativeDivergence;
        divergenceLabel_ = kNegativeLabel;
    } else {
        divergenceLabel_ = kEqualLabel;
    }
    const AdaptiveTransition next = adaptiveTransition(state_, divergence, stabilityCount_, lastProbe_);
    state_ = next.state;
    stabilityCount_ = next.stabilityCount;
    lastProbe_ = next.lastProbe;
    // The unstable and backlog returns above leave this alone, so the next comparison still uses
    // the mean of the last stable decision.
    previousMean_ = movingMean_;
    decidedState_ = state_;
    return next.result;
}

AdaptiveTransition adaptiveTransition(uint32_t state, Divergence divergence, uint32_t stabilityCount,
                                      uint32_t lastProbe) {
    if (state > PROBE_DAMP) state = NOP;
    if (divergence == kPositiveDivergence) {
        // The rate grew while threads were being removed, so removal goes on.
        if (state == DAMP || state == PROBE_DAMP) return {DAMP, kRemoveThread, 0, lastProbe};
        return {EXCITE, kAddThread, 0, lastProbe};
    }
    if (divergence == kNegativeDivergence) {
        switch (state) {
            case DAMP:
                return {EXCITE, kAddThread, 0, lastProbe};
            case PROBE_EXCITE:
                return {NOP, kRemoveThread, 0, lastProbe};
            case PROBE_DAMP:
                return {NOP, kAddThread, 0, lastProbe};
            default:  // NOP, EXCITE
                return {DAMP, kRemoveThread, 0, lastProbe};
        }
    }
    switch (state) {
        case DAMP:
            return {DAMP, kRemoveThread, 0, lastProbe};
        case EXCITE:
            // Adding brought no further gain, so it stops, but the threads already running stay.
            return {NOP, kHoldThreads, 0, lastProbe};
        case PROBE_EXCITE:
            return {NOP, kRemoveThread, 0, lastProbe};
        case PROBE_DAMP:
            // Fewer threads reached the same rate, so the trial turns into regular removal.
            return {DAMP, kRemoveThread, 0, lastProbe};
        default:
            break;
    }
    // NOP: flat for long enough, probe; the first probe removes a thread, later ones alternate.
    ++stabilityCount;
    logTrace("the stability count is %u", stabilityCount);
    // Starting from 0, the first flat decision holds at 1; the second reaches 2 and probes.
    if (stabilityCount < 2) return {NOP, kHoldThreads, stabilityCount, lastProbe};
    if (lastProbe != PROBE_EXCITE) {
        logTrace("probe exciting the system - %u", stabilityCount);
        return {PROBE_EXCITE, kAddThread, 0, PROBE_EXCITE};
    }
    logTrace("probe damping the system - %u", stabilityCount);
    return {PROBE_DAMP, kRemoveThread, 0, PROBE_DAMP};
}

}  // namespace gde

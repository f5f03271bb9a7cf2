/*
 * Changes a job's state from several threads through compare-and-swap loops on one atomic. Pause
 * and resume refuse a job that is stopping, stopped or completed, a stop is accepted in any state,
 * and enterRunning gives way to a pause or stop that came first.
 */
#include "download/engine/BaseJob.h"

#include "download/engine/EngineLog.h"

namespace gde {
namespace {

bool isStoppingOrDone(uint32_t state) {
    return state == STOPPING_STATE || state == STOPPED_STATE || state == COMPLETED_STATE;
}

}  // namespace

bool BaseJob::pauseJob() {
    // A failed exchange reloads current, so the refusal test and the target state are worked out
    // again from the fresh value.
    uint32_t current = state_.load();
    do {
        if (isStoppingOrDone(current)) {
            logInfo("BaseJob::pauseJob: job is either stopped or getting stopped");
            return false;
        }
    } while (
        !state_.compare_exchange_weak(current, current == RUNNING_STATE ? SUSPENDED_STATE : READY_STATE));
    return true;
}

bool BaseJob::resumeJob() {
    uint32_t current = state_.load();
    do {
        if (isStoppingOrDone(current)) {
            logInfo("BaseJob::resumeJob : job is either stopped or getting stopped");
            return false;
        }
    } while (!state_.compare_exchange_weak(current, RUNNING_STATE));
    return true;
}

bool BaseJob::stopJob() {
    uint32_t current = state_.load();
    // A stopped or completed job has no run left to notice the request, so it goes straight to
    // STOPPED_STATE.
    while (!state_.compare_exchange_weak(
        current, current == STOPPED_STATE || current == COMPLETED_STATE ? STOPPED_STATE : STOPPING_STATE)) {
    }
    return true;
}

bool BaseJob::hasEnded() const {
    uint32_t s = state_.load();
    return s == STOPPED_STATE || s == COMPLETED_STATE || s == ERROR_STATE || s == PAUSED_STATE;
}

void BaseJob::enterRunning() {
    uint32_t current = state_.load();
    while (current != SUSPENDED_STATE && current != STOPPING_STATE &&
           !state_.compare_exchange_weak(current, RUNNING_STATE)) {
    }
}

}  // namespace gde

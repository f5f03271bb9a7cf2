/*
 * Samples CPU use and memory on two independent chains of timer tasks, each task sampling and then
 * arming its successor. A sample pairs a reading with the time since the previous one of its kind,
 * and goes into a bounded ring that snapshot() empties. mutex_ guards the rings but not the
 * baselines, which start(), the tasks and stop() use without it.
 */
#include "vantrel/core/profiler/Sampler.h"

#include "vantrel/core/sysinfo/SystemInfo.h"
#include "vantrel/core/types/Log.h"
#include "vantrel/core/utils/Exceptions.h"

namespace vantrel {
namespace {

constexpr const char* kModule = "sampler";

double seconds(std::chrono::steady_clock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / 1000000000.0;
}

Sampler::Probes systemProbes() {
    return {sysinfo::getProcessCpuTime, sysinfo::getMemoryFootprint};
}

}  // namespace

Sampler::Sampler(Config config) : Sampler(config, systemProbes()) {}

Sampler::Sampler(Config config, Probes probes) : config_(config), probes_(std::move(probes)) {
    cpu_.interval = config_.cpuSampleInterval;
    memory_.interval = config_.memorySampleInterval;
    VANTREL_LOG_FN(info, kModule, "Sampler", "Initializing Sampler");
}

Sampler::~Sampler() {
    engine_.stop();
}

void Sampler::start() {
    // Baselines come before the timers, because the first samples are measured from them.
    cpuTimeBaseline_ = probes_.cpuTime();
    cpuBaseline_ = memoryBaseline_ = Steady::now();
    engine_.start();
    if (sysinfo::canSampleCpu()) scheduleCpu();
    if (sysinfo::canSampleMemory()) scheduleMemory();
    VANTREL_LOG(info, kModule, "Started Sampler");
}

void Sampler::stop() {
    // Must come first: the final samples update the baselines without a lock, so no task may still
    // be running.
    engine_.stop();
    if (sysinfo::canSampleCpu()) sampleCpu();
    if (sysinfo::canSampleMemory()) sampleMemory();
    VANTREL_LOG(info, kModule, "Stopped Sampler");
}

Sampler::Snapshot Sampler::snapshot() {
    std::lock_guard lock(mutex_);
    Snapshot out;
    out.cpu = {cpu_.interval, cpu_.windowStart, cpu_.windowEnd, std::move(cpu_.samples)};
    out.memory = {memory_.interval, memory_.windowStart, memory_.windowEnd, std::move(memory_.samples)};
    // A moved-from deque has no specified content, so clear() makes the ring surely empty; the
    // next sample then opens a new window.
    cpu_.samples.clear();
    memory_.samples.clear();
    return out;
}

void Sampler::scheduleCpu() {
    scheduleEvery(config_.cpuSampleInterval, &Sampler::sampleCpu);
}

void Sampler::scheduleMemory() {
    scheduleEvery(config_.memorySampleInterval, &Sampler::sampleMemory);
}

void Sampler::scheduleEvery(uint64_t interval, void (Sampler::*sample)()) {
    engine_.schedule(static_cast<int64_t>(interval), [this, interval, sample] {
        utils::exceptionSafeWrapper([this, sample] { (this->*sample)(); });
        // Arming comes after the sample, so the gap between samples is the interval plus the
        // sample's own run time. If arming throws, this kind's chain ends quietly.
        try {
            scheduleEvery(interval, sample);
        } catch (...) {
        }
    });
}

void Sampler::addSample(Section& section, uint64_t count, utils::TimePoint now, Sample sample) {
    section.windowEnd = now;
    // Set on an empty ring and not moved when the oldest sample drops out: with a count of 12, the
    // 13th sample removes the first but the window still starts at the first one's time.
    if (section.samples.empty()) section.windowStart = now;
    if (section.samples.size() >= count && !section.samples.empty()) section.samples.pop_front();
    // A count of 0 keeps nothing.
    if (count > 0) section.samples.push_back(sample);
}

void Sampler::sampleCpu() {
    const auto now = utils::now();
    const double c = probes_.cpuTime();
    const auto t = Steady::now();
    // A reading below the baseline counts as no use: 5.0 then 4.0 gives 0, and the next sample is
    // measured from 4.0.
    const double usage = c - cpuTimeBaseline_ < 0 ? 0 : c - cpuTimeBaseline_;
    const double duration = seconds(t - cpuBaseline_);
    cpuTimeBaseline_ = c;
    cpuBaseline_ = t;
    std::lock_guard lock(mutex_);
    addSample(cpu_, config_.cpuSampleCount, now, {usage, duration});
}

void Sampler::sampleMemory() {
    const auto now = utils::now();
    const double usage = probes_.memoryFootprint();
    const auto t = Steady::now();
    const double duration = seconds(t - memoryBaseline_);
    memoryBaseline_ = t;
    std::lock_guard lock(mutex_);
    addSample(memory_, config_.memorySampleCount, now, {usage, duration});
}

}  // namespace vantrel

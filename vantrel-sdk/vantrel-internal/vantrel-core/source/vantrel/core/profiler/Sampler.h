#pragma once
// The profiler sampler: the process's CPU use and memory footprint, one sample per interval of
// each, on timers of the SDK's task engine. Each kind keeps only its newest samples (as many as
// its count); snapshot() hands them over and empties the rings.
//
// start, stop and snapshot may run on any thread, but stop must not run from a sampling task.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "vantrel/core/utils/TaskEngine.h"
#include "vantrel/core/utils/Time.h"

namespace vantrel {

class Sampler {
public:
    struct Config {
        uint64_t cpuSampleInterval = 0;  // milliseconds
        uint64_t cpuSampleCount = 0;
        uint64_t memorySampleInterval = 0;  // milliseconds
        uint64_t memorySampleCount = 0;
    };

    // What is measured: process CPU seconds and footprint in KiB (system information by default).
    struct Probes {
        std::function<double()> cpuTime;
        std::function<double()> memoryFootprint;
    };

    // (usage, duration in seconds)
    using Sample = std::pair<double, double>;

    struct Section {
        uint64_t interval = 0;
        utils::TimePoint windowStart{};
        utils::TimePoint windowEnd{};
        std::deque<Sample> samples;
    };

    struct Snapshot {
        Section cpu;
        Section memory;
    };

    explicit Sampler(Config config);
    Sampler(Config config, Probes probes);
    ~Sampler();
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    // New baselines, then one timer of each kind; the first samples come one interval later.
    void start();
    // Drops the timers (waiting for a running sample), then takes one last sample of each kind.
    void stop();
    Snapshot snapshot();

    // Writes "entity.perf" {"cpu_sampling", "memory_sampling"} into the writer's current object;
    // a section without samples is left out, and nothing is written when both are empty.
    // Writer: the SDK's JSON writer interface (startObject, startArray, endObject, endArray,
    // write, append).
    template <class Writer>
    static void buildEvent(const std::shared_ptr<Writer>& writer, Snapshot snapshot);

private:
    using Steady = std::chrono::steady_clock;

    void scheduleCpu();
    void scheduleMemory();
    // One task after the interval that samples and then schedules itself again.
    void scheduleEvery(uint64_t interval, void (Sampler::*sample)());
    void sampleCpu();
    void sampleMemory();
    static void addSample(Section& section, uint64_t count, utils::TimePoint now, Sample sample);

    template <class Writer>
    static void writeSection(Writer& writer, const char* name, const Section& section);

    const Config config_;
    const Probes probes_;
    Steady::time_point memoryBaseline_{};
    Steady::time_point cpuBaseline_{};
    double cpuTimeBaseline_ = 0;
    std::mutex mutex_;
    Section cpu_;
    Section memory_;
    Timer engine_;
};

template <class Writer>
void Sampler::writeSection(Writer& writer, const char* name, const Section& section) {
    const bool attach = !section.samples.empty();
    writer.startObject(name);
    writer.write("interval", static_cast<uint64_t>(section.interval));
    writer.write("dts_start", utils::formatTimestampMicros(section.windowStart));
    writer.write("dts_end", utils::formatTimestampMicros(section.windowEnd));
    writer.startArray("usage");
    for (const auto& s : section.samples) writer.append(s.first);
    writer.endArray(attach);
    writer.startArray("duration");
    for (const auto& s : section.samples) writer.append(s.second);
    writer.endArray(attach);
    writer.endObject(attach);
}

template <class Writer>
void Sampler::buildEvent(const std::shared_ptr<Writer>& writer, Snapshot snapshot) {
    writer->startObject("entity.perf");
    writeSection(*writer, "cpu_sampling", snapshot.cpu);
    writeSection(*writer, "memory_sampling", snapshot.memory);
    writer->endObject(!snapshot.cpu.samples.empty() || !snapshot.memory.samples.empty());
}

}  // namespace vantrel

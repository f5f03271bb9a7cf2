/*
 * Counts what happened to events and requests in nested maps and writes the result as JSON. add,
 * takeSnapshot and copy share one map under one mutex; takeSnapshot hands the counts over and
 * starts a new round, whereas copy leaves them running. writeCounters works from a copy, so the
 * lock is not held while the writer runs.
 */
#include "vantrel/ingest/event/DebugCounters.h"

#include <cstdint>
#include <utility>

#include "vantrel/core/json/JsonWriter.h"

namespace vantrel::debug {

namespace {

template <class Enum, size_t N>
std::string textOf(Enum value, const char* const (&texts)[N]) {
    // The enum's number is the index, so the tables below must follow the enum order: Reason 3
    // gives "opt-out". A number outside the table, negative ones included, gives "unknown" and
    // reads no memory past it.
    const auto index = static_cast<int64_t>(value);
    return index >= 0 && index < static_cast<int64_t>(N) ? texts[index] : "unknown";
}

}  // namespace

std::string toString(PipelineKind value) {
    static const char* const texts[] = {"meta", "auth_invalid", "auth", "anon_invalid", "anon"};
    return textOf(value, texts);
}

std::string toString(Item value) {
    static const char* const texts[] = {"event", "http"};
    return textOf(value, texts);
}

std::string toString(Action value) {
    static const char* const texts[] = {"saved", "rejected", "discarded", "sent", "request"};
    return textOf(value, texts);
}

std::string toString(Reason value) {
    static const char* const texts[] = {"success",    "error",    "validation", "opt-out",
                                        "decryption", "filesize", "payloadsize"};
    return textOf(value, texts);
}

Counters::Counters(std::string name) : Counters(std::move(name), std::array<uint64_t, 5>{}) {}

// The parameter is already moved from when the map is built, so initialState gets name_; this
// relies on name_ being declared before counts_.
Counters::Counters(std::string name, const std::array<uint64_t, 5>& initial)
    : name_(std::move(name)), counts_(initialState(name_, initial)) {}

Counters::Counters(std::string name, CounterMap counts) : name_(std::move(name)), counts_(std::move(counts)) {}

CounterMap Counters::initialState(const std::string& name, const std::array<uint64_t, 5>& initial) {
    CounterMap map;
    // The five entries are created even for zeros, so the instance's own key exists from the
    // start.
    auto& kinds = map[name];
    for (int kind = 0; kind < 5; ++kind)
        kinds[static_cast<PipelineKind>(kind)][Item::event][Action::saved][Reason::success] = initial[kind];
    return map;
}

void Counters::add(const std::string& key, PipelineKind kind, Item item, Action action, Reason reason,
                   uint64_t count) {
    std::lock_guard lock(mutex_);
    // operator[] creates missing levels with a count of 0, so a new combination needs no setup.
    counts_[key][kind][item][action][reason] += count;
}

CounterMap Counters::takeSnapshot() {
    // Built before locking, which is possible because name_ is const, so the lock covers little
    // more than the swap. A concurrent add lands either in the returned map or in the new one.
    CounterMap fresh = initialState(name_, {});
    std::lock_guard lock(mutex_);
    std::swap(fresh, counts_);
    return fresh;
}

CounterMap Counters::copy() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

bool writeCounters(const std::shared_ptr<JsonWriter>& writer, const Counters& counters) {
    const CounterMap counts = counters.copy();
    writer->startObject("entity.debug");
    writer->startObject("cache");
    for (const auto& [key, kinds] : counts) {
        writer->startObject(key);
        writer->write("namespace", key == counters.name() ? "primary" : "secondary");
        for (const auto& [kind, items] : kinds) {
            writer->startObject(toString(kind));
            bool kindUsed = false;
            for (const auto& [item, actions] : items) {
                writer->startObject(toString(item));
                bool itemUsed = false;
                for (const auto& [action, reasons] : actions) {
                    writer->startObject(toString(action));
                    uint64_t total = 0;
                    for (const auto& [reason, count] : reasons) {
                        // Zero counts are left out, and endObject is told whether a non-zero count
                        // lies below: success 3 with error 0 writes success 3 and total 3.
                        if (count == 0) continue;
                        writer->write(toString(reason), count);
                        total = count > UINT64_MAX - total ? UINT64_MAX : total + count;  // saturates
                    }
                    if (total != 0) writer->write("total", total);
                    writer->endObject(total != 0);
                    itemUsed = itemUsed || total != 0;
                }
                writer->endObject(itemUsed);
                kindUsed = kindUsed || itemUsed;
            }
            writer->endObject(kindUsed);
        }
        writer->endObject(true);
    }
    writer->endObject(!counts.empty());
    writer->endObject(!counts.empty());
    // Zero counts alone still give true, since each key has its namespace member; only a map
    // without keys gives false.
    return !counts.empty();
}

}  // namespace vantrel::debug

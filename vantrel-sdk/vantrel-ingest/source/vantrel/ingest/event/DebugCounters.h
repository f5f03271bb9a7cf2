#pragma once
// What became of an instance's events and requests, per namespace, queue, item, action and reason.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "vantrel/ingest/event/WorkFolders.h"

namespace vantrel {
class JsonWriter;
}

namespace vantrel::debug {

using ingest::PipelineKind;

enum class Item : int32_t { event = 0, http = 1 };
enum class Action : int32_t { saved = 0, rejected = 1, discarded = 2, sent = 3, request = 4 };
enum class Reason : int32_t {
    success = 0,
    error = 1,
    validation = 2,
    opt_out = 3,
    decryption = 4,
    filesize = 5,
    payloadsize = 6
};

using ReasonMap = std::map<Reason, uint64_t>;
using ActionMap = std::map<Action, ReasonMap>;
using ItemMap = std::map<Item, ActionMap>;
using KindMap = std::map<PipelineKind, ItemMap>;
using CounterMap = std::map<std::string, KindMap>;

std::string toString(PipelineKind value);
std::string toString(Item value);
std::string toString(Action value);
std::string toString(Reason value);

class Counters {
public:
    explicit Counters(std::string name);
    Counters(std::string name, const std::array<uint64_t, 5>& initial);
    Counters(std::string name, CounterMap counts);
    Counters(const Counters&) = delete;
    Counters& operator=(const Counters&) = delete;

    const std::string& name() const { return name_; }
    void add(const std::string& key, PipelineKind kind, Item item, Action action, Reason reason, uint64_t count);
    // The counts so far; the counters start again from the initial state with five zeros.
    CounterMap takeSnapshot();
    CounterMap copy() const;

private:
    static CounterMap initialState(const std::string& name, const std::array<uint64_t, 5>& initial);

    mutable std::mutex mutex_;
    const std::string name_;
    CounterMap counts_;
};

// Writes "entity.debug" from a copy of the counts; false when there was nothing to write.
bool writeCounters(const std::shared_ptr<JsonWriter>& writer, const Counters& counters);

}  // namespace vantrel::debug

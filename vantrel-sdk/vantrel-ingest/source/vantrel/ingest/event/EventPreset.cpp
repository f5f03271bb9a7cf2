/*
 * Assembles the JSON payload of an event from attribute texts prepared ahead of time. The setters
 * rewrite a cached text under the mutex, and those that change the base or common attributes also
 * rebuild the merged preset, so building an event starts from a copy of finished text.
 * getEventPayload joins two halves: the event's attributes, checked by the validator, go under
 * "data" of a head made from the ingest attributes, the time and the config. The tav and zol
 * fragments stay out of that result; getPayload merges them in when asked.
 */
#include "vantrel/ingest/event/EventPreset.h"

#include <utility>

#include "vantrel/core/json/Json.h"
#include "vantrel/core/types/ErrorCategories.h"
#include "vantrel/core/types/Log.h"
#include "vantrel/core/utils/Time.h"
#include "vantrel/ingest/event/Attributes.h"
#include "vantrel/ingest/event/IngestConfig.h"

namespace vantrel {

namespace {

constexpr const char* kModule = "event.preset";

// The text a writer leaves after the given writes, starting from start.
template <class Writes>
std::string written(std::string start, Writes&& writes) {
    auto writer = makeJsonStringWriter(start, 6, false);
    writes(writer);
    json::finishWriter(writer);
    return start;
}

// Nests a fragment so that a merge lands inside "data" and not at the top level: {"a":1} becomes
// {"data":{"a":1}}.
std::string wrappedInData(const std::string& fragment) { return "{\"data\":" + fragment + "}"; }

}  // namespace

// Category, project and environment are read from the provider once, here, so a later
// configuration update does not reach these cached texts. The validator keeps the provider itself
// and asks it at validation time.
EventPreset::EventPreset(IngestConfigProvider& provider) : configProvider_(provider), validator_(provider) {
    const std::string category = toString(provider.getSourceCategory());
    baseAttributes_ = written(buildBaseAttributes(), [&](WriterHolder& w) { json::writeEventCategory(w, category); });
    deviceFragment_ = written("{}", [](WriterHolder& w) { json::writeEntityDevice(w, collectDeviceEntity()); });
    sourceFragment_ = written("{}", [](WriterHolder& w) { json::writeEntitySource(w, collectSourceEntity()); });
    const std::string project = provider.getProject();
    const std::string environment = toString(provider.getEnvironment());
    ingestAttributes_ = written("", [&](WriterHolder& w) {
        json::writeProject(w, project);
        json::writeEnvironment(w, environment);
        json::writeIngestType(w, "vantrel");
    });
    rebuild();
}

void EventPreset::rebuild() {
    // Merged in a local string and moved in at the end, so a merge that throws leaves the former
    // preset in place.
    std::string preset = baseAttributes_;
    json::mergeJSON(preset, deviceFragment_);
    json::mergeJSON(preset, sourceFragment_);
    json::mergeJSON(preset, commonAttributesJson_);
    presetAttributes_ = std::move(preset);
}

void EventPreset::setSessionGuid(const std::string& guid) {
    std::lock_guard lock(mutex_);
    baseAttributes_ = written(baseAttributes_, [&](WriterHolder& w) { json::writeEventSessionGuid(w, guid); });
    rebuild();
}

void EventPreset::setCommonAttributes(const StringMap& attributes) {
    std::lock_guard lock(mutex_);
    // insert leaves a present key alone: with a=1 held, passing a=2 and b=3 gives a=1 and b=3.
    for (const auto& entry : attributes) commonAttributes_.insert(entry);
    commonAttributesJson_ = json::writeObject(commonAttributes_);
    rebuild();
}

void EventPreset::addCommonAttribute(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    // The change is tried on a copy, so a rejected attribute leaves the map, its text and the
    // preset as they were.
    StringMap attributes = commonAttributes_;
    attributes[key] = value;
    std::string text = json::writeObject(attributes);
    if (!json::validJSON(text)) throw makeSystemError(errc::invalid_argument);
    commonAttributes_ = std::move(attributes);
    commonAttributesJson_ = std::move(text);
    rebuild();
}

void EventPreset::removeCommonAttribute(const std::string& key) {
    std::lock_guard lock(mutex_);
    commonAttributes_.erase(key);
    commonAttributesJson_ = json::writeObject(commonAttributes_);
    rebuild();
}

void EventPreset::setTavProfile(const service::tav::Profile& profile) {
    // Written before the lock is taken, which is then held just for the move. No rebuild follows
    // because the preset does not contain this fragment.
    std::string fragment = written("", [&](WriterHolder& w) { json::writeTavProfile(w, profile); });
    std::lock_guard lock(mutex_);
    tavFragment_ = std::move(fragment);
}

void EventPreset::clearTavProfile() {
    std::lock_guard lock(mutex_);
    // An empty object and not an empty string, because wrappedInData needs a JSON value to put
    // after "data".
    tavFragment_ = "{}";
}

void EventPreset::setZolEntity(const StringMap& entity) {
    std::string fragment = written("", [&](WriterHolder& w) { json::writeEntityZol(w, entity); });
    std::lock_guard lock(mutex_);
    zolFragment_ = std::move(fragment);
}

std::string EventPreset::getIngestAttributes() const {
    std::lock_guard lock(mutex_);
    return ingestAttributes_;
}

std::string EventPreset::getPresetAttributes() const {
    std::lock_guard lock(mutex_);
    return presetAttributes_;
}

std::string EventPreset::buildPayloadHead(std::string config, const std::string& time) const {
    if (config.empty()) config = "{}";
    if (!json::validJSON(config)) throw makeSystemError(errc::invalid_json);
    std::string head = written(getIngestAttributes(), [&](WriterHolder& w) { json::writeTime(w, time); });
    json::mergeJSON(head, config);
    return head;
}

std::string EventPreset::buildEventAttributes(const std::string& event, const utils::Guid& guid,
                                              const std::string& dtsEnd) const {
    if (!json::validJSON(event)) throw makeSystemError(errc::invalid_json);
    // The preset is copied under the lock and extended without it. The env entity is collected
    // anew for each event, unlike the device and source entities, which the constructor collects
    // once.
    std::string result = written(getPresetAttributes(), [&](WriterHolder& w) {
        json::writeEventDtsEnd(w, dtsEnd);
        json::writeEventGuid(w, guid.toString());
        json::writeEntityEnv(w, collectEnvEntity());
    });
    json::mergeJSON(result, buildEnvironmentAttributes());
    json::mergeJSON(result, event);
    return result;
}

std::string EventPreset::getEventPayload(std::string data, TriBool validate, const std::string& config) const {
    VANTREL_LOG(trace, kModule, "In getEventPayload: data=" << data << " config=" << config);
    const utils::Guid guid = utils::Guid::generate();
    // One timestamp serves both as the event's end and as the time in the head, so the two agree.
    const std::string timestamp = utils::formatTimestampMillis();
    data = buildEventAttributes(data, guid, timestamp);
    // Must run on the merged attributes and before they are wrapped: rules can then be met by the
    // SDK's own attributes, and defaults appended by the validator reach the payload.
    validator_.validate(data, validate);
    std::string result = buildPayloadHead(config, timestamp);
    json::mergeJSON(result, wrappedInData(data));
    VANTREL_LOG(trace, kModule, "In getEventPayload: event=" << result);
    return result;
}

std::string EventPreset::getPayload(std::string payload, bool withIdentity) const {
    if (!withIdentity) return payload;
    std::string tav;
    std::string zol;
    {
        // Both fragments are copied under one lock, and the merging is done after its release so
        // that setters need not wait for it.
        std::lock_guard lock(mutex_);
        tav = tavFragment_;
        zol = zolFragment_;
    }
    json::mergeJSON(payload, wrappedInData(tav));
    json::mergeJSON(payload, wrappedInData(zol));
    return payload;
}

}  // namespace vantrel

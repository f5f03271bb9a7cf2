#pragma once
// The attributes the SDK adds to every event of one ingest instance, kept as ready JSON texts, and
// the road from a host's event to its stored payload.
#include <mutex>
#include <string>
#include <unordered_map>

#include "vantrel/core/types/Enumerations.h"
#include "vantrel/core/utils/Guid.h"
#include "vantrel/ingest/event/EventValidator.h"
#include "vantrel/service/TavProfile.h"

namespace vantrel {

class IngestConfigProvider;

class EventPreset {
public:
    using StringMap = std::unordered_map<std::string, std::string>;

    explicit EventPreset(IngestConfigProvider& provider);
    EventPreset(const EventPreset&) = delete;
    EventPreset& operator=(const EventPreset&) = delete;

    void setSessionGuid(const std::string& guid);
    // Adds the entries whose keys are not present yet.
    void setCommonAttributes(const StringMap& attributes);
    // Sets or replaces one; throws invalid_argument when the attributes would not form a JSON object.
    void addCommonAttribute(const std::string& key, const std::string& value);
    void removeCommonAttribute(const std::string& key);
    void setTavProfile(const service::tav::Profile& profile);
    void clearTavProfile();
    void setZolEntity(const StringMap& entity);

    std::string getIngestAttributes() const;
    std::string getPresetAttributes() const;
    std::string buildPayloadHead(std::string config, const std::string& time) const;
    std::string buildEventAttributes(const std::string& event, const utils::Guid& guid,
                                     const std::string& dtsEnd) const;
    // The stored payload: head, config and "data" (the host's event over the SDK's attributes,
    // validated). Throws invalid_json or invalid_event_format.
    std::string getEventPayload(std::string data, TriBool validate, const std::string& config) const;
    // With identity, the identity fragments are merged into "data"; otherwise the payload as given.
    std::string getPayload(std::string payload, bool withIdentity) const;

private:
    void rebuild();  // caller holds the mutex

    mutable std::mutex mutex_;
    IngestConfigProvider& configProvider_;
    EventValidator validator_;
    std::string baseAttributes_ = "{}";
    StringMap commonAttributes_;
    std::string commonAttributesJson_ = "{}";
    std::string tavFragment_ = "{}";
    std::string zolFragment_ = "{}";
    std::string deviceFragment_ = "{}";
    std::string sourceFragment_ = "{}";
    std::string ingestAttributes_ = "{}";
    std::string presetAttributes_;
};

}  // namespace vantrel

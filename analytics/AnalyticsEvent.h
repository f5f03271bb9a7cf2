#pragma once
// One analytics event: ordered attributes, the event's GUID and the client-app descriptor it is
// sent under, and the queue record that carries it to the worker.
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace AnalyticsFramework {

class AnalyticsEvent {
public:
    using Attributes = std::vector<std::pair<std::string, std::string>>;

    AnalyticsEvent(std::string guid, std::string descriptorId)
        : guid_(std::move(guid)), descriptorId_(std::move(descriptorId)) {}

    // Removes an earlier pair of that name and appends the new one at the end.
    void setAttribute(const std::string& name, const std::string& value);
    // Empty when the event has no such attribute.
    std::string attribute(const std::string& name) const;
    const Attributes& attributes() const { return attributes_; }

    const std::string& guid() const { return guid_; }
    const std::string& descriptorId() const { return descriptorId_; }
    // The key of the descriptor the event was last sent under.
    void setKey(const std::string& key) { key_ = key; }
    const std::string& key() const { return key_; }

    // <event eventGuid="…" key="…" name="value" …/>; false when a name is not an XML name.
    bool toXML(std::string& out) const;

private:
    std::string guid_;
    std::string descriptorId_;
    std::string key_;
    Attributes attributes_;
};

class AnalyticsData {
public:
    AnalyticsData(std::string id, AnalyticsEvent event) : id_(std::move(id)), event_(std::move(event)) {}

    const std::string& id() const { return id_; }
    AnalyticsEvent& event() { return event_; }
    const AnalyticsEvent& event() const { return event_; }

    // An event that is no longer sendable is dropped by the worker.
    bool isSendable() const;
    void setSendable(bool sendable);

private:
    std::string id_;
    AnalyticsEvent event_;
    mutable std::mutex mutex_;
    bool sendable_ = true;
};

}  // namespace AnalyticsFramework

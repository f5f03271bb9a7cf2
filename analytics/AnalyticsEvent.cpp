/*
 * Holds the mutable parts of an event and renders it as one XML element. The attribute list keeps
 * names unique, and toXML() writes it in list order after the GUID and key. The sendable flag has
 * its own mutex, so one thread can withdraw an event while another holds it.
 */
#include "analytics/AnalyticsEvent.h"

#include <algorithm>

#include "foundation/XMLParser.h"

namespace AnalyticsFramework {

void AnalyticsEvent::setAttribute(const std::string& name, const std::string& value) {
    // Setting a again on a=1, b=2 gives b=2, a=3: the order follows the latest write.
    attributes_.erase(std::remove_if(attributes_.begin(), attributes_.end(),
                                     [&](const auto& pair) { return pair.first == name; }),
                      attributes_.end());
    attributes_.emplace_back(name, value);
}

std::string AnalyticsEvent::attribute(const std::string& name) const {
    for (const auto& [n, value] : attributes_)
        if (n == name) return value;
    return {};
}

bool AnalyticsEvent::toXML(std::string& out) const {
    XMLParser parser;
    XMLNode root = nullptr;
    if (!parser.initWithXMLString("<event/>") || !parser.getRootNode(root)) return false;
    if (!parser.addAttributeToNode(root, "eventGuid", guid_)) return false;
    // The key is left out until setKey() has supplied one.
    if (!key_.empty() && !parser.addAttributeToNode(root, "key", key_)) return false;
    for (const auto& [name, value] : attributes_)
        if (!parser.addAttributeToNode(root, name, value)) return false;
    return parser.getXMLString(out);
}

bool AnalyticsData::isSendable() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sendable_;
}

void AnalyticsData::setSendable(bool sendable) {
    std::lock_guard<std::mutex> lock(mutex_);
    sendable_ = sendable;
}

}  // namespace AnalyticsFramework

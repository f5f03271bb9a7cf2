#pragma once
// The proxy settings of one download, read by all of its HTTP communicators.
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/http/HttpTypes.h"

namespace gde {

struct EnginePreference;

class ProxyManager {
public:
    using Settings = lumaris::platform::http::ProxySettings;

    // Reads the settings in force.
    ProxyManager();

    // Takes the settings in force: the platform profile's "proxy", else http_proxy, https_proxy and
    // no_proxy. Settings that cannot be read leave every request direct.
    void obtainProxySettings();
    // Replaces the settings with a fresh copy; a reader keeps the copy it holds.
    void proxyHasChanged();
    std::shared_ptr<const Settings> gProxyDict() const;
    void setGProxyDict(std::shared_ptr<const Settings> settings);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Settings> dict_;
};

// What a download gives its communicators: its proxy settings (none: every request goes direct).
struct ProxyHolder {
    std::shared_ptr<ProxyManager> manager;
    uint64_t counter = 0;
    EnginePreference* preference = nullptr;
};

}  // namespace gde

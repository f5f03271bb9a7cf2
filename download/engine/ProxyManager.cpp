/*
 * Keeps the current proxy settings as a read-only snapshot behind a mutex. A refresh builds a new
 * object outside the lock and swaps the pointer, so a reader's copy stays valid and unchanged.
 */
#include "download/engine/ProxyManager.h"

#include <exception>

#include "download/engine/EngineLog.h"
#include "platform/http/NetworkSettings.h"

namespace gde {

ProxyManager::ProxyManager() {
    obtainProxySettings();
}

void ProxyManager::obtainProxySettings() {
    auto settings = std::make_shared<Settings>();
    try {
        *settings = lumaris::platform::http::CurrentProxySettings();
    } catch (const std::exception& e) {
        // The swap below still happens, so a failed read leaves default settings, not the previous
        // ones.
        logError(__func__, "cannot read the proxy settings: %s", e.what());
    }
    setGProxyDict(std::move(settings));
}

void ProxyManager::proxyHasChanged() {
    obtainProxySettings();
}

std::shared_ptr<const ProxyManager::Settings> ProxyManager::gProxyDict() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dict_;
}

void ProxyManager::setGProxyDict(std::shared_ptr<const Settings> settings) {
    std::lock_guard<std::mutex> lock(mutex_);
    dict_ = std::move(settings);
}

}  // namespace gde

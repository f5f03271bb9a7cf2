/*
 * Keeps one heap instance with the proxy credentials and the list of web views that keep it alive.
 * gInstanceMutex guards the pointer to the instance, and mutex_ guards its fields. Where both are
 * held, gInstanceMutex is taken first.
 */
#include "ui/windowed/HTMLViewProxyManager.h"

#include <algorithm>

namespace {
std::mutex gInstanceMutex;
HTMLViewProxyManager* gInstance = nullptr;
}  // namespace

HTMLViewProxyManager* HTMLViewProxyManager::getHTMLViewProxyManagerInstance() {
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    if (!gInstance) gInstance = new HTMLViewProxyManager;
    return gInstance;
}

HTMLViewProxyManager* HTMLViewProxyManager::existingInstance() {
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    return gInstance;
}

void HTMLViewProxyManager::setProxyCrdentials(const std::string& userName, const std::string& password) {
    std::lock_guard<std::mutex> lock(mutex_);
    authProxyUserName_ = userName;
    authProxyPassword_ = password;
}

std::string HTMLViewProxyManager::getProxyUsername() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return authProxyUserName_;
}

std::string HTMLViewProxyManager::getProxyPassword() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return authProxyPassword_;
}

std::vector<void*> HTMLViewProxyManager::getWebViewInstances() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return webViewInstances_;
}

void HTMLViewProxyManager::addWebViewReference(void* webView) {
    HTMLViewProxyManager* manager = getHTMLViewProxyManagerInstance();
    std::lock_guard<std::mutex> lock(manager->mutex_);
    auto& views = manager->webViewInstances_;
    // A view that sets its credentials again is already listed and is not added twice.
    if (std::find(views.begin(), views.end(), webView) == views.end()) views.push_back(webView);
}

void HTMLViewProxyManager::removeWebViewReference(void* webView) {
    std::lock_guard<std::mutex> instanceLock(gInstanceMutex);
    // Reads gInstance directly: the getters lock gInstanceMutex, which this thread already holds
    // and which is not recursive.
    if (!gInstance) return;
    bool empty = false;
    {
        std::lock_guard<std::mutex> lock(gInstance->mutex_);
        auto& views = gInstance->webViewInstances_;
        views.erase(std::remove(views.begin(), views.end(), webView), views.end());
        empty = views.empty();
    }
    // The inner scope has released mutex_ by now, as a mutex must not be destroyed while locked.
    // An unknown pointer erases nothing, yet an already empty list still ends the instance.
    if (empty) {
        delete gInstance;
        gInstance = nullptr;
    }
}

#pragma once
// The proxy credentials of the web views, one instance per process while any web view is
// registered. The views answer proxy challenges (only those) with these credentials; removing the
// last view forgets them.
#include <mutex>
#include <string>
#include <vector>

class HTMLViewProxyManager {
public:
    // The instance, created when missing.
    static HTMLViewProxyManager* getHTMLViewProxyManagerInstance();
    // The instance when one exists, else null.
    static HTMLViewProxyManager* existingInstance();

    void setProxyCrdentials(const std::string& userName, const std::string& password);
    std::string getProxyUsername() const;
    std::string getProxyPassword() const;
    std::vector<void*> getWebViewInstances() const;

    // Registers the web view once (creating the instance when missing).
    static void addWebViewReference(void* webView);
    // Unregisters it; with the last one gone the instance and its credentials are destroyed.
    static void removeWebViewReference(void* webView);

private:
    HTMLViewProxyManager() = default;
    mutable std::mutex mutex_;
    std::string authProxyUserName_;
    std::string authProxyPassword_;
    std::vector<void*> webViewInstances_;
};

/*
 * Builds the JSON settings object from the host's locale, client id, bearer header and
 * environment, then serves it as compact text. The constructor fills it without the lock, since no
 * other thread can hold the object yet; afterwards each read or change takes mutex_.
 */
#include "ui/engagement/MessagingClientConfig.h"

#include "ui/ViewJson.h"
#include "ui/engagement/EngagementHost.h"
#include "ui/engagement/EngagementSettings.h"

MessagingClientConfig::MessagingClientConfig(const EngagementHost& host) : config_(Json::objectValue) {
    const std::string locale = host.locale();
    config_["appid"] = "LumarisInstaller";
    config_["appver"] = engagement::kInstallerVersion;
    config_["language"] = locale.substr(0, 2);
    // The two characters after the separator ("en_US" gives "US").
    config_["region"] = locale.size() > 3 ? locale.substr(3, 2) : std::string();
    config_["clientId"] = engagement::ClientId(host);
    config_["accessToken"] = engagement::BearerHeader(host);
    config_["cookiesEnabled"] = "true";
    config_["appType"] = "desktop";
    if (host.isStageEnvironment()) config_["env"] = "stage";
}

std::string MessagingClientConfig::toJsonText(bool consent) {
    // The flag is stored and the text made under one lock, so a concurrent setText cannot slip
    // between them.
    std::lock_guard<std::mutex> lock(mutex_);
    config_["userConsentFromSurface"] = consent ? "true" : "false";
    return view_json::Compact(config_);
}

std::string MessagingClientConfig::text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return view_json::Compact(config_);
}

// Parsing goes into a local first, so a rejected text leaves config_ untouched; an accepted one
// replaces the whole object, dropping keys it lacks.
void MessagingClientConfig::setText(const std::string& json) {
    Json::Value parsed;
    if (!view_json::ParseObject(json, parsed)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = parsed;
}

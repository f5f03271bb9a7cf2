#pragma once
// The in-page messaging client's configuration: a JSON object of texts made once from the context
// and kept until exit; userConsentFromSurface follows the latest consent given.
#include <json/value.h>

#include <mutex>
#include <string>

class EngagementHost;

class MessagingClientConfig {
public:
    // appid, appver, language and region of the locale, clientId, accessToken (the bearer header at
    // this moment), cookiesEnabled, appType, and env "stage" in the stage environment.
    explicit MessagingClientConfig(const EngagementHost& host);

    // The configuration with userConsentFromSurface set from the flag (and kept).
    std::string toJsonText(bool consent);
    // The configuration as it stands; setText replaces it with a JSON object text (other texts
    // are ignored).
    std::string text() const;
    void setText(const std::string& json);

private:
    mutable std::mutex mutex_;
    Json::Value config_;
};

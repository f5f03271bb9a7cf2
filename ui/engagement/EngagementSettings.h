#pragma once
// Settings the engagement features share: the installer's client id and the user-content service.
#include <cstdint>
#include <string>

#include "foundation/HTTPConnector.h"

class EngagementHost;

namespace engagement {

constexpr const char* kInstallerVersion = "2.12.0.23";
// Configuration keys and their defaults.
constexpr const char* kClientIdKey = "clientId";
constexpr const char* kDefaultClientId = "MorvanGlassPickerBundy_k7_3";
constexpr const char* kUserContentUrlKey = "userContentServiceUrl";
constexpr const char* kUserContentStageUrlKey = "userContentServiceStageUrl";
constexpr const char* kDefaultUserContentUrl = "https://ucs.services.orvex.io";
constexpr const char* kDefaultUserContentStageUrl = "https://stage-ucs.services.orvex.io";

std::string ClientId(const EngagementHost& host);
// The user-content service's origin for the environment, without a final "/".
std::string UserContentOrigin(const EngagementHost& host);
// "Bearer <token>", or empty without a token.
std::string BearerHeader(const EngagementHost& host);
// The system version with its bitness, as the service queries carry it.
std::string OsVersionText();
// A query or path value percent-encoded: letters, digits and "-._~:" stay.
std::string Escaped(const std::string& value);
// {locale}, {productVersion}, {osVersion}, {platform} and the context placeholder replaced by
// their escaped values.
std::string FillQueryTemplate(const EngagementHost& host, std::string text, const std::string& contextKey);

// A request to the user-content service: the URL (origin and the filled template), the method,
// a time-out of 60 s, x-api-key and, with a token, Authorization.
HTTPRequestInfo UserContentRequest(const EngagementHost& host, const char* pathTemplate,
                                   const std::string& contextKey, const char* method);
// The connector answers proxy challenges with the context's credentials.
void UseContextProxy(const EngagementHost& host, HTTPConnector& connector);

int64_t NowMilliseconds();
// "%d"-style text of a number for log lines built here.
std::string Decimal(int64_t value);

}  // namespace engagement

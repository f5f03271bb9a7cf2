/*
 * Names the message topics as inline constants, which share one definition across includers. They
 * are plain pointers, so a received topic must be compared by its text, not with ==.
 */
#pragma once
// Topics exchanged with the desktop service.
namespace SuiteTopics {
// Received.
inline constexpr const char* kProductDeploymentEvent = "hollin.SuiteMessage.any.oqwx.app.ProductDeploymentEvent";
inline constexpr const char* kAppsUILoaded = "hollin.SuiteMessage.any.oqwx.app.AppsUILoaded";
inline constexpr const char* kRegistrationAck = "hollin.SuiteMessage.oqwx.apps.registrationAck";
inline constexpr const char* kStatus = "hollin.SuiteMessage.oqwx.apps.status";
// Sent.
inline constexpr const char* kRegister = "hollin.SuiteMessage.oqwx.apps.registerForStatusMessages";
inline constexpr const char* kDeregister = "hollin.SuiteMessage.oqwx.apps.deregisterForStatusMessages";
inline constexpr const char* kPerformAppAction = "hollin.SuiteMessage.oqwx.apps.performAppAction";
inline constexpr const char* kConfirmAppAction = "hollin.SuiteMessage.oqwx.apps.confirmAppAction";
}  // namespace SuiteTopics

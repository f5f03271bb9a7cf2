/*
 * Forwards the public functions to the single ETSManager and turns null pointers into result
 * codes. Shutdown() drains or discards the queue but leaves the worker running; Uninitialize()
 * ends the worker and deletes the manager, so it comes last.
 */
#include "analytics/AnalyticsFramework.h"

#include "analytics/ETSManager.h"

namespace AnalyticsFramework {

void Initialize(oobe::Logger* logger, int32_t environment, const char* proxyUser, const char* proxyPassword) {
    ETSManager::getInstance()->init(logger, environment, proxyUser, proxyPassword);
}

int32_t SetClientAppDescriptor(std::string* id, const char* clientAppName, const char* version,
                               const char* prefix) {
    // Checked before the call, because building a std::string from a null pointer is undefined.
    if (!id || !clientAppName || !version || !prefix) return kAnalyticsNullArgument;
    return ETSManager::getInstance()->addClientAppDescriptor(clientAppName, version, prefix, *id);
}

int32_t SetProxyCredentials(const char* user, const char* password) {
    if (!user || !password) return kAnalyticsNullArgument;
    ETSManager::getInstance()->setProxyCredentials(user, password);
    return kAnalyticsOk;
}

int32_t Shutdown(int32_t seconds) {
    ETSManager::getInstance()->waitForQueue(seconds);
    return kAnalyticsOk;
}

int32_t Uninitialize() {
    ETSManager::deleteInstance();
    return kAnalyticsOk;
}

}  // namespace AnalyticsFramework

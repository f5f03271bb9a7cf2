#pragma once
// The installer's analytics path: events are queued, posted one at a time by a worker thread as XML
// event lists to the event-tracking service, and acknowledged by their GUID. Also the installer's
// workflow ids (WorkflowId.h).
#include <cstdint>
#include <string>

#include "analytics/WorkflowId.h"

namespace oobe {
class Logger;
}

namespace AnalyticsFramework {

// Selects the endpoint by environment (7 and unknown values: production), keeps the logger (null:
// the foundation's log hook) and the proxy credentials (null ones are left as they were), and starts
// the worker.
void Initialize(oobe::Logger* logger, int32_t environment, const char* proxyUser, const char* proxyPassword);

// Registers a client-app descriptor; id receives its identifier. 0; -3 for a null argument; -6 when
// the descriptor cannot be built; -2 when no GUID can be made.
int32_t SetClientAppDescriptor(std::string* id, const char* clientAppName, const char* version,
                               const char* prefix);

// 0; -3 when either is null.
int32_t SetProxyCredentials(const char* user, const char* password);

// Waits up to seconds for queued events to be sent, then discards the rest. 0.
int32_t Shutdown(int32_t seconds);

// Stops the worker and deletes the manager. 0.
int32_t Uninitialize();

}  // namespace AnalyticsFramework

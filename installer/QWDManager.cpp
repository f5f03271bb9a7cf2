/*
 * Answers both launch requests with an error in the log and false, so callers must count the
 * application as not started.
 */
#include "installer/QWDManager.h"

#include "installer/ModuleLog.h"

bool QWDManager::launchOQW(bool, bool, bool, bool) {
    YVM_LOG(50, "QWDManager", "Launching the desktop application is not available in this build.");
    return false;
}

bool QWDManager::launchQWDForWorkflow() {
    YVM_LOG(50, "QWDManager", "Launching the desktop application is not available in this build.");
    return false;
}

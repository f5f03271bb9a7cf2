#pragma once
// Launch of the desktop service and the desktop application.
class QWDManager {
public:
    bool launchOQW(bool waitForUILoadComplete, bool reinitInstallHelper, bool launchInSilentMode,
                   bool isNeedToSendProductInfoXMLPath);
    // Launches the desktop application with the arguments the workflow's state calls for.
    bool launchQWDForWorkflow();
};

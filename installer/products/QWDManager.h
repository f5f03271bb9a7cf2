#pragma once
// Starts the desktop service (ODS) and the desktop application (QWD): composes their command lines
// (workflow ids, install mode, helper pipe name, product description file, deep-link options),
// keeps a two-minute watchdog on the desktop service's asynchronous progress, and coordinates the
// application's first appearance (hidden launch, apps-loaded wait, visible relaunch).
//
// Deep-link keys that are not plain names, or that name an option the installer sets itself, are
// skipped and logged. Every wait goes through the injected clock.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Threads.h"
#include "installer/products/PublishedEvent.h"
#include "installer/products/WaitClock.h"

class DesktopServiceHost;

class QWDManager {
public:
    static constexpr uint64_t kOdsWatchdogMs = 120000;
    static constexpr uint64_t kAppsLoadedWaitMs = 20000;

    explicit QWDManager(DesktopServiceHost& host, WaitClock& clock = WaitClock::System());
    // Signals the watchdog and waits for its thread.
    ~QWDManager();
    QWDManager(const QWDManager&) = delete;
    QWDManager& operator=(const QWDManager&) = delete;

    // Launches the desktop service once per process and starts the watchdog.
    bool launchODS();
    // Launches the desktop application; always true.
    bool launchOQW(bool waitForUILoadComplete, bool reinitInstallHelper, bool launchInSilentMode,
                   bool isNeedToSendProductInfoXMLPath);
    // Launches the desktop application with the arguments the workflow's state calls for; always true.
    bool launchQWDForWorkflow();
    // The desktop application's apps panel is ready.
    void onAppsLoaded();
    // Restarts the watchdog's two minutes.
    void resetODSTimer();
    bool isProductInfoXMLPassed() const { return productInfoPassed_.load(); }
    bool isODSWaitState();
    bool isODSLaunched() const { return odsLaunched_.load(); }
    std::string helperBridgeName() const;

    // Argument lists.
    std::vector<std::string> getCommonArguments();
    bool getProductXMLArguments(std::vector<std::string>& arguments, bool addSapCode);
    void addDeepLinkArguments(std::vector<std::string>& arguments);

    // Executables and the product description file.
    static std::string desktopServicePath();
    static std::string desktopApplicationPath();
    static std::string productInfoPath();

    // Waits for the watchdog thread; true when one was joined.
    bool waitForWatchdog();

private:
    static void* odsWaitingThreadProc(void* self);
    void odsWaiting();

    DesktopServiceHost& host_;
    WaitClock& clock_;
    std::atomic<bool> odsLaunched_{false};
    std::atomic<bool> productInfoPassed_{false};
    mutable std::mutex textMutex_;
    std::string helperBridgeName_;
    PublishedEvent odsWaitEvent_;
    PublishedEvent appsLoadedEvent_;
    std::mutex launchMutex_;  // one launchODS at a time
    OOBEThreadHandle watchdog_{};
};

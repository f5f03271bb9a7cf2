#pragma once
// Follows and steers a product install done by the desktop service: registers for its status
// messages (re-sent every 5 s, up to 25 times, until acknowledged), turns each status into
// progress, extraction, confirmation or error screens and workflow state changes, restarts a
// 200-second response watchdog on every status, and sends the user's decisions back. Every wait
// goes through the injected clock; signalling a wait event and replacing it exclude each other.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "foundation/Threads.h"
#include "installer/products/PublishedEvent.h"
#include "installer/products/WaitClock.h"

class DesktopServiceHost;
class SuiteMessageSender;

struct ProductInstallStatus {
    int32_t statusCode = -1;
    bool cancelable = true;
    int32_t errorCode = 0;
    std::string errorParam;
    int32_t progressPercent = -1;
};

class ProductInstallManager {
public:
    enum : int { kActionInstall = 0, kActionLaunch = 1, kActionCancel = 2 };
    enum : int { kMsgRegistrationAck = 0, kMsgStatus = 1 };
    enum : int32_t {
        kStatusWaiting = 0,
        kStatusExtracting = 1,
        kStatusFailed = 2,
        kStatusCancelling = 3,
        kStatusCancelled = 4,
        kStatusInProgress = 5,
        kStatusFinishing = 6,
        kStatusCompleted = 7,
        kStatusNeedConfirmation = 8,
        kStatusAlreadyInstalled = 9,
    };
    static constexpr uint64_t kAckWaitMs = 5000;
    static constexpr uint64_t kResponseWaitMs = 200000;
    static constexpr int kAckResends = 24;
    // The display name that stands in for a missing product name in the uninstall confirmation.
    static constexpr const char* kFallbackProductName = "Orvex Lumaris";

    ProductInstallManager(DesktopServiceHost& host, SuiteMessageSender& sender,
                          WaitClock& clock = WaitClock::System());
    // Signals the wait events and joins both wait threads.
    ~ProductInstallManager();
    ProductInstallManager(const ProductInstallManager&) = delete;
    ProductInstallManager& operator=(const ProductInstallManager&) = delete;

    void registerWithAppBL();
    void deregisterFromAppBL();
    // A message of the apps component: type 0 registration acknowledgement, 1 status.
    void processAppsBLMsg(int messageType, const std::string& body);
    bool parseStatusMsg(const std::string& body, ProductInstallStatus& status);
    bool parseConfirmationMsg(const std::string& body, ProductInstallStatus& status);
    void handleInstallStatusMsg(const ProductInstallStatus& status);
    void handleProductError(int32_t errorCode, const std::string& errorParam);
    // 0 install (answers a pending confirmation), 1 launch, 2 cancel.
    void productPerformAction(int action);
    void startAppsBLResponseThread();
    void resetAppsBLTimer();
    void updateCancelButtonState(bool enabled);
    bool isProductInstallInProgress();
    bool isWaitingForUser() const { return errorShown_.load() || confirmationPending_.load(); }
    void clearConfirmationDetails();

    bool isErrorShown() const { return errorShown_.load(); }
    bool isConfirmationPending() const { return confirmationPending_.load(); }
    bool isResponseThreadRunning() const { return responseThreadRunning_.load(); }
    // Joins the wait threads that have ended or are about to (tests).
    void joinWaitThreads();

private:
    static void* appsBLResponseWaitingThreadProc(void* self);
    static void* appsBLAckWaitingThreadProc(void* self);
    void responseWaiting();
    void ackWaiting();

    DesktopServiceHost& host_;
    SuiteMessageSender& sender_;
    WaitClock& clock_;
    PublishedEvent responseWaitEvent_;
    PublishedEvent ackWaitEvent_;
    std::mutex threadMutex_;  // starting the wait threads and their decisions to end
    std::mutex joinMutex_;
    OOBEThreadHandle responseThread_{};
    OOBEThreadHandle ackThread_{};
    bool responseAlive_ = false;  // under threadMutex_
    bool ackAlive_ = false;       // under threadMutex_
    std::atomic<bool> stopping_{false};
    std::unordered_map<std::string, int32_t> statusNames_;
    std::atomic<bool> responseThreadRunning_{false};
    std::atomic<bool> errorShown_{false};
    std::atomic<bool> confirmationPending_{false};
    mutable std::mutex textMutex_;  // the confirmation texts
    std::string confirmationId_;
    std::string confirmationVersion_;
    std::string confirmationType_;
    std::string continueButtonId_;
};

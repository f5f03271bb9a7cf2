#pragma once
// The channel between two copies of the windowed installer on a fixed pipe name. The copy that
// holds the bootstrapper lock listens (mode 0) and tells each late copy which product it installs;
// a late copy (mode 1) of the same product asks the running one to come to the front and ends
// itself, a late copy of another product, or one that gets no answer, shows error 81.
//
// Threads stop by flag and are joined; none is ever cancelled (a wait for the other copy ends within
// half a second of the handler's destruction). The channel's FIFOs are owner-only
// (CommBridge), so only the same user's processes can take part.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/CommBridge.h"

// What the handler reaches of the installer around it.
class OtherInstallerHost {
public:
    using Attributes = std::map<std::string, std::string>;
    virtual ~OtherInstallerHost() = default;

    virtual std::string sapCode() = 0;
    // The configured "installerWaitTime" text (seconds).
    virtual std::string installerWaitTimeText() = 0;
    virtual std::string currentPageName() = 0;
    virtual uint32_t progressPercent() = 0;
    virtual void sendMessageToView(const std::string& name, const std::string& data) = 0;
    virtual void bringWindowToFront() = 0;
    // State TERMINATE_PXB with UI action 0.
    virtual void terminateWorkflow() = 0;
    // Error detail and the error with its button set.
    virtual void showError(int code, int buttons, const std::string& detail) = 0;
    // The "installer-running" check event with value and attributes.
    virtual void sendInstallerRunningEvent(const std::string& value, const Attributes& attributes) = 0;
    virtual std::vector<std::string> runningProcessNames() = 0;
};

class ApplicationContext;
// The host over the application context: its configuration, workflow, view mediator and telemetry.
std::unique_ptr<OtherInstallerHost> MakeContextOtherInstallerHost(ApplicationContext& context);

class OtherInstallerHandler {
public:
    enum : int { kModeListening = 0, kModeNotifying = 1, kModeNotStarted = 2 };
    static constexpr const char* kPipeName = "{FF13E221-4279-40E1-BC6C-325B1A34EB3D}";
    static constexpr uint32_t kPacketActive = 1;
    static constexpr uint32_t kPacketFocus = 2;

    // host may be null only for a handler that is never started.
    explicit OtherInstallerHandler(OtherInstallerHost* host);
    ~OtherInstallerHandler();
    OtherInstallerHandler(const OtherInstallerHandler&) = delete;
    OtherInstallerHandler& operator=(const OtherInstallerHandler&) = delete;

    bool start(int mode);
    int mode() const { return mode_.load(); }
    // "installerWaitTime" seconds in milliseconds (300 s when unreadable), at most 600000.
    uint64_t getInstallerWaitTimeMs();
    // -4 when the bridge is not open, else the bridge's write result.
    int sendPacket(uint32_t type, const std::string& text);
    // Ends the current connection and joins the reader. With cancel the reader is told to stop
    // first (it polls every 100 ms) and the channel stops waiting for other copies.
    bool stopIpc(bool cancel);

    // Test settings: the late copy's connection time-out (8000 ms) and a cap on the wait time.
    void setConnectTimeoutMs(uint32_t ms) { connectTimeoutMs_ = ms; }
    void setWaitTimeCapMs(uint64_t ms) { waitTimeCapMs_ = ms; }
    bool readerRunning() const { return readerRunning_.load(); }

private:
    void listeningLoop();
    void startReader();
    void readerThread();
    int32_t openBridge(uint32_t context, uint64_t timeoutMs);
    bool handlePacket(const CommBridgeMessage& message);
    void handleFocusMessage();
    void handleOtherInstallerActiveMessage(const std::string& text);
    void reportNoResponse(const std::string& description, const std::string& subCode);
    std::string activeMessage();
    std::string runningInstallerList();
    bool pause(int ms);

    OtherInstallerHost* host_;
    std::atomic<bool> readerRunning_{false};
    std::atomic<int> mode_{kModeNotStarted};
    std::atomic<uint64_t> waitTimeMs_{600000};
    std::atomic<uint64_t> remainingMs_{600000};
    const int64_t startTimeMs_;
    CommBridge bridge_;
    std::atomic<bool> stopRequested_{false};
    std::mutex threadMutex_;  // starting and joining the reader
    std::thread reader_;
    std::thread listener_;
    uint32_t connectTimeoutMs_ = 8000;
    uint64_t waitTimeCapMs_ = 600000;
};

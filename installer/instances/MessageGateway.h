#pragma once
// The packet channel between the user instance and its elevated child, over one CommBridge.
//
// The user instance starts the child (through the privileged helper tool, else directly through
// the elevation layer) with a new pipe name and opens the bridge with context 1; the child opens
// the same name with context 3. A worker thread opens the bridge, then polls it and runs every
// packet handler. Senders on any thread use sendPacket; nothing waits for the peer's handling.
//
// The proxy packet (7) carries the password: no packet body is ever logged.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/CommBridge.h"
#include "foundation/Threads.h"

class CommandLineParser;

enum MessageGatewayPacketId : uint32_t {
    CB_PktID_Init = 1,
    CB_PktID_ViewMsgFromView = 2,
    CB_PktID_ViewMsgToView = 3,
    CB_PktID_Terminate = 4,
    CB_PktID_InvalidParent = 5,
    CB_PktID_StateBlock = 6,
    CB_PktID_ProxyData = 7,
    CB_PktID_Progress = 8,
    CB_PktID_OqwVersion = 9,
    CB_PktID_LctLocation = 16,
    CB_PktID_StartLct = 17,
};

// Gateway connection states.
enum : uint32_t { kGatewayInactive = 0, kGatewayConnecting = 1, kGatewayConnected = 2 };

// The gateway's waits; tests shorten them.
struct MessageGatewayTiming {
    uint32_t connectTimeoutMs = 60000;                 // for the peer to open its end of the bridge
    std::chrono::milliseconds pollInterval{100};       // between two reads of the bridge
    std::chrono::milliseconds sendWaitStep{100};       // a send waits ten of these for the bridge
};

class MessageGateway {
public:
    using PacketSink = std::function<int(uint32_t id, const std::string& body)>;

    MessageGateway();
    // Waits for the worker thread, then drops a connection that is still open.
    ~MessageGateway();
    MessageGateway(const MessageGateway&) = delete;
    MessageGateway& operator=(const MessageGateway&) = delete;

    // Starts the child (user instance) and the worker thread. In an administrator run without a
    // child it only blesses the helper tool. False when the child or the worker cannot be started,
    // or in a child without administrator rights. Safe to call repeatedly.
    bool InitMessageGateway(const CommandLineParser& arguments);
    // Blocks until the worker thread has ended.
    void waitForIPCChannel();

    // 0 inactive, 1 connecting, 2 connected.
    uint32_t connectionState() const { return state_.load(); }
    // Why the gateway became inactive ("-commBridgeIPCFailed", ...).
    std::string inactivityReason() const;
    std::string pipeName() const;

    // Writes one packet: the bridge's write result, or -4 when the gateway is not initialised or
    // its bridge does not open within ten wait steps.
    int sendPacket(uint32_t id, const std::string& body);
    // Packet 1 with the user's and the session's data; only the user instance sends it.
    int sendInitPacket();
    // Relays a view message: packet 2 when it comes from the page, else 3.
    int sendMessageToOtherViewMediator(const std::string& name, const std::string& data, bool fromView);
    // Packet 7 with the context's proxy credentials.
    int sendProxyData();
    // Stores the desktop-application version chosen for the install as the context's
    // targetAppVersion, then sends it as packet 9.
    void sendOqwVersion(const std::string& version);
    // Stores the log collector tool's location in the feature data; the elevated child also sends
    // it to the user instance as packet 16.
    void setLogCollectorLocation(const std::string& location);
    // The child sends packet 17 with the workflow's log-collection data; the user instance starts
    // the log-collection workflow with it.
    void startLogCollection();

    // Runs one received packet (the worker does this); false ends the connection.
    bool handlePacket(const CommBridgeMessage& packet);

    // ---- Starting the elevated child -------------------------------------------------------------
    // Asks for administrator rights and starts the child through the helper tool, else directly.
    bool elevateAndLaunchProcess();
    // Fills arguments with "--pipename=<new GUID>", "--locale=..." and, when this process has one,
    // "--test=..."; the new name becomes the gateway's pipe name.
    void buildChildArguments(std::vector<std::string>& arguments);
    // Asks for administrator rights and blesses the helper tool.
    bool blessHelperTool();

    // ---- Test hooks --------------------------------------------------------------------------------
    // A stand-in peer: when set, sendPacket hands every packet to it instead of the bridge.
    void setPacketSink(PacketSink sink);
    void setConnectionState(uint32_t state, const std::string& reason = std::string());
    void setTiming(const MessageGatewayTiming& timing);
    // The executable started as the child; empty: this process's own executable.
    void setChildExecutable(const std::string& path);

private:
    static void* workerProc(void* self);
    void IPCCommunications();
    bool startWorker();
    void reportWorkerFailure();
    bool elevateAndLaunchProcessFallback(const std::string& executable);
    std::string childExecutable() const;

    std::atomic<uint32_t> state_{kGatewayInactive};
    std::atomic<bool> initialised_{false};
    std::atomic<bool> launchingChild_{false};
    mutable std::mutex mutex_;
    std::string reason_;
    std::string pipeName_;
    std::string childExecutable_;
    PacketSink sink_;
    MessageGatewayTiming timing_;
    CommBridge bridge_;
    std::mutex workerMutex_;
    OOBEThreadHandle worker_{};
};

#pragma once
// The packet channel between the user instance and the elevated child.
//
// This build has no channel: the gateway never connects (state 0), and every packet is dropped
// (sendPacket answers -4) unless a packet sink is set, which then receives what would have been
// written to the other instance.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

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

class MessageGateway {
public:
    using PacketSink = std::function<int(uint32_t id, const std::string& body)>;

    // Opens the channel to the other instance. False when it cannot be opened.
    bool InitMessageGateway(const CommandLineParser& arguments);
    // Blocks until the gateway's thread has ended.
    void waitForIPCChannel();

    // 0 inactive, 1 connecting, 2 connected.
    uint32_t connectionState() const { return state_.load(); }
    // Why the gateway became inactive ("-commBridgeIPCFailed", ...).
    std::string inactivityReason() const;

    // Writes one packet to the other instance; the write's result, or -4 when there is no channel.
    int sendPacket(uint32_t id, const std::string& body);
    // Packet 7 with the context's proxy credentials.
    int sendProxyData();
    // Stores the desktop-application version chosen for the install as the context's
    // targetAppVersion, then sends it as packet 9.
    void sendOqwVersion(const std::string& version);
    // Stores the log collector tool's location in the feature data; the elevated child also sends
    // it to the user instance as packet 16.
    void setLogCollectorLocation(const std::string& location);

    // For tests and the later channel: a stand-in peer.
    void setPacketSink(PacketSink sink);
    void setConnectionState(uint32_t state, const std::string& reason = std::string());

private:
    std::atomic<uint32_t> state_{kGatewayInactive};
    mutable std::mutex mutex_;
    std::string reason_;
    PacketSink sink_;
};

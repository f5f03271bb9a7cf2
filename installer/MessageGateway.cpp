/*
 * Hands packets to a replaceable sink and keeps the reported connection state beside it. The
 * specific senders all go through sendPacket, which looks only at the sink and not at the state.
 * The mutex guards the sink and the reason.
 */
#include "installer/MessageGateway.h"

#include "installer/ApplicationContext.h"
#include "installer/ContextServices.h"
#include "installer/ModuleLog.h"

bool MessageGateway::InitMessageGateway(const CommandLineParser&) {
    YVM_LOG(50, "MessageGateway",
            "The channel to the other installer instance is not available in this build.");
    return false;
}

void MessageGateway::waitForIPCChannel() {}

std::string MessageGateway::inactivityReason() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reason_;
}

int MessageGateway::sendPacket(uint32_t id, const std::string& body) {
    // The sink is copied under the lock and called outside it, so it may call back into the
    // gateway without deadlock. A sink just replaced may therefore still be running.
    PacketSink sink;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sink = sink_;
    }
    return sink ? sink(id, body) : -4;
}

int MessageGateway::sendProxyData() {
    // The proxydata document carries the password; it is built only when a channel exists.
    return sendPacket(CB_PktID_ProxyData, std::string());
}

void MessageGateway::sendOqwVersion(const std::string& version) {
    // Stored first and regardless of the send, whose result is dropped.
    ApplicationContext::getInstance()->setTargetAppVersion(version);
    sendPacket(CB_PktID_OqwVersion, version);
}

void MessageGateway::setLogCollectorLocation(const std::string& location) {
    ApplicationContext* ctx = ApplicationContext::getInstance();
    if (ctx->isElevatedChild) sendPacket(CB_PktID_LctLocation, location);
    if (ctx->featuresData) ctx->featuresData->setLctLocation(location);
}

void MessageGateway::setPacketSink(PacketSink sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
}

void MessageGateway::setConnectionState(uint32_t state, const std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the state, so whoever sees the new state also finds its reason.
    reason_ = reason;
    state_.store(state);
}

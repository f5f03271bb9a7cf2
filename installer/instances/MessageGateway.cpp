/*
 * Joins two processes of one install over a pipe, so that view messages, state, progress, proxy
 * credentials and versions pass between them as typed packets. InitMessageGateway decides from the
 * administrator and child flags whether a child must be launched, a worker started, or neither.
 * The worker connects, sends the initial data from the user instance, then reads packets and hands
 * them to handlePacket, which updates the shared ApplicationContext or calls its view mediator and
 * workflow objects. Senders build a body and go through sendPacket, which can wait briefly for the
 * connection. Strings, sink and timing are guarded by mutex_, the thread handle by workerMutex_,
 * and the state flags are atomic.
 */
#include "installer/instances/MessageGateway.h"

#include <thread>

#include "analytics/ETSWrapper.h"
#include "analytics/IngestWrapper.h"
#include "foundation/CommandLineParser.h"
#include "foundation/XmlDocument.h"
#include "installer/app/ApplicationContext.h"
#include "installer/app/ContextServices.h"
#include "installer/config/ModuleLog.h"
#include "installer/workflow/WorkflowManager.h"
#include "installer/config/YVMUtils.h"
#include "installer/signin/UserProfile.h"
#include "ui/ViewMediatorBase.h"

namespace {

constexpr const char* kTag = "MessageGateway";
constexpr int kSendWaitSteps = 10;

// The receiving side compares with exactly "true", so both ends depend on this spelling.
const char* Flag(bool value) { return value ? "true" : "false"; }

// A document from a template, with text elements appended to its root.
class XmlBody {
public:
    explicit XmlBody(const char* root) {
        doc_.Create();
        doc_.LoadString(root);
        doc_.GetRootElement(root_);
    }
    void add(const char* name, const std::string& text) { XmlDocument::AppendTextElement(name, text, root_); }
    std::string text() const {
        std::string out;
        doc_.ToString(out);
        return out;
    }

private:
    XmlDocument doc_;
    XmlDocument::Node root_{};
};

// A received XML body; a body that does not parse reads as if every element were missing. A
// view message keeps its texts exactly as sent.
class XmlReader {
public:
    explicit XmlReader(const std::string& body, bool keepText = false) {
        doc_.Create();
        ok_ = keepText ? doc_.LoadStringKeepingText(body) : doc_.LoadString(body);
    }
    // When parsing failed, out is left untouched, so a caller can preset it with a fallback value.
    bool value(const char* xpath, std::string& out) const { return ok_ && doc_.SelectValue(xpath, out); }
    std::string text(const char* xpath) const {
        std::string out;
        value(xpath, out);
        return out;
    }

private:
    XmlDocument doc_;
    bool ok_ = false;
};

// Both channels get the same event name, but the description and subcategory reach only the second
// one.
void SendInitFailureEvents(const char* description, const char* subcategory) {
    ETSWrapper::getInstance()->sendEvent("pxb-init-failure");
    IngestWrapper::getInstance()->sendErrorEvent("pxb-init-failure", subcategory, "binary", 1, "voz", description,
                                                 0, {});
}

}  // namespace

// The handle is initialised here because the destructor asks whether it is running even when no
// worker was ever started.
MessageGateway::MessageGateway() { OOBEUtils::ThreadHandleInit(&worker_, 0); }

// The join comes first because the worker uses bridge_ and other members until it ends. It ends on
// a failed connect, a read error, a terminating packet or the context's stop flag, so one of these
// must occur for destruction to finish.
MessageGateway::~MessageGateway() {
    waitForIPCChannel();
    if (bridge_.isOpen()) bridge_.ClosePipes();
}

// Returns a copy taken under the lock, because the worker can replace the string at any moment.
std::string MessageGateway::inactivityReason() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reason_;
}

std::string MessageGateway::pipeName() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pipeName_;
}

// The two flags give four cases: neither launches a child and starts the worker; both start only
// the worker; administrator alone needs no channel; child alone is an error. A true result means
// that nothing failed, not that the peer is connected, because connecting happens later on the
// worker.
bool MessageGateway::InitMessageGateway(const CommandLineParser& arguments) {
    ApplicationContext* ctx = ApplicationContext::getInstance();
    const bool admin = ctx->isAdmin;
    const bool child = ctx->isElevatedChild;
    if (initialised_.load()) {
        YVM_LOG(40, kTag, "Already initialized MessageGateway.");
        return true;
    }
    if (!admin && !child) {
        // The atomic exchange lets one caller through; a concurrent one gets true while the launch
        // is still under way. Failure paths below reset the flag so that a later call can try
        // again.
        if (launchingChild_.exchange(true)) {
            YVM_LOG(40, kTag, "Already launching Child Process.");
            return true;
        }
    }
    std::string name;
    // A child receives the name its parent chose this way; both must open the same name to meet.
    if (arguments.GetValue("pipename", name)) {
        std::lock_guard<std::mutex> lock(mutex_);
        pipeName_ = name;
    }
    if (!admin && child) {
        YVM_LOG(50, kTag, "Not admin and child process. Error case.");
        SendInitFailureEvents("not-admin-and-child", "Elevation+SSO");
        return false;
    }
    // initialised_ stays false on this path, so sendPacket without a sink returns -4 at once
    // instead of waiting for a bridge that nobody opens.
    if (admin && !child) {
        if (!ctx->isSilentUpdate) blessHelperTool();
        ETSWrapper::getInstance()->sendEvent("pxb-security-prompt-skipped");
        IngestWrapper::getInstance()->sendEvent("pxb-security-prompt-skipped", "Elevation+SSO", "check",
                                                "elevated-security", "skipped", {});
        YVM_LOG(30, kTag, "Admin and not child process. No need for IPC");
        return true;
    }
    if (!admin) {
        ETSWrapper::getInstance()->sendEvent("pxb-security-prompt");
        IngestWrapper::getInstance()->sendEvent("pxb-security-prompt", "Elevation+SSO", "check",
                                                "elevated-security", "required", {});
        // The launch must precede the worker, because it sets the new pipe name that the worker
        // reads once when it connects.
        if (!elevateAndLaunchProcess()) {
            YVM_LOG(50, kTag, "User cancelled on the elevation prompt.");
            ETSWrapper::getInstance()->sendEvent("pxb-security-prompt-no");
            IngestWrapper::getInstance()->sendEvent("pxb-security-prompt-no", "Elevation+SSO", "input",
                                                    "credentials", "no", {});
            // Passes the current state back in, so only the reason changes.
            setConnectionState(state_.load(), "-processLaunchFailed");
            launchingChild_ = false;
            return false;
        }
        YVM_LOG(30, kTag, "User provided credentials on the elevation prompt.");
        ETSWrapper::getInstance()->sendEvent("pxb-security-prompt-yes");
        IngestWrapper::getInstance()->sendEvent("pxb-security-prompt-yes", "Elevation+SSO", "input", "credentials",
                                                "yes", {});
        // Set before the thread exists, so a caller asking straight after this call does not read
        // inactive while the worker is still being scheduled.
        state_ = kGatewayConnecting;
        if (!startWorker()) {
            reportWorkerFailure();
            setConnectionState(kGatewayInactive, "-listenIPCThreadFailed");
            launchingChild_ = false;
            return false;
        }
    } else {
        YVM_LOG(10, kTag, "Validating parent process");
        if (!startWorker()) {
            reportWorkerFailure();
            return false;
        }
    }
    YVM_LOG(20, kTag, "Successfully initialized MessageGateway.");
    launchingChild_ = false;
    // From here sendPacket may use the bridge. The worker can still be connecting, which the wait
    // steps in sendPacket allow for.
    initialised_ = true;
    return true;
}

void MessageGateway::reportWorkerFailure() {
    YVM_LOG(50, kTag, "Failed to start the worker Thread");
    YVM_LOG(50, kTag, "Failed to start listening to IPC Packets.");
    SendInitFailureEvents("listen-ipc-failed", "Boot Strap");
}

// Check and creation share one lock, so two callers cannot both start a worker. A worker that is
// already running counts as success.
bool MessageGateway::startWorker() {
    std::lock_guard<std::mutex> lock(workerMutex_);
    if (OOBEUtils::ThreadIsRunning(&worker_)) return true;
    return OOBEUtils::ThreadCreate(&worker_, &MessageGateway::workerProc, this);
}

void* MessageGateway::workerProc(void* self) {
    static_cast<MessageGateway*>(self)->IPCCommunications();
    return nullptr;
}

// Holds workerMutex_ during the join, so startWorker blocks until the old worker is gone. It must
// not be called from a packet handler, since the worker would then wait for itself.
void MessageGateway::waitForIPCChannel() {
    std::lock_guard<std::mutex> lock(workerMutex_);
    if (!OOBEUtils::ThreadIsRunning(&worker_)) return;
    YVM_LOG(20, kTag, "Waiting for IPC channel to terminate.");
    OOBEUtils::ThreadJoin(&worker_);
}

void MessageGateway::IPCCommunications() {
    ApplicationContext* ctx = ApplicationContext::getInstance();
    state_ = kGatewayConnecting;
    MessageGatewayTiming timing;
    {
        // Copied once, so a later setTiming does not affect a worker that is already past this
        // point.
        std::lock_guard<std::mutex> lock(mutex_);
        timing = timing_;
    }
    const int32_t opened =
        bridge_.initCommBridge(ctx->isElevatedChild ? 3 : 1, pipeName(), true, timing.connectTimeoutMs);
    if (opened != 0) {
        YVM_LOG(50, kTag, "Error initializing IPC");
        // The result code becomes part of the reason: 5 gives "-commBridgeInitFailed-5", followed
        // by another dash and the temporary directory's permission when that can be read.
        std::string reason = "-commBridgeInitFailed-" + std::to_string(opened);
        std::string permission;
        if (YVMUtils::getPrivateTmpDirectoryPermission(permission)) reason += "-" + permission;
        setConnectionState(kGatewayInactive, reason);
        return;
    }
    state_ = kGatewayConnected;
    // Sent before the first read, so the child can be given session data ahead of the other
    // traffic.
    sendInitPacket();
    // A negative result ends the loop, zero delivers a packet, and a positive one just leads to
    // the next poll. The pause also follows a handled packet, so the default 100 ms allows about
    // ten packets a second. Handlers run on this thread, so a slow one delays both later packets
    // and the reaction to the stop flag.
    while (!ctx->stopRequested.load()) {
        CommBridgeMessage packet;
        const int32_t r = bridge_.Read(packet);
        if (r < 0) {
            YVM_LOG(50, kTag, "Error reading packet : %d", r);
            setConnectionState(kGatewayInactive, "-commBridgeIPCFailed-" + std::to_string(r));
            break;
        }
        if (r == 0 && !handlePacket(packet)) break;
        std::this_thread::sleep_for(timing.pollInterval);
    }
    if (bridge_.closeBridge() == 0) YVM_LOG(10, kTag, "Successfully closed IPC channel");
}

// False is returned only for the two terminating types. Unknown types are logged and skipped, so
// an unfamiliar packet does not break the connection.
bool MessageGateway::handlePacket(const CommBridgeMessage& packet) {
    ApplicationContext* ctx = ApplicationContext::getInstance();
    const std::string& body = packet.data;
    switch (packet.type) {
        case CB_PktID_Init: {
            // The user instance is the source of this data, so it ignores such a packet rather
            // than overwrite its own context.
            if (!ctx->isElevatedChild) return true;
            XmlReader init(body);
            init.value("/init/installHelperPipeName", ctx->connectionGuid);
            init.value("/init/sessionId", ctx->instanceGuid);
            init.value("/init/isEDTWorkflow", ctx->edtWorkflow);
            std::string version;
            // An absent or empty version keeps the one already stored.
            if (init.value("/init/oqwVersion", version) && !version.empty()) ctx->setTargetAppVersion(version);
            const std::string userGuid = init.text("/init/userGuid");
            ETSWrapper::getInstance()->setUserGuid(userGuid);
            IngestWrapper::getInstance()->setUserGuid(userGuid);
            IngestWrapper::getInstance()->setUserServiceLevel(init.text("/init/userServiceLevel"));
            IngestWrapper::getInstance()->setUserServiceCode(init.text("/init/userServiceCode"));
            const std::string country = init.text("/init/countryCode");
            ETSWrapper::getInstance()->setCountryCode(country);
            IngestWrapper::getInstance()->setCountryCode(country);
            ctx->config.setContextGuid(init.text("/init/contextGUID"), init.text("/init/contextInit"));
            if (FeaturesData* features = ctx->featuresData.get()) {
                // Any text other than "true", including a missing element or "1", switches the
                // flag off.
                features->lctEnabled = init.text("/init/enableLCT") == "true";
                features->lctPrecheckEnabled = init.text("/init/precheckLctConsent") == "true";
                features->setLctErrorCodeList(init.text("/init/lctErrorCodeList"));
                features->vcRedistHandlingDisabled = init.text("/init/vcRedistHandlingDisable") == "true";
            }
            return true;
        }
        case CB_PktID_ViewMsgFromView:
        case CB_PktID_ViewMsgToView: {
            XmlReader msg(body, true);
            const std::string name = msg.text("/msg/message");
            const std::string data = msg.text("/msg/data");
            const bool fromView = packet.type == CB_PktID_ViewMsgFromView;
            YVM_LOG(30, kTag, "Message received from other viewMediator: '%s' fromView:%d", name.c_str(),
                    fromView ? 1 : 0);
            // Packet 2 goes to onMessageFromView and packet 3 to sendMessageToView. Without a view
            // mediator the message is dropped, yet the connection stays up.
            if (ViewMediatorBase* view = ctx->viewMediator.get()) {
                if (fromView) {
                    view->onMessageFromView(name, data);
                } else {
                    view->sendMessageToView(name, data);
                }
            }
            return true;
        }
        case CB_PktID_Terminate:
        case CB_PktID_InvalidParent:
            bridge_.ClosePipes();
            YVM_LOG(30, kTag, "Error CB_PktID_Terminate");
            // This reason has no number, unlike a read failure such as "-commBridgeIPCFailed--3",
            // so the two endings can be told apart.
            setConnectionState(kGatewayInactive, "-commBridgeIPCFailed");
            return false;
        case CB_PktID_StateBlock:
            if (ctx->workflowManager) ctx->workflowManager->receiveStateFromOtherProcess(body);
            return true;
        case CB_PktID_ProxyData: {
            XmlReader proxy(body);
            // Starts from the current credentials, so a body that does not parse leaves them in
            // place. The remember flag has no such fallback and becomes false.
            std::string user = ctx->getProxyUser();
            std::string password = ctx->getProxyPassword();
            proxy.value("//username", user);
            proxy.value("//password", password);
            ctx->rememberProxyCredentials = proxy.text("//remember") == "true";
            ctx->setProxyCredentials(user, password);
            if (ctx->viewMediator) ctx->viewMediator->setProxyCredentials(user, password);
            IngestWrapper::getInstance()->setProxyCredentials(user, password);
            ETSWrapper::getInstance()->setProxyCredentials(user, password);
            return true;
        }
        case CB_PktID_Progress:
            if (ctx->workflowManager) ctx->workflowManager->receiveProgressFromOtherProcess(body);
            return true;
        case CB_PktID_OqwVersion:
            // The body is the bare version text, not XML. It is stored without being sent on, so
            // the two processes do not echo it back and forth.
            ctx->setTargetAppVersion(body);
            return true;
        case CB_PktID_LctLocation:
            if (!body.empty() && ctx->featuresData) ctx->featuresData->setLctLocation(body);
            return true;
        case CB_PktID_StartLct:
            ctx->getLctWorkflowHandler()->startLctWorkflow(body);
            return true;
        default:
            YVM_LOG(30, kTag, "Unhandled IPC message: %d", static_cast<int>(packet.type));
            return true;
    }
}

int MessageGateway::sendPacket(uint32_t id, const std::string& body) {
    PacketSink sink;
    MessageGatewayTiming timing;
    {
        // Sink and timing are copied so that the lock is free during the call and the waits. A
        // sink may therefore call back into the gateway, which would deadlock on this mutex if it
        // were still held.
        std::lock_guard<std::mutex> lock(mutex_);
        sink = sink_;
        timing = timing_;
    }
    // Checked before initialised_, so a sink receives packets even when InitMessageGateway has not
    // run.
    if (sink) return sink(id, body);
    if (!initialised_.load()) return -4;
    // With the default step this blocks the caller for at most about 10 x 100 ms = 1 second, and
    // not at all once the bridge is open. After a lost connection each send spends the full wait
    // before returning -4.
    for (int i = 0; i < kSendWaitSteps && !bridge_.isOpen(); ++i)
        std::this_thread::sleep_for(timing.sendWaitStep);
    if (!bridge_.isOpen()) return -4;
    CommBridgeMessage packet;
    packet.type = id;
    packet.id = CommBridge::kDefaultId;
    packet.data = body;
    return bridge_.Write(packet);
}

// The element names must match the /init/... paths read in handlePacket. In the child it returns 0
// without sending.
int MessageGateway::sendInitPacket() {
    ApplicationContext* ctx = ApplicationContext::getInstance();
    if (ctx->isElevatedChild) return 0;
    XmlBody init("<init/>");
    init.add("tempLocation", ctx->getTempLocation());
    init.add("installHelperPipeName", ctx->connectionGuid);
    init.add("sessionId", ctx->instanceGuid);
    init.add("isEDTWorkflow", ctx->edtWorkflow);
    const std::string version = ctx->getTargetAppVersion();
    if (!version.empty()) init.add("oqwVersion", version);
    // Without a profile the elements are still written, from default-constructed fields.
    const UserProfile::TelemetryFields user =
        ctx->userProfile ? ctx->userProfile->telemetryFields() : UserProfile::TelemetryFields();
    init.add("userGuid", user.userGuid);
    init.add("userServiceLevel", user.serviceLevel);
    init.add("userServiceCode", user.serviceCode);
    init.add("countryCode", user.countryCode);
    std::string generated;
    // This call fills generated, which the next element reports, so the two lines must keep their
    // order.
    init.add("contextGUID", ctx->config.getContextGuid(generated));
    init.add("contextInit", generated == "true" ? "true" : "false");
    const FeaturesData* features = ctx->featuresData.get();
    init.add("enableLCT", Flag(features && features->lctEnabled.load()));
    init.add("precheckLctConsent", Flag(features && features->lctPrecheckEnabled.load()));
    init.add("lctErrorCodeList", features ? features->lctErrorCodeList() : std::string());
    init.add("vcRedistHandlingDisable", Flag(features && features->vcRedistHandlingDisabled.load()));
    return sendPacket(CB_PktID_Init, init.text());
}

int MessageGateway::sendMessageToOtherViewMediator(const std::string& name, const std::string& data,
                                                   bool fromView) {
    YVM_LOG(30, kTag, "Sending message to other viewMediator: '%s' fromView:%d", name.c_str(), fromView ? 1 : 0);
    XmlBody msg("<msg/>");
    msg.add("message", name);
    msg.add("data", data);
    return sendPacket(fromView ? CB_PktID_ViewMsgFromView : CB_PktID_ViewMsgToView, msg.text());
}

// The receiver searches for these elements at any depth, so their names matter but the root's name
// does not.
int MessageGateway::sendProxyData() {
    ApplicationContext* ctx = ApplicationContext::getInstance();
    XmlBody proxy("<proxydata/>");
    proxy.add("username", ctx->getProxyUser());
    proxy.add("password", ctx->getProxyPassword());
    proxy.add("remember", Flag(ctx->rememberProxyCredentials.load()));
    return sendPacket(CB_PktID_ProxyData, proxy.text());
}

// The local value is kept even if the packet cannot be sent, because the send result is dropped.
void MessageGateway::sendOqwVersion(const std::string& version) {
    ApplicationContext::getInstance()->setTargetAppVersion(version);
    sendPacket(CB_PktID_OqwVersion, version);
}

// Receiving packet 16 stores the location directly rather than through this method, so it does not
// trigger another send.
void MessageGateway::setLogCollectorLocation(const std::string& location) {
    ApplicationContext* ctx = ApplicationContext::getInstance();
    if (ctx->isElevatedChild) sendPacket(CB_PktID_LctLocation, location);
    if (ctx->featuresData) ctx->featuresData->setLctLocation(location);
}

void MessageGateway::startLogCollection() {
    ApplicationContext* ctx = ApplicationContext::getInstance();
    // The data comes from the process where collection was requested. Without a workflow manager
    // an empty string is passed on.
    const std::string data = ctx->workflowManager ? ctx->workflowManager->lctData() : std::string();
    if (ctx->isElevatedChild) {
        sendPacket(CB_PktID_StartLct, data);
    } else {
        ctx->getLctWorkflowHandler()->startLctWorkflow(data);
    }
}

void MessageGateway::setPacketSink(PacketSink sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
}

// The reason is written before the state and under the lock, so a thread that sees the new state
// and then asks for the reason gets the matching one. Omitting the reason clears the previous one.
void MessageGateway::setConnectionState(uint32_t state, const std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    reason_ = reason;
    state_.store(state);
}

// sendPacket picks the new values up on its next call, while the worker uses those present when it
// starts.
void MessageGateway::setTiming(const MessageGatewayTiming& timing) {
    std::lock_guard<std::mutex> lock(mutex_);
    timing_ = timing;
}

void MessageGateway::setChildExecutable(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    childExecutable_ = path;
}

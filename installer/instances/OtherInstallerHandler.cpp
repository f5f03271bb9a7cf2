/*
 * Lets two running installer copies find each other over one bridge and settle which of them goes
 * on. In listening mode a listener thread starts one reader per connection and waits for it to
 * end; in notifying mode a single reader connects once. The reader opens the bridge, polls it for
 * packets and hands them to the message handlers, which act through the host. Threads are steered
 * by two flags: readerRunning_ ends the current connection, stopRequested_ ends the whole handler.
 * threadMutex_ guards starting and joining the reader.
 */
#include "installer/instances/OtherInstallerHandler.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include "foundation/XmlDocument.h"
#include "installer/config/ModuleLog.h"

namespace {
constexpr const char* kTag = "OtherInstallerHandler";
constexpr uint32_t kContextWaiting = 1;
constexpr uint32_t kContextConnecting = 3;
// Pause between two reads of the reader loop, and so roughly the longest time before a cleared
// readerRunning_ is noticed there.
constexpr int kPollMs = 100;
constexpr int kErrorAnotherInstaller = 81;
constexpr int kButtonsRetryQuit = 1;
constexpr const char* kLockDetail = "BootsrapperLockAcquireFailed";

// This is wall-clock time, which can be set back while the installer runs; listeningLoop therefore
// has to cope with a negative difference.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}
}  // namespace

// The clock starts at construction, not in start(): both the listening time and the timeElapsed
// sent to a late copy count from here.
OtherInstallerHandler::OtherInstallerHandler(OtherInstallerHost* host) : host_(host), startTimeMs_(NowMs()) {}

// Both flags must be set before the first stopIpc. The listener may be inside its own stopIpc,
// holding threadMutex_ while it joins the reader; only the flags and abortOpen, which need no
// lock, can make that reader end and free the mutex.
OtherInstallerHandler::~OtherInstallerHandler() {
    stopRequested_ = true;
    readerRunning_ = false;
    stopIpc(true);
    if (listener_.joinable()) listener_.join();
    // A reader started by the listening loop after the first stop.
    stopIpc(true);
}

// Other modes are stored and start nothing. The result is true even when the reader could not be
// started. Listening may be started only once per handler, because assigning to a joinable
// std::thread ends the program.
bool OtherInstallerHandler::start(int mode) {
    mode_ = mode;
    if (mode == kModeListening) {
        // Must be set before the thread is created, since the loop reads it at once.
        waitTimeMs_ = getInstallerWaitTimeMs();
        listener_ = std::thread([this] { listeningLoop(); });
    } else if (mode == kModeNotifying) {
        startReader();
    }
    return true;
}

uint64_t OtherInstallerHandler::getInstallerWaitTimeMs() {
    const std::string text = host_ ? host_->installerWaitTimeText() : std::string();
    char* end = nullptr;
    const unsigned long long seconds = std::strtoull(text.c_str(), &end, 10);
    uint64_t ms = 300000;
    // The whole text must be digits: "45" gives 45000, while "45s" and "-5" keep the default
    // 300000. The limit on seconds is checked before multiplying so that a huge number cannot
    // overflow; "700" becomes 700000 and is then cut to 600000 below.
    if (!text.empty() && *end == '\0' && std::isdigit(static_cast<unsigned char>(text.front())))
        ms = seconds > 600000 ? 600000 : seconds * 1000;
    return std::min<uint64_t>({ms, 600000, waitTimeCapMs_});
}

int OtherInstallerHandler::sendPacket(uint32_t type, const std::string& text) {
    if (!bridge_.isOpen()) return -4;
    CommBridgeMessage message;
    message.type = type;
    message.id = CommBridge::kDefaultId;
    message.data = text;
    return bridge_.Write(message);
}

// Without cancel this blocks until the reader ends by itself, which is how listeningLoop waits for
// a connection to finish. It joins the reader, so it must not be called from the reader thread.
bool OtherInstallerHandler::stopIpc(bool cancel) {
    YVM_LOG(20, kTag, "Waiting for IPC channel to terminate.");
    // A cancelled channel does not wait for the other copy any more.
    if (cancel) bridge_.abortOpen();
    std::lock_guard<std::mutex> guard(threadMutex_);
    if (reader_.joinable()) {
        if (cancel) readerRunning_ = false;
        reader_.join();
    }
    // Closed only after the join, so no read is under way on the bridge.
    if (bridge_.isOpen()) bridge_.closeBridge();
    return true;
}

// Sleeps in steps of at most 20 ms, so a stop is noticed quickly; 50 ms is slept as 20, 20 and 10.
// Returns false once a stop is requested.
bool OtherInstallerHandler::pause(int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (stopRequested_.load()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, ms - waited)));
    }
    return !stopRequested_.load();
}

// Each pass serves one connection: the reader is started, then stopIpc(false) waits for its end
// before the next late copy can be served. The loop ends at a stop or when the waiting time is
// used up.
void OtherInstallerHandler::listeningLoop() {
    while (!stopRequested_.load()) {
        const int64_t elapsed = NowMs() - startTimeMs_;
        // A clock that was set back gives a negative difference and ends the listening.
        if (elapsed < 0 || static_cast<uint64_t>(elapsed) >= waitTimeMs_.load()) break;
        // The next reader may wait only for what is left: with 300000 ms in all and 40000 ms gone,
        // it waits at most 260000 ms.
        remainingMs_ = waitTimeMs_.load() - static_cast<uint64_t>(elapsed);
        startReader();
        stopIpc(false);
    }
}

void OtherInstallerHandler::startReader() {
    std::lock_guard<std::mutex> guard(threadMutex_);
    if (readerRunning_.load() || stopRequested_.load()) return;
    // A reader that has ended is still joinable, and it must be joined before reader_ is assigned
    // again.
    if (reader_.joinable()) reader_.join();
    try {
        // Set before the thread exists, because the reader's loop runs only while the flag is
        // true; set afterwards, it could undo the reader's own clearing of it.
        readerRunning_ = true;
        reader_ = std::thread([this] { readerThread(); });
    } catch (const std::system_error&) {
        readerRunning_ = false;
        YVM_LOG(50, kTag, "Failed to start otherinstaller IpcReaderThread");
    }
}

int32_t OtherInstallerHandler::openBridge(uint32_t context, uint64_t timeoutMs) {
    // One wait for the whole time: closing the read end between shorter waits could drop what a
    // peer that connected meanwhile already sent. A stop ends the wait through abortOpen.
    return bridge_.initCommBridge(context, kPipeName, true,
                                  static_cast<uint32_t>(std::min<uint64_t>(timeoutMs, UINT32_MAX)));
}

// Runs one connection from opening to closing. A late copy tries to connect for connectTimeoutMs_;
// a listening copy waits for the rest of its time.
void OtherInstallerHandler::readerThread() {
    // A stop can come between the check in startReader and this thread's first step.
    if (stopRequested_.load()) {
        readerRunning_ = false;
        return;
    }
    const bool notifying = mode_.load() == kModeNotifying;
    const int32_t opened = notifying ? openBridge(kContextConnecting, connectTimeoutMs_)
                                     : openBridge(kContextWaiting, remainingMs_.load());
    if (opened != 0) {
        // A stop while waiting for the other copy is no failure to report.
        if (!stopRequested_.load() && readerRunning_.load()) {
            YVM_LOG(50, kTag, "Error initializing OtherInstaller IPC");
            if (notifying) reportNoResponse("commBridgeInitFailed", std::to_string(opened));
        }
        readerRunning_ = false;
        // Ends listeningLoop too: a listening copy whose wait ran out or whose bridge failed to
        // open does not try again.
        stopRequested_ = true;
        return;
    }
    // The listening copy speaks first; the late one sends nothing until it has read this message
    // and compared the product codes.
    if (!notifying) sendPacket(kPacketActive, activeMessage());

    bool failed = false;
    while (readerRunning_.load()) {
        CommBridgeMessage message;
        const int32_t read = bridge_.Read(message);
        if (read < 0) {
            if (ModuleLogFunction logFn = g_moduleLogFunction.load())
                logFn(50, g_moduleTag, kTag, "", "IPCCommunications", "Error reading packet : %d",
                      static_cast<int>(read));
            failed = true;
            break;
        }
        // A result of 1 brings no message to handle, so the loop pauses and reads again.
        if (read == 1) {
            if (!pause(kPollMs)) break;
            continue;
        }
        // A terminate packet counts as a failure, like a read error, so a late copy that gets one
        // before its answer reports no response.
        if (!handlePacket(message)) {
            failed = true;
            break;
        }
        if (!pause(kPollMs)) break;
    }
    // After a handled active message, readerRunning_ is false and the loop ends with failed still
    // false, so a late copy does not show a second error.
    if (notifying && failed && !stopRequested_.load()) reportNoResponse("commBridgeIPCFailed", "");
    if (bridge_.closeBridge() == 0) YVM_LOG(10, kTag, "Successfully closed otherInstaller IPC channel");
    readerRunning_ = false;
}

// False ends the connection as failed, and only types 4 and 5 give it. Unknown types are logged
// and skipped.
bool OtherInstallerHandler::handlePacket(const CommBridgeMessage& message) {
    switch (message.type) {
    case 4:
    case 5:
        YVM_LOG(30, kTag, "Error CB_PktID_Terminate");
        return false;
    case kPacketActive:
        handleOtherInstallerActiveMessage(message.data);
        return true;
    case kPacketFocus:
        handleFocusMessage();
        return true;
    default:
        YVM_LOG(30, kTag, "Unhandled IPC message: %d", static_cast<int>(message.type));
        return true;
    }
}

void OtherInstallerHandler::handleFocusMessage() {
    YVM_LOG(30, kTag, "Inside handleFocusMessage");
    // Only the listening copy may be called to the front; in a late copy the packet has no effect.
    if (mode_.load() != kModeListening) return;
    YVM_LOG(30, kTag, "bringApplicationToFront");
    host_->sendMessageToView("showSameInstallerAlreadyRunningExperience", "");
    host_->bringWindowToFront();
    // Ends this connection only. stopRequested_ stays as it is, so the listening loop can go on to
    // the next late copy.
    readerRunning_ = false;
}

// The late copy's decision: the other side's product code is compared with its own, and either
// result ends the connection.
void OtherInstallerHandler::handleOtherInstallerActiveMessage(const std::string& text) {
    YVM_LOG(30, kTag, "Inside handleOtherInstallerActiveMessage");
    if (mode_.load() != kModeNotifying) return;
    OtherInstallerHost::Attributes attributes;
    // Text that does not load as XML is taken as the bare product code, the form activeMessage
    // falls back to.
    std::string otherSapCode = text;
    XmlDocument doc;
    doc.Create();
    if (doc.LoadString(text)) {
        std::string progress, page, elapsed;
        otherSapCode.clear();
        doc.SelectValue("/activeMsg/sapCode", otherSapCode);
        doc.SelectValue("/activeMsg/progress", progress);
        doc.SelectValue("/activeMsg/pageName", page);
        doc.SelectValue("/activeMsg/timeElapsed", elapsed);
        attributes["event.pagename"] = page;
        attributes["event.count"] = progress;
        attributes["trn.number"] = elapsed;
    }
    doc.Destroy();
    attributes["trn.quantity"] = host_->installerWaitTimeText();
    if (otherSapCode == host_->sapCode()) {
        // The request goes out before the workflow is ended, while the bridge is still open.
        sendPacket(kPacketFocus, "");
        host_->sendInstallerRunningEvent("same-product", attributes);
        host_->terminateWorkflow();
    } else {
        YVM_LOG(30, kTag, "Other Installer of different product is running");
        host_->showError(kErrorAnotherInstaller, kButtonsRetryQuit, kLockDetail);
        attributes["event.error_code"] = std::to_string(kErrorAnotherInstaller);
        attributes["event.error_type"] = "voz";
        attributes["event.error_desc"] = otherSapCode;
        host_->sendInstallerRunningEvent("different-product", attributes);
    }
    readerRunning_ = false;
}

// Shows the same error 81 as a different product does, but the event carries the reason and the
// names of running installers, since no other copy has identified itself.
void OtherInstallerHandler::reportNoResponse(const std::string& description, const std::string& subCode) {
    host_->showError(kErrorAnotherInstaller, kButtonsRetryQuit, kLockDetail);
    host_->sendInstallerRunningEvent("no-response", {{"event.error_code", std::to_string(kErrorAnotherInstaller)},
                                                     {"event.error_type", "voz"},
                                                     {"event.error_desc", description},
                                                     {"qwi.sub_error_code", subCode},
                                                     {"trn.quantity", host_->installerWaitTimeText()},
                                                     {"trn.product", runningInstallerList()}});
}

// Gives the XML that handleOtherInstallerActiveMessage reads, or the bare product code if a step
// of building it fails. Time is sent in whole seconds: 61500 ms becomes 61.
std::string OtherInstallerHandler::activeMessage() {
    const std::string sapCode = host_->sapCode();
    XmlDocument doc;
    doc.Create();
    std::string out;
    XmlDocument::Node root;
    const int64_t elapsedSeconds = (NowMs() - startTimeMs_) / 1000;
    const bool built = doc.LoadString("<activeMsg/>") && doc.GetRootElement(root) &&
                       XmlDocument::AppendTextElement("sapCode", sapCode, root) &&
                       XmlDocument::AppendTextElement("pageName", host_->currentPageName(), root) &&
                       XmlDocument::AppendTextElement("progress", std::to_string(host_->progressPercent()), root) &&
                       XmlDocument::AppendTextElement("timeElapsed", std::to_string(elapsedSeconds), root) &&
                       doc.ToString(out);
    doc.Destroy();
    return built ? out : sapCode;
}

// Matches parts of names without regard to case but lists them as they were spelled: "Set-up",
// "notes" and "My Installer" give "Set-up | My Installer". No match gives an empty string.
std::string OtherInstallerHandler::runningInstallerList() {
    std::string list;
    for (const std::string& name : host_->runningProcessNames()) {
        const std::string lower = Lower(name);
        if (lower.find("installer") == std::string::npos && lower.find("orvex") == std::string::npos &&
            lower.find("set-up") == std::string::npos && lower.find("lumaris") == std::string::npos)
            continue;
        if (!list.empty()) list += " | ";
        list += name;
    }
    return list;
}

/*
 * Drives a product install that another process performs, by exchanging messages with it.
 * registerWithAppBL starts a thread that repeats the registration until it is acknowledged; the
 * acknowledgement starts a second thread that watches for silence. Status messages pass through
 * parseStatusMsg to handleInstallStatusMsg, which updates the host's screens and restarts the
 * watch, while productPerformAction carries the user's answer back. The error and confirmation
 * flags record that the user is being waited for. threadMutex_ guards the starting and ending of
 * the threads, and textMutex_ the confirmation texts that parsing stores and the answer reads.
 */
#include "installer/products/ProductInstallManager.h"

#include <climits>
#include <cstdlib>
#include <vector>

#include "foundation/Events.h"
#include "foundation/XmlDocument.h"
#include "installer/products/DesktopServiceHost.h"
#include "installer/config/ModuleLog.h"
#include "installer/products/SuiteMessageSender.h"
#include "installer/products/SuiteTopics.h"
#include "installer/types/WorkflowTypes.h"

namespace {

constexpr const char* kTag = "ProductInstallManager";
constexpr int32_t kErrorConflictingProcess = 131;
constexpr int32_t kErrorPlatformIneligible = 405;
constexpr int kErrorCodePrefixC = 2;
constexpr int kConfirmationButtons = 6;

// Decimal text to an integer from its leading digits (0 when there are none).
int32_t LeadingInt(const std::string& text) {
    // strtol yields a long, which is wider than 32 bits on 64-bit macOS, so the value is clamped
    // before the cast: "3000000000" becomes 2147483647, and "42%" becomes 42.
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again: "a" to "aa" turns "aba" into "aabaa". The searched text must not be empty,
// because an empty one matches at any position and the loop would not end.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// What an error alert needs: the text key, whether a matching title key exists, and the type,
// fixes and additional value that handleProductError passes on to the host.
struct ProductErrorEntry {
    std::string key;
    bool hasTitle = false;
    int type = 1;
    std::vector<std::string> fixes;
    std::string additional;
};

ProductErrorEntry Entry(std::string key, bool hasTitle = false, int type = 1, std::vector<std::string> fixes = {},
                        std::string additional = {}) {
    return {std::move(key), hasTitle, type, std::move(fixes), std::move(additional)};
}

// Maps an error code to its alert. No code stands in two tests, so their order does not affect the
// result. A code without a test, including the 0 that parsing yields for a missing number, gets
// the generic entry.
ProductErrorEntry ProductErrorFor(int32_t code, bool appleSilicon) {
    auto in = [code](std::initializer_list<int32_t> codes) {
        for (int32_t c : codes)
            if (c == code) return true;
        return false;
    };
    if (in({104, 107, 115, 116, 117, 126, 128, 139, 143, 209})) return Entry("qwi.error.product.invalidFile");
    if (code == 108) return Entry("qwi.error.init.anotherMSIRunning", true);
    if (in({113, 119, 122, 123, 125})) return Entry("qwi.error.generic.serverUnreachable", true);
    if (in({114, 127})) return Entry("qwi.error.product.genericExtraction");
    if (code == 118) return Entry("qwi.error.generic.networkUnavailable", true);
    if (in({120, 203})) return Entry("qwi.error.product.diskSpace");
    if (code == 121) return Entry("qwi.error.product.writeError");
    if (code == 131) return Entry("qwi.error.product.conflictingProcess", true, 2);
    if (code == 133) return Entry("qwi.error.product.diskSpace.location", true, 1, {"product.editLocationFreeSpace"});
    if (code == 138) return Entry("qwi.error.product.noMemory");
    if (code == 140) return Entry("qwi.error.product.accessPermission", true, 0, {"product.editLocation"});
    if (code == 145) return Entry("qwi.error.product.fileAlreadyExist");
    if (code == 146) return Entry("qwi.error.product.fileMove");
    if (code == 147) return Entry("qwi.error.product.fileCopy");
    if (code == 149) return Entry("qwi.error.product.folderDel");
    if (code == 150) return Entry("qwi.error.product.fileDel");
    if (code == 160) return Entry("qwi.error.product.registry");
    if (in({179, 181})) return Entry("qwi.error.product.pathInvalid", true, 0, {"product.editLocation"});
    if (code == 192) return Entry("qwi.error.product.higherVersionInstalled");
    if (code == 202) return Entry("qwi.error.product.pathUnavailable");
    if (code == 204) return Entry("qwi.error.product.maxPath");
    if (code == 206) return Entry("qwi.error.init.compatibility.generic");
    if (code == 207) return Entry("qwi.error.product.betaVersion");
    if (code == 208) return Entry("qwi.error.product.SyncFailure");
    if (code == 301) return Entry("qwi.error.product.dllPatchRequired");
    if (code == 302) return Entry("qwi.error.product.userIneligible", true);
    if (code == kErrorPlatformIneligible)
        return Entry(appleSilicon ? "qwi.error.product.platformIneligible.macarm64"
                             : "qwi.error.product.platformIneligible.generic",
                false, 4, {}, "product.installInQWD");
    return Entry("qwi.error.product.generic");
}

// Guards the joins, since a thread can't wait for its own end. A zero handle belongs to a thread
// that was not started and matches nobody.
bool IsCurrentThread(const OOBEThreadHandle& handle) {
    return handle.thread != 0 && pthread_equal(handle.thread, pthread_self());
}

}  // namespace

ProductInstallManager::ProductInstallManager(DesktopServiceHost& host, SuiteMessageSender& sender, WaitClock& clock)
    : host_(host), sender_(sender), clock_(clock) {
    OOBEUtils::ThreadHandleInit(&responseThread_, 0);
    OOBEUtils::ThreadHandleInit(&ackThread_, 0);
    // The keys are compared with the message text exactly, spelling and case included. A status
    // under any other spelling is dropped by parseStatusMsg, so a key can't be changed without the
    // sender changing too.
    statusNames_ = {{"Waiting", kStatusWaiting},
                    {"Extracting", kStatusExtracting},
                    {"Failed", kStatusFailed},
                    {"Cancelling", kStatusCancelling},
                    {"Cancelled", kStatusCancelled},
                    {"inProgress", kStatusInProgress},
                    {"Finsihing", kStatusFinishing},
                    {"Completed", kStatusCompleted},
                    {"needConfirmation", kStatusNeedConfirmation},
                    {"alreadyInstalled", kStatusAlreadyInstalled}};
}

ProductInstallManager::~ProductInstallManager() {
    // Set before the events are closed, so that a thread released by the close sees it and ends
    // instead of treating the result as a timeout or starting another wait.
    stopping_ = true;
    responseWaitEvent_.close();
    ackWaitEvent_.close();
    joinWaitThreads();
}

void ProductInstallManager::joinWaitThreads() {
    // A separate mutex, because an ending thread takes threadMutex_ to clear its alive flag;
    // joining a live thread while holding that one would deadlock.
    std::lock_guard<std::mutex> lock(joinMutex_);
    if (!IsCurrentThread(responseThread_)) OOBEUtils::ThreadJoin(&responseThread_);
    if (!IsCurrentThread(ackThread_)) OOBEUtils::ThreadJoin(&ackThread_);
}

// Both wait threads end once the workflow has left these three states, and handleInstallStatusMsg
// ignores statuses from then on.
bool ProductInstallManager::isProductInstallInProgress() {
    const uint32_t state = host_.workflowState();
    return state == INSTALLING_ASYNC_PRODUCT || state == INSTALL_PRODUCT || state == INSTALLING_PRODUCT;
}

void ProductInstallManager::registerWithAppBL() {
    bool started = false;
    {
        std::lock_guard<std::mutex> lock(threadMutex_);
        // With a thread still waiting for the acknowledgement no second one is started, but the
        // register message is sent again.
        if (ackAlive_) {
            started = true;
        } else {
            // Joining under threadMutex_ is sound here: ackAlive_ is false, so the old thread has
            // already made its last use of that lock.
            if (!IsCurrentThread(ackThread_)) OOBEUtils::ThreadJoin(&ackThread_);
            ackAlive_ = true;
            pthread_t id = 0;
            started = OOBEUtils::ThreadCreate(&ackThread_, &ProductInstallManager::appsBLAckWaitingThreadProc, this,
                                              &id) &&
                      id != 0;
            if (!started) ackAlive_ = false;
        }
    }
    // The host is told after the lock is released, so that it may call back into this class.
    // Without a thread to wait for the answer, the register message is not sent.
    if (!started) {
        YVM_LOG(40, kTag, "Inside registerWithAppBL, failed to create a new thread.");
        host_.handleODSConnectionError("registerAck-waitThread-failed");
        return;
    }
    sender_.sendMessage(SuiteTopics::kRegister, "");
}

void ProductInstallManager::deregisterFromAppBL() {
    sender_.sendMessage(SuiteTopics::kDeregister, "");
}

void ProductInstallManager::processAppsBLMsg(int messageType, const std::string& body) {
    if (messageType == kMsgRegistrationAck) {
        YVM_LOG(30, kTag, "Inside processAppsBLMsg, Regsiter ACK received.");
        ackWaitEvent_.signal();
        // While an error or confirmation is on screen the delay is the user's, so no watch is
        // started. It starts again with the install action or with the next status that carries a
        // valid percentage.
        if (!errorShown_ && !confirmationPending_) startAppsBLResponseThread();
        return;
    }
    if (messageType == kMsgStatus) {
        if (body.empty()) {
            YVM_LOG(50, kTag, "Inside processAppsBLMsg, Status Msg Empty.");
            return;
        }
        ProductInstallStatus status;
        if (!parseStatusMsg(body, status)) {
            YVM_LOG(40, kTag, "Inside processAppsBLMsg, Status Msg Parsing failed");
            return;
        }
        handleInstallStatusMsg(status);
        return;
    }
    YVM_LOG(40, kTag, "Inside processAppsBLMsg, undefined MsgType.");
}

// Returns false for any message that is not to be acted on: unreadable XML, another product, a
// command other than install, or an unknown status. The status argument may be partly filled by
// then, so it is of use only after true.
bool ProductInstallManager::parseStatusMsg(const std::string& body, ProductInstallStatus& status) {
    if (body.empty()) {
        YVM_LOG(50, kTag, "Inside parseStatusMsg, Msg string is Empty");
        return false;
    }
    XmlDocument doc;
    doc.Create();
    if (!doc.LoadString(body)) {
        YVM_LOG(50, kTag, "Inside parseStatusMsg, Not able to init with XML String");
        return false;
    }
    std::string text;
    doc.SelectValue("/response/sapCode", text);
    if (text != host_.sapCode()) {
        YVM_LOG(40, kTag, "Inside parseStatusMsg, SapCode is different, no need to process");
        return false;
    }
    // One string serves all the lookups. It is cleared before each, so that a missing node can't
    // pass off the previous value as its own.
    text.clear();
    doc.SelectValue("/response/status/command", text);
    if (text != "install") {
        YVM_LOG(30, kTag, "Inside parseStatusMsg, No Need to handle command : %s", text.c_str());
        return false;
    }
    text.clear();
    doc.SelectValue("/response/status/status", text);
    YVM_LOG(30, kTag, "Inside parseStatusMsg, status from AppsBL : %s ", text.c_str());
    auto found = statusNames_.find(text);
    if (found == statusNames_.end()) {
        YVM_LOG(30, kTag, "Inside parseStatusMsg, status not found, ignore case : %s ", text.c_str());
        return false;
    }
    status.statusCode = found->second;
    text.clear();
    // Only the exact text "false" disables cancelling; a missing node or other text keeps the
    // default of true.
    if (doc.SelectNode("/response/status/cancelable") && doc.SelectValue("/response/status/cancelable", text) &&
        text == "false")
        status.cancelable = false;
    text.clear();
    // Without this node the percentage stays -1, which handleInstallStatusMsg reads as no progress
    // given. A node without digits becomes 0, which does count as progress.
    if (doc.SelectNode("/response/status/totalProgressPercent")) {
        doc.SelectValue("/response/status/totalProgressPercent", text);
        status.progressPercent = LeadingInt(text);
    }
    if (status.statusCode == kStatusNeedConfirmation) {
        if (doc.SelectNode("/response/status/confirmationDetails/confirmationType"))
            return parseConfirmationMsg(body, status);
        YVM_LOG(50, kTag, "Inside parseStatusMsg, confirmationType not present");
        return false;
    }
    if (status.statusCode == kStatusFailed) {
        text.clear();
        doc.SelectValue("/response/status/errorDetails/errorCode", text);
        status.errorCode = LeadingInt(text);
    }
    return true;
}

// Stores the details that productPerformAction later sends back, and puts the text to be shown
// into status.errorParam. The result is false when no usable continue button is found, and the
// message is then dropped, since the user's consent could not be expressed.
bool ProductInstallManager::parseConfirmationMsg(const std::string& body, ProductInstallStatus& status) {
    XmlDocument doc;
    doc.Create();
    if (!doc.LoadString(body)) {
        YVM_LOG(50, kTag, "Inside parseConfirmationMsg, Not able to init with XML inMsgString");
        return false;
    }
    // Drops the previous confirmation first, so its button id can't be sent as the answer to this
    // one.
    clearConfirmationDetails();
    const std::string details = "/response/status/confirmationDetails/";
    std::string id, version, type;
    if (doc.SelectNode(details + "confirmationID")) doc.SelectValue(details + "confirmationID", id);
    if (doc.SelectNode(details + "confirmationVersion")) doc.SelectValue(details + "confirmationVersion", version);
    doc.SelectValue(details + "confirmationType", type);
    // For other types errorParam stays empty, and handleInstallStatusMsg shows no alert for them.
    if (type == "ConflictingProcess")
        doc.SelectValue(details + "confirmationBody/conflictingProcessesList", status.errorParam);
    else if (type == "BRIXUninstallInfo")
        doc.SelectValue(details + "additionalData/uninstallProductName", status.errorParam);

    std::string continueId;
    uint32_t count = 0;
    for (const auto& button : doc.SelectNodeList(details + "confirmationButtons", &count)) {
        std::string xml;
        if (!doc.NodeToString(button, xml)) {
            YVM_LOG(50, kTag, "Inside parseConfirmationMsg, Error in getting XML string of buttonNode node");
            continue;
        }
        // Each button becomes a document of its own, so that the paths below start at this button
        // and can't match a sibling in the full message. The first button with the value
        // "continue" and an id ends the search.
        XmlDocument buttonDoc;
        buttonDoc.Create();
        if (!buttonDoc.LoadString(xml)) {
            YVM_LOG(50, kTag, "Inside parseConfirmationMsg, Not able to init with confirmationButton XML String");
            continue;
        }
        std::string value;
        buttonDoc.SelectValue("/confirmationButtons/value", value);
        if (value == "continue" && buttonDoc.SelectNode("/confirmationButtons/id")) {
            buttonDoc.SelectValue("/confirmationButtons/id", continueId);
            break;
        }
    }
    {
        // The four texts are replaced under one lock, so that a reader can't combine the id of one
        // confirmation with the button of another.
        std::lock_guard<std::mutex> lock(textMutex_);
        confirmationId_ = id;
        confirmationVersion_ = version;
        confirmationType_ = type;
        continueButtonId_ = continueId;
    }
    if (continueId.empty()) {
        YVM_LOG(50, kTag, "Inside parseConfirmationMsg, continueButtonID empty");
        return false;
    }
    return true;
}

void ProductInstallManager::clearConfirmationDetails() {
    std::lock_guard<std::mutex> lock(textMutex_);
    confirmationId_.clear();
    confirmationVersion_.clear();
    confirmationType_.clear();
    continueButtonId_.clear();
}

// Any status accepted here first sets the cancel button and restarts the watch. The percentage
// comes next, and then one outcome is chosen in the order failure, completion, extraction,
// confirmation.
void ProductInstallManager::handleInstallStatusMsg(const ProductInstallStatus& status) {
    if (!isProductInstallInProgress()) {
        YVM_LOG(40, kTag, "Got progress message after product installation is done.");
        return;
    }
    updateCancelButtonState(status.cancelable);
    resetAppsBLTimer();
    if (status.progressPercent >= 0 && status.progressPercent <= 100) {
        host_.updateProductProgress(status.progressPercent);
        // A valid percentage shows that the install has moved on without the user, so the open
        // screen is closed and the watch resumes. This comes before the failure test: a failed
        // status with 40 percent closes the old alert and then raises its own.
        if (errorShown_ || confirmationPending_) {
            host_.resetErrorState();
            errorShown_ = false;
            confirmationPending_ = false;
            startAppsBLResponseThread();
        }
    }
    if (status.statusCode == kStatusFailed) {
        // A conflicting process is not reported from a failure, which brings no process list; the
        // alert comes from the confirmation branch below, which has one. Code 120, by contrast,
        // goes straight to the disk space alert.
        if (status.errorCode != kErrorConflictingProcess) handleProductError(status.errorCode, "");
        return;
    }
    // Either sign is enough: 100 percent with status inProgress completes the install, and so does
    // Completed without a percentage.
    if (status.progressPercent == 100 || status.statusCode == kStatusCompleted ||
        status.statusCode == kStatusAlreadyInstalled) {
        deregisterFromAppBL();
        host_.setWorkflowState(POST_PRODUCT_INSTALL);
        return;
    }
    if (status.statusCode == kStatusExtracting) {
        host_.updateProductExtractProgress();
        return;
    }
    if (status.statusCode != kStatusNeedConfirmation) return;

    // Set before the alert is shown, so that an install action arriving right away is sent as a
    // confirmation. The branches that show nothing take it back.
    confirmationPending_ = true;
    std::string type;
    {
        std::lock_guard<std::mutex> lock(textMutex_);
        type = confirmationType_;
    }
    if (type == "BRIXUninstallInfo") {
        std::string text = host_.localizedString("qwi.error.product.interOPConfirmation");
        text = ReplaceAll(text, "{appName}", host_.productName());
        text = ReplaceAll(text, "{version}", host_.productVersion());
        text = ReplaceAll(text, "{errorParam}", status.errorParam.empty() ? kFallbackProductName : status.errorParam);
        host_.setErrorCodeText("C714");
        host_.showConfirmationAlert(text, "qwi.error.product.interOPConfirmation.title", "", 0, "",
                                    kConfirmationButtons);
    } else if (type == "ConflictingProcess") {
        if (status.errorParam.empty()) {
            confirmationPending_ = false;
            YVM_LOG(50, kTag, "Inside handleInstallStatusMsg, statusMsg.errorParam empty");
        } else {
            // confirmationPending_ stays true beside errorShown_, which is how the install action
            // on this alert becomes the answer to the conflict.
            handleProductError(kErrorConflictingProcess, status.errorParam);
        }
    } else {
        confirmationPending_ = false;
        YVM_LOG(40, kTag, "Inside handleInstallStatusMsg, Vossen not handling confirmationType : %s", type.c_str());
    }
}

// Shows the alert for an error code and suspends the watch while the user decides. Cancelling is
// enabled first, whatever the last status said, so the user has a way out.
void ProductInstallManager::handleProductError(int32_t errorCode, const std::string& errorParam) {
    updateCancelButtonState(true);
    // Must come before resetAppsBLTimer: the signal wakes the watching thread, which then finds
    // the flag false and ends. In the reverse order it could begin another full wait and report a
    // timeout while the alert is open.
    responseThreadRunning_ = false;
    errorShown_ = true;
    resetAppsBLTimer();
    const ProductErrorEntry entry = ProductErrorFor(errorCode, host_.isAppleSiliconHost());
    std::string title;
    // Code 405 has a fixed title, an entry with a title gets its key plus ".title", and the rest
    // pass an empty one. Code 108 thus gives "qwi.error.init.anotherMSIRunning.title".
    if (errorCode == kErrorPlatformIneligible)
        title = "qwi.error.product.noProgress.title";
    else if (entry.hasTitle)
        title = entry.key + ".title";
    host_.showErrorAlert(entry.key, entry.type, std::to_string(errorCode), errorParam, title, "",
                         !errorParam.empty(), entry.fixes, kErrorCodePrefixC, entry.additional);
}

// Builds a data element with the command, product code and version and sends it. An unknown action
// sends nothing.
void ProductInstallManager::productPerformAction(int action) {
    XmlDocument doc;
    doc.Create();
    XmlDocument::Node root;
    if (!doc.LoadString("<data/>") || !doc.GetRootElement(root)) return;
    std::string topic = SuiteTopics::kPerformAppAction;
    std::string command;
    switch (action) {
        case kActionInstall: {
            command = "install";
            // The user has answered, so the error flag is dropped and the watch started before the
            // request goes out; the reply is then already being waited for.
            errorShown_ = false;
            startAppsBLResponseThread();
            if (confirmationPending_) {
                std::string id, version, type, continueId;
                {
                    std::lock_guard<std::mutex> lock(textMutex_);
                    id = confirmationId_;
                    version = confirmationVersion_;
                    type = confirmationType_;
                    continueId = continueButtonId_;
                }
                // Only two confirmation types leave confirmationPending_ set, so whatever is not
                // ConflictingProcess is taken as the uninstall question. For a conflict the body
                // holds the five confirmation elements followed by the command "conflict".
                command = type == "ConflictingProcess" ? "conflict" : "brixUninstallInfo";
                topic = SuiteTopics::kConfirmAppAction;
                XmlDocument::AppendTextElement("confirmationSAPCode", host_.sapCode(), root);
                XmlDocument::AppendTextElement("confirmationType", type, root);
                XmlDocument::AppendTextElement("confirmationVersion", version, root);
                XmlDocument::AppendTextElement("confirmationValue", continueId, root);
                XmlDocument::AppendTextElement("confirmationID", id, root);
                // The confirmation is used up; a second install action sends a plain "install".
                confirmationPending_ = false;
            }
            break;
        }
        case kActionLaunch:
            command = "launch";
            break;
        case kActionCancel:
            command = "cancel";
            break;
        default:
            YVM_LOG(50, kTag, "Inside productPerformAction, undefined request");
            return;
    }
    XmlDocument::AppendTextElement("command", command, root);
    XmlDocument::AppendTextElement("sapCode", host_.sapCode(), root);
    XmlDocument::AppendTextElement("version", host_.productVersion(), root);
    std::string body;
    doc.ToString(body);
    sender_.sendMessage(topic, body);
}

// Two flags are involved: responseThreadRunning_ says that a watch is wanted, responseAlive_ that
// a thread has not yet decided to end. Wanting a watch while the old thread is alive needs no new
// thread.
void ProductInstallManager::startAppsBLResponseThread() {
    bool failed = false;
    {
        std::lock_guard<std::mutex> lock(threadMutex_);
        if (responseThreadRunning_) {
            YVM_LOG(40, kTag, "Inside startAppsBLResponseThread, Thread already running.");
            return;
        }
        responseThreadRunning_ = true;
        // A thread that is still ending sees the flag under this lock and goes on waiting.
        if (responseAlive_) return;
        // responseAlive_ is false, so the previous thread is past its last use of threadMutex_ and
        // the join can't deadlock. It also frees the handle for the new thread.
        if (!IsCurrentThread(responseThread_)) OOBEUtils::ThreadJoin(&responseThread_);
        responseAlive_ = true;
        pthread_t id = 0;
        if (!OOBEUtils::ThreadCreate(&responseThread_, &ProductInstallManager::appsBLResponseWaitingThreadProc, this,
                                     &id) ||
            id == 0) {
            responseAlive_ = false;
            failed = true;
        }
    }
    // Reported outside the lock, since the host may call back into methods that take it.
    if (failed) {
        YVM_LOG(40, kTag, "Inside startAppsBLResponseThread, failed to create a new thread.");
        host_.handleODSConnectionError("progress-waitThread-failed");
    }
}

void ProductInstallManager::resetAppsBLTimer() {
    YVM_LOG(30, kTag, "resetting AppsBL timer.");
    if (responseWaitEvent_.isPublished()) {
        YVM_LOG(30, kTag, "resetting AppsBL timer. Timer Reset");
        // Ends the current wait with a result other than timeout, and the loop in responseWaiting
        // then begins a new one of the full 200000 ms.
        responseWaitEvent_.signal();
    }
}

void ProductInstallManager::updateCancelButtonState(bool enabled) {
    YVM_LOG(30, kTag, "Cancel Button state updated %d", enabled ? 1 : 0);
    host_.enableCloseButton(enabled);
}

void* ProductInstallManager::appsBLResponseWaitingThreadProc(void* self) {
    // The raw pointer stays valid because the destructor joins both threads before the members go
    // away.
    static_cast<ProductInstallManager*>(self)->responseWaiting();
    return nullptr;
}

void* ProductInstallManager::appsBLAckWaitingThreadProc(void* self) {
    static_cast<ProductInstallManager*>(self)->ackWaiting();
    return nullptr;
}

void ProductInstallManager::responseWaiting() {
    // Whether the thread ends is decided under the thread lock, against a concurrent restart.
    auto shouldEnd = [this](bool checkRunning) {
        std::lock_guard<std::mutex> lock(threadMutex_);
        // The host is asked for its state with threadMutex_ held, so workflowState must not come
        // back into a method that takes this lock. Clearing responseAlive_ in the same section
        // leaves no gap between the decision to end and its being visible.
        if (stopping_ || !isProductInstallInProgress() || (checkRunning && !responseThreadRunning_)) {
            responseAlive_ = false;
            return true;
        }
        return false;
    };
    if (shouldEnd(false)) return;
    // The wish for a watch is tested here, before each wait; the checks with false ask merely
    // whether the install is over or the object is being destroyed.
    while (!shouldEnd(true)) {
        const int result = responseWaitEvent_.waitOnce(clock_, kResponseWaitMs);
        // Goes back to the loop condition instead of returning, so that responseAlive_ is cleared
        // on this path too.
        if (stopping_) continue;
        // In the other two install states a timeout is not an error, and the wait simply starts
        // over.
        if (result == OOBEEvents::kWaitTimedOut && host_.workflowState() == INSTALLING_PRODUCT) {
            YVM_LOG(50, kTag, "Inside appsBLResponseWaitingThreadProc, AppsBL response TimeOUT");
            deregisterFromAppBL();
            host_.handleODSConnectionError("progress-timeout");
        }
        // The host may have changed the workflow state while handling the timeout. If the install
        // still counts as running, the loop waits again and can report another timeout 200 s
        // later.
        if (shouldEnd(false)) return;
    }
}

void ProductInstallManager::ackWaiting() {
    auto end = [this] {
        std::lock_guard<std::mutex> lock(threadMutex_);
        ackAlive_ = false;
    };
    if (stopping_ || !isProductInstallInProgress()) return end();
    int resent = 0;
    for (;;) {
        const int result = ackWaitEvent_.waitOnce(clock_, kAckWaitMs);
        if (stopping_ || result == OOBEEvents::kWaitSignalled) return end();
        // A wait that failed outright ends the thread, because repeating it could spin without any
        // delay.
        if (result != OOBEEvents::kWaitTimedOut) {
            YVM_LOG(50, kTag, "Inside appsBLAckWaitingThreadProc, wait failed");
            return end();
        }
        if (!isProductInstallInProgress()) return end();
        YVM_LOG(40, kTag, "Inside appsBLAckWaitingThreadProc, AppsBL register Ack TimeOUT");
        // The first register message was sent by registerWithAppBL. Timeouts 1 to 24 each send
        // another, and the 25th, after 25 times 5 s or 125 s, is reported to the host. resent then
        // stays at 24, so further timeouts report again and send nothing.
        if (resent < kAckResends) {
            sender_.sendMessage(SuiteTopics::kRegister, "");
            ++resent;
        } else {
            host_.handleODSConnectionError("registerAck-timeout");
        }
        // Read again because the host's error handling may have ended the install; without this
        // the thread would wait another 5 s before noticing.
        if (!isProductInstallInProgress()) return end();
    }
}

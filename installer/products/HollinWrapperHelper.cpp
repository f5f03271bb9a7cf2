/*
 * Connects the installer to a messaging library that offers plain functions. initialize finds the
 * library, has it checked, loads it, resolves its functions and registers a static receive
 * function; sendMessage then hands outgoing records to it. An incoming record reaches the static
 * function, which finds the helper through gActive, and dispatch picks a manager by topic.
 * Receivers belong in place before initialize, since a message that meets a null manager is
 * dropped. shutdown ends the registration but leaves the library loaded, so a later initialize
 * skips the load and the check.
 */
#include "installer/products/HollinWrapperHelper.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/CryptUtils.h"
#include "foundation/FileUtils.h"
#include "installer/config/ModuleLog.h"
#include "installer/products/AsyncProductInstallManager.h"
#include "installer/products/ProductInstallManager.h"
#include "installer/products/QWDManager.h"
#include "installer/products/SuiteTopics.h"
#include "platform/homefiles/FileAtPath.h"
#include "platform/homefiles/ShownPath.h"

namespace {

constexpr const char* kTag = "HollinWrapperHelper";
constexpr OOBEUtils::WellKnownFolderId kDesktopCommonFolder = 35;

// The helper whose client is registered; the receive function has no context argument.
std::atomic<HollinWrapperHelper*> gActive{nullptr};

}  // namespace

HollinWrapperHelper::HollinWrapperHelper() = default;

HollinWrapperHelper::~HollinWrapperHelper() {
    // close_ points into the library, so the client has to be closed before Unload takes that code
    // away.
    shutdown();
    library_.Unload();
}

void HollinWrapperHelper::shutdown() {
    HollinWrapperHelper* self = this;
    // Clears gActive only if it still names this helper, so another helper that registered later
    // stays reachable. A failed exchange overwrites its first argument, hence the local copy of
    // this.
    gActive.compare_exchange_strong(self, nullptr);
    initialized_ = false;
    if (library_.IsLoaded() && close_) {
        close_();
        // Nulled so that the destructor, running after an explicit shutdown, does not close the
        // client a second time.
        close_ = nullptr;
    }
}

void HollinWrapperHelper::setReceivers(AsyncProductInstallManager* async, QWDManager* qwd,
                                       ProductInstallManager* product) {
    async_ = async;
    qwd_ = qwd;
    product_ = product;
}

std::string HollinWrapperHelper::libraryPath() {
    std::string path;
    // The empty path makes initialize fail without a log line.
    if (!OOBEUtils::GetWellKnownFolder(kDesktopCommonFolder, path)) return {};
    OOBEUtils::AppendPathComponent(path, "TQW");
    OOBEUtils::AppendPathComponent(path, kLibraryName);
    return path;
}

bool HollinWrapperHelper::initialize() {
    YVM_LOG(20, kTag, "initialize HollinWrapper");
    if (initialized_) {
        YVM_LOG(20, kTag, "Already initialized. return");
        return true;
    }
    const std::string path = libraryPath();
    if (!library_.IsLoaded()) {
        if (path.empty()) return false;
        // Whether there is a library at all is the walk's answer: nothing there fails quietly. What
        // the walk refuses there is judged by the check below, which says why in its own words.
        std::string refused;
        const int found = lumaris::platform::homefiles::OpenFileAtPath(path, &refused);
        // errno still holds the walk's result here; another library call in between could
        // overwrite it. ENOTDIR covers a path where a plain file stands in place of a folder.
        if (found < 0 && (errno == ENOENT || errno == ENOTDIR)) return false;
        if (found >= 0) {
            ::close(found);
            refused.clear();
        } else if (refused.empty()) {
            refused = std::strerror(errno);
        }
        // Only the maker's library, checked where no other user can change it, is loaded: the
        // very file that was checked.
        CryptUtils::CheckedCode code(path);
        if (!code.verified()) {
            YVM_LOG(40, kTag, "Could not load library %s : Error : %s", kLibraryName,
                    code.why().empty() ? "signature check failed" : code.why().c_str());
            return false;
        }
        // Taken by the check, yet refused by the walk: not loaded either.
        if (!refused.empty()) {
            YVM_LOG(40, kTag, "Could not load library %s : Error : %s", kLibraryName,
                    lumaris::platform::homefiles::OneLine(refused).c_str());
            return false;
        }
        if (!library_.LoadOpenFile(code.descriptor(), path)) {
            YVM_LOG(40, kTag, "Could not load library %s : Error : %s", kLibraryName, "the loader refused it");
            return false;
        }
    }
    // An attempt that fails from here on leaves the library loaded, so the next call comes
    // straight to this point and resolves the functions again.
    initialize_ = reinterpret_cast<HollinInitializeFunction>(library_.GetSymbol("initializeHollin"));
    if (!initialize_) {
        YVM_LOG(50, kTag, "Could not get handle to %s lib function initializeHollin() !", kLibraryName);
        return false;
    }
    close_ = reinterpret_cast<HollinCloseFunction>(library_.GetSymbol("closeHollin"));
    if (!close_) {
        YVM_LOG(50, kTag, "Could not get handle to %s lib function closeHollin() !", kLibraryName);
        return false;
    }
    send_ = reinterpret_cast<HollinSendFunction>(library_.GetSymbol("sendMessage"));
    if (!send_) {
        YVM_LOG(50, kTag, "Could not get handle to %s lib function sendMessage() !", kLibraryName);
        return false;
    }
    // Set before registering, so that a message delivered before initialize_ returns already finds
    // its helper.
    gActive = this;
    if (initialize_(&logMessage, kClientName, &HollinWrapperHelper::onMessageReceived) != 0) {
        YVM_LOG(50, kTag, "%s lib function initializeHollin() returned error!", kLibraryName);
        HollinWrapperHelper* self = this;
        gActive.compare_exchange_strong(self, nullptr);
        return false;
    }
    initialized_ = true;
    return true;
}

void HollinWrapperHelper::sendMessage(const std::string& topic, const std::string& data) {
    if (!initialized_ || !send_) {
        YVM_LOG(40, kTag, "not initialized, dropping Msg to AppsBL %s", topic.c_str());
        return;
    }
    auto* record = static_cast<SuiteMessageRecord*>(std::calloc(1, sizeof(SuiteMessageRecord)));
    if (!record) return;
    // The record borrows the characters of topic and data, and is itself freed once send_ returns.
    // Both are good for the length of that call and no longer.
    record->topic = topic.c_str();
    record->data = data.c_str();
    record->destination = kDestination;
    record->fourth = "";
    record->fifth = 0;
    YVM_LOG(30, kTag, "sending Msg to AppsBL %s", topic.c_str());
    send_(record);
    std::free(record);
}

void HollinWrapperHelper::onMessageReceived(SuiteMessageRecord* record) {
    if (!record) return;
    // Null fields become empty strings, and the copies keep dispatch independent of the record's
    // lifetime.
    const std::string topic = record->topic ? record->topic : "";
    const std::string data = record->data ? record->data : "";
    YVM_LOG(10, kTag, "Msg received: %s  !", topic.c_str());
    YVM_LOG(10, kTag, "Msg data: %s  !", data.c_str());
    if (HollinWrapperHelper* helper = gActive.load()) helper->dispatch(topic, data);
}

void HollinWrapperHelper::dispatch(const std::string& topic, const std::string& data) {
    if (topic == SuiteTopics::kProductDeploymentEvent) {
        // Each manager pointer is loaded once into a local, so the null test and the call use the
        // same value even if setReceivers runs meanwhile. A topic that matches no branch is
        // ignored.
        if (auto* async = async_.load()) async->onProductDeploymentEvent(data);
    } else if (topic == SuiteTopics::kAppsUILoaded) {
        if (auto* qwd = qwd_.load()) qwd->onAppsLoaded();
    } else if (topic == SuiteTopics::kRegistrationAck) {
        if (auto* product = product_.load()) product->processAppsBLMsg(ProductInstallManager::kMsgRegistrationAck, "");
    } else if (topic == SuiteTopics::kStatus) {
        if (auto* product = product_.load()) product->processAppsBLMsg(ProductInstallManager::kMsgStatus, data);
    }
}

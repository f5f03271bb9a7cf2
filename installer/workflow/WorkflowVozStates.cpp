// The VOZ library and desktop-application install states of the workflow, and the workflow's side
// of the VOZ host interface.
#include "installer/app/ApplicationContext.h"
#include "installer/products/AsyncProductInstallManager.h"
#include "installer/workflow/WorkflowManager.h"
#include "ui/ViewMediatorBase.h"

void WorkflowManager::processDownloadAndLoadVOZState() {
    vozLoader_.processDownloadAndLoadVOZState();
}

void WorkflowManager::StartInstallWorkflow() {
    // The library's callback reaches this workflow's installer.
    oqwInstaller_.Activate();
    oqwInstaller_.StartInstallWorkflow();
}

void WorkflowManager::updateInstallWeightage(uint64_t size) {
    // This overload takes a byte size and goes to the installer. The one taking a string, further
    // down, goes to the view; the argument type alone picks between them.
    oqwInstaller_.updateInstallWeightage(size);
}

// ---- VozWorkflowHost ---------------------------------------------------------------------------

bool WorkflowManager::compareAndSetInstallControl(uint32_t expected, uint32_t desired) {
    // Test and write happen under one lock, so two threads can't both win the same change. With
    // the value at 0 and two callers asking for 0 to 1, the first gets true; the second finds 1,
    // gets false and changes nothing.
    std::lock_guard<std::mutex> lock(blockMutex_);
    if (block_.installControl != expected) return false;
    block_.installControl = desired;
    return true;
}

bool WorkflowManager::userQuit() {
    std::lock_guard<std::mutex> lock(blockMutex_);
    return block_.userQuit != 0;
}

uint32_t WorkflowManager::progressRecordPercent() {
    // The progress record shares blockMutex_ with the state block, so code that writes either one
    // has to hold that same mutex.
    std::lock_guard<std::mutex> lock(blockMutex_);
    return progress_.progress;
}

void WorkflowManager::updateInstallWeightage(const std::string& json) {
    // The JSON is dropped when no mediator is attached.
    if (ViewMediatorBase* view = mediator()) view->updateInstallWeightage(json);
}

uint32_t WorkflowManager::installKind() {
    return context().installKind;
}

std::string WorkflowManager::tempLocation() {
    return context().getTempLocation();
}

std::string WorkflowManager::commandLineValue(const std::string& key) {
    std::string value;
    // The result of GetValue is not looked at: the caller gets just the string, which starts out
    // empty.
    context().arguments.GetValue(key, value);
    return value;
}

std::string WorkflowManager::proxyUser() {
    return context().getProxyUser();
}

std::string WorkflowManager::proxyPassword() {
    return context().getProxyPassword();
}

bool WorkflowManager::isInAppInstaller() {
    return context().config.isInAppInstaller();
}

int64_t WorkflowManager::productSize() {
    return context().config.getProductSize();
}

bool WorkflowManager::isAsyncInstallSupported() {
    ApplicationContext& ctx = context();
    // The answer depends on the target version as well as the install kind, so it can change once
    // the application list has supplied that version.
    return AsyncProductInstallManager::isAsyncInstallSupported(ctx.installKind, ctx.getTargetAppVersion());
}

std::string WorkflowManager::pxbVersion() {
    // This and the two getters below read the record that the application list state fills, so
    // they are meaningful after that state has run.
    return applicationRecord().pxbVersion;
}

std::string WorkflowManager::pxbManifestUrl() {
    return applicationRecord().pxbManifestUrl;
}

std::string WorkflowManager::oqwApplicationXml() {
    return applicationRecord().oqwApplicationXml;
}

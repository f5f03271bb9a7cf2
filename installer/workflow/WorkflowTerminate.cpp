// The terminate sequence of the workflow and the self-cleanup copy of the installer.
#include <unistd.h>

#include "foundation/FileUtils.h"
#include "foundation/ProcessUtils.h"
#include "foundation/StringUtils.h"
#include "installer/app/ApplicationContext.h"
#include "installer/app/ContextServices.h"
#include "installer/workflow/DeferredStateHandlers.h"
#include "installer/config/ModuleLog.h"
#include "installer/workflow/WorkflowManager.h"
#include "ui/ViewMediatorBase.h"

namespace {

constexpr const char* kTag = "WorkflowManager";
constexpr OOBEUtils::WellKnownFolderId kTempFolder = 18;
constexpr OOBEUtils::WellKnownFolderId kInstallerPath = 19;

bool LaunchWithoutWaiting(const std::string& executable, const std::vector<std::string>& arguments) {
    uint64_t error = 0;
    int64_t status = 0;
    return ProcessUtils::LaunchProcess(executable, arguments, error, false, status, false);
}

}  // namespace

void WorkflowManager::processTerminateState() {
    ApplicationContext& ctx = context();
    if (!ctx.isElevatedChild && logCollectionActive_) return;
    ViewMediatorBase* view = mediator();
    if (!ctx.isSilent && !ctx.isSilentUpdate && view) view->setActivationPolicyProhibited();
    sleepFor(timing_.terminatePause);
    if (appsLoaded_) {
        deferred_->loadQWDLaunchAgent(*this);
        launchTempCopyForCleanup();
    }
    if (!ctx.isElevatedChild && !ctx.isSilent && ctx.surveyManager) ctx.surveyManager->sendSurveyData();
    ctx.stopRequested = true;
    if (view) view->hideWindow();
    releaseLocks(false);
    if (view) view->terminateApplication();
}

bool WorkflowManager::buildCleanupArguments(std::vector<std::string>& arguments) {
    ApplicationContext& ctx = context();
    if (ctx.volumePath.empty()) {
        YVM_LOG(30, kTag, "Could not get mount path for unmounting\n");
        return false;
    }
    YVM_LOG(20, kTag, "mounted path %s\n", ctx.volumePath.c_str());
    const pid_t pid = ::getpid();
    if (pid == -1) {
        YVM_LOG(50, kTag, "Could not get self PID for unmounting\n");
        return false;
    }
    const std::string pidText = std::to_string(pid);
    arguments.push_back("--volumeName=" + ctx.volumePath);
    arguments.push_back("--parentPID=" + pidText);
    if (!ctx.installerDmgPath.empty() && ctx.installKind == kInstallKindNone) {
        arguments.push_back("--deleteDmgPath=" + ctx.installerDmgPath);
        // The cleanup run deletes only the file the image was when this run found it.
        if (!ctx.installerDmgId.empty()) arguments.push_back("--deleteDmgId=" + ctx.installerDmgId);
    }
    YVM_LOG(20, kTag, "self pid %s", pidText.c_str());
    return true;
}

std::string WorkflowManager::copyAppToTempLocation() {
    std::string guid;
    std::string tempRoot;
    OOBEUtils::CreateGUID(guid);
    OOBEUtils::GetWellKnownFolder(kTempFolder, tempRoot);
    const std::string folder = tempRoot + "/" + guid;
    if (tempRoot.empty() || guid.empty() || !OOBEUtils::CreateDirectory(folder, false, nullptr)) {
        YVM_LOG(20, kTag, "failed to crate Temp Location for copying app");
        return {};
    }
    YVM_LOG(20, kTag, "Temp Location for copying app is %s", folder.c_str());

    std::string selfPath;
    if (cleanup_.selfPath) {
        cleanup_.selfPath(selfPath);
    } else {
        OOBEUtils::GetWellKnownFolder(kInstallerPath, selfPath);
    }
    YVM_LOG(20, kTag, "app self path %s", selfPath.c_str());
    const size_t slash = selfPath.find_last_of('/');
    const std::string appName = slash == std::string::npos ? selfPath : selfPath.substr(slash + 1);
    YVM_LOG(20, kTag, "app name %s", appName.c_str());

    const std::string copy = folder + "/" + appName;
    if (selfPath.empty() || appName.empty() || !OOBEUtils::CopyDirectory(selfPath, copy)) {
        YVM_LOG(50, kTag, "Error while copying app at temp location %s \n", folder.c_str());
        return {};
    }
    YVM_LOG(30, kTag, "Copying App Successful at temp location %s \n ", folder.c_str());
    return copy + "/Contents/MacOS/Install";
}

void WorkflowManager::launchTempCopyForCleanup() {
    std::vector<std::string> arguments;
    if (!buildCleanupArguments(arguments)) return;
    const std::string executable = copyAppToTempLocation();
    if (executable.empty()) return;
    YVM_LOG(20, kTag, "Launching the app at temp location %s", executable.c_str());
    const bool launched = cleanup_.launch ? cleanup_.launch(executable, arguments)
                                          : LaunchWithoutWaiting(executable, arguments);
    if (!launched) YVM_LOG(50, kTag, "Failed to launch the app at temp location %s", executable.c_str());
}

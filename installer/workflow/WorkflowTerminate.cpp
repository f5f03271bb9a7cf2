// The terminate sequence of the workflow and the self-cleanup copy of the installer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/CryptUtils.h"
#include "foundation/FileCopy.h"
#include "foundation/FileUtils.h"
#include "foundation/LogFolder.h"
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

// What the cleanup run reads from its bundle: its program and Contents/Resources/config.xml.
constexpr const char* kConfigName = "config.xml";
constexpr uint64_t kConfigBytes = 1 << 20;
// The program may be as large as the running one, and at least this large.
constexpr uint64_t kProgramBytes = 512ull << 20;

using OOBEUtils::ScopedFd;

// Makes the folder name below dirFd (mode 0755) and opens it without following a link.
int MakeFolderAt(int dirFd, const char* name) {
    if (dirFd < 0 || ::mkdirat(dirFd, name, 0755) != 0) return -1;
    return ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Root runs the copy: its program must be one only root can change. From a bundle that another
// user can change (one in a user's Downloads) the copy runs the program this process runs.
bool BundleProgramMayRun(const std::string& selfPath) {
    if (::geteuid() != 0) return true;
    std::string why;
    if (CryptUtils::IsProtectedLocation(selfPath + "/Contents/MacOS/Install", why)) return true;
    YVM_LOG(30, kTag, "The installer bundle can be changed by other users (%s): the copy runs this program",
            why.c_str());
    return false;
}

// Lays out below folder, as appName, just what the cleanup run needs: Contents/MacOS/Install and
// Contents/Resources/config.xml, each copied as a regular file reached without a link and within a
// bound (the program at most the size of the running one or 512 MiB, the configuration 1 MiB).
bool MakeCleanupCopy(const std::string& selfPath, const std::string& folder, const std::string& appName) {
    ScopedFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    struct stat running {};
    if (self.get() < 0 || ::fstat(self.get(), &running) != 0) return false;
    std::string bundleName;
    const ScopedFd parent(OOBEUtils::OpenParentNoFollow(selfPath, bundleName));
    const ScopedFd bundle(parent.get() < 0 ? -1
                                             : ::openat(parent.get(), bundleName.c_str(),
                                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const ScopedFd resources(oobe::logfolder::OpenFolderBelow(
        bundle.get() < 0 ? -1 : ::dup(bundle.get()), "Contents/Resources", 0, true));
    const ScopedFd target(oobe::logfolder::OpenFolderNoFollow(folder));
    const ScopedFd copy(MakeFolderAt(target.get(), appName.c_str()));
    const ScopedFd contents(MakeFolderAt(copy.get(), "Contents"));
    const ScopedFd copyMacos(MakeFolderAt(contents.get(), "MacOS"));
    const ScopedFd copyResources(MakeFolderAt(contents.get(), "Resources"));
    if (resources.get() < 0 || copyMacos.get() < 0 || copyResources.get() < 0) return false;

    uint64_t programBudget = std::max(static_cast<uint64_t>(running.st_size), kProgramBytes);
    bool program = false;
    if (BundleProgramMayRun(selfPath)) {
        const ScopedFd macos(oobe::logfolder::OpenFolderBelow(::dup(bundle.get()), "Contents/MacOS", 0, true));
        program = OOBEUtils::CopyRegularFileAt(macos.get(), "Install", copyMacos.get(), "Install", programBudget);
    } else {
        program = OOBEUtils::CopyOpenFileAt(self.get(), copyMacos.get(), "Install", programBudget, 0755);
    }
    uint64_t configBudget = kConfigBytes;
    return program && OOBEUtils::CopyRegularFileAt(resources.get(), kConfigName, copyResources.get(), kConfigName,
                                                   configBudget);
}

// The copy's program must lie where only root can change it.
bool CopyMayRunAsRoot(const std::string& copy) {
    if (::geteuid() != 0) return true;
    std::string why;
    if (!CryptUtils::IsProtectedLocation(copy + "/Contents/MacOS/Install", why)) {
        YVM_LOG(50, kTag, "Not running the copy as root: %s", why.c_str());
        return false;
    }
    return true;
}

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
    if (selfPath.empty() || appName.empty() || !MakeCleanupCopy(selfPath, folder, appName)) {
        YVM_LOG(50, kTag, "Error while copying app at temp location %s \n", folder.c_str());
        OOBEUtils::RemoveEntryNoFollow(folder);  // nothing half-made stays
        return {};
    }
    YVM_LOG(30, kTag, "Copying App Successful at temp location %s \n ", folder.c_str());
    if (!CopyMayRunAsRoot(copy)) {
        OOBEUtils::RemoveEntryNoFollow(folder);
        return {};
    }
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

// The terminate sequence of the workflow and the self-cleanup copy of the installer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/CryptUtils.h"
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

// Replaces the copy's Contents/MacOS/Install, reached without following a link, by the program this
// process runs (written beside it, then renamed over it).
bool PutOwnProgramInCopy(const std::string& copy) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int contents = ::open((copy + "/Contents").c_str(), flags);
    const int macos = contents < 0 ? -1 : ::openat(contents, "MacOS", flags);
    if (contents >= 0) ::close(contents);
    if (macos < 0) return false;
    const int source = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    const char* kPart = ".Install.part";
    ::unlinkat(macos, kPart, 0);
    const int target =
        source < 0 ? -1 : ::openat(macos, kPart, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    bool ok = source >= 0 && target >= 0;
    char buffer[1 << 16];
    while (ok) {
        const ssize_t n = ::read(source, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(target, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            done += w > 0 ? w : 0;
        }
    }
    ok = ok && ::fchmod(target, 0755) == 0 && ::fsync(target) == 0;
    if (source >= 0) ::close(source);
    if (target >= 0) ::close(target);
    ok = ok && ::renameat(macos, kPart, macos, "Install") == 0;
    if (!ok) ::unlinkat(macos, kPart, 0);
    ::close(macos);
    return ok;
}

// Root runs the copy. From a bundle that another user can change (one in a user's Downloads) the
// copy keeps the resources but runs the program this process runs; and the copy's program must lie
// where only root can change it (a link in the copy may not lead elsewhere).
bool CopyMayRunAsRoot(const std::string& selfPath, const std::string& copy) {
    if (::geteuid() != 0) return true;
    std::string why;
    if (!CryptUtils::IsProtectedLocation(selfPath + "/Contents/MacOS/Install", why)) {
        YVM_LOG(30, kTag, "The installer bundle can be changed by other users (%s): the copy runs this program",
                why.c_str());
        if (!PutOwnProgramInCopy(copy)) {
            YVM_LOG(50, kTag, "Could not put this program into the copy at %s", copy.c_str());
            return false;
        }
    }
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
    if (selfPath.empty() || appName.empty() || !OOBEUtils::CopyDirectory(selfPath, copy)) {
        YVM_LOG(50, kTag, "Error while copying app at temp location %s \n", folder.c_str());
        return {};
    }
    YVM_LOG(30, kTag, "Copying App Successful at temp location %s \n ", folder.c_str());
    if (!CopyMayRunAsRoot(selfPath, copy)) return {};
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

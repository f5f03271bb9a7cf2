// The installer executable: one program for every role (tool run, cleanup run, direct launch of the
// installed desktop application, elevated child, silent run, windowed user instance).
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "analytics/ETSWrapper.h"
#include "analytics/IngestWrapper.h"
#include "analytics/SdkVantrelApi.h"
#include "foundation/FileUtils.h"
#include "foundation/LogFolder.h"
#include "foundation/StringUtils.h"
#include "installer/app/ApplicationContext.h"
#include "installer/config/ModuleLog.h"
#include "installer/config/YVMUtils.h"
#include "installer/instances/MessageGateway.h"
#include "installer/products/QWDManager.h"
#include "installer/windowed/WindowedRun.h"
#include "installer/workflow/WorkflowManager.h"
#include "platform/diskimage/ImageRegistry.h"
#include "platform/homefiles/ShownPath.h"
#include "platform/ownfiles/ProgramStart.h"
#include "ui/ViewMediatorUI.h"

namespace {

constexpr const char* kTag = "Main";

// Removes the installer's disk image: the regular file at path, reached without following a link, and
// only when it is the image the run that came from it recorded (its device and inode, passed as
// deleteDmgId). Without a record only a process that is not root removes it.
void deleteInstallerDmg(const std::string& path, const std::string* recordedId) {
    std::string name;
    // The parent folder stays open and name receives the last path component. The identity check
    // and the removal both work relative to this descriptor, so they look in the same folder even
    // if the path is renamed in between.
    const int dir = path.empty() ? -1 : OOBEUtils::OpenParentNoFollow(path, name);
    OOBEUtils::FileIdentity found;
    const bool isFile = dir >= 0 && OOBEUtils::RegularFileIdentityAt(dir, name.c_str(), found);
    // errno must still be the one left by the failed open or identity lookup, so no other call may
    // come between those lines and this test.
    if (path.empty() || (!isFile && errno == ENOENT)) {
        YVM_LOG(40, kTag, "Invalid installer dmg location : %s", path.c_str());
    } else {
        OOBEUtils::FileIdentity wanted;
        const bool recorded = recordedId != nullptr && OOBEUtils::ParseFileIdentity(*recordedId, wanted);
        // With a record that parses, device and inode must match. With a record that does not
        // parse, nobody may delete, because recordedId is not null. With no record at all, any
        // user but root may.
        const bool ours = isFile && (recorded ? found == wanted : recordedId == nullptr && ::geteuid() != 0);
        if (isFile && !ours) {
            YVM_LOG(50, kTag, "Refusing to delete installer dmg: not the image recorded at the start (%s recorded): %s",
                    recordedId != nullptr ? recordedId->c_str() : "nothing", path.c_str());
        }
        // A refused image also reaches the else branch, so a refusal is logged twice: once with
        // its reason and once as a failed delete.
        if (ours && ::unlinkat(dir, name.c_str(), 0) == 0) {
            YVM_LOG(30, kTag, "Successfully deleted installer dmg file");
        } else {
            YVM_LOG(50, kTag, "Unable to delete installer dmg at location : %s", path.c_str());
        }
    }
    if (dir >= 0) ::close(dir);
}

// The folder that holds the running installer, kept open from the start of the cleanup run: its
// parent's descriptor, reached without following a link, its name and its identity.
struct InstallerFolder {
    // Stays -1 when no folder was found, which turns removeInstallerFolder into a no-op. Otherwise
    // the descriptor belongs to this struct until that function closes it.
    int parentFd = -1;
    std::string name;
    struct stat st {};
};

// Finds the folder only when the running executable lies in it (found again through the folder,
// without following a link), and when it is no special path.
InstallerFolder FindInstallerFolder() {
    InstallerFolder folder;
    std::string path;
    std::string exe;
    if (!OOBEUtils::GetWellKnownFolder(19, path) || !OOBEUtils::RemoveLastPathComponent(path)) return folder;
    if (path.empty() || OOBEUtils::IsSpecialPath(path, nullptr)) return folder;
    char link[4096];
    const ssize_t n = ::readlink("/proc/self/exe", link, sizeof link - 1);
    if (n <= 0) return folder;
    exe.assign(link, static_cast<size_t>(n));
    // The slash is part of the comparison, so an executable in "/tmp/inst2" does not pass for one
    // in "/tmp/inst". This compares text only; the identity check further down confirms it on the
    // file system.
    if (exe.compare(0, path.size() + 1, path + "/") != 0) return folder;
    struct stat running {};
    // stat follows the link to the running program, which gives the device and inode to look for.
    if (::stat("/proc/self/exe", &running) != 0) return folder;

    std::string name;
    const int parent = OOBEUtils::OpenParentNoFollow(path, name);
    if (parent < 0) return folder;
    int exeFolder = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    // The identity is taken now, while exeFolder is still the installer's folder; below it may be
    // replaced by a deeper one.
    const bool folderOk = exeFolder >= 0 && ::fstat(exeFolder, &st) == 0;
    // With the folder "/tmp/inst" and the program "/tmp/inst/bin/Install", relative is
    // "bin/Install": the walk goes down to "bin" and looks there for "Install". A program directly
    // in the folder needs no walk.
    const std::string relative = exe.substr(path.size() + 1);
    const auto slash = relative.find_last_of('/');
    if (exeFolder >= 0 && slash != std::string::npos)
        exeFolder = oobe::logfolder::OpenFolderBelow(exeFolder, relative.substr(0, slash), 0, true);
    OOBEUtils::FileIdentity found;
    const std::string leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
    const bool holdsExe = folderOk && exeFolder >= 0 &&
                          OOBEUtils::RegularFileIdentityAt(exeFolder, leaf.c_str(), found) &&
                          found.device == static_cast<uint64_t>(running.st_dev) &&
                          found.inode == static_cast<uint64_t>(running.st_ino);
    if (exeFolder >= 0) ::close(exeFolder);
    if (!holdsExe) {
        ::close(parent);
        return folder;
    }
    // From here on the struct owns the parent descriptor, which is why only the failing path above
    // closes it.
    folder.parentFd = parent;
    folder.name = name;
    folder.st = st;
    return folder;
}

// Removes the folder found at the start, when the same folder still lies at its name.
void removeInstallerFolder(InstallerFolder& folder) {
    if (folder.parentFd < 0) return;
    struct stat now {};
    // The name may have come to stand for something else while the cleanup waited, so it must
    // still be a folder with the recorded device and inode. A link put in its place is not
    // followed and fails the folder test.
    if (::fstatat(folder.parentFd, folder.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(now.st_mode) &&
        now.st_dev == folder.st.st_dev && now.st_ino == folder.st.st_ino) {
        OOBEUtils::RemoveEntryAtNoFollow(folder.parentFd, folder.name.c_str());
    }
    ::close(folder.parentFd);
    // Resetting the descriptor makes a second call harmless; otherwise it could close a number
    // that has since been given to another file.
    folder.parentFd = -1;
}

// A process counts as running while its /proc entry exists, which includes one that has ended but
// has not yet been reaped by its parent. Zero and negative numbers are never running.
bool ProcessRunning(int pid) {
    if (pid <= 0) return false;
    struct stat st {};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

void runCleanup(ApplicationContext& ctx) {
    // Looked up before any waiting or unmounting, so that the identity compared at the end is the
    // one seen at the start.
    InstallerFolder installerFolder = FindInstallerFolder();
    std::string pidText;
    std::string volume;
    ctx.arguments.GetValue("parentPID", pidText);
    ctx.arguments.GetValue("volumeName", volume);
    const int pid = OOBEUtils::StringToInt(pidText);
    // The detach needs both a volume name and a process number other than -1. A number of 0
    // passes, and as ProcessRunning(0) is false, the detach then starts without waiting.
    if (!volume.empty() && pid != -1) {
        // The parent may still be using the volume, and a volume in use cannot normally be
        // unmounted. The wait polls once a second and has no time limit.
        while (ProcessRunning(pid))
            std::this_thread::sleep_for(std::chrono::seconds(1));
        if (volume.back() != '/') volume += '/';
        // A detach that cannot be started is only logged; the image file and the installer folder
        // are still dealt with.
        if (!lumaris::platform::diskimage::StartDetach(volume)) {
            ::syslog(LOG_ERR, "Got exception %s while  unmounting.Reason is %s", "LaunchFailed",
                     "the image tool could not be started");
        }
    }
    std::string dmgPath;
    if (ctx.arguments.GetValue("deleteDmgPath", dmgPath)) {
        YVM_LOG(30, kTag, "Invoking auto delete of installer dmg file");
        std::string recordedId;
        const bool hasId = ctx.arguments.GetValue("deleteDmgId", recordedId);
        // The pointer is null only when GetValue finds no deleteDmgId. That lets
        // deleteInstallerDmg tell an absent record, which still allows a delete without root, from
        // an unreadable one, which forbids it.
        deleteInstallerDmg(dmgPath, hasId ? &recordedId : nullptr);
    }
    removeInstallerFolder(installerFolder);
}

std::string DesktopApplicationExecutable() {
    std::string path;
    OOBEUtils::GetWellKnownFolder(37, path);
    // The parts are joined without a separator, so the folder path has to end in a slash.
    return path + "OQW/Lumaris.app/Contents/MacOS/Lumaris";
}

int Main(int argc, char** argv) {
    // Telemetry goes to the SDK from the first event on.
    analytics::VantrelApi::install(std::make_shared<analytics::SdkVantrelApi>());
    ApplicationContext* ctx = ApplicationContext::getInstance();
    // On failure none of the roles below runs, and the context is destroyed before returning
    // because this path skips the common ending.
    if (!ctx->preInitialize(argc, argv)) {
        YVM_LOG(50, kTag, "Inside main. Pre-Initialize failed. Exiting application.");
        ETSWrapper::getInstance()->sendEvent("pxb-init-failure");
        IngestWrapper::getInstance()->sendErrorEvent("pxb-init-failure", "Boot Strap", "binary", 701, "yvm",
                                                     "preinitialize-failed", 0, {});
        ApplicationContext::destroyInstance();
        return 701;
    }

    int exitCode = 0;
    // Both arguments are needed; with only one of them the run goes on to the role tests below.
    // Extraction is tested first, so it takes precedence over a cleanup run.
    if (ctx->arguments.HasArgument("extractEmbeddedData") && ctx->arguments.HasArgument("outputPath")) {
        std::string outputPath;
        ctx->arguments.GetValue("outputPath", outputPath);
        std::string data;
        if (ctx->getEmbeddedData(data)) {
            // A run that cannot hand over what it was asked for fails, saying why.
            std::string why;
            if (!OOBEUtils::CreateFileWithContentAtPath(outputPath, data, nullptr, false, false, &why)) {
                std::fprintf(stderr, "Install: the embedded data cannot be written to %s: %s\n",
                             lumaris::platform::homefiles::ShownPath(outputPath).c_str(),
                             lumaris::platform::homefiles::OneLine(why).c_str());
                exitCode = 1;
            }
        } else {
            std::fputs("Embedded data not found.", stdout);
            std::fflush(stdout);
        }
    } else if (ctx->isCleanupRun) {
        // A cleanup run works with what preInitialize set up; initialize is not called on this
        // path.
        runCleanup(*ctx);
    } else {
        if (ctx->isElevatedChild) {
            IngestWrapper::getInstance()->sendEvent("pxb-launch", "Boot Strap", "click", "binary", "child",
                                                    {});
        } else {
            ETSWrapper::getInstance()->sendEvent("pxb-launch");
            IngestWrapper::getInstance()->sendEvent("pxb-launch", "Boot Strap", "click", "binary", "parent",
                                                    {});
        }
        const std::string app = DesktopApplicationExecutable();
        const bool appInstalled = IsFileAt(app);
        // The installed application is launched directly only if all three hold: this is no test
        // workflow, its executable is present and the config does not ask for an update. An
        // installed application that needs updating therefore takes the install path.
        if (!ctx->isTestWorkflow && appInstalled && !ctx->config.shouldUpdateQWD()) {
            ETSWrapper::getInstance()->sendEvent("pxb-kelm-launch");
            IngestWrapper::getInstance()->sendEvent("pxb-kelm-launch", "Boot Strap", "check",
                                                    "kelm-installed", "yes", {});
            // This happens without initialize, so qwdManager must exist once preInitialize has
            // succeeded. The outcome of the launch does not reach exitCode, which stays 0.
            ctx->qwdManager->launchOQW(false, false, false, true);
            IngestWrapper::getInstance()->sendEvent("pxb-kelm-launch", "Boot Strap", "launch", "kelm", "",
                                                    {});
        } else {
            if (!ctx->isElevatedChild) {
                ETSWrapper::getInstance()->sendEvent("pxb-workflow-start");
                IngestWrapper::getInstance()->sendEvent("pxb-workflow-start", "Boot Strap", "check",
                                                        "kelm-installed", appInstalled ? "yes" : "no", {});
            }
            // The branches below use workflowManager, messageGateway and viewMediator without
            // testing for null, so a true result must mean that the one each role needs is there.
            if (!ctx->initialize(argc, argv)) {
                exitCode = 1;
            } else if (!ctx->isElevatedChild && ctx->isSilentMode()) {
                ctx->startWorkflow();
                // A silent run blocks here until the workflow ends, and the workflow's result
                // becomes the exit code.
                exitCode = ctx->workflowManager->waitForWorkflow();
            } else if (ctx->isElevatedChild) {
                ctx->startWorkflow();
                // Keeps the child alive until the wait on the channel returns. Its exit code is 0
                // whatever the workflow did.
                ctx->messageGateway->waitForIPCChannel();
                exitCode = 0;
            } else {
                // The static_cast checks nothing: a run that gets here must have a ViewMediatorUI
                // as its mediator, or the behaviour is undefined.
                exitCode = RunWindowed(*ctx, *static_cast<ViewMediatorUI*>(ctx->viewMediator.get()));
            }
        }
    }

    // All roles that got past preInitialize meet here, so the exit code is logged before the
    // context is destroyed.
    YVM_LOG(30, kTag, "Inside main. Application ended with %d", exitCode);
    ApplicationContext::destroyInstance();
    return exitCode;
}

}  // namespace

// A start that fails ends with 701: a profile that cannot be used, or a system root it names that is not
// there, included.
int main(int argc, char** argv) {
    // Main is handed over and not called directly, so the start-up checks come before it. The 701
    // given here equals the code Main returns when preInitialize fails, so a caller sees one
    // number for both kinds of failed start.
    return lumaris::platform::ownfiles::RunProgram({"Install", 701, true}, argc, argv, Main);
}

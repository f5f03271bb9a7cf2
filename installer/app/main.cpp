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
#include "foundation/StringUtils.h"
#include "installer/app/ApplicationContext.h"
#include "installer/instances/MessageGateway.h"
#include "installer/config/ModuleLog.h"
#include "installer/products/QWDManager.h"
#include "installer/workflow/WorkflowManager.h"
#include "platform/diskimage/ImageRegistry.h"
#include "installer/windowed/WindowedRun.h"
#include "ui/ViewMediatorUI.h"

namespace {

constexpr const char* kTag = "Main";

void deleteInstallerDmg(const std::string& path) {
    if (!path.empty() && OOBEUtils::FileExists(path)) {
        if (OOBEUtils::DeleteFile(path)) {
            YVM_LOG(30, kTag, "Successfully deleted installer dmg file");
        } else {
            YVM_LOG(50, kTag, "Unable to delete installer dmg at location : %s", path.c_str());
        }
    } else {
        YVM_LOG(40, kTag, "Invalid installer dmg location : %s", path.c_str());
    }
}

void removeInstallerFolder() {
    std::string path;
    if (!OOBEUtils::GetWellKnownFolder(19, path)) return;
    OOBEUtils::RemoveLastPathComponent(path);
    if (OOBEUtils::FileExists(path)) OOBEUtils::DeleteDirectory(path, true, nullptr, false, true);
}

bool ProcessRunning(int pid) {
    if (pid <= 0) return false;
    struct stat st {};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

void runCleanup(ApplicationContext& ctx) {
    std::string pidText;
    std::string volume;
    ctx.arguments.GetValue("parentPID", pidText);
    ctx.arguments.GetValue("volumeName", volume);
    const int pid = OOBEUtils::StringToInt(pidText);
    if (!volume.empty() && pid != -1) {
        while (ProcessRunning(pid))
            std::this_thread::sleep_for(std::chrono::seconds(1));
        if (volume.back() != '/') volume += '/';
        if (!lumaris::platform::diskimage::StartDetach(volume)) {
            ::syslog(LOG_ERR, "Got exception %s while  unmounting.Reason is %s", "LaunchFailed",
                     "the image tool could not be started");
        }
    }
    std::string dmgPath;
    if (ctx.arguments.GetValue("deleteDmgPath", dmgPath)) {
        YVM_LOG(30, kTag, "Invoking auto delete of installer dmg file");
        deleteInstallerDmg(dmgPath);
    }
    removeInstallerFolder();
}

std::string DesktopApplicationExecutable() {
    std::string path;
    OOBEUtils::GetWellKnownFolder(37, path);
    return path + "OQW/Lumaris.app/Contents/MacOS/Lumaris";
}

}  // namespace

int main(int argc, char** argv) {
    // Telemetry goes to the SDK from the first event on.
    analytics::VantrelApi::install(std::make_shared<analytics::SdkVantrelApi>());
    ApplicationContext* ctx = ApplicationContext::getInstance();
    if (!ctx->preInitialize(argc, argv)) {
        YVM_LOG(50, kTag, "Inside main. Pre-Initialize failed. Exiting application.");
        ETSWrapper::getInstance()->sendEvent("pxb-init-failure");
        IngestWrapper::getInstance()->sendErrorEvent("pxb-init-failure", "Boot Strap", "binary", 701, "yvm",
                                                     "preinitialize-failed", 0, {});
        ApplicationContext::destroyInstance();
        return 701;
    }

    int exitCode = 0;
    if (ctx->arguments.HasArgument("extractEmbeddedData") && ctx->arguments.HasArgument("outputPath")) {
        std::string outputPath;
        ctx->arguments.GetValue("outputPath", outputPath);
        std::string data;
        if (ctx->getEmbeddedData(data)) {
            OOBEUtils::CreateFileWithContentAtPath(outputPath, data, nullptr, false);
        } else {
            std::fputs("Embedded data not found.", stdout);
            std::fflush(stdout);
        }
    } else if (ctx->isCleanupRun) {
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
        const bool appInstalled = OOBEUtils::FileExists(app);
        if (!ctx->isTestWorkflow && appInstalled && !ctx->config.shouldUpdateQWD()) {
            ETSWrapper::getInstance()->sendEvent("pxb-kelm-launch");
            IngestWrapper::getInstance()->sendEvent("pxb-kelm-launch", "Boot Strap", "check",
                                                    "kelm-installed", "yes", {});
            ctx->qwdManager->launchOQW(false, false, false, true);
            IngestWrapper::getInstance()->sendEvent("pxb-kelm-launch", "Boot Strap", "launch", "kelm", "",
                                                    {});
        } else {
            if (!ctx->isElevatedChild) {
                ETSWrapper::getInstance()->sendEvent("pxb-workflow-start");
                IngestWrapper::getInstance()->sendEvent("pxb-workflow-start", "Boot Strap", "check",
                                                        "kelm-installed", appInstalled ? "yes" : "no", {});
            }
            if (!ctx->initialize(argc, argv)) {
                exitCode = 1;
            } else if (!ctx->isElevatedChild && ctx->isSilentMode()) {
                ctx->startWorkflow();
                exitCode = ctx->workflowManager->waitForWorkflow();
            } else if (ctx->isElevatedChild) {
                ctx->startWorkflow();
                ctx->messageGateway->waitForIPCChannel();
                exitCode = 0;
            } else {
                exitCode = RunWindowed(*ctx, *static_cast<ViewMediatorUI*>(ctx->viewMediator.get()));
            }
        }
    }

    YVM_LOG(30, kTag, "Inside main. Application ended with %d", exitCode);
    ApplicationContext::destroyInstance();
    return exitCode;
}

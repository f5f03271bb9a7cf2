#pragma once
// The states after the desktop application's install, the product installs and the launches:
//
// POST_OQW_INSTALL_ADMIN (elevated child): launches the install helper (not in silent runs; a
//   failure clears installHelperLaunched), progress 100, the package folder's asynchronous
//   products (install kinds 1 and 5), then POST_OQW_INSTALL_PARENT for the user process while the
//   child goes on to TERMINATE_PXB.
// POST_OQW_INSTALL_PARENT: re-bless, success event; silent runs print "Installation successful."
//   and end; otherwise the install helper hand-shake, the locks, then LAUNCH_ODS.
// LAUNCH_ODS, INSTALL_ASYNC_PRODUCT, INSTALL_PRODUCT, POST_PRODUCT_INSTALL, LAUNCH_QWD and
//   LAUNCH_ALREADY_INSTALLED_PRODUCT: the desktop service, the product install and the launches.
// The terminate sequence's launch-agent load (recorded through platform/launch, never a shell) and
// the check for a product installed from an application store live here too. States that are not
// handled here stay unavailable (UnavailableStateHandlers).
#include <chrono>
#include <mutex>
#include <string>

#include "installer/workflow/UnavailableStateHandlers.h"

class PostInstallStates : public UnavailableStateHandlers {
public:
    static constexpr const char* kLaunchAgentName = "com.orvex.OrvexLumaris.plist";

    void runState(WorkflowManager& workflow, uint32_t state) override;
    void loadQWDLaunchAgent(WorkflowManager& workflow) override;
    int detectAppStoreInstalledProduct(WorkflowManager& workflow) override;

    void processPostOQWAdminState(WorkflowManager& workflow);
    void processPostOQWParentState(WorkflowManager& workflow);
    void processLaunchODSState(WorkflowManager& workflow);
    void processInstallAsyncProductState(WorkflowManager& workflow);
    void processInstallProductState(WorkflowManager& workflow);
    void processPostProductInstallState(WorkflowManager& workflow);
    void processLaunchQWDState(WorkflowManager& workflow);
    void processLaunchAlreadyInstalledProductState(WorkflowManager& workflow);

    // The launch agent's path: the system's launch-agent folder + kLaunchAgentName.
    static std::string launchAgentPath();
    // The executable of a product found installed from an application store; empty when none.
    std::string productLaunchPath() const;

private:
    mutable std::mutex mutex_;
    std::string productLaunchPath_;
};

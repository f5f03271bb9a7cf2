#pragma once
// The least of the post-install states that a silent install from a local package layout needs;
// every other later state stays unavailable (UnavailableStateHandlers).
//
// POST_OQW_INSTALL_ADMIN: progress 100, then POST_OQW_INSTALL_PARENT (the elevated child goes on
// to TERMINATE_PXB). Launching the install helper and installing the package folder's asynchronous
// products are not available: outside silent runs the helper counts as not launched.
// POST_OQW_INSTALL_PARENT: re-blesses the helper tool (not in a silent update), then the install's
// success event; a silent run prints "Installation successful." and ends with TERMINATE_PXB. Outside silent runs the states after it
// (install helper hand-shake, desktop service, products, launch) are not available: error 1.
// Each step that is left out is logged.
#include "installer/UnavailableStateHandlers.h"

class MinimalPostInstallStates : public UnavailableStateHandlers {
public:
    void runState(WorkflowManager& workflow, uint32_t state) override;

private:
    void processPostOQWAdminState(WorkflowManager& workflow);
    void processPostOQWParentState(WorkflowManager& workflow);
};

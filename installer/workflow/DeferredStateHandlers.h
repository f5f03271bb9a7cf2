#pragma once
// The workflow states whose handlers are not part of this build (welcome, sign-in, privacy notice,
// main screen, post-install, product and launch states), plus the two services of those states that the check and terminate states
// call. WorkflowManager dispatches to one object of this interface; the default one is
// PostInstallStates (with UnavailableStateHandlers for the states it lacks).
#include <cstdint>

class WorkflowManager;

class DeferredStateHandlers {
public:
    virtual ~DeferredStateHandlers() = default;

    // Runs the handler of `state` for one dispatcher step.
    virtual void runState(WorkflowManager& workflow, uint32_t state) = 0;
    // Loads the desktop application's launch agent (terminate sequence).
    virtual void loadQWDLaunchAgent(WorkflowManager& workflow) = 0;
    // Looks for the requested product installed from an application store; always 0.
    virtual int detectAppStoreInstalledProduct(WorkflowManager& workflow) = 0;
};

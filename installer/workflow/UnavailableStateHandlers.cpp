/*
 * Ends a state that this build cannot run by raising an error, then mirrors the block itself,
 * because handleError sends nothing in a silent run.
 */
#include "installer/workflow/UnavailableStateHandlers.h"

#include "installer/config/ModuleLog.h"
#include "installer/workflow/WorkflowManager.h"

namespace {
constexpr const char* kTag = "WorkflowManager";
}

void UnavailableStateHandlers::runState(WorkflowManager& workflow, uint32_t state) {
    YVM_LOG(50, kTag, "State %s is not available in this build.", workflow.stateName(state).c_str());
    workflow.handleError(kUnavailableErrorCode, 0);
    workflow.sendStateToOtherProcess();
}

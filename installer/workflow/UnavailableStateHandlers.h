#pragma once
// Stand-in for the state handlers that this build does not have: a state that reaches one ends the
// workflow with installer error 1 (quit only; in a silent run the code is printed and returned)
// after the log line "State <name> is not available in this build.".
#include "installer/workflow/DeferredStateHandlers.h"

class UnavailableStateHandlers : public DeferredStateHandlers {
public:
    static constexpr int kUnavailableErrorCode = 1;

    void runState(WorkflowManager& workflow, uint32_t state) override;
};

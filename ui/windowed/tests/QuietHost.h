/*
 * Stands in for the installer behind the window code: fixed answers to each query, errors and
 * progress dropped, and a count of workflow starts as its only changing state.
 */
#pragma once
// The installer's fields as the window tests answer them: a fixed product, no survey, no admin.
#include "ui/ViewMediatorUI.h"

class QuietHost : public ViewMediatorUIHost {
public:
    std::string productName() const override { return "Lumaris Studio"; }
    std::string sapCode() const override { return "LMRS"; }
    std::string environment() const override { return "prod"; }
    bool isStageEnvironment() const override { return false; }
    bool shouldSkipProductInstall() const override { return false; }
    bool isSurveyTestEnabled() const override { return false; }
    bool isTestWorkflow() const override { return true; }
    uint32_t installKind() const override { return 0; }
    bool isRunningAsAdmin() const override { return false; }
    bool isSurveyAvailable() const override { return false; }
    // The comma operator counts the call first and then yields true, so the caller sees a
    // successful start and a test can read from starts how often it happened.
    bool startWorkflow() override { return ++starts, true; }
    void handleError(int, bool) override {}
    int32_t lastProgress() const override { return 0; }
    void storeProgress(int32_t, int32_t, int32_t) override {}
    int starts = 0;
};


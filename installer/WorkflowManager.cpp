/*
 * Refuses to start the workflow and keeps the local application list's path; started_ stays false,
 * so waitForWorkflow returns 1 at once instead of blocking.
 */
#include "installer/WorkflowManager.h"

#include "installer/ModuleLog.h"

namespace {
constexpr const char* kTag = "WorkflowManager";
constexpr int kWorkflowUnavailable = 1;
}  // namespace

bool WorkflowManager::StartWorkflow() {
    YVM_LOG(50, kTag, "The install workflow is not available in this build.");
    started_ = false;
    return false;
}

int WorkflowManager::waitForWorkflow() {
    return started_ ? 0 : kWorkflowUnavailable;
}

void WorkflowManager::setLocalApplicationListPath(const std::string& path) {
    localApplicationListPath_ = path;
    YVM_LOG(20, kTag, "Local application list: %s", path.c_str());
}

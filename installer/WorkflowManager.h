#pragma once
// The workflow engine's entry points used at start-up.
#include <string>

class WorkflowManager {
public:
    // Starts the workflow thread. False when the workflow cannot run in this build.
    bool StartWorkflow();
    // Blocks until the workflow thread has ended; the workflow's exit code.
    int waitForWorkflow();
    // The local application list of an install from a package folder; read at once.
    void setLocalApplicationListPath(const std::string& path);
    const std::string& localApplicationListPath() const { return localApplicationListPath_; }

private:
    std::string localApplicationListPath_;
    bool started_ = false;
};

#pragma once
// What the VOZ library loader and the desktop-application install thread need of the workflow: the
// state block (every call guarded by the workflow's block lock), the error and progress operations,
// the context's values and the application record. The workflow manager implements it.
//
// Threads: the VOZ thread, the install thread and the library's reporting threads call these.
#include <cstdint>
#include <string>

class VozWorkflowHost {
public:
    virtual ~VozWorkflowHost() = default;

    // State block.
    virtual uint32_t state() = 0;
    virtual void setState(uint32_t state) = 0;
    virtual uint32_t installControl() = 0;
    virtual void setInstallControl(uint32_t value) = 0;
    // Stores desired when the word still holds expected (one locked step); true when stored.
    virtual bool compareAndSetInstallControl(uint32_t expected, uint32_t desired) = 0;
    virtual void setErrorCode(int32_t code) = 0;
    virtual bool userQuit() = 0;
    virtual void setQwdUpdateAvailable(bool available) = 0;
    virtual bool logCollectionActive() = 0;
    // The whole percent of the workflow's progress record (the "event.value" of telemetry).
    virtual uint32_t progressRecordPercent() = 0;

    // Workflow operations.
    virtual void handleError(int32_t code, int32_t buttons) = 0;
    // Why the run fails, in one line: said with the code on a silent run's failure line.
    virtual void setFailureReason(const std::string& reason) { (void)reason; }
    // handleError with why it fails.
    void failWith(int32_t code, int32_t buttons, const std::string& reason) {
        setFailureReason(reason);
        handleError(code, buttons);
    }
    virtual void setErrorDetail(const std::string& detail) = 0;
    virtual void setProgress(int32_t percent) = 0;
    virtual void sendStateToOtherProcess() = 0;
    // The view mediator's updateInstallWeightage with the JSON text.
    virtual void updateInstallWeightage(const std::string& json) = 0;

    // Context and configuration.
    virtual uint32_t installKind() = 0;
    virtual std::string tempLocation() = 0;                            // empty when it cannot be created
    virtual std::string commandLineValue(const std::string& key) = 0;  // empty when absent
    virtual std::string proxyUser() = 0;
    virtual std::string proxyPassword() = 0;
    virtual bool isInAppInstaller() = 0;
    virtual int64_t productSize() = 0;
    virtual bool isAsyncInstallSupported() = 0;

    // The application record.
    virtual std::string pxbVersion() = 0;
    virtual std::string pxbManifestUrl() = 0;
    virtual std::string oqwApplicationXml() = 0;
};

// Downloads and unpacks the VOZ package named by a manifest into a folder. On failure the
// downloader has already reported the error (handleError) and the answer is false.
class VozPackageDownloader {
public:
    virtual ~VozPackageDownloader() = default;
    virtual bool downloadAsset(const std::string& manifestUrl, const std::string& folder, bool retry) = 0;
};

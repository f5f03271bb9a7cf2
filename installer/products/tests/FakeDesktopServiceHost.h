/*
 * Stands in for the desktop service behind the managers under test. A test sets the answer fields,
 * lets a manager run, then reads the records or blocks in awaitChange until a manager thread has
 * caused the expected change. The record containers are written under mutex, while the counters
 * and the workflow state are atomics. State changes made through the interface, connection errors
 * and launches wake awaitChange; the other recorders wake nobody. The answer fields other than
 * state are read without a lock, so they have to be set before a thread can ask for them.
 */
#pragma once
// A DesktopServiceHost that records what the managers ask of the workflow and the view, and
// answers from its public fields. Launches are recorded and, with runProcesses, really run.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ProcessUtils.h"
#include "installer/products/DesktopServiceHost.h"
#include "installer/types/WorkflowTypes.h"

// Holds both error alerts and confirmations, so that a test compares either through the same
// fields. A confirmation carries no fixes, no appendParams and no additional text;
// showConfirmationAlert stores an empty list, false and an empty string for them.
struct RecordedAlert {
    std::string messageKey;
    int buttons = -1;
    std::string codeText;
    std::string errorParam;
    std::string titleKey;
    bool appendParams = false;
    std::vector<std::string> fixes;
    int kind = -1;
    std::string additional;
};

struct RecordedLaunch {
    std::string path;
    std::vector<std::string> arguments;
    bool wait = false;
    bool bringToFront = false;
};

class FakeDesktopServiceHost : public DesktopServiceHost {
public:
    uint32_t workflowState() override { return state.load(); }
    // The value is stored before notify, so a predicate woken by it already sees the new state. A
    // test that assigns state directly wakes nobody.
    void setWorkflowState(uint32_t value) override {
        state = value;
        notify();
    }
    // The reason is recorded before the state moves, so whoever sees the new state also finds the
    // error in the list. The lock ends before notify, which takes waitMutex.
    void handleODSConnectionError(const std::string& reason) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            connectionErrors.push_back(reason);
        }
        if (connectionErrorState) state = connectionErrorState;
        notify();
    }
    void resetErrorState() override { ++errorResets; }
    void setErrorCodeText(const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex);
        errorCodeText = text;
    }
    // The sixth parameter is unnamed and dropped, so no test can check it through the record.
    void showErrorAlert(const std::string& messageKey, int buttons, const std::string& codeText,
                        const std::string& errorParam, const std::string& titleKey, const std::string&,
                        bool appendParams, const std::vector<std::string>& fixes, int kind,
                        const std::string& additional) override {
        std::lock_guard<std::mutex> lock(mutex);
        alerts.push_back({messageKey, buttons, codeText, errorParam, titleKey, appendParams, fixes, kind, additional});
    }
    // The parameters come in another order than the fields of RecordedAlert: buttons is last here
    // but second there, and errorParam follows kind. The initialiser below puts them back in field
    // order.
    void showConfirmationAlert(const std::string& messageKey, const std::string& titleKey, const std::string& codeText,
                               int kind, const std::string& errorParam, int buttons) override {
        std::lock_guard<std::mutex> lock(mutex);
        confirmations.push_back({messageKey, buttons, codeText, errorParam, titleKey, false, {}, kind, ""});
    }
    void setAppsLoaded() override { appsLoaded = true; }
    void sendStateToOtherProcess() override { ++statesSent; }

    void updateProductProgress(int percent) override {
        std::lock_guard<std::mutex> lock(mutex);
        productProgress.push_back(percent);
    }
    void updateAsyncProgress(int percent) override {
        std::lock_guard<std::mutex> lock(mutex);
        asyncProgress.push_back(percent);
    }
    void updateProductExtractProgress() override { ++extractUpdates; }
    void enableCloseButton(bool enabled) override {
        std::lock_guard<std::mutex> lock(mutex);
        closeButton.push_back(enabled);
    }
    // A key that the test did not put in strings gives an empty text, not the key itself, so a
    // test that checks a filled-in text has to supply its template first.
    std::string localizedString(const std::string& key) override {
        auto found = strings.find(key);
        return found == strings.end() ? std::string() : found->second;
    }
    std::string windowDimsArgument() override { return dims; }

    std::string sapCode() override { return sap; }
    std::string productVersion() override { return version; }
    std::string productName() override { return name; }
    bool isInAppInstaller() override { return inApp; }
    bool shouldSkipProductInstall() override { return skipProductInstall; }
    std::map<std::string, std::string> deepLinkParams() override { return deepLinks; }
    std::string workflowId() override { return commandLineWorkflowId; }
    std::string installerWorkflowId() override { return commandLineInstallerWorkflowId; }
    // Kind 0 gets the first id and every other kind the second; the flag is ignored.
    std::string analyticsWorkflowId(int kind, bool) override {
        return kind == 0 ? "{AAAAAAAA-0000-0000-0000-000000000000}" : "{BBBBBBBB-1111-1111-1111-111111111111}";
    }
    bool suiteInstalledAtStart() override { return suiteInstalled; }
    bool isAppleSiliconHost() override { return appleSilicon; }
    uint32_t installKind() override { return kind; }
    std::string targetAppVersion() override { return appVersion; }
    // The two flags are folded into the recorded text: "/a.xml" with both set is stored as "/a.xml
    // actions sapCode". The call is recorded even when productXmlResult makes it fail.
    bool createProductXml(const std::string& path, bool addActionList, bool addSapCode) override {
        std::lock_guard<std::mutex> lock(mutex);
        productXmlCalls.push_back(path + (addActionList ? " actions" : "") + (addSapCode ? " sapCode" : ""));
        return productXmlResult;
    }
    bool reinitInstallHelperPipe(const std::string& pipeName) override {
        std::lock_guard<std::mutex> lock(mutex);
        reinitNames.push_back(pipeName);
        return reinitResult;
    }
    // The launch is recorded and announced before a process is started, so awaitChange on a launch
    // proves the request and not its outcome. The lock is released first, because a waited process
    // would otherwise block recordedLaunches until it ended.
    bool launchProcess(const std::string& path, const std::vector<std::string>& arguments, bool wait,
                       bool bringToFront, uint64_t& errorCode, int64_t& exitStatus) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            launches.push_back({path, arguments, wait, bringToFront});
        }
        notify();
        if (runProcesses) return ProcessUtils::LaunchProcess(path, arguments, errorCode, wait, exitStatus, false);
        // A refused launch sets errorCode and leaves exitStatus as the caller had it; a successful
        // one sets exitStatus to 0 and leaves errorCode alone.
        if (!launchResult) errorCode = ProcessUtils::kLaunchNoSuchPath;
        exitStatus = launchResult ? 0 : exitStatus;
        return launchResult;
    }

    // The copy is made under the lock, so an awaitChange predicate can call this while a manager
    // thread is still appending.
    std::vector<RecordedLaunch> recordedLaunches() {
        std::lock_guard<std::mutex> lock(mutex);
        return launches;
    }
    std::vector<RecordedAlert> recordedAlerts() {
        std::lock_guard<std::mutex> lock(mutex);
        return alerts;
    }
    std::vector<std::string> recordedConnectionErrors() {
        std::lock_guard<std::mutex> lock(mutex);
        return connectionErrors;
    }
    // Waits until the predicate holds after a recorded change (a guard of a minute against a hang).
    template <typename Predicate>
    bool awaitChange(Predicate predicate) {
        std::unique_lock<std::mutex> lock(waitMutex);
        // The predicate is tested before the first block, so a change made before this call
        // returns true at once.
        return changed.wait_for(lock, std::chrono::seconds(60), [&] {
            lock.unlock();
            const bool done = predicate();
            lock.lock();
            return done;
        });
    }

    // Answers.
    std::atomic<uint32_t> state{INSTALLING_PRODUCT};
    uint32_t connectionErrorState = PRODUCT_INSTALL_ERROR;  // 0: the state stays
    std::string sap = "PHSP";
    std::string version = "25.0";
    std::string name = "Lumaris Photo";
    bool inApp = true;
    bool skipProductInstall = false;
    std::map<std::string, std::string> deepLinks;
    std::string commandLineWorkflowId;
    std::string commandLineInstallerWorkflowId;
    bool suiteInstalled = false;
    bool appleSilicon = false;
    uint32_t kind = 0;
    std::string appVersion = "5.1.0";
    std::string dims;
    std::map<std::string, std::string> strings;
    bool productXmlResult = true;
    bool reinitResult = true;
    bool launchResult = true;
    // When true, the result comes from the real process and launchResult is not consulted.
    bool runProcesses = false;

    // Records.
    std::mutex mutex;
    std::vector<std::string> connectionErrors;
    // Keeps the last text alone, unlike the lists, which keep one entry for each call.
    std::string errorCodeText;
    std::vector<RecordedAlert> alerts;
    std::vector<RecordedAlert> confirmations;
    std::vector<int> productProgress;
    std::vector<int> asyncProgress;
    std::vector<bool> closeButton;
    std::vector<std::string> productXmlCalls;
    std::vector<std::string> reinitNames;
    std::vector<RecordedLaunch> launches;
    std::atomic<int> errorResets{0};
    std::atomic<int> extractUpdates{0};
    std::atomic<int> statesSent{0};
    std::atomic<bool> appsLoaded{false};

private:
    // The callers have released mutex by now and awaitChange drops waitMutex around its predicate,
    // so this class does not hold both locks at once and they need no order.
    void notify() {
        std::lock_guard<std::mutex> lock(waitMutex);
        changed.notify_all();
    }
    std::mutex waitMutex;
    std::condition_variable changed;
};

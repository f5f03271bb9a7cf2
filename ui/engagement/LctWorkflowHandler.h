#pragma once
// Log collection: the log collector tool is downloaded into a fresh work folder, its signer checked,
// its configuration and a token file written, and it is run and awaited; the name of the archive it
// uploaded is found and the outcome reported as telemetry.
//
// Result codes: 0 success, 1 download failed, 2 executable missing, 3 signer unreadable, 4 not the
// maker's, 5 token file, 6 configuration, 9 launch failed, 10 no archive, 12 work folder; any other
// value is the tool's own exit code.
//
// Safety: the work folder is made 0700 in the temporary location (MadeFolder) and held from its making
// to its removal: every file in it is made, looked at and removed through the held folder, never by
// its path. A collection removes the folder an earlier one of this handler made, with what it holds;
// anything else at its name (a folder or link this handler did not make) is left as it is, and the
// collection ends with 12 saying why. The folder goes at destruction. The token file is created
// 0600, exclusively and never through a link, and deleted (that very file) once the tool has ended
// and at destruction; the signer and anchor of the very executable are checked again right before it
// is launched; the tool's process is told by the device and inode of its executable (those of the
// file checked) and by being this process's child, never by a path; the archive is matched by the
// tool's process id as a whole number; at destruction only the tool this handler launched is killed.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/homefiles/HeldFolder.h"
#include "platform/homefiles/MadeFolder.h"

class EngagementHost;
class XmlDocument;

class LctWorkflowHandler {
public:
    enum : uint32_t {
        kSuccess = 0,
        kDownloadFailed = 1,
        kExecutableMissing = 2,
        kSignerUnreadable = 3,
        kNotMaker = 4,
        kTokenFileFailed = 5,
        kConfigFailed = 6,
        kLaunchFailed = 9,
        kNoArchive = 10,
        kWorkFolderFailed = 12,
    };
    static constexpr const char* kToolName = "Log Collector tool";
    static constexpr const char* kExecutable = "Log Collector tool.app/Contents/MacOS/Log Collector tool";

    explicit LctWorkflowHandler(EngagementHost& host);
    // Kills the launched tool when the collection has not finished, joins the threads and deletes
    // the token file.
    ~LctWorkflowHandler();
    LctWorkflowHandler(const LctWorkflowHandler&) = delete;
    LctWorkflowHandler& operator=(const LctWorkflowHandler&) = delete;

    // Starts a collection for the log-collection error code; returns at once.
    void startLctWorkflow(const std::string& errorCode);
    // The collection thread's body.
    void downloadLCTandCollectLogs();
    uint32_t downloadLCT(std::string& executable);
    // Writes the token file and the configuration in the work folder (through the held folder).
    uint32_t createLCTConfigFile(std::string& configPath);
    bool getLCTConfigXml(const std::string& tokenPath, XmlDocument& document);
    uint32_t launchLCTBinary(const std::string& executable, const std::string& configPath);
    // One look for the launched tool among the running processes.
    bool getLCTProcessID();
    void waitForLCTProcessID();
    uint32_t getUploadedLogFileName(std::string& name);
    void performPostLCtWorkflowActions(uint32_t result);

    // How often and how far apart the tool's process is looked for (20 and 100 ms by default).
    void setProcessIdSearch(int attempts, std::chrono::milliseconds pause);
    // Waits for a running collection to end.
    void waitForCollection();
    std::string errorCode() const;
    std::string processId() const;
    std::string workFolder() const;
    bool finished() const { return finished_.load(); }
    // True when name holds pid as a whole number (not as part of a longer number).
    static bool NameHoldsProcessId(const std::string& name, const std::string& pid);

private:
    void log(int level, const std::string& message);
    bool makeWorkFolder(const std::string& temporaryFolder, std::string& why);
    // Removes the work folder this handler made, with what it holds; false (why) when it stays.
    bool removeWorkFolder(std::string* why);
    std::shared_ptr<const lumaris::platform::homefiles::HeldFolder> heldWorkFolder() const;
    void deleteTokenFile();
    void killLaunchedTool();

    EngagementHost& host_;
    mutable std::mutex mutex_;
    std::string errorCode_;
    int64_t startTime_ = 0;
    std::string processId_;
    std::string workFolder_;
    // The work folder this handler made, and the same folder held for the work in it.
    std::unique_ptr<lumaris::platform::homefiles::MadeFolder> work_;
    std::shared_ptr<const lumaris::platform::homefiles::HeldFolder> held_;
    lumaris::platform::homefiles::FileIdentity launched_;  // the executable checked and launched
    // The token file made, and the folder it is in (none once deleted).
    std::shared_ptr<const lumaris::platform::homefiles::HeldFolder> tokenFolder_;
    lumaris::platform::homefiles::FileIdentity token_;
    int processIdAttempts_ = 20;
    std::chrono::milliseconds processIdPause_{100};
    std::atomic<bool> finished_{false};
    std::atomic<bool> toolRunning_{false};
    std::thread collectionThread_;
    std::thread processIdThread_;
};

#pragma once
// The bridge to the library's helper application: each request is a command file handed to a new
// helper process ("--caller=<name>", "--<mode>", "--filepath=<file>"). Also writes the identity-status
// file ("TAV_ACTIVE", "NEWDT"). Statuses: 0 started, 5 bad argument, 214 no profile for an identity
// command, 503 no file or no process, 505 no trusted helper; storage commands return the helper's
// answer, 4 when it gave none.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "signin/platform/ZolStringUtils.h"
#include "signin/storage/ZoluCommand.h"

namespace orvex::zol::internal {

// What the bridge asks of the identity layer above it, plugged in by that layer.
class ZoluIdentityServices {
public:
    virtual ~ZoluIdentityServices() = default;
    // The identity service's token response for the device token, the cache bypassed; an identity
    // status (0 success).
    virtual int32_t FetchTokenResponse(const std::string& deviceToken, const std::string& deviceId,
                                       std::string& response) = 0;
    // The stored tokens and principal are dropped after the service refused the device token.
    virtual void HandleTokenInvalidation() = 0;
};
// Null: no identity layer (every profile fetch then fails with status 5).
void SetZoluIdentityServices(std::shared_ptr<ZoluIdentityServices> services);

class ZoluHelper : public std::enable_shared_from_this<ZoluHelper> {
public:
    // The process-wide bridge, made on first use with the caller name; later calls keep the first.
    static std::shared_ptr<ZoluHelper> GetInstance(const std::string& callerName);
    // Drops the process-wide bridge (tasks still running keep their own reference). Always 0.
    static int32_t ReleaseInstance();
    // Drops the process-wide bridge and waits, at most the time given, until the tasks started on it
    // (status-file writes) have ended. False when some still run.
    static bool ReleaseInstanceAndWait(int64_t timeoutMs);

    int32_t SetProxyCredentials(const std::string& user, const std::string& password);
    // With an empty profile the token response is fetched first and handed back in it.
    int32_t UpdateIdentity(const std::string& deviceToken, const std::string& deviceId, bool newDeviceToken,
                           std::string& profile);
    int32_t Signout(const std::string& userGuid);
    int32_t ZOLUGetItemFromStorage(const std::string& resource, const std::string& key, std::string& data,
                                   KeyValueList* attributes);
    int32_t ZOLUSaveToStorage(const std::string& resource, const std::string& key, const std::string& data);
    int32_t ZOLUDeleteItemFromStorage(const std::string& resource, const std::string& key);
    // Writes "TAV_ACTIVE" on a detached task; returns 0 at once. written, when given, learns whether
    // the file was written: on the task, or at once (false) when the task could not start.
    int32_t TriggerUpdateTAVStatus(std::function<void(bool written)> written = {});

    // The first identity-status file that can be locked gets the value. False when none was written.
    bool UpdateSSOFiles(const std::string& value);
    // The trusted helper executable (cached once found), or "".
    std::string FetchZoluPath();
    // Writes the command file; its path, or "".
    std::string CreateXMLForModeAndData(const ZoluModeAndData& command);
    // Starts the helper: 0, 5 (no file), 505 (no helper) or 503 (not started). With capture it
    // waits (at most the storage time-out) and sets status, output and attributes from its answer;
    // the command file is removed once the helper has ended.
    int32_t LaunchZOLU(const std::string& modeSwitch, const std::string& filePath, int32_t& status,
                       std::string& output, KeyValueList* attributes, bool capture, bool passFile);

    const std::string& CallerName() const { return callerName_; }
    // Why the helper was last not started (not installed, not trusted where it lies, or refused or
    // failed at its start), in one line; empty once it was started.
    std::string LastRefusal() const;

    // How long a storage command waits for the helper (120 s unless set).
    static void SetStorageTimeoutMs(int64_t milliseconds);
    // The wait before "NEWDT" is written (5 s unless set).
    static void SetNewDeviceTokenDelayMs(int64_t milliseconds);

    explicit ZoluHelper(std::string callerName) : callerName_(std::move(callerName)) {}

private:
    int32_t StorageCommand(const char* name, ZoluModeAndData command, std::string* data, KeyValueList* attributes);

    void SetRefusal(std::string why);

    const char* componentName_ = "ZoluCommands";
    std::string cachedHelperPath_;
    mutable std::mutex refusalMutex_;
    std::string lastRefusal_;
    std::string callerName_;
};

class ZoluStorageRoute;
// The storage facade's route through the library's bridge (the route in force by default).
std::shared_ptr<ZoluStorageRoute> MakeZoluHelperRoute();

// The library's bridge: caller name = configured application id + application version.
std::shared_ptr<ZoluHelper> GetZoluHelper();

namespace testhooks {
// Runs in a status-file write after the file is in place and before its locks are released.
void SetStatusWrittenHook(std::function<void()> hook);
}  // namespace testhooks

}  // namespace orvex::zol::internal

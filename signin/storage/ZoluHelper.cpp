/*
 * Turns sign-in, sign-out, proxy and storage requests into command files for a separate helper
 * process, and writes a short identity-status value into a file of the console user. A request
 * fills a ZoluModeAndData, has it written to a file and passes the path to LaunchZOLU, which finds
 * and checks the helper, starts it and arranges the file's removal. Storage requests wait for the
 * printed answer; the others return once the process has started. One shared bridge object, the
 * identity services and the path lock live in a process-wide holder, and detached tasks keep the
 * bridge alive through their own reference.
 */
#include "signin/storage/ZoluHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/folders/Profile.h"
#include "platform/homefiles/HomeFiles.h"
#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/base/ZolOSUtils.h"
#include "signin/platform/FolderChain.h"
#include "signin/platform/HelperOutput.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/ThreadWrapper.h"
#include "signin/platform/ZolFileUtils.h"
#include "signin/storage/BinaryLock.h"
#include "signin/storage/InMemoryStorage.h"
#include "signin/storage/SecureStorageStatus.h"
#include "signin/storage/ZoluLaunch.h"
#include "signin/storage/ZoluStorageRoute.h"

namespace orvex::zol::internal {
namespace {

constexpr const char* kComponent = "ZoluCommands";
// Results of a launch or of an identity command. StorageCommand turns a launch result other than
// kSuccess into STORAGE_ERROR_NOT_AVAILABLE, so these numbers do not reach the storage facade as
// launch errors.
constexpr int32_t kSuccess = 0;
constexpr int32_t kInvalidParam = 5;
constexpr int32_t kErrorFetchingAccessToken = 214;
constexpr int32_t kGenericFailure = 503;
constexpr int32_t kHelperMissing = 505;
// The status file's mode, set on the new file whatever root's umask or the replaced file's mode.
constexpr mode_t kStatusFileMode = 0600;

std::mutex gStatusHookMutex;
std::function<void()> gStatusWrittenHook;

// The hook is copied under the mutex and called after it is released, so a hook may itself call
// SetStatusWrittenHook without deadlocking.
void RunStatusWrittenHook() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(gStatusHookMutex);
        hook = gStatusWrittenHook;
    }
    if (hook) hook();
}

// Atomic because a setter may run while a launch or a detached task reads the value. A new
// time-out counts from the next captured launch; one already waiting keeps the old deadline.
std::atomic<int64_t> gStorageTimeoutMs{120000};
std::atomic<int64_t> gNewDeviceTokenDelayMs{5000};

// mutex guards instance and identity. The path has its own mutex, so the file checks made in
// FetchZoluPath do not hold up callers that only want the bridge.
struct Holder {
    std::mutex mutex;
    std::shared_ptr<ZoluHelper> instance;
    std::shared_ptr<ZoluIdentityServices> identity;
    std::mutex pathMutex;  // the cached helper path of every instance
};

// Allocated once and never deleted, so detached tasks can still lock its mutexes while the process
// runs its static destructors.
Holder& TheHolder() {
    static auto* holder = new Holder;
    return *holder;
}

template <typename Write>
void Log(Write&& write) {
    WithLibraryLogger(kComponent, std::forward<Write>(write));
}

void LogNoFile(const char* operation) {
    Log([&](Logger& log) { log.LogError("", "%s unable to create XML for processing", operation); });
}

// The facade's helper route: the library's bridge.
class HelperRoute : public ZoluStorageRoute {
public:
    // The bridge is looked up anew for each call, so a route made before ReleaseInstance goes on
    // with the next bridge. The cast relies on the helper's status numbers being those of
    // SecureStorageStatus.
    SecureStorageStatus GetItem(const std::string& service, const std::string& account, std::string& data,
                                KeyValueList* attributes) override {
        return static_cast<SecureStorageStatus>(GetZoluHelper()->ZOLUGetItemFromStorage(service, account, data,
                                                                                        attributes));
    }
    SecureStorageStatus SaveItem(const std::string& service, const std::string& account,
                                 const std::string& data) override {
        return static_cast<SecureStorageStatus>(GetZoluHelper()->ZOLUSaveToStorage(service, account, data));
    }
    SecureStorageStatus DeleteItem(const std::string& service, const std::string& account) override {
        return static_cast<SecureStorageStatus>(GetZoluHelper()->ZOLUDeleteItemFromStorage(service, account));
    }
};

}  // namespace

std::shared_ptr<ZoluStorageRoute> MakeZoluHelperRoute() {
    return std::make_shared<HelperRoute>();
}

// Replacing the services does not disturb an UpdateIdentity in progress: it works on its own
// shared pointer, taken under the same mutex.
void SetZoluIdentityServices(std::shared_ptr<ZoluIdentityServices> services) {
    auto& holder = TheHolder();
    std::lock_guard<std::mutex> lock(holder.mutex);
    holder.identity = std::move(services);
}

std::shared_ptr<ZoluHelper> ZoluHelper::GetInstance(const std::string& callerName) {
    auto& holder = TheHolder();
    std::lock_guard<std::mutex> lock(holder.mutex);
    // Made through a shared pointer because the status tasks call shared_from_this, which throws
    // on an object that no shared pointer owns.
    if (!holder.instance) holder.instance = std::make_shared<ZoluHelper>(callerName);
    return holder.instance;
}

int32_t ZoluHelper::ReleaseInstance() {
    std::shared_ptr<ZoluHelper> released;
    {
        auto& holder = TheHolder();
        std::lock_guard<std::mutex> lock(holder.mutex);
        // The reference is moved out under the lock and dropped at the end of the function, so a
        // bridge destroyed here is destroyed with the mutex free.
        released.swap(holder.instance);
    }
    return 0;
}

bool ZoluHelper::ReleaseInstanceAndWait(int64_t timeoutMs) {
    // A weak pointer watches the bridge without keeping it alive. It expires when the last owner
    // lets go, so a caller still holding the result of GetInstance delays this as much as a
    // running task does.
    std::weak_ptr<ZoluHelper> released;
    {
        auto& holder = TheHolder();
        std::lock_guard<std::mutex> lock(holder.mutex);
        released = holder.instance;
        holder.instance.reset();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!released.expired()) {
        // The deadline is looked at once per 5 ms sleep. With a time-out of 12 ms the looks fall
        // at about 0, 5, 10 and 15 ms, so false comes at about 15 ms; with 0 a bridge still in use
        // gives false at once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Identifier and version are joined without a separator: "app" and "1.2" give "app1.2". The name
// is built on each call but used only when no bridge exists, so a configuration set after the
// first call has no effect on the name until the bridge is released.
std::shared_ptr<ZoluHelper> GetZoluHelper() {
    std::string caller;
    if (auto config = ZolLibFactory::GetInstance()->GetLibConfig())
        caller = config->GetAppId() + config->GetAppVersion();
    return ZoluHelper::GetInstance(caller);
}

std::string ZoluHelper::LastRefusal() const {
    std::lock_guard<std::mutex> lock(refusalMutex_);
    return lastRefusal_;
}

// Called by FetchZoluPath while it holds the path mutex, so the lock order is path mutex, then
// refusalMutex_. Taking the path mutex with refusalMutex_ held could deadlock.
void ZoluHelper::SetRefusal(std::string why) {
    std::lock_guard<std::mutex> lock(refusalMutex_);
    lastRefusal_ = std::move(why);
}

void ZoluHelper::SetStorageTimeoutMs(int64_t milliseconds) {
    gStorageTimeoutMs.store(milliseconds);
}

void ZoluHelper::SetNewDeviceTokenDelayMs(int64_t milliseconds) {
    gNewDeviceTokenDelayMs.store(milliseconds);
}

// An empty result means either a mode the text builder rejects or a file that could not be
// written; callers treat both alike and start no helper.
std::string ZoluHelper::CreateXMLForModeAndData(const ZoluModeAndData& command) {
    std::string text;
    if (!BuildZoluCommandText(command, text)) return "";
    return WriteZoluCommandFile(text);
}

// The lock is held through lookup and check, so threads arriving together do the work once. A
// failure is recorded for LastRefusal but not cached, so the next call looks again and a helper
// installed meanwhile is found.
std::string ZoluHelper::FetchZoluPath() {
    std::lock_guard<std::mutex> lock(TheHolder().pathMutex);
    if (!cachedHelperPath_.empty()) return cachedHelperPath_;
    std::string path;
    std::string why;
    if (ZolOSUtils::GetHelperAppPath(path, &why) != 0) {
        Log([&](Logger& log) {
            log.LogError("", "%s unable to get the helper application path: %s", "FetchZoluPath", why.c_str());
        });
        SetRefusal(why);
        return "";
    }
    if (!IsTrustedHelperExecutable(path, &why)) {
        Log([&](Logger& log) {
            log.LogError("", "%s helper application not trusted: %s", "FetchZoluPath", why.c_str());
        });
        SetRefusal("the helper application is not trusted: " + why);
        return "";
    }
    cachedHelperPath_ = path;
    return cachedHelperPath_;
}

int32_t ZoluHelper::LaunchZOLU(const std::string& modeSwitch, const std::string& filePath, int32_t& status,
                               std::string& output, KeyValueList* attributes, bool capture, bool passFile) {
    // A launch needs a mode switch or a file, and a file whenever its path is to be passed on.
    // Nothing has been started or recorded at this point.
    if ((modeSwitch.empty() || passFile) && filePath.empty()) return kInvalidParam;
    // The path is captured by value because a detached launch runs this on another thread, after
    // LaunchZOLU has returned and its arguments are gone.
    auto removeFile = [filePath] { RemoveZoluCommandFile(filePath); };
    // The helper needs the file from its start on, also when this process ends first.
    auto noteHelper = [filePath](pid_t pid) { NoteZoluCommandFileUser(filePath, pid); };
    std::string helper = FetchZoluPath();
    // Checked again before each start: only a helper that is gone keeps its path (its start fails).
    struct stat st {};
    // errno must be read directly after LookAtPath, before another call can change it. A missing
    // helper therefore ends in kGenericFailure from the failed start, not in kHelperMissing.
    const bool gone = !LookAtPath(helper, st) && errno == ENOENT;
    std::string why;
    if (!helper.empty() && !gone && !IsTrustedHelperExecutable(helper, &why)) {
        // Replaced by something that may not be run: looked up again next time.
        SetRefusal("the helper application is not trusted: " + why);
        std::lock_guard<std::mutex> lock(TheHolder().pathMutex);
        // Clearing the cache makes the next launch search again; clearing the local copy sends
        // this one into the branch below, which removes the command file and returns
        // kHelperMissing.
        cachedHelperPath_.clear();
        helper.clear();
    }
    if (helper.empty()) {
        Log([](Logger& log) { log.LogError("", "%s Unable to get ZOLU Path", "LaunchZOLU"); });
        removeFile();
        return kHelperMissing;
    }
    // For the caller "app1.2" and a sign-out the arguments are the helper, "--caller=app1.2",
    // "--signout" and "--filepath=" with the path. The request's contents stay in the file and off
    // the command line.
    std::vector<std::string> argv = {helper, "--caller=" + callerName_, modeSwitch};
    if (passFile) argv.push_back("--filepath=" + filePath);

    bool started = false;
    if (!capture) {
        // removeFile is handed over to run when the helper has ended, since the helper may still
        // have to read the file after this function returns.
        started = StartZoluDetached(argv, removeFile, noteHelper, &why);
    } else {
        ZoluRun run = RunZoluCaptured(argv, gStorageTimeoutMs.load(), noteHelper);
        // The helper has ended, been stopped or never started by now, so the file can go in each
        // case.
        removeFile();
        started = run.started;
        why = run.why;
        if (started) {
            Log([&](Logger& log) {
                log.LogInfo("%s: CurrentSize:%ld", "LaunchZOLU", static_cast<long>(run.output.size()));
            });
            // Error output is only logged. A helper that writes some but exits with 0 and prints a
            // status line still counts as having answered.
            if (!run.errors.empty()) {
                Log([&](Logger& log) {
                    log.LogError("", "%s: Error from process: %s", "LaunchZOLU", run.errors.c_str());
                });
            }
            // The time-out is tested first because a helper stopped for it also has exited false
            // and would otherwise be logged as an abnormal end.
            if (run.timedOut) {
                Log([](Logger& log) { log.LogError("", "%s helper timed out and was stopped", "LaunchZOLU"); });
            } else if (!run.exited) {
                Log([](Logger& log) { log.LogError("", "%s helper did not end normally", "LaunchZOLU"); });
            } else if (run.exitCode != 0) {
                // Whatever it printed, a helper that failed has not done the work.
                const int code = run.exitCode;
                Log([code](Logger& log) {
                    log.LogError("", "%s helper ended with exit code %d", "LaunchZOLU", code);
                });
            } else if (run.output.empty()) {
                Log([](Logger& log) { log.LogError("", "%s helper gave no answer", "LaunchZOLU"); });
            } else if (!HasStatusLine(run.output)) {
                Log([](Logger& log) { log.LogError("", "%s helper answer has no status", "LaunchZOLU"); });
            } else {
                // Only this branch sets status, output and attributes. In the ones above the
                // caller's starting values stand, which is why StorageCommand starts with an error
                // status.
                ParseHelperOutput(run.output, status, output, attributes);
            }
        }
    }
    if (!started) {
        // A captured run has already removed the file above; a detached start that failed never
        // calls removeFile itself.
        if (!capture) removeFile();
        Log([&](Logger& log) { log.LogError("", "%s unable to create process: %s", "LaunchZOLU", why.c_str()); });
        SetRefusal(why);
        return kGenericFailure;
    }
    // Success means that the process was started, not that it did its work: a helper that timed
    // out or failed also ends here with an empty refusal.
    SetRefusal("");
    Log([](Logger& log) { log.LogTrace("%s", "Successfully created process"); });
    return kSuccess;
}

// Exceptions become kGenericFailure here, whereas the other commands let them pass to the caller.
// status and output only fill the parameters, as nothing is captured.
int32_t ZoluHelper::SetProxyCredentials(const std::string& user, const std::string& password) {
    try {
        ZoluModeAndData command("proxycredentials");
        command.proxyUserName = user;
        command.proxyPassword = password;
        const std::string path = CreateXMLForModeAndData(command);
        if (path.empty()) {
            LogNoFile("SetProxyCredentials");
            return kGenericFailure;
        }
        int32_t status = 0;
        std::string output;
        return LaunchZOLU("--proxycredentials", path, status, output, nullptr, false, true);
    } catch (...) {
        return kGenericFailure;
    }
}

int32_t ZoluHelper::Signout(const std::string& userGuid) {
    if (userGuid.empty()) {
        Log([](Logger& log) { log.LogError("", "%s called with invalid parameters", "Signout"); });
        return kInvalidParam;
    }
    ZoluModeAndData command("signout");
    command.userGuid = userGuid;
    const std::string path = CreateXMLForModeAndData(command);
    if (path.empty()) {
        LogNoFile("Signout");
        return kGenericFailure;
    }
    int32_t status = 0;
    std::string output;
    return LaunchZOLU("--signout", path, status, output, nullptr, false, true);
}

// Shared path of the three storage commands; name serves the log only. A helper exiting with code
// 1 makes LaunchZOLU return 0 but leaves status at STORAGE_ERROR_NOT_AVAILABLE, and a launch
// result of 505 is logged and mapped to the same value.
int32_t ZoluHelper::StorageCommand(const char* name, ZoluModeAndData command, std::string* data,
                                   KeyValueList* attributes) {
    int32_t status = STORAGE_ERROR_NOT_AVAILABLE;
    const std::string modeSwitch = "--" + command.mode;
    const std::string path = CreateXMLForModeAndData(command);
    if (path.empty()) {
        LogNoFile(name);
        return status;
    }
    // Save and delete pass no data pointer, yet LaunchZOLU needs a string to refer to; what the
    // helper returns there is dropped.
    std::string discarded;
    const int32_t launched =
        LaunchZOLU(modeSwitch, path, status, data != nullptr ? *data : discarded, attributes, true, true);
    Log([&](Logger& log) { log.LogDebug("%s LaunchZOLU returned with status code: %d", name, launched); });
    return launched == kSuccess ? status : static_cast<int32_t>(STORAGE_ERROR_NOT_AVAILABLE);
}

// data and attributes keep their former contents when the helper gives no usable answer, so the
// status has to be checked before they are read.
int32_t ZoluHelper::ZOLUGetItemFromStorage(const std::string& resource, const std::string& key, std::string& data,
                                           KeyValueList* attributes) {
    ZoluModeAndData command("getitemfromstorage");
    command.resourceName = resource;
    command.key = key;
    return StorageCommand("ZOLUGetItemFromStorage", std::move(command), &data, attributes);
}

// The value to store goes into the command file with its resource and key, and the helper's status
// is the result.
int32_t ZoluHelper::ZOLUSaveToStorage(const std::string& resource, const std::string& key, const std::string& data) {
    ZoluModeAndData command("savetostorage");
    command.resourceName = resource;
    command.key = key;
    command.data = data;
    return StorageCommand("ZOLUSaveToStorage", std::move(command), nullptr, nullptr);
}

int32_t ZoluHelper::ZOLUDeleteItemFromStorage(const std::string& resource, const std::string& key) {
    ZoluModeAndData command("deleteitemfromstorage");
    command.resourceName = resource;
    command.key = key;
    return StorageCommand("ZOLUDeleteItemFromStorage", std::move(command), nullptr, nullptr);
}

// profile works both ways: a given one is used as it stands, an empty one is fetched and stays
// with the caller even if the helper then cannot be started.
int32_t ZoluHelper::UpdateIdentity(const std::string& deviceToken, const std::string& deviceId, bool newDeviceToken,
                                   std::string& profile) {
    if (deviceToken.empty() || deviceId.empty()) {
        Log([](Logger& log) { log.LogError("", "%s called with invalid parameters", "UpdateIdentity"); });
        return kInvalidParam;
    }
    // This starting value is returned only when the fetch reports 0 but leaves the profile empty;
    // a failed fetch replaces it with 214.
    int32_t status = kGenericFailure;
    if (profile.empty()) {
        std::shared_ptr<ZoluIdentityServices> identity;
        {
            auto& holder = TheHolder();
            std::lock_guard<std::mutex> lock(holder.mutex);
            // Copied out so that the fetch runs without the holder's mutex; otherwise GetInstance
            // would block for as long as the fetch takes.
            identity = holder.identity;
        }
        const int32_t fetched = identity ? identity->FetchTokenResponse(deviceToken, deviceId, profile) : 5;
        if (fetched != 0) {
            Log([&](Logger& log) {
                log.LogError("", "%s ZOLU not launched as fetching the access token failed: %d", "UpdateIdentity",
                             fetched);
            });
            // Just these three results drop the stored tokens. Others, including the 5 used when
            // no services are set, leave them in place so that a later attempt can use them.
            if (identity && (fetched == 3 || fetched == 31 || fetched == 34)) identity->HandleTokenInvalidation();
            // A failed fetch may have left text behind; emptying it makes the check below return
            // and keeps that text from the caller.
            profile.clear();
            status = kErrorFetchingAccessToken;
        }
    }
    if (profile.empty()) return status;
    // Set before the command file is written, so the principal stays changed even if the launch
    // fails.
    InMemoryStorage::GetInstance()->SetPrincipal(deviceToken);

    ZoluModeAndData command(newDeviceToken ? "newdevicetoken" : "updateidentity");
    command.deviceToken = deviceToken;
    command.deviceId = deviceId;
    command.userProfile = profile;
    const std::string path = CreateXMLForModeAndData(command);
    if (path.empty()) {
        LogNoFile("UpdateIdentity");
        return kGenericFailure;
    }
    // The task is queued before the launch and is independent of it: "NEWDT" is written after the
    // delay even if the helper could not be started. A task that cannot start is ignored and the
    // launch goes ahead.
    if (newDeviceToken) {
        try {
            threading::ThreadWrapper::RunDetached(
                [self = shared_from_this()] {
                    // The task holds a reference to the bridge while it sleeps, so
                    // ReleaseInstanceAndWait must allow for this delay as well as for the write.
                    std::this_thread::sleep_for(std::chrono::milliseconds(gNewDeviceTokenDelayMs.load()));
                    const bool written = self->UpdateSSOFiles("NEWDT");
                    WithLibraryLogger(kComponent, [&](Logger& log) {
                        log.LogInfo("Update to the SSO File for new DT via zol-lib %s",
                                    written ? "succeeded" : "failed");
                    });
                },
                "");
        } catch (...) {
        }
    }
    int32_t helperStatus = 0;
    std::string output;
    return LaunchZOLU(newDeviceToken ? "--newdevicetoken" : "--updateidentity", path, helperStatus, output, nullptr,
                      false, true);
}

// The folder is opened once and the candidates are tried in order, each by its base name in that
// folder; the first successful write ends the loop. Blocking locks and file work happen on the
// calling thread.
bool ZoluHelper::UpdateSSOFiles(const std::string& value) {
    std::vector<std::string> paths;
    if (ZolOSUtils::GetTAVStatusFilePaths(paths) != 0) return false;
    // The status files lie in the console user's maker folder: reached through its descriptor, never
    // through a link, and locked and written as the console user, so the kernel refuses what the user
    // could not write and what is made is theirs without a chown.
    const int folder = ZolOSUtils::OpenUserMakerFolder();
    if (folder < 0) return false;
    const auto person = lumaris::platform::homefiles::ConsoleUserOwner();
    bool written = false;
    for (const std::string& path : paths) {
        std::string name;
        ZolFileUtils::GetBaseName(path, name);
        {
            lumaris::platform::homefiles::ActAs actAs(person);
            // Leaves the loop instead of returning, so that the folder descriptor is still closed;
            // the other candidates would need the same person.
            if (!actAs.ok()) break;
            // The file is replaced by a rename, so writers here are kept apart by a lock on the
            // folder; the one on the file itself keeps out writers that lock only the file, and is
            // refused for a file the person could not write. Nothing is made under the name but by
            // the rename of the whole new file.
            BinaryLock folderLock;
            if (!folderLock.lockFolder(folder)) continue;
            BinaryLock fileLock;
            if (person) fileLock.TrustOwner(person->uid);
            fileLock.WorkAs(person);  // whom the walk to the maker folder acted as
            int32_t osError = 0;
            // A missing file is no obstacle, since the write creates it: ENOENT goes on under the
            // folder lock alone. Another error, such as EACCES, moves on to the next candidate.
            if (!fileLock.lockExistingAt(folder, name, osError) && osError != ENOENT) continue;
            ZolFileUtils::PrepareFileWrite(path);
            written = ZolOSUtils::WriteStringToFileAt(value, folder, name, true, kStatusFileMode) == 0;
            ZolFileUtils::FinishFileWrite(path);
            if (written) RunStatusWrittenHook();
            // Released in the reverse of the order taken, and inside the block, while actAs still
            // exists.
            fileLock.Release();
            folderLock.Release();
        }
        if (written) {
            Log([&](Logger& log) {
                log.LogInfo("%s Updated flag file with value %s", "UpdateSSOFiles", value.c_str());
            });
            break;
        }
    }
    ::close(folder);
    return written;
}

// The result is always 0, so the outcome is known only through the callback or the log.
int32_t ZoluHelper::TriggerUpdateTAVStatus(std::function<void(bool written)> written) {
    try {
        threading::ThreadWrapper::RunDetached(
            [self = shared_from_this(), written] {
                const bool done = self->UpdateSSOFiles("TAV_ACTIVE");
                WithLibraryLogger(kComponent, [&](Logger& log) {
                    log.LogInfo("Update TAV status to file %s", done ? "succeeded" : "failed");
                });
                if (written) written(done);
            },
            "");
    } catch (...) {
        // Also reached when shared_from_this throws because no shared pointer owns the bridge. The
        // task captures a copy of the callback, so the original can still be called here.
        if (written) written(false);
    }
    return 0;
}

namespace testhooks {
// An empty function switches the hook off. A write that has already copied the old hook still runs
// it.
void SetStatusWrittenHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(gStatusHookMutex);
    gStatusWrittenHook = std::move(hook);
}
}  // namespace testhooks

}  // namespace orvex::zol::internal

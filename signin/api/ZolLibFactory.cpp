/*
 * Keeps the library's process-wide state and builds the objects that other code asks for: the
 * shared logger, endpoint configurations, connectors and storage managers. Configurations and
 * providers are set first and then read as copies taken under a lock, so callers never work on a
 * value while it is being replaced. Connectors and storage managers come from the registered
 * providers and are null until those are set. The logger is built on first use and refused once
 * the shutdown state is set. Separate mutexes guard the instance, configurations, providers,
 * logging state and the KC Ops setting.
 */
#include "signin/api/ZolLibFactory.h"

#include <mutex>

#include "signin/platform/LogTargetDefault.h"
#include "signin/platform/Logger.h"
#include "signin/platform/LoggingCore.h"
#include "signin/api/LibraryLog.h"
#include "signin/api/OrvexEndpointConfig.h"
#include "signin/api/ZolAppLibConfig.h"
#include "signin/api/ZolLibConfigInternal.h"
#include "signin/api/ZolOSUtils.h"
#include "signin/platform/SessionId.h"
#include "signin/platform/ZolFileUtils.h"

namespace orvex::zol::internal {
namespace {

constexpr char kShutdownState[] = "SHUTDOWN_STATE";
constexpr char kInitState[] = "INIT_STATE";
constexpr char kKcOpsSyncroFile[] = "ZolKcOpsSyncroEnable.config";
// ListCurrentVersionLogFiles and ListAllVersionLogFiles search for names with this prefix, so it
// must match their patterns or new log files will not be found.
constexpr char kLogFilePrefix[] = "ZOLClient_";

// Process-wide state; never destroyed, so that log sites running at exit find it intact.
struct LibraryState {
    std::mutex mutex;  // the state mutex: the state word and all of GetLogger
    std::string state;
    bool shutdownOnce = false;
};

LibraryState& State() {
    static auto* state = new LibraryState;
    return *state;
}

// True only on the thread that is building the logger. Other threads see false and simply wait for
// the state mutex in GetLogger.
thread_local bool tInLoggerSetUp = false;

// Clears the flag on every way out of the set-up, including an exception. Otherwise the thread
// would look as if it were still in set-up for good. Scopes must not be nested, because the inner
// one would clear the flag too early.
class SetUpScope {
public:
    SetUpScope() { tInLoggerSetUp = true; }
    ~SetUpScope() { tInLoggerSetUp = false; }
    SetUpScope(const SetUpScope&) = delete;
    SetUpScope& operator=(const SetUpScope&) = delete;
};

// Building a std::string from a null pointer is undefined, and GetLogger's callers may leave out
// the application name or suffix.
std::string Text(const char* value) {
    return value ? value : "";
}

}  // namespace

ZolLibFactory* ZolLibFactory::GetInstance() {
    // The mutex is allocated and never freed, like the instance itself, so calls made while the
    // process exits still find both.
    static std::mutex* instanceMutex = new std::mutex;
    static ZolLibFactory* instance = nullptr;
    std::lock_guard<std::mutex> lock(*instanceMutex);
    if (!instance) instance = new ZolLibFactory;
    return instance;
}

// A std::mutex cannot be locked twice by one thread. Code that runs inside the logger's set-up
// must ask here before it logs, since a nested GetLogger call would lock the state mutex again.
bool ZolLibFactory::InLoggerSetUp() {
    return tInLoggerSetUp;
}

// Returns the one shared logger, or null after shutdown or on an exception, so callers must test
// the pointer. The application name and suffix matter only to the call that builds the logger;
// later calls change just the component name.
std::shared_ptr<Logger> ZolLibFactory::GetLogger(const char* componentName, const char* applicationName,
                                                 const char* suffix) {
    try {
        auto& state = State();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.state == kShutdownState) return nullptr;
        if (!logger_) {
            SetUpScope setUp;
            std::string application = Text(applicationName);
            std::string rest = Text(suffix);
            auto target = std::make_unique<LogTargetDefault>("ZOL");
            target->ApplyLogControl(30, application.c_str());
            std::string fileName = kLogFilePrefix;
            // Application "app" with suffix "1.2 a" gives "ZOLClient_app1.2 a.log"; with both
            // empty the name is "ZOLClient_default.log".
            fileName += application.empty() && rest.empty() ? "default" : application + rest;
            fileName += ".log";
            target->Open(fileName.c_str(), "");
            // A target that does not open stays here and is dropped; the logger's lines then vanish.
            if (LoggingCore::GetInstance()->AddTarget(target.get())) target.release();
            auto logger = std::make_shared<Logger>("ZOL");
            logger->SetSessionId(GetSessionId().c_str());
            logger->SetTargetName("ZOL");
            logger->SetLibraryName("zol-lib");
            // Assigned last, so an exception earlier in the set-up leaves logger_ empty and the
            // next call tries again.
            logger_ = std::move(logger);
        }
        logger_->SetComponentName(componentName);
        return logger_;
    } catch (...) {
        return nullptr;
    }
}

std::string ZolLibFactory::GetSessionId() {
    return SessionId::Get();
}

void ZolLibFactory::SetShutdownState() {
    auto& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Later calls do nothing. After the first one GetLogger returns null until ResetLibraryLogging
    // clears both the word and this flag.
    if (state.shutdownOnce) return;
    state.shutdownOnce = true;
    state.state = kShutdownState;
}

void ZolLibFactory::SetLibConfig(std::shared_ptr<const ZolLibConfigInternal> config) {
    {
        std::lock_guard<std::mutex> lock(configMutex_);
        // The swap puts the earlier configuration into the by-value parameter, so releasing it
        // cannot run a destructor while configMutex_ is held.
        libConfig_.swap(config);
    }
    config.reset();  // the earlier configuration, outside the lock
    auto& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // The shutdown state wins: a configuration set afterwards is stored and can be read, but it
    // does not bring logging back.
    if (state.state != kShutdownState) state.state = kInitState;
}

std::shared_ptr<const ZolLibConfigInternal> ZolLibFactory::GetLibConfig() const {
    std::lock_guard<std::mutex> lock(configMutex_);
    // Returns a shared copy, so a caller's configuration stays valid even if SetLibConfig replaces
    // it meanwhile.
    return libConfig_;
}

void ZolLibFactory::SetAppRuntimeConfig(std::shared_ptr<const ZolAppRuntimeConfig> config) {
    {
        std::lock_guard<std::mutex> lock(configMutex_);
        runtimeConfig_.swap(config);
    }
    config.reset();
}

std::shared_ptr<const ZolAppRuntimeConfig> ZolLibFactory::GetAppRuntimeConfig() const {
    std::lock_guard<std::mutex> lock(configMutex_);
    return runtimeConfig_;
}

std::unique_ptr<IOrvexEndpointConfig> ZolLibFactory::CreateEndpointConfig() const {
    auto config = GetLibConfig();
    // The full qualification is needed because the member of the same name hides the free
    // function. The pointer is null while no configuration is set.
    return ::orvex::zol::internal::CreateEndpointConfig(config.get());
}

std::shared_ptr<IdentityMgtSystemConnector> ZolLibFactory::CreateTAVConnector(const std::string& scope,
                                                                              const std::string& clientId,
                                                                              const std::string& clientSecret) {
    TAVConnectorProvider provider;
    {
        std::lock_guard<std::mutex> lock(providerMutex_);
        // The provider is copied under the lock and called after it is released, so it may take
        // its time or call back into the factory without a deadlock on providerMutex_.
        provider = tavConnectorProvider_;
    }
    if (!provider) return nullptr;
    return provider(scope, clientId, clientSecret);
}

std::shared_ptr<StorageManager> ZolLibFactory::CreateStorageManager(int32_t runMode) {
    StorageManagerProvider provider;
    {
        std::lock_guard<std::mutex> lock(providerMutex_);
        provider = storageManagerProvider_;
    }
    // No registered provider gives null, as with the connectors; callers must test the result.
    if (!provider) return nullptr;
    return provider(runMode);
}

void ZolLibFactory::SetTAVConnectorProvider(TAVConnectorProvider provider) {
    std::lock_guard<std::mutex> lock(providerMutex_);
    tavConnectorProvider_ = std::move(provider);
}

void ZolLibFactory::SetStorageManagerProvider(StorageManagerProvider provider) {
    std::lock_guard<std::mutex> lock(providerMutex_);
    storageManagerProvider_ = std::move(provider);
}

// Reads the setting from disk on the first call and answers from memory afterwards. The file's
// presence alone enables it; the text only supplies the wait time.
bool ZolLibFactory::GetIsKcOpsSyncroEnabled() {
    std::lock_guard<std::mutex> lock(kcOpsMutex_);
    if (kcOpsSyncUnread_) {
        kcOpsSyncEnabled_ = false;
        // Marked as read before the lookup, so a missing folder or file is remembered as
        // "disabled" and a file added later is not noticed.
        kcOpsSyncUnread_ = false;
        std::string folder;
        if (ZolOSUtils::GetOperatingConfigsFolder(folder) == 0) {
            std::string path = folder + "/" + kKcOpsSyncroFile;
            if (ZolFileUtils::IsFileExists(path)) {
                kcOpsSyncEnabled_ = true;
                std::string text;
                if (ZolFileUtils::ReadFile(path, text) && !text.empty()) {
                    try {
                        size_t used = 0;
                        unsigned long long value = std::stoull(text, &used, 10);
                        // std::stoull accepts a minus sign and wraps the value, so "-5" would
                        // become a huge wait; text with a "-" gives 0 instead. "250" gives 250,
                        // and "abc" throws and ends as 0 below.
                        kcOpsWaitTime_ = text.find('-') == std::string::npos ? value : 0;
                    } catch (...) {
                        kcOpsWaitTime_ = 0;
                    }
                }
                unsigned long waitTime = static_cast<unsigned long>(kcOpsWaitTime_);
                WithLibraryLogger("ZolLibFactory", [&](Logger& log) {
                    log.LogInfo("%s: KC Ops sync enabled, wait time config %lu", "GetIsKcOpsSyncroEnabled", waitTime);
                });
            }
        }
    }
    return kcOpsSyncEnabled_;
}

// Does not read the file itself: GetIsKcOpsSyncroEnabled must have run first for the value to
// reflect it.
uint64_t ZolLibFactory::GetKcOpsSyncroWaitTime() {
    std::lock_guard<std::mutex> lock(kcOpsMutex_);
    return kcOpsWaitTime_;
}

namespace testhooks {
void ResetKcOpsSyncro() {
    ZolLibFactory* factory = ZolLibFactory::GetInstance();
    std::lock_guard<std::mutex> lock(factory->kcOpsMutex_);
    // Marks the file as unread, so the next GetIsKcOpsSyncroEnabled call looks at the disk again.
    factory->kcOpsSyncUnread_ = true;
    factory->kcOpsSyncEnabled_ = false;
    factory->kcOpsWaitTime_ = 0;
}

void ResetLibraryLogging() {
    std::shared_ptr<Logger> old;
    auto& state = State();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // The logger is moved out under the lock but destroyed after it, so the tear-down does not
        // run with the state mutex held.
        old = std::move(ZolLibFactory::GetInstance()->logger_);
        // An empty state word is enough for GetLogger to build a new logger, since only the
        // shutdown word blocks it; no configuration has to be set first.
        state.state.clear();
        state.shutdownOnce = false;
    }
    old.reset();  // removes and deletes every target
    SessionId::Reset();
}
}  // namespace testhooks

}  // namespace orvex::zol::internal

#include "signin/api/ZolLibFactory.h"

#include <mutex>

#include "signin/platform/LogTargetDefault.h"
#include "signin/platform/Logger.h"
#include "signin/platform/LoggingCore.h"
#include "signin/platform/SessionId.h"

namespace orvex::zol::internal {
namespace {

constexpr char kShutdownState[] = "SHUTDOWN_STATE";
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

thread_local bool tInLoggerSetUp = false;

class SetUpScope {
public:
    SetUpScope() { tInLoggerSetUp = true; }
    ~SetUpScope() { tInLoggerSetUp = false; }
    SetUpScope(const SetUpScope&) = delete;
    SetUpScope& operator=(const SetUpScope&) = delete;
};

std::string Text(const char* value) {
    return value ? value : "";
}

}  // namespace

ZolLibFactory* ZolLibFactory::GetInstance() {
    static std::mutex* instanceMutex = new std::mutex;
    static ZolLibFactory* instance = nullptr;
    std::lock_guard<std::mutex> lock(*instanceMutex);
    if (!instance) instance = new ZolLibFactory;
    return instance;
}

bool ZolLibFactory::InLoggerSetUp() {
    return tInLoggerSetUp;
}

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
            fileName += application.empty() && rest.empty() ? "default" : application + rest;
            fileName += ".log";
            target->Open(fileName.c_str(), "");
            // A target that does not open stays here and is dropped; the logger's lines then vanish.
            if (LoggingCore::GetInstance()->AddTarget(target.get())) target.release();
            auto logger = std::make_shared<Logger>("ZOL");
            logger->SetSessionId(GetSessionId().c_str());
            logger->SetTargetName("ZOL");
            logger->SetLibraryName("zol-lib");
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
    if (state.shutdownOnce) return;
    state.shutdownOnce = true;
    state.state = kShutdownState;
}

namespace testhooks {
void ResetLibraryLogging() {
    std::shared_ptr<Logger> old;
    auto& state = State();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        old = std::move(ZolLibFactory::GetInstance()->logger_);
        state.state.clear();
        state.shutdownOnce = false;
    }
    old.reset();  // removes and deletes every target
    SessionId::Reset();
}
}  // namespace testhooks

}  // namespace orvex::zol::internal

/*
 * Keeps the library's one logger and its state word under a single mutex and builds the logger on
 * first demand. A log site marks the library as used, asks Get for the logger and writes through
 * it, or writes nothing when the pointer is empty. The shutdown state closes Get until Reset or a
 * forced state change; after Release the next successful Get builds a new logger.
 * LoggerAccessMutex is taken before the state mutex.
 */
#include "signin/platform/LibraryLog.h"

#include <atomic>
#include <utility>

#include "signin/platform/LogTargetDefault.h"
#include "signin/platform/LoggingCore.h"
#include "signin/platform/SessionId.h"

namespace orvex::zol::internal {
namespace {

constexpr char kShutdownState[] = "SHUTDOWN_STATE";
constexpr char kWorkflowState[] = "WORKFLOW_STATE";
constexpr char kLogFilePrefix[] = "ZOLClient_";

// Process-wide state; never destroyed, so that log sites running at exit find it intact.
struct LibraryState {
    std::mutex mutex;  // the state mutex: the state word, the logger and all of Get
    std::string state;
    bool shutdownOnce = false;
    std::shared_ptr<Logger> logger;
};

LibraryState& State() {
    static auto* state = new LibraryState;
    return *state;
}

// Kept apart from LibraryState as an atomic, so it can be set and read without the state mutex.
std::atomic<bool>& Used() {
    static std::atomic<bool> used{false};
    return used;
}

// Per thread, because only the thread doing the set-up already holds the mutexes and would block
// on itself if it logged.
thread_local bool tInLoggerSetUp = false;

class SetUpScope {
public:
    SetUpScope() { tInLoggerSetUp = true; }
    // Clearing in the destructor means that an exception during set-up does not leave the thread
    // unable to log.
    ~SetUpScope() { tInLoggerSetUp = false; }
    SetUpScope(const SetUpScope&) = delete;
    SetUpScope& operator=(const SetUpScope&) = delete;
};

std::string Text(const char* value) {
    return value ? value : "";
}

}  // namespace

void LibraryLogger::SetLibraryState(const std::string& value, bool force) {
    auto& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!force && state.state == kShutdownState) return;
    state.state = value;
}

std::string LibraryLogger::GetLibraryState() {
    auto& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.state;
}

void LibraryLogger::SetShutdownState() {
    auto& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // After the first call this does nothing until Reset, even if a forced SetLibraryState has
    // meanwhile moved the state away from shutdown.
    if (state.shutdownOnce) return;
    state.shutdownOnce = true;
    state.state = kShutdownState;
}

std::shared_ptr<Logger> LibraryLogger::Get(const char* componentName, const char* applicationName,
                                           const char* suffix) {
    try {
        auto& state = State();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.state == kShutdownState) return nullptr;
        if (!state.logger) {
            SetUpScope setUp;
            std::string application = Text(applicationName);
            std::string rest = Text(suffix);
            auto target = std::make_unique<LogTargetDefault>("ZOL");
            target->ApplyLogControl(30, application.c_str());
            std::string fileName = kLogFilePrefix;
            // The conditional chooses the whole middle part: "app" and "_x" give
            // "ZOLClient_app_x.log", two empty texts give "ZOLClient_default.log".
            fileName += application.empty() && rest.empty() ? "default" : application + rest;
            fileName += ".log";
            target->Open(fileName.c_str(), "");
            // A target that does not open stays here and is dropped; the logger's lines then vanish.
            if (LoggingCore::GetInstance()->AddTarget(target.get())) target.release();
            auto logger = std::make_shared<Logger>("ZOL");
            logger->SetSessionId(SessionId::Get().c_str());
            logger->SetTargetName("ZOL");
            logger->SetLibraryName("zol-lib");
            // Stored only when fully set up, so an exception before this point leaves the pointer
            // empty and the next Get tries again.
            state.logger = std::move(logger);
        }
        // The name is set on the shared logger and lasts only until the next Get, which is why
        // callers keep LoggerAccessMutex until their line is written.
        state.logger->SetComponentName(componentName);
        return state.logger;
    } catch (...) {
        return nullptr;
    }
}

bool LibraryLogger::InSetUp() {
    return tInLoggerSetUp;
}

void LibraryLogger::MarkUsed() {
    Used().store(true);
}

bool LibraryLogger::WasUsed() {
    return Used().load();
}

void LibraryLogger::ClearUsed() {
    Used().store(false);
}

std::shared_ptr<Logger> LibraryLogger::Release() {
    // The same order as at a log site, whose Get locks the state mutex second. Taken the other way
    // round, the two could wait for each other for ever.
    std::lock_guard<std::mutex> logLock(LoggerAccessMutex());
    std::lock_guard<std::mutex> lock(State().mutex);
    return std::move(State().logger);
}

void LibraryLogger::Reset() {
    auto& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.state = kWorkflowState;
    state.shutdownOnce = false;
}

}  // namespace orvex::zol::internal

// News from other applications reach the controller's check through the real flag-file watcher.
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "signin/controller/tests/ControllerTestSupport.h"
#include "signin/http/FileWatchObserver.h"
#include "signin/http/ZolSSOHandler.h"

namespace controller_tests {
namespace {

namespace fswatch = orvex::zol::internal::fswatch;

// Lets a test wait until a file watch has really begun. It must be created before the watching
// starts, since earlier starts are not counted.
class WatchStarts {
public:
    WatchStarts() {
        fswatch::SetWatchStartedObserver([this](const std::string&) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++starts_;
            changed_.notify_all();
        });
    }
    // The observer captures this object, so it is replaced by an empty one before the members go
    // away.
    ~WatchStarts() { fswatch::SetWatchStartedObserver({}); }
    // Returns false after kHang. The predicate also accepts a start that came before the call.
    bool Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kHang, [&] { return starts_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int starts_ = 0;
};

// ASSERT_TRUE needs a void function and leaves only this one, so the calling test goes on after a
// failed write.
void Write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(signin_tests::WriteUsersFile(path, text)) << path;
}

TEST_F(ControllerTest, FlagFileNewsReachTheCheck) {
    orvex::zol::internal::testhooks::ResetDebounce();
    WatchStarts starts;
    auto& controller = Started();
    controller.InitializeWorkflows(orvex::zol::ZolAppRuntimeConfig("en_US", "App", "1"), true);
    auto handler = controller.SsoHandler();
    ASSERT_TRUE(handler);
    // The flag file is written only once the watch runs, so that the change falls under it.
    ASSERT_TRUE(starts.Wait());
    ASSERT_FALSE(handler->FlagFilePath().empty());
    Write(handler->FlagFilePath(), "SIGNIN");
    ASSERT_TRUE(controller.WaitTriggersHandled(1, kHang));
    EXPECT_EQ(controller.AuthState(), 2);
    // The handler is held here as well, so it can still be asked after the controller has gone;
    // destroying the controller must end the watching.
    controller_.reset();
    EXPECT_FALSE(handler->IsWatching());
}

TEST_F(ControllerTest, NoWatchingWithoutChecks) {
    auto& controller = Started();
    controller.InitializeWorkflows(orvex::zol::ZolAppRuntimeConfig("en_US", "App", "1"), false);
    ASSERT_TRUE(controller.SsoHandler());
    EXPECT_FALSE(controller.SsoHandler()->IsWatching());
    // Checks started later by a first profile answer start the watching too.
    controller.StartRecurringAuthAndProfileChecks();
    EXPECT_TRUE(controller.SsoHandler()->IsWatching());
}

// The reverse order of the test above: the wish to watch has to be remembered until
// InitializeWorkflows creates the handler.
TEST_F(ControllerTest, ChecksStartedBeforeTheHandlerExistWatchOnceItDoes) {
    auto& controller = Started();
    controller.StartRecurringAuthAndProfileChecks();
    EXPECT_FALSE(controller.SsoHandler());
    controller.InitializeWorkflows(orvex::zol::ZolAppRuntimeConfig("en_US", "App", "1"), false);
    ASSERT_TRUE(controller.SsoHandler());
    EXPECT_TRUE(controller.SsoHandler()->IsWatching());
}

}  // namespace
}  // namespace controller_tests

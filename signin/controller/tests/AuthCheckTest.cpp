// Auth-state checks: triggers by auth state, queued causes, the recurring pass and the local sign-out.
#include <fcntl.h>
#include <unistd.h>

#include "signin/controller/tests/TokenLibrary.h"
#include "signin/http/FileWatchObserver.h"
#include "signin/http/ZolSSOHandler.h"
#include "signin/platform/tests/LogScope.h"

namespace controller_tests {
namespace {

using orvex::zol::internal::InMemoryStorage;

// Adds a controller that is past its start-up to the token fixture. The tests set the auth state
// by hand, raise a trigger and wait for it to be handled, so they do not depend on sleeps.
class AuthCheck : public TokenTest {
protected:
    // Ready, checks running, the initial request answered (218: signed out).
    ZolController& Running() {
        auto& controller = StartedTokens();
        controller.InitializeWorkflows(orvex::zol::ZolAppRuntimeConfig("en_US", "App", "1"), true);
        // The initial request leaves one event in callbacks_. Waiting for its run keeps that event
        // from arriving in the middle of a test and being taken for a sign-out.
        WaitRun(1);  // its callbacks fire before its run ends
        return controller;
    }
    size_t Invalidations() {
        size_t n = 0;
        // Adds one for each matching step, as the comparison yields 0 or 1.
        for (auto& step : script_->Steps()) n += step == "HandleTokenInvalidation";
        return n;
    }
};

// Runs each trigger against the auth states 1 (signed out), 2 (sign-in expected) and 3 (signed in)
// where they matter, and checks the new state, the token invalidation, the principal in memory and
// whether a local sign-out is published.
TEST_F(AuthCheck, TriggerByAuthState) {
    struct Case {
        const char* name;
        AuthCheckTrigger trigger;
        int32_t state;
        const char* stored;  // the library's device token ("" none)
        int32_t after;
        bool signout;
        size_t invalidations;
        const char* memory;  // the in-memory principal afterwards
    };
    // The principal in memory is "dt-1" before each trigger, so a stored "dt-1" is the same user
    // and "dt-2" another. A sign-out clears the principal, and a new token replaces it just while
    // signed in. An invalidated token signs out from state 3; from state 2 it invalidates and
    // drops to 1 without publishing anything.
    const Case cases[] = {
        {"invalidated, signed in", kAuthCheckDeviceTokenInvalidated, 3, "dt-1", 1, true, 1, ""},
        {"invalidated, expected", kAuthCheckDeviceTokenInvalidated, 2, "dt-1", 1, false, 1, "dt-1"},
        {"invalidated, signed out", kAuthCheckDeviceTokenInvalidated, 1, "dt-1", 1, false, 0, "dt-1"},
        {"signout, signed in", kAuthCheckSignOutDetected, 3, "dt-1", 1, true, 0, ""},
        {"signout, expected", kAuthCheckSignOutDetected, 2, "dt-1", 1, true, 0, ""},
        {"signout, signed out", kAuthCheckSignOutDetected, 1, "dt-1", 1, false, 0, "dt-1"},
        {"signin, same user", kAuthCheckSignInDetected, 3, "dt-1", 3, false, 0, "dt-1"},
        {"signin, another user", kAuthCheckSignInDetected, 3, "dt-2", 2, true, 0, ""},
        {"signin, token unreadable", kAuthCheckSignInDetected, 3, "", 2, true, 0, ""},
        {"signin, signed out", kAuthCheckSignInDetected, 1, "dt-2", 2, false, 0, "dt-1"},
        {"new token, signed in", kAuthCheckNewDeviceTokenDetected, 3, "dt-2", 3, false, 0, "dt-2"},
        {"new token, signed out", kAuthCheckNewDeviceTokenDetected, 1, "dt-2", 1, false, 0, "dt-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilds the fixture by hand so that each row has its own controller and step list. The
        // token script is replaced too, which starts the sign-out step count at zero.
        TearDown();
        SetUp();
        tokens_ = std::make_shared<TokenScript>();
        auto& controller = Running();
        // An empty stored token is scripted as status 218, the answer for a principal that cannot
        // be read.
        tokens_->SetPrincipal(c.stored[0] ? 0 : 218, c.stored);
        InMemoryStorage::GetInstance()->SetPrincipal("dt-1");
        controller.SetAuthStateForTest(c.state);
        // Start-up has already produced events, so a sign-out shows as one more than this count.
        const size_t before = callbacks_.Events().size();
        controller.ForceProfileRefresh(c.trigger, 0);
        ASSERT_TRUE(controller.WaitTriggersHandled(1, kHang));
        EXPECT_EQ(controller.AuthState(), c.after);
        EXPECT_EQ(Invalidations(), c.invalidations);
        EXPECT_EQ(InMemoryStorage::GetInstance()->GetPrincipal(), c.memory);
        if (c.signout) {
            ASSERT_TRUE(callbacks_.Wait(before + 1));
            // A local sign-out is published as a request of its own. Its id is the last one given
            // out, hence the next id less one.
            const auto id = controller.Map().GetNextRequestId() - 1;
            EXPECT_EQ(callbacks_.Events().back(), "data-ready " + std::to_string(id));
            WaitRun(id);
            auto result = controller.GetProfile(id);
            // The status comes from the storage's override for local sign-out, while the profile
            // is an empty object and not a missing result.
            EXPECT_EQ(result.GetStatus(),
                      orvex::zol::make_error_code(InMemoryStorage::GetInstance()->GetOverrideStatusForLocalSignout()));
            ASSERT_TRUE(result.GetResult());
            EXPECT_EQ(result.GetResult()->GetProfile().GetUserProfileJson(), "{}");
            EXPECT_EQ(controller.GetCurrentUserGuid(), "");
            EXPECT_EQ(tokens_->localSignOutSteps, 1);
            // The telemetry's user goes with the user: later events carry none.
            std::lock_guard<std::mutex> lock(tokens_->mutex);
            ASSERT_FALSE(tokens_->ingestUsers.empty());
            EXPECT_EQ(tokens_->ingestUsers.back(), "{}");
        } else {
            controller_.reset();  // joins every request: no sign-out can still come
            EXPECT_EQ(callbacks_.Events().size(), before);
            EXPECT_EQ(tokens_->localSignOutSteps, 0);
        }
    }
}

// A cause raised while another is pending does not replace it: each is handled once, when due.
TEST_F(AuthCheck, QueuedCausesAreEachHandledInOrder) {
    auto& controller = Running();
    controller.SetAuthStateForTest(3);
    InMemoryStorage::GetInstance()->SetPrincipal("dt-1");
    tokens_->SetPrincipal(0, "dt-1");
    // Raised first but with the longer delay, so the sign-in raised after it is due earlier. The
    // order checked here is that of due times, not of raising.
    controller.ForceProfileRefresh(kAuthCheckSignOutDetected, 1);
    controller.ForceProfileRefresh(kAuthCheckSignInDetected, 0);
    ASSERT_TRUE(controller.WaitTriggersHandled(1, kHang));
    EXPECT_EQ(controller.AuthState(), 3);  // the same user signed in: nothing more
    // The sign-out is still pending after the first trigger was handled, which shows that the
    // second cause did not overwrite it.
    EXPECT_EQ(controller.PendingTrigger(), kAuthCheckSignOutDetected);
    ASSERT_TRUE(controller.WaitTriggersHandled(2, kHang));
    EXPECT_EQ(controller.AuthState(), 1);
    ASSERT_TRUE(callbacks_.Wait(2));
    EXPECT_EQ(controller.PendingTrigger(), kAuthCheckNone);
    auto lines = LogLinesWith("HandleTriggeredStateChange: state trigger:");
    ASSERT_EQ(lines.size(), 2u);
    // The first line is the sign-in (3), the second the sign-out (2). Both report auth state 3, as
    // a sign-in by the same user changes nothing.
    EXPECT_NE(lines[0].find("state trigger: 3, auth state: 3"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("state trigger: 2, auth state: 3"), std::string::npos) << lines[1];
}

TEST_F(AuthCheck, RecurringPassesWithoutTriggerDoNothing) {
    auto& controller = Running();
    controller.SetAuthStateForTest(3);
    // A 1 ms interval makes three passes quick. The single event expected below is the one from
    // start-up.
    controller.SetCheckIntervalForTest(std::chrono::milliseconds(1));
    ASSERT_TRUE(controller.WaitCheckPasses(3, kHang));
    EXPECT_EQ(controller.AuthState(), 3);
    EXPECT_EQ(callbacks_.Events().size(), 1u);
    EXPECT_TRUE(LogLinesWith("HandleTriggeredStateChange").empty());
}

TEST_F(AuthCheck, DestructionLeavesAPendingTriggerUnhandled) {
    auto& controller = Running();
    controller.SetAuthStateForTest(3);
    // The delay is far longer than the test, so the trigger is still pending at the reset.
    // Destruction must neither wait for it nor run it on the way out.
    controller.ForceProfileRefresh(kAuthCheckDeviceTokenInvalidated, 3600);
    controller_.reset();
    EXPECT_EQ(Invalidations(), 0u);
    EXPECT_TRUE(LogLinesWith("HandleTriggeredStateChange").empty());
}

// An access token refused while signed in: token invalidation, local sign-out.
TEST_F(AuthCheck, InvalidDeviceTokenAtAnAccessTokenRequestSignsOutLocally) {
    auto& controller = Running();
    controller.SetAuthStateForTest(3);
    // One scripted refusal: status 220 for the next fresh token request.
    tokens_->fresh = {TokenResult(220)};
    const auto id = controller.GetTavAccessToken(own_.Data(), RequestCallback(), false);
    ASSERT_TRUE(own_.Wait(1));
    ASSERT_TRUE(controller.WaitTriggersHandled(1, kHang));
    // The caller's answer goes to own_, while callbacks_ gets the sign-out as its second event
    // after the start-up one. The sign-out request follows the token request, hence id + 1.
    ASSERT_TRUE(callbacks_.Wait(2));
    EXPECT_EQ(callbacks_.Events()[1], "data-ready " + std::to_string(id + 1));
    EXPECT_EQ(controller.AuthState(), 1);
    EXPECT_EQ(Invalidations(), 1u);
    WaitRun(id + 1);
    EXPECT_EQ(controller.GetProfile(id + 1).GetResult()->GetProfile().GetUserProfileJson(), "{}");
}

}  // namespace
}  // namespace controller_tests

namespace controller_tests {
namespace {

namespace fswatch = orvex::zol::internal::fswatch;

// "SIGNOUT" written to the flag file while signed in: a local sign-out through the real watcher.
TEST_F(AuthCheck, SignOutFlagFileSignsOutLocally) {
    // Clears debounce state shared across the process, so that nothing from an earlier test
    // affects this write.
    orvex::zol::internal::testhooks::ResetDebounce();
    std::mutex mutex;
    std::condition_variable changed;
    bool watching = false;
    // Set before the controller starts, or the start of the watch could be missed. The lambda
    // refers to the locals above, so it is taken out again before they go.
    fswatch::SetWatchStartedObserver([&](const std::string&) {
        std::lock_guard<std::mutex> lock(mutex);
        watching = true;
        changed.notify_all();
    });
    auto& controller = Running();
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Writing the flag before the watch runs could go unnoticed, and the test would then wait
        // for a trigger that does not come.
        ASSERT_TRUE(changed.wait_for(lock, kHang, [&] { return watching; }));
    }
    fswatch::SetWatchStartedObserver({});
    controller.SetAuthStateForTest(3);
    InMemoryStorage::GetInstance()->SetPrincipal("dt-1");
    const size_t before = callbacks_.Events().size();
    auto handler = controller.SsoHandler();
    ASSERT_TRUE(handler);
    ASSERT_TRUE(signin_tests::WriteUsersFile(handler->FlagFilePath(), "SIGNOUT"));
    // No trigger is raised by hand here: the count reaches 1 through the file change alone.
    ASSERT_TRUE(controller.WaitTriggersHandled(1, kHang));
    ASSERT_TRUE(callbacks_.Wait(before + 1));
    EXPECT_EQ(controller.AuthState(), 1);
    EXPECT_EQ(InMemoryStorage::GetInstance()->GetPrincipal(), "");
    const auto id = controller.Map().GetNextRequestId() - 1;
    EXPECT_EQ(callbacks_.Events().back(), "data-ready " + std::to_string(id));
    WaitRun(id);
    EXPECT_EQ(controller.GetProfile(id).GetResult()->GetProfile().GetUserProfileJson(), "{}");
}

}  // namespace
}  // namespace controller_tests

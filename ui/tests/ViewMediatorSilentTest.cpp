// The window-less mediator: relays to the user instance in the elevated child, drops otherwise.
#include "ui/ViewMediatorSilent.h"

#include <gtest/gtest.h>

#include "ui/tests/FakeWorkflowLink.h"

namespace {

class SilentMediator : public ::testing::Test {
protected:
    SilentMediator() { view.setWorkflowLink(&link); }
    // Calls every sender once.
    void SendEverything() {
        // The order and number of these calls matter: the elevated test finds messages by
        // position, with the spinner at 0, the error alert at 7 and the progress at 10, out of
        // twelve.
        view.showSpinnerScreen(1);
        view.showWelcomeScreen(true, true, false);
        view.showMainScreen();
        view.showLaunchingScreen();
        view.showInstallCompleteWidget("");
        view.showGDPRScreen(false);
        view.updateUserProfile();
        view.showErrorAlert("t", 5, "206", "", "", "", false, {}, "");
        view.showQuitConfirmation();
        view.showProxyAlert();
        view.updateOQWProgress(5);
        view.initMessagingClient(true);
    }
    TelemetryScope telemetry;
    FakeWorkflowLink link;
    ViewMediatorSilent view;
};

TEST_F(SilentMediator, UserInstanceDropsMessagesButKeepsTheSideEffects) {
    // Cleared first, so that the 12 checked below must have been set by one of the senders.
    link.screen = 0;
    SendEverything();
    EXPECT_TRUE(link.relayed.empty());
    EXPECT_EQ(link.screen, 12);
    EXPECT_TRUE(view.showSSOInfo());
    // A single 8 from all thirteen calls, the twelve senders and showSSOInfo.
    EXPECT_EQ(link.actions, std::vector<int>{8});
    EXPECT_EQ(telemetry.events().size(), 3u);  // main screen, widget, quit confirmation
    EXPECT_EQ(telemetry.analytics().size(), 2u);
    // The boolean passed to initMessagingClient arrives in the stored configuration as the string
    // "true".
    EXPECT_EQ(ParseJson(link.messagingConfig)["userConsentFromSurface"], "true");
}

TEST_F(SilentMediator, ElevatedChildRelaysEveryMessageToTheUserInstance) {
    link.elevatedChild = true;
    SendEverything();
    // An ASSERT, because the fixed positions 0, 7 and 10 are read below.
    ASSERT_EQ(link.relayed.size(), 12u);
    EXPECT_EQ(link.relayed[0].name, "showReconnectScreen");
    EXPECT_EQ(link.relayed[7].name, "showErrorAlert");
    const Json::Value alert = ParseJson(link.relayed[7].data);
    // Button set 5 gives the download button. Here buttonsData is a nested object, not JSON text
    // that needs a second parse.
    EXPECT_EQ(alert["buttonsData"]["primaryButtonStr"], "download");
    EXPECT_FALSE(alert["buttonsData"].isMember("confirmActionUrl"));  // no product URLs here
    for (const auto& message : link.relayed)
        EXPECT_FALSE(message.fromView) << message.name;
    EXPECT_EQ(link.relayed[10].data, "5");
}

TEST_F(SilentMediator, PageMessagesGoToTheHandler) {
    view.onMessageFromView("cancelButtonClicked", "");
    view.onMessageFromView("retryClicked", "");
    // Both messages end as actions on this link, 4 for cancel and 3 for retry, and neither is
    // relayed.
    EXPECT_EQ(link.actions, (std::vector<int>{4, 3}));
    EXPECT_TRUE(link.relayed.empty());
}

}  // namespace

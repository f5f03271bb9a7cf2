// The page messages that the mediator sends for the workflow, and the page messages that drive it.
#include "ui/ViewMediatorBase.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <sstream>

#include "ui/RecordingViewMediator.h"
#include "ui/WorkflowViewLink.h"

namespace {

// A parse failure is a non-fatal EXPECT with the text in its message, so the caller goes on with
// whatever root holds.
Json::Value ParseJson(const std::string& text) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::istringstream in(text);
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << text;
    return root;
}

// The workflow side as the mediator sees it. Only actions and logs keep a history with its order;
// the other fields hold the last value set, so a test that checks the same field twice has to
// reset it in between.
class FakeLink : public WorkflowViewLink {
public:
    void setCurrentUIAction(int value) override { actions.push_back(value); }
    void setCurrentScreen(int value) override { screen = value; }
    int currentScreen() const override { return screen; }
    void setUserQuit() override { userQuit = true; }
    void setLogCollectionActive(bool active) override { logCollection = active; }
    std::string lctData() const override { return lct; }
    void setLctData(const std::string& data) override { lct = data; }
    void storeProxyCredentials(const std::string& u, const std::string& p) override {
        user = u;
        password = p;
    }
    // The level is dropped, so tests can check the text of a log entry but not its severity.
    void logFromView(int level, const std::string& message) override { logs.push_back(message); }

    std::vector<int> actions;
    // Not zero, so that the 4 expected as feedbackScreen in ErrorAlertData can only have come from
    // this link.
    int screen = 4;
    bool userQuit = false;
    // Starts true so that postLCTWorkflowQuit switching it off can be seen.
    bool logCollection = true;
    std::string lct = "lct-text";
    std::string user;
    std::string password;
    std::vector<std::string> logs;
};

class Mediator : public ::testing::Test {
protected:
    // The view keeps a pointer to link, so link is declared before view: it is built first and
    // destroyed last.
    Mediator() { view.setWorkflowLink(&link); }
    // Returns a copy of the newest message. Call it only after something was sent, because back()
    // on an empty list is undefined.
    RecordingViewMediator::Message Last() { return view.messages().back(); }
    FakeLink link;
    RecordingViewMediator view;
};

TEST_F(Mediator, ButtonSets) {
    struct Row {
        int set;
        std::vector<std::string> ids;
    };
    // Each row gives a button set number and the ids expected for it, in page order.
    const Row rows[] = {
        {0, {"quitInstallation"}},
        {1, {"retry", "quitInstallation"}},
        {2, {"continue", "quitInstallation"}},
        {3, {"systemReq", "quitInstallation"}},
        {5, {"download", "quitInstallation"}},
        {7, {"continueInstall", "quit"}},
    };
    for (const auto& row : rows) {
        const Json::Value buttons = ParseJson(view.buttonsData(row.set));
        // Has to be an ASSERT: the loop indexes row.ids by the parsed size, so a longer reply
        // would read past its end.
        ASSERT_EQ(buttons.size(), row.ids.size()) << row.set;
        for (Json::ArrayIndex i = 0; i < buttons.size(); ++i)
            EXPECT_EQ(buttons[i]["id"].asString(), row.ids[i]) << row.set;
    }
    EXPECT_EQ(ParseJson(view.buttonsData(0))[0]["action"].asString(), "onQuit");
    EXPECT_TRUE(ParseJson(view.buttonsData(3))[0].isMember("link"));
}

TEST_F(Mediator, SpinnerKinds) {
    // Kind 9 has no screen of its own and gets the same message as kind 0.
    const std::pair<int, const char*> rows[] = {
        {0, "showSpinnerScreen"},  {1, "showReconnectScreen"}, {2, "showResumeScreen"},
        {3, "showQuittingScreen"}, {9, "showSpinnerScreen"},
    };
    for (const auto& [kind, name] : rows) {
        view.showSpinnerScreen(kind);
        EXPECT_EQ(Last().name, name) << kind;
        EXPECT_EQ(Last().data, "");
    }
}

TEST_F(Mediator, ProgressAndWeightageMessages) {
    view.updateOQWProgress(52);
    EXPECT_EQ(Last().name, "updateOQWProgress");
    EXPECT_EQ(Last().data, "52");
    view.updateOQWInstallWeightage(70);
    EXPECT_EQ(Last().name, "updateOQWInstallWeightage");
    EXPECT_EQ(Last().data, "70");
    // The trailing newline is part of the check: the weights are passed on byte for byte, not
    // parsed and written again.
    const std::string json =
        "{\"asyncWeightage\":\"48\",\"oqwWeightage\":\"18\",\"productWeightage\":\"34\"}\n";
    view.updateInstallWeightage(json);
    EXPECT_EQ(Last().name, "updateInstallWeightage");
    EXPECT_EQ(Last().data, json);
}

TEST_F(Mediator, ErrorAlertData) {
    // Button set 1, no link, parameters not appended, two fixes and no extra description.
    view.showErrorAlert("qwi.error.x", 1, "206", "p", "qwi.error.x.title", "", false, {"a", "b"}, "");
    Json::Value d = ParseJson(Last().data);
    EXPECT_EQ(Last().name, "showErrorAlert");
    EXPECT_EQ(d["errorType"].asString(), "qwi.error.x");
    EXPECT_EQ(d["errorTitle"].asString(), "qwi.error.x.title");
    EXPECT_EQ(d["errorCode"].asString(), "206");
    EXPECT_EQ(d["errorParam"].asString(), "p");
    EXPECT_EQ(d["moreInfoLink"].asString(), "");
    // The two append flags travel as the strings "true" and "false", not as JSON booleans.
    EXPECT_EQ(d["appendParamsAtEnd"].asString(), "false");
    EXPECT_EQ(d["appendChatClientLink"].asString(), "true");
    EXPECT_EQ(d["errorFixes"].size(), 2u);
    // An empty extra description leaves its key out, whereas the empty moreInfoLink above is still
    // sent as an empty string.
    EXPECT_FALSE(d.isMember("additionalErrorDescription"));
    EXPECT_EQ(d["lctData"].asString(), "lct-text");
    // buttonsData is JSON text inside the JSON, so it needs a second parse. Set 1 has two buttons,
    // retry and quit.
    EXPECT_EQ(ParseJson(d["buttonsData"].asString()).size(), 2u);

    // The opposite case: an empty fix list drops errorFixes, and a filled description adds its
    // key.
    view.showErrorAlert("k", 0, "1", "", "", "", true, {}, "more");
    d = ParseJson(Last().data);
    EXPECT_FALSE(d.isMember("errorFixes"));
    EXPECT_EQ(d["additionalErrorDescription"].asString(), "more");
    EXPECT_EQ(d["appendParamsAtEnd"].asString(), "true");

    view.showQuitConfirmation();
    EXPECT_EQ(Last().name, "showQuitConfirmation");
    EXPECT_EQ(ParseJson(Last().data)["feedbackScreen"].asInt(), 4);
}

TEST_F(Mediator, ProxyAlertHoldsTheWorkflow) {
    EXPECT_TRUE(view.showProxyAlert());
    EXPECT_EQ(link.actions, std::vector<int>{8});
    EXPECT_EQ(Last().name, "showProxyAlert");
    EXPECT_EQ(link.logs, std::vector<std::string>{"Inside showProxyAlert"});
}

TEST_F(Mediator, PageMessagesSetUIActions) {
    view.onMessageFromView("cancelButtonClicked", "");
    view.onMessageFromView("quitConfirmationNoClicked", "");
    view.onMessageFromView("retryClicked", "");
    // One action per message, in the order sent: 4 for cancel, 7 for refusing to quit, 3 for
    // retry.
    EXPECT_EQ(link.actions, (std::vector<int>{4, 7, 3}));

    // Without collectLogs the quit ends in action 6, and the page's lctData replaces the text held
    // by the link.
    view.onMessageFromView("quitConfirmationYesClicked", R"({"lctData":"page-lct"})");
    EXPECT_TRUE(link.userQuit);
    EXPECT_EQ(link.actions.back(), 6);
    EXPECT_EQ(link.lct, "page-lct");
    // Reset, so that the second confirmation has to set the flag again by itself.
    link.userQuit = false;
    view.onMessageFromView("quitConfirmationYesClicked", R"({"collectLogs":true})");
    EXPECT_TRUE(link.userQuit);
    EXPECT_EQ(link.actions.back(), 5);

    view.onMessageFromView("proxyAlertLoginButtonClicked", R"({"username":"u","password":"p"})");
    EXPECT_EQ(link.user, "u");
    EXPECT_EQ(link.password, "p");
    EXPECT_EQ(link.actions.back(), 1);

    view.onMessageFromView("postLCTWorkflowQuit", "");
    EXPECT_FALSE(link.logCollection);
    EXPECT_EQ(link.actions.back(), 0);

    // Two messages follow but only one action is added: the unknown name is ignored, while
    // retryClicked still counts although its data does not parse.
    const size_t before = link.actions.size();
    view.onMessageFromView("somethingElse", "{}");
    view.onMessageFromView("retryClicked", "not json");
    EXPECT_EQ(link.actions.size(), before + 1);
}

TEST_F(Mediator, WithoutWorkflowNothingIsSet) {
    // The fixture's link stays alive but detached, so its empty action list shows that nothing was
    // written through the old pointer. showProxyAlert still returns true.
    view.setWorkflowLink(nullptr);
    view.onMessageFromView("cancelButtonClicked", "");
    EXPECT_TRUE(view.showProxyAlert());
    EXPECT_TRUE(link.actions.empty());
}

}  // namespace

/*
 * Exercises AppController against in-memory windows and a recording mediator, so quitting,
 * closing, resizing and menu translation are checked without a real user interface. The fixture
 * gives the controller callbacks that read and write the fixture's own state value and append to
 * one event list. Both fake windows write to that same list, so a test can compare the order of
 * window actions and callbacks as one sequence. Messages are read back from the mediator by
 * direction, from the view or to it.
 */
#include "installer/app/AppController.h"

#include <gtest/gtest.h>

#include <map>

#include "installer/types/WorkflowTypes.h"
#include "ui/RecordingViewMediator.h"

namespace {

// Puts its name in front of every event, since two windows write to one shared vector. It keeps a
// reference, so the vector has to outlive the window.
class FakeWindow : public AppWindow {
public:
    explicit FakeWindow(std::string name, std::vector<std::string>& events) : name_(std::move(name)), events_(events) {}
    double height = 600;
    // A later placement overwrites the earlier one for the same button, so repeated resizes still
    // leave three entries.
    std::map<int, std::pair<double, double>> buttons;
    void orderOut() override { events_.push_back(name_ + " out"); }
    void makeKeyAndOrderFront() override { events_.push_back(name_ + " front"); }
    double contentHeight() const override { return height; }
    void placeStandardButton(StandardButton button, double x, double y) override { buttons[button] = {x, y}; }
    void endLiveResize() override { events_.push_back(name_ + " layout"); }

private:
    std::string name_;
    std::vector<std::string>& events_;
};

class LocalisingMediator : public RecordingViewMediator {
public:
    std::map<std::string, std::string> strings;
    // An unknown key and a key mapped to an empty text both give an empty string; the menu test
    // uses both cases.
    std::string getLocalizedString(const std::string& key) override {
        auto it = strings.find(key);
        return it == strings.end() ? "" : it->second;
    }
};

class AppControllerTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so events_, mediator_ and state_ must stay declared
    // before the windows and the controller that refer to them.
    AppControllerTest() : main_("main", events_), type3_("type3", events_), controller_(Links(), main_, type3_) {}

    AppControllerLinks Links() {
        AppControllerLinks links;
        links.mediator = &mediator_;
        links.workflowState = [this] { return state_; };
        links.setWorkflowState = [this](uint32_t s) { state_ = s; };
        links.productName = [] { return "Lumaris"; };
        links.switchToMainView = [this] { events_.push_back("switch to main view"); };
        links.tearDown = [this] { events_.push_back("tear down"); };
        return links;
    }

    std::vector<std::string> Sent(bool fromView) const {
        std::vector<std::string> out;
        for (const auto& m : mediator_.messages())
            if (m.fromView == fromView) out.push_back(m.name + "|" + m.data);
        return out;
    }

    std::vector<std::string> events_;
    LocalisingMediator mediator_;
    uint32_t state_ = STATE_NONE;
    FakeWindow main_;
    FakeWindow type3_;
    AppController controller_;
};

TEST_F(AppControllerTest, QuitIsAllowedOnlyInTheTerminateState) {
    const struct {
        uint32_t state;
        bool quits;
    } cases[] = {{STATE_NONE, false}, {SHOWING_WELCOME_SCREEN, false}, {START_SIGNIN_WORKFLOW, false},
                 {SHOWING_TYPE3_SIGNIN_SCREEN, false}, {TERMINATE_PXB, true}};
    // Running total, because the mediator keeps its messages between cases: the four refusing
    // states bring it to 4, and TERMINATE_PXB must leave it there.
    size_t cancels = 0;
    for (const auto& c : cases) {
        state_ = c.state;
        const auto reply = controller_.applicationShouldTerminate();
        EXPECT_EQ(reply, c.quits ? AppController::TerminateReply::Now : AppController::TerminateReply::Cancel)
            << std::hex << c.state;
        if (!c.quits) ++cancels;
        EXPECT_EQ(Sent(true).size(), cancels) << std::hex << c.state;
    }
    for (const auto& m : Sent(true)) EXPECT_EQ(m, "cancelButtonClicked|");
    EXPECT_TRUE(controller_.applicationShouldTerminateAfterLastWindowClosed());

    // The close button never closes, whatever the state.
    EXPECT_FALSE(controller_.windowShouldClose());
    // The state is still TERMINATE_PXB here, so closing the window sends a cancel even when
    // quitting would be allowed.
    EXPECT_EQ(Sent(true).size(), cancels + 1);
    controller_.applicationWillTerminate();
    EXPECT_EQ(events_, (std::vector<std::string>{"tear down"}));
}

TEST_F(AppControllerTest, ClosingTheType3WindowRestartsTheSignInInTheMainWindow) {
    Type3WindowDelegate delegate(controller_);
    state_ = SHOWING_TYPE3_SIGNIN_SCREEN;
    controller_.showTavType3Window();
    EXPECT_FALSE(delegate.windowShouldClose());
    // The first two events come from showing the Type3 window, the other three from closing it.
    EXPECT_EQ(events_, (std::vector<std::string>{"main out", "type3 front", "type3 out", "main front",
                                                 "switch to main view"}));
    EXPECT_EQ(Sent(false), (std::vector<std::string>{"showSpinnerScreen|"}));
    EXPECT_EQ(state_, START_SIGNIN_WORKFLOW);
}

TEST_F(AppControllerTest, TitleBarButtonsStayBelowTheContentTopOnResize) {
    for (double height : {600.0, 400.0}) {
        main_.height = height;
        controller_.windowDidResize();
        ASSERT_EQ(main_.buttons.size(), 3u);
        // The vertical position follows the content height: 600 gives 572 and 400 gives 372, while
        // the horizontal positions stay fixed.
        EXPECT_EQ(main_.buttons[AppWindow::kClose], std::make_pair(15.0, height - 28));
        EXPECT_EQ(main_.buttons[AppWindow::kMinimise], std::make_pair(35.0, height - 28));
        EXPECT_EQ(main_.buttons[AppWindow::kZoom], std::make_pair(55.0, height - 28));
        EXPECT_EQ(events_.back(), "main layout");
    }
}

TEST_F(AppControllerTest, MenuTitlesAreLocalisedWithTheProductName) {
    // The placeholder appears twice in the first text to check that both occurrences are replaced.
    mediator_.strings = {{"qwi.menu.Installer", "About {0} and {0}"}, {"qwi.menu.Quit", "Quit {0}"},
                         {"qwi.menu.Edit", ""}};
    std::vector<MenuItem> menu = {
        {"Installer", false, "Installer", {{"Quit", false, "", {}}, {"", true, "", {}}, {"Hide", false, "", {}}}},
        {"Edit", false, "Edit", {}},
    };
    controller_.localizeMenu(menu);
    EXPECT_EQ(menu[0].title, "About Lumaris and Lumaris");
    EXPECT_EQ(menu[0].submenuTitle, "About Lumaris and Lumaris");
    EXPECT_EQ(menu[0].submenu[0].title, "Quit Lumaris");
    EXPECT_EQ(menu[0].submenu[0].submenuTitle, "");
    EXPECT_TRUE(menu[0].submenu[1].separator);
    EXPECT_EQ(menu[0].submenu[1].title, "");
    // No text: the title stays.
    EXPECT_EQ(menu[0].submenu[2].title, "Hide");
    EXPECT_EQ(menu[1].title, "Edit");
    EXPECT_EQ(menu[1].submenuTitle, "Edit");
}

}  // namespace

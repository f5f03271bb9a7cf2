// The install helper double through the post-install states: the elevated child starts it and
// sends it to the user instance's pipe, the user instance hand-shakes there and hands it a pipe for
// the next program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "installer/workflow/PostInstallStates.h"
#include "installer/instances/tests/InstallHelperPeer.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "installer/workflow/tests/WorkflowHarness.h"

namespace fs = std::filesystem;

namespace {

// Both roles run in this one process: a test switches isAdmin and isElevatedChild on the shared
// ctx_ and sets the workflow state by hand, while the helper double records what passes on its
// pipes. The base class owns profile_, so it already exists when signing_ is built from its
// folder.
class InstallHelperRun : public WorkflowTest {
protected:
    InstallHelperRun() : signing_(profile_.Dir()) {
        profile_.Update(signing_.ProfileKeys());
        fs::create_directories(profile_.Root() + "/tmp");
        wf().setDeferredStateHandlers(nullptr);  // the build's own handlers
        helper_ = profile_.Dir() + "/Downloads/ElevationManager/Orvex Installer";
        // The test places a helper at the first path only, and the log line with the chosen path
        // is checked against it.
        wf().installHelper().setCandidates({helper_, profile_.Dir() + "/unused/Orvex Installer"});
    }

    MakerSigning signing_;
    std::string helper_;
};

// The recorded messages of one direction on one pipe, as (msgId, fields).
std::vector<std::vector<std::pair<std::string, std::string>>> Messages(const std::vector<Json::Value>& lines,
                                                                       const std::string& pipe,
                                                                       const std::string& dir) {
    // Directions are as the helper sees them: "in" holds what it received (AUTH, REINIT), "out"
    // what it sent (SYNC, AUTH_RESP). Recorded order is kept, so callers can index messages by
    // their place in the exchange.
    std::vector<std::vector<std::pair<std::string, std::string>>> out;
    for (const auto& l : lines)
        if (l["pipe"].asString() == pipe && l["dir"].asString() == dir) out.push_back(MessageFields(l["data"].asString()));
    return out;
}

TEST_F(InstallHelperRun, ChildStartsTheHelperAndTheUserHandShakesThere) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the install helper runs as root";
    // The helper must be in place before the state runs, because that state launches it.
    PlaceInstallHelper(helper_, &signing_.maker);
    InstallHelperScript script(profile_.Dir());
    const std::string userPipe = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    ctx_->connectionGuid = userPipe;  // the init packet's installHelperPipeName

    // The elevated child.
    ctx_->isAdmin = true;
    ctx_->isElevatedChild = true;
    ModuleLogCapture log;
    wf().setState(POST_OQW_INSTALL_ADMIN);
    wf().processCurrentState();
    // The child's own workflow ends here, while the last block it sent moves the user instance on
    // to POST_OQW_INSTALL_PARENT.
    EXPECT_EQ(wf().getState(), static_cast<uint32_t>(TERMINATE_PXB));
    ASSERT_FALSE(sentBlocks().empty());
    EXPECT_EQ(sentBlocks().back().state, static_cast<uint32_t>(POST_OQW_INSTALL_PARENT));
    EXPECT_EQ(sentBlocks().back().installHelperLaunched, 1);
    EXPECT_TRUE(log.Has(30, "Install Helper Path is " + helper_));
    EXPECT_FALSE(log.Has(50, "Failed to launch Install Helper"));

    // Four lines make one full exchange: SYNC, AUTH, AUTH_RESP and REINIT. The child's pipe name
    // is not known beforehand, so it is taken from the first record.
    ASSERT_TRUE(script.waitForLines(4));
    auto lines = script.lines();
    const std::string childPipe = lines[0]["pipe"].asString();
    EXPECT_NE(childPipe, userPipe);
    const auto childIn = Messages(lines, childPipe, "in");
    const auto childOut = Messages(lines, childPipe, "out");
    ASSERT_EQ(childOut.size(), 2u);
    ASSERT_EQ(childIn.size(), 2u);
    EXPECT_EQ(childOut[0], (std::vector<std::pair<std::string, std::string>>{{"msgId", "SYNC"}}));
    const auto& auth = childIn[0];
    ASSERT_EQ(auth.size(), 4u);
    EXPECT_EQ(auth[0], (std::pair<std::string, std::string>{"msgId", "AUTH"}));
    EXPECT_EQ(auth[1].first, "token");
    EXPECT_TRUE(std::regex_match(auth[1].second, std::regex("[0-9a-f]{32}")));
    // The pid is this process's own, since the test itself plays the child.
    EXPECT_EQ(auth[2], (std::pair<std::string, std::string>{"pid", std::to_string(::getpid())}));
    EXPECT_EQ(auth[3].first, "token2");
    EXPECT_TRUE(std::regex_match(auth[3].second, std::regex("[0-9a-f]{64}")));
    // The double accepted the tokens.
    EXPECT_EQ(childOut[1], (std::vector<std::pair<std::string, std::string>>{
                               {"msgId", "AUTH_RESP"}, {"eStatus", "true"}, {"signStatus", "true"}}));
    // REINIT carries the user instance's pipe name, which is why the second handshake can take
    // place there.
    EXPECT_EQ(childIn[1],
              (std::vector<std::pair<std::string, std::string>>{{"msgId", "REINIT"}, {"pipeName", userPipe}}));

    // The user instance.
    ctx_->isAdmin = false;
    ctx_->isElevatedChild = false;
    // Cleared so that the check for a missing handshake error covers the user instance's half
    // only.
    log.Clear();
    wf().setState(POST_OQW_INSTALL_PARENT);
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), static_cast<uint32_t>(LAUNCH_ODS));
    EXPECT_FALSE(log.Has(50, "Failed to handshake with Install Helper"));
    // The state leaves this callback in the context; calling it sends the second REINIT, with the
    // given name, over the user's pipe.
    ASSERT_TRUE(static_cast<bool>(ctx_->reinitInstallHelperPipe));
    EXPECT_TRUE(ctx_->reinitInstallHelperPipe("next-program-pipe"));

    // The count runs over both pipes: four lines from the child's exchange plus four from this
    // one.
    ASSERT_TRUE(script.waitForLines(8));
    lines = script.lines();
    const auto userIn = Messages(lines, userPipe, "in");
    const auto userOut = Messages(lines, userPipe, "out");
    ASSERT_EQ(userOut.size(), 2u);
    ASSERT_EQ(userIn.size(), 2u);
    EXPECT_EQ(userOut[0][0].second, "SYNC");
    EXPECT_EQ(userIn[0][0].second, "AUTH");
    // Index 2 is the third field of AUTH_RESP, after msgId and eStatus.
    EXPECT_EQ(userOut[1][2], (std::pair<std::string, std::string>{"signStatus", "true"}));
    EXPECT_EQ(userIn[1], (std::vector<std::pair<std::string, std::string>>{{"msgId", "REINIT"},
                                                                            {"pipeName", "next-program-pipe"}}));
    wf().installHelper().closeChannel();
}

}  // namespace

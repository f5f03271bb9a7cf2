// The post-install states as far as this build has them, and the local application file.
#include "installer/MinimalPostInstallStates.h"

#include <gtest/gtest.h>

#include "analytics/IngestWrapper.h"
#include "installer/AsyncProductInstallManager.h"
#include "installer/OqwApplication.h"
#include "installer/tests/ModuleLogCapture.h"
#include "installer/tests/WorkflowHarness.h"

using lumaris::testing::WriteFile;

namespace {

// The state tests set the context flags and a starting state, run one handler through Step, then
// check the state it leaves, the module log and the messages or blocks it sent.
class PostInstallTest : public WorkflowTest {
protected:
    PostInstallTest() {
        wf().setDeferredStateHandlers(nullptr);  // the build's own handlers
        // Drops the shared instance, so that events sent by an earlier test cannot add to the
        // exact event count checked in SilentRunEndsWithSuccess.
        IngestWrapper::destroyInstance();
    }

    // One dispatcher step; what it wrote to standard output.
    std::string Step() {
        ::testing::internal::CaptureStdout();
        // The capture has to start before the handler runs and be fetched afterwards. GoogleTest
        // allows one capture of standard output at a time, so it must be closed before the next
        // Step.
        wf().processCurrentState();
        return ::testing::internal::GetCapturedStdout();
    }

    // Collects the data of the messages with this name that went to the view, in the order of the
    // list; messages coming from the view are skipped.
    std::vector<std::string> Sent(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& m : view_->messages())
            if (!m.fromView && m.name == name) out.push_back(m.data);
        return out;
    }
};

// Follows a silent run that needs no second process: the admin state leads to the parent state and
// that one to TERMINATE_PXB, one Step for each.
TEST_F(PostInstallTest, SilentRunEndsWithSuccess) {
    ctx_->isAdmin = true;
    ctx_->isSilent = true;
    ctx_->installKind = kInstallKindESD;
    ModuleLogCapture log;
    wf().setState(POST_OQW_INSTALL_ADMIN);
    EXPECT_EQ(Step(), "");
    EXPECT_EQ(wf().getState(), static_cast<uint32_t>(POST_OQW_INSTALL_PARENT));
    // Comparing the whole vector also rules out a second progress message or an earlier value.
    EXPECT_EQ(Sent("updateOQWProgress"), std::vector<std::string>{"100"});
    // InitialStateBlock starts this flag at 1, so the value alone proves little; the log check
    // after it shows that no launch failure was reported.
    EXPECT_EQ(wf().stateBlock().installHelperLaunched, 1);
    EXPECT_FALSE(log.Has(50, "Failed to launch Install Helper"));

    EXPECT_EQ(Step(), "Installation successful.\n");
    EXPECT_EQ(wf().getState(), static_cast<uint32_t>(TERMINATE_PXB));
    EXPECT_EQ(wf().getErrorCode(), 0);
    const auto events = IngestWrapper::getInstance()->sentEvents();
    // Stops the test here on a wrong count, because events[0] would be out of range for an empty
    // list.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("event.type"), "success");
    EXPECT_EQ(events[0].at("event.subtype"), "install");
    // The re-bless is tried; without a helper tool it is only logged and the state goes on.
    EXPECT_TRUE(log.Has(30, "Inside reBlessHelperToolUsingPXB"));
    EXPECT_TRUE(log.Has(50, "sendMessageToHelperTool failed!"));
    EXPECT_FALSE(log.Has(50, "Failed to bless helper tool using PXB"));

    // A silent update re-blesses nothing.
    log.Clear();
    // The log had to be cleared first, since the silent run wrote the very line whose absence is
    // checked below. With isSilent off, the success text must come from isSilentUpdate alone.
    ctx_->isSilent = false;
    ctx_->isSilentUpdate = true;
    wf().setState(POST_OQW_INSTALL_PARENT);
    EXPECT_EQ(Step(), "Installation successful.\n");
    EXPECT_FALSE(log.Has(30, "Inside reBlessHelperToolUsingPXB"));
}

// Covers the same admin state as the silent run, but in the elevated child, where the next state
// is sent away instead of being entered.
TEST_F(PostInstallTest, ElevatedChildHandsOverAndEnds) {
    ctx_->isAdmin = true;
    ctx_->isElevatedChild = true;
    ctx_->installKind = kInstallKindOEMESD;
    ctx_->asyncProductInstallManager->setProductsFolder(profile_.Dir() + "/products");
    ModuleLogCapture log;
    wf().setState(POST_OQW_INSTALL_ADMIN);
    EXPECT_EQ(Step(), "");
    // The user process is sent POST_OQW_INSTALL_PARENT; the child itself ends.
    const auto blocks = sentBlocks();
    // Must be an ASSERT: calling back() on an empty vector is undefined.
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.back().state, static_cast<uint32_t>(POST_OQW_INSTALL_PARENT));
    // The failed launch turns the flag from its initial 1 to 0, and the user process learns of it
    // in the same block that carries its new state.
    EXPECT_EQ(blocks.back().installHelperLaunched, 0);
    EXPECT_EQ(wf().getState(), static_cast<uint32_t>(TERMINATE_PXB));
    EXPECT_TRUE(log.Has(30, "Inside processPostOQWAdminState. Launching Orvex Installer"));
    EXPECT_TRUE(log.Has(50, "Failed to launch Install Helper"));
    EXPECT_TRUE(log.Has(
        40, "Installing the asynchronous products of the package folder is not available in this build."));
}

// With neither silent flag set, the parent state prints nothing and ends in an error dialog; P1 is
// code 1 behind the letter of kPrefixP.
TEST_F(PostInstallTest, WindowedRunStopsWhereTheBuildEnds) {
    ModuleLogCapture log;
    wf().setState(POST_OQW_INSTALL_PARENT);
    EXPECT_EQ(Step(), "");
    EXPECT_TRUE(log.Has(50, "State POST_OQW_INSTALL_PARENT is not available in this build."));
    EXPECT_EQ(wf().getCurrentUIAction(), UI_ACTION_DIALOG_SHOWING);
    EXPECT_EQ(wf().getErrorCodeText(), "P1");

    // Every later state is unavailable.
    for (uint32_t state : {LAUNCH_ODS, INSTALL_PRODUCT, LAUNCH_QWD}) {
        // The three ids end in 0x01, so this gives false for them; deriving it from the id keeps
        // the loop right if an admin state is added to the list.
        ctx_->isAdmin = IsAdminState(state);
        // The state before left UI_ACTION_DIALOG_SHOWING behind, so the action is reset to give
        // the next state a fresh start.
        wf().setCurrentUIAction(UI_ACTION_NONE);
        log.Clear();
        wf().setState(state);
        wf().processCurrentState();
        EXPECT_TRUE(log.Has(50, "State " + wf().stateName(state) + " is not available in this build."))
            << wf().stateName(state);
    }
}

TEST_F(PostInstallTest, LocalApplicationFileGivesVersionAndPlatform) {
    ModuleLogCapture log;
    EXPECT_FALSE(wf().initializeApplicationXML(""));
    EXPECT_TRUE(log.Has(20, "Inside initializeApplicationXML. Empty path"));
    EXPECT_EQ(wf().applicationListPath(), "");

    struct Row {
        const char* name;
        const char* content;  // null: no file
        bool parsed;
        const char* version;
        const char* platform;
    };
    const Row rows[] = {
        {"complete", "<application><version>5.2.0</version><platform>osx10</platform></application>", true,
         "5.2.0", "osx10"},
        {"platform only", "<application><platform>macarm64</platform></application>", true, "", "macarm64"},
        {"not xml", "<application><version>", false, "", ""},
        {"missing", nullptr, false, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts from an empty record, so that a version or platform read for an earlier row
        // cannot pass as the result of this one.
        wf().setApplicationRecord(OqwApplication());
        log.Clear();
        const std::string path = profile_.Dir() + "/" + row.name + "/ApplicationInfo.xml";
        if (row.content) WriteFile(path, row.content);
        EXPECT_EQ(wf().initializeApplicationXML(path), row.parsed);
        // The path is kept even when the file is missing or cannot be parsed, unlike the empty
        // path above, which leaves it empty.
        EXPECT_EQ(wf().applicationListPath(), path);
        EXPECT_EQ(wf().applicationRecord().oqwVersion, row.version);
        EXPECT_EQ(wf().applicationRecord().platform, row.platform);
        // The error is expected exactly when parsing fails, and a missing file gives the same
        // message as broken XML.
        EXPECT_EQ(log.Has(50, "Invalid/corrupt application info xml recieved"), !row.parsed);
    }
}

}  // namespace

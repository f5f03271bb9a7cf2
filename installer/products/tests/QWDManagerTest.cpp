/*
 * Drives the manager that starts the desktop service and the desktop application, with a fake host
 * that supplies the state and records launches, and a fake clock that decides when waits end.
 * Argument lists are checked on their own and again as part of recorded launches. launchODS()
 * leaves a watchdog waiting, while a hidden launchOQW() blocks until onAppsLoaded() or a timeout
 * and then launches again visibly, so the tests run it on a second thread. Before the clock is
 * advanced, a test waits for it to report the started wait.
 */
#include "installer/products/QWDManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "installer/types/WorkflowTypes.h"
#include "installer/products/tests/FakeDesktopServiceHost.h"
#include "installer/products/tests/FakeWaitClock.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "testing/support/ProfileScope.h"

using lumaris::testing::ProfileScope;
using Args = std::vector<std::string>;

namespace {

class QWDManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        host_.state = LAUNCH_ODS;
        // productInfoPath() makes its folder below this one, so it has to exist before a test asks
        // for the path or launches anything.
        lumaris::testing::MakeDirs(Root() + "/tmp");
    }

    std::string Root() const { return profile_.Root(); }
    // The expected path starts at the profile's root, so a launch that ignored the root and used
    // the system's own folders would fail the comparison.
    std::string OdsPath() const {
        return Root() +
               "/Library/Application Support/Orvex/Orvex Desktop Common/ODS/Orvex Desktop Service.app/Contents/"
               "MacOS/Orvex Desktop Service";
    }
    std::string AppPath() const {
        return Root() + "/Applications/Utilities/Orvex Lumaris/OQW/Lumaris.app/Contents/MacOS/Lumaris";
    }
    // In a folder made for the process: "<tmp>/productInfo-XXXXXX/productInfo.xml".
    std::string InfoPath() const { return QWDManager::productInfoPath(); }

    ProfileScope profile_;
    ModuleLogCapture log_;
    FakeDesktopServiceHost host_;
    FakeWaitClock clock_;
    // Declared last because it is built from host_ and clock_, and so that it is destroyed before
    // them: a test may end while the watchdog is still waiting on the clock.
    QWDManager manager_{host_, clock_};
};

// ---- Argument lists -----------------------------------------------------------------------------

TEST_F(QWDManagerTest, DirectLaunchArguments) {
    host_.inApp = false;
    host_.deepLinks = {{"panel", "apps"}, {"page", "home"}};
    host_.state = TERMINATE_PXB;
    EXPECT_TRUE(manager_.launchOQW(false, false, false, true));
    const auto launches = host_.recordedLaunches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].path, AppPath());
    // The whole list is compared, so order counts: common arguments, applet, product description,
    // service flag, then deep links. The links come out by key, not as written above: "page"
    // precedes "panel" because 'g' sorts before 'n'.
    EXPECT_EQ(launches[0].arguments,
              (Args{"--mode=QWDI", "--pxbWorkflowID={AAAAAAAA-0000-0000-0000-000000000000}",
                    "--pxbInstallerWorkflowID={BBBBBBBB-1111-1111-1111-111111111111}", "--skipQWDUpdate=true",
                    "--appletID=AppsPanel_BL", "--appletVersion=1.0", "--inputXmlPath=" + InfoPath(),
                    "--odsPrelaunched=false", "--page=home", "--panel=apps"}));
    EXPECT_FALSE(launches[0].wait);
    EXPECT_TRUE(launches[0].bringToFront);
    EXPECT_EQ(host_.productXmlCalls, (std::vector<std::string>{InfoPath() + " actions sapCode"}));
    EXPECT_EQ(InfoPath().rfind(Root() + "/tmp/productInfo-", 0), 0u) << InfoPath();
    EXPECT_TRUE(manager_.isProductInfoXMLPassed());
}

struct CommonRow {
    const char* name;
    bool inApp;
    std::string workflowId;
    std::string installerWorkflowId;
    // In these rows the update is skipped unless the suite is installed and the product install is
    // not skipped: false/false gives true, true/false gives false, true/true gives true.
    bool suiteInstalled;
    bool skipProduct;
    Args expected;
};

TEST_F(QWDManagerTest, CommonArguments) {
    // Used when the command line carries no id. Each id falls back on its own: the last row keeps
    // W1 but takes kind1 for the empty installer id.
    const std::string kind0 = "--pxbWorkflowID={AAAAAAAA-0000-0000-0000-000000000000}";
    const std::string kind1 = "--pxbInstallerWorkflowID={BBBBBBBB-1111-1111-1111-111111111111}";
    const std::vector<CommonRow> rows = {
        {"fresh machine", false, "", "", false, false, {"--mode=QWDI", kind0, kind1, "--skipQWDUpdate=true"}},
        {"fresh machine with a product", true, "", "", false, false,
         {"--mode=QWDI", "--subMode=singleApp", kind0, kind1, "--skipQWDUpdate=true"}},
        {"update", false, "W1", "I1", true, false,
         {"--mode=QWDI", "--pxbWorkflowID=W1", "--pxbInstallerWorkflowID=I1", "--skipQWDUpdate=false"}},
        {"update without product install", false, "W1", "", true, true,
         {"--mode=QWDI", "--pxbWorkflowID=W1", kind1, "--skipQWDUpdate=true"}},
    };
    // One manager serves all rows, so getCommonArguments() has to ask the host afresh on each
    // call; a remembered answer would fail the second row.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        host_.inApp = row.inApp;
        host_.commandLineWorkflowId = row.workflowId;
        host_.commandLineInstallerWorkflowId = row.installerWorkflowId;
        host_.suiteInstalled = row.suiteInstalled;
        host_.skipProductInstall = row.skipProduct;
        EXPECT_EQ(manager_.getCommonArguments(), row.expected);
    }
}

struct DeepLinkRow {
    const char* name;
    std::map<std::string, std::string> params;
    Args expected;
};

TEST_F(QWDManagerTest, DeepLinkArgumentsAreDecodedSortedAndChecked) {
    // Values are percent-decoded, so "a%20b" becomes "a b", while "100%zz" stays whole because
    // "zz" is not hexadecimal. Keys are checked because they become option names: "a=b" with value
    // "1" would turn into "--a=b=1", which reads as option "a". A refused key drops only itself,
    // as "ok" and "fine.key_1-2" show.
    const std::vector<DeepLinkRow> rows = {
        {"none", {}, {}},
        {"key order", {{"zeta", "1"}, {"alpha", "2"}}, {"--alpha=2", "--zeta=1"}},
        {"encoded blank", {{"q", "a%20b"}}, {"--q=a b"}},
        {"invalid escape kept raw", {{"q", "100%zz"}}, {"--q=100%zz"}},
        {"installer options are not repeated",
         {{"mode", "x"}, {"inputXmlPath", "/etc/passwd"}, {"helperBridgeName", "p"}, {"showwindow", "true"},
          {"ok", "1"}},
         {"--ok=1"}},
        {"keys that are not plain names",
         {{"a=b", "1"}, {"-x", "1"}, {"", "1"}, {"sp ace", "1"}, {"line\nbreak", "1"}, {"fine.key_1-2", "3"}},
         {"--fine.key_1-2=3"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        host_.deepLinks = row.params;
        Args arguments;
        manager_.addDeepLinkArguments(arguments);
        EXPECT_EQ(arguments, row.expected);
    }
    EXPECT_TRUE(log_.Has(40, "Skipping deepLink param inputXmlPath: not a plain name or an installer option"));
}

TEST_F(QWDManagerTest, ProductXmlFailureAddsNoArgument) {
    // The path argument and the passed flag both depend on the host's success, so a failure must
    // leave the caller's list as it was.
    host_.productXmlResult = false;
    Args arguments;
    EXPECT_FALSE(manager_.getProductXMLArguments(arguments, false));
    EXPECT_TRUE(arguments.empty());
    EXPECT_FALSE(manager_.isProductInfoXMLPassed());
    EXPECT_TRUE(log_.Has(50, "Inside getProductXMLArguments, arguments not added into ProductXML ."));
}

// ---- The desktop service ------------------------------------------------------------------------

TEST_F(QWDManagerTest, DesktopServiceIsLaunchedOnceWithTheHelperBridge) {
    host_.inApp = true;
    host_.deepLinks = {{"page", "home"}};
    ASSERT_TRUE(manager_.launchODS());
    // The repeat reports success but only logs: the checks below still find one launch, one bridge
    // initialisation and one watchdog.
    ASSERT_TRUE(manager_.launchODS());
    EXPECT_TRUE(log_.Has(30, "Orvex Desktop Service is already launched"));
    const auto launches = host_.recordedLaunches();
    ASSERT_EQ(launches.size(), 1u);
    ASSERT_EQ(host_.reinitNames.size(), 1u);
    const std::string bridge = host_.reinitNames[0];
    EXPECT_EQ(bridge.size(), 36u);
    EXPECT_EQ(manager_.helperBridgeName(), bridge);
    EXPECT_EQ(launches[0].path, OdsPath());
    // The name given to the bridge initialisation must be the one on the command line, or the
    // service would look for a different bridge. Unlike the direct launch, this list has no
    // --odsPrelaunched.
    EXPECT_EQ(launches[0].arguments,
              (Args{"--mode=QWDI", "--subMode=singleApp", "--pxbWorkflowID={AAAAAAAA-0000-0000-0000-000000000000}",
                    "--pxbInstallerWorkflowID={BBBBBBBB-1111-1111-1111-111111111111}", "--skipQWDUpdate=true",
                    "--helperBridgeName=" + bridge, "--appletID=AppsPanel_BL", "--appletVersion=1.0",
                    "--inputXmlPath=" + InfoPath(), "--page=home"}));
    EXPECT_TRUE(launches[0].bringToFront);
    // One watchdog.
    ASSERT_TRUE(clock_.awaitStarted(1));
    EXPECT_EQ(clock_.awaitWaiting(1), QWDManager::kOdsWatchdogMs);

    // The desktop application then knows the service runs and first starts hidden.
    host_.state = LAUNCH_QWD;
    host_.inApp = false;
    // This call blocks between its hidden and its visible launch, so the message that releases it
    // has to come from another thread.
    std::thread launch([&] { manager_.launchQWDForWorkflow(); });
    // The watchdog holds the first wait, so the wait for the loaded apps is the second.
    ASSERT_TRUE(clock_.awaitStarted(2));
    manager_.onAppsLoaded();
    launch.join();
    const auto all = host_.recordedLaunches();
    // The service, the hidden start and the visible start.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].path, AppPath());
    EXPECT_EQ(all[1].arguments.back(), "--odsPrelaunched=true");
    EXPECT_NE(std::find(all[1].arguments.begin(), all[1].arguments.end(), "--showwindow=false"),
              all[1].arguments.end());
    EXPECT_EQ(all[2].arguments.back(), "--odsPrelaunched=true");
    // The name stored by launchODS() is reused, so the application's launches do not initialise
    // the bridge again.
    EXPECT_EQ(host_.reinitNames.size(), 1u);
}

TEST_F(QWDManagerTest, DesktopServiceFailures) {
    // A failed bridge initialisation stops launchODS() before it launches anything.
    host_.reinitResult = false;
    EXPECT_FALSE(manager_.launchODS());
    EXPECT_TRUE(host_.recordedLaunches().empty());
    EXPECT_TRUE(log_.Has(50, "launchODS: Failed to reinit second Install Helper"));

    host_.reinitResult = true;
    host_.launchResult = false;
    // The bridge now works but the launch fails: neither flag may stay set, and no watchdog may
    // start for a service that is not running.
    EXPECT_FALSE(manager_.launchODS());
    EXPECT_FALSE(manager_.isODSLaunched());
    EXPECT_FALSE(manager_.isProductInfoXMLPassed());
    EXPECT_EQ(clock_.started(), 0u);
}

TEST_F(QWDManagerTest, WatchdogGivesUpAsynchronousProductsAfterTwoSilentMinutes) {
    host_.state = INSTALLING_ASYNC_PRODUCT;
    ASSERT_TRUE(manager_.launchODS());
    ASSERT_TRUE(clock_.awaitStarted(1));
    // Progress restarts the full two minutes.
    clock_.advance(QWDManager::kOdsWatchdogMs - 1);
    manager_.resetODSTimer();
    EXPECT_TRUE(log_.Has(30, "inside resetODSTimer, Timer Reset."));
    // The restarted wait must be running before time moves on, or the next advance would not count
    // against it. With two minutes as 120000 ms, 119999 pass before the reset and 119999 after it,
    // 239998 in all, without a timeout; one more millisecond ends the wait.
    ASSERT_TRUE(clock_.awaitStarted(2));
    clock_.advance(QWDManager::kOdsWatchdogMs - 1);
    EXPECT_EQ(host_.state.load(), INSTALLING_ASYNC_PRODUCT);
    clock_.advance(1);
    // The state is changed on the watchdog's thread, so it cannot be read straight after
    // advance().
    ASSERT_TRUE(host_.awaitChange([&] { return host_.state.load() == INSTALL_PRODUCT; }));
    // Waiting for the watchdog to finish also ensures that its log line is there to be checked,
    // whichever of the two it does first.
    EXPECT_TRUE(manager_.waitForWatchdog());
    EXPECT_TRUE(log_.Has(50, "inside odsWaitingThreadProc, Async Progress waiting timeout."));
}

TEST_F(QWDManagerTest, WatchdogTimeoutInTheOtherWaitStatesWaitsAgain) {
    // Not the state of the test above, though the names are close: here a timeout changes nothing
    // and starts a second wait.
    host_.state = INSTALL_ASYNC_PRODUCT;
    ASSERT_TRUE(manager_.launchODS());
    ASSERT_TRUE(clock_.awaitStarted(1));
    clock_.advance(QWDManager::kOdsWatchdogMs);
    ASSERT_TRUE(clock_.awaitStarted(2));
    EXPECT_EQ(host_.state.load(), INSTALL_ASYNC_PRODUCT);
    // Outside the waiting states the next timeout ends the watchdog, which leaves the state alone.
    host_.state = POST_PRODUCT_INSTALL;
    clock_.advance(QWDManager::kOdsWatchdogMs);
    EXPECT_TRUE(manager_.waitForWatchdog());
    EXPECT_EQ(host_.state.load(), POST_PRODUCT_INSTALL);
}

// ---- The desktop application ----------------------------------------------------------------------

TEST_F(QWDManagerTest, HiddenLaunchWaitsForAppsLoadedThenRelaunchesVisibly) {
    host_.dims = "--dims=10,20,800,600";
    host_.state = LAUNCH_QWD;
    std::thread launch([&] { manager_.launchOQW(true, false, false, false); });
    ASSERT_TRUE(clock_.awaitStarted(1));
    EXPECT_EQ(clock_.awaitWaiting(1), QWDManager::kAppsLoadedWaitMs);
    manager_.onAppsLoaded();
    launch.join();
    const auto launches = host_.recordedLaunches();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_NE(std::find(launches[0].arguments.begin(), launches[0].arguments.end(), "--showwindow=false"),
              launches[0].arguments.end());
    EXPECT_FALSE(launches[0].bringToFront);
    EXPECT_EQ(std::find(launches[1].arguments.begin(), launches[1].arguments.end(), "--showwindow=false"),
              launches[1].arguments.end());
    EXPECT_NE(std::find(launches[1].arguments.begin(), launches[1].arguments.end(), "--dims=10,20,800,600"),
              launches[1].arguments.end());
    EXPECT_TRUE(launches[1].bringToFront);
    EXPECT_TRUE(log_.Has(30, "Launch Lumaris in visible mode"));
    // The message was taken by the wait: the installer goes on.
    EXPECT_EQ(host_.state.load(), LAUNCH_QWD);
    EXPECT_FALSE(host_.appsLoaded.load());
}

TEST_F(QWDManagerTest, HiddenLaunchRelaunchesVisiblyAfterTwentySeconds) {
    std::thread launch([&] { manager_.launchOQW(true, false, false, false); });
    ASSERT_TRUE(clock_.awaitStarted(1));
    // A timeout does not fail the launch: the visible start follows just as it does after the
    // message.
    clock_.advance(QWDManager::kAppsLoadedWaitMs);
    launch.join();
    EXPECT_EQ(host_.recordedLaunches().size(), 2u);
    EXPECT_TRUE(log_.Has(30, "Timeout while waiting for Apps loaded message."));
}

TEST_F(QWDManagerTest, AppsLoadedDuringTheLaunchIsKeptForTheWait) {
    // The message arrives as soon as the application starts, before the launch call returns.
    host_.state = LAUNCH_QWD;
    std::thread launch([&] { manager_.launchOQW(true, false, false, false); });
    // Waits for the recorded launch, not for the clock, so the message may arrive before the wait
    // has begun. The clock is never advanced here: if the message were lost, launch.join() would
    // hang.
    ASSERT_TRUE(host_.awaitChange([&] { return !host_.recordedLaunches().empty(); }));
    manager_.onAppsLoaded();
    launch.join();
    EXPECT_EQ(host_.recordedLaunches().size(), 2u);
    EXPECT_EQ(host_.state.load(), LAUNCH_QWD);
}

TEST_F(QWDManagerTest, AppsLoadedWithNothingWaiting) {
    // With no hidden launch waiting, the state decides what the message does. After a product
    // error it is ignored; during a product install it sets the loaded flag and moves the
    // installer to TERMINATE_PXB.
    host_.state = PRODUCT_INSTALL_ERROR;
    manager_.onAppsLoaded();
    EXPECT_EQ(host_.state.load(), PRODUCT_INSTALL_ERROR);
    EXPECT_FALSE(host_.appsLoaded.load());

    host_.state = INSTALLING_PRODUCT;
    manager_.onAppsLoaded();
    EXPECT_EQ(host_.state.load(), TERMINATE_PXB);
    EXPECT_TRUE(host_.appsLoaded.load());
    // Counted over both calls, so the one in the error state sent nothing.
    EXPECT_EQ(host_.statesSent.load(), 1);
    EXPECT_TRUE(log_.Has(50, "Apps laoded msg received, Terminating QWD Installer"));
}

struct WorkflowLaunchRow {
    const char* name;
    uint32_t state;
    bool inApp;
    bool launches2;  // hidden, then visible
    bool hiddenFirst;
};

// No service has been launched in these rows, so each gives a single start and no wait. The in-app
// row starts hidden without a visible follow-up, and the error row starts visibly even though it
// is in-app too.
TEST_F(QWDManagerTest, LaunchForTheWorkflowByState) {
    const std::vector<WorkflowLaunchRow> rows = {
        {"in-app install: silent launch", LAUNCH_QWD, true, false, true},
        {"launch state, no service", LAUNCH_QWD, false, false, false},
        {"error path", PRODUCT_INSTALL_ERROR, true, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own objects: a bridge name stored by an earlier row would be reused,
        // and the check for one initialisation per row would fail.
        FakeDesktopServiceHost host;
        FakeWaitClock clock;
        QWDManager manager(host, clock);
        host.state = row.state;
        host.inApp = row.inApp;
        host.dims = "--dims=1,2,3,4";
        EXPECT_TRUE(manager.launchQWDForWorkflow());
        const auto launches = host.recordedLaunches();
        ASSERT_EQ(launches.size(), 1u);
        const Args& a = launches[0].arguments;
        const bool hidden = std::find(a.begin(), a.end(), "--showwindow=false") != a.end();
        EXPECT_EQ(hidden, row.hiddenFirst);
        // The helper bridge is re-initialised under a new name when none is stored.
        ASSERT_EQ(host.reinitNames.size(), 1u);
        EXPECT_EQ(a.back(), "--helperBridgeName=" + host.reinitNames[0]);
        EXPECT_NE(std::find(a.begin(), a.end(), "--appletID=AppsPanel_BL"), a.end());
    }
}

// launchODS() gives up when the bridge cannot be initialised, but this launch goes ahead. The name
// that was tried is still passed, yet not stored, so helperBridgeName() stays empty.
TEST_F(QWDManagerTest, FailedBridgeReinitStillPassesTheName) {
    host_.reinitResult = false;
    host_.state = PRODUCT_INSTALL_ERROR;
    manager_.launchQWDForWorkflow();
    EXPECT_TRUE(log_.Has(50, "Failed to reinit second Install Helper"));
    const auto launches = host_.recordedLaunches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].arguments.back(), "--helperBridgeName=" + host_.reinitNames.at(0));
    EXPECT_TRUE(manager_.helperBridgeName().empty());
}

}  // namespace

// The product description's folder is made through the held temporary folder: one that others may
// change and that is not sticky gets none (anyone could have put anything at its names), and says why.
TEST_F(QWDManagerTest, ProductInfoFolderIsNotMadeWhereOthersMayChangeTheTemporaryFolder) {
    const std::string tmp = Root() + "/tmp";
    // Writable by everyone and without the sticky bit, so any user could rename or replace entries
    // in the folder. An empty path is how the refusal is reported.
    ASSERT_EQ(::chmod(tmp.c_str(), 0777), 0);
    EXPECT_EQ(InfoPath(), "");
    // Only the beginning is compared, since the system's reason follows the last colon.
    const std::string said = "Could not make a folder for the product description: cannot reach the temporary "
                             "folder " + tmp + ": ";
    const auto lines = log_.All();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
        return line.level == 50 && line.message.rfind(said, 0) == 0;
    })) << said;

    // The sticky bit lets only an entry's owner, the folder's owner or the superuser rename or
    // remove it, so the same open folder is now accepted. The earlier refusal is not remembered:
    // the next call tries again and gets a path.
    ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
    EXPECT_EQ(InfoPath().rfind(tmp + "/productInfo-", 0), 0u) << InfoPath();
}

/*
 * Exercises AsyncProductInstallManager from two sides: running the setup tool for the drivers
 * listed in products.xml, and reacting to deployment events sent as XML. The fixture builds a
 * products folder inside a temporary profile, puts an argument recorder where the setup tool
 * belongs and lets the fake host really run it, so that tests can read back its runs. Event tests
 * check the host's workflow state and progress values, with log lines showing which path was
 * taken.
 */
#include "installer/products/AsyncProductInstallManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "installer/products/ProductInstallManager.h"
#include "installer/products/QWDManager.h"
#include "installer/types/WorkflowTypes.h"
#include "installer/products/tests/FakeDesktopServiceHost.h"
#include "installer/products/tests/FakeWaitClock.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "installer/products/tests/SuiteMessageLog.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

namespace fs = std::filesystem;
using lumaris::testing::MakeDirs;
using lumaris::testing::ProfileScope;
using lumaris::testing::ReadFile;
using lumaris::testing::WriteFile;

namespace {

// Tests first create driver files with Driver(), then list them through WriteProducts(), which
// also loads the list, and only then call installAsyncProducts().
class AsyncProductInstallManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        products_ = profile_.Dir() + "/package/products";
        MakeDirs(products_);
        // The tool's path is asked for while profile_ is in force, and its folder has to exist
        // before the recorder can be copied there.
        tool_ = AsyncProductInstallManager::setupToolPath();
        MakeDirs(fs::path(tool_).parent_path().string());
        fs::copy_file(LUMARIS_ARGV_RECORDER, tool_);
        host_.runProcesses = true;
        // Deployment events only count in the asynchronous phase, so each test starts in it unless
        // it sets another state.
        host_.state = INSTALLING_ASYNC_PRODUCT;
        manager_.attach(&host_, &qwd_, &product_);
        manager_.setProductsFolder(products_);
    }

    void WriteProducts(const std::vector<std::string>& drivers) {
        std::string xml = "<Products>";
        for (const auto& driver : drivers) xml += "<Product><DriverXmlPath>" + driver + "</DriverXmlPath></Product>";
        WriteFile(products_ + "/products.xml", xml + "</Products>");
        // Loading counts entries without checking their files, so missing or outside drivers are
        // included. A failed ASSERT here leaves only this helper, not the calling test.
        ASSERT_EQ(manager_.loadProductsXml(), static_cast<int32_t>(drivers.size()));
    }
    void Driver(const std::string& relative) {
        MakeDirs(fs::path(products_ + "/" + relative).parent_path().string());
        WriteFile(products_ + "/" + relative, "<driver/>");
    }
    // One line per run of the setup tool, its arguments separated by tabs.
    std::vector<std::string> Runs() {
        std::vector<std::string> runs;
        // The recorder creates this file on its first run, so no file means no runs.
        if (!fs::exists(tool_ + ".runs")) return runs;
        std::istringstream in(ReadFile(tool_ + ".runs"));
        for (std::string line; std::getline(in, line);) runs.push_back(line);
        return runs;
    }
    std::string Run(const std::string& relative) { return "--install=1\t--driverXML=" + products_ + "/" + relative; }
    // Leaves the progress element out when no value is given, unlike the table test below, which
    // sends an empty element.
    void Deploy(const std::string& code, const std::string& type, const std::string& progress = "") {
        manager_.onProductDeploymentEvent("<message><productCode>" + code + "</productCode><eventType>" + type +
                                          "</eventType>" +
                                          (progress.empty() ? "" : "<progress>" + progress + "</progress>") +
                                          "</message>");
    }

    // Declaration order matters: the managers hold references to the host, clock and message log,
    // so those come first and are destroyed last, with the profile outliving them all.
    ProfileScope profile_;
    ModuleLogCapture log_;
    FakeDesktopServiceHost host_;
    FakeWaitClock clock_;
    SuiteMessageLog sent_;
    QWDManager qwd_{host_, clock_};
    ProductInstallManager product_{host_, sent_, clock_};
    AsyncProductInstallManager manager_;
    std::string products_;
    std::string tool_;
};

TEST_F(AsyncProductInstallManagerTest, SetupToolRunsOncePerDriverWithProgress) {
    Driver("one/driver.xml");
    Driver("two/driver.xml");
    Driver("three/driver.xml");
    WriteProducts({"one/driver.xml", "two/driver.xml", "three/driver.xml"});
    EXPECT_TRUE(manager_.installAsyncProducts());
    EXPECT_EQ(Runs(), (std::vector<std::string>{Run("one/driver.xml"), Run("two/driver.xml"), Run("three/driver.xml")}));
    // Two values per driver: the end of its share, rounded down, preceded by the value one below.
    // With three drivers the shares end at 33, 66 and 100, which gives 32, 33, 65, 66, 99, 100.
    EXPECT_EQ(host_.asyncProgress, (std::vector<int>{32, 33, 65, 66, 99, 100}));
    EXPECT_TRUE(log_.Has(30, "Successfully installed async product from " + products_ + "/two/driver.xml"));
    for (const auto& launch : host_.recordedLaunches()) {
        EXPECT_EQ(launch.path, tool_);
        EXPECT_TRUE(launch.wait);
    }
}

// Covers three ways out of the folder: "..", a linked file and a file behind a linked folder.
// "sub/../good.xml" stays inside, so it is installed, and the tool receives the resolved path
// without the detour.
TEST_F(AsyncProductInstallManagerTest, DriversOutsideTheProductsFolderCountAsMissing) {
    Driver("good.xml");
    MakeDirs(products_ + "/sub");
    WriteFile(profile_.Dir() + "/package/outside.xml", "<driver/>");
    MakeDirs(profile_.Dir() + "/elsewhere");
    WriteFile(profile_.Dir() + "/elsewhere/linked.xml", "<driver/>");
    fs::create_symlink(profile_.Dir() + "/elsewhere/linked.xml", products_ + "/linked.xml");
    fs::create_directory_symlink(profile_.Dir() + "/elsewhere", products_ + "/linkdir");
    WriteProducts({"../outside.xml", "linked.xml", "linkdir/linked.xml", "sub/../good.xml", "missing.xml"});
    EXPECT_FALSE(manager_.installAsyncProducts());
    // Only the driver that stays in the folder is installed; the others are reported missing.
    EXPECT_EQ(Runs(), (std::vector<std::string>{Run("good.xml")}));
    EXPECT_TRUE(log_.Has(40, "Found async product entry " + products_ + "/../outside.xml but path doesn't exist"));
    EXPECT_TRUE(log_.Has(40, "Found async product entry " + products_ + "/linked.xml but path doesn't exist"));
    // Missing drivers still advance the progress: five entries with two values each make ten,
    // ending at 100.
    EXPECT_EQ(host_.asyncProgress.size(), 10u);
    EXPECT_EQ(host_.asyncProgress.back(), 100);
}

TEST_F(AsyncProductInstallManagerTest, FailingSetupToolMarksTheRunFailedAndGoesOn) {
    Driver("a.xml");
    Driver("b.xml");
    WriteProducts({"a.xml", "b.xml"});
    // The recorder exits with the number found in this file, so both runs fail with 7. The second
    // driver must still be tried.
    WriteFile(tool_ + ".exit", "7");
    EXPECT_FALSE(manager_.installAsyncProducts());
    EXPECT_EQ(Runs().size(), 2u);
    EXPECT_TRUE(log_.Has(50, "Error occured while trying to install async product from " + products_ +
                                 "/a.xml with return code : 7 and error code : 0"));
}

// One event and its expected outcome. An empty asyncProgress means that no progress value may
// reach the host.
struct DeploymentRow {
    const char* name;
    std::string code;
    std::string type;
    std::string progress;
    bool waitingForUser;
    std::vector<int> asyncProgress;
    uint32_t state;
    bool timerReset;
};

TEST_F(AsyncProductInstallManagerTest, DeploymentEvents) {
    // The progress rows fit 10 + 0.9 × p: 50 gives 55, and "20.7", counted as 20, gives 28. A
    // value of 100 reports no progress but ends the phase, just as End and Error do. Unknown types
    // and other product codes must leave the timer alone too.
    const std::vector<DeploymentRow> rows = {
        {"start", "ASYNC", "Start", "", false, {}, INSTALLING_ASYNC_PRODUCT, true},
        {"progress", "ASYNC", "Progress", "50", false, {55}, INSTALLING_ASYNC_PRODUCT, true},
        {"progress leading digits", "ASYNC", "Progress", "20.7", false, {28}, INSTALLING_ASYNC_PRODUCT, true},
        {"progress while the user decides", "ASYNC", "Progress", "50", true, {}, INSTALLING_ASYNC_PRODUCT, true},
        {"progress 100 ends the phase", "ASYNC", "Progress", "100", false, {}, INSTALL_PRODUCT, true},
        {"end", "ASYNC", "End", "", false, {}, INSTALL_PRODUCT, true},
        {"error", "ASYNC", "Error", "", false, {}, INSTALL_PRODUCT, true},
        {"unknown type", "ASYNC", "Paused", "", false, {}, INSTALLING_ASYNC_PRODUCT, false},
        {"other product", "PHSP", "End", "", false, {}, INSTALLING_ASYNC_PRODUCT, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own host and managers, because a row that ends the phase leaves a
        // state in which later events are ignored. Only log_ is shared with the fixture.
        FakeDesktopServiceHost host;
        host.state = INSTALLING_ASYNC_PRODUCT;
        FakeWaitClock clock;
        SuiteMessageLog sent;
        QWDManager qwd(host, clock);
        ProductInstallManager product(host, sent, clock);
        // Puts the product manager into its wait for the user's decision. Progress is then held
        // back from the host, while the watchdog timer is still reset.
        if (row.waitingForUser) product.handleProductError(999, "");
        AsyncProductInstallManager manager;
        manager.attach(&host, &qwd, &product);
        // Cleared after the setup above, so that only lines logged by the event itself are
        // checked.
        log_.Clear();
        manager.onProductDeploymentEvent("<message><productCode>" + row.code + "</productCode><eventType>" +
                                         row.type + "</eventType><progress>" + row.progress +
                                         "</progress></message>");
        EXPECT_EQ(host.asyncProgress, row.asyncProgress);
        EXPECT_EQ(host.state.load(), row.state);
        // resetODSTimer() logs this line before it tries to signal, so the call shows up even
        // though no watchdog thread runs here.
        EXPECT_EQ(log_.Has(30, "inside resetODSTimer."), row.timerReset);
    }
}

TEST_F(AsyncProductInstallManagerTest, DeploymentEventsAfterTheAsyncPhaseAreIgnored) {
    // The phase is already over: an End accepted now would set the state back to INSTALL_PRODUCT
    // and install the products again.
    host_.state = INSTALLING_PRODUCT;
    Deploy("ASYNC", "End");
    EXPECT_EQ(host_.state.load(), INSTALLING_PRODUCT);
    EXPECT_TRUE(log_.Has(40, "Got progress message after Async product installation is done."));
    EXPECT_FALSE(log_.Has(30, "inside resetODSTimer."));
}

TEST_F(AsyncProductInstallManagerTest, MalformedDeploymentMessagesAreDropped) {
    manager_.onProductDeploymentEvent("");
    // Not empty but never closed, so it gets past the empty check and fails in the XML parser
    // instead.
    manager_.onProductDeploymentEvent("<message>");
    EXPECT_TRUE(log_.Has(50, "Async Msg string is Empty "));
    EXPECT_TRUE(log_.Has(50, "Not able to init with XML String "));
    EXPECT_TRUE(log_.Has(50, "Not able to parse Async Progress Msg : <message> "));
    EXPECT_EQ(host_.state.load(), INSTALLING_ASYNC_PRODUCT);
}

TEST_F(AsyncProductInstallManagerTest, AsyncInstallNeedsVersion51OutsideESD) {
    struct Row {
        uint32_t kind;
        const char* version;
        bool supported;
    };
    // With kind 0 the limit lies between "5.0" and "5.1". Kind 1 is refused even at "6.0", so the
    // version alone does not decide, and "5.1.2" shows that a third version part is accepted.
    for (const Row& row : {Row{0, "5.0", false}, Row{0, "5.1", true}, Row{0, "6.0", true}, Row{0, "4.9", false},
                           Row{1, "6.0", false}, Row{5, "5.1.2", true}}) {
        SCOPED_TRACE(row.version);
        host_.kind = row.kind;
        host_.appVersion = row.version;
        EXPECT_EQ(manager_.isAsyncInstallSupported(), row.supported);
    }
}

}  // namespace

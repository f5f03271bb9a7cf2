// DOWNLOAD_OQW_APPLICATION_XML through the state machine: with a scripted package download manager
// (outcomes the service cannot easily produce), and end to end with the package download manager
// against a package service played by a local HTTPS server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "installer/products/AsyncProductInstallManager.h"
#include "installer/app/Bootstrapper.h"
#include "installer/app/ContextServices.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "installer/app/tests/ScriptedPdm.h"
#include "installer/workflow/tests/WorkflowHarness.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/support/JsonText.h"

namespace {

namespace pdm = orvex::PackageDownloadManager;
using lumaris::testing::Answer;
using lumaris::testing::FixtureServer;
using lumaris::testing::LoggedRequest;
using pdmt::Completed;
using pdmt::Failed;
using pdmt::ScriptedManager;

constexpr const char* kServicePath = "/core/v1/applications";
// The query expected with log collection off, no target version set and an untranslated process.
// Log collection adds name=QWLCT, and a target version is appended as a last parameter. The
// service tests compare the whole string, so the parameter order counts too.
constexpr const char* kQuery = "name=Lumaris&name=QWPXB&osVersion=13.0.0&platform=osx10";

// Builds one application element. The size is inserted as text, so a test can pass decimal or hex;
// extra lands before the package sets, where the application's own version and platform belong; an
// empty manifest leaves the manifestUrl element out altogether.
std::string App(const std::string& name, const std::string& size, const std::string& manifest,
                const std::string& extra = "") {
    std::string out = "<application><name>" + name + "</name>" + extra +
                      "<packageSets><packageSet><packages><package><assetSize>" + size +
                      "</assetSize><version>3.1.0</version>";
    if (!manifest.empty()) out += "<manifestUrl>" + manifest + "</manifestUrl>";
    return out + "</package></packages></packageSet></packageSets></application>";
}

std::string List(const std::string& platform = "osx10", bool lct = false,
                 const std::string& lctManifest = "/lct/m.xml") {
    std::string out =
        "<?xml version=\"1.0\"?><applications><cdn><secure>https://cdn.example.test</secure></cdn>";
    // The size is in hex on purpose: 0x100 has to be counted as 256 in the total.
    out += App("QWPXB", "0x100", "/pxb/manifest.xml");
    out +=
        App("Lumaris", "1000", "/qwd/m.xml", "<version>5.0.1</version><platform>" + platform + "</platform>");
    if (lct) out += App("QWLCT", "10", lctManifest);
    return out + "</applications>";
}

// Fixture for running the application list state one pass at a time. The helpers set up the
// scripted downloads and then read back what the workflow told the view and the other instance.
class ApplicationListState : public WorkflowTest {
protected:
    ApplicationListState() {
        ctx_->isAdmin = true;
        ctx_->isElevatedChild = true;
        Json::Value keys(Json::objectValue);
        // A fixed OS version makes the query the same on whatever machine runs the tests.
        keys["osVersion"] = "13.0.0";
        profile_.Update(keys);
        ctx_->config.setValue("packageServiceUrl", "https://packages.example.test/core/v1/applications");
        // This address differs from the manifest in the list (/qwd/m.xml), so a test can tell that
        // the configured one ends up in the stored application XML.
        ctx_->config.setValue("manifestUrl", "https://config.example.test/qwd.xml");
    }
    // A destructor body runs before the members are destroyed, so the workflow is stopped while
    // manager_, whose functions the bootstrapper may hold, still exists.
    ~ApplicationListState() override { wf().stopAndJoin(); }

    void UseScriptedManager() {
        wf().bootstrapper().setPdmFunctions(manager_.functions());
        // Waits between polls or attempts return at once, which keeps the scripted tests fast.
        wf().bootstrapper().setSleep([](std::chrono::milliseconds) {});
    }

    // Forces the state and runs one pass. Whatever state is seen afterwards was chosen by the
    // handler, or is the same one if it decided to stay.
    void Step() {
        wf().setState(DOWNLOAD_OQW_APPLICATION_XML);
        wf().processCurrentState();
    }

    // Collects the bodies of the packets with this id, in the order they were recorded; an empty
    // result means none was sent.
    std::vector<std::string> Packets(uint32_t id) {
        std::vector<std::string> out;
        for (const auto& p : packets())
            if (p.id == id) out.push_back(p.body);
        return out;
    }

    std::string Alert(const std::string& key) {
        // Reads the latest alert and returns the field as text, which is why error codes are
        // compared with strings such as "48".
        return lumaris::testing::ParseJson(view_->lastData("showErrorAlert"))[key].asString();
    }

    // Decides which platform the workflow asks for: macarm64 when translated, osx10 otherwise.
    void SetTranslated(bool translated) {
        Json::Value keys(Json::objectValue);
        keys["translated"] = translated;
        profile_.Update(keys);
    }

    ScriptedManager manager_;
};

TEST_F(ApplicationListState, ListFillsTheRecordAndHandsOverToTheVozState) {
    UseScriptedManager();
    ctx_->featuresData->lctEnabled = true;
    // The outcome has to be queued before Step(), since the download takes place during that call.
    manager_.push(Completed(List("osx10", true)));
    ModuleLogCapture log;

    Step();

    const std::string path = ctx_->getTempLocation() + "/applications.xml";
    EXPECT_EQ(wf().getState(), DOWNLOAD_AND_LOAD_VOZ);
    EXPECT_EQ(wf().applicationListPath(), path);
    EXPECT_TRUE(log.Has(30, "Successfully downloaded application xml at path " + path));
    const OqwApplication record = wf().applicationRecord();
    EXPECT_EQ(record.pxbVersion, "3.1.0");
    EXPECT_EQ(record.pxbManifestUrl, "https://cdn.example.test/pxb/manifest.xml");
    EXPECT_EQ(record.oqwVersion, "5.0.1");
    EXPECT_EQ(record.platform, "osx10");
    // The hex size of QWPXB, then Lumaris, then the log collector: 256 + 1000 + 10 = 1266, the
    // number the weightage log line below must show.
    EXPECT_EQ(record.totalAssetSize, 256u + 1000u + 10u);
    // The configured manifest address has replaced the /qwd/m.xml from the list.
    EXPECT_NE(record.oqwApplicationXml.find("<manifestUrl>https://config.example.test/qwd.xml</manifestUrl>"),
              std::string::npos);

    // The version goes to the context and to the user instance; the log collector's location too.
    EXPECT_EQ(ctx_->getTargetAppVersion(), "5.0.1");
    EXPECT_EQ(Packets(CB_PktID_OqwVersion), std::vector<std::string>{"5.0.1"});
    EXPECT_EQ(Packets(CB_PktID_LctLocation), std::vector<std::string>{"https://cdn.example.test/lct/m.xml"});
    EXPECT_EQ(ctx_->featuresData->lctLocation(), "https://cdn.example.test/lct/m.xml");
    EXPECT_TRUE(ctx_->featuresData->lctEnabled.load());
    // Progress 2, then the install is sized from the packages.
    EXPECT_EQ(view_->lastData("updateOQWProgress"), "2");
    EXPECT_TRUE(log.Has(30, "Inside updateInstallWeightage, OQW Size : 1266"));
    ASSERT_FALSE(sentBlocks().empty());
    EXPECT_EQ(sentBlocks().back().state, DOWNLOAD_AND_LOAD_VOZ);
    EXPECT_EQ(view_->count("showErrorAlert"), 0);
    // The query went to the manager.
    ASSERT_EQ(manager_.records.size(), 1u);
    // QWLCT is in the query because log collection was switched on before the step.
    EXPECT_EQ(
        manager_.records[0].initiator.initiatorUrl,
        std::string("https://packages.example.test/core/v1/applications?name=Lumaris&name=QWPXB&name=QWLCT&"
                    "osVersion=13.0.0&platform=osx10"));
}

TEST_F(ApplicationListState, LogCollectorWithoutManifestSwitchesLogCollectionOff) {
    UseScriptedManager();
    ctx_->featuresData->lctEnabled = true;
    // The empty manifest leaves the QWLCT entry in the list but without a manifestUrl. That isn't
    // an error for the install: just the log collector is given up, and the workflow moves on
    // without an alert.
    manager_.push(Completed(List("osx10", true, "")));
    Step();
    EXPECT_EQ(wf().getState(), DOWNLOAD_AND_LOAD_VOZ);
    EXPECT_FALSE(ctx_->featuresData->lctEnabled.load());
    EXPECT_TRUE(Packets(CB_PktID_LctLocation).empty());
    EXPECT_EQ(view_->count("showErrorAlert"), 0);
}

TEST_F(ApplicationListState, FailedDownloadStaysForARetry) {
    UseScriptedManager();
    // Outcomes are used in the order they are pushed: the paused download with error -60 serves
    // the first pass, the good list the retry.
    manager_.push(Failed(-60, true, pdm::PDM_PAUSED_WITH_ERROR));
    manager_.push(Completed(List()));
    ModuleLogCapture log;

    Step();
    const std::string path = ctx_->getTempLocation() + "/applications.xml";
    EXPECT_EQ(wf().getState(), DOWNLOAD_OQW_APPLICATION_XML);
    EXPECT_TRUE(log.Has(50, "Failed in  downloading application xml at path " + path));
    // The download manager's -60 reaches the user as 205.
    EXPECT_EQ(Alert("errorCode"), "205");
    // A download failure asks for confirmation on quitting and keeps the state. The unusable lists
    // in the tests below leave confirmQuit at 0 and move the state on.
    EXPECT_EQ(wf().stateBlock().confirmQuit, 1);
    EXPECT_EQ(wf().getCurrentUIAction(), UI_ACTION_DIALOG_SHOWING);
    // The open dialog holds the state.
    wf().processCurrentState();
    // The count is still 1, so the pass with the dialog open returned without starting a download.
    EXPECT_EQ(manager_.creates, 1);

    // The user retries: the state downloads again.
    view_->onMessageFromView("retryClicked", "{}");
    wf().processCurrentState();
    // The click has cleared the dialog, and this pass made the second download.
    EXPECT_EQ(manager_.creates, 2);
    EXPECT_EQ(wf().getState(), DOWNLOAD_AND_LOAD_VOZ);
    EXPECT_EQ(wf().applicationRecord().oqwVersion, "5.0.1");
}

TEST_F(ApplicationListState, WrongNumberOfApplicationsIsError48OrTheArchitectureError) {
    // The query names at least two applications, so a list with one is rejected for its count
    // before its content matters.
    const std::string one = "<applications>" + App("Lumaris", "1", "/m") + "</applications>";
    for (const bool translated : {false, true}) {
        SetTranslated(translated);
        // A fresh manager for each pass means the outcome pushed here is the one that pass gets.
        // Its functions have to be installed again, since the previous manager is gone.
        ScriptedManager manager;
        wf().bootstrapper().setPdmFunctions(manager.functions());
        wf().bootstrapper().setSleep([](std::chrono::milliseconds) {});
        manager.push(Completed(one));
        ModuleLogCapture log;
        // The dialog from the previous pass would otherwise hold the state, and Step() would do
        // nothing.
        wf().setCurrentUIAction(UI_ACTION_NONE);

        Step();
        EXPECT_TRUE(log.Has(50, "Failed to get application nodes in applicationInfo xml"));
        // The same bad list gives 25 in a translated process and 48 in a native one.
        EXPECT_EQ(Alert("errorCode"), translated ? "25" : "48");
        EXPECT_EQ(wf().stateBlock().confirmQuit, 0);
        // The state has already moved on even though the list was unusable; what stops the install
        // is the open dialog, as checked next.
        EXPECT_EQ(wf().getState(), DOWNLOAD_AND_LOAD_VOZ);
        // The dialog keeps the next state from running.
        EXPECT_EQ(wf().getCurrentUIAction(), UI_ACTION_DIALOG_SHOWING);
        wf().processCurrentState();
        EXPECT_EQ(wf().getState(), DOWNLOAD_AND_LOAD_VOZ);
        // The held pass must not have left any VOZ thread to wait for.
        EXPECT_FALSE(wf().vozLoader().waitForVozThread());
        EXPECT_TRUE(Packets(CB_PktID_OqwVersion).empty());
    }
}

TEST_F(ApplicationListState, UnsuitableListIsError48) {
    struct Row {
        bool translated;
        std::string list;
        const char* line;
    };
    // Rows one and two cover a platform mismatch in each direction. Row three has both names and
    // an acceptable count, but neither entry has a manifest URL, and it is reported as not
    // present. Row four isn't XML at all.
    const Row rows[] = {
        {true, List("osx10"),
         "The requestedOQWPlatform(macarm64) is different from the receivedOQWPlatform(osx10), showing "
         "error."},
        {false, List("macarm64"),
         "The requestedOQWPlatform(osx10) is different from the receivedOQWPlatform(macarm64), showing "
         "error."},
        {false,
         "<applications>" + App("QWPXB", "1", "") + App("Lumaris", "1", "", "<platform>osx10</platform>") +
             "</applications>",
         "QWPXB or Lumaris application info not present"},
        {false, "not a list",
         "Inside parseApplicationInfoXML, Invalid/corrupt application info xml recieved from server"},
    };
    for (const Row& row : rows) {
        // Must come before Step(), because the requested platform is worked out from this key
        // during the pass.
        SetTranslated(row.translated);
        ScriptedManager manager;
        wf().bootstrapper().setPdmFunctions(manager.functions());
        wf().bootstrapper().setSleep([](std::chrono::milliseconds) {});
        manager.push(Completed(row.list));
        ModuleLogCapture log;
        wf().setCurrentUIAction(UI_ACTION_NONE);

        Step();
        EXPECT_TRUE(log.Has(50, row.line)) << row.line;
        // The general line follows the specific one, so a log shows both the cause and the fact
        // that reading the list failed.
        EXPECT_TRUE(log.Has(50, "Failed in reading applicationInfo xml")) << row.line;
        EXPECT_EQ(Alert("errorCode"), "48") << row.line;
        EXPECT_EQ(wf().stateBlock().confirmQuit, 0);
        EXPECT_EQ(wf().getState(), DOWNLOAD_AND_LOAD_VOZ);
        EXPECT_EQ(wf().getCurrentUIAction(), UI_ACTION_DIALOG_SHOWING);
        EXPECT_TRUE(Packets(CB_PktID_OqwVersion).empty());
    }
}

TEST_F(ApplicationListState, SilentRunEndsOnAnUnusableList) {
    // A silent run has no dialog to wait for, so the error goes to standard output and the
    // workflow goes straight to termination. An empty list and text that isn't XML end the same
    // way.
    ctx_->isSilent = true;
    for (const std::string& list : {std::string("<applications/>"), std::string("junk")}) {
        ScriptedManager manager;
        wf().bootstrapper().setPdmFunctions(manager.functions());
        wf().bootstrapper().setSleep([](std::chrono::milliseconds) {});
        manager.push(Completed(list));
        // Capture has to start before the step that prints. GoogleTest allows one capture at a
        // time, so it is ended again inside the same pass.
        testing::internal::CaptureStdout();
        Step();
        EXPECT_NE(testing::internal::GetCapturedStdout().find("Installation failed with error code: 48\n"),
                  std::string::npos);
        EXPECT_EQ(wf().getState(), TERMINATE_PXB) << list;
    }
}

TEST_F(ApplicationListState, PackageFolderInstallOnlySizesTheBar) {
    UseScriptedManager();
    const std::string products = profile_.Dir() + "/products";
    // With this install kind the products are already on disk, so no application list is fetched;
    // the state just works out how much of the bar the install takes.
    ctx_->installKind = kInstallKindESD;
    struct Row {
        const char* productsXml;  // null: no file
        const char* weight;
    };
    // Three products with driver paths give a weight of 70. A missing file, a list with no
    // products and a file that can't be parsed all fall back to 100.
    const Row rows[] = {
        {nullptr, "100"},
        {"<Products><Product><DriverXmlPath>a/Driver.xml</DriverXmlPath></Product>"
         "<Product><DriverXmlPath>b/Driver.xml</DriverXmlPath></Product>"
         "<Product><DriverXmlPath>c/Driver.xml</DriverXmlPath></Product></Products>",
         "70"},
        {"<Products/>", "100"},
        {"not xml", "100"},
    };
    for (const Row& row : rows) {
        lumaris::testing::MakeDirs(products);
        // Removes what an earlier row wrote, so a row without content really runs with no file.
        // The result is ignored because there may be nothing to remove.
        std::remove((products + "/products.xml").c_str());
        if (row.productsXml) lumaris::testing::WriteFile(products + "/products.xml", row.productsXml);
        ctx_->asyncProductInstallManager->setProductsFolder(products);
        // Packets are cleared so that the block checked below can't come from an earlier pass.
        clearPackets();
        Step();
        EXPECT_EQ(view_->lastData("updateOQWInstallWeightage"), row.weight);
        EXPECT_EQ(wf().getState(), DOWNLOAD_AND_LOAD_VOZ);
        // Sent once: later rows leave the same block.
        if (row.productsXml == nullptr) {
            ASSERT_FALSE(sentBlocks().empty());
            EXPECT_EQ(sentBlocks().back().state, DOWNLOAD_AND_LOAD_VOZ);
        }
    }
    // No outcome was queued and no download was created in any row.
    EXPECT_EQ(manager_.creates, 0);
    // The second package-folder kind behaves alike: with no products folder set, the weight is 100
    // and nothing is downloaded.
    ctx_->installKind = kInstallKindOEMESD;
    ctx_->asyncProductInstallManager->setProductsFolder("");
    Step();
    EXPECT_EQ(view_->lastData("updateOQWInstallWeightage"), "100");
    EXPECT_EQ(manager_.creates, 0);
}

// ---- End to end: the package download manager and a package service --------------------------------

class ApplicationListService : public ApplicationListState {
protected:
    ApplicationListService() {
        profile_.Update(lumaris::testing::HttpProfileKeys());
        // Replaces the example address set by the base fixture, so requests reach the local server
        // through the package download manager itself.
        ctx_->config.setValue("packageServiceUrl", server_.Url(kServicePath));
    }

    FixtureServer server_;
};

TEST_F(ApplicationListService, AsksTheServiceWithTheQueryAndReadsTheList) {
    const std::string list = List();
    server_.Route(kServicePath, [&](const LoggedRequest&) { return Answer::Status(200, list); });

    Step();

    const std::vector<LoggedRequest> requests = server_.RequestsFor(kServicePath);
    ASSERT_FALSE(requests.empty());
    // The manager may send more than one request for a single download, so the query is checked on
    // all of them; method and TLS are checked on the last.
    for (const auto& r : requests)
        EXPECT_EQ(r.query, kQuery);
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_TRUE(requests.back().tls);
    EXPECT_EQ(view_->count("showErrorAlert"), 0) << view_->lastData("showErrorAlert");
    EXPECT_EQ(wf().getState(), DOWNLOAD_AND_LOAD_VOZ);
    // The saved file must match the served list byte for byte, with nothing added or re-encoded on
    // the way.
    EXPECT_EQ(lumaris::testing::ReadFile(wf().applicationListPath()), list);
    EXPECT_EQ(wf().applicationRecord().pxbManifestUrl, "https://cdn.example.test/pxb/manifest.xml");
    EXPECT_EQ(ctx_->getTargetAppVersion(), "5.0.1");
}

TEST_F(ApplicationListService, VersionFromOutsideStaysOneParameter) {
    // The value holds characters that would split or cut a query. Each must arrive escaped: & as
    // %26, = as %3D, the space as %20 and # as %23, so "name=Evil" stays part of the version and
    // never becomes another name.
    ctx_->setTargetAppVersion("5.0&name=Evil #x");
    server_.Route(kServicePath, [&](const LoggedRequest&) { return Answer::Status(200, List()); });

    Step();

    const std::vector<LoggedRequest> requests = server_.RequestsFor(kServicePath);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().query, std::string(kQuery) + "&version=5.0%26name%3DEvil%20%23x");
    EXPECT_EQ(wf().getState(), DOWNLOAD_AND_LOAD_VOZ);
}

TEST_F(ApplicationListService, UnsuitableListFromTheServiceIsError48) {
    // Four applications are one too many. Together with the single-entry test above this marks the
    // accepted range: two, or three with the log collector.
    const std::string four = "<applications>" + App("QWPXB", "1", "/m") + App("Lumaris", "1", "/m") +
                             App("QWLCT", "1", "/m") + App("Other", "1", "/m") + "</applications>";
    server_.Route(kServicePath, [&](const LoggedRequest&) { return Answer::Status(200, four); });
    ModuleLogCapture log;

    Step();

    EXPECT_TRUE(log.Has(50, "Failed to get application nodes in applicationInfo xml"));
    EXPECT_EQ(Alert("errorCode"), "48");
    EXPECT_EQ(wf().getState(), DOWNLOAD_AND_LOAD_VOZ);
    EXPECT_EQ(wf().getCurrentUIAction(), UI_ACTION_DIALOG_SHOWING);
}

TEST_F(ApplicationListService, PlainHttpServiceIsRefusedWithoutARequest) {
    FixtureServer plain(FixtureServer::Scheme::Http);
    plain.Route(kServicePath, [&](const LoggedRequest&) { return Answer::Status(200, List()); });
    // The route would serve a good list, so the address scheme alone can be the reason for the
    // failure.
    ctx_->config.setValue("packageServiceUrl", plain.Url(kServicePath));

    Step();

    EXPECT_EQ(plain.RequestCount(), 0u);
    // The refusal counts as a failed download, not an unusable list: the state stays where it is
    // and the code is 213 instead of 48.
    EXPECT_EQ(wf().getState(), DOWNLOAD_OQW_APPLICATION_XML);
    EXPECT_EQ(Alert("errorCode"), "213");
    EXPECT_EQ(wf().stateBlock().confirmQuit, 0);
}

}  // namespace

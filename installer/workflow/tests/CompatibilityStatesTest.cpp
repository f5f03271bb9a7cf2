// The platform and product compatibility states in the state-machine harness.
#include <gtest/gtest.h>

#include "analytics/ETSWrapper.h"
#include "analytics/IngestWrapper.h"
#include "installer/app/ContextServices.h"
#include "installer/products/ProductInstallManager.h"
#include "installer/products/tests/SuiteMessageLog.h"
#include "installer/workflow/tests/WorkflowHarness.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"

namespace {

using Attributes = std::map<std::string, std::string>;
using lumaris::testing::Answer;
using lumaris::testing::FixtureServer;
using lumaris::testing::LoggedRequest;

// A null or missing array iterates as empty, so an alert without "errorFixes" gives an empty list
// and compares equal to a row that expects no fixes.
std::vector<std::string> TextList(const Json::Value& array) {
    std::vector<std::string> list;
    for (const auto& item : array)
        list.push_back(item.asString());
    return list;
}

// Adds nothing to WorkflowTest. It gives these tests a suite name of their own and is the base of
// CompatibilityService, which adds a product server.
class CompatibilityStates : public WorkflowTest {};

// Hands each verdict straight to reportCompatibilityVerdict, so no product fetch and no script run
// is involved. Each row then follows the verdict through its four outlets: the return value and
// error detail, the ingest event, the analytics event and the dialog.
TEST_F(CompatibilityStates, VerdictTable) {
    struct Case {
        const char* name;
        int verdict;
        // For verdict 1 this decides where the fixes come from. With 1 the script's messages are
        // listed even though the row also has a minimum OS of 13.0; with -1 the minimum OS is used
        // when there is one, and the generic text when there is none.
        int32_t status;
        const char* minimumOS;
        const char* event;
        const char* value;
        const char* detail;       // the error detail afterwards
        const char* dialog;       // the dialog's message key, "" for none
        const char* dialogType;   // "information", or "" for an error dialog
        const char* code;         // errorCode of the dialog
        const char* codeText;     // the state block's code text
        const char* primary;      // the dialog's first button
        std::vector<std::string> fixes;
    };
    const Case cases[] = {
        {"pass", 0, -1, "", "pxb-compatibility-check-pass", "current-version-compatible", "before", "", "",
         "", "", "", {}},
        {"permissive", 3, 0, "", "pxb-compatibility-check-permissive", "partially-compatible",
         "permissive-compatible", "qwi.error.init.compatibility.product.permissive", "information", "", "",
         "continueInstall", {}},
        {"older permissive", 4, 0, "", "pxb-compatibility-check-old-version-permissive",
         "older-version-partially-compatible", "older-version-permissive-compatible",
         "qwi.error.init.compatibility.product.olderVersionPermissive", "information", "", "",
         "continueInstall", {}},
        {"older", 2, -1, "", "pxb-compatibility-check-old-version", "older-version-compatible",
         "older-version-compatible", "qwi.error.init.compatibility.product.olderVersionAvailable", "", "", "",
         "continue", {}},
        {"script fail", 1, 1, "13.0", "pxb-compatibility-check-fail", "not-compatible", "not-compatible",
         "qwi.error.product.updateRequired", "", "21", "P21", "systemReq", {"8 GB of memory", "A newer GPU"}},
        {"too old", 1, -1, "13.0", "pxb-compatibility-check-fail", "not-compatible", "not-compatible-minOs",
         "qwi.error.product.updateRequired", "", "21", "P21", "systemReq",
         {"Lumaris Draw needs 13.0 (13.0); Lumaris Draw."}},
        {"generic", 1, -1, "", "pxb-compatibility-check-fail", "not-compatible", "not-compatible-generic",
         "qwi.error.init.compatibility.product.generic", "", "21", "P21", "systemReq", {"product.generic"}},
    };
    ctx_->config.setValue("productName", "Lumaris Draw");
    // Both placeholders occur twice, so the "too old" row also proves that every occurrence is
    // replaced: the expected fix is "Lumaris Draw needs 13.0 (13.0); Lumaris Draw."
    view_->setLocalizedString("qwi.error.product.update.details",
                              "{appName} needs {minOS} ({minOS}); {appName}.");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both event senders are singletons that collect what they send. Without a fresh instance
        // for each row, the second row would find two events and fail the size check below.
        IngestWrapper::destroyInstance();
        ETSWrapper::destroyInstance();
        // A row with a dialog leaves the action at UI_ACTION_DIALOG_SHOWING, so it is put back
        // before the next row checks what its own verdict does to it.
        wf().setCurrentUIAction(UI_ACTION_NONE);
        wf().resetErrorState();
        // A marker that no verdict produces. The passing row expects to find it again, which shows
        // that a pass leaves the error detail alone.
        wf().setErrorDetail("before");
        wf().setState(CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH);
        // The view counts alerts over the whole test, so each row compares with the count taken
        // just before its own call.
        const int alerts = view_->count("showErrorAlert");
        CompatibilityScriptResult result;
        result.status = c.status;
        if (c.status == 1) result.messages = {"8 GB of memory", "A newer GPU"};
        // The same version goes in twice because the two event services use different key names:
        // the first map reaches the analytics event as latestApplicableVersion, the second the
        // ingest event as qwi.latest_applicable_version.
        const bool passed = wf().reportCompatibilityVerdict(c.verdict, result, c.minimumOS,
                                                            {{"latestApplicableVersion", "26.0"}},
                                                            {{"qwi.latest_applicable_version", "26.0"}});
        // Only a verdict without a dialog returns true. The permissive and older-version verdicts
        // return false as well, although the user may continue from their dialogs.
        const bool pass = std::string(c.dialog).empty();
        EXPECT_EQ(passed, pass);
        // Reporting a verdict does not move the state machine, whichever way it turns out; the
        // state set above is still current.
        EXPECT_EQ(wf().getState(), CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH);
        EXPECT_EQ(wf().getErrorDetail(), c.detail);

        const auto events = IngestWrapper::getInstance()->sentEvents();
        // Asserted rather than expected, because the lines below read element 0. A failure here
        // ends the whole test, so the remaining rows are not run.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].at("event.context_guid"), c.event);
        EXPECT_EQ(events[0].at("event.subcategory"), "Boot Strap");
        EXPECT_EQ(events[0].at("event.type"), "detect");
        EXPECT_EQ(events[0].at("event.subtype"), "system");
        EXPECT_EQ(events[0].at("event.value"), c.value);
        EXPECT_EQ(events[0].at("qwi.latest_applicable_version"), "26.0");
        const auto analytics = ETSWrapper::getInstance()->submittedEvents();
        ASSERT_EQ(analytics.size(), 1u);
        EXPECT_EQ(analytics[0].at("eventType"), c.event);
        EXPECT_EQ(analytics[0].at("latestApplicableVersion"), "26.0");

        if (pass) {
            EXPECT_EQ(view_->count("showErrorAlert"), alerts);
            EXPECT_EQ(wf().getCurrentUIAction(), UI_ACTION_NONE);
            continue;
        }
        // Exactly one new alert, which also makes sure that lastData below returns this row's
        // dialog and not the one of an earlier row.
        ASSERT_EQ(view_->count("showErrorAlert"), alerts + 1);
        EXPECT_EQ(wf().getCurrentUIAction(), UI_ACTION_DIALOG_SHOWING);
        // The state block holds the code with its prefix, "P21", while the dialog's errorCode
        // carries only "21". Verdicts 2, 3 and 4 leave both empty.
        EXPECT_EQ(wf().getErrorCodeText(), c.codeText);
        const Json::Value alert = ParseJson(view_->lastData("showErrorAlert"));
        EXPECT_EQ(alert["errorType"].asString(), c.dialog);
        EXPECT_EQ(alert["dialogType"].asString(), c.dialogType);
        EXPECT_EQ(alert["errorCode"].asString(), c.code);
        EXPECT_EQ(alert["buttonsData"]["primaryButtonStr"].asString(), c.primary);
        EXPECT_EQ(TextList(alert["errorFixes"]), c.fixes);
    }
}

// Verdict 4 borrows its title from olderVersionAvailable, although the table above shows its
// message key to be olderVersionPermissive. Changing the title of one older-version dialog
// therefore affects the other.
TEST_F(CompatibilityStates, GenericTitleAndOlderVersionTitle) {
    CompatibilityScriptResult result;
    result.status = -1;
    wf().reportCompatibilityVerdict(1, result, "", {}, {});
    EXPECT_EQ(ParseJson(view_->lastData("showErrorAlert"))["errorTitle"].asString(),
              "qwi.error.init.compatibility.product.generic.title");
    // The first verdict left its dialog showing; the second one starts from the same condition as
    // the first.
    wf().setCurrentUIAction(UI_ACTION_NONE);
    wf().reportCompatibilityVerdict(4, result, "", {}, {});
    EXPECT_EQ(ParseJson(view_->lastData("showErrorAlert"))["errorTitle"].asString(),
              "qwi.error.init.compatibility.product.olderVersionAvailable.title");
}

// The same state is processed twice, with isInAppInstaller as the only difference. Both runs reach
// the privacy notice, so the ingest event is what tells a skipped check from one that ran and
// passed. No products were fetched in this test, and the check still reports a pass.
TEST_F(CompatibilityStates, ProductRequirementsRunOnlyForInAppInstalls) {
    wf().setState(CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH);
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), SHOW_GDPR_SCREEN);
    EXPECT_TRUE(IngestWrapper::getInstance()->sentEvents().empty());

    ctx_->config.setValue("isInAppInstaller", "true");
    // The first run moved on to SHOW_GDPR_SCREEN, so the state has to be set again before the
    // second.
    wf().setState(CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH);
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), SHOW_GDPR_SCREEN);
    const auto events = IngestWrapper::getInstance()->sentEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("event.context_guid"), "pxb-compatibility-check-pass");
}

// With this sapCode a single step leads to the privacy notice, past the product requirements
// state. The absent spinner shows that the step did not get as far as a fetch.
TEST_F(CompatibilityStates, PlatformCheckSkippedWithoutProduct) {
    ctx_->config.setValue("sapCode", "KQWQ");
    wf().setState(CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH);
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), SHOW_GDPR_SCREEN);
    EXPECT_EQ(view_->count("showSpinnerScreen"), 0);
}

// ---- With the products service played by a fixture --------------------------------------------------

struct ProductVersion {
    std::string version;
    std::string range;   // the platform's operating-system range, "" for none
    std::string script;  // the compatibility script, "" for none
};

// Writes the versions in the order given. An empty range or script leaves its element out
// altogether instead of writing an empty one, and an empty list gives a well-formed answer without
// products, which is what the error 405 test needs.
std::string ProductsXml(const std::vector<ProductVersion>& versions) {
    std::string xml = "<channels><channel><products>";
    for (const auto& v : versions) {
        xml += "<product version=\"" + v.version + "\"><custom-data>";
        // CDATA lets the script contain characters such as < and & unescaped. The script itself
        // must not contain "]]>", which would end the section early.
        if (!v.script.empty())
            xml += "<custom-entry key=\"compatibilityCheckScript\"><value><![CDATA[" + v.script +
                   "]]></value></custom-entry>";
        // The platform is written even when there is no range, so such a version still names the
        // platform but sets no limit on the operating system.
        xml += "</custom-data><platforms><platform id=\"osx10-64\">";
        if (!v.range.empty())
            xml += "<systemCompatibility><operatingSystem><range>" + v.range + "</range></operatingSystem>"
                   "</systemCompatibility>";
        xml += "</platform></platforms></product>";
    }
    return xml + "</products></channel></channels>";
}

// The script ignores both arguments and gives a fixed answer: Script("fail") returns
// {"checkResult":"fail","failingList":[]} as JSON text. The result is pasted in unescaped, so it
// must contain no quote or backslash.
std::string Script(const std::string& checkResult) {
    return "function checkCompatibility(client, hardware) { return JSON.stringify({checkResult: \"" +
           checkResult + "\", failingList: []}); }";
}

// Points the product service address at a local server, so that the platform check makes a real
// HTTP request and the product check works on what came back. Tests call serve first, then process
// the platform state, then the product state.
class CompatibilityService : public CompatibilityStates {
protected:
    CompatibilityService() {
        profile_.Update(lumaris::testing::HttpProfileKeys());
        // The address already has a query. The fetch has to append its own parameters with "&",
        // which the first test below checks.
        ctx_->config.setValue("productServiceUrl", server_.Url("/products?channel=qwm"));
        ctx_->config.setValue("sapCode", "DRWX");
        newProductInstallManager();
    }
    // The manager was given sent_, a member of this class that is destroyed before the base's
    // ctx_. Dropping the manager here ends it while sent_ still exists.
    ~CompatibilityService() override { ctx_->productInstallManager.reset(); }
    // The product-install manager that reports product errors.
    void newProductInstallManager() {
        ctx_->productInstallManager = std::make_unique<ProductInstallManager>(*ctx_->desktopServiceHost, sent_);
        // Alerts add up over the test, so the baseline moves with each new manager and
        // reportedProductError sees only dialogs shown after that.
        alertsBefore_ = view_->count("showErrorAlert");
    }
    // The code of the product error dialog shown since the manager was made; 0 when none, -1 for
    // a dialog without a code.
    int reportedProductError() const {
        if (view_->count("showErrorAlert") == alertsBefore_) return 0;
        Json::Value alert = ParseJson(view_->lastData("showErrorAlert"));
        std::string code = alert["errorCode"].asString();
        // Drops everything before the first digit, so "P405" becomes "405". Without a digit the
        // search returns npos and the whole text is erased, which leads to the -1 below.
        code.erase(0, code.find_first_of("0123456789"));
        return code.empty() ? -1 : std::stoi(code);
    }
    SuiteMessageLog sent_;
    int alertsBefore_ = 0;
    // The handler outlives this call, so it captures body and status by value. A later call for
    // the same path sets the answer for the requests that follow.
    void serve(const std::string& body, int status = 200) {
        server_.Route("/products",
                      [body, status](const LoggedRequest&) { return Answer::Status(status, body); });
    }

    FixtureServer server_;
};

// The plain path: one version without range or script, one spinner, one request, and on to the
// product requirements.
TEST_F(CompatibilityService, PlatformCheckFetchesTheProductAndGoesOn) {
    serve(ProductsXml({{"10.0", "", ""}}));
    wf().setState(CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH);
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH);
    EXPECT_EQ(view_->count("showSpinnerScreen"), 1);
    const auto requests = server_.RequestsFor("/products");
    ASSERT_EQ(requests.size(), 1u);
    // The leading "&" is part of the check: it shows that the product code was added to the
    // existing channel query.
    EXPECT_NE(requests[0].query.find("&sapCode=DRWX"), std::string::npos) << requests[0].query;
    EXPECT_EQ(reportedProductError(), 0);
}

TEST_F(CompatibilityService, ProductWithoutVersionsShowsError405) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool goesOn;
    };
    const Case cases[] = {
        // A failed fetch never stops the install by itself.
        {"service error", 500, ProductsXml({}), true},
        // Last: its dialog stays open.
        {"no versions", 200, ProductsXml({}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts with empty product data and a manager of its own, so neither versions
        // nor dialogs of the previous row count for it.
        ctx_->productsData = std::make_unique<ProductsData>();
        newProductInstallManager();
        serve(c.body, c.status);
        wf().setState(CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH);
        wf().processCurrentState();
        EXPECT_EQ(wf().getState(),
                  c.goesOn ? CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH : CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH);
        EXPECT_EQ(reportedProductError(), c.goesOn ? 0 : 405);
    }
}

// On 12.6.1 the search goes down the list: 26.0 needs 13.0 or later and is skipped for its range,
// the script of 25.1 fails, and 25.0 passes its script. The result is the older-version dialog
// offering 25.0.
TEST_F(CompatibilityService, OlderVersionFoundPastAScriptAndARange) {
    Json::Value keys;
    keys["osVersion"] = "12.6.1";
    profile_.Update(keys);
    ctx_->config.setValue("isInAppInstaller", "true");
    serve(ProductsXml(
        {{"26.0", "13.0-", ""}, {"25.1", "", Script("fail")}, {"25.0", "", Script("success")}}));
    wf().setState(CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH);
    wf().processCurrentState();
    ASSERT_EQ(wf().getState(), CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH);
    // The first step only fetched the products. This second one judges them, so it depends on the
    // state asserted just above.
    wf().processCurrentState();

    EXPECT_EQ(wf().getState(), CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH);
    EXPECT_EQ(wf().getErrorDetail(), "older-version-compatible");
    EXPECT_EQ(wf().getCurrentUIAction(), UI_ACTION_DIALOG_SHOWING);
    const Json::Value alert = ParseJson(view_->lastData("showErrorAlert"));
    EXPECT_EQ(alert["errorType"].asString(), "qwi.error.init.compatibility.product.olderVersionAvailable");
    EXPECT_EQ(alert["buttonsData"]["primaryButtonStr"].asString(), "continue");

    Attributes event;
    // Other events may be in the list, so the right one is picked by its guid. The count comes
    // first because at() throws when a key is absent.
    for (const auto& e : IngestWrapper::getInstance()->sentEvents())
        if (e.count("event.context_guid") &&
            e.at("event.context_guid") == "pxb-compatibility-check-old-version")
            event = e;
    ASSERT_FALSE(event.empty());
    EXPECT_EQ(event["event.value"], "older-version-compatible");
    // The "latest applicable" version is 26.0, the newest one offered, although this system cannot
    // run it; the version to be installed is reported separately as 25.0.
    EXPECT_EQ(event["qwi.latest_applicable_version"], "26.0");
    EXPECT_EQ(event["qwi.version_getting_installed"], "25.0");
    // Script skips come before range skips, although 26.0 stands first in the product list. Each
    // entry ends with the separator, so there is one after the last entry too.
    EXPECT_EQ(event["event.error_desc"],
              "VersionSkippedDueToScript:25.1 {{|}} VersionSkippedDueToOSRange:26.0 {{|}} ");
    Attributes analytics;
    for (const auto& e : ETSWrapper::getInstance()->submittedEvents())
        if (e.at("eventType") == "pxb-compatibility-check-old-version") analytics = e;
    EXPECT_EQ(analytics["versionGettingInstalled"], "25.0");
    // The analytics event keeps the two kinds of skip in separate fields and ends each version
    // with a comma, even a single one.
    EXPECT_EQ(analytics["versionsSkippedDueToOSRange"], "26.0,");
    EXPECT_EQ(analytics["versionsSkippedDueToScript"], "25.1,");

    // Continue installs the older version: the retry step moves on to the privacy notice.
    view_->onMessageFromView("retryClicked", "");
    wf().processCurrentState();
    EXPECT_NE(wf().getState(), CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH);
}

// Both ranges start above 12.6.1, so no older version is left to offer and the verdict is a
// failure with a minimum OS. The 13.0 in the text is the lower end of the range "13.0-" of version
// 26.0.
TEST_F(CompatibilityService, SystemTooOldShowsTheMinimumVersion) {
    Json::Value keys;
    keys["osVersion"] = "12.6.1";
    profile_.Update(keys);
    ctx_->config.setValue("isInAppInstaller", "true");
    ctx_->config.setValue("productName", "Lumaris Draw");
    view_->setLocalizedString("qwi.error.product.update.details", "{appName} needs macOS {minOS}.");
    serve(ProductsXml({{"26.0", "13.0-", ""}, {"25.0", "13.1-", ""}}));
    wf().setState(CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH);
    wf().processCurrentState();
    // The first call fetches the products, the second compares their ranges with the system.
    wf().processCurrentState();
    EXPECT_EQ(wf().getErrorDetail(), "not-compatible-minOs");
    const Json::Value alert = ParseJson(view_->lastData("showErrorAlert"));
    EXPECT_EQ(TextList(alert["errorFixes"]), std::vector<std::string>{"Lumaris Draw needs macOS 13.0."});
    EXPECT_EQ(wf().getErrorCodeText(), "P21");
}

}  // namespace

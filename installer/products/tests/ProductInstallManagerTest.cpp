/*
 * Tests the manager that follows a product install through the messages of the apps component:
 * status XML goes in, and progress, alerts, state changes and outgoing messages come out. Table
 * tests build a new Rig for each row, while the others share the fixture's manager. The fake host
 * and the message log record the output. The watchdog tests move a fake clock by hand, so that
 * timeouts of minutes pass at once; they wait for a wait to have started before they advance it.
 */
#include "installer/products/ProductInstallManager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installer/types/WorkflowTypes.h"
#include "installer/products/tests/FakeDesktopServiceHost.h"
#include "installer/products/tests/FakeWaitClock.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "installer/products/tests/SuiteMessageLog.h"

namespace {

constexpr const char* kRegister = "hollin.SuiteMessage.oqwx.apps.registerForStatusMessages";
constexpr const char* kDeregister = "hollin.SuiteMessage.oqwx.apps.deregisterForStatusMessages";

// A status message of the apps component for the product "PHSP".
std::string Status(const std::string& status, const std::string& extra = "", const std::string& sap = "PHSP",
                   const std::string& command = "install") {
    // extra lands inside the outer status element, beside the status name, where progress, error
    // and confirmation details belong. Nothing is escaped or checked, so a test can pass broken
    // XML through it.
    return "<response><sapCode>" + sap + "</sapCode><status><command>" + command + "</command><status>" + status +
           "</status>" + extra + "</status></response>";
}

// The number is not limited to 0 to 100, so values such as -3 and 140 reach the parser.
std::string Progress(int percent) {
    return "<totalProgressPercent>" + std::to_string(percent) + "</totalProgressPercent>";
}

// The fixed id CID-7 and version 3 have to come back unchanged in the answer to the confirmation.
std::string Confirmation(const std::string& type, const std::string& detail, const std::string& buttons) {
    return "<confirmationDetails><confirmationType>" + type +
           "</confirmationType><confirmationID>CID-7</confirmationID><confirmationVersion>3</confirmationVersion>" +
           detail + buttons + "</confirmationDetails>";
}

// The cancel button stands first, so a manager that took the first id instead of looking for
// "continue" would answer B1 rather than B2.
const std::string kButtons =
    "<confirmationButtons><value>cancel</value><id>B1</id></confirmationButtons>"
    "<confirmationButtons><value>continue</value><id>B2</id></confirmationButtons>";

// A manager with its own host, message log and clock: one per table row.
struct Rig {
    // This body runs after manager is built, so the flag counts only because the manager asks the
    // host for it later, when it picks the text for code 405.
    explicit Rig(bool appleSilicon = false) { host.appleSilicon = appleSilicon; }
    FakeDesktopServiceHost host;
    SuiteMessageLog sent;
    FakeWaitClock clock;
    // Declared last because it refers to the three members above: it is built after them and
    // destroyed before them, while they still exist for its threads.
    ProductInstallManager manager{host, sent, clock};
};

class ProductInstallManagerTest : public ::testing::Test {
protected:
    // Inside the tests this method hides the free function of the same name, which is why they
    // write ::Status for the text builder.
    void Status(const std::string& body) { manager_.processAppsBLMsg(ProductInstallManager::kMsgStatus, body); }

    ModuleLogCapture log_;
    FakeDesktopServiceHost host_;
    SuiteMessageLog sent_;
    FakeWaitClock clock_;
    ProductInstallManager manager_{host_, sent_, clock_};
};

// ---- Status messages ----------------------------------------------------------------------------

struct StatusRow {
    const char* name;
    std::string body;
    // Checked through the number of close button updates: one for a handled message, none for a
    // dropped one.
    bool handled;              // reached the handler (cancel button and timer updated)
    std::vector<int> progress;  // sent to the view
    uint32_t state;            // workflow state afterwards
    int extracts;
    bool deregistered;
};

// An install ends by the status name or by the percentage: "Completed" needs no percentage, and
// "inProgress" with 100 ends it as well. A percentage of -3 or 140 is kept from the view, but its
// message still counts as handled. For "61.9%" the leading digits give 61. A message for another
// product or command, or with an unknown name, changes nothing.
TEST_F(ProductInstallManagerTest, StatusMessagesDriveProgressExtractionAndCompletion) {
    const std::vector<StatusRow> rows = {
        {"in progress", ::Status("inProgress", Progress(40)), true, {40}, INSTALLING_PRODUCT, 0, false},
        {"no percent", ::Status("inProgress"), true, {}, INSTALLING_PRODUCT, 0, false},
        {"percent 100 ends the install", ::Status("inProgress", Progress(100)), true, {100}, POST_PRODUCT_INSTALL,
         0, true},
        {"completed", ::Status("Completed"), true, {}, POST_PRODUCT_INSTALL, 0, true},
        {"already installed", ::Status("alreadyInstalled"), true, {}, POST_PRODUCT_INSTALL, 0, true},
        {"extracting", ::Status("Extracting", Progress(5)), true, {5}, INSTALLING_PRODUCT, 1, false},
        {"negative percent is out of range", ::Status("inProgress", Progress(-3)), true, {}, INSTALLING_PRODUCT, 0,
         false},
        {"percent above 100 is out of range", ::Status("Waiting", Progress(140)), true, {}, INSTALLING_PRODUCT, 0,
         false},
        {"leading digits", ::Status("inProgress", "<totalProgressPercent>61.9%</totalProgressPercent>"), true, {61},
         INSTALLING_PRODUCT, 0, false},
        {"other product", ::Status("Completed", "", "ILST"), false, {}, INSTALLING_PRODUCT, 0, false},
        {"other command", ::Status("Completed", "", "PHSP", "uninstall"), false, {}, INSTALLING_PRODUCT, 0, false},
        {"unknown status", ::Status("Finishing"), false, {}, INSTALLING_PRODUCT, 0, false},
        {"status names are case-sensitive", ::Status("completed"), false, {}, INSTALLING_PRODUCT, 0, false},
        {"not XML", "<response>", false, {}, INSTALLING_PRODUCT, 0, false},
        {"empty", "", false, {}, INSTALLING_PRODUCT, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        // The names bind to the members of Rig in their order of declaration, so a change to that
        // order or number has to be made here too.
        auto& [host, sent, clock, manager] = rig;
        manager.processAppsBLMsg(ProductInstallManager::kMsgStatus, row.body);
        EXPECT_EQ(host.closeButton.size(), row.handled ? 1u : 0u);
        EXPECT_EQ(host.productProgress, row.progress);
        EXPECT_EQ(host.state.load(), row.state);
        EXPECT_EQ(host.extractUpdates.load(), row.extracts);
        EXPECT_EQ(sent.count(kDeregister), row.deregistered ? 1u : 0u);
        // None of these rows may raise an alert, not even those that are dropped as unreadable.
        EXPECT_TRUE(host.alerts.empty());
    }
}

// The absent timer line is the point: if messages about another product restarted the timer, they
// could hide that the awaited product has gone silent.
TEST_F(ProductInstallManagerTest, ForeignProductIsDroppedWithWarningAndDoesNotTouchTheTimer) {
    Status(::Status("inProgress", Progress(10), "ILST"));
    EXPECT_TRUE(log_.Has(40, "Inside parseStatusMsg, SapCode is different, no need to process"));
    EXPECT_TRUE(log_.Has(40, "Inside processAppsBLMsg, Status Msg Parsing failed"));
    EXPECT_FALSE(log_.Has(30, "resetting AppsBL timer."));
}

// Only the text "false" takes the close button away here; "no" leaves it enabled, which gives
// false and then true.
TEST_F(ProductInstallManagerTest, NotCancelableStatusDisablesTheCloseButton) {
    Status(::Status("inProgress", "<cancelable>false</cancelable>" + Progress(20)));
    Status(::Status("inProgress", "<cancelable>no</cancelable>" + Progress(21)));
    EXPECT_EQ(host_.closeButton, (std::vector<bool>{false, true}));
}

// The message would end an install by its name and its percentage alike. For POST_PRODUCT_INSTALL
// the unchanged state proves nothing, since that is where a completed install leads anyway, so the
// empty close button list and message log carry the check.
TEST_F(ProductInstallManagerTest, StatusAfterTheInstallLeftTheInstallStatesIsIgnored) {
    for (uint32_t state : {POST_PRODUCT_INSTALL, PRODUCT_INSTALL_ERROR, LAUNCH_QWD}) {
        host_.state = state;
        Status(::Status("Completed", Progress(100)));
        EXPECT_EQ(host_.state.load(), state);
    }
    EXPECT_TRUE(host_.closeButton.empty());
    EXPECT_EQ(sent_.messages().size(), 0u);
    EXPECT_TRUE(log_.Has(40, "Got progress message after product installation is done."));
}

// ---- Errors -------------------------------------------------------------------------------------

struct ErrorRow {
    int32_t code;
    // Matters to the two 405 rows, which differ in nothing else that is put in.
    bool appleSilicon;
    std::string key;
    std::string title;
    // Compared with the buttons argument of showErrorAlert.
    int type;
    std::vector<std::string> fixes;
    std::string additional;
};

// Some codes share a text, as 104 and 209 do. The last five rows have no text of their own and
// fall back to the generic one, including the negative code and 197, 205 and 250, which lie
// between codes with a text.
TEST_F(ProductInstallManagerTest, ProductErrorsShowTheAlertOfTheirRow) {
    const std::vector<ErrorRow> rows = {
        {104, false, "qwi.error.product.invalidFile", "", 1, {}, ""},
        {209, false, "qwi.error.product.invalidFile", "", 1, {}, ""},
        {108, false, "qwi.error.init.anotherMSIRunning", "qwi.error.init.anotherMSIRunning.title", 1, {}, ""},
        {125, false, "qwi.error.generic.serverUnreachable", "qwi.error.generic.serverUnreachable.title", 1, {}, ""},
        {127, false, "qwi.error.product.genericExtraction", "", 1, {}, ""},
        {118, false, "qwi.error.generic.networkUnavailable", "qwi.error.generic.networkUnavailable.title", 1, {}, ""},
        {203, false, "qwi.error.product.diskSpace", "", 1, {}, ""},
        {131, false, "qwi.error.product.conflictingProcess", "qwi.error.product.conflictingProcess.title", 2, {}, ""},
        {133, false, "qwi.error.product.diskSpace.location", "qwi.error.product.diskSpace.location.title", 1,
         {"product.editLocationFreeSpace"}, ""},
        {140, false, "qwi.error.product.accessPermission", "qwi.error.product.accessPermission.title", 0,
         {"product.editLocation"}, ""},
        {181, false, "qwi.error.product.pathInvalid", "qwi.error.product.pathInvalid.title", 0,
         {"product.editLocation"}, ""},
        {192, false, "qwi.error.product.higherVersionInstalled", "", 1, {}, ""},
        {206, false, "qwi.error.init.compatibility.generic", "", 1, {}, ""},
        {208, false, "qwi.error.product.SyncFailure", "", 1, {}, ""},
        {302, false, "qwi.error.product.userIneligible", "qwi.error.product.userIneligible.title", 1, {}, ""},
        {405, true, "qwi.error.product.platformIneligible.macarm64", "qwi.error.product.noProgress.title", 4, {},
         "product.installInQWD"},
        {405, false, "qwi.error.product.platformIneligible.generic", "qwi.error.product.noProgress.title", 4, {},
         "product.installInQWD"},
        {999, false, "qwi.error.product.generic", "", 1, {}, ""},
        {197, false, "qwi.error.product.generic", "", 1, {}, ""},
        {205, false, "qwi.error.product.generic", "", 1, {}, ""},
        {250, false, "qwi.error.product.generic", "", 1, {}, ""},
        {-4, false, "qwi.error.product.generic", "", 1, {}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        Rig rig(row.appleSilicon);
        auto& [host, sent, clock, manager] = rig;
        // Called directly and not through a "Failed" status, because such a status with code 131
        // shows no alert and the 131 row would then fail.
        manager.handleProductError(row.code, "");
        ASSERT_EQ(host.alerts.size(), 1u);
        const RecordedAlert& alert = host.alerts[0];
        EXPECT_EQ(alert.messageKey, row.key);
        EXPECT_EQ(alert.titleKey, row.title);
        EXPECT_EQ(alert.buttons, row.type);
        EXPECT_EQ(alert.fixes, row.fixes);
        EXPECT_EQ(alert.additional, row.additional);
        // The code is passed as a bare number, "-4" for -4; the prefix is chosen by kind.
        EXPECT_EQ(alert.codeText, std::to_string(row.code));
        EXPECT_EQ(alert.kind, 2);  // the "C" prefix
        EXPECT_FALSE(alert.appendParams);
        EXPECT_TRUE(manager.isErrorShown());
        EXPECT_TRUE(manager.isWaitingForUser());
        // An error gives the close button back, even if an earlier status had disabled it.
        EXPECT_EQ(host.closeButton, (std::vector<bool>{true}));
    }
}

TEST_F(ProductInstallManagerTest, FailedStatusShowsItsErrorButNotTheConflictCode) {
    Status(::Status("Failed", "<errorDetails><errorCode>131</errorDetails>"));  // malformed: dropped
    Status(::Status("Failed", "<errorDetails><errorCode>131</errorCode></errorDetails>"));
    EXPECT_TRUE(host_.alerts.empty());
    // One entry for two messages: the first has an unclosed errorCode element and is dropped
    // before it is handled, the second is handled but shows nothing.
    EXPECT_EQ(host_.closeButton.size(), 1u);
    EXPECT_TRUE(log_.Has(30, "resetting AppsBL timer."));

    // The same kind of status with another code does raise the alert, so the silence above belongs
    // to code 131 and not to "Failed".
    Status(::Status("Failed", "<errorDetails><errorCode>999</errorCode></errorDetails>"));
    ASSERT_EQ(host_.alerts.size(), 1u);
    EXPECT_EQ(host_.alerts[0].messageKey, "qwi.error.product.generic");
    EXPECT_EQ(host_.alerts[0].codeText, "999");
    EXPECT_EQ(host_.alerts[0].kind, 2);
    // The error leaves the workflow state alone, so a later status for this install is still
    // accepted.
    EXPECT_EQ(host_.state.load(), INSTALLING_PRODUCT);
}

TEST_F(ProductInstallManagerTest, ProgressAfterAnErrorClearsItAndWaitsAgain) {
    // A code without a row in the table above; any error will do here, since only the shown flag
    // matters.
    manager_.handleProductError(120, "");
    ASSERT_TRUE(manager_.isErrorShown());
    // No wait was started before, and showing an error does not start one: the manager now waits
    // for the user.
    EXPECT_FALSE(manager_.isResponseThreadRunning());
    Status(::Status("inProgress", Progress(30)));
    EXPECT_FALSE(manager_.isErrorShown());
    EXPECT_EQ(host_.errorResets.load(), 1);
    EXPECT_TRUE(manager_.isResponseThreadRunning());
    // The new wait starts on a thread of its own, so it is awaited before its length is read.
    EXPECT_TRUE(clock_.awaitStarted(1));
    EXPECT_EQ(clock_.awaitWaiting(1), ProductInstallManager::kResponseWaitMs);
}

// ---- Confirmations ------------------------------------------------------------------------------

TEST_F(ProductInstallManagerTest, UninstallConfirmationShowsTheFilledTextWithC714) {
    // {appName} stands in the template twice, so a manager that filled only the first one would
    // fail. The template has to be set here because the host answers an unknown key with an empty
    // text.
    host_.strings["qwi.error.product.interOPConfirmation"] = "{appName} {version} replaces {errorParam}; {appName}.";
    Status(::Status("needConfirmation",
                    Confirmation("BRIXUninstallInfo",
                                 "<additionalData><uninstallProductName>Old Photo</uninstallProductName>"
                                 "</additionalData>",
                                 kButtons)));
    ASSERT_EQ(host_.confirmations.size(), 1u);
    // For this confirmation the field holds the finished text and not a key.
    EXPECT_EQ(host_.confirmations[0].messageKey, "Lumaris Photo 25.0 replaces Old Photo; Lumaris Photo.");
    EXPECT_EQ(host_.confirmations[0].titleKey, "qwi.error.product.interOPConfirmation.title");
    EXPECT_EQ(host_.confirmations[0].buttons, 6);
    // The code does not travel with the confirmation; it is handed over separately through
    // setErrorCodeText.
    EXPECT_EQ(host_.confirmations[0].codeText, "");
    EXPECT_EQ(host_.errorCodeText, "C714");
    EXPECT_TRUE(manager_.isConfirmationPending());

    // Without a product name the fixed suite product stands in.
    Status(::Status("needConfirmation", Confirmation("BRIXUninstallInfo", "", kButtons)));
    // The first confirmation is still unanswered, and the second is shown all the same.
    ASSERT_EQ(host_.confirmations.size(), 2u);
    EXPECT_EQ(host_.confirmations[1].messageKey,
              std::string("Lumaris Photo 25.0 replaces ") + ProductInstallManager::kFallbackProductName +
                  "; Lumaris Photo.");
}

struct ConfirmationRow {
    const char* name;
    std::string body;
    // Whether the manager now holds a confirmation that the next install action would answer.
    bool pending;
    int alerts;
    // Compared only in rows that expect an alert.
    std::string alertParam;
};

// A conflict becomes pending only with a process list and a "continue" button that has an id. If
// one of them is missing, nothing is shown and nothing stays pending, since the user would have
// nothing to judge or the answer would have no button id to send.
TEST_F(ProductInstallManagerTest, ConfirmationsByType) {
    const std::string processes = "<confirmationBody><conflictingProcessesList>Photo Helper</conflictingProcessesList>"
                                  "</confirmationBody>";
    const std::vector<ConfirmationRow> rows = {
        {"conflicting process", ::Status("needConfirmation", Confirmation("ConflictingProcess", processes, kButtons)),
         true, 1, "Photo Helper"},
        {"conflicting process without list", ::Status("needConfirmation", Confirmation("ConflictingProcess", "", kButtons)),
         false, 0, ""},
        {"unknown type", ::Status("needConfirmation", Confirmation("Reboot", "", kButtons)), false, 0, ""},
        {"no continue button",
         ::Status("needConfirmation",
                  Confirmation("ConflictingProcess", processes,
                               "<confirmationButtons><value>cancel</value><id>B1</id></confirmationButtons>")),
         false, 0, ""},
        {"continue button without id",
         ::Status("needConfirmation",
                  Confirmation("ConflictingProcess", processes, "<confirmationButtons><value>continue</value></confirmationButtons>")),
         false, 0, ""},
        {"no type", ::Status("needConfirmation", "<confirmationDetails/>"), false, 0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        auto& [host, sent, clock, manager] = rig;
        manager.processAppsBLMsg(ProductInstallManager::kMsgStatus, row.body);
        EXPECT_EQ(manager.isConfirmationPending(), row.pending);
        ASSERT_EQ(static_cast<int>(host.alerts.size()), row.alerts);
        if (row.alerts) {
            // The conflict is shown from the confirmation, under code 131, which is the code a
            // "Failed" status keeps quiet about. The user thus sees it once, with the names of the
            // processes.
            EXPECT_EQ(host.alerts[0].codeText, "131");
            EXPECT_EQ(host.alerts[0].errorParam, row.alertParam);
            EXPECT_TRUE(host.alerts[0].appendParams);
        }
    }
}

TEST_F(ProductInstallManagerTest, AnsweringAConflictSendsTheConfirmationFirst) {
    Status(::Status("needConfirmation",
                    Confirmation("ConflictingProcess",
                                 "<confirmationBody><conflictingProcessesList>Helper</conflictingProcessesList>"
                                 "</confirmationBody>",
                                 kButtons)));
    ASSERT_TRUE(manager_.isConfirmationPending());
    // With a confirmation pending, the install action is sent as the answer to it.
    manager_.productPerformAction(ProductInstallManager::kActionInstall);
    const auto messages = sent_.messages();
    // A single message: the answer carries the command as well, so no separate performAppAction
    // follows.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, "hollin.SuiteMessage.oqwx.apps.confirmAppAction");
    // Type, version and id are copied from the confirmation, and B2 is the id of its "continue"
    // button. The command reads "conflict", not "install".
    EXPECT_EQ(messages[0].second,
              "<?xml version=\"1.0\"?><data><confirmationSAPCode>PHSP</confirmationSAPCode>"
              "<confirmationType>ConflictingProcess</confirmationType><confirmationVersion>3</confirmationVersion>"
              "<confirmationValue>B2</confirmationValue><confirmationID>CID-7</confirmationID>"
              "<command>conflict</command><sapCode>PHSP</sapCode><version>25.0</version></data>");
    // The answer uses up the confirmation and clears the error that was shown with it.
    EXPECT_FALSE(manager_.isConfirmationPending());
    EXPECT_FALSE(manager_.isErrorShown());
}

TEST_F(ProductInstallManagerTest, ActionsWithoutConfirmation) {
    manager_.productPerformAction(ProductInstallManager::kActionLaunch);
    manager_.productPerformAction(ProductInstallManager::kActionCancel);
    // 7 is not a known action: it is logged and nothing is sent, so three calls leave two
    // messages.
    manager_.productPerformAction(7);
    const auto messages = sent_.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].first, "hollin.SuiteMessage.oqwx.apps.performAppAction");
    EXPECT_EQ(messages[0].second,
              "<?xml version=\"1.0\"?><data><command>launch</command><sapCode>PHSP</sapCode>"
              "<version>25.0</version></data>");
    // Only the command is compared, since the launch message has already fixed the rest of the
    // layout.
    EXPECT_NE(messages[1].second.find("<command>cancel</command>"), std::string::npos);
    EXPECT_TRUE(log_.Has(50, "Inside productPerformAction, undefined request"));
}

// ---- Registration and the response watchdog ------------------------------------------------------

TEST_F(ProductInstallManagerTest, UnacknowledgedRegistrationIsSent25TimesThenTheLinkIsLost) {
    manager_.registerWithAppBL();
    // One turn for each registration. The turn sees the message sent and its wait running, then
    // lets that wait expire, which makes the manager register again until the 25th expiry.
    for (uint64_t wait = 1; wait <= 25; ++wait) {
        // The clock may move only after the wait has begun: a deadline is counted from the clock's
        // time at the start, so a wait that began after the advance would not be ended by it.
        ASSERT_TRUE(clock_.awaitStarted(wait));
        EXPECT_EQ(clock_.awaitWaiting(1), ProductInstallManager::kAckWaitMs);
        EXPECT_EQ(sent_.count(kRegister), wait);
        // Checked in every turn, so the link may not be given up before the last wait has expired.
        EXPECT_TRUE(host_.recordedConnectionErrors().empty());
        clock_.advance(ProductInstallManager::kAckWaitMs);
        ASSERT_TRUE(clock_.awaitEnded(wait));
    }
    ASSERT_TRUE(host_.awaitChange([&] { return !host_.recordedConnectionErrors().empty(); }));
    // The count is taken after the threads have ended, so that a late 26th registration could not
    // slip past it.
    manager_.joinWaitThreads();
    EXPECT_EQ(sent_.count(kRegister), 25u);
    EXPECT_EQ(host_.recordedConnectionErrors(), (std::vector<std::string>{"registerAck-timeout"}));
    // The clock has moved by the 25 waits and nothing more, so there is no pause between two
    // attempts.
    EXPECT_EQ(clock_.now(), 25 * ProductInstallManager::kAckWaitMs);
}

TEST_F(ProductInstallManagerTest, AcknowledgementStartsTheResponseWatchdogWhichTimesOutAfter200Seconds) {
    manager_.registerWithAppBL();
    ASSERT_TRUE(clock_.awaitStarted(1));
    // Ends the acknowledgement wait by its event, with the clock still at 0.
    manager_.processAppsBLMsg(ProductInstallManager::kMsgRegistrationAck, "");
    ASSERT_TRUE(clock_.awaitStarted(2));  // the response wait
    // Exactly one wait is left, so the acknowledgement wait is gone and the response wait has
    // taken its place.
    EXPECT_EQ(clock_.awaitWaiting(1), ProductInstallManager::kResponseWaitMs);
    EXPECT_EQ(sent_.count(kRegister), 1u);

    // A status restarts the full 200 s.
    clock_.advance(ProductInstallManager::kResponseWaitMs - 1000);
    // The status comes at 199 s and starts a third wait, due at 399 s. The next advance reaches
    // 398 s, past the second wait's deadline of 200 s but short of the new one.
    Status(::Status("inProgress", Progress(12)));
    ASSERT_TRUE(clock_.awaitStarted(3));
    clock_.advance(ProductInstallManager::kResponseWaitMs - 1000);
    // The call returns the timeout of the newest wait, or 0 if there is none, so this checks that
    // the wait is still running.
    ASSERT_TRUE(clock_.awaitWaiting(1));
    EXPECT_TRUE(host_.recordedConnectionErrors().empty());

    // Brings the clock to 399 s exactly, which counts as expired because the deadline is compared
    // with <=.
    clock_.advance(1000);
    ASSERT_TRUE(host_.awaitChange([&] { return !host_.recordedConnectionErrors().empty(); }));
    manager_.joinWaitThreads();
    EXPECT_EQ(host_.recordedConnectionErrors(), (std::vector<std::string>{"progress-timeout"}));
    // The manager also takes back its registration when it gives up on the component.
    EXPECT_EQ(sent_.count(kDeregister), 1u);
    EXPECT_TRUE(log_.Has(50, "Inside appsBLResponseWaitingThreadProc, AppsBL response TimeOUT"));
}

TEST_F(ProductInstallManagerTest, ResponseTimeoutOutsideTheInstallingStateOnlyWaitsAgain) {
    // An expiry in this state is no error: the watchdog just begins a second wait of the same
    // length.
    host_.state = INSTALL_PRODUCT;
    manager_.startAppsBLResponseThread();
    ASSERT_TRUE(clock_.awaitStarted(1));
    clock_.advance(ProductInstallManager::kResponseWaitMs);
    ASSERT_TRUE(clock_.awaitStarted(2));
    EXPECT_TRUE(host_.recordedConnectionErrors().empty());
    // The state changes during the second wait and is looked at when that wait expires. The
    // install is over by then, so the thread ends without an error.
    host_.state = POST_PRODUCT_INSTALL;
    clock_.advance(ProductInstallManager::kResponseWaitMs);
    // Returns once the thread has ended, so the count of two below shows that no third wait began.
    manager_.joinWaitThreads();
    EXPECT_EQ(clock_.started(), 2u);
    EXPECT_TRUE(host_.recordedConnectionErrors().empty());
}

TEST_F(ProductInstallManagerTest, RetryAfterAnErrorRestartsTheWatchdogOnce) {
    manager_.startAppsBLResponseThread();
    ASSERT_TRUE(clock_.awaitStarted(1));
    // A second start while the thread runs is refused with a warning, so there are not two
    // watchdogs on one install.
    manager_.startAppsBLResponseThread();
    EXPECT_TRUE(log_.Has(40, "Inside startAppsBLResponseThread, Thread already running."));
    manager_.handleProductError(999, "");
    // With no confirmation pending, the install action is a retry: it clears the error and has the
    // response awaited again.
    manager_.productPerformAction(ProductInstallManager::kActionInstall);
    EXPECT_TRUE(manager_.isResponseThreadRunning());
    EXPECT_FALSE(manager_.isErrorShown());
    // Only one wait is in progress: the old thread went on or a new one took over.
    ASSERT_TRUE(clock_.awaitStarted(2));
    EXPECT_EQ(clock_.awaitWaiting(1), ProductInstallManager::kResponseWaitMs);
    clock_.advance(ProductInstallManager::kResponseWaitMs);
    ASSERT_TRUE(host_.awaitChange([&] { return !host_.recordedConnectionErrors().empty(); }));
    // A second watchdog left over from before the error would expire at the same advance and could
    // add another entry.
    EXPECT_EQ(host_.recordedConnectionErrors(), (std::vector<std::string>{"progress-timeout"}));
}

// The registration itself is sent in any case; only the wait for its acknowledgement depends on
// the state, so one message goes out and no wait starts.
TEST_F(ProductInstallManagerTest, RegistrationOutsideAnInstallStateDoesNotWait) {
    host_.state = LAUNCH_QWD;
    manager_.registerWithAppBL();
    manager_.joinWaitThreads();
    EXPECT_EQ(clock_.started(), 0u);
    EXPECT_EQ(sent_.count(kRegister), 1u);
}

// The two cases are logged apart: an unknown message type at level 40, a status message without a
// body at level 50.
TEST_F(ProductInstallManagerTest, UnknownMessageTypeIsLogged) {
    manager_.processAppsBLMsg(5, "x");
    manager_.processAppsBLMsg(ProductInstallManager::kMsgStatus, "");
    EXPECT_TRUE(log_.Has(40, "Inside processAppsBLMsg, undefined MsgType."));
    EXPECT_TRUE(log_.Has(50, "Inside processAppsBLMsg, Status Msg Empty."));
}

}  // namespace

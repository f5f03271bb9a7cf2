// The dialog description of each installer error code.
#include "installer/types/InstallerErrors.h"

#include <gtest/gtest.h>

namespace {

using Fixes = std::vector<std::string>;

// One input code with the message, title and fixes expected for it; the fixes are compared in
// order.
struct Row {
    int code;
    const char* message;
    const char* title;
    Fixes fixes;
};

// Runs codes through the table with a default context and checks the complete dialog, including
// the fields that should stay at their defaults.
TEST(InstallerErrors, TableOfCodes) {
    const std::string generic = kGenericErrorTitle;
    // Besides the codes with their own message, the rows hold neighbours such as 20, 26, 51, 65
    // and 215, which must fall through to the generic message. Codes 206 and 212 are left out
    // because they depend on the network message and the button set. 702 is here to show that the
    // number displayed for the temporary-folder variant is no input code of its own.
    const Row rows[] = {
        {1, "qwi.error.init.generic", kGenericErrorTitle, {}},
        {2, "qwi.error.generic", "", {}},
        {4, "qwi.error.download.failedAGV", "", {}},
        {20, "qwi.error.generic", "", {}},
        {21, "qwi.error.init.compatibility.generic", "", {}},
        {22, "qwi.error.init.caseSensitiveVolume", "", {}},
        {23, "qwi.error.install.lowDiskSpace", "", {}},
        {24, "qwi.error.install.adminPrivilege", "", {}},
        {25, "qwi.error.install.invalidArchitecture.mac", "qwi.error.product.noProgress.title", {}},
        {26, "qwi.error.generic", "", {}},
        {41, "qwi.error.install.fileAccess", "", {}},
        {42, "qwi.error.install.fileExtraction", kGenericErrorTitle, {"disableAntivirus", "quitAndRestart"}},
        {43, "qwi.error.install.fileCopy", "", {}},
        {44, "qwi.error.install.fileCreate", "", {}},
        {45, "qwi.error.install.fileExtraction", kGenericErrorTitle, {"disableAntivirus", "quitAndRestart"}},
        {46, "qwi.error.install.fileExtraction", kGenericErrorTitle, {"disableAntivirus", "quitAndRestart"}},
        {47, "qwi.error.install.fileAccess", "", {}},
        {48, "qwi.error.install.fileExtraction", kGenericErrorTitle, {"disableAntivirus", "quitAndRestart"}},
        {49, "qwi.error.install.fileExtraction", kGenericErrorTitle, {"disableAntivirus", "quitAndRestart"}},
        {50, "qwi.error.install.fileBackup", kGenericErrorTitle, {}},
        {51, "qwi.error.generic", "", {}},
        {61, "qwi.error.install.fileBackup", kGenericErrorTitle, {}},
        {64, "qwi.error.install.fileBackup", kGenericErrorTitle, {}},
        {65, "qwi.error.generic", "", {}},
        {71, "qwi.error.init.networkPath", "", {}},
        {72, "qwi.error.download.failedAGV", "", {}},
        {73, "qwi.error.download.failedAGV", "", {}},
        {74, "qwi.error.generic", "", {}},
        {81,
         "qwi.error.init.anotherInstallerRunning",
         "qwi.error.anotherInstallerRunning.title",
         {"mac.openActivityMonitor", "restartMachine"}},
        {82, "qwi.error.install.okmRunning", "", {}},
        {83, "qwi.error.install.okmRunning", "", {}},
        {84, "qwi.error.install.notifierRunning", "", {}},
        {85, "qwi.error.install.notifierRunning", "", {}},
        {86, "qwi.error.install.qwdRunning", "", {}},
        {87,
         "qwi.error.init.anotherMSIRunning",
         "qwi.error.init.anotherMSIRunning.title",
         {"mac.openActivityMonitor", "restartMachine"}},
        {88, "qwi.error.install.browserPluginLoaded", "", {}},
        {89, "qwi.error.generic", "", {}},
        {200, "qwi.error.generic", "", {}},
        {201, "qwi.error.install.downloadStatus", kGenericErrorTitle, {}},
        {202, "qwi.error.download.extraction", "", {}},
        {203, "qwi.error.download.failedAGV", "", {}},
        {204, "qwi.error.download.fileAccess", "", {}},
        {205, "qwi.error.download.validation", "", {}},
        {207, "qwi.error.download.serverUnresponsive", "", {}},
        {208, "qwi.error.download.lowDiskSpace", "", {}},
        {209, "qwi.error.download.permision", "", {}},
        {210, "qwi.error.download.generic", "", {}},
        {211, "qwi.error.download.generic", "", {}},
        {213, "qwi.error.download.generic", "", {}},
        {214, "qwi.error.download.failedAGV", "", {}},
        {215, "qwi.error.generic", "", {}},
        {701, "qwi.error.generic", "", {}},
        {702, "qwi.error.generic", "", {}},
        {-3, "qwi.error.generic", "", {}},
    };
    // The defaults are an accessible temporary folder and install kind 0, so codes 1, 21 and 81
    // take their ordinary variants.
    ErrorContext context;
    for (const auto& row : rows) {
        // Button set 1 has no influence on these rows, as only code 212 looks at the buttons.
        const ErrorDialog d = DescribeInstallerError(row.code, 1, context);
        // The code is added to the failure text because the checks run in a loop and would not
        // otherwise tell which row failed.
        EXPECT_EQ(d.messageKey, row.message) << row.code;
        EXPECT_EQ(d.titleKey, row.title) << row.code;
        EXPECT_EQ(d.fixes, row.fixes) << row.code;
        // The number is kept for unknown codes too, and a negative one keeps its sign: -3 gives
        // "-3".
        EXPECT_EQ(d.codeText, std::to_string(row.code)) << row.code;
        EXPECT_EQ(d.kind, kPrefixP) << row.code;
        // From here on the checks cover fields that only special variants fill, so a value leaking
        // into an ordinary dialog is noticed.
        EXPECT_EQ(d.errorParam, "") << row.code;
        EXPECT_EQ(d.moreInfoLink, "") << row.code;
        EXPECT_FALSE(d.appendParams) << row.code;
        EXPECT_EQ(d.additionalDescription, "") << row.code;
        EXPECT_EQ(d.errorDetail, "") << row.code;
        EXPECT_FALSE(d.proxyPrompt) << row.code;
    }
}

// Both codes that depend on the temporary folder must give the same dialog when it is
// inaccessible.
TEST(InstallerErrors, InaccessibleTemporaryFolderShowsK702) {
    ErrorContext context;
    context.tmpAccessible = false;
    // One permission is set and the other empty, which shows that an empty value still leaves its
    // label: the detail ends in "tmp:".
    context.privateTmpPermission = "1023";
    context.tmpPermission = "";
    for (int code : {1, 81}) {
        const ErrorDialog d = DescribeInstallerError(code, 0, context);
        EXPECT_EQ(d.messageKey, "qwi.error.install.fileExtraction") << code;
        EXPECT_EQ(d.titleKey, kGenericErrorTitle) << code;
        EXPECT_EQ(d.fixes, (Fixes{"runDiskUtility", "restartMachine"})) << code;
        // The kind has to change together with the text; with the default kPrefixP the user would
        // see P702.
        EXPECT_EQ(d.kind, kPrefixK) << code;
        EXPECT_EQ(d.codeText, "702") << code;
        EXPECT_EQ(PrefixedErrorCode(d.kind, d.codeText), "K702") << code;
        EXPECT_EQ(d.errorDetail, "privateTmp:1023||tmp:") << code;
    }
    // Other codes do not depend on the temporary folder.
    EXPECT_EQ(DescribeInstallerError(82, 1, context).messageKey, "qwi.error.install.okmRunning");
}

// Takes code 21 through its variants by changing one context field at a time, so the later checks
// build on the values set earlier.
TEST(InstallerErrors, CompatibilityOfAnEsdInstall) {
    ErrorContext context;
    context.installKind = 1;
    context.skipProductInstall = true;
    context.applicationVersion = "5.2.1";
    ErrorDialog d = DescribeInstallerError(21, 0, context);
    EXPECT_EQ(d.messageKey, "qwi.error.init.compatibility.esd");
    // The version reaches the dialog as a parameter, while the code text remains the plain number.
    EXPECT_EQ(d.errorParam, "5.2.1");
    EXPECT_EQ(d.codeText, "21");

    // Dropping one of the two conditions is enough for the generic message. The version is still
    // in the context, so the empty parameter shows that this variant does not use it.
    context.skipProductInstall = false;
    d = DescribeInstallerError(21, 0, context);
    EXPECT_EQ(d.messageKey, "qwi.error.init.compatibility.generic");
    EXPECT_EQ(d.errorParam, "");

    // skipProductInstall is still false, so this checks the cleared text on the generic variant.
    // Code 22 in the same silent context keeps its number, which shows that the clearing belongs
    // to code 21.
    context.silent = true;
    EXPECT_EQ(DescribeInstallerError(21, 0, context).codeText, "");
    EXPECT_EQ(DescribeInstallerError(22, 0, context).codeText, "22");
}

// Feeds the results of NetworkErrorMessage through the context into code 206, then checks both
// outcomes of code 212.
TEST(InstallerErrors, NetworkAndProxyCodes) {
    ErrorContext context;
    // 3 stands for any state other than 1. The function writes straight into the two context
    // fields that code 206 reads.
    NetworkErrorMessage(3, false, context.networkMessageKey, context.networkFixes);
    ErrorDialog d = DescribeInstallerError(206, 1, context);
    EXPECT_EQ(d.messageKey, "qwi.error.generic.networkUnavailable");
    EXPECT_EQ(d.titleKey, "qwi.error.generic.networkUnavailable.title");
    EXPECT_EQ(d.fixes, (Fixes{"checkNetwork"}));

    // The same context is used again on purpose: if the list were not cleared, checkNetwork would
    // still come first.
    NetworkErrorMessage(1, false, context.networkMessageKey, context.networkFixes);
    d = DescribeInstallerError(206, 1, context);
    EXPECT_EQ(d.messageKey, "qwi.error.generic.serverUnreachable");
    EXPECT_EQ(d.titleKey, "qwi.error.generic.serverUnreachable.title");
    EXPECT_EQ(d.fixes, (Fixes{"checkFirewall", "disableAntivirus"}));

    // Looks at the list itself, since the stage environment only adds checkVPN at the front and
    // leaves the message key as it was.
    NetworkErrorMessage(1, true, context.networkMessageKey, context.networkFixes);
    EXPECT_EQ(context.networkFixes, (Fixes{"checkVPN", "checkFirewall", "disableAntivirus"}));

    // The network texts left in the context do not matter here, because code 212 reads only the
    // button set.
    d = DescribeInstallerError(212, 0, context);
    EXPECT_EQ(d.messageKey, "qwi.error.download.proxy");
    EXPECT_FALSE(d.proxyPrompt);
    // Any button set other than 0 would do; the same code then asks for the proxy prompt and gives
    // no message.
    EXPECT_TRUE(DescribeInstallerError(212, 1, context).proxyPrompt);
}

// The text is joined without being looked up, so numbers outside the table such as 703 work too.
// Kinds 0 and 4 lie just outside the range 1 to 3 and must add no letter.
TEST(InstallerErrors, ShownCodePrefixes) {
    EXPECT_EQ(PrefixedErrorCode(kPrefixP, "81"), "P81");
    EXPECT_EQ(PrefixedErrorCode(kPrefixC, "5"), "C5");
    EXPECT_EQ(PrefixedErrorCode(kPrefixK, "703"), "K703");
    EXPECT_EQ(PrefixedErrorCode(0, "9"), "9");
    EXPECT_EQ(PrefixedErrorCode(4, "9"), "9");
}

}  // namespace

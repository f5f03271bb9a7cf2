/*
 * Turns an installer error code into what its dialog shows: localisation keys, suggested fixes and
 * the code the user reads. DescribeInstallerError chooses by code, and for a few codes the
 * ErrorContext or the button set decides between variants. For code 206 the caller runs
 * NetworkErrorMessage first and passes its results in through the context. PrefixedErrorCode then
 * joins the kind and the code text of the dialog, as in K702. The functions share no state and
 * work on their arguments alone.
 */
#include "installer/types/InstallerErrors.h"

namespace {

// Overwrites all three fields, so a call with only a message leaves title and fixes empty. Kind
// and code text stay as the caller set them.
void Set(ErrorDialog& d, const char* message, const char* title = "", std::vector<std::string> fixes = {}) {
    d.messageKey = message;
    d.titleKey = title;
    d.fixes = std::move(fixes);
}

// Replaces the original number, so codes 1 and 81 both end up as K702. The permissions go into the
// detail as they are: "1023" and an empty text give "privateTmp:1023||tmp:".
void TmpVariant(ErrorDialog& d, const ErrorContext& c) {
    Set(d, "qwi.error.install.fileExtraction", kGenericErrorTitle, {"runDiskUtility", "restartMachine"});
    d.kind = kPrefixK;
    d.codeText = "702";
    d.errorDetail = "privateTmp:" + c.privateTmpPermission + "||" + "tmp:" + c.tmpPermission;
}

}  // namespace

ErrorDialog DescribeInstallerError(int code, int buttons, const ErrorContext& c) {
    ErrorDialog d;
    // Set before the switch so that codes without a message of their own keep their number too.
    // With the default kind kPrefixP, code 23 is shown as P23.
    d.codeText = std::to_string(code);
    switch (code) {
        case 1:
            if (c.tmpAccessible) {
                Set(d, "qwi.error.init.generic", kGenericErrorTitle);
            } else {
                TmpVariant(d, c);
            }
            break;
        // These codes share one message, and the code text still tells them apart: 72 remains
        // "72".
        case 4:
        case 72:
        case 73:
        case 203:
        case 214:
            Set(d, "qwi.error.download.failedAGV");
            break;
        case 21:
            // Both conditions are needed for the ESD message, and only that message gets the
            // application version as its parameter.
            if (c.installKind == 1 && c.skipProductInstall) {
                Set(d, "qwi.error.init.compatibility.esd");
                d.errorParam = c.applicationVersion;
            } else {
                Set(d, "qwi.error.init.compatibility.generic");
            }
            // Applies to both variants of code 21; the other codes keep their number in a silent
            // run.
            if (c.silent) d.codeText.clear();
            break;
        case 22:
            Set(d, "qwi.error.init.caseSensitiveVolume");
            break;
        case 23:
            Set(d, "qwi.error.install.lowDiskSpace");
            break;
        case 24:
            Set(d, "qwi.error.install.adminPrivilege");
            break;
        case 25:
            Set(d, "qwi.error.install.invalidArchitecture.mac", "qwi.error.product.noProgress.title");
            break;
        case 41:
        case 47:
            Set(d, "qwi.error.install.fileAccess");
            break;
        case 42:
        case 45:
        case 46:
        case 48:
        case 49:
            Set(d, "qwi.error.install.fileExtraction", kGenericErrorTitle,
                {"disableAntivirus", "quitAndRestart"});
            break;
        case 43:
            Set(d, "qwi.error.install.fileCopy");
            break;
        case 44:
            Set(d, "qwi.error.install.fileCreate");
            break;
        case 50:
        case 61:
        case 62:
        case 63:
        case 64:
            Set(d, "qwi.error.install.fileBackup", kGenericErrorTitle);
            break;
        case 71:
            Set(d, "qwi.error.init.networkPath");
            break;
        case 81:
            // The temporary folder is looked at before another running installer is reported, so
            // an inaccessible folder wins and gives K702.
            if (c.tmpAccessible) {
                Set(d, "qwi.error.init.anotherInstallerRunning", "qwi.error.anotherInstallerRunning.title",
                    {"mac.openActivityMonitor", "restartMachine"});
            } else {
                TmpVariant(d, c);
            }
            break;
        case 82:
        case 83:
            Set(d, "qwi.error.install.okmRunning");
            break;
        case 84:
        case 85:
            Set(d, "qwi.error.install.notifierRunning");
            break;
        case 86:
            Set(d, "qwi.error.install.qwdRunning");
            break;
        case 87:
            Set(d, "qwi.error.init.anotherMSIRunning", "qwi.error.init.anotherMSIRunning.title",
                {"mac.openActivityMonitor", "restartMachine"});
            break;
        case 88:
            Set(d, "qwi.error.install.browserPluginLoaded");
            break;
        case 201:
            Set(d, "qwi.error.install.downloadStatus", kGenericErrorTitle);
            break;
        case 202:
            Set(d, "qwi.error.download.extraction");
            break;
        case 204:
            Set(d, "qwi.error.download.fileAccess");
            break;
        case 205:
            Set(d, "qwi.error.download.validation");
            break;
        case 206:
            // The title key is built from the message key, so the context must be filled
            // beforehand; "qwi.error.generic.serverUnreachable" gets the title
            // "qwi.error.generic.serverUnreachable.title".
            d.messageKey = c.networkMessageKey;
            d.titleKey = c.networkMessageKey + ".title";
            d.fixes = c.networkFixes;
            break;
        case 207:
            Set(d, "qwi.error.download.serverUnresponsive");
            break;
        case 208:
            Set(d, "qwi.error.download.lowDiskSpace");
            break;
        case 209:
            Set(d, "qwi.error.download.permision");
            break;
        case 210:
        case 211:
        case 213:
            Set(d, "qwi.error.download.generic");
            break;
        case 212:
            // With any other button set the message, title and fixes stay empty, so a caller has
            // to look at proxyPrompt before showing a dialog.
            if (buttons == 0) {
                Set(d, "qwi.error.download.proxy");
            } else {
                d.proxyPrompt = true;
            }
            break;
        default:
            Set(d, "qwi.error.generic");
            break;
    }
    return d;
}

std::string PrefixedErrorCode(int kind, const std::string& codeText) {
    switch (kind) {
        case kPrefixP:
            return "P" + codeText;
        case kPrefixC:
            return "C" + codeText;
        case kPrefixK:
            return "K" + codeText;
        default:
            return codeText;
    }
}

void NetworkErrorMessage(int cdnState, bool stageEnvironment, std::string& messageKey,
                         std::vector<std::string>& fixes) {
    // Callers may pass a list that was used before; without this, the old fixes would stay in
    // front of the new ones.
    fixes.clear();
    if (cdnState != 1) {
        messageKey = "qwi.error.generic.networkUnavailable";
        fixes.push_back("checkNetwork");
        return;
    }
    messageKey = "qwi.error.generic.serverUnreachable";
    // The order of the calls is the order in the list: a stage environment gives checkVPN,
    // checkFirewall, disableAntivirus, any other only the last two.
    if (stageEnvironment) fixes.push_back("checkVPN");
    fixes.push_back("checkFirewall");
    fixes.push_back("disableAntivirus");
}

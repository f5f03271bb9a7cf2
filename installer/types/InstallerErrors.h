#pragma once
// Installer error codes and the dialog each one shows: message and title localisation keys, fixes
// and the code shown to the user.
#include <cstdint>
#include <string>
#include <vector>

// Kind of a shown code: 1 "P", 2 "C", 3 "K"; any other kind adds no letter.
enum ErrorCodePrefix : int { kPrefixP = 1, kPrefixC = 2, kPrefixK = 3 };

// Button sets handed to the page with a dialog.
enum ErrorButtons : int {
    kButtonsQuit = 0,
    kButtonsRetryQuit = 1,
    kButtonsContinueQuit = 2,
    kButtonsSystemReqQuit = 3,
    kButtonsDownloadQuit = 5,
    kButtonsContinueInstallQuit = 7,
};

constexpr const char* kGenericErrorTitle = "qwi.error.info.generic.title";

struct ErrorDialog {
    std::string messageKey;
    std::string titleKey;
    std::string codeText;
    std::string errorParam;
    std::string moreInfoLink;
    bool appendParams = false;
    std::vector<std::string> fixes;
    int kind = kPrefixP;
    std::string additionalDescription;
    // Set for the temporary-folder variant: the error detail to store.
    std::string errorDetail;
    // Code 212 with a button set other than 0: the proxy prompt instead of a dialog.
    bool proxyPrompt = false;
};

// What the table needs to know beyond the code. Only the inputs of the code at hand are read:
// the temporary folder for 1 and 81, the install facts for 21, the network message for 206.
struct ErrorContext {
    bool tmpAccessible = true;
    std::string privateTmpPermission;
    std::string tmpPermission;
    uint32_t installKind = 0;
    bool skipProductInstall = false;
    std::string applicationVersion;  // the desktop-application version of the application list
    bool silent = false;
    std::string networkMessageKey;
    std::vector<std::string> networkFixes;
};

ErrorDialog DescribeInstallerError(int code, int buttons, const ErrorContext& context);

// The kind's letter followed by the code text.
std::string PrefixedErrorCode(int kind, const std::string& codeText);

// The network message of code 206: unreachable CDN (state other than 1) or unreachable server.
void NetworkErrorMessage(int cdnState, bool stageEnvironment, std::string& messageKey,
                         std::vector<std::string>& fixes);

/*
 * Turns workflow calls into named view messages: a method builds an empty, plain text or JSON
 * payload and hands it to sendMessageToView, which subclasses implement. Facts about the workflow,
 * such as the current screen, the locale and the messaging configuration, come from link_, which
 * may be null, so its uses are guarded and have a fallback. The four alert methods share the
 * message "showErrorAlert" and differ only in payload. showWelcomeScreen records its screen and
 * two flags, on which the choices offered by a later quit confirmation depend.
 */
#include "ui/ViewMediatorBase.h"

#include "ui/ViewJson.h"
#include "ui/WorkflowViewLink.h"

#include "analytics/ETSWrapper.h"
#include "analytics/IngestWrapper.h"

namespace {

constexpr const char* kTag = "ViewMediatorBase";

// Workflow screens.
enum : int {
    // recordScreen writes these numbers through link_ and feedbackOptions reads them back, so both
    // sides must keep the same values. A number not named here lands in the default case of
    // feedbackOptions.
    kNoScreen = 0,
    kSpinnerBeforeWelcome = 1,
    kWelcomeScreen = 2,
    kSpinnerBetweenWelcomeSusi = 3,
    kSusiScreen = 4,
    kSpinnerBeforeSusiType3 = 5,
    kSpinnerBeforeWebSsoPolling = 8,
    kGdprScreen = 10,
    kMainScreen = 11,
    kLaunchScreen = 12,
};

// UI actions.
enum : int {
    kActionDialogShowing = 8,
};

IngestWrapper& Ingest() {
    return *IngestWrapper::getInstance();
}

}  // namespace

void ViewMediatorBase::log(int level, const std::string& message) const {
    // Without a link the message is dropped.
    if (link_) link_->logFromView(level, kTag, message);
}

void ViewMediatorBase::recordScreen(int screen) {
    if (link_) link_->setCurrentScreen(screen);
}

void ViewMediatorBase::sendJson(const std::string& name, const Json::Value& data) {
    // Payloads sent this way end with the line feed that Compact adds; the empty and number
    // payloads sent directly do not.
    sendMessageToView(name, view_json::Compact(data));
}

// ---- Buttons, log collection and quit reasons ----------------------------------------------------

Json::Value ViewMediatorBase::getButtonsData(uint32_t buttons) {
    // The defaults describe a dialog whose primary button confirms and whose secondary button
    // quits; each case changes only what differs. Code 1, for example, gives "retry" with
    // onConfirm, "quitInstallation" with onQuit and showQuitConfirm "true", without a URL or
    // analytics text.
    std::string primary, primaryAction = "onConfirm", secondary, secondaryAction = "onQuit";
    std::string analyticsDesc, url, showQuitConfirm = "true";
    switch (buttons) {
        case 1:
            primary = "retry";
            secondary = "quitInstallation";
            break;
        case 2:
            primary = "continue";
            secondary = "quitInstallation";
            break;
        case 3:
            primary = "systemReq";
            secondary = "quitInstallation";
            analyticsDesc = "systemRequirements";
            // The link's address is preferred; getProductUrl serves when there is no link or its
            // answer is empty.
            if (link_) url = link_->systemRequirementURL();
            if (url.empty()) url = getProductUrl("systemRequirements");
            showQuitConfirm = "false";
            break;
        case 4:
            // The roles are swapped here: quitting is the primary button. Labels and actions must
            // change together, or the quit label would trigger onConfirm.
            primary = "quitInstallation";
            primaryAction = "onQuit";
            secondary = "installLumaris";
            secondaryAction = "onConfirm";
            analyticsDesc = "installLumaris";
            showQuitConfirm = "false";
            break;
        case 5:
            primary = "download";
            secondary = "quitInstallation";
            analyticsDesc = "download-installer";
            url = getProductUrl("download.installer");
            showQuitConfirm = "false";
            break;
        case 6:
            // Only one label is set, but secondaryButtonActionStr still goes out as "onQuit"
            // because its default is not empty.
            primary = "continue";
            break;
        case 7:
            primary = "continueInstall";
            secondary = "quit";
            showQuitConfirm = "false";
            break;
        default:
            // Unknown codes, 0 included, give a lone quit button with showQuitConfirm "false".
            primary = "quitInstallation";
            primaryAction = "onQuit";
            showQuitConfirm = "false";
            break;
    }
    Json::Value data(Json::objectValue);
    const std::pair<const char*, const std::string*> members[] = {
        {"primaryButtonStr", &primary},           {"primaryButtonActionStr", &primaryAction},
        {"secondaryButtonStr", &secondary},       {"secondaryButtonActionStr", &secondaryAction},
        {"confirmActionAnalyticsDesc", &analyticsDesc}, {"confirmActionUrl", &url},
    };
    // Empty texts are left out of the object, so the page sees a missing member and not "".
    // showQuitConfirm is always present, and as text, not as a JSON boolean.
    for (const auto& [key, value] : members)
        if (!value->empty()) data[key] = *value;
    data["showQuitConfirm"] = showQuitConfirm;
    return data;
}

Json::Value ViewMediatorBase::getLctData(const std::string& errorCode) const {
    Json::Value data(Json::objectValue);
    // Both members are present even without a link, and are then false.
    data["enableLct"] = link_ && link_->isLctErrorCode(errorCode);
    data["lctConsentPrechecked"] = link_ && link_->isLctConsentPrechecked();
    return data;
}

std::vector<std::string> ViewMediatorBase::feedbackOptions() const {
    // Without a link the screen counts as kNoScreen and gets the same list as the spinners.
    switch (link_ ? link_->currentScreen() : kNoScreen) {
        case kNoScreen:
        case kSpinnerBeforeWelcome:
        case kSpinnerBetweenWelcomeSusi:
        case kSpinnerBeforeSusiType3:
        case kSpinnerBeforeWebSsoPolling:
            return {"InstallerStuck", "TakingTooLong", "InstallDifferentApp", "ChangedMind", "SomethingElse"};
        case kWelcomeScreen: {
            // The conditions keep the list at five entries or fewer. With both flags set,
            // NoPermissions and ChangedMind drop out, leaving NoOrvexID, CantRememberOrvexID,
            // DontKnowAdmin, InstallDifferentApp and SomethingElse. Either flag alone also gives
            // five, and neither gives the last three pushes only. Check the four combinations
            // again when adding an option.
            const bool sso = showSSOInfo(), elevation = showElevationInfo();
            std::vector<std::string> options;
            if (sso) {
                options.push_back("NoOrvexID");
                options.push_back("CantRememberOrvexID");
            }
            if (elevation) options.push_back("DontKnowAdmin");
            if (elevation && !sso) options.push_back("NoPermissions");
            options.push_back("InstallDifferentApp");
            if (!(sso && elevation)) options.push_back("ChangedMind");
            options.push_back("SomethingElse");
            return options;
        }
        case kSusiScreen:
            return {"NoOrvexID", "CantRememberOrvexID", "InstallDifferentApp", "ChangedMind", "SomethingElse"};
        case kGdprScreen:
            return {"NoDataCollected", "ChangedMind", "SomethingElse"};
        // The main and launching screens come here. Unlike the spinner list, this one does not
        // offer InstallDifferentApp.
        default:
            return {"InstallerStuck", "TakingTooLong", "ChangedMind", "SomethingElse"};
    }
}

// ---- Screens and spinners ----------------------------------------------------------------------

void ViewMediatorBase::showSpinnerScreen(int kind) {
    // Any other kind shows the general spinner. No screen is recorded for a spinner here, so
    // feedbackOptions goes on using the number that link_ already holds.
    switch (kind) {
        case 1:
            sendMessageToView("showReconnectScreen", "");
            break;
        case 2:
            sendMessageToView("showResumeScreen", "");
            break;
        case 3:
            sendMessageToView("showQuittingScreen", "");
            break;
        default:
            sendMessageToView("showSpinnerScreen", "");
            break;
    }
}

void ViewMediatorBase::showWelcomeScreen(bool showElevationInfo, bool showSSOInfo, bool showLoginItemInfo) {
    // The screen and flags are stored before the message is sent, so a quit confirmation asked for
    // as soon as the page appears already finds them.
    recordScreen(kWelcomeScreen);
    // Inside this method the names mean the parameters, not the member functions of the same name
    // that feedbackOptions calls.
    showElevationInfo_.store(showElevationInfo);
    showSSOInfo_.store(showSSOInfo);
    Json::Value data(Json::objectValue);
    data["showElevationInfo"] = showElevationInfo;
    data["showSSOInfo"] = showSSOInfo;
    data["showLoginItemInfo"] = showLoginItemInfo;
    sendJson("showWelcomeScreen", data);
}

void ViewMediatorBase::showSUSIScreen() {
    sendMessageToView("showSUSIScreen", "");
}

void ViewMediatorBase::showWebSSOPollingScreen() {
    sendMessageToView("showWebSSOPollingScreen", "");
}

void ViewMediatorBase::showSSOPollingScreen() {
    // Only a link that says no gets the empty payload. Without a link the sign-in-here option is
    // offered, as it is when the link enables it.
    if (link_ && !link_->isSigninHereEnabled()) {
        sendMessageToView("showSSOPollingScreen", "");
        return;
    }
    Json::Value data(Json::objectValue);
    data["showSigninHereOption"] = true;
    sendJson("showSSOPollingScreen", data);
}

void ViewMediatorBase::showMainScreen() {
    recordScreen(kMainScreen);
    // The event goes to both analytics wrappers on each call; nothing here prevents a second one
    // if the screen is shown again.
    ETSWrapper::getInstance()->sendEvent("pxb-window-load");
    Ingest().sendEvent("pxb-window-load", Ingest().getInstallTypeName(), "render", "screen", "");
    sendMessageToView("showMainScreen", "");
}

void ViewMediatorBase::showProgressScreen() {
    sendMessageToView("showProgressScreen", "");
}

void ViewMediatorBase::showLaunchingScreen() {
    recordScreen(kLaunchScreen);
    sendMessageToView("showLaunchingScreen", "");
}

void ViewMediatorBase::showInstallCompleteWidget(const std::string& data) {
    const std::string locale = link_ ? link_->locale() : std::string();
    // Without a link the locale is empty and equals neither name, so link_ cannot be null inside
    // this branch and is used there without a test.
    if (locale == "zh_CN" || locale == "zh_TW") {
        log(30, "Inside showInstallCompleteWidget. Skip showing installCompleteWidget for restrictedLocales: " +
                    locale);
        // No widget is sent for these locales, so the survey data is sent and the state moved on
        // right here.
        link_->sendSurveyData();
        link_->setState(kViewStateLaunchQwd);
        return;
    }
    Ingest().sendEvent("", "UserSignals:QWD-Installed", "render", "modal", "");
    sendMessageToView("showInstallComplete", data);
}

void ViewMediatorBase::showGDPRScreen(bool showPIINotice) {
    Json::Value data(Json::objectValue);
    data["showPIINotice"] = showPIINotice;
    sendJson("showGDPRScreen", data);
}

void ViewMediatorBase::updateUserProfile() {
    Json::Value data(Json::objectValue);
    // Without a link the member is still sent, as an empty string.
    data["email"] = link_ ? link_->userEmail() : std::string();
    sendJson("updateUserProfile", data);
}

// ---- Dialogs -----------------------------------------------------------------------------------

void ViewMediatorBase::showErrorAlert(const std::string& errorType, uint32_t buttons, const std::string& errorCode,
                                      const std::string& errorParam, const std::string& errorTitle,
                                      const std::string& moreInfoLink, bool appendParamsAtEnd,
                                      const std::vector<std::string>& errorFixes,
                                      const std::string& additionalErrorDescription) {
    Json::Value data(Json::objectValue);
    data["errorType"] = errorType;
    data["errorTitle"] = errorTitle;
    data["errorCode"] = errorCode;
    data["errorParam"] = errorParam;
    data["moreInfoLink"] = moreInfoLink;
    // The two append members are sent as the texts "true" and "false", while those in lctData are
    // JSON booleans. The page receives the types as set here, so keep them when editing.
    data["appendParamsAtEnd"] = appendParamsAtEnd ? "true" : "false";
    data["appendChatClientLink"] = "true";
    data["buttonsData"] = getButtonsData(buttons);
    // These two members appear only when they have content; the title, code, parameter and link
    // above are sent even when empty.
    if (!errorFixes.empty()) data["errorFixes"] = view_json::TextArray(errorFixes);
    if (!additionalErrorDescription.empty()) data["additionalErrorDescription"] = additionalErrorDescription;
    data["lctData"] = getLctData(errorCode);
    sendJson("showErrorAlert", data);
}

void ViewMediatorBase::showConfirmationAlert(const std::string& errorType, const std::string& errorTitle,
                                             const std::string& errorParam, uint32_t buttons) {
    Json::Value data(Json::objectValue);
    data["errorType"] = errorType;
    data["errorTitle"] = errorTitle;
    data["errorParam"] = errorParam;
    // The message name is the one used for errors, so dialogType is what marks this as a
    // confirmation.
    data["dialogType"] = "confirmation";
    data["buttonsData"] = getButtonsData(buttons);
    Json::Value lct(Json::objectValue);
    // There is no error code to look up here, so log collection is off outright; the prechecked
    // state is still asked of the link.
    lct["enableLct"] = false;
    lct["lctConsentPrechecked"] = link_ && link_->isLctConsentPrechecked();
    data["lctData"] = lct;
    sendJson("showErrorAlert", data);
}

void ViewMediatorBase::showInformationAlert(const std::string& errorType, const std::string& errorTitle,
                                            uint32_t buttons) {
    Json::Value data(Json::objectValue);
    data["errorType"] = errorType;
    data["errorTitle"] = errorTitle;
    data["dialogType"] = "information";
    data["buttonsData"] = getButtonsData(buttons);
    Json::Value lct(Json::objectValue);
    // Both members are fixed to false, whatever the link would answer.
    lct["enableLct"] = false;
    lct["lctConsentPrechecked"] = false;
    data["lctData"] = lct;
    sendJson("showErrorAlert", data);
}

void ViewMediatorBase::showCompatibilityErrorAlert(const std::string& errorType, const std::string& errorTitle,
                                                   const std::string& errorCode, uint32_t buttons,
                                                   const std::vector<std::string>& errorFixes) {
    Json::Value data(Json::objectValue);
    data["errorType"] = errorType;
    data["errorTitle"] = errorTitle;
    data["errorCode"] = errorCode;
    // Compared with showErrorAlert, this payload adds the details member and leaves out
    // errorParam, moreInfoLink and the two append members.
    data["showIncompatibilityDetails"] = "true";
    data["buttonsData"] = getButtonsData(buttons);
    data["lctData"] = getLctData(errorCode);
    if (!errorFixes.empty()) data["errorFixes"] = view_json::TextArray(errorFixes);
    sendJson("showErrorAlert", data);
}

// ---- Quit confirmation and log collection ------------------------------------------------------

void ViewMediatorBase::showQuitConfirmation() {
    Json::Value data(Json::objectValue);
    // This member is text, while the next one is a boolean.
    data["isMessageFromNative"] = "true";
    data["showQuitConfirmationFeedback"] = true;
    // The options are worked out at this moment from the recorded screen, so recordScreen has to
    // have run before for them to fit what the user sees.
    data["feedbackOptions"] = view_json::TextArray(feedbackOptions());
    // The fixed code "715" passes through the same link_ check as an error's code, so enableLct
    // can be true although no error is being shown.
    data["lctData"] = getLctData("715");
    Ingest().sendEvent("", Ingest().getWorkflowStage(), "render", "feedback", "");
    sendJson("showQuitConfirmation", data);
}

void ViewMediatorBase::showLCTQuitConfirm() {
    sendMessageToView("showLCTQuitConfirm", "");
}

void ViewMediatorBase::showLCTProgress() {
    sendMessageToView("showLCTProgress", "");
}

void ViewMediatorBase::showLCTComplete() {
    sendMessageToView("showLCTComplete", "");
}

bool ViewMediatorBase::showProxyAlert() {
    log(30, "Inside showProxyAlert");
    // The action is set before the alert is sent, so it is already in place when the page reacts.
    if (link_) link_->setCurrentUIAction(kActionDialogShowing);
    ETSWrapper::getInstance()->sendProxyModeEvent();
    sendMessageToView("showProxyAlert", "");
    // The result is true on every call, even without a link, and says nothing about what the user
    // chooses.
    return true;
}

// ---- Progress and weights ----------------------------------------------------------------------

void ViewMediatorBase::updateOQWInstallWeightage(int weightage) {
    // Numbers travel as bare decimal text: 42 is sent as "42".
    sendMessageToView("updateOQWInstallWeightage", std::to_string(weightage));
}

void ViewMediatorBase::updateInstallWeightage(const std::string& json) {
    // The caller supplies finished JSON, which is passed on without being parsed or checked.
    sendMessageToView("updateInstallWeightage", json);
}

void ViewMediatorBase::updateOQWProgress(int percent) {
    // The percentage is not clamped here or in the two methods below, so callers must keep it in
    // range.
    sendMessageToView("updateOQWProgress", std::to_string(percent));
}

void ViewMediatorBase::updateProductProgress(int percent) {
    sendMessageToView("updateProductProgress", std::to_string(percent));
}

void ViewMediatorBase::updateAsyncProgress(int percent) {
    sendMessageToView("updateAsyncProgress", std::to_string(percent));
}

void ViewMediatorBase::updateVCRedistInitProgress() {
    sendMessageToView("updateVCRedistInitProgress", "");
}

void ViewMediatorBase::updateOdsInitProgress() {
    sendMessageToView("updateOdsInitProgress", "");
}

void ViewMediatorBase::updateProductExtractProgress() {
    sendMessageToView("updateProductExtractProgress", "");
}

// ---- Engagement content --------------------------------------------------------------------------

void ViewMediatorBase::loadSurvey(const std::string& payload) {
    // This payload and the onboarding one go out exactly as received, with no line feed added.
    sendMessageToView("loadSurvey", payload);
}

void ViewMediatorBase::loadOnboarding(const std::string& payload) {
    sendMessageToView("loadOnboarding", payload);
}

void ViewMediatorBase::showOnboardingSpinner() {
    sendMessageToView("showOnboardingSpinner", "");
}

void ViewMediatorBase::loadMessagingClient() {
    sendMessageToView("loadMessagingClient", "");
}

void ViewMediatorBase::initMessagingClient(bool consent) {
    Json::Value config(Json::objectValue);
    // When the stored text is not a JSON object, ParseObject leaves config as the empty object,
    // and the consent becomes its only member. With {"a":1} stored and consent given, the result
    // is {"a":1,"userConsentFromSurface":"true"}.
    if (link_) view_json::ParseObject(link_->messagingClientConfig(), config);
    config["userConsentFromSurface"] = consent ? "true" : "false";
    const std::string text = view_json::Compact(config);
    // The same text is stored and sent, so the link holds what the view received. A later call
    // reads it back and replaces only the consent.
    if (link_) link_->setMessagingClientConfig(text);
    sendMessageToView("initMessagingClient", text);
}

void ViewMediatorBase::reinitMessagingClient() {
    Json::Value data(Json::objectValue);
    // Consent is fixed to "true" here, and the configuration kept by the link is neither read nor
    // updated.
    data["userConsentFromSurface"] = "true";
    sendJson("reinitMessagingClient", data);
}

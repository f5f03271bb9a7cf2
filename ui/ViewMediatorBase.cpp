#include "ui/ViewMediatorBase.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <sstream>

#include "ui/WorkflowViewLink.h"

namespace {

// UI action values the page messages set.
constexpr int kActionNone = 0;
constexpr int kActionProxyCredentials = 1;
constexpr int kActionRetry = 3;
constexpr int kActionCancel = 4;
constexpr int kActionQuitWithLogCollection = 5;
constexpr int kActionQuit = 6;
constexpr int kActionContinue = 7;
constexpr int kActionDialogShowing = 8;

std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

Json::Value Parse(const std::string& text) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::istringstream in(text);
    std::string errors;
    if (!Json::parseFromStream(builder, in, &root, &errors)) return Json::Value(Json::objectValue);
    return root;
}

std::string StringMember(const Json::Value& root, const char* key) {
    if (!root.isObject()) return {};
    const Json::Value& value = root[key];
    if (value.isString()) return value.asString();
    if (value.isBool()) return value.asBool() ? "true" : "false";
    return {};
}

Json::Value Button(const char* id, const char* action) {
    Json::Value button;
    button["id"] = id;
    button["action"] = action;
    return button;
}

Json::Value FixList(const std::vector<std::string>& fixes) {
    Json::Value list(Json::arrayValue);
    for (const auto& fix : fixes)
        list.append(fix);
    return list;
}

}  // namespace

std::string ViewMediatorBase::buttonsData(int buttons) {
    Json::Value list(Json::arrayValue);
    const Json::Value quitInstallation = Button("quitInstallation", "onQuit");
    switch (buttons) {
        case 0:
            list.append(quitInstallation);
            break;
        case 1:
            list.append(Button("retry", "onRetry"));
            list.append(quitInstallation);
            break;
        case 2:
            list.append(Button("continue", "onContinue"));
            list.append(quitInstallation);
            break;
        case 3: {
            Json::Value systemReq = Button("systemReq", "onSystemReq");
            systemReq["link"] = getProductUrl("systemRequirements");
            list.append(systemReq);
            list.append(quitInstallation);
            break;
        }
        case 5:
            list.append(Button("download", "onDownload"));
            list.append(quitInstallation);
            break;
        case 7:
            list.append(Button("continueInstall", "onContinueInstall"));
            list.append(Button("quit", "onQuit"));
            break;
        default:
            list.append(quitInstallation);
            break;
    }
    return Compact(list);
}

void ViewMediatorBase::log(int level, const std::string& message) {
    if (link_) link_->logFromView(level, message);
}

std::string ViewMediatorBase::lctDataText() const {
    return link_ ? link_->lctData() : std::string();
}

void ViewMediatorBase::processMessageFromView(const std::string& name, const std::string& data) {
    if (!link_) return;
    if (name == "cancelButtonClicked") {
        link_->setCurrentUIAction(kActionCancel);
    } else if (name == "quitConfirmationYesClicked") {
        const Json::Value root = Parse(data);
        const std::string lct = StringMember(root, "lctData");
        if (!lct.empty()) link_->setLctData(lct);
        link_->setUserQuit();
        link_->setCurrentUIAction(StringMember(root, "collectLogs") == "true" ? kActionQuitWithLogCollection
                                                                              : kActionQuit);
    } else if (name == "quitConfirmationNoClicked") {
        link_->setCurrentUIAction(kActionContinue);
    } else if (name == "retryClicked") {
        link_->setCurrentUIAction(kActionRetry);
    } else if (name == "proxyAlertLoginButtonClicked") {
        const Json::Value root = Parse(data);
        link_->storeProxyCredentials(StringMember(root, "username"), StringMember(root, "password"));
        link_->setCurrentUIAction(kActionProxyCredentials);
    } else if (name == "postLCTWorkflowQuit") {
        link_->setLogCollectionActive(false);
        link_->setCurrentUIAction(kActionNone);
    }
}

void ViewMediatorBase::showSpinnerScreen(int kind) {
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

void ViewMediatorBase::showErrorAlert(const std::string& messageKey, int buttons, const std::string& codeText,
                                      const std::string& errorParam, const std::string& titleKey,
                                      const std::string& moreInfoLink, bool appendParamsAtEnd,
                                      const std::vector<std::string>& fixes,
                                      const std::string& additionalDescription) {
    Json::Value root(Json::objectValue);
    root["errorType"] = messageKey;
    root["errorTitle"] = titleKey;
    root["errorCode"] = codeText;
    root["errorParam"] = errorParam;
    root["moreInfoLink"] = moreInfoLink;
    root["appendParamsAtEnd"] = appendParamsAtEnd ? "true" : "false";
    root["appendChatClientLink"] = "true";
    root["buttonsData"] = buttonsData(buttons);
    if (!fixes.empty()) root["errorFixes"] = FixList(fixes);
    if (!additionalDescription.empty()) root["additionalErrorDescription"] = additionalDescription;
    root["lctData"] = lctDataText();
    sendMessageToView("showErrorAlert", Compact(root));
}

void ViewMediatorBase::showConfirmationAlert(const std::string& messageKey, const std::string& titleKey,
                                             const std::string& errorParam, int buttons) {
    Json::Value root(Json::objectValue);
    root["dialogType"] = "confirmation";
    root["errorType"] = messageKey;
    root["errorTitle"] = titleKey;
    root["errorParam"] = errorParam;
    root["buttonsData"] = buttonsData(buttons);
    root["lctData"] = lctDataText();
    sendMessageToView("showErrorAlert", Compact(root));
}

void ViewMediatorBase::showInformationAlert(const std::string& messageKey, const std::string& titleKey,
                                            int buttons) {
    Json::Value root(Json::objectValue);
    root["errorType"] = messageKey;
    root["errorTitle"] = titleKey;
    root["dialogType"] = "information";
    root["buttonsData"] = buttonsData(buttons);
    root["lctData"] = lctDataText();
    sendMessageToView("showErrorAlert", Compact(root));
}

void ViewMediatorBase::showCompatibilityErrorAlert(const std::string& messageKey, const std::string& titleKey,
                                                   const std::string& codeText, int buttons,
                                                   const std::vector<std::string>& fixes) {
    Json::Value root(Json::objectValue);
    root["errorType"] = messageKey;
    root["errorTitle"] = titleKey;
    root["errorCode"] = codeText;
    root["buttonsData"] = buttonsData(buttons);
    root["errorFixes"] = FixList(fixes);
    root["lctData"] = lctDataText();
    sendMessageToView("showErrorAlert", Compact(root));
}

bool ViewMediatorBase::showProxyAlert() {
    log(30, "Inside showProxyAlert");
    if (link_) link_->setCurrentUIAction(kActionDialogShowing);
    sendMessageToView("showProxyAlert", "");
    return true;
}

void ViewMediatorBase::showQuitConfirmation() {
    Json::Value root(Json::objectValue);
    root["feedbackScreen"] = link_ ? link_->currentScreen() : 0;
    root["lctData"] = lctDataText();
    sendMessageToView("showQuitConfirmation", Compact(root));
}

void ViewMediatorBase::showLCTQuitConfirm() {
    sendMessageToView("showLCTQuitConfirm", "");
}

void ViewMediatorBase::updateOQWProgress(int percent) {
    sendMessageToView("updateOQWProgress", std::to_string(percent));
}

void ViewMediatorBase::updateOQWInstallWeightage(int weightage) {
    sendMessageToView("updateOQWInstallWeightage", std::to_string(weightage));
}

void ViewMediatorBase::updateInstallWeightage(const std::string& json) {
    sendMessageToView("updateInstallWeightage", json);
}

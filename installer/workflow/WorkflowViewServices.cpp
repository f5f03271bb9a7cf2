// What the view mediator reaches through the workflow: the context's fields, configuration, data
// and managers, and the workflow as telemetry sees it.
#include <ctime>

#include "installer/app/ApplicationContext.h"
#include "installer/app/ContextServices.h"
#include "installer/instances/MessageGateway.h"
#include "installer/products/QWDManager.h"
#include "installer/workflow/WorkflowManager.h"
#include "installer/config/YVMUtils.h"
#include "installer/signin/UserProfile.h"
#include "ui/ViewMediatorBase.h"

// Like the other small methods here, this forwards to the shared context and keeps no copy, so
// what the view sets is at once what the rest of the workflow reads.
void WorkflowManager::setRememberProxyCredentials(bool remember) {
    context().rememberProxyCredentials = remember;
}

std::string WorkflowManager::locale() const {
    return context().locale;
}

bool WorkflowManager::isElevatedChild() const {
    return context().isElevatedChild;
}

// The profile may not exist yet. The view then gets an empty string, which it can't tell apart
// from a profile whose email is empty.
std::string WorkflowManager::userEmail() const {
    const ApplicationContext& ctx = context();
    return ctx.userProfile ? ctx.userProfile->email() : std::string();
}

void WorkflowManager::setIgnoreProductInstall() {
    context().config.setIgnoreProductInstall();
}

bool WorkflowManager::isSigninHereEnabled() const {
    return context().config.isSigninHereEnabled();
}

bool WorkflowManager::isLctEnabled() const {
    // Without features data the answer is false, so the view treats log collection as off instead
    // of failing. The two methods below follow the same rule.
    const FeaturesData* features = context().featuresData.get();
    return features && features->isLctEnabled();
}

bool WorkflowManager::isLctErrorCode(const std::string& code) const {
    const FeaturesData* features = context().featuresData.get();
    return features && features->isLctErrorCode(code);
}

bool WorkflowManager::isLctConsentPrechecked() const {
    const FeaturesData* features = context().featuresData.get();
    // The flag is read through load() because it is an atomic; the pointer test before it has to
    // stay first.
    return features && features->lctPrecheckEnabled.load();
}

std::string WorkflowManager::systemRequirementURL() const {
    const ProductsData* products = context().productsData.get();
    // An empty string stands for "no products data", so a caller should test for it before opening
    // the URL.
    return products ? products->getSystemRequirementURL() : std::string();
}

std::string WorkflowManager::messagingClientConfig() const {
    return context().getMessagingClientConfig()->text();
}

void WorkflowManager::setMessagingClientConfig(const std::string& json) {
    context().getMessagingClientConfig()->setText(json);
}

bool WorkflowManager::initMessageGateway() {
    ApplicationContext& ctx = context();
    // The && order matters: the gateway is touched just when it exists. False therefore means
    // either that there is no gateway or that its initialisation failed, and the caller can't tell
    // which.
    return ctx.messageGateway && ctx.messageGateway->InitMessageGateway(ctx.arguments);
}

int WorkflowManager::sendMessageToOtherViewMediator(const std::string& name, const std::string& data,
                                                    bool fromView) {
    MessageGateway* gateway = context().messageGateway.get();
    // With no gateway the result is -4; otherwise the gateway's own result is passed on unchanged.
    return gateway ? gateway->sendMessageToOtherViewMediator(name, data, fromView) : -4;
}

void WorkflowManager::launchQWDForWorkflow() {
    // Does nothing when the context has no QWD manager, and the caller isn't told.
    if (QWDManager* qwd = context().qwdManager.get()) qwd->launchQWDForWorkflow();
}

bool WorkflowManager::openActivityMonitor() {
    return YVMUtils::openActivityMonitor();
}

void WorkflowManager::sendSurveyData() {
    // The survey manager is optional. Without it this call and the three below are dropped
    // silently, so the view may report survey events without checking first.
    if (SurveyManager* survey = context().surveyManager.get()) survey->sendSurveyData();
}

void WorkflowManager::setSurveyState(int state) {
    if (SurveyManager* survey = context().surveyManager.get()) survey->setSurveyState(state);
}

void WorkflowManager::surveyRendered(const std::string& data) {
    if (SurveyManager* survey = context().surveyManager.get()) survey->surveyRendered(data);
}

void WorkflowManager::surveyAction(const std::string& data) {
    if (SurveyManager* survey = context().surveyManager.get()) survey->surveyAction(data);
}

bool WorkflowManager::hasOnboarding() const {
    // Lets the view ask in advance whether the onboarding calls below will have any effect; with
    // no manager they do nothing.
    return context().onboardingCarouselManager != nullptr;
}

void WorkflowManager::showOnboarding() {
    if (auto* onboarding = context().onboardingCarouselManager.get()) onboarding->showOnboarding();
}

void WorkflowManager::onboardingRendered(const std::string& data) {
    if (auto* onboarding = context().onboardingCarouselManager.get()) onboarding->onboardingRendered(data);
}

void WorkflowManager::onboardingAction(const std::string& data) {
    if (auto* onboarding = context().onboardingCarouselManager.get()) onboarding->onboardingAction(data);
}

IngestWrapper::WorkflowView WorkflowManager::telemetryView() const {
    // Local copies are taken first, so screen and screenName describe the same block even if the
    // workflow moves on while the view is being filled. Block and progress come from two calls and
    // may differ by a moment.
    const WorkflowStateBlock block = stateBlock();
    const WorkflowProgressRecord progress = progressRecord();
    const ApplicationContext& ctx = context();
    IngestWrapper::WorkflowView view;
    view.screen = block.screen;
    view.screenName = screenName(block.screen);
    view.stateName = stateName(block.state);
    // Both sign-in flags fall back to false when no mediator is attached, as may be the case in a
    // run without a view.
    view.ssoInfoShown = ctx.viewMediator && ctx.viewMediator->showSSOInfo();
    view.socialSignIn = ctx.viewMediator && ctx.viewMediator->socialSignIn();
    view.minutesLeftMin = static_cast<int32_t>(progress.minutesLeftMin);
    view.minutesLeftMax = static_cast<int32_t>(progress.minutesLeftMax);
    view.progress = static_cast<int32_t>(progress.progress);
    view.errorCodeText = getErrorCodeText();
    view.subErrorCode = getErrorDetail();
    // The start time is loaded once, so the zero test and the subtraction use the same value. Zero
    // means no screen has started, and the elapsed field then keeps its default. Example: started
    // at 1000 and now 1045 gives 45 seconds.
    const int64_t started = ctx.screenStartTime.load();
    if (started != 0) view.screenElapsedSeconds = static_cast<int32_t>(std::time(nullptr) - started);
    return view;
}

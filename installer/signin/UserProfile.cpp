/*
 * Connects the sign-in library wrapper and the profile core to the application context. Profile
 * JSON read through the wrapper is parsed by the core, and the fields telemetry needs are then
 * copied out under a separate mutex. Work on the profile runs under writeLock_, which is the
 * core's own recursive lock, so methods here can call one another while holding it.
 * setEnvironment() belongs before initializeZolWrapper(), which passes on the client settings
 * current at that moment.
 */
#include "installer/signin/UserProfile.h"

#include "installer/app/ApplicationContext.h"
#include "installer/config/ModuleLog.h"
#include "ui/ViewMediatorBase.h"

namespace {
constexpr const char* kClass = "UserProfile";
}

// The callbacks hold the context by reference, so it must outlive this object. They read proxy
// credentials and locale when called, so later changes in the context are seen. writeLock_ refers
// to a lock inside core_, so core_ must be declared before it.
UserProfile::UserProfile(ApplicationContext& context, Options options)
    : context_(context),
      core_(UserProfileCore::Context{
          &context.config,
          [&context] { return std::make_pair(context.getProxyUser(), context.getProxyPassword()); },
          [&context] { return context.locale; }, options.clock}),
      writeLock_(core_.lock()) {
    ZOLWrapper::Context wrapperContext;
    wrapperContext.config = &context.config;
    // The wrapper gets "en_US" for an empty locale, while the core's callback passes the empty
    // string on.
    wrapperContext.locale = [&context] { return context.locale.empty() ? std::string("en_US") : context.locale; };
    wrapperContext.ssoInfoShown = [&context] { return context.viewMediator && context.viewMediator->showSSOInfo(); };
    wrapperContext.timeouts = options.timeouts;
    wrapper_ = std::make_unique<ZOLWrapper>(std::move(wrapperContext));
}

UserProfile::~UserProfile() {
    // The controller's tasks end before the profile's fields go.
    wrapper_.reset();
}

// The telemetry copy includes the client id, which depends on the environment, so it is refreshed
// even though no profile has changed.
void UserProfile::setEnvironment(const std::string& environment) {
    core_.setEnvironment(environment);
    refreshTelemetryFields();
}

void UserProfile::initializeZolWrapper() {
    const IdentitySettings settings = core_.settings();
    wrapper_->initializeZolWrapper(settings.clientId, settings.clientSecret, settings.scope);
}

bool UserProfile::waitForZolReady() {
    const bool ready = wrapper_->waitForZOLReadyCB();
    if (ready)
        YVM_LOG(30, kClass, "ZOL Initialized");
    else
        YVM_LOG(50, kClass, "ZOL is not Initialized");
    return ready;
}

// Copies the wrapper's credentials into the context, where the core's callback finds them. On
// failure the context keeps what it had.
bool UserProfile::getProxyCredentials() {
    std::string user, password;
    if (!wrapper_->getProxyCredentials(user, password)) return false;
    context_.setProxyCredentials(user, password);
    return true;
}

void UserProfile::setProxyCredentials() {
    if (!wrapper_->setProxyCredentials(context_.getProxyUser(), context_.getProxyPassword(),
                                       context_.rememberProxyCredentials.load()))
        YVM_LOG(50, kClass, "Failed to set ProxyCredentials");
}

// A device id, once found, is kept and returned without asking the wrapper again. While it is
// empty, each call asks anew.
std::string UserProfile::getDeviceId() {
    std::lock_guard<std::recursive_mutex> lock(writeLock_);
    if (deviceId_.empty() && !wrapper_->getTAVDeviceID(deviceId_)) YVM_LOG(30, kClass, "Failed to get deviceID");
    return deviceId_;
}

// Goes from the cheapest evidence to the dearest: the core's state, then a device token or user
// GUID, and only then a profile read. With neither token nor GUID it returns false without that
// read.
bool UserProfile::checkIfUserLoggedIn() {
    std::lock_guard<std::recursive_mutex> lock(writeLock_);
    if (core_.signedIn()) return true;
    std::string guid;
    if (!wrapper_->isDeviceTokenPresent() && !wrapper_->getUserGuid(guid)) return false;
    YVM_LOG(30, kClass, "Inside checkIfUserLoggedIn, user is logged-in");
    std::string profile, error;
    if (!wrapper_->getTAVProfile(profile, error)) {
        // A profile read that was refused or timed out proves nobody is signed in.
        YVM_LOG(50, kClass, "Inside checkIfUserLoggedIn, Failed to getTAVUserProfile");
        return false;
    }
    core_.parseUserProfile(profile);
    refreshTelemetryFields();
    return true;
}

void UserProfile::parseUserProfile(const std::string& profileJson) {
    std::lock_guard<std::recursive_mutex> lock(writeLock_);
    core_.parseUserProfile(profileJson);
    refreshTelemetryFields();
}

// Code 0 comes with empty text. Every failure is -1 with the name of the failed step, followed by
// the wrapper's error if there is one, as in "storeDeviceToken-failed : timeout". A missing token
// stops before any wrapper call, so it has no such suffix.
SignInResult UserProfile::storeDeviceTokenAndGetUserProfile() {
    std::lock_guard<std::recursive_mutex> lock(writeLock_);
    YVM_LOG(30, kClass, "Inside storeDeviceTokenAndGetUserProfile");
    SignInResult result;
    const std::string token = core_.deviceTokenOrCode();
    std::string error;
    if (token.empty()) {
        result = {-1, "deviceToken-empty"};
    } else if (!wrapper_->storeDeviceToken(token, error)) {
        YVM_LOG(50, kClass, "Failed to StoreDevice Token");
        result = {-1, "storeDeviceToken-failed"};
    } else {
        std::string profile;
        if (!wrapper_->getTAVProfile(profile, error)) {
            YVM_LOG(50, kClass, "Failed to getTAVUserProfile");
            result = {-1, "getTAVUserProfile-failed"};
        } else {
            core_.parseUserProfile(profile);
            refreshTelemetryFields();
            return {0, {}};
        }
    }
    if (!error.empty()) result.text += " : " + error;
    return result;
}

// There are three outcomes: a URL with code 0; an empty string with code 1, when the profile could
// be read without a sign-in page; and an empty string with -1 for any failure. Callers must check
// the code, since an empty URL alone does not mean failure.
std::string UserProfile::getSUSIUrl(SignInResult& result) {
    std::lock_guard<std::recursive_mutex> lock(writeLock_);
    YVM_LOG(30, kClass, "Inside getSUSIUrl");
    result = {};
    std::string url;
    if (wrapper_->_getSUSIURL(url, result)) {
        result.code = 0;
        return core_.appendAdditionalSUSIURLParams(url);
    }
    YVM_LOG(50, kClass, "Failed to getSUSIUrl");
    // Code 1 is left in place if the profile read succeeds and becomes -1 if it fails.
    if (result.code == 1) {
        std::string profile, error;
        if (wrapper_->getTAVProfile(profile, error)) {
            core_.parseUserProfile(profile);
            refreshTelemetryFields();
        } else {
            YVM_LOG(50, kClass, "Inside getSUSIUrl, Failed to getTAVUserProfile");
            result.code = -1;
        }
    } else {
        result.code = -1;
    }
    return {};
}

int32_t UserProfile::getNetworkState() {
    const int32_t state = wrapper_->getNetworkState();
    YVM_LOG(30, kClass, "Inside getNetworkState, NetworkState %d ", state);
    return state;
}

int UserProfile::pollBrowserDelegation(std::string& authCode) {
    return core_.pollBrowserDelegation(authCode);
}

bool UserProfile::getDeviceTokenFromAuthCode(const std::string& code) {
    std::lock_guard<std::recursive_mutex> lock(writeLock_);
    // getDeviceId() takes writeLock_ again on this thread, which works only because the mutex is
    // recursive.
    return core_.getDeviceTokenFromAuthCode(code, getDeviceId());
}

// Callers may already hold writeLock_, so the lock order is writeLock_ first, then
// telemetryMutex_. Code holding telemetryMutex_ must not call back into the profile, or two
// threads could deadlock.
void UserProfile::refreshTelemetryFields() {
    TelemetryFields fields;
    {
        std::lock_guard<std::recursive_mutex> lock(writeLock_);
        fields.userGuid = core_.userGuid();
        fields.serviceLevel = core_.serviceLevel();
        fields.serviceCode = core_.serviceCode();
        fields.countryCode = core_.countryCode();
        fields.orgId = core_.orgIdList();
        fields.authId = core_.authId();
        fields.accountType = core_.accountType();
        fields.signinClientId = core_.settings().clientId;
    }
    std::lock_guard<std::mutex> lock(telemetryMutex_);
    telemetry_ = std::move(fields);
}

// Takes only telemetryMutex_ and returns a copy, so telemetry does not wait while a profile read
// holds writeLock_. Until that read has been parsed, it gets the previous fields.
UserProfile::TelemetryFields UserProfile::telemetryFields() const {
    std::lock_guard<std::mutex> lock(telemetryMutex_);
    return telemetry_;
}
